/*
 * Takes assets out of the catalogue, brings them back, and keeps the journal of deletions.
 * Unlisting stores an asset as hidden and puts a tombstone in place of its index row; recovery
 * checks that state and the tombstones, stores the asset again and removes them. A deletion is
 * journalled as a sealed operation with a stage and a checkpoint, and the unfinished ones can be
 * listed. Finishing one first works out which other records must go or be rewritten, then applies
 * that plan and closes the journal entry in a single transaction.
 */
#include "catalogue/lifecycle.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "catalogue/asset_codec.h"
#include "catalogue/catalogue.h"
#include "catalogue/folder_manifest_codec.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/list_ids.h"
#include "catalogue/media_index_codec.h"
#include "catalogue/sqlite.h"
#include "catalogue/tombstone_codec.h"
#include "catalogue/workspace_codec.h"
#include "workspace/record.h"

namespace zelvane::catalogue {

namespace {

// These names go to seal and open, while the SQL further down spells the tables out by itself; a
// rename has to change both.
constexpr std::string_view kLifecycleTable = "media_lifecycle_operations";
constexpr std::string_view kTombstonesTable = "media_tombstones";
// The lifecycle row and the record sealed in it must both carry this version, or
// validLifecycleOperation refuses them.
constexpr std::uint16_t kVersion = 1;

using IDSet = std::set<std::string, std::less<>>;

// An empty list passes, so a caller that needs at least one id has to check for that itself.
bool allValidIDs(const std::vector<std::string>& ids) {
  return std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return validID(id); });
}

// A new stage must be added here and also weighed against the stage literals in the SQL of
// ListIncompleteLifecycleOperations and CompleteLifecycleDeletion.
bool validStage(std::string_view s) {
  return s == kLifecyclePlanned || s == kLifecycleMutating || s == kLifecycleComplete || s == kLifecycleFailed;
}

// Ids and the path use the Name form because a replaced byte would make them point at something
// else; a bad one makes the encoding fail instead.
constexpr auto representationFields = [](auto& f, auto& r) {
  f.Name("asset_id", r.AssetID);
  f.Name("storage_root_id", r.StorageRootID);
  f.Name("relative_path", r.RelativePath);
  f.Text("kind", r.Kind);
  f.Int("expected_size", r.ExpectedSize);
  f.Fixed("fingerprint", r.Fingerprint);
};

// The checkpoint counts representations from the front of the list, so the order of that list is
// part of the record's meaning and must survive every rewrite.
constexpr auto lifecycleFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.NameList("asset_ids", p.AssetIDs);
  f.ObjectList("representations", p.Representations, representationFields);
  f.NameListOmit("tombstone_ids", p.TombstoneIDs);
  f.Int("checkpoint", p.Checkpoint);
  f.TextOmit("error_code", p.ErrorCode);
};

json::Writer encode(const LifecycleOperationPrivate& p) { return json::encodeFields(p, lifecycleFields); }

base::Status decode(const json::Reader& r, LifecycleOperationPrivate& p) {
  return json::decodeFields(r, p, lifecycleFields);
}

// Which entries of a list go: those whose asset is one of the deleted.
template <typename Entry>
std::vector<bool> droppedEntries(const std::vector<Entry>& entries, const IDSet& assets, std::size_t& kept) {
  std::vector<bool> dropped(entries.size(), false);
  kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // An entry without an asset id belongs to no deleted asset and is kept.
    dropped[i] = !entries[i].AssetID.empty() && assets.count(entries[i].AssetID) != 0;
    if (!dropped[i]) ++kept;
  }
  return dropped;
}

// Keeps the order of the entries but moves them out of the source, so the caller must assign the
// result back or stop using the old list. It needs one mark in dropped for each entry, as
// droppedEntries returns.
template <typename Entry>
std::vector<Entry> keptEntries(std::vector<Entry>& entries, const std::vector<bool>& dropped) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!dropped[i]) out.push_back(std::move(entries[i]));
  }
  return out;
}

}  // namespace

std::string windowsBase(std::string_view path) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.empty()) return ".";
  while (!path.empty() && sep(path.back())) path.remove_suffix(1);
  // A drive prefix ("C:") is not part of the last element.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    path.remove_prefix(2);
  }
  // Walks back to just behind the last separator, or to 0 when there is none and the whole rest is
  // the name.
  std::size_t i = path.size();
  while (i > 0 && !sep(path[i - 1])) --i;
  path.remove_prefix(i);
  // Paths made up of separators alone, or of a bare drive such as C:, have no element left and end
  // here.
  if (path.empty()) return "\\";
  return std::string(path);
}

// Moves a checkpoint, which counts finished entries from the front, to the same place in the
// shortened list. With checkpoint 3 and entries 0 and 2 of five dropped, two of the three finished
// entries are gone, so the result is 1 and still points just behind old entry 1.
std::int64_t checkpointAfterDrop(std::int64_t checkpoint, const std::vector<bool>& dropped) {
  std::int64_t before = 0;
  std::int64_t kept = 0;
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    if (dropped[i]) {
      if (static_cast<std::int64_t>(i) < checkpoint) ++before;
    } else {
      ++kept;
    }
  }
  // The cap keeps the result within the new list: a checkpoint of 5 over three kept entries
  // becomes 3.
  return std::min(checkpoint - before, kept);
}

// Applied before an operation is written and again after one is read, so both sides hold to the
// same rules.
bool validLifecycleOperation(const LifecycleOperation& op) {
  const auto& p = op.Private;
  if (!validID(op.ID) || op.MetadataVersion != kVersion || p.Version != kVersion) return false;
  if (p.AssetIDs.empty() || !allValidIDs(p.AssetIDs)) return false;
  // A checkpoint equal to the list's size means that all representations are done.
  // CompleteLifecycleDeletion indexes the list up to the checkpoint and relies on this bound.
  if (p.Checkpoint < 0 || p.Checkpoint > static_cast<std::int64_t>(p.Representations.size())) return false;
  if (!validStage(op.Stage)) return false;
  for (const auto& r : p.Representations) {
    if (!validID(r.AssetID) || !validID(r.StorageRootID) || r.RelativePath.empty() || r.ExpectedSize < 0) {
      return false;
    }
  }
  // Unlike the asset ids, the tombstone ids may be empty.
  return allValidIDs(p.TombstoneIDs);
}

// ---- Unlisting and recovery ----

base::Status Catalogue::UnlistAssetWithTombstone(const base::Context& ctx, Asset asset, MediaTombstone tombstone) {
  // The caller sets the hidden state beforehand; this method does not change it. The tombstone
  // must name the same asset, because recovery later compares the two.
  if (!validAsset(asset) || asset.State != kAssetHidden) return ErrInvalidRecord;
  if (!validID(tombstone.ID) || tombstone.Private.Version != 1 || tombstone.Private.AssetID != asset.ID) {
    return ErrInvalidRecord;
  }
  // Both records are sealed before the transaction begins, so a failure to seal comes before the
  // first statement.
  auto sealedAsset = seal("assets", asset.ID, asset.MetadataVersion, encodeAssetPrivate(asset.Private));
  if (!sealedAsset.ok()) return sealedAsset.error();
  auto sealedTombstone =
      seal(kTombstonesTable, tombstone.ID, tombstone.Private.Version, encodeMediaTombstonePrivate(tombstone.Private));
  if (!sealedTombstone.ok()) return sealedTombstone.error();
  const std::int64_t now = nowUnixMilli();
  if (tombstone.CreatedUnixMS == 0) tombstone.CreatedUnixMS = now;

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return tx.error();
  // The row's version follows the record sealed under it, so the row stays
  // readable whatever version the caller's asset carries.
  auto changed = tx->Exec(ctx,
                          "UPDATE assets SET state = ?, metadata_version = ?, protected = ?, updated_ms = ? "
                          "WHERE id = ?",
                          {asset.State, asset.MetadataVersion, *sealedAsset, now, asset.ID});
  if (!changed.ok()) return changed.error();
  // Without an asset row there is nothing to hide, and the method returns before a tombstone is
  // inserted.
  if (*changed != 1) return ErrNotFound;
  // The index row may be stored under the asset's own id or under the media identity the tombstone
  // keeps, so both are tried. Deleting no row is no error.
  auto del = tx->Exec(ctx, "DELETE FROM media_index WHERE id = ? OR id = ?",
                      {asset.ID, tombstone.Private.MediaIdentity});
  if (!del.ok()) return del.error();
  auto ins = tx->Exec(ctx,
                      "INSERT INTO media_tombstones(id, metadata_version, protected, created_ms, updated_ms) "
                      "VALUES(?, ?, ?, ?, ?)",
                      {tombstone.ID, tombstone.Private.Version, *sealedTombstone, tombstone.CreatedUnixMS, now});
  if (!ins.ok()) return ins.error();
  return tx->Commit(ctx);
}

base::Status Catalogue::checkRecoverableOn(const base::Context& ctx, sql::Conn& conn, const Asset& asset,
                                           const std::vector<std::string>& tombstoneIDs) {
  // Runs on the caller's connection, so that the check belongs to the same transaction as the
  // writes that follow it. A missing asset row is accepted, as recovery can store the asset anew,
  // but a row that exists must be hidden, or recovery would overwrite an asset still listed.
  auto row = conn.QueryRow(ctx, "SELECT state FROM assets WHERE id = ?", {asset.ID});
  if (row.ok()) {
    auto state = row->Text(0);
    if (!state.ok()) return state.error();
    if (*state != kAssetHidden) return ErrInvalidRecord;
  } else if (!base::Is(row.error(), sql::ErrNoRows)) {
    return row.error();
  }
  for (const auto& id : tombstoneIDs) {
    auto t = conn.QueryRow(ctx, "SELECT metadata_version, protected FROM media_tombstones WHERE id = ?", {id});
    if (!t.ok()) {
      // A tombstone the caller names must exist; one that is already gone stops the recovery.
      if (base::Is(t.error(), sql::ErrNoRows)) return ErrNotFound;
      return t.error();
    }
    auto version = t->Uint16(0);
    if (!version.ok()) return version.error();
    auto sealed = t->Blob(1);
    if (!sealed.ok()) return sealed.error();
    auto reader = open(kTombstonesTable, id, *version, *sealed);
    if (!reader.ok()) return reader.error();
    // Two fields are enough to decide whether the tombstone belongs to this asset; the reader
    // ignores the other keys. The version starts at 0, so a record without that key fails the
    // comparison below.
    std::uint16_t privateVersion = 0;
    std::string assetID;
    reader->Uint("version", privateVersion);
    reader->Text("asset_id", assetID);
    // The reads above report trouble through the status alone, so it has to be looked at before
    // their values are used.
    ZV_TRY(reader->status());
    if (privateVersion != 1 || assetID != asset.ID) return ErrInvalidRecord;
  }
  return base::Ok();
}

base::Status Catalogue::RecoverProtectedAsset(const base::Context& ctx, Asset asset,
                                              const std::vector<std::string>& tombstoneIDs) {
  // With no moves the root checks and the relocation are skipped, and the empty root id is not
  // looked at.
  return recoverProtectedAsset(ctx, std::move(asset), tombstoneIDs, "", nullptr);
}

base::Status Catalogue::recoverProtectedAsset(const base::Context& ctx, Asset asset,
                                              const std::vector<std::string>& tombstoneIDs,
                                              std::string_view fromRootID, const relocationMoves* moves) {
  // This path accepts encrypted assets alone; RecoverProtectedAssetAndIndex takes concealed ones
  // as well.
  if (!validAsset(asset) || asset.State != kAssetEncrypted || !allValidIDs(tombstoneIDs)) return ErrInvalidRecord;
  const std::int64_t now = nowUnixMilli();
  // Zero stands for a creation time not yet set; one that the caller brings along is kept.
  if (asset.CreatedUnixMS == 0) asset.CreatedUnixMS = now;
  asset.UpdatedUnixMS = now;

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return tx.error();
  if (moves) {
    // The destination is a root of the catalogue, and a record still
    // there lies under the root its place moves from.
    auto root = tx->QueryRow(ctx, "SELECT 1 FROM storage_roots WHERE id = ?", {asset.StorageRootID});
    if (!root.ok()) return base::Is(root.error(), sql::ErrNoRows) ? base::Status(ErrNotFound) : root.error();
    auto row = tx->QueryRow(ctx, "SELECT storage_root_id FROM assets WHERE id = ?", {asset.ID});
    if (row.ok()) {
      auto stored = row->Text(0);
      if (!stored.ok()) return stored.error();
      // A row under any other root is not the one these moves were made for, so it counts as not
      // found.
      if (*stored != fromRootID) return ErrNotFound;
    } else if (!base::Is(row.error(), sql::ErrNoRows)) {
      return row.error();
    }
  }
  // Must come before putAssetOn: it looks at the state stored so far, which has to be hidden,
  // while the asset about to be stored is encrypted.
  ZV_TRY(checkRecoverableOn(ctx, *tx, asset, tombstoneIDs));
  if (auto st = putAssetOn(ctx, *tx, asset); !st.ok()) {
    return base::Errorf("catalogue: recover protected asset: %w", st.error());
  }
  // checkRecoverableOn has already matched each of these tombstones to the asset, so none of
  // another asset is removed.
  for (const auto& id : tombstoneIDs) {
    auto del = tx->Exec(ctx, "DELETE FROM media_tombstones WHERE id = ?", {id});
    if (!del.ok()) return del.error();
  }
  // The moves share the asset's transaction, so the new place of the asset and the moves are
  // committed together.
  if (moves) ZV_TRY(applyRelocationMoves(ctx, *tx, *moves));
  return tx->Commit(ctx);
}

base::Status Catalogue::RecoverProtectedAssetAndIndex(const base::Context& ctx, Asset asset, IndexedMedia item,
                                                      const std::vector<std::string>& tombstoneIDs) {
  if (!validAsset(asset) || (asset.State != kAssetEncrypted && asset.State != kAssetConcealed)) {
    return ErrInvalidRecord;
  }
  // The index row shares the asset's id and must lie under the same storage root, or the two would
  // describe different places.
  if (item.ID != asset.ID || !validID(item.ID) || item.StorageRootID != asset.StorageRootID) return ErrInvalidRecord;
  const auto& ip = item.Private;
  if (ip.Kind != kMediaIndexProtected || ip.AssetID != asset.ID || ip.Version != 1 || ip.RelativePath.empty() ||
      ip.OriginalName.empty()) {
    return ErrInvalidRecord;
  }
  if (!allValidIDs(tombstoneIDs)) return ErrInvalidRecord;
  // Index rows of any other version would never read back.
  if (item.MetadataVersion == 0) item.MetadataVersion = 1;
  if (item.MetadataVersion != 1) return ErrInvalidRecord;

  const std::int64_t now = nowUnixMilli();
  if (asset.CreatedUnixMS == 0) asset.CreatedUnixMS = now;
  asset.UpdatedUnixMS = now;
  // Follows the asset's own default above. With both times zero the item gets the current time;
  // with the asset at 1000 and the item at zero it gets 1000.
  if (item.CreatedUnixMS == 0) item.CreatedUnixMS = asset.CreatedUnixMS;
  item.UpdatedUnixMS = now;
  auto sealedItem = seal("media_index", item.ID, item.MetadataVersion, encodeMediaIndexPrivate(item.Private));
  if (!sealedItem.ok()) return sealedItem.error();
  // The relative path is held in the sealed part, and the row itself carries this token made from
  // the root and the path. A change to either needs a new token, which is why the update below
  // replaces it too.
  auto token = mediaPathToken(item.StorageRootID, item.Private.RelativePath);
  if (!token.ok()) return token.error();

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return base::Errorf("catalogue: begin protected asset recovery: %w", tx.error());
  ZV_TRY(checkRecoverableOn(ctx, *tx, asset, tombstoneIDs));
  if (auto st = putAssetOn(ctx, *tx, asset); !st.ok()) {
    return base::Errorf("catalogue: recover protected asset: %w", st.error());
  }
  // An existing index row is overwritten except for created_ms, so it keeps the creation time it
  // first got.
  auto up = tx->Exec(ctx,
                     "INSERT INTO media_index(id, storage_root_id, metadata_version, path_token, protected, "
                     "created_ms, updated_ms) VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                     "storage_root_id = excluded.storage_root_id, metadata_version = excluded.metadata_version, "
                     "path_token = excluded.path_token, protected = excluded.protected, "
                     "updated_ms = excluded.updated_ms",
                     {item.ID, item.StorageRootID, item.MetadataVersion, base::ByteView(token->data(), token->size()),
                      *sealedItem, item.CreatedUnixMS, item.UpdatedUnixMS});
  if (!up.ok()) return base::Errorf("catalogue: recover protected media index: %w", up.error());
  for (const auto& id : tombstoneIDs) {
    auto del = tx->Exec(ctx, "DELETE FROM media_tombstones WHERE id = ?", {id});
    if (!del.ok()) return del.error();
  }
  if (auto st = tx->Commit(ctx); !st.ok()) {
    return base::Errorf("catalogue: commit protected asset recovery: %w", st.error());
  }
  return base::Ok();
}

// ---- The deletion journal ----

base::Status Catalogue::PutLifecycleOperation(const base::Context& ctx, LifecycleOperation op) {
  // Checked before the times are filled in, which the validation does not look at.
  if (!validLifecycleOperation(op)) return ErrInvalidRecord;
  const std::int64_t now = nowUnixMilli();
  if (op.CreatedUnixMS == 0) op.CreatedUnixMS = now;
  op.UpdatedUnixMS = now;
  auto sealed = seal(kLifecycleTable, op.ID, op.MetadataVersion, encode(op.Private));
  if (!sealed.ok()) return sealed.error();
  // Serves for the first write and for later progress alike: the same id updates the row and keeps
  // its first created_ms, which ListIncompleteLifecycleOperations sorts by.
  auto r = db->Exec(ctx,
                    "INSERT INTO media_lifecycle_operations(id, metadata_version, stage, protected, created_ms, "
                    "updated_ms) VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                    "metadata_version = excluded.metadata_version, stage = excluded.stage, "
                    "protected = excluded.protected, updated_ms = excluded.updated_ms",
                    {op.ID, op.MetadataVersion, op.Stage, *sealed, op.CreatedUnixMS, op.UpdatedUnixMS});
  if (!r.ok()) return base::Errorf("catalogue: put lifecycle operation: %w", r.error());
  return base::Ok();
}

base::Result<LifecycleOperation> Catalogue::GetLifecycleOperation(const base::Context& ctx, std::string_view id) {
  if (!validID(id)) return ErrInvalidRecord;
  auto row = db->QueryRow(
      ctx,
      "SELECT metadata_version, stage, protected, created_ms, updated_ms FROM media_lifecycle_operations WHERE id = ?",
      {id});
  if (!row.ok()) {
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return row.error();
  }
  auto version = row->Uint16(0);
  if (!version.ok()) return version.error();
  auto stage = row->Text(1);
  if (!stage.ok()) return stage.error();
  auto sealed = row->Blob(2);
  if (!sealed.ok()) return sealed.error();
  auto created = row->Int64(3);
  if (!created.ok()) return created.error();
  auto updated = row->Int64(4);
  if (!updated.ok()) return updated.error();
  // The record is opened with the id asked for and the version stored in the row, the same values
  // PutLifecycleOperation sealed it with.
  auto reader = open(kLifecycleTable, id, *version, *sealed);
  if (!reader.ok()) return reader.error();
  LifecycleOperation op;
  ZV_TRY(decode(*reader, op.Private));
  op.ID = std::string(id);
  op.MetadataVersion = *version;
  op.Stage = std::move(*stage);
  op.CreatedUnixMS = *created;
  op.UpdatedUnixMS = *updated;
  // The stage is a plain column outside the sealed record, so decoding says nothing about it. This
  // check covers it along with the decoded fields.
  if (!validLifecycleOperation(op)) return ErrInvalidRecord;
  return op;
}

base::Result<std::vector<LifecycleOperation>> Catalogue::ListIncompleteLifecycleOperations(const base::Context& ctx) {
  // The query yields ids, and each operation is then loaded through GetLifecycleOperation with all
  // its checks. Older operations come first, and the id settles equal times.
  return listRecords<LifecycleOperation>(
      ctx,
      "SELECT id FROM media_lifecycle_operations WHERE stage NOT IN ('complete', 'failed') "
      "ORDER BY created_ms, id",
      [this, &ctx](const std::string& id) { return GetLifecycleOperation(ctx, id); });
}

base::Result<std::vector<std::string>> Catalogue::tableIDs(const base::Context& ctx, std::string_view table) {
  // Only these three fixed statements ever run: the name is never spliced.
  if (table == "operations") return listIDs(ctx, "SELECT id FROM operations");
  if (table == "jobs") return listIDs(ctx, "SELECT id FROM jobs");
  if (table == "workspaces") return listIDs(ctx, "SELECT id FROM workspaces");
  return ErrInvalidRecord;
}

// Reads and seals but writes nothing: the result lists the rows to delete and the new sealed
// contents of those that shrink. A record that cannot be read ends the whole plan with its error,
// since it might name one of the assets.
base::Result<lifecycleCleanupPlan> Catalogue::planLifecycleMetadataCleanup(
    const base::Context& ctx, const std::vector<std::string>& assetIDs, const std::vector<std::string>& tombstoneIDs) {
  const IDSet A(assetIDs.begin(), assetIDs.end());
  const IDSet T(tombstoneIDs.begin(), tombstoneIDs.end());
  lifecycleCleanupPlan plan;

  if (!T.empty()) {
    auto tombstones = ListMediaTombstones(ctx);
    if (!tombstones.ok()) return tombstones.error();
    IDSet media;
    for (const auto& t : *tombstones) {
      // Several tombstones may share one media identity. The set lets the first through, so two
      // tombstones for the same media give one entry in the plan.
      if (T.count(t.ID) && media.insert(t.Private.MediaIdentity).second) {
        plan.savedMomentMedia.push_back(t.Private.MediaIdentity);
      }
    }
  }

  auto operationIDs = tableIDs(ctx, "operations");
  if (!operationIDs.ok()) return operationIDs.error();
  for (const auto& id : *operationIDs) {
    auto op = GetOperation(ctx, id);
    if (!op.ok()) return op.error();
    if (A.count(op->Plan.AssetID)) plan.operations.push_back(id);
  }

  auto jobIDs = tableIDs(ctx, "jobs");
  if (!jobIDs.ok()) return jobIDs.error();
  for (const auto& id : *jobIDs) {
    auto job = GetJob(ctx, id);
    if (!job.ok()) return job.error();
    // The final object is named after its asset: "<asset id>.bak".
    std::string name = base::SimpleLower(windowsBase(job->Plan.FinalRelative));
    // By now media\AB12.BAK has become ab12.bak, and cutting the ending leaves ab12 to look up. A
    // name without that ending is looked up whole.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".bak") == 0) name.resize(name.size() - 4);
    if (A.count(name)) plan.jobs.push_back(id);
  }

  auto tasks = ListOperationTasks(ctx);
  if (!tasks.ok()) return tasks.error();
  for (const auto& t : *tasks) {
    // A task is removed whole as soon as one of its assets is deleted, whereas folder manifests
    // and workspaces below are cut down to the entries that remain.
    if (std::any_of(t.Private.AssetIDs.begin(), t.Private.AssetIDs.end(),
                    [&](const std::string& a) { return A.count(a) != 0; })) {
      plan.tasks.push_back(t.ID);
    }
  }

  auto manifests = ListFolderRecords(ctx);
  if (!manifests.ok()) return manifests.error();
  for (auto& m : *manifests) {
    std::size_t kept = 0;
    auto dropped = droppedEntries(m.Private.Entries, A, kept);
    // Nothing was dropped, so the manifest is left as stored and is not sealed again.
    if (kept == m.Private.Entries.size()) continue;
    // A manifest whose entries are all gone is deleted rather than kept empty.
    if (kept == 0) {
      plan.folderManifests.push_back(m.ID);
      continue;
    }
    // Both checkpoints are positions in the entry list, so they have to shift along with it. With
    // entry 0 of four dropped, a checkpoint of 2 becomes 1.
    m.Private.ProtectionCheckpoint = checkpointAfterDrop(m.Private.ProtectionCheckpoint, dropped);
    m.Private.RestoreCheckpoint = checkpointAfterDrop(m.Private.RestoreCheckpoint, dropped);
    m.Private.Entries = keptEntries(m.Private.Entries, dropped);
    // Sealed under the version the manifest already has, because the later UPDATE replaces the
    // protected column and leaves metadata_version alone.
    auto sealed = seal(kFolderManifestsTable, m.ID, m.MetadataVersion, encodeFolderManifestPrivate(m.Private));
    if (!sealed.ok()) return sealed.error();
    plan.folderManifestRewrites.push_back({m.ID, std::move(*sealed)});
  }

  auto workspaceIDs = tableIDs(ctx, "workspaces");
  if (!workspaceIDs.ok()) return workspaceIDs.error();
  for (const auto& id : *workspaceIDs) {
    auto w = GetWorkspace(ctx, id);
    if (!w.ok()) return w.error();
    std::size_t kept = 0;
    // Handled as the folder manifests are, except that there are no checkpoints to shift here.
    auto dropped = droppedEntries(w->Manifest.Entries, A, kept);
    if (kept == w->Manifest.Entries.size()) continue;
    if (kept == 0) {
      plan.workspaces.push_back(id);
      continue;
    }
    w->Manifest.Entries = keptEntries(w->Manifest.Entries, dropped);
    auto sealed = seal("workspaces", id, w->Manifest.Version, encodeWorkspaceManifest(w->Manifest));
    if (!sealed.ok()) return sealed.error();
    plan.workspaceRewrites.push_back({id, std::move(*sealed)});
  }
  return plan;
}

// Ends a journalled deletion. A complete operation must have its checkpoint at the end of its
// representations, for instance 3 of 3; a failed one may stop at any valid checkpoint.
base::Status Catalogue::CompleteLifecycleDeletion(const base::Context& ctx, LifecycleOperation op) {
  if (!validLifecycleOperation(op)) return ErrInvalidRecord;
  const bool failed = op.Stage == kLifecycleFailed;
  if (!failed && (op.Stage != kLifecycleComplete ||
                  op.Private.Checkpoint != static_cast<std::int64_t>(op.Private.Representations.size()))) {
    return ErrInvalidRecord;
  }
  // A journal that can never finish removes the traces of the assets whose
  // objects it already deleted (those below its checkpoint), so no row is
  // left naming an object that is gone; the rest stay as they are.
  std::vector<std::string> assets = op.Private.AssetIDs;
  if (failed) {
    assets.clear();
    for (std::int64_t i = 0; i < op.Private.Checkpoint; ++i) {
      const std::string& id = op.Private.Representations[static_cast<std::size_t>(i)].AssetID;
      // An asset can have several representations, so each id is added once. With representations
      // of a, a and b and a checkpoint of 2, the list is just a, and b keeps its rows.
      if (std::find(assets.begin(), assets.end(), id) == assets.end()) assets.push_back(id);
    }
  }
  // The plan is made and the journal record sealed before the transaction begins, so an unreadable
  // record or a failure to seal ends the call before the first delete.
  auto plan = planLifecycleMetadataCleanup(ctx, assets, op.Private.TombstoneIDs);
  if (!plan.ok()) return plan.error();
  auto sealed = seal(kLifecycleTable, op.ID, op.MetadataVersion, encode(op.Private));
  if (!sealed.ok()) return sealed.error();

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return tx.error();
  // Turns the result of a statement into a status, so that ZV_TRY can leave at the first failure,
  // ahead of the commit. The row count is dropped on purpose: a row already gone is no error.
  auto run = [&](std::string_view sql, const sql::Args& args) -> base::Status {
    auto r = tx->Exec(ctx, sql, args);
    if (!r.ok()) return r.error();
    return base::Ok();
  };
  for (const auto& id : assets) {
    ZV_TRY(run("DELETE FROM media_index WHERE id = ?", {id}));
    ZV_TRY(run("DELETE FROM media_user_metadata WHERE id = ?", {id}));
    ZV_TRY(run("DELETE FROM media_thumbnails WHERE asset_id = ?", {id}));
    ZV_TRY(run("DELETE FROM compatibility_verdicts WHERE asset_id = ?", {id}));
    ZV_TRY(run("DELETE FROM assets WHERE id = ?", {id}));
  }
  // These rows are keyed by the media identity from the tombstones, not by the asset id, hence a
  // list of their own.
  for (const auto& media : plan->savedMomentMedia) {
    ZV_TRY(run("DELETE FROM saved_moment_media WHERE media_id = ?", {media}));
  }
  for (const auto& id : op.Private.TombstoneIDs) ZV_TRY(run("DELETE FROM media_tombstones WHERE id = ?", {id}));
  for (const auto& id : plan->operations) ZV_TRY(run("DELETE FROM operations WHERE id = ?", {id}));
  for (const auto& id : plan->jobs) ZV_TRY(run("DELETE FROM jobs WHERE id = ?", {id}));
  for (const auto& id : plan->tasks) ZV_TRY(run("DELETE FROM operation_tasks WHERE id = ?", {id}));
  // One time serves all the rewritten rows and the journal row below.
  const std::int64_t now = nowUnixMilli();
  for (const auto& id : plan->folderManifests) ZV_TRY(run("DELETE FROM folder_manifests WHERE id = ?", {id}));
  for (const auto& u : plan->folderManifestRewrites) {
    ZV_TRY(run("UPDATE folder_manifests SET protected = ?, updated_ms = ? WHERE id = ?", {u.protected_, now, u.id}));
  }
  for (const auto& id : plan->workspaces) ZV_TRY(run("DELETE FROM workspaces WHERE id = ?", {id}));
  // A pruned workspace keeps its sequence and state.
  for (const auto& u : plan->workspaceRewrites) {
    ZV_TRY(run("UPDATE workspaces SET protected = ?, updated_ms = ? WHERE id = ?", {u.protected_, now, u.id}));
  }
  // Closes the journal entry only while it is still open. An operation already complete or failed,
  // or one not in the journal, matches no row.
  auto changed = tx->Exec(ctx,
                          "UPDATE media_lifecycle_operations SET stage = ?, protected = ?, updated_ms = ? "
                          "WHERE id = ? AND stage IN ('planned', 'mutating')",
                          {op.Stage, *sealed, now, op.ID});
  if (!changed.ok()) return changed.error();
  // Returning here skips the commit, so the deletions above are not committed without a journal
  // entry that records them.
  if (*changed != 1) return ErrInvalidRecord;
  return tx->Commit(ctx);
}

}  // namespace zelvane::catalogue
