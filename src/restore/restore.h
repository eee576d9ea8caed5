// Turns an opened protected container back into an ordinary file inside a
// user-chosen folder (the root): never outside it, never over an existing
// entry, and under its final name only once every byte has been decrypted,
// written, hashed and found equal to the digest the container promises.
//
// The writer keeps no journal. The destination name appears only by the
// final rename; an interruption leaves at most the temporary
// ".zelvane-restore-<32 hex>.restore.tmp", which the scanner reports as an
// incomplete prior operation. All access to the destination goes through
// the confinement layer from a descriptor of the root.
//
// On Linux a name that equals the destination's after simple lower-casing
// counts as existing too, so a restore never leaves two names that a
// case-insensitive file system or a later copy would merge; so does a
// missing destination folder whose name folds like an existing one.
// Roots are absolute paths: a relative root is refused ("restore: root path
// is not absolute", matching ErrRestoreOutsideRoot), never resolved.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "base/result.h"
#include "platform/confine.h"

namespace zelvane::restore {

inline const base::Error ErrRestoreOutsideRoot = base::NewError("restore: destination is outside root");
inline const base::Error ErrRestoreDestinationExists = base::NewError("restore: destination exists");
inline const base::Error ErrPlaintextAuthenticationFailed = base::NewError("restore: plaintext authentication failed");

inline constexpr std::size_t kCopyBufferSize = 1 << 20;

// What the writer needs of a container's private header.
struct ContainerHeader {
  std::uint64_t PlaintextSize = 0;
  std::array<std::uint8_t, 32> PlaintextSHA256{};
};

// An opened container: its header and its decrypting positioned read
// (count and error; the bytes that exist come with ErrEOF past the end).
class Container {
public:
  virtual ~Container() = default;
  virtual base::Result<ContainerHeader> Header() const = 0;
  virtual base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const = 0;
};

struct VerifiedRestoreResult {
  std::string Path;  // absolute path of the file written
  std::int64_t Size = 0;
  std::array<std::uint8_t, 32> SHA256{};
};

// (bytes done, bytes total), called on the caller's thread.
using ProgressFunc = std::function<void(std::int64_t done, std::int64_t total)>;

// Without a context or a container: ErrRestoreOutsideRoot before anything
// is touched.
base::Result<VerifiedRestoreResult> ToRootWithProgress(const base::Context* ctx, const Container* container,
                                                       const std::string& root, const std::string& relativePath,
                                                       const ProgressFunc& progress);

// The absolute destination of relativePath inside root, or
// ErrRestoreOutsideRoot (also when root is no existing folder).
base::Result<std::string> confinedPath(const std::string& root, const std::string& relativePath);

struct TempFile {
  base::File file;
  std::string name;  // inside the folder
};

// A new temporary file in folder (exclusive, write-only, 0600); random
// names from the given source (null: the system's).
base::Result<TempFile> createTemp(const platform::Dir& folder, base::Reader* random);

// Writes all of data: a write error unchanged, a write that makes no
// progress ErrShortWrite.
base::Status writeFull(base::Writer& w, base::ByteView data);

}  // namespace zelvane::restore
