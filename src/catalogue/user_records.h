// What a user adds to the library: per-media user metadata (in the Full and
// the Family scope), tags, smart collections and the Family visibility flags.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace zelvane::catalogue {

inline constexpr std::size_t kMaxMediaUserTags = 32;
inline constexpr std::size_t kMaxReaderLocationBytes = 2048;
inline constexpr std::size_t kMaxTagNameBytes = 80;
inline constexpr std::size_t kMaxSmartCollectionNameBytes = 80;
inline constexpr std::size_t kMaxSmartCollectionRulesBytes = 65536;

// The two tables that hold per-media user records, one per scope.
inline constexpr const char* kMediaUserTable = "media_user_metadata";
inline constexpr const char* kFamilyMediaUserTable = "family_media_user_metadata";

struct MediaUserPrivate {
  std::uint16_t Version = 0;
  std::uint8_t Rating = 0;  // 1 to 5; 0 unrated
  std::vector<std::string> TagIDs;
  std::int64_t LastPlayedUnixMS = 0;
  std::uint64_t PositionMS = 0;
  std::uint64_t DurationMS = 0;
  bool Completed = false;
  std::uint64_t PlaybackRevision = 0;
  std::string PlaybackSessionID;
  bool PlaybackStartFromBeginning = false;
  std::int64_t LastViewedUnixMS = 0;
  std::string ReaderLocation;
  std::int64_t ReaderPage = 0;
  std::string ReaderMode;
  std::string ReaderFit;
  double ReaderZoom = 0;
  bool operator==(const MediaUserPrivate&) const = default;
};

// Keyed by the media identity of its file.
struct MediaUserRecord {
  std::string ID;
  std::uint16_t MetadataVersion = 0;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  MediaUserPrivate Private;
  bool operator==(const MediaUserRecord&) const = default;
};

bool validMediaUserPrivate(const MediaUserPrivate& p);

struct TagPrivate {
  std::uint16_t Version = 0;
  std::string Name;        // trimmed
  std::string Normalised;  // the trimmed name lower-cased, recomputed on write
  bool operator==(const TagPrivate&) const = default;
};

struct TagRecord {
  std::string ID;
  std::uint16_t MetadataVersion = 0;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  TagPrivate Private;
  bool operator==(const TagRecord&) const = default;
};

struct SmartCollectionPrivate {
  std::uint16_t Version = 0;
  std::string Name;
  std::string Rules;  // a JSON value, embedded in the record as it is
  bool operator==(const SmartCollectionPrivate&) const = default;
};

struct SmartCollectionRecord {
  std::string ID;
  std::uint16_t MetadataVersion = 0;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  SmartCollectionPrivate Private;
  bool operator==(const SmartCollectionRecord&) const = default;
};

// The media ids visible to the Family scope, with the error that ended the
// reading; when the row stream fails at its end, the ids gathered so far
// come with the error.
struct FamilyVisibilitySet {
  std::map<std::string, bool> Visible;
  base::Error err;
};

}  // namespace zelvane::catalogue
