// The catalogue half of restore finalisation. Everything is checked, read
// and sealed before the transaction begins, so a refused request or a
// failed read leaves the catalogue as it was, and the one transaction
// either forgets the whole batch or nothing of it.
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "catalogue/catalogue.h"
#include "catalogue/folder_manifest_codec.h"
#include "catalogue/journal_checks.h"
#include "catalogue/playlist_codec.h"
#include "catalogue/sqlite.h"
#include "catalogue/tombstone_codec.h"

namespace zelvane::catalogue {

namespace {

// These names go to seal, while the statements below spell the same tables out in their text, so
// the two must change together.
constexpr std::string_view kTombstonesTable = "media_tombstones";
constexpr std::string_view kPlaylistsTable = "playlists";

// A row update worked out and sealed before the transaction, waiting to be written. The trailing
// underscore is needed because protected is a C++ keyword.
struct sealedRow {
  std::string id;
  base::Bytes protected_;
};

}  // namespace

base::Status Catalogue::ReconcileCompletedRestore(const base::Context& ctx, const RestoreReconcileRequest& request) {
  const std::string& rootID = request.StorageRootID;
  // The sizes must match before the loop, which reads both lists with one index. An empty batch is
  // refused even when the whole root is to be forgotten.
  if (!validID(rootID) || request.Assets.empty() || request.Assets.size() != request.Tombstones.size()) {
    return ErrInvalidRecord;
  }
  std::vector<base::Bytes> sealedTombstones;
  // Two ways to recognise a restored file later: folder entries name an asset ID, while playlist
  // items carry a root and a path.
  std::unordered_set<std::string> assetIDs;
  std::unordered_set<std::string> pathKeys;
  for (std::size_t i = 0; i < request.Assets.size(); ++i) {
    const Asset& a = request.Assets[i];
    const MediaTombstone& t = request.Tombstones[i];
    if (!validateAsset(a).ok() || a.StorageRootID != rootID || a.State != kAssetRestored) return ErrInvalidRecord;
    // Ties the tombstone to the asset at the same index. Assets a, b with tombstones for b, a are
    // refused at the first pair.
    if (!validID(t.ID) || t.Private.Version != 1 || t.Private.AssetID != a.ID || t.Private.StorageRootID != rootID ||
        !validID(t.Private.MediaIdentity)) {
      return ErrInvalidRecord;
    }
    // The version 1 given to seal is the one checked above and the one the INSERT stores, so the
    // three belong together.
    auto sealed = seal(kTombstonesTable, t.ID, 1, encodeMediaTombstonePrivate(t.Private));
    if (!sealed.ok()) return sealed.error();
    sealedTombstones.push_back(std::move(*sealed));
    assetIDs.insert(a.ID);
    pathKeys.insert(activeReferencePathKey(a.StorageRootID, a.Private.RelativePath));
  }

  std::vector<sealedRow> playlistUpdates;
  auto playlists = ListPlaylists(ctx);
  if (!playlists.ok()) return playlists.error();
  for (Playlist& p : *playlists) {
    const std::size_t before = p.Private.Items.size();
    std::erase_if(p.Private.Items, [&](const PlaylistItem& item) {
      // Both sides go through the same key function, so paths compare by key and not by spelling.
      // With FullRoot, items of this root go even when their file is not in the batch.
      return pathKeys.contains(activeReferencePathKey(item.StorageRootID, item.RelativePath)) ||
             (request.FullRoot && item.StorageRootID == rootID);
    });
    // A playlist that lost nothing is not resealed and keeps its update time. One that lost
    // everything is still written, as an empty playlist.
    if (p.Private.Items.size() == before) continue;
    auto sealed = seal(kPlaylistsTable, p.ID, p.MetadataVersion, encodePlaylistPrivate(p.Private));
    if (!sealed.ok()) return sealed.error();
    playlistUpdates.push_back({p.ID, std::move(*sealed)});
  }

  std::vector<std::string> folderDeletes;
  std::vector<sealedRow> folderUpdates;
  auto folders = ListFolderRecords(ctx);
  if (!folders.ok()) return folders.error();
  for (FolderRecord& f : *folders) {
    // The whole record goes without a look at its entries. Records under other roots fall through
    // and are pruned by asset ID.
    if (request.FullRoot && f.StorageRootID == rootID) {
      folderDeletes.push_back(f.ID);
      continue;
    }
    std::vector<bool> dropped(f.Private.Entries.size(), false);
    std::vector<FolderEntry> kept;
    for (std::size_t i = 0; i < f.Private.Entries.size(); ++i) {
      const FolderEntry& e = f.Private.Entries[i];
      dropped[i] = !e.AssetID.empty() && assetIDs.contains(e.AssetID);
      if (!dropped[i]) kept.push_back(e);
    }
    // Must come before the test for an empty result: a record that had no entries to begin with
    // matches here and is left alone, where the next test would delete it.
    if (kept.size() == f.Private.Entries.size()) continue;
    if (kept.empty()) {
      folderDeletes.push_back(f.ID);
      continue;
    }
    // Each checkpoint counts the entries handled from the start: only the
    // dropped ones before it come off, so no unreached entry is skipped.
    f.Private.ProtectionCheckpoint = checkpointAfterDrop(f.Private.ProtectionCheckpoint, dropped);
    f.Private.RestoreCheckpoint = checkpointAfterDrop(f.Private.RestoreCheckpoint, dropped);
    // Replaced after both checkpoints, though dropped still describes the old positions. With
    // three entries, the first two dropped and a checkpoint of 3, the new checkpoint is 1 and one
    // entry remains.
    f.Private.Entries = std::move(kept);
    auto sealed = seal(kFolderManifestsTable, f.ID, f.MetadataVersion, encodeFolderManifestPrivate(f.Private));
    if (!sealed.ok()) return sealed.error();
    folderUpdates.push_back({f.ID, std::move(*sealed)});
  }

  // Read once, so the rows written by this call carry the same time.
  const std::int64_t now = nowUnixMilli();
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return tx.error();
  auto run = [&](std::string_view sql, const sql::Args& args) -> base::Status {
    auto r = tx->Exec(ctx, sql, args);
    if (!r.ok()) return r.error();
    return base::Ok();
  };
  if (request.FullRoot) {
    // The four deletes below find their media through this subquery, so the root's media_index
    // rows must be deleted after them. Were they gone first, the subquery would be empty and the
    // dependent rows would stay behind.
    constexpr std::string_view rootMedia = "(SELECT id FROM media_index WHERE storage_root_id = ?)";
    ZV_TRY(run(std::string("DELETE FROM family_visibility WHERE media_id IN ").append(rootMedia), {rootID}));
    ZV_TRY(run(std::string("DELETE FROM family_media_user_metadata WHERE id IN ").append(rootMedia), {rootID}));
    ZV_TRY(run(std::string("DELETE FROM media_user_metadata WHERE id IN ").append(rootMedia), {rootID}));
    ZV_TRY(run(std::string("DELETE FROM saved_moment_media WHERE media_id IN ").append(rootMedia), {rootID}));
    // The root is switched off but its row is kept.
    ZV_TRY(run("UPDATE storage_roots SET active = 0 WHERE id = ?", {rootID}));
    ZV_TRY(run("DELETE FROM media_index WHERE storage_root_id = ?", {rootID}));
  }
  for (std::size_t i = 0; i < request.Assets.size(); ++i) {
    const Asset& a = request.Assets[i];
    const MediaTombstone& t = request.Tombstones[i];
    const std::string& media = t.Private.MediaIdentity;
    // Rows may be filed under the asset's ID or under the media identity in its tombstone, so both
    // are cleared here and in the next four statements. No statement here touches the asset row
    // itself.
    ZV_TRY(run("DELETE FROM media_index WHERE id IN (?, ?)", {a.ID, media}));
    ZV_TRY(run("DELETE FROM media_user_metadata WHERE id IN (?, ?)", {a.ID, media}));
    ZV_TRY(run("DELETE FROM family_visibility WHERE media_id IN (?, ?)", {a.ID, media}));
    ZV_TRY(run("DELETE FROM family_media_user_metadata WHERE id IN (?, ?)", {a.ID, media}));
    ZV_TRY(run("DELETE FROM saved_moment_media WHERE media_id IN (?, ?)", {a.ID, media}));
    ZV_TRY(run("DELETE FROM media_thumbnails WHERE asset_id = ?", {a.ID}));
    ZV_TRY(run("DELETE FROM compatibility_verdicts WHERE asset_id = ?", {a.ID}));
    // A creation time of 0 in the tombstone means the current time. On a repeated ID, created_ms
    // is not in the update list, so the first creation time survives a second run.
    ZV_TRY(run("INSERT INTO media_tombstones(id, metadata_version, protected, created_ms, updated_ms) "
               "VALUES(?, 1, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET protected = excluded.protected, "
               "updated_ms = excluded.updated_ms",
               {t.ID, sealedTombstones[i], t.CreatedUnixMS != 0 ? t.CreatedUnixMS : now, now}));
  }
  for (const sealedRow& u : playlistUpdates) {
    ZV_TRY(run("UPDATE playlists SET protected = ?, updated_ms = ? WHERE id = ?", {u.protected_, now, u.id}));
  }
  // A record is in the delete list or the update list but not both, since the loop that fills them
  // moves on after each choice.
  for (const std::string& id : folderDeletes) ZV_TRY(run("DELETE FROM folder_manifests WHERE id = ?", {id}));
  for (const sealedRow& u : folderUpdates) {
    // Whatever state the record had, it now reads as an incomplete restore, because entries
    // outside the batch remain in it.
    ZV_TRY(run("UPDATE folder_manifests SET state = ?, protected = ?, updated_ms = ? WHERE id = ?",
               {kFolderRestoreIncomplete, u.protected_, now, u.id}));
  }
  return tx->Commit(ctx);
}

}  // namespace zelvane::catalogue
