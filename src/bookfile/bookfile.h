// EPUB and CBZ books (both ZIP archives) read from a random-access source of
// known size: the book's metadata, and one chapter or page at a time rendered
// as self-contained, sanitised HTML with a plain-text form beside it. Nothing
// is written anywhere; decoded bytes are wiped once they have served.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "localisation/localisation.h"

namespace zelvane::mediafile::internal {
class ZipReader;
}

namespace zelvane::bookfile {

inline const base::Error ErrCorruptBook =
    localisation::Identify(base::NewError("bookfile: corrupt book"), "errors.player.bookfile_corrupt_book");
inline const base::Error ErrUnsupportedFormat = base::NewError("bookfile: unsupported format");
inline const base::Error ErrUnsupportedDRM = base::NewError("bookfile: unsupported DRM");

struct Chapter {
  int Index = 0;
  std::string Title;
  // The localised form of a generated title; absent when the book named it.
  std::optional<localisation::Message> TitleIdentity;
  std::string Path;  // not serialised
  std::string MIME;  // not serialised

  bool operator==(const Chapter&) const = default;
};

// JSON keys index, title, titleIdentity (left out when absent).
void to_json(nlohmann::ordered_json& j, const Chapter& c);

struct Metadata {
  std::string Format;  // "EPUB" or "CBZ"
  std::string Title;
  std::string Author;
  base::Bytes Cover;
  std::string CoverMIME;
  std::vector<Chapter> Chapters;
};

struct Content {
  int Index = 0;
  std::string Title;
  std::string HTML;
  std::string Text;
};

// JSON keys index, title, html, text.
void to_json(nlohmann::ordered_json& j, const Content& c);

// The limits on uncompressed entry sizes and on what one chapter may become.
inline constexpr std::uint64_t kMaxEntries = 10000;
inline constexpr std::uint64_t kMaxCentralDirectory = 16u << 20;
inline constexpr std::size_t kMimetypeLimit = 128;
inline constexpr std::size_t kDocumentLimit = 4u << 20;
inline constexpr std::size_t kMarkerLimit = 1u << 20;
inline constexpr std::size_t kChapterLimit = 8u << 20;
inline constexpr std::size_t kCoverLimit = 8u << 20;
inline constexpr std::size_t kPageLimit = 12u << 20;
inline constexpr std::size_t kInlineImageLimit = 12u << 20;
inline constexpr std::size_t kRenderedLimit = 24u << 20;

// One open book. Built completely by Open and only read afterwards; it holds
// the source but never closes it: the caller owns the source and keeps it
// alive and open for as long as the reader is used.
class Reader {
public:
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // A copy the caller may keep.
  bookfile::Metadata Metadata() const;
  base::Result<Content> ReadChapter(int index) const;
  // "<format> (<n> chapters)", for diagnostics.
  std::string String() const;

  struct Entry {
    std::uint64_t index = 0;
    std::uint64_t declared = 0;
  };

private:
  friend base::Result<std::unique_ptr<Reader>> Open(const base::ReaderAt* source, std::int64_t size,
                                                    std::string_view format);
  Reader();
  base::Status openEPUB();
  base::Status openCBZ();
  bool hasDRM() const;
  std::map<std::string, std::string> epubTOC(const void* manifest, const std::string& tocId) const;
  const Entry* find(const std::string& path) const;
  base::Status readEntry(const Entry* entry, std::size_t limit, base::Bytes& out) const;

  std::unique_ptr<mediafile::internal::ZipReader> archive;
  std::map<std::string, Entry> files;
  std::string base;
  bookfile::Metadata meta;
};

// Opens a book of the given format ("EPUB" or "CBZ", trimmed, any case).
base::Result<std::unique_ptr<Reader>> Open(const base::ReaderAt* source, std::int64_t size, std::string_view format);

}  // namespace zelvane::bookfile
