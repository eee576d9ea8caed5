// Playlists: named, ordered lists of files, each named by storage root and
// relative path so it keeps pointing at a file through protection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvane::catalogue {

inline constexpr std::size_t kMaxPlaylistNameBytes = 80;

struct PlaylistItem {
  std::string ID;
  std::string StorageRootID;
  std::string RelativePath;
  bool operator==(const PlaylistItem&) const = default;
};

struct PlaylistPrivate {
  std::uint16_t Version = 0;
  std::string Name;  // stored as given
  std::vector<PlaylistItem> Items;
  bool operator==(const PlaylistPrivate&) const = default;
};

struct Playlist {
  std::string ID;
  std::uint16_t MetadataVersion = 0;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  PlaylistPrivate Private;
  bool operator==(const Playlist&) const = default;
};

bool validPlaylist(const Playlist& p);

}  // namespace zelvane::catalogue
