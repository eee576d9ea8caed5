/*
 * Keeps workspace records in a SQLite table: id, sequence, state and times are plain columns,
 * while the manifest is one sealed JSON blob. A write is validated, encoded, sealed and then
 * stored; a read goes the other way and ends with the same validation. After creation a record
 * moves on only by compare-and-set: the caller names the state and sequence it last saw, and the
 * row changes only if it still holds both. A checkpoint can also share one transaction with an
 * asset row, so that neither is stored without the other.
 */
#include <limits>
#include <set>

#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/journal_checks.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/list_ids.h"
#include "catalogue/sqlite.h"
#include "catalogue/workspace_codec.h"
#include "workspace/record.h"

namespace zelvane::catalogue {

namespace {

// Goes into both seal and open, where the table name is part of what a blob is bound to, so
// changing it would leave the rows already stored unreadable.
constexpr std::string_view kWorkspaceStoreTable = "workspaces";

// One list drives both directions: the visitor f either writes or reads each field, so encoder and
// decoder cannot drift apart. The key strings are the stored format, and renaming one breaks
// existing rows. The Omit forms leave the key out when the value is empty, zero or false.
constexpr auto entryFields = [](auto& f, auto& e) {
  f.Name("id", e.ID);
  f.NameOmit("asset_id", e.AssetID);
  f.Name("relative_path", e.RelativePath);
  f.Name("original_name", e.OriginalName);
  f.Uint("expected_size", e.ExpectedSize);
  f.Fixed("expected_sha256", e.ExpectedSHA256);
  f.Bool("released", e.Released);
  f.Text("classification", e.Classification);
  f.UintOmit("observed_size", e.ObservedSize);
  // Digests have no omit form here: an observed_size of 0 drops its key, but an all-zero digest is
  // still written out.
  f.Fixed("observed_sha256", e.ObservedSHA256);
  f.Name("destination_storage_root_id", e.DestinationStorageRootID);
  f.NameOmit("previous_protected", e.PreviousProtected);
  f.NameOmit("replacement_temp", e.ReplacementTemp);
  f.NameOmit("replacement_protected", e.ReplacementProtected);
  f.UintOmit("replacement_size", e.ReplacementSize);
  f.Fixed("replacement_sha256", e.ReplacementSHA256);
  f.BoolOmit("replacement_ready", e.ReplacementReady);
  f.BoolOmit("catalogue_committed", e.CatalogueCommitted);
  f.BoolOmit("plaintext_removed", e.PlaintextRemoved);
  f.BoolOmit("previous_removed", e.PreviousRemoved);
  f.BoolOmit("complete", e.Complete);
};

constexpr auto manifestFields = [](auto& f, auto& m) {
  f.Uint("version", m.Version);
  f.Name("root_path", m.RootPath);
  f.Name("default_storage_root_id", m.DefaultStorageRootID);
  f.Bool("remove_plaintext", m.RemovePlaintext);
  f.ObjectList("entries", m.Entries, entryFields);
};

}  // namespace

json::Writer encodeWorkspaceManifest(const workspace::Manifest& m) { return json::encodeFields(m, manifestFields); }

// Success means only that the JSON fitted the field list. Rules such as version 1 or unique entry
// ids are left to validWorkspaceRecord, which a caller has to run on the finished record.
base::Status decodeWorkspaceManifest(const json::Reader& r, workspace::Manifest& m) {
  return json::decodeFields(r, m, manifestFields);
}

namespace {

// The moves a workspace may make besides saving a checkpoint in the same
// state; nothing leaves "complete".
bool allowedMove(std::string_view from, std::string_view to) {
  using namespace workspace;
  // Tested before the same-state rule, so "complete" to "complete" is refused too and a finished
  // workspace cannot even be checkpointed.
  if (from == kStateComplete || !validState(from) || !validState(to)) return false;
  if (from == to) return true;
  if (from == kStateReleasing) return to == kStateUnprotected || to == kStateError;
  if (from == kStateUnprotected) return to == kStateReprotecting || to == kStateLeftUnprotected || to == kStateError;
  if (from == kStateReprotecting) return to == kStateComplete || to == kStateUnprotected || to == kStateError;
  if (from == kStateLeftUnprotected) return to == kStateReprotecting || to == kStateError;
  // An errored workspace may resume in any working state, but it cannot jump to "complete": it has
  // to pass through "reprotecting" first.
  if (from == kStateError) {
    return to == kStateReleasing || to == kStateUnprotected || to == kStateReprotecting || to == kStateLeftUnprotected;
  }
  return false;
}

// Checks the step the caller claims to make, not the stored row; that is left to the WHERE clause
// of kCompareAndSet. The sequence must rise by exactly one, so from 4 only 5 is accepted. If
// fromSequence is the largest 64-bit value, the sum wraps to 0, which validWorkspaceRecord has
// already refused.
bool validAdvance(const workspace::Record& record, std::string_view fromState, std::uint64_t fromSequence) {
  return validWorkspaceRecord(record) && record.Sequence == fromSequence + 1 &&
         allowedMove(fromState, record.State);
}

// A row that another writer has moved on no longer matches, so the statement changes no rows
// instead of overwriting newer data. The creation time is left as it was.
constexpr std::string_view kCompareAndSet =
    "UPDATE workspaces SET sequence = ?, state = ?, protected = ?, updated_ms = ? "
    "WHERE id = ? AND sequence = ? AND state = ?";

// The order must follow the placeholders of kCompareAndSet: four new values, then the id, sequence
// and state to match.
sql::Args compareAndSetArgs(const workspace::Record& r, const base::Bytes& sealed, std::string_view fromState,
                            std::uint64_t fromSequence) {
  // SQLite integers are signed. validAdvance has capped the new sequence at the int64 maximum and
  // fromSequence is one less, so neither cast changes a value.
  return {static_cast<std::int64_t>(r.Sequence), r.State, sealed, r.UpdatedUnixMS, r.ID,
          static_cast<std::int64_t>(fromSequence), fromState};
}

}  // namespace

// The shared gate for writes and reads. It covers identity, state and structure; sizes, digests,
// flags and times are not looked at.
bool validWorkspaceRecord(const workspace::Record& r) {
  if (!validID(r.ID) || r.Sequence == 0 ||
      r.Sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      !workspace::validState(r.State)) {
    return false;
  }
  const workspace::Manifest& m = r.Manifest;
  if (m.Version != 1 || m.RootPath.empty() || !validID(m.DefaultStorageRootID) || m.Entries.empty()) return false;
  // The views point into the entries' own strings, which stay unchanged during the loop. A
  // repeated id makes insert report false and the record is refused.
  std::set<std::string_view> seen;
  for (const workspace::Entry& e : m.Entries) {
    if (!validID(e.ID) || !seen.insert(e.ID).second) return false;
    if (e.RelativePath.empty() || e.OriginalName.empty() || !validID(e.DestinationStorageRootID)) return false;
    // An entry may have no asset id yet, but one that is present must be well formed.
    if (!e.AssetID.empty() && !validID(e.AssetID)) return false;
  }
  return true;
}

// A workspace can only begin at sequence 1 in "releasing". An id that is already stored passes
// these checks and fails at the INSERT, so it comes back as a wrapped database error.
base::Status Catalogue::CreateWorkspace(const base::Context& ctx, const workspace::Record& record) {
  if (!validWorkspaceRecord(record) || record.Sequence != 1 || record.State != workspace::kStateReleasing) {
    return workspace::ErrInvalidRecord;
  }
  auto sealed = seal(kWorkspaceStoreTable, record.ID, record.Manifest.Version, encodeWorkspaceManifest(record.Manifest));
  if (!sealed.ok()) return sealed.error();
  auto r = db->Exec(ctx,
                    "INSERT INTO workspaces(id, sequence, state, protected, created_ms, updated_ms) "
                    "VALUES(?, ?, ?, ?, ?, ?)",
                    {record.ID, static_cast<std::int64_t>(record.Sequence), record.State, *sealed,
                     record.CreatedUnixMS, record.UpdatedUnixMS});
  if (!r.ok()) return base::Errorf("catalogue: create workspace: %w", r.error());
  return base::Ok();
}

base::Result<workspace::Record> Catalogue::GetWorkspace(const base::Context& ctx, std::string_view id) {
  if (!validID(id)) return workspace::ErrInvalidRecord;
  auto row = db->QueryRow(ctx,
                          "SELECT sequence, state, protected, created_ms, updated_ms FROM workspaces WHERE id = ?",
                          {id});
  if (!row.ok()) {
    if (base::Is(row.error(), sql::ErrNoRows)) return workspace::ErrNotFound;
    return base::Errorf("catalogue: get workspace: %w", row.error());
  }
  auto wrap = [](const base::Error& e) { return base::Errorf("catalogue: get workspace: %w", e); };
  auto sequence = row->Int64(0);
  if (!sequence.ok()) return wrap(sequence.error());
  auto state = row->Text(1);
  if (!state.ok()) return wrap(state.error());
  auto sealed = row->Blob(2);
  if (!sealed.ok()) return wrap(sealed.error());
  auto created = row->Int64(3);
  if (!created.ok()) return wrap(created.error());
  auto updated = row->Int64(4);
  if (!updated.ok()) return wrap(updated.error());
  // Settled before the blob is opened. A sequence of 0 gets past this line and is refused by the
  // full check at the end.
  if (!workspace::validState(*state) || *sequence < 0) return workspace::ErrInvalidRecord;

  // The fixed 1 matches every write, because validWorkspaceRecord accepts no other manifest
  // version and that version is what gets sealed.
  auto reader = open(kWorkspaceStoreTable, id, 1, *sealed);
  if (!reader.ok()) return reader.error();
  workspace::Record r;
  if (!decodeWorkspaceManifest(*reader, r.Manifest).ok()) return workspace::ErrInvalidRecord;
  // These five values come from the columns or the argument; the sealed JSON holds the manifest
  // alone.
  r.ID = std::string(id);
  r.Sequence = static_cast<std::uint64_t>(*sequence);
  r.State = std::move(*state);
  r.CreatedUnixMS = *created;
  r.UpdatedUnixMS = *updated;
  if (!validWorkspaceRecord(r)) return workspace::ErrInvalidRecord;
  return r;
}

// Collects the ids first and then loads each record through GetWorkspace, so one unreadable record
// fails the whole list rather than being left out.
base::Result<std::vector<workspace::Record>> Catalogue::ListOutstandingWorkspaces(const base::Context& ctx) {
  static const IDListErrors kErrors{"catalogue: list workspaces: %w", "catalogue: scan workspace id: %w",
                                    "catalogue: list workspace rows: %w"};
  auto ids = readIDs(ctx, *db, "SELECT id FROM workspaces WHERE state <> 'complete' ORDER BY created_ms, id",
                     &kErrors);
  if (!ids.ok()) return ids.error();
  std::vector<workspace::Record> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    auto r = GetWorkspace(ctx, id);
    if (!r.ok()) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

// A refused step, including an invalid record, is ErrInvalidStateTransition and never reaches the
// database. ErrPersistedStateConflict means the step was valid but no row held that id, sequence
// and state.
base::Status Catalogue::UpdateWorkspace(const base::Context& ctx, const workspace::Record& record,
                                        std::string_view fromState, std::uint64_t fromSequence) {
  if (!validAdvance(record, fromState, fromSequence)) return workspace::ErrInvalidStateTransition;
  auto sealed = seal(kWorkspaceStoreTable, record.ID, record.Manifest.Version, encodeWorkspaceManifest(record.Manifest));
  if (!sealed.ok()) return sealed.error();
  auto changed = db->Exec(ctx, kCompareAndSet, compareAndSetArgs(record, *sealed, fromState, fromSequence));
  if (!changed.ok()) return base::Errorf("catalogue: update workspace: %w", changed.error());
  if (*changed != 1) return workspace::ErrPersistedStateConflict;
  return base::Ok();
}

// Unlike UpdateWorkspace, this reports a refused step as ErrInvalidRecord, the same as an invalid
// asset.
base::Status Catalogue::CommitWorkspaceAsset(const base::Context& ctx, const Asset& asset,
                                             const workspace::Record& record, std::string_view fromState,
                                             std::uint64_t fromSequence) {
  if (!validAsset(asset) || !validAdvance(record, fromState, fromSequence)) return workspace::ErrInvalidRecord;
  // Sealed before the transaction begins, so a sealing failure has nothing to undo.
  auto sealed = seal(kWorkspaceStoreTable, record.ID, record.Manifest.Version, encodeWorkspaceManifest(record.Manifest));
  if (!sealed.ok()) return sealed.error();

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return base::Errorf("catalogue: begin workspace asset commit: %w", tx.error());
  // From here on, a return before Commit drops tx uncommitted, which rolls the asset back as well.
  if (auto st = putAssetOn(ctx, *tx, asset); !st.ok()) {
    return base::Errorf("catalogue: commit workspace asset: %w", st.error());
  }
  auto changed = tx->Exec(ctx, kCompareAndSet, compareAndSetArgs(record, *sealed, fromState, fromSequence));
  if (!changed.ok()) return base::Errorf("catalogue: commit workspace checkpoint: %w", changed.error());
  if (*changed != 1) return workspace::ErrPersistedStateConflict;
  if (auto st = tx->Commit(ctx); !st.ok()) {
    return base::Errorf("catalogue: commit workspace asset transaction: %w", st.error());
  }
  return base::Ok();
}

}  // namespace zelvane::catalogue
