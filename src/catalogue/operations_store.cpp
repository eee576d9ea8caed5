/*
 * Keeps the journal of operations, together with the asset rows that must change in step with it.
 * Sequence, mode, kind and stage are plain columns, while the plan is encoded as JSON and sealed
 * into the protected column. A record enters at sequence 1 in the prepared stage; later writes
 * name the sequence and stage they expect to find, and change nothing if the row has moved on.
 * Methods that touch an asset too seal everything first, then write both rows in one transaction.
 * Reads go through GetOperation, which validates what it opened before handing it out.
 */
#include <limits>
#include <optional>

#include "base/format.h"
#include "catalogue/asset_codec.h"
#include "catalogue/catalogue.h"
#include "catalogue/journal_checks.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/list_ids.h"
#include "catalogue/sqlite.h"
#include "operations/operation.h"

namespace zelvane::catalogue {

namespace {

// Passed to seal and open along with the row's id and version. The SQL below spells the table
// names out for itself.
constexpr std::string_view kOperationsStoreTable = "operations";
constexpr std::string_view kAssetTable = "assets";

constexpr auto regionFields = [](auto& f, auto& region) {
  f.Int("offset", region.Offset);
  f.Bytes("original", region.Original);
  f.Bytes("concealed", region.Concealed);
};

// One list drives both encodePlan and decodePlan, so the names written and the names read cannot
// drift apart. The parameter is generic because encoding passes a const plan and decoding one to
// fill. The names are part of stored rows: after a rename, decodePlan would look for a key that
// older plans do not have.
constexpr auto planFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.Name("asset_id", p.AssetID);
  f.Name("storage_root_id", p.StorageRootID);
  f.Name("original_relative", p.OriginalRelative);
  f.Name("protected_relative", p.ProtectedRelative);
  f.Name("original_name", p.OriginalName);
  f.Text("detected_format", p.DetectedFormat);
  f.Text("mime_type", p.MIMEType);
  f.Uint("source_size", p.SourceSize);
  f.Int("source_modified_unix_nano", p.SourceModifiedUnixNano);
  f.Fixed("fingerprint", p.Fingerprint);
  f.Fixed("plaintext_sha256", p.PlaintextSHA256);
  f.NameOmit("temp_relative", p.TempRelative);
  // A plan without regions says so with null, as it always has.
  f.ObjectListOrNull("regions", p.Regions, regionFields);
};

json::Writer encodePlan(const operations::Plan& p) { return json::encodeFields(p, planFields); }

base::Status decodePlan(const json::Reader& r, operations::Plan& p) { return json::decodeFields(r, p, planFields); }

// The first entry of a journal: TransitionOperation takes it on from sequence 1 to 2, and a record
// that is already further along cannot be inserted as new.
bool freshOperation(const operations::Record& r) {
  return validOperationRecord(r) && r.Sequence == 1 && r.Stage == operations::kStagePrepared;
}

// Shared by CreateOperation and PrepareOperationWithAsset. The ten placeholders are filled by
// position from insertOperationArgs, so a change to the columns must be made in both.
constexpr std::string_view kInsertOperation =
    "INSERT INTO operations(id, sequence, mode, kind, stage, error_code, plan_version, protected, created_ms, "
    "updated_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The sequence is cast because SQLite integers are signed 64-bit; the upper bound in
// validOperationRecord keeps the cast from turning it negative.
sql::Args insertOperationArgs(const operations::Record& r, const base::Bytes& sealed) {
  return {r.ID,         static_cast<std::int64_t>(r.Sequence), r.Mode, r.Kind, r.Stage, r.ErrorCode, r.Plan.Version,
          sealed,       r.CreatedUnixMS,                        r.UpdatedUnixMS};
}

}  // namespace

base::Status validateAsset(const Asset& asset) {
  if (!validAsset(asset)) return ErrInvalidRecord;
  return base::Ok();
}

// Applied before a record is written and again after one is read. Sequence 0 is refused, and so is
// anything above 9223372036854775807, the largest value the signed column holds: one more would be
// stored as a negative number, which GetOperation rejects. The error code and the times are not
// checked here.
bool validOperationRecord(const operations::Record& r) {
  return validID(r.ID) && r.Sequence != 0 &&
         r.Sequence <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
         operations::ValidMode(r.Mode) && operations::ValidKind(r.Kind) && operations::ValidStage(r.Stage) &&
         r.Plan.Version == 1 && validID(r.Plan.AssetID) && validID(r.Plan.StorageRootID);
}

// Writes the journal row alone and does not look at the asset the plan names;
// PrepareOperationWithAsset is the one that adds both together.
base::Status Catalogue::CreateOperation(const base::Context& ctx, const operations::Record& record) {
  if (!freshOperation(record)) return operations::ErrInvalidRecord;
  auto sealed = seal(kOperationsStoreTable, record.ID, record.Plan.Version, encodePlan(record.Plan));
  if (!sealed.ok()) return sealed.error();
  auto r = db->Exec(ctx, kInsertOperation, insertOperationArgs(record, *sealed));
  if (!r.ok()) return base::Errorf("catalogue: create operation: %w", r.error());
  return base::Ok();
}

// Adds a pending asset and the first journal entry about it in one commit. The asset is taken by
// value because missing times are filled in before it is stored.
base::Status Catalogue::PrepareOperationWithAsset(const base::Context& ctx, Asset asset,
                                                  const operations::Record& record) {
  if (!freshOperation(record) || asset.ID != record.Plan.AssetID || asset.State != kAssetPending) {
    return operations::ErrInvalidRecord;
  }
  ZV_TRY(validateAsset(asset));
  std::int64_t now = nowUnixMilli();
  // Zero means the caller gave no time; any other value is kept. The record's own times are stored
  // as they come.
  if (asset.CreatedUnixMS == 0) asset.CreatedUnixMS = now;
  if (asset.UpdatedUnixMS == 0) asset.UpdatedUnixMS = now;
  // Sealing happens before Begin, so a failure here leaves no transaction to undo, and the
  // transaction itself holds nothing but the two inserts and the commit.
  auto sealedAsset = seal(kAssetTable, asset.ID, asset.MetadataVersion, encodeAssetPrivate(asset.Private));
  if (!sealedAsset.ok()) return sealedAsset.error();
  auto sealedPlan = seal(kOperationsStoreTable, record.ID, record.Plan.Version, encodePlan(record.Plan));
  if (!sealedPlan.ok()) return sealedPlan.error();

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return base::Errorf("catalogue: begin operation preparation: %w", tx.error());
  // A plain insert: a new asset must not overwrite one that exists.
  auto a = tx->Exec(ctx,
                    "INSERT INTO assets(id, format_version, metadata_version, state, storage_root_id, "
                    "opaque_basename, protected, created_ms, updated_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {asset.ID, asset.FormatVersion, asset.MetadataVersion, asset.State, asset.StorageRootID,
                     asset.OpaqueBasename, *sealedAsset, asset.CreatedUnixMS, asset.UpdatedUnixMS});
  if (!a.ok()) return base::Errorf("catalogue: prepare operation asset: %w", a.error());
  auto o = tx->Exec(ctx, kInsertOperation, insertOperationArgs(record, *sealedPlan));
  if (!o.ok()) return base::Errorf("catalogue: prepare operation journal: %w", o.error());
  if (auto st = tx->Commit(ctx); !st.ok()) {
    return base::Errorf("catalogue: commit operation preparation: %w", st.error());
  }
  return base::Ok();
}

// Callers can tell the outcomes apart: no such row is ErrNotFound, a malformed id or a row whose
// contents do not hold up is ErrInvalidRecord, and a database error comes back wrapped with its
// cause.
base::Result<operations::Record> Catalogue::GetOperation(const base::Context& ctx, std::string_view id) {
  if (!validID(id)) return operations::ErrInvalidRecord;
  auto row = db->QueryRow(ctx,
                          "SELECT sequence, mode, kind, stage, error_code, plan_version, protected, created_ms, "
                          "updated_ms FROM operations WHERE id = ?",
                          {id});
  if (!row.ok()) {
    if (base::Is(row.error(), sql::ErrNoRows)) return operations::ErrNotFound;
    return base::Errorf("catalogue: get operation: %w", row.error());
  }
  auto wrap = [](const base::Error& e) { return base::Errorf("catalogue: get operation: %w", e); };
  auto sequence = row->Int64(0);
  if (!sequence.ok()) return wrap(sequence.error());
  auto mode = row->Text(1);
  if (!mode.ok()) return wrap(mode.error());
  auto kind = row->Text(2);
  if (!kind.ok()) return wrap(kind.error());
  auto stage = row->Text(3);
  if (!stage.ok()) return wrap(stage.error());
  auto errorCode = row->Text(4);
  if (!errorCode.ok()) return wrap(errorCode.error());
  auto planVersion = row->Uint16(5);
  if (!planVersion.ok()) return wrap(planVersion.error());
  auto sealed = row->Blob(6);
  if (!sealed.ok()) return wrap(sealed.error());
  auto created = row->Int64(7);
  if (!created.ok()) return wrap(created.error());
  auto updated = row->Int64(8);
  if (!updated.ok()) return wrap(updated.error());

  // The version comes from the plain column because it is needed before the plan, which carries
  // its own copy, can be opened.
  auto reader = open(kOperationsStoreTable, id, *planVersion, *sealed);
  if (!reader.ok()) return reader.error();
  operations::Record r;
  // The decoder's own error is replaced by ErrInvalidRecord, the error that the listing below
  // passes on as its mark of an unreadable record.
  if (!decodePlan(*reader, r.Plan).ok()) return operations::ErrInvalidRecord;
  // Tested before the cast to unsigned, where -1 would become 18446744073709551615.
  if (*sequence < 0) return operations::ErrInvalidRecord;
  r.ID = std::string(id);
  r.Sequence = static_cast<std::uint64_t>(*sequence);
  r.Mode = std::move(*mode);
  r.Kind = std::move(*kind);
  r.Stage = std::move(*stage);
  r.ErrorCode = std::move(*errorCode);
  r.CreatedUnixMS = *created;
  r.UpdatedUnixMS = *updated;
  // The version inside the sealed plan must agree with the plain column. As validOperationRecord
  // accepts plan version 1 alone, a row with any other number in the column is refused.
  if (!validOperationRecord(r) || r.Plan.Version != *planVersion) return operations::ErrInvalidRecord;
  return r;
}

// Moves a journal row on by one step, as a compare and swap. With fromSequence 4 the record must
// carry sequence 5, and the UPDATE matches the row only while it is still at 4 and in fromStage.
// Of two callers starting from the same state, one changes the row and the other gets
// ErrPersistedStateConflict.
base::Status Catalogue::TransitionOperation(const base::Context& ctx, const operations::Record& record,
                                            std::string_view fromStage, std::uint64_t fromSequence,
                                            Durability durability) {
  // If fromSequence were the largest unsigned value, adding 1 would wrap to 0, but a record with
  // sequence 0 has already failed the validity test.
  if (!validOperationRecord(record) || record.Sequence != fromSequence + 1 ||
      !operations::CanTransition(record.Kind, fromStage, record.Stage)) {
    return operations::ErrInvalidTransition;
  }
  auto sealed = seal(kOperationsStoreTable, record.ID, record.Plan.Version, encodePlan(record.Plan));
  if (!sealed.ok()) return sealed.error();
  // Mode, kind and creation time are not in the SET list, so a difference in them between the
  // record and the row is not stored.
  auto changed = db->ExecWith(ctx, durability,
                              "UPDATE operations SET sequence = ?, stage = ?, error_code = ?, plan_version = ?, "
                              "protected = ?, updated_ms = ? WHERE id = ? AND sequence = ? AND stage = ?",
                              {static_cast<std::int64_t>(record.Sequence), record.Stage, record.ErrorCode,
                               record.Plan.Version, *sealed, record.UpdatedUnixMS, record.ID,
                               static_cast<std::int64_t>(fromSequence), fromStage});
  if (!changed.ok()) return base::Errorf("catalogue: transition operation: %w", changed.error());
  // No row changed means that the sequence or stage has moved on or that the id does not exist;
  // both are reported as the same conflict.
  if (*changed != 1) return operations::ErrPersistedStateConflict;
  return base::Ok();
}

// Here record is the state now in the journal, not the next one as in TransitionOperation: the
// completed record is derived from it by Advance and returned to the caller once the commit has
// succeeded.
base::Result<operations::Record> Catalogue::CompleteOperationWithAsset(const base::Context& ctx, Asset asset,
                                                                       const operations::Record& record,
                                                                       Durability durability) {
  auto completed = operations::Advance(record, operations::kStageComplete, "", clock);
  if (!completed.ok()) return completed.error();
  // The journal and the asset it completes must be the same item, and the
  // record one the store could read back (its plan is sealed under the
  // row's stored version, which this write keeps).
  if (!validOperationRecord(record) || asset.ID != record.Plan.AssetID) return operations::ErrInvalidRecord;
  ZV_TRY(validateAsset(asset));
  // Always overwritten, unlike in PrepareOperationWithAsset. The creation time is left out of the
  // UPDATE and so stays as stored.
  asset.UpdatedUnixMS = nowUnixMilli();
  auto sealedAsset = seal(kAssetTable, asset.ID, asset.MetadataVersion, encodeAssetPrivate(asset.Private));
  if (!sealedAsset.ok()) return sealedAsset.error();
  auto sealedPlan = seal(kOperationsStoreTable, completed->ID, completed->Plan.Version, encodePlan(completed->Plan));
  if (!sealedPlan.ok()) return sealedPlan.error();

  auto tx = db->Begin(ctx, durability);
  if (!tx.ok()) return tx.error();
  auto a = tx->Exec(ctx,
                    "UPDATE assets SET format_version = ?, metadata_version = ?, state = ?, storage_root_id = ?, "
                    "opaque_basename = ?, protected = ?, updated_ms = ? WHERE id = ?",
                    {asset.FormatVersion, asset.MetadataVersion, asset.State, asset.StorageRootID,
                     asset.OpaqueBasename, *sealedAsset, asset.UpdatedUnixMS, asset.ID});
  if (!a.ok()) return base::Errorf("catalogue: complete operation asset: %w", a.error());
  // Completion does not create a missing asset; the row must already be there.
  if (*a != 1) return ErrNotFound;
  auto o = tx->Exec(ctx,
                    "UPDATE operations SET sequence = ?, stage = ?, error_code = ?, protected = ?, updated_ms = ? "
                    "WHERE id = ? AND sequence = ? AND stage = ?",
                    {static_cast<std::int64_t>(completed->Sequence), completed->Stage, completed->ErrorCode,
                     *sealedPlan, completed->UpdatedUnixMS, completed->ID,
                     static_cast<std::int64_t>(record.Sequence), record.Stage});
  if (!o.ok()) return base::Errorf("catalogue: complete operation journal: %w", o.error());
  // The asset has been updated by now, but inside this transaction: returning before Commit means
  // it is not committed as complete while the journal says otherwise.
  if (*o != 1) return operations::ErrPersistedStateConflict;
  if (auto st = tx->Commit(ctx); !st.ok()) return st.error();
  return std::move(*completed);
}

// Reads the ids first, oldest first, and then each record through GetOperation, so a listed record
// has passed the same checks as one fetched alone. ErrInvalidRecord is the error given to the
// helper for rows to set aside.
base::Result<Catalogue::IncompleteOperations> Catalogue::ListIncompleteOperationsSettingAsideUnreadable(
    const base::Context& ctx) {
  static const IDListErrors kErrors{"catalogue: list incomplete operations: %w", nullptr, nullptr};
  // The two final stages are written out in the SQL, so another final stage would have to be added
  // here or its operations would be listed as incomplete.
  auto ids = readIDs(ctx, *db,
                     "SELECT id FROM operations WHERE stage NOT IN ('complete', 'failed') ORDER BY created_ms, id",
                     &kErrors);
  if (!ids.ok()) return ids.error();
  IncompleteOperations out;
  if (auto st = readSettingAsideUnreadable(*ids, [&](const std::string& id) { return GetOperation(ctx, id); },
                                            operations::ErrInvalidRecord, out);
      !st.ok())
    return st.error();
  return out;
}

// The strict form of the listing: a single unreadable row makes the whole call fail with the first
// such error, even when other records were read.
base::Result<std::vector<operations::Record>> Catalogue::ListIncompleteOperations(const base::Context& ctx) {
  auto listed = ListIncompleteOperationsSettingAsideUnreadable(ctx);
  if (!listed.ok()) return listed.error();
  if (listed->FirstUnreadable) return listed->FirstUnreadable;
  return std::move(listed->Records);
}

// Takes the record already moved to the failed stage, with fromStage and fromSequence naming the
// row it replaces. Given an asset, it stores that asset's new state; given null, it removes the
// asset the plan names if that is still pending.
base::Status Catalogue::FailOperationWithAsset(const base::Context& ctx, const operations::Record& failed,
                                              std::string_view fromStage, std::uint64_t fromSequence,
                                              const Asset* asset) {
  if (!validOperationRecord(failed) || failed.Stage != operations::kStageFailed ||
      failed.Sequence != fromSequence + 1 || !operations::CanTransition(failed.Kind, fromStage, failed.Stage)) {
    return operations::ErrInvalidTransition;
  }
  // A copy, so the new update time does not touch the caller's asset. Whether it is filled also
  // decides between UPDATE and DELETE below.
  std::optional<Asset> stored;
  base::Bytes sealedAsset;
  if (asset) {
    if (asset->ID != failed.Plan.AssetID) return operations::ErrInvalidRecord;
    ZV_TRY(validateAsset(*asset));
    stored = *asset;
    stored->UpdatedUnixMS = nowUnixMilli();
    auto sealed = seal(kAssetTable, stored->ID, stored->MetadataVersion, encodeAssetPrivate(stored->Private));
    if (!sealed.ok()) return sealed.error();
    sealedAsset = std::move(*sealed);
  }
  auto sealedPlan = seal(kOperationsStoreTable, failed.ID, failed.Plan.Version, encodePlan(failed.Plan));
  if (!sealedPlan.ok()) return sealedPlan.error();

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return base::Errorf("catalogue: begin operation failure: %w", tx.error());
  if (stored) {
    auto a = tx->Exec(ctx,
                      "UPDATE assets SET format_version = ?, metadata_version = ?, state = ?, storage_root_id = ?, "
                      "opaque_basename = ?, protected = ?, updated_ms = ? WHERE id = ?",
                      {stored->FormatVersion, stored->MetadataVersion, stored->State, stored->StorageRootID,
                       stored->OpaqueBasename, sealedAsset, stored->UpdatedUnixMS, stored->ID});
    if (!a.ok()) return base::Errorf("catalogue: fail operation asset: %w", a.error());
  } else {
    // An asset that has left the pending state is kept, and deleting no row is not an error.
    auto a = tx->Exec(ctx, "DELETE FROM assets WHERE id = ? AND state = 'pending'", {failed.Plan.AssetID});
    if (!a.ok()) return base::Errorf("catalogue: fail operation asset: %w", a.error());
  }
  auto o = tx->Exec(ctx,
                    "UPDATE operations SET sequence = ?, stage = ?, error_code = ?, protected = ?, updated_ms = ? "
                    "WHERE id = ? AND sequence = ? AND stage = ?",
                    {static_cast<std::int64_t>(failed.Sequence), failed.Stage, failed.ErrorCode, *sealedPlan,
                     failed.UpdatedUnixMS, failed.ID, static_cast<std::int64_t>(fromSequence), fromStage});
  if (!o.ok()) return base::Errorf("catalogue: fail operation journal: %w", o.error());
  // Returning before Commit keeps the change to the asset from being committed when the journal
  // row is no longer where the caller expected it.
  if (*o != 1) return operations::ErrPersistedStateConflict;
  if (auto st = tx->Commit(ctx); !st.ok()) return base::Errorf("catalogue: commit operation failure: %w", st.error());
  return base::Ok();
}

}  // namespace zelvane::catalogue
