/*
 * Keeps operation tasks in one table, with kind, state and times in plain columns and the paths,
 * mode, asset IDs and error code sealed. A put fills in defaults, checks the record, seals the
 * private part and inserts or updates the row. A get checks the plain columns before it opens the
 * sealed part, and the list filters on the state column and reads its hits through the same get.
 */
#include "catalogue/tasks.h"

#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_fields.h"
#include "catalogue/record_rows.h"
#include "catalogue/json_codec.h"
#include "catalogue/list_ids.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {

// Seal and open both take this name, while the insert and list statements write it out; all must
// agree.
constexpr std::string_view kTasksStoreTable = "operation_tasks";

constexpr auto taskFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.NameOmit("path", p.Path);
  f.NameListOmit("paths", p.Paths);
  f.NameListOmit("exclusions", p.Exclusions);
  f.TextOmit("mode", p.Mode);
  f.NameListOmit("asset_ids", p.AssetIDs);
  f.TextOmit("error_code", p.ErrorCode);
};

json::Writer encodeTask(const OperationTaskPrivate& p) { return json::encodeFields(p, taskFields); }

base::Status decodeTask(const json::Reader& r, OperationTaskPrivate& p) { return json::decodeFields(r, p, taskFields); }

}  // namespace

// The match is exact, so an empty or differently cased state is refused. A new state must be added
// to this list, or both writing and reading a task in it fail.
bool validTaskState(std::string_view state) {
  for (std::string_view s : {kTaskQueued, kTaskRunning, kTaskPausing, kTaskPaused, kTaskResuming, kTaskCompleted,
                             kTaskCancelled, kTaskFailed}) {
    if (state == s) return true;
  }
  return false;
}

bool validTaskKind(std::string_view kind) {
  return kind == kTaskProtectFolder || kind == kTaskProtectItems || kind == kTaskRestoreFolder || kind == kTaskScan;
}

base::Status Catalogue::PutOperationTask(const base::Context& ctx, OperationTaskRecord record) {
  if (record.ID.empty()) record.ID = NewID();
  if (record.MetadataVersion == 0) record.MetadataVersion = 1;
  // An empty ID and a zero metadata version have been filled in by now, but Private.Version has
  // not: the caller must set it to 1.
  if (!validID(record.ID) || record.MetadataVersion != 1 || record.Private.Version != 1 ||
      !validTaskState(record.State) || !validTaskKind(record.Kind)) {
    return ErrInvalidRecord;
  }
  std::int64_t now = nowUnixMilli();
  if (record.CreatedUnixMS == 0) record.CreatedUnixMS = now;
  // The update time is always the clock's, whatever the caller passed.
  record.UpdatedUnixMS = now;
  auto sealed = seal(kTasksStoreTable, record.ID, record.MetadataVersion, encodeTask(record.Private));
  if (!sealed.ok()) return sealed.error();
  // The update branch leaves out created_ms, so the first creation time stays. A task stored at
  // 1000 and put again at 6000 with a creation time of 7 keeps 1000 and gets 6000 as its update
  // time. The bound arguments view the record and the sealed bytes, which must live until the
  // statement has run.
  auto r = db->Exec(ctx,
                    "INSERT INTO operation_tasks(id, metadata_version, kind, state, protected, created_ms, "
                    "updated_ms) VALUES(?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT(id) DO UPDATE SET metadata_version = excluded.metadata_version, "
                    "kind = excluded.kind, state = excluded.state, protected = excluded.protected, "
                    "updated_ms = excluded.updated_ms",
                    {record.ID, record.MetadataVersion, record.Kind, record.State, *sealed, record.CreatedUnixMS,
                     record.UpdatedUnixMS});
  if (!r.ok()) return r.error();
  return base::Ok();
}

base::Result<OperationTaskRecord> Catalogue::GetOperationTask(const base::Context& ctx, std::string_view id) {
  if (!validID(id)) return ErrInvalidRecord;
  auto row = selectKindStateRow(ctx, *db, kTasksStoreTable, id);
  if (!row.ok()) {
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return row.error();
  }
  // Kind and state lie outside the sealed part, so opening it proves nothing about them; they are
  // checked here on their own.
  if (row->metadataVersion != 1 || !validTaskState(row->state) || !validTaskKind(row->kind)) return ErrInvalidRecord;

  OperationTaskRecord r;
  auto reader = open(kTasksStoreTable, id, 1, row->sealed);
  if (!reader.ok()) return ErrInvalidRecord;
  // The version inside the sealed part must agree with the column, so a mismatch between the two
  // is refused.
  if (!decodeTask(*reader, r.Private).ok() || r.Private.Version != row->metadataVersion) return ErrInvalidRecord;
  r.ID = std::string(id);
  r.MetadataVersion = 1;
  r.Kind = std::move(row->kind);
  r.State = std::move(row->state);
  r.CreatedUnixMS = row->createdMS;
  r.UpdatedUnixMS = row->updatedMS;
  return r;
}

base::Result<std::vector<OperationTaskRecord>> Catalogue::ListOperationTasks(const base::Context& ctx) {
  // The two literals repeat kTaskCompleted and kTaskCancelled and must change with them. Failed
  // tasks stay in the list. The ID settles the order of tasks created in the same millisecond.
  return listRecords<OperationTaskRecord>(
      ctx,
      "SELECT id FROM operation_tasks WHERE state NOT IN ('completed', 'cancelled') "
      "ORDER BY created_ms, id",
      [this, &ctx](const std::string& id) { return GetOperationTask(ctx, id); });
}

}  // namespace zelvane::catalogue
