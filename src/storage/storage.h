// The one way the library touches files inside a storage root by a path
// relative to that root. Every relative path is read in the canonical
// root-relative form ("\" and "/" both separate, leading separators are
// dropped, volume forms and climbs out of the root are refused) and every
// access goes through the confinement layer from a descriptor of the root
// held for that one operation, so no stored or computed path, and no link
// inside the root, can lead outside it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "base/result.h"
#include "platform/confine.h"

namespace zelvane::storage {

inline const base::Error ErrPathOutsideRoot = base::NewError("storage: path is outside root");
inline const base::Error ErrDestinationExists = base::NewError("storage: destination exists");
// A root given by a path that does not begin with "/".
inline const base::Error ErrRootNotAbsolute = base::NewError("storage: root path is not absolute");

using FileInfo = platform::EntryInfo;

// A temporary file made beside a final one: the open handle (read-write;
// the caller closes it) and its path relative to the root, canonical form.
struct TempFile {
  base::File file;
  std::string relativePath;
};

class LocalFileStorage {
public:
  // The absolute, cleaned root path.
  const std::string& Root() const { return root; }

  // The absolute path of rel inside the root, or ErrPathOutsideRoot.
  base::Result<std::string> Resolve(std::string_view rel) const;
  // A regular file opened read-only; the system's open error unchanged
  // (a link on the way matches platform::ErrSymlink, a FIFO or a device
  // platform::ErrNotRegular).
  base::Result<base::File> OpenRead(std::string_view rel) const;
  // Information of the entry. Links are not followed: a link anywhere on
  // the way, the entry itself included, fails with an error matching
  // platform::ErrSymlink.
  base::Result<FileInfo> Stat(std::string_view rel) const;
  // Information of the entry itself, which may be a link.
  base::Result<FileInfo> Lstat(std::string_view rel) const;
  base::Result<TempFile> CreateTempSibling(std::string_view rel) const;
  // Renames from to to, never over an existing entry, then flushes the
  // destination's folder; the flush's own outcome, which does not fail the
  // rename, goes to *flushed when given.
  base::Status CommitRename(std::string_view from, std::string_view to, base::Status* flushed = nullptr) const;
  // Removes a file or an empty folder, then flushes the folder that held it.
  base::Status Remove(std::string_view rel) const;
  // Removes a file or a link, never a folder (unlinkat without
  // AT_REMOVEDIR: a folder fails with EISDIR), then flushes its folder.
  base::Status RemoveFile(std::string_view rel) const;

  // The collision-testable core of CreateTempSibling: random names come from
  // the given source (null: the system's).
  base::Result<TempFile> createTempSibling(std::string_view rel, base::Reader* random) const;

  // A copy whose every access resolves beneath one descriptor of the root,
  // opened now and kept until the last copy goes: for a short sequence of
  // steps on one file (a journal stage machine), which would otherwise
  // open the root's path again for each look-up. Keep it no longer than
  // that sequence, so a removed drive is not kept busy.
  base::Result<LocalFileStorage> Held() const;
  // The root to resolve beneath: the held descriptor, else one opened now
  // into fresh (which the caller keeps while it uses the result).
  base::Result<const platform::ConfinedRoot*> OpenRoot(std::optional<platform::ConfinedRoot>& fresh) const;

private:
  friend base::Result<LocalFileStorage> NewLocalFileStorage(const std::string& root);
  explicit LocalFileStorage(std::string r) : root(std::move(r)) {}
  std::string root;
  std::shared_ptr<const platform::ConfinedRoot> held;
};

// Refuses an empty path with ErrPathOutsideRoot and a relative one with
// ErrRootNotAbsolute (never resolved against the working folder); "storage:
// stat root: %w", "storage: root is not a directory".
base::Result<LocalFileStorage> NewLocalFileStorage(const std::string& root);

// The canonical form of a root-relative path below the root (the root
// itself, ".", is refused), or ErrPathOutsideRoot.
base::Result<std::string> CanonicalBelowRoot(std::string_view rel);

}  // namespace zelvane::storage
