// Folder import marks, kept as rows of the maintenance table under a key
// of their own for each root.
#include "catalogue/catalogue.h"
#include "catalogue/folder_imports.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {
// Joined with the root's id to make the row's key: root "r1" is kept under "folder-import:r1".
constexpr std::string_view kFolderImportPrefix = "folder-import:";
}  // namespace

// The state goes into the version column and the time into completed_ms. A second mark for a root
// replaces the first, so a root has one mark at most.
base::Status Catalogue::SetFolderImportMark(const base::Context& ctx, std::string_view rootID, std::int64_t state) {
  // An empty id would leave the bare prefix as the key, which the listing below would return as a
  // mark without a root.
  if (rootID.empty()) return ErrInvalidRecord;
  const std::string key = std::string(kFolderImportPrefix) + std::string(rootID);
  auto r = db->Exec(ctx,
                    "INSERT INTO maintenance_state (key, version, completed_ms) VALUES (?, ?, ?) "
                    "ON CONFLICT(key) DO UPDATE SET version = excluded.version, completed_ms = excluded.completed_ms",
                    {key, state, nowUnixMilli()});
  if (!r.ok()) return base::Errorf("catalogue: set folder import mark: %w", r.error());
  return base::Ok();
}

// Clearing a root that has no mark deletes no row and still succeeds.
base::Status Catalogue::ClearFolderImportMark(const base::Context& ctx, std::string_view rootID) {
  const std::string key = std::string(kFolderImportPrefix) + std::string(rootID);
  auto r = db->Exec(ctx, "DELETE FROM maintenance_state WHERE key = ?", {key});
  if (!r.ok()) return base::Errorf("catalogue: clear folder import mark: %w", r.error());
  return base::Ok();
}

base::Result<std::vector<FolderImportMark>> Catalogue::ListFolderImportMarks(const base::Context& ctx) {
  // Every key from the prefix up to the prefix with its last byte raised.
  const std::string from(kFolderImportPrefix), to = "folder-import;";
  // ';' (59) directly follows ':' (58), so the half-open range holds just the keys that start with
  // the prefix.
  auto rows = db->Query(ctx,
                        "SELECT key, version, completed_ms FROM maintenance_state WHERE key >= ? AND key < ? "
                        "ORDER BY key",
                        {from, to});
  if (!rows.ok()) return base::Errorf("catalogue: list folder import marks: %w", rows.error());
  std::vector<FolderImportMark> out;
  for (;;) {
    auto next = rows->Next();
    if (!next.ok()) return base::Errorf("catalogue: list folder import marks: %w", next.error());
    if (!*next) break;
    const sql::Row row = rows->Current();
    auto key = row.Text(0);
    auto state = row.Int64(1);
    auto ms = row.Int64(2);
    if (!key.ok() || !state.ok() || !ms.ok()) return ErrInvalidRecord;
    // Keys in the range are at least as long as the 14-byte prefix, so substr stays within bounds.
    out.push_back({key->substr(kFolderImportPrefix.size()), *state, *ms});
  }
  return out;
}

}  // namespace zelvane::catalogue
