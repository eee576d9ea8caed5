// Reconciliation of the references to media that left the media index:
// playlist items, per-media user rows of both scopes, family visibility,
// saved moments, thumbnails and compatibility verdicts. Everything is read
// first; the removals and the completion marker share one transaction.
#include <atomic>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/parallel.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/media_identity.h"
#include "catalogue/playlist_codec.h"
#include "catalogue/sqlite.h"
#include "paths/paths.h"

namespace zelvane::catalogue {
std::string activeReferencePathKey(std::string_view rootID, std::string_view relativePath) {
  std::string key(rootID);
  key.push_back('\0');
  auto form = paths::IdentityForm(relativePath);
  key += form.ok() ? *form : base::SimpleLower(paths::WindowsClean(relativePath));
  return key;
}

namespace {

bool assetKeepsReferences(const Asset& asset, const std::unordered_set<std::string>& tombstoned) {
  if (asset.State == kAssetHidden || asset.State == kAssetRestored) return false;
  return !tombstoned.contains(asset.ID);
}

struct referenceTable {
  const char* table;
  const char* column;
  bool byAsset;  // checked against the active asset ids, else the media ids
};
constexpr referenceTable kReferenceTables[] = {
    {"family_visibility", "media_id", false},
    {"saved_moment_media", "media_id", false},
    {"media_thumbnails", "asset_id", true},
    {"compatibility_verdicts", "asset_id", true},
};

}  // namespace

base::Result<bool> Catalogue::ActiveReferenceReconciliationNeeded(const base::Context& ctx) {
  auto row = db->QueryRow(ctx, "SELECT version FROM maintenance_state WHERE key = ?", {kActiveMediaReferencesKey});
  if (!row.ok()) {
    if (base::Is(row.error(), sql::ErrNoRows)) return true;
    return row.error();
  }
  auto version = row->Int64(0);
  if (!version.ok()) return version.error();
  return *version != kActiveMediaReferencesVersion;
}

base::Result<ActiveReferenceReconcileResult> Catalogue::ReconcileActiveMediaReferences(const base::Context& ctx,
                                                                                      const KnownRootRecords* known) {
  ActiveReferenceReconcileResult result;

  // 1. The active sets: every index row, and every asset that can still
  // come back (a briefly absent drive, an object found twice) so that its
  // user data waits for it. A root the caller just wrote is taken as given;
  // only the others are read.
  const bool given = known && known->Rows && known->Assets && !known->RootID.empty();
  auto indexed = given ? indexSelected(ctx, known->RootID, true) : ListIndexedMedia(ctx);
  if (!indexed.ok()) return indexed.error();
  auto assets = given ? assetsSelected(ctx, known->RootID, true) : ListAssets(ctx);
  if (!assets.ok()) return assets.error();
  auto tombstones = ListMediaTombstones(ctx);
  if (!tombstones.ok()) return tombstones.error();
  std::vector<const IndexedMedia*> allRows;
  std::vector<const Asset*> allAssets;
  allRows.reserve(indexed->size() + (given ? known->Rows->size() : 0));
  allAssets.reserve(assets->size() + (given ? known->Assets->size() : 0));
  if (given) {
    for (const IndexedMedia& row : *known->Rows) allRows.push_back(&row);
    for (const Asset& asset : *known->Assets) allAssets.push_back(&asset);
  }
  for (const IndexedMedia& row : *indexed) allRows.push_back(&row);
  for (const Asset& asset : *assets) allAssets.push_back(&asset);

  std::unordered_set<std::string> tombstoned;
  for (const MediaTombstone& t : *tombstones) tombstoned.insert(t.Private.AssetID);
  std::vector<const Asset*> liveAssets;
  liveAssets.reserve(allAssets.size());
  for (const Asset* asset : allAssets) {
    if (assetKeepsReferences(*asset, tombstoned)) liveAssets.push_back(asset);
  }

  // A row without a media identity (a malformed root id, an unusable
  // path) stops the run before anything else is read. Only the check is
  // made here; the identities themselves (a keyed hash each) are worked
  // out below, and only when some reference is keyed by media id.
  {
    std::vector<char> refused(allRows.size(), 0);
    base::ParallelFor(allRows.size(), [&](std::size_t i) {
      const IndexedMedia& row = *allRows[i];
      refused[i] = !validID(row.StorageRootID) || base::TrimSpace(row.Private.RelativePath).empty() ||
                   !paths::IdentityForm(row.Private.RelativePath).ok();
    });
    for (char r : refused) {
      if (r) return ErrInvalidRecord;
    }
  }
  result.ActiveMedia = static_cast<std::int64_t>(allRows.size());

  // The references are few beside the media: each kind of key they use is
  // gathered into a small table of its own, and every row and live asset
  // marks the keys it holds (side by side), instead of every key of every
  // row going into sets. A key is active when some row or asset marked it.
  struct keyTable {
    std::unordered_map<std::string_view, std::size_t> index;
    std::unique_ptr<std::atomic<bool>[]> marked;
    void build(const std::vector<std::string_view>& keys) {
      index.reserve(keys.size());
      for (std::string_view k : keys) index.emplace(k, index.size());
      marked = std::make_unique<std::atomic<bool>[]>(index.size());
    }
    bool empty() const { return index.empty(); }
    void mark(std::string_view k) {
      if (auto it = index.find(k); it != index.end()) marked[it->second].store(true, std::memory_order_relaxed);
    }
    bool active(std::string_view k) const {
      auto it = index.find(k);
      return it != index.end() && marked[it->second].load(std::memory_order_relaxed);
    }
  };

  // 2. Playlists keep the items whose root still holds a file at that path.
  auto playlists = ListPlaylists(ctx);
  if (!playlists.ok()) return playlists.error();
  result.PlaylistsChecked = static_cast<std::int64_t>(playlists->size());
  std::vector<std::string> itemKeys;
  for (const Playlist& p : *playlists) {
    for (const PlaylistItem& item : p.Private.Items) {
      itemKeys.push_back(activeReferencePathKey(item.StorageRootID, item.RelativePath));
    }
  }
  keyTable pathKeys;
  pathKeys.build(std::vector<std::string_view>(itemKeys.begin(), itemKeys.end()));
  if (!pathKeys.empty()) {
    base::ParallelFor(allRows.size(), [&](std::size_t i) {
      const IndexedMedia& row = *allRows[i];
      pathKeys.mark(activeReferencePathKey(row.StorageRootID, row.Private.RelativePath));
    });
    base::ParallelFor(liveAssets.size(), [&](std::size_t i) {
      const Asset& asset = *liveAssets[i];
      pathKeys.mark(activeReferencePathKey(asset.StorageRootID, asset.Private.RelativePath));
    });
  }
  struct resealed {
    std::string id;
    base::Bytes sealed;
  };
  std::vector<resealed> changed;
  std::size_t nextItem = 0;
  for (Playlist& p : *playlists) {
    std::vector<PlaylistItem> kept;
    kept.reserve(p.Private.Items.size());
    for (PlaylistItem& item : p.Private.Items) {
      if (pathKeys.active(itemKeys[nextItem++])) kept.push_back(std::move(item));
    }
    const auto removed = static_cast<std::int64_t>(p.Private.Items.size() - kept.size());
    if (removed == 0) continue;
    result.PlaylistItemsRemoved += removed;
    result.PlaylistsChanged++;
    p.Private.Items = std::move(kept);
    auto sealed = seal("playlists", p.ID, p.MetadataVersion, encodePlaylistPrivate(p.Private));
    if (!sealed.ok()) return sealed.error();
    changed.push_back({p.ID, std::move(*sealed)});
  }

  // 3. Per-media user rows of both scopes, and 4. the reference tables'
  // keys, all read before any of them is judged.
  auto fullUsers = ListMediaUsers(ctx);
  if (!fullUsers.ok()) return fullUsers.error();
  auto familyUsers = ListFamilyMediaUsers(ctx);
  if (!familyUsers.ok()) return familyUsers.error();
  std::vector<std::vector<std::string>> referenceValues;
  for (const referenceTable& t : kReferenceTables) {
    auto values = listIDs(ctx, std::string("SELECT ") + t.column + " FROM " + t.table);
    if (!values.ok()) return values.error();
    referenceValues.push_back(std::move(*values));
  }

  // Media ids: each row's id, its recomputed identity and its asset id;
  // each live asset's id and identity. Asset ids: each row's id and asset
  // id; each live asset's id.
  std::vector<std::string_view> mediaKeys, assetKeys;
  for (const MediaUserRecord& u : *fullUsers) mediaKeys.push_back(u.ID);
  for (const MediaUserRecord& u : *familyUsers) mediaKeys.push_back(u.ID);
  for (std::size_t i = 0; i < std::size(kReferenceTables); ++i) {
    auto& into = kReferenceTables[i].byAsset ? assetKeys : mediaKeys;
    into.insert(into.end(), referenceValues[i].begin(), referenceValues[i].end());
  }
  keyTable mediaIDs, assetIDs;
  mediaIDs.build(mediaKeys);
  assetIDs.build(assetKeys);
  if (!mediaIDs.empty() || !assetIDs.empty()) {
    ForEachWithIdentities(*this, allRows.size(), [&](std::size_t i, MediaIdentityHasher& ids) {
      const IndexedMedia& row = *allRows[i];
      assetIDs.mark(row.ID);
      mediaIDs.mark(row.ID);
      if (!row.Private.AssetID.empty()) {
        assetIDs.mark(row.Private.AssetID);
        mediaIDs.mark(row.Private.AssetID);
      }
      if (mediaIDs.empty()) return;
      if (auto identity = ids.MediaIdentity(row.StorageRootID, row.Private.RelativePath); identity.ok()) {
        mediaIDs.mark(*identity);
      }
    });
    ForEachWithIdentities(*this, liveAssets.size(), [&](std::size_t i, MediaIdentityHasher& ids) {
      const Asset& asset = *liveAssets[i];
      assetIDs.mark(asset.ID);
      mediaIDs.mark(asset.ID);
      if (mediaIDs.empty()) return;
      // An asset whose path has no identity has no rows keyed by one.
      if (auto identity = ids.MediaIdentity(asset.StorageRootID, asset.Private.RelativePath); identity.ok()) {
        mediaIDs.mark(*identity);
      }
    });
  }

  std::vector<std::string> fullGone, familyGone;
  auto collectUsers = [&](const std::vector<MediaUserRecord>& users, std::vector<std::string>& out) {
    for (const MediaUserRecord& u : users) {
      if (mediaIDs.active(u.ID)) continue;
      if (u.Private.LastPlayedUnixMS > 0) result.RecentEntriesRemoved++;
      out.push_back(u.ID);
    }
  };
  collectUsers(*fullUsers, fullGone);
  collectUsers(*familyUsers, familyGone);

  // 5. One transaction for every removal and the marker.
  const std::int64_t now = nowUnixMilli();
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return tx.error();
  for (const resealed& p : changed) {
    auto r = tx->Exec(ctx, "UPDATE playlists SET protected = ?, updated_ms = ? WHERE id = ?", {p.sealed, now, p.id});
    if (!r.ok()) return r.error();
  }
  auto deleteRow = [&](const std::string& statement, const std::string& value) -> base::Status {
    auto r = tx->Exec(ctx, statement, {value});
    if (!r.ok()) return r.error();
    result.MetadataRowsRemoved++;
    return base::Ok();
  };
  for (const std::string& id : fullGone) ZV_TRY(deleteRow("DELETE FROM media_user_metadata WHERE id = ?", id));
  for (const std::string& id : familyGone) {
    ZV_TRY(deleteRow("DELETE FROM family_media_user_metadata WHERE id = ?", id));
  }
  for (std::size_t i = 0; i < std::size(kReferenceTables); ++i) {
    const referenceTable& t = kReferenceTables[i];
    const keyTable& active = t.byAsset ? assetIDs : mediaIDs;
    const std::string statement = std::string("DELETE FROM ") + t.table + " WHERE " + t.column + " = ?";
    for (const std::string& value : referenceValues[i]) {
      if (!active.active(value)) ZV_TRY(deleteRow(statement, value));
    }
  }
  auto marker = tx->Exec(ctx,
                         "INSERT INTO maintenance_state (key, version, completed_ms) VALUES (?, ?, ?) "
                         "ON CONFLICT(key) DO UPDATE SET version = excluded.version, "
                         "completed_ms = excluded.completed_ms",
                         {kActiveMediaReferencesKey, kActiveMediaReferencesVersion, now});
  if (!marker.ok()) return marker.error();
  ZV_TRY(tx->Commit(ctx));
  return result;
}

}  // namespace zelvane::catalogue
