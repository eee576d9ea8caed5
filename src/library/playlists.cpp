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

// Every item the active scope lists, by path key; of two items with one
// key the later in listing order wins.
struct playlistMediaListing {
  std::vector<AssetView> items;
  std::unordered_map<std::string, std::size_t> byKey;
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

PlaylistView viewOf(const catalogue::Playlist& p, const playlistMediaListing* listing) {
  PlaylistView v;
  v.ID = p.ID;
  v.Name = p.Private.Name;
  v.CreatedUnixMS = p.CreatedUnixMS;
  v.UpdatedUnixMS = p.UpdatedUnixMS;
  if (!listing) return v;
  for (const catalogue::PlaylistItem& entry : p.Private.Items) {
    auto found = listing->byKey.find(playlistPathKey(entry.StorageRootID, entry.RelativePath));
    if (found != listing->byKey.end()) v.Items.push_back(itemView(entry, listing->items[found->second]));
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

base::Result<playlistMediaListing> Service::listPlaylistMediaLocked(const base::Context& ctx) {
  if (!catalogue) return ErrProfileLocked;
  // One pass over the index, every match at once: paging through it would
  // join the whole index again for every page.
  auto page = searchAssetsWithCatalogue(ctx, *catalogue, listingSearchRequest(""), true);
  if (!page.ok()) return page.error();
  playlistMediaListing listing;
  listing.items = std::move(page->items);
  listing.byKey.reserve(listing.items.size());
  for (std::size_t i = 0; i < listing.items.size(); ++i) {
    listing.byKey.insert_or_assign(playlistPathKey(listing.items[i].StorageRootID, listing.items[i].RelativePath), i);
  }
  return listing;
}

base::Result<PlaylistView> Service::playlistViewLocked(const base::Context& ctx, const catalogue::Playlist& playlist) {
  // An empty playlist shows nothing whatever is listed.
  if (playlist.Private.Items.empty()) return viewOf(playlist, nullptr);
  auto listing = listPlaylistMediaLocked(ctx);
  if (!listing.ok()) return listing.error();
  return viewOf(playlist, &*listing);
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

base::Result<std::vector<PlaylistView>> Service::ListPlaylists(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto playlists = catalogue->ListPlaylists(ctx);
  if (!playlists.ok()) return playlists.error();
  // The media are listed once for every playlist of the call.
  std::optional<playlistMediaListing> listing;
  const bool anyEntries = std::any_of(playlists->begin(), playlists->end(),
                                      [](const catalogue::Playlist& p) { return !p.Private.Items.empty(); });
  if (anyEntries) {
    auto listed = listPlaylistMediaLocked(ctx);
    if (!listed.ok()) return listed.error();
    listing = std::move(*listed);
  }
  const bool family = sessionScope() == kScopeFamily;
  std::vector<PlaylistView> views;
  views.reserve(playlists->size());
  for (const catalogue::Playlist& p : *playlists) {
    PlaylistView v = viewOf(p, listing ? &*listing : nullptr);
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
