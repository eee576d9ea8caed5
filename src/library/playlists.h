// Playlists as the frontend sees them: each stored entry names a file by
// storage root and relative path, and a view shows the entries whose media
// the active scope currently lists, joined with that media's fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelvane::library {

struct PlaylistItemView {
  std::string ID;
  std::string AssetID;  // the listed item's id
  std::string Name;
  std::string RelativePath;  // as the entry stores it
  std::string MIMEType;
  std::uint64_t DurationMS = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint8_t Rating = 0;
  std::int64_t LastPlayedMS = 0;
  std::uint64_t ResumeMS = 0;
  bool Completed = false;
  bool Protected = false;
  std::string ProtectionMode;
  bool Available = false;
  bool operator==(const PlaylistItemView&) const = default;
};
// "id", "assetId", "name", "relativePath", "mimeType", "durationMs",
// "width", "height", "rating", "lastPlayedUnixMs", "resumePositionMs",
// "completed", "protected", "protectionMode", "available".
void to_json(nlohmann::ordered_json& j, const PlaylistItemView& v);

struct PlaylistView {
  std::string ID;
  std::string Name;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  std::vector<PlaylistItemView> Items;  // only the entries shown
  bool operator==(const PlaylistView&) const = default;
};
// "id", "name", "createdUnixMs", "updatedUnixMs", "items" (always a list).
void to_json(nlohmann::ordered_json& j, const PlaylistView& v);

// The key under which an entry and a listed item are the same file: the
// root id, a zero byte, and the relative path in its canonical form
// lower-cased.
std::string playlistPathKey(std::string_view storageRootID, std::string_view relativePath);

}  // namespace zelvane::library
