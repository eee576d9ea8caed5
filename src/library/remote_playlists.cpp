// Playlists as a remote client sees them, and the star rating it may set,
// both in the request's scope and under the remote visibility rule.
#include <unordered_map>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "library/playlists.h"
#include "library/remote_visibility.h"
#include "library/service.h"
#include "library/thumbnails.h"
#include "servermode/errors.h"
#include "servermode/host.h"

namespace zelvane::library {

// Works in two passes: first it indexes every medium the scope may see by storage root and path,
// then it resolves each playlist item against that index. Items that find no match are left out
// silently.
base::Result<servermode::RemotePlaylistCollection> Service::RemotePlaylists(const base::Context& ctx,
                                                                           std::uint64_t epoch,
                                                                           std::string_view scope) {
  if (epoch == 0 || epoch != securityEpoch.load() || (scope != kScopeFull && scope != kScopeFamily)) {
    return servermode::ErrRefused;
  }
  base::MutexLock held(mu);
  if (!catalogue || epoch != securityEpoch.load()) return servermode::ErrRefused;
  auto listing = remoteListingLocked(ctx, scope);
  if (!listing.ok()) return listing.error();
  std::unordered_map<std::string, servermode::RemoteMedia> byPath;
  for (const catalogue::IndexedMedia& e : listing->index) {
    const auto& p = e.Private;
    if (!listing->visible(e)) continue;
    auto built = remoteMediaFromIndexedLocked(ctx, listing->metadata, e);
    // A failure to build one entry fails the whole answer, while an entry that builds to nothing
    // is merely skipped.
    if (!built.ok()) return built.error();
    if (!built->has_value()) continue;
    servermode::RemoteMedia m = std::move(**built);
    m.HasThumbnail = remoteThumbnailAvailableLocked(ctx, m.ID, &*listing);
    // If two entries share a key, the later one in the index wins.
    byPath.insert_or_assign(playlistPathKey(e.StorageRootID, p.RelativePath), std::move(m));
  }
  auto playlists = catalogue->ListPlaylists(ctx);
  if (!playlists.ok()) return playlists.error();
  std::vector<servermode::RemotePlaylist> out;
  for (const catalogue::Playlist& pl : *playlists) {
    std::vector<servermode::RemoteMedia> items;
    for (const catalogue::PlaylistItem& item : pl.Private.Items) {
      auto found = byPath.find(playlistPathKey(item.StorageRootID, item.RelativePath));
      // Copied, not moved, because the same medium may stand in several playlists.
      if (found != byPath.end()) items.push_back(found->second);
    }
    // A playlist whose three items are all hidden is dropped in both scopes, so its name does not
    // leak. One that is truly empty is kept in the full scope only.
    const bool keep = !items.empty() || (scope == kScopeFull && pl.Private.Items.empty());
    if (!keep) continue;
    out.push_back(servermode::RemotePlaylist{pl.ID, pl.Private.Name, std::move(items), pl.CreatedUnixMS,
                                             pl.UpdatedUnixMS});
  }
  servermode::RemotePlaylistCollection c;
  c.Items = std::move(out);
  return c;
}

base::Result<servermode::RemoteMedia> Service::UpdateRemoteRating(const base::Context& ctx,
                                                                  std::string_view mediaIDView, std::uint8_t rating,
                                                                  std::uint64_t epoch, std::string_view scope) {
  // Ratings run from 0 to 5, so 6 is refused before anything is looked up.
  if (epoch == 0 || epoch != securityEpoch.load() || rating > 5 || (scope != kScopeFull && scope != kScopeFamily)) {
    return servermode::ErrRefused;
  }
  const std::string mediaID(mediaIDView);
  {
    // The mutex is held from the visibility check through the write, and given back before the
    // final lookup.
    base::MutexLock held(mu);
    if (!catalogue || epoch != securityEpoch.load()) return servermode::ErrRefused;
    auto entry = catalogue->GetIndexedMedia(ctx, mediaID);
    if (!entry.ok() || !remoteEntryVisibleLocked(ctx, *entry, scope).ok()) return servermode::ErrRefused;
    // Only what the record answer can show is rated: an entry that is not
    // listed remotely stores nothing.
    const std::unordered_map<std::string, remoteMediaMetadata> none;
    // Built with no metadata, since only two things are used: whether the entry is listed, and its
    // content identity.
    auto included = remoteMediaFromIndexedLocked(ctx, none, *entry);
    if (!included.ok() || !included->has_value()) return servermode::ErrRefused;
    const std::string& identity = (*included)->ContentIdentity;
    // Each scope writes to its own table, so a family rating leaves the full scope's rating alone.
    const std::string_view table =
        scope == kScopeFamily ? catalogue::kFamilyMediaUserTable : catalogue::kMediaUserTable;
    // The key is the content identity and not the media ID, so entries with the same content share
    // one rating.
    auto record = catalogue->getScopedMediaUser(ctx, table, identity);
    if (!record.ok()) {
      // Only a missing record may be replaced by a fresh one. Going on after another read error
      // could overwrite what is already stored.
      if (!base::Is(record.error(), catalogue::ErrNotFound)) return servermode::ErrRefused;
      catalogue::MediaUserRecord fresh;
      fresh.ID = identity;
      fresh.MetadataVersion = 1;
      fresh.Private.Version = 1;
      record = std::move(fresh);
    }
    // Changes this field alone; the rest of an existing record is written back as it was read.
    record->Private.Rating = rating;
    if (!catalogue->putScopedMediaUser(ctx, table, std::move(*record)).ok()) return servermode::ErrRefused;
  }
  // Looks the item up afresh under the same epoch and scope, so this can still fail after the
  // rating has been stored.
  return RemoteMedia(ctx, mediaID, epoch, scope);
}

}  // namespace zelvane::library
