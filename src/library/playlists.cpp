// Playlists: named, ordered lists of files. An entry stores where a file
// lies (storage root and relative path), so it stays valid while the file
// is protected, restored or indexed again; a view shows the entries whose
// media the active scope lists. One set of playlists serves both scopes.
#include "library/playlists.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/text.h"
#include "base/bytes.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "library/asset_view.h"
#include "library/root_paths.h"
#include "library/search.h"
#include "library/service.h"

namespace zelvane::library {

void to_json(nlohmann::ordered_json& j, const PlaylistItemView& v) {
  j = nlohmann::ordered_json{{"id", v.ID},
                             {"assetId", v.AssetID},
                             {"name", v.Name},
                             {"relativePath", v.RelativePath},
                             {"mimeType", v.MIMEType},
                             {"durationMs", v.DurationMS},
                             {"width", v.Width},
                             {"height", v.Height},
                             {"rating", v.Rating},
                             {"lastPlayedUnixMs", v.LastPlayedMS},
                             {"resumePositionMs", v.ResumeMS},
                             {"completed", v.Completed},
                             {"protected", v.Protected},
                             {"protectionMode", v.ProtectionMode},
                             {"available", v.Available}};
}

void to_json(nlohmann::ordered_json& j, const PlaylistView& v) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const PlaylistItemView& item : v.Items) items.push_back(item);
  j = nlohmann::ordered_json{{"id", v.ID},
                             {"name", v.Name},
                             {"createdUnixMs", v.CreatedUnixMS},
                             {"updatedUnixMs", v.UpdatedUnixMS},
                             {"items", std::move(items)}};
}

std::string playlistPathKey(std::string_view storageRootID, std::string_view relativePath) {
  std::string key(storageRootID);
  key.push_back('\0');
  key += relativePathKey(relativePath);
  return key;
}

// The items the active scope lists at the paths of some playlists'
// entries: for each entry, in the playlists' order, the index of its item
// or -1 when none is listed there (of two items at one path the later in
// listing order).
struct playlistMediaListing {
  std::vector<AssetView> items;
  std::vector<std::int64_t> entryItem;
};

struct collectionReference {
  std::string storageRootID;
  std::string relativePath;
};

namespace {

PlaylistItemView itemView(const catalogue::PlaylistItem& entry, const AssetView& listed) {
  PlaylistItemView v;
  v.ID = entry.ID;
  v.AssetID = listed.ID;
  v.Name = listed.Name;
  v.RelativePath = entry.RelativePath;
  v.MIMEType = listed.Facts.MIMEType;
  v.DurationMS = listed.Facts.DurationMS;
  v.Width = listed.Facts.Width;
  v.Height = listed.Facts.Height;
  v.Rating = listed.Rating;
  v.LastPlayedMS = listed.LastPlayedUnixMS;
  v.ResumeMS = listed.ResumePositionMS;
  v.Completed = listed.Completed;
  v.Protected = listed.Protected;
  v.ProtectionMode = listed.ProtectionMode;
  v.Available = listed.Available;
  return v;
}

// next: the listing's first entry of this playlist, moved past its entries.
PlaylistView viewOf(const catalogue::Playlist& p, const playlistMediaListing* listing, std::size_t& next) {
  PlaylistView v;
  v.ID = p.ID;
  v.Name = p.Private.Name;
  v.CreatedUnixMS = p.CreatedUnixMS;
  v.UpdatedUnixMS = p.UpdatedUnixMS;
  if (!listing) return v;
  for (const catalogue::PlaylistItem& entry : p.Private.Items) {
    const std::int64_t at = next < listing->entryItem.size() ? listing->entryItem[next] : -1;
    ++next;
    if (at >= 0) v.Items.push_back(itemView(entry, listing->items[static_cast<std::size_t>(at)]));
  }
  return v;
}

// The name as stored, or empty when it breaks the rule.
std::string acceptedPlaylistName(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty() || trimmed.size() > catalogue::kMaxPlaylistNameBytes) return {};
  return std::string(trimmed);
}

}  // namespace

namespace {

// The path keys of the playlists' entries, in order.
std::vector<std::string> entryPaths(const std::vector<catalogue::Playlist>& playlists) {
  std::vector<std::string> paths;
  for (const catalogue::Playlist& p : playlists) {
    for (const catalogue::PlaylistItem& entry : p.Private.Items) {
      paths.push_back(playlistPathKey(entry.StorageRootID, entry.RelativePath));
    }
  }
  return paths;
}

}  // namespace

base::Result<playlistMediaListing> Service::listPlaylistMediaLocked(const base::Context& ctx,
                                                                    const std::vector<std::string>& paths) {
  if (!catalogue) return ErrProfileLocked;
  // One pass over the index for every entry at once: paging through it would
  // join the whole index again for every page. Only the entries' paths are
  // answered, not a view of every item listed.
  auto page = searchAssetsWithCatalogue(ctx, *catalogue, listingSearchRequest(""), true, &paths);
  if (!page.ok()) return page.error();
  playlistMediaListing listing;
  listing.items = std::move(page->items);
  listing.entryItem = std::move(page->pathItems);
  return listing;
}

base::Result<PlaylistView> Service::playlistViewLocked(const base::Context& ctx, const catalogue::Playlist& playlist) {
  // An empty playlist shows nothing whatever is listed.
  std::size_t first = 0;
  if (playlist.Private.Items.empty()) return viewOf(playlist, nullptr, first);
  auto listing = listPlaylistMediaLocked(ctx, entryPaths({playlist}));
  if (!listing.ok()) return listing.error();
  return viewOf(playlist, &*listing, first);
}

base::Result<collectionReference> Service::resolveCollectionReferenceLocked(const base::Context& ctx,
                                                                           std::string_view reference) {
  if (!catalogue) return ErrProfileLocked;
  // A Family session may add only what it can see: a hidden item looks
  // absent, as everywhere else in that scope.
  ZV_TRY(requireVisibleLocked(ctx, reference));
  auto entry = catalogue->GetIndexedMedia(ctx, reference);
  if (entry.ok()) return collectionReference{entry->StorageRootID, entry->Private.RelativePath};
  auto asset = catalogue->GetAsset(ctx, reference);
  if (!asset.ok()) return asset.error();
  return collectionReference{asset->StorageRootID, asset->Private.RelativePath};
}

base::Result<PlaylistView> Service::storePlaylistLocked(const base::Context& ctx, const catalogue::Playlist& playlist) {
  ZV_TRY(catalogue->PutPlaylist(ctx, playlist));
  // The stored record, with the times the catalogue stamped.
  auto stored = catalogue->GetPlaylist(ctx, playlist.ID);
  if (!stored.ok()) return stored.error();
  return playlistViewLocked(ctx, *stored);
}

base::Result<PlaylistView> Service::CreatePlaylist(const base::Context& ctx, std::string_view name) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  std::string accepted = acceptedPlaylistName(name);
  if (accepted.empty()) return ErrPlaylistNameRequired;
  catalogue::Playlist p;
  p.ID = catalogue::NewID();
  p.MetadataVersion = 1;
  p.CreatedUnixMS = p.UpdatedUnixMS = clock->NowUnixMilli();
  p.Private.Version = 1;
  p.Private.Name = std::move(accepted);
  return storePlaylistLocked(ctx, p);
}

// Playlist records kept between listings: their names and paths are
// private, so they are wiped when dropped.
struct keptPlaylistRecords {
  catalogue::ChangeStamp stamp;
  std::vector<catalogue::Playlist> records;
  std::vector<std::string> paths;  // entryPaths of the records
  ~keptPlaylistRecords() {
    for (std::string& k : paths) base::Wipe(k);
    for (catalogue::Playlist& p : records) {
      base::Wipe(p.ID);
      base::Wipe(p.Private.Name);
      for (catalogue::PlaylistItem& item : p.Private.Items) {
        base::Wipe(item.ID);
        base::Wipe(item.StorageRootID);
        base::Wipe(item.RelativePath);
      }
    }
  }
};

base::Result<std::shared_ptr<const keptPlaylistRecords>> Service::readPlaylistsLocked(const base::Context& ctx) {
  const std::uint64_t epoch = securityEpoch.load();
  // Read before the records: a write after this point changes the stamp, so
  // records that may miss it are never taken for the newer content.
  auto stamp = catalogue->Changes(ctx);
  if (stamp.ok()) {
    base::MutexLock held(playlistsMu);
    if (keptPlaylists && keptPlaylists->stamp == *stamp) return std::shared_ptr<const keptPlaylistRecords>(keptPlaylists);
  }
  auto records = catalogue->ListPlaylists(ctx);
  if (!records.ok()) return records.error();
  auto read = std::make_shared<keptPlaylistRecords>();
  read->records = std::move(*records);
  read->paths = entryPaths(read->records);
  if (!stamp.ok()) return std::shared_ptr<const keptPlaylistRecords>(read);
  read->stamp = *stamp;
  std::shared_ptr<keptPlaylistRecords> old;
  {
    base::MutexLock held(playlistsMu);
    // A lock that ran meanwhile has dropped what was kept, and must not
    // find these kept after it.
    if (securityEpoch.load() == epoch && !sessionLocked.load() && catalogueOpen.load()) {
      old = std::move(keptPlaylists);
      keptPlaylists = read;
    }
  }
  return std::shared_ptr<const keptPlaylistRecords>(read);
}

base::Result<std::vector<PlaylistView>> Service::ListPlaylists(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto read = readPlaylistsLocked(ctx);
  if (!read.ok()) return read.error();
  const std::vector<catalogue::Playlist>* playlists = &(*read)->records;
  // The media are listed once for every playlist of the call.
  std::optional<playlistMediaListing> listing;
  const bool anyEntries = std::any_of(playlists->begin(), playlists->end(),
                                      [](const catalogue::Playlist& p) { return !p.Private.Items.empty(); });
  if (anyEntries) {
    auto listed = listPlaylistMediaLocked(ctx, (*read)->paths);
    if (!listed.ok()) return listed.error();
    listing = std::move(*listed);
  }
  const bool family = sessionScope() == kScopeFamily;
  std::vector<PlaylistView> views;
  views.reserve(playlists->size());
  std::size_t next = 0;
  for (const catalogue::Playlist& p : *playlists) {
    PlaylistView v = viewOf(p, listing ? &*listing : nullptr, next);
    if (family && v.Items.empty()) continue;
    views.push_back(std::move(v));
  }
  return views;
}

base::Result<PlaylistView> Service::AddPlaylistItem(const base::Context& ctx, std::string_view playlistID,
                                                    std::string_view reference) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto p = catalogue->GetPlaylist(ctx, playlistID);
  if (!p.ok()) return p.error();
  auto resolved = resolveCollectionReferenceLocked(ctx, reference);
  if (!resolved.ok()) return resolved.error();
  for (const catalogue::PlaylistItem& entry : p->Private.Items) {
    if (entry.StorageRootID == resolved->storageRootID && pathsEqual(entry.RelativePath, resolved->relativePath)) {
      return ErrAlreadyInPlaylist;
    }
  }
  catalogue::PlaylistItem entry;
  entry.ID = catalogue::NewID();
  entry.StorageRootID = std::move(resolved->storageRootID);
  entry.RelativePath = std::move(resolved->relativePath);
  p->Private.Items.push_back(std::move(entry));
  return storePlaylistLocked(ctx, *p);
}

base::Result<PlaylistView> Service::ReorderPlaylist(const base::Context& ctx, std::string_view playlistID,
                                                    const std::vector<std::string>& entryIDs) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto p = catalogue->GetPlaylist(ctx, playlistID);
  if (!p.ok()) return p.error();
  std::vector<catalogue::PlaylistItem>& items = p->Private.Items;
  if (entryIDs.size() != items.size()) return ErrPlaylistOrderMismatch;
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < items.size(); ++i) position.emplace(items[i].ID, i);
  std::unordered_set<std::string> seen;
  std::vector<catalogue::PlaylistItem> ordered;
  ordered.reserve(items.size());
  for (const std::string& id : entryIDs) {
    auto at = position.find(id);
    if (at == position.end() || !seen.insert(id).second) return ErrPlaylistOrderMismatch;
    ordered.push_back(items[at->second]);
  }
  items = std::move(ordered);
  return storePlaylistLocked(ctx, *p);
}

base::Result<PlaylistView> Service::RemovePlaylistItem(const base::Context& ctx, std::string_view playlistID,
                                                       std::string_view entryID) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto p = catalogue->GetPlaylist(ctx, playlistID);
  if (!p.ok()) return p.error();
  if (std::erase_if(p->Private.Items, [&](const catalogue::PlaylistItem& e) { return e.ID == entryID; }) == 0) {
    return catalogue::ErrNotFound;
  }
  return storePlaylistLocked(ctx, *p);
}

base::Status Service::DeletePlaylist(const base::Context& ctx, std::string_view playlistID) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  if (sessionScope() == kScopeFamily) {
    // A Family session deletes only a playlist whose every entry it sees:
    // the others would vanish from the Full Library unseen.
    auto p = catalogue->GetPlaylist(ctx, playlistID);
    if (!p.ok()) return p.error();
    auto view = playlistViewLocked(ctx, *p);
    if (!view.ok()) return view.error();
    if (view->Items.size() != p->Private.Items.size()) return ErrFullScopeRequired;
  }
  return catalogue->DeletePlaylist(ctx, playlistID);
}

}  // namespace zelvane::library
