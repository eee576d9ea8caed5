// The media index: every media file the library knows under its storage
// roots, with its path, name and facts sealed in the row's record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/assets.h"
#include "localisation/localisation.h"

namespace zelvane::catalogue {

// "protected" (a row listing an asset) or "unprotected" (a plain file a
// root scan found).
using MediaIndexKind = std::string;
inline constexpr std::string_view kMediaIndexProtected = "protected";
inline constexpr std::string_view kMediaIndexUnprotected = "unprotected";

// Short codes of availability the library writes; the catalogue stores any.
inline constexpr const char* kFileMissing = "file_missing";

struct MediaIndexPrivate {
  std::uint16_t Version = 0;
  MediaIndexKind Kind;
  std::string AssetID;
  std::string RelativePath;  // as the scan reported it
  std::string OriginalName;
  MediaFacts Facts;
  std::optional<catalogue::AudioMetadata> AudioMetadata;
  std::optional<catalogue::BookMetadata> BookMetadata;
  std::uint64_t Size = 0;
  std::int64_t ModifiedUnixNano = 0;
  bool Unavailable = false;
  std::string AvailabilityReason;
  bool PendingReview = false;
  bool ReviewDismissed = false;
  std::int64_t DetectedUnixMS = 0;
  bool operator==(const MediaIndexPrivate&) const = default;
};

struct IndexedMedia {
  // A protected row carries its asset's id; an unprotected one the media
  // identity of its root and path (filled in when left empty).
  std::string ID;
  std::string StorageRootID;
  std::uint16_t MetadataVersion = 0;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  MediaIndexPrivate Private;
  bool operator==(const IndexedMedia&) const = default;
};

}  // namespace zelvane::catalogue
