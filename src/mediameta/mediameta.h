// What the library records from a file's own bytes when it enters: a
// picture's size and EXIF orientation, an audio file's tags and artwork.
// The file comes as an open reader, never a path, so the caller decides how
// it is opened (confined below its storage root).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "catalogue/media_facts.h"
#include "mediafile/capability.h"

namespace zelvane::mediameta {

inline constexpr std::size_t kMaxTagText = 512;
inline constexpr std::size_t kMaxGenre = 256;
inline constexpr std::size_t kMaxArtwork = 12 << 20;
inline constexpr std::size_t kOrientationWindow = 256 << 10;

struct ExtractedMetadata {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  // 1 to 8 for a picture that was read, 0 when it was not.
  int Orientation = 0;
  catalogue::AudioMetadata Audio;
  catalogue::BookMetadata Book;
};

// Reads the facts that match the capability's media type from file (size
// bytes long, named name; the name's extension picks the tag reader). Never
// fails: what cannot be read stays empty.
ExtractedMetadata Extract(const base::ReaderAt& file, std::int64_t size, std::string_view name,
                          const mediafile::Capability& capability);

// Words joined by single spaces, characters below U+0020 other than tab
// dropped, bytes that are not UTF-8 replaced, at most limit bytes (cut at a
// whole code point).
std::string cleanText(std::string_view text, std::size_t limit);

}  // namespace zelvane::mediameta
