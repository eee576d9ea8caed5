// Saved moments of one media item, as the player sees them: markers,
// saved playback sessions and skip scenes. A moment added without a name
// gets a default one ("Marker 3") with an identity the frontend translates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "localisation/localisation.h"

namespace zelvane::library {

// Skip scenes one media identity may hold, disabled ones included.
inline constexpr std::size_t kMaxSkipScenes = 512;

// In every view AssetID is the id the caller passed, not the identity.
struct MediaMarkerView {
  std::optional<localisation::Message> NameIdentity;
  std::string ID;
  std::string AssetID;
  std::string Name;
  std::uint64_t PositionMS = 0;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  bool operator==(const MediaMarkerView&) const = default;
};

struct SavedPlaybackSessionView {
  std::optional<localisation::Message> NameIdentity;
  std::string ID;
  std::string AssetID;
  std::string Name;
  std::uint64_t PositionMS = 0;
  bool HasA = false;
  std::uint64_t APositionMS = 0;
  bool HasB = false;
  std::uint64_t BPositionMS = 0;
  bool RepeatEnabled = false;
  bool CustomPlayback = false;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  bool operator==(const SavedPlaybackSessionView&) const = default;
};

struct MediaSkipRangeView {
  std::optional<localisation::Message> NameIdentity;
  std::string ID;
  std::string AssetID;
  std::string Name;
  std::uint64_t StartMS = 0;
  std::uint64_t EndMS = 0;
  bool Enabled = false;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  bool operator==(const MediaSkipRangeView&) const = default;
};

struct SavePlaybackSessionRequest {
  std::string AssetID;
  std::string Name;
  std::uint64_t PositionMS = 0;
  bool HasA = false;
  std::uint64_t APositionMS = 0;
  bool HasB = false;
  std::uint64_t BPositionMS = 0;
  bool RepeatEnabled = false;
  bool CustomPlayback = false;
};

// Camel-case keys in field order; "nameIdentity" left out when absent.
void to_json(nlohmann::ordered_json& j, const MediaMarkerView& v);
void to_json(nlohmann::ordered_json& j, const SavedPlaybackSessionView& v);
void to_json(nlohmann::ordered_json& j, const MediaSkipRangeView& v);

// 1 + the largest number that a name matching the pattern (RE2, one
// capture of decimal digits) carries, or 1 when none does. A number that
// does not fit in 64 bits is ignored, and so is the largest one, whose
// successor does not fit.
std::int64_t nextSequentialNumber(const std::vector<std::string>& names, std::string_view pattern);

}  // namespace zelvane::library
