// Saved moments of one media item: markers, saved playback sessions and
// skip ranges, keyed by its media identity so they follow the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "localisation/localisation.h"

namespace zelvane::catalogue {

// Counted in bytes after trimming, so names outside ASCII reach it with fewer characters.
inline constexpr std::size_t kMaxSavedMomentNameBytes = 120;
// 31 x 24 x 60 x 60 x 1000, itself an allowed position. It exceeds the range of a signed 32-bit
// integer.
inline constexpr std::uint64_t kMaxSavedMomentPositionMS = 2'678'400'000;  // 31 days

// The part that is sealed before storage. The caller must set Version to 1, as a write gives it no
// default; MediaID is overwritten with the record's.
struct MediaMarkerPrivate {
  std::uint16_t Version = 0;
  std::string MediaID;
  std::string Name;
  std::optional<localisation::Message> NameIdentity;
  std::uint64_t PositionMS = 0;
  bool operator==(const MediaMarkerPrivate&) const = default;
};

struct SavedPlaybackSessionPrivate {
  std::uint16_t Version = 0;
  std::string MediaID;
  std::string Name;
  std::optional<localisation::Message> NameIdentity;
  std::uint64_t PositionMS = 0;
  // Tells an A at position 0 from no A at all; without the flag the position must be 0.
  bool HasA = false;
  std::uint64_t APositionMS = 0;
  bool HasB = false;
  std::uint64_t BPositionMS = 0;
  bool RepeatEnabled = false;
  bool CustomPlayback = false;
  bool operator==(const SavedPlaybackSessionPrivate&) const = default;
};

struct MediaSkipRangePrivate {
  std::uint16_t Version = 0;
  std::string MediaID;
  std::string Name;
  std::optional<localisation::Message> NameIdentity;
  std::uint64_t StartMS = 0;
  // Must be greater than StartMS.
  std::uint64_t EndMS = 0;
  bool Enabled = false;
  bool operator==(const MediaSkipRangePrivate&) const = default;
};

// The fields outside Private are stored as plain columns, which lets the database select by media
// and order by creation.
struct MediaMarkerRecord {
  std::string ID;
  std::string MediaID;
  std::uint16_t MetadataVersion = 0;  // 1 (0 given to a write becomes 1)
  // 0 becomes the time of the write. Later writes keep the stored value, while UpdatedUnixMS is
  // replaced each time.
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  MediaMarkerPrivate Private;
  bool operator==(const MediaMarkerRecord&) const = default;
};

struct SavedPlaybackSessionRecord {
  std::string ID;
  std::string MediaID;
  std::uint16_t MetadataVersion = 0;  // 1 (0 given to a write becomes 1)
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  SavedPlaybackSessionPrivate Private;
  bool operator==(const SavedPlaybackSessionRecord&) const = default;
};

struct MediaSkipRangeRecord {
  std::string ID;
  std::string MediaID;
  std::uint16_t MetadataVersion = 0;  // 1 (0 given to a write becomes 1)
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  MediaSkipRangePrivate Private;
  bool operator==(const MediaSkipRangeRecord&) const = default;
};

}  // namespace zelvane::catalogue
