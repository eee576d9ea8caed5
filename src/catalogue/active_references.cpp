// Reconciliation of the references to media that left the media index:
// playlist items, per-media user rows of both scopes, family visibility,
// saved moments, thumbnails and compatibility verdicts. Everything is read
// first; the removals and the completion marker share one transaction.
#include <unordered_set>

#include "base/parallel.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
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
  // The keys and identities (a keyed hash each) of every row and asset,
  // worked out side by side; the sets are filled in order below.
  struct keyed {
    std::string pathKey;
    base::Result<std::string> identity = ErrInvalidRecord;
  };
  std::vector<keyed> rowKeys(allRows.size()), assetKeys(allAssets.size());
  base::ParallelFor(allRows.size(), [&](std::size_t i) {
    const IndexedMedia& row = *allRows[i];
    rowKeys[i] = {activeReferencePathKey(row.StorageRootID, row.Private.RelativePath),
                  MediaIdentity(row.StorageRootID, row.Private.RelativePath)};
  });
  base::ParallelFor(allAssets.size(), [&](std::size_t i) {
    const Asset& asset = *allAssets[i];
    if (!assetKeepsReferences(asset, tombstoned)) return;
    assetKeys[i] = {activeReferencePathKey(asset.StorageRootID, asset.Private.RelativePath),
                    MediaIdentity(asset.StorageRootID, asset.Private.RelativePath)};
  });

  std::unordered_set<std::string> pathKeys, mediaIDs, assetIDs;
  pathKeys.reserve(allRows.size() + allAssets.size());
  mediaIDs.reserve(2 * (allRows.size() + allAssets.size()));
  assetIDs.reserve(allRows.size() + allAssets.size());
  for (std::size_t i = 0; i < allRows.size(); ++i) {
    const IndexedMedia& row = *allRows[i];
    pathKeys.insert(std::move(rowKeys[i].pathKey));
    base::Result<std::string>& identity = rowKeys[i].identity;
    if (!identity.ok()) return identity.error();
    mediaIDs.insert(row.ID);
    mediaIDs.insert(std::move(*identity));
    assetIDs.insert(row.ID);
    if (!row.Private.AssetID.empty()) {
      mediaIDs.insert(row.Private.AssetID);
      assetIDs.insert(row.Private.AssetID);
    }
  }
  for (std::size_t i = 0; i < allAssets.size(); ++i) {
    const Asset& asset = *allAssets[i];
    if (!assetKeepsReferences(asset, tombstoned)) continue;
    mediaIDs.insert(asset.ID);
    assetIDs.insert(asset.ID);
    pathKeys.insert(std::move(assetKeys[i].pathKey));
    // An asset whose path has no identity has no rows keyed by one.
    if (base::Result<std::string>& identity = assetKeys[i].identity; identity.ok()) {
      mediaIDs.insert(std::move(*identity));
    }
  }
  result.ActiveMedia = static_cast<std::int64_t>(allRows.size());

  // 2. Playlists keep the items whose root still holds a file at that path.
  auto playlists = ListPlaylists(ctx);
  if (!playlists.ok()) return playlists.error();
  result.PlaylistsChecked = static_cast<std::int64_t>(playlists->size());
  struct resealed {
    std::string id;
    base::Bytes sealed;
  };
  std::vector<resealed> changed;
  for (Playlist& p : *playlists) {
    std::vector<PlaylistItem> kept;
    kept.reserve(p.Private.Items.size());
    for (PlaylistItem& item : p.Private.Items) {
      if (pathKeys.contains(activeReferencePathKey(item.StorageRootID, item.RelativePath))) {
        kept.push_back(std::move(item));
      }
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

  // 3. Per-media user rows of both scopes.
  auto collectUsers = [&](base::Result<std::vector<MediaUserRecord>> users,
                          std::vector<std::string>& out) -> base::Status {
    if (!users.ok()) return users.error();
    for (const MediaUserRecord& u : *users) {
      if (mediaIDs.contains(u.ID)) continue;
      if (u.Private.LastPlayedUnixMS > 0) result.RecentEntriesRemoved++;
      out.push_back(u.ID);
    }
    return base::Ok();
  };
  std::vector<std::string> fullUsers, familyUsers;
  ZV_TRY(collectUsers(ListMediaUsers(ctx), fullUsers));
  ZV_TRY(collectUsers(ListFamilyMediaUsers(ctx), familyUsers));

  // 4. The reference tables' keys.
  std::vector<std::vector<std::string>> referenceValues;
  for (const referenceTable& t : kReferenceTables) {
    auto values = listIDs(ctx, std::string("SELECT ") + t.column + " FROM " + t.table);
    if (!values.ok()) return values.error();
    referenceValues.push_back(std::move(*values));
  }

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
  for (const std::string& id : fullUsers) ZV_TRY(deleteRow("DELETE FROM media_user_metadata WHERE id = ?", id));
  for (const std::string& id : familyUsers) {
    ZV_TRY(deleteRow("DELETE FROM family_media_user_metadata WHERE id = ?", id));
  }
  for (std::size_t i = 0; i < std::size(kReferenceTables); ++i) {
    const referenceTable& t = kReferenceTables[i];
    const auto& active = t.byAsset ? assetIDs : mediaIDs;
    const std::string statement = std::string("DELETE FROM ") + t.table + " WHERE " + t.column + " = ?";
    for (const std::string& value : referenceValues[i]) {
      if (!active.contains(value)) ZV_TRY(deleteRow(statement, value));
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
