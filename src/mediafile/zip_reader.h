// Read-only access to a ZIP archive through a random-access reader: only
// the central directory and the entries asked for are read. A thin layer
// over libzip, kept out of the public headers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/io.h"

namespace zelvane::mediafile::internal {

class ZipReader {
public:
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Opens the archive; null when it is not a readable ZIP archive.
  static std::unique_ptr<ZipReader> Open(const base::ReaderAt& reader, std::int64_t size);

  std::uint64_t EntryCount() const;
  // The entry's name as stored (no re-encoding).
  std::string Name(std::uint64_t index) const;
  // The uncompressed size the central directory declares.
  std::optional<std::uint64_t> DeclaredSize(std::uint64_t index) const;

  // True when the entry is stored encrypted (or its state cannot be read).
  bool Encrypted(std::uint64_t index) const;

  enum class ReadOutcome { Ok, OpenFailed, ReadFailed };
  // Reads at most limit bytes of the entry's uncompressed content. The
  // content may be decrypted media: out grows without leaving unwiped copies
  // behind, and the staging buffer is wiped.
  ReadOutcome ReadEntry(std::uint64_t index, std::size_t limit, base::Bytes& out) const;

private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace zelvane::mediafile::internal
