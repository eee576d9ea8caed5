/*
 * Reads, writes and deletes single rows of the catalogue's record tables, passing the sealed
 * record through as bytes without opening it. Each function puts the table name into the statement
 * text, binds the values and runs it on the connection it is given. Two of the reads share one
 * template that varies by key column and version range; the read with kind and state has more
 * columns and goes its own way. Errors go back to the caller as they came.
 */
#include "catalogue/record_rows.h"

#include <string>

#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

base::Status upsertRecordRow(const base::Context& ctx, sql::Conn& conn, std::string_view table, std::string_view id,
                             std::uint16_t metadataVersion, base::ByteView sealed, std::int64_t createdMS,
                             std::int64_t updatedMS) {
  std::string stmt = "INSERT INTO ";
  stmt += table;
  // In the conflict branch, excluded names the values the insert would have stored. created_ms is
  // missing from the list on purpose: a row created at 100 and written again with both times 500
  // ends with 100 and 500.
  stmt +=
      "(id, metadata_version, protected, created_ms, updated_ms) VALUES(?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET metadata_version = excluded.metadata_version, "
      "protected = excluded.protected, updated_ms = excluded.updated_ms";
  // The row count is dropped, since an insert and a replacement both touch one row and the caller
  // could not tell them apart by it.
  auto r = conn.Exec(ctx, stmt, {id, metadataVersion, sealed, createdMS, updatedMS});
  if (!r.ok()) return r.error();
  return base::Ok();
}

namespace {

// The four columns every sealed record row has, from the row whose key
// column holds key; readVersion reads the metadata version in the caller's
// range.
template <typename Out, typename ReadVersion>
base::Result<Out> selectSealedRow(const base::Context& ctx, sql::Conn& conn, std::string_view table,
                                  std::string_view keyColumn, std::string_view key, ReadVersion readVersion) {
  std::string stmt = "SELECT metadata_version, protected, created_ms, updated_ms FROM ";
  // Placeholders can stand for values but not for names, so table and key column are joined in as
  // text and must be names fixed in the code. The key itself is bound.
  stmt += table;
  stmt += " WHERE ";
  stmt += keyColumn;
  stmt += " = ?";
  auto row = conn.QueryRow(ctx, stmt, {key});
  if (!row.ok()) return row.error();
  // Filled after the four reads have succeeded, so a failure returns its error and no half-filled
  // row.
  Out out;
  auto version = readVersion(*row);
  if (!version.ok()) return version.error();
  auto sealed = row->Blob(1);
  if (!sealed.ok()) return sealed.error();
  auto created = row->Int64(2);
  if (!created.ok()) return created.error();
  auto updated = row->Int64(3);
  if (!updated.ok()) return updated.error();
  out.metadataVersion = *version;
  out.sealed = std::move(*sealed);
  out.createdMS = *created;
  out.updatedMS = *updated;
  return out;
}

}  // namespace

base::Result<RecordRow> selectRecordRow(const base::Context& ctx, sql::Conn& conn, std::string_view table,
                                        std::string_view id) {
  // Column numbers follow the SELECT list, so 0 is the metadata version. Uint16 turns a value such
  // as 70000 into a read failure instead of cutting it down.
  return selectSealedRow<RecordRow>(ctx, conn, table, "id", id, [](const sql::Row& r) { return r.Uint16(0); });
}

base::Result<AssetRecordRow> selectAssetRecordRow(const base::Context& ctx, sql::Conn& conn, std::string_view table,
                                                  std::string_view assetID) {
  // Reads the full 64 bits, leaving it to the store to judge an unexpected version.
  return selectSealedRow<AssetRecordRow>(ctx, conn, table, "asset_id", assetID,
                                         [](const sql::Row& r) { return r.Int64(0); });
}

base::Result<KindStateRow> selectKindStateRow(const base::Context& ctx, sql::Conn& conn, std::string_view table,
                                              std::string_view id) {
  std::string stmt = "SELECT metadata_version, kind, state, protected, created_ms, updated_ms FROM ";
  stmt += table;
  stmt += " WHERE id = ?";
  auto row = conn.QueryRow(ctx, stmt, {id});
  if (!row.ok()) return row.error();
  auto version = row->Int64(0);
  if (!version.ok()) return version.error();
  auto kind = row->Text(1);
  if (!kind.ok()) return kind.error();
  auto state = row->Text(2);
  if (!state.ok()) return state.error();
  auto sealed = row->Blob(3);
  if (!sealed.ok()) return sealed.error();
  auto created = row->Int64(4);
  if (!created.ok()) return created.error();
  auto updated = row->Int64(5);
  if (!updated.ok()) return updated.error();
  // The values are matched to the fields by position. Both times have the same type, so a swap in
  // the struct's order would compile and exchange them silently.
  return KindStateRow{*version, std::move(*kind), std::move(*state), std::move(*sealed), *created, *updated};
}

base::Result<std::int64_t> deleteRecordRow(const base::Context& ctx, sql::Conn& conn, std::string_view table,
                                           std::string_view id) {
  std::string stmt = "DELETE FROM ";
  stmt += table;
  stmt += " WHERE id = ?";
  // An id that is not there is no error; the result is then 0.
  return conn.Exec(ctx, stmt, {id});
}

}  // namespace zelvane::catalogue
