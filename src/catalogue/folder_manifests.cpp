/*
 * Stores folder manifests as rows whose ids, state, version and times are plain columns, while the
 * directories, entries and checkpoints are JSON sealed into one blob. A write checks the record,
 * encodes and seals its private part, then upserts the row. A read goes the other way: it checks
 * the columns, opens the blob and decodes it. Both lookups and the listing end in getFolderRecord,
 * so a record reaches a caller only after the same checks.
 */
#include "catalogue/folder_manifests.h"

#include <algorithm>

#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/folder_manifest_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/list_ids.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {

// Stands in the version column, inside the sealed JSON and in the call that seals it, and the
// three must agree. Raising it alone would make reads refuse the rows already stored under 1.
constexpr std::uint16_t kFolderVersion = 1;

// Compares byte for byte, so "protecting" does not match "Protecting".
bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// For ids an entry may lack: empty passes, but a text that is present must be a valid id.
bool emptyOrID(std::string_view id) { return id.empty() || validID(id); }

// One list serves both encoding and decoding, which keeps the two in step. The key texts are the
// stored form, so renaming one also changes what is looked for in manifests already sealed.
constexpr auto entryFields = [](auto& f, auto& e) {
  f.NameOmit("asset_id", e.AssetID);
  f.Name("relative_path", e.RelativePath);
  f.Text("kind", e.Kind);
  f.TextOmit("actual_method", e.ActualMethod);
  f.NameOmit("parent_asset_id", e.ParentAssetID);
  f.TextOmit("subtitle_language", e.SubtitleLanguage);
  f.TextOmit("subtitle_label", e.SubtitleLabel);
  f.MessageOmit("subtitle_label_identity", e.SubtitleLabelIdentity);
  f.TextOmit("subtitle_format", e.SubtitleFormat);
  f.BoolOmit("subtitle_forced", e.SubtitleForced);
  f.BoolOmit("subtitle_default", e.SubtitleDefault);
  f.Uint("size", e.Size);
  f.Text("state", e.State);
  f.TextOmit("error_code", e.ErrorCode);
};

constexpr auto folderManifestPrivateFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.Text("requested_mode", p.RequestedMode);
  f.BoolOmit("hidden", p.Hidden);
  f.NameList("directories", p.Directories);
  f.ObjectList("entries", p.Entries, entryFields);
  f.Bool("directories_removed", p.DirectoriesRemoved);
  f.Int("protection_checkpoint", p.ProtectionCheckpoint);
  f.Int("restore_checkpoint", p.RestoreCheckpoint);
};

}  // namespace

bool validFolderState(std::string_view state) {
  return oneOf(state, {kFolderUnprotected, kFolderProtecting, kFolderFullyProtected, kFolderPartiallyProtected,
                       kFolderProtectionFailed, kFolderRestoring, kFolderRestored, kFolderRestoreIncomplete,
                       kFolderInterruptedRecoverable, kFolderUnavailable});
}

// Repeats the texts of the kEntry constants in the header; a new state has to be added in both
// places.
bool validFolderEntryState(std::string_view state) {
  return oneOf(state, {"pending", "protected", "failed", "restored", "unresolved"});
}

bool validFolderObjectKind(std::string_view kind) {
  return oneOf(kind, {"playable_media", "subtitle", "media_sidecar", "ancillary"});
}

// Checked before a write, not after a read. The requested mode need only be non-empty, and a
// manifest without entries passes because the loop has nothing to refuse.
bool validFolderRecord(const FolderRecord& r) {
  if (!validID(r.ID) || !validID(r.StorageRootID) || r.MetadataVersion != kFolderVersion) return false;
  if (!validFolderState(r.State)) return false;
  if (r.Private.Version != r.MetadataVersion || r.Private.RequestedMode.empty()) return false;
  for (const auto& e : r.Private.Entries) {
    if (e.RelativePath.empty() || !validFolderObjectKind(e.Kind) || !validFolderEntryState(e.State) ||
        !emptyOrID(e.AssetID) || !emptyOrID(e.ParentAssetID)) {
      return false;
    }
  }
  return true;
}

json::Writer encodeFolderManifestPrivate(const FolderManifestPrivate& p) {
  return json::encodeFields(p, folderManifestPrivateFields);
}

base::Status decodeFolderManifestPrivate(const json::Reader& r, FolderManifestPrivate& p) {
  return json::decodeFields(r, p, folderManifestPrivateFields);
}

// Takes the record by value, so the times filled in below do not show in the caller's copy.
base::Status Catalogue::PutFolderRecord(const base::Context& ctx, FolderRecord record) {
  if (!validFolderRecord(record)) return ErrInvalidRecord;
  std::int64_t now = nowUnixMilli();
  // Zero means that no time was given. The creation time counts only when the row is new, since
  // the conflict clause below leaves created_ms alone; the updated time is stored either way.
  if (record.CreatedUnixMS == 0) record.CreatedUnixMS = now;
  if (record.UpdatedUnixMS == 0) record.UpdatedUnixMS = now;
  // The blob is sealed for this table, id and version and must be opened with the same three;
  // moved to another row, it no longer opens.
  auto sealed = seal(kFolderManifestsTable, record.ID, kFolderVersion, encodeFolderManifestPrivate(record.Private));
  if (!sealed.ok()) return sealed.error();
  // Only a clash on id turns into an update. A second manifest with a new id for the same root
  // breaks the database's own rule and comes back as an error.
  auto r = db->Exec(ctx,
                    "INSERT INTO folder_manifests(id, storage_root_id, metadata_version, state, protected, "
                    "created_ms, updated_ms) VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                    "storage_root_id = excluded.storage_root_id, metadata_version = excluded.metadata_version, "
                    "state = excluded.state, protected = excluded.protected, updated_ms = excluded.updated_ms",
                    {record.ID, record.StorageRootID, record.MetadataVersion, record.State, *sealed,
                     record.CreatedUnixMS, record.UpdatedUnixMS});
  if (!r.ok()) return base::Errorf("catalogue: put folder manifest: %w", r.error());
  return base::Ok();
}

base::Result<FolderRecord> Catalogue::getFolderRecord(const base::Context& ctx, FolderRecordKey by,
                                                      std::string_view value) {
  // The condition is one of two fixed texts, never taken from input.
  const char* query = by == FolderRecordKey::ID
                          ? "SELECT id, storage_root_id, metadata_version, state, protected, created_ms, "
                            "updated_ms FROM folder_manifests WHERE id = ?"
                          : "SELECT id, storage_root_id, metadata_version, state, protected, created_ms, "
                            "updated_ms FROM folder_manifests WHERE storage_root_id = ?";
  auto row = db->QueryRow(ctx, query, {value});
  if (!row.ok()) {
    // A missing row gets an error of its own, so callers can tell it from a failed query.
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return base::Errorf("catalogue: get folder manifest: %w", row.error());
  }
  auto wrap = [](const base::Error& e) { return base::Errorf("catalogue: get folder manifest: %w", e); };
  FolderRecord rec;
  // The id is read from the row even for a lookup by root, because opening the blob needs it.
  auto id = row->Text(0);
  if (!id.ok()) return wrap(id.error());
  auto rootID = row->Text(1);
  if (!rootID.ok()) return wrap(rootID.error());
  auto version = row->Int64(2);
  if (!version.ok()) return wrap(version.error());
  auto state = row->Text(3);
  if (!state.ok()) return wrap(state.error());
  auto sealed = row->Blob(4);
  if (!sealed.ok()) return wrap(sealed.error());
  auto created = row->Int64(5);
  if (!created.ok()) return wrap(created.error());
  auto updated = row->Int64(6);
  if (!updated.ok()) return wrap(updated.error());

  // The version is compared while still 64 bits wide: cut to 16 bits first, 65537 would become 1
  // and pass.
  if (!validFolderState(*state) || *version != kFolderVersion) return ErrInvalidRecord;
  // An authentication failure stays the localised open error here.
  auto reader = open(kFolderManifestsTable, *id, kFolderVersion, *sealed);
  if (!reader.ok()) return reader.error();
  ZV_TRY(decodeFolderManifestPrivate(*reader, rec.Private));
  // The version column is readable without the key, so it must also match the one sealed inside.
  if (rec.Private.Version != *version) return ErrInvalidRecord;

  rec.ID = std::move(*id);
  rec.StorageRootID = std::move(*rootID);
  rec.MetadataVersion = kFolderVersion;
  rec.State = std::move(*state);
  rec.CreatedUnixMS = *created;
  rec.UpdatedUnixMS = *updated;
  return rec;
}

base::Result<FolderRecord> Catalogue::GetFolderRecord(const base::Context& ctx, std::string_view id) {
  return getFolderRecord(ctx, FolderRecordKey::ID, id);
}

base::Result<FolderRecord> Catalogue::GetFolderRecordByRoot(const base::Context& ctx, std::string_view storageRootID) {
  return getFolderRecord(ctx, FolderRecordKey::StorageRoot, storageRootID);
}

// Reads the ids first and then each record in full; one record that fails to read fails the whole
// list.
base::Result<std::vector<FolderRecord>> Catalogue::ListFolderRecords(const base::Context& ctx) {
  static const IDListErrors kErrors{"catalogue: list folder manifests: %w", "catalogue: scan folder manifest id: %w",
                                    "catalogue: list folder manifest rows: %w"};
  auto ids = readIDs(ctx, *db, "SELECT id FROM folder_manifests", &kErrors);
  if (!ids.ok()) return ids.error();
  // The query asks for no order, so the sort by id is what makes the result the same from call to
  // call.
  std::sort(ids->begin(), ids->end());
  std::vector<FolderRecord> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    auto rec = GetFolderRecord(ctx, id);
    if (!rec.ok()) return rec.error();
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace zelvane::catalogue
