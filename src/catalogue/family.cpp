/*
 * Keeps a family visibility flag for each media id as one row, written singly or in a batch and
 * read back for one id or as a set. Both writers share one upsert, so a repeated id replaces its
 * flag and time, and hiding stores 0 instead of deleting the row. For the readers, an id without a
 * row and an id stored as 0 are both not visible.
 */
#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {

constexpr std::string_view kUpsertVisibility =
    "INSERT INTO family_visibility(media_id,visible,updated_ms) VALUES(?,?,?) "
    "ON CONFLICT(media_id) DO UPDATE SET visible=excluded.visible,updated_ms=excluded.updated_ms";

}  // namespace

base::Status Catalogue::SetFamilyVisible(const base::Context& ctx, std::string_view mediaID, bool visible) {
  if (!validID(mediaID)) return ErrInvalidRecord;
  auto r = db->Exec(ctx, kUpsertVisibility, {mediaID, visible ? 1 : 0, nowUnixMilli()});
  if (!r.ok()) return base::Errorf("catalogue: set family visibility: %w", r.error());
  return base::Ok();
}

base::Status Catalogue::SetFamilyVisibleBatch(const base::Context& ctx, const std::vector<std::string>& mediaIDs,
                                              bool visible) {
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return tx.error();
  // One time is taken for the whole batch, so its rows carry the same updated_ms.
  const std::int64_t now = nowUnixMilli();
  for (const std::string& id : mediaIDs) {
    // The transaction rolls back the ids already written on the way out.
    if (!validID(id)) return ErrInvalidRecord;
    auto r = tx->Exec(ctx, kUpsertVisibility, {id, visible ? 1 : 0, now});
    if (!r.ok()) return r.error();
  }
  return tx->Commit(ctx);
}

base::Result<bool> Catalogue::FamilyVisible(const base::Context& ctx, std::string_view mediaID) {
  if (!validID(mediaID)) return ErrInvalidRecord;
  auto row = db->QueryRow(ctx, "SELECT visible FROM family_visibility WHERE media_id=?", {mediaID});
  if (!row.ok()) {
    if (base::Is(row.error(), sql::ErrNoRows)) return false;
    return row.error();
  }
  auto v = row->Int64(0);
  if (!v.ok()) return v.error();
  // Exactly 1 counts as visible; a stored 2 would read as false.
  return *v == 1;
}

// Errors travel inside the returned set, so callers must look at err before they take Visible as
// complete.
FamilyVisibilitySet Catalogue::FamilyVisibility(const base::Context& ctx) {
  FamilyVisibilitySet out;
  auto rows = db->Query(ctx, "SELECT media_id,visible FROM family_visibility WHERE visible=1");
  if (!rows.ok()) {
    out.err = rows.error();
    return out;
  }
  for (;;) {
    auto more = rows->Next();
    if (!more.ok()) {
      // The ids gathered so far come with the error of the stream.
      out.err = more.error();
      return out;
    }
    if (!*more) break;
    sql::Row row = rows->Current();
    auto id = row.Text(0);
    auto v = row.Int64(1);
    // An unreadable row empties the set, unlike a broken stream above, which keeps what was
    // gathered.
    if (!id.ok() || !v.ok()) {
      out.Visible.clear();
      out.err = !id.ok() ? id.error() : v.error();
      return out;
    }
    if (*v == 1) out.Visible[std::move(*id)] = true;
  }
  return out;
}

}  // namespace zelvane::catalogue
