// The facts inspection learns of a media file. The asset record, the
// media-index row and the frontend's view each hold them under the same
// names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "localisation/localisation.h"

namespace zelvane::catalogue {

struct MediaFacts {
  std::string MIMEType;
  std::string MediaType;
  std::string MediaFormat;
  std::string MediaCapability;
  std::string CapabilityNote;
  std::optional<localisation::Message> CapabilityNoteIdentity;
  bool Invalid = false;
  std::string InvalidReason;
  std::string Container;
  std::string VideoCodec;
  std::string AudioCodec;
  std::uint64_t DurationMS = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  int ImageOrientation = 0;
  bool operator==(const MediaFacts&) const = default;
};

// The tags of an audio file and the facts of a book, which the records keep
// beside their media facts.
struct AudioMetadata {
  std::string Title, Artist, Album, AlbumArtist, Genre;
  std::int64_t Year = 0, Track = 0, TrackTotal = 0, Disc = 0, DiscTotal = 0;
  std::string ArtworkMIME;
  base::Bytes Artwork;
  bool operator==(const AudioMetadata&) const = default;
};

struct BookMetadata {
  std::string Title, Author;
  std::int64_t ChapterCount = 0;
  std::string CoverMIME;
  base::Bytes Cover;
  bool operator==(const BookMetadata&) const = default;
};

}  // namespace zelvane::catalogue
