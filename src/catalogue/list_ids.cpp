/*
 * Runs a query and gathers column 0 of every row into a list, closing the cursor before the list
 * is returned. The first failing step ends the read, and its error is returned in place of the ids
 * gathered so far.
 */
#include "catalogue/catalogue.h"
#include "catalogue/list_ids.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

base::Result<std::vector<std::string>> readIDs(const base::Context& ctx, sql::Conn& conn, std::string_view query,
                                               const IDListErrors* wrap, const sql::Args& args) {
  auto wrapped = [&](const char* format, const base::Error& err) -> base::Error {
    if (!wrap || !format) return err;
    return base::Errorf(format, err);
  };
  auto rows = conn.Query(ctx, query, args);
  // wrap is tested before its member is read, since listIDs passes null.
  if (!rows.ok()) return wrapped(wrap ? wrap->query : nullptr, rows.error());
  std::vector<std::string> ids;
  for (;;) {
    auto more = rows->Next();
    if (!more.ok()) return wrapped(wrap ? wrap->rows : nullptr, more.error());
    if (!*more) break;
    auto id = rows->Text(0);
    if (!id.ok()) return wrapped(wrap ? wrap->scan : nullptr, id.error());
    ids.push_back(std::move(*id));
  }
  rows->Close();
  return ids;
}

base::Result<std::vector<std::string>> Catalogue::listIDs(const base::Context& ctx, std::string_view query) {
  return readIDs(ctx, *db, query, nullptr);
}

}  // namespace zelvane::catalogue
