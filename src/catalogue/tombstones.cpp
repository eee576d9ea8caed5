/*
 * Stores media tombstones as sealed rows and lists them oldest first. A put checks the ids and the
 * version, encodes and seals the private part, and upserts the row. The list first copies the rows
 * out of the query, then opens and decodes them one by one and sorts the result. The JSON codec is
 * visible outside this code, so other stores can write the same sealed form.
 */
#include <algorithm>

#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/record_rows.h"
#include "catalogue/sqlite.h"
#include "catalogue/tombstone_codec.h"

namespace zelvane::catalogue {

namespace {

constexpr std::string_view kTombstonesTable = "media_tombstones";
// The one version accepted on both sides: a put with another is refused, and a single row with
// another fails the whole list.
constexpr std::uint16_t kTombstoneVersion = 1;

}  // namespace

namespace {

// Shared by encoding and decoding, so a field's name and kind are set in one place for both.
constexpr auto tombstoneFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.Name("asset_id", p.AssetID);
  f.Name("storage_root_id", p.StorageRootID);
  f.Name("media_identity", p.MediaIdentity);
  f.Fixed("plaintext_sha256", p.PlaintextSHA256);
  f.Fixed("protected_object_fingerprint", p.ProtectedObjectFingerprint);
  f.Text("reason", p.Reason);
  f.NameOmit("original_name", p.OriginalName);
};

}  // namespace

json::Writer encodeMediaTombstonePrivate(const MediaTombstonePrivate& p) {
  return json::encodeFields(p, tombstoneFields);
}

base::Status decodeMediaTombstonePrivate(const json::Reader& r, MediaTombstonePrivate& p) {
  return json::decodeFields(r, p, tombstoneFields);
}

namespace {

// An owned copy of one row, kept so that its text and bytes outlive the query they came from.
struct tombstoneRow {
  std::string id;
  std::int64_t version = 0;
  base::Bytes sealed;
  std::int64_t createdMS = 0;
  std::int64_t updatedMS = 0;
};

}  // namespace

base::Status Catalogue::PutMediaTombstone(const base::Context& ctx, MediaTombstone t) {
  // The tombstone's own id is not among the encoded fields. It is handed to seal here and to open
  // in the list.
  if (!validID(t.ID) || !validID(t.Private.AssetID) || !validID(t.Private.StorageRootID) ||
      !validID(t.Private.MediaIdentity) || t.Private.Version != kTombstoneVersion) {
    return ErrInvalidRecord;
  }
  const std::int64_t now = nowUnixMilli();
  if (t.CreatedUnixMS == 0) t.CreatedUnixMS = now;
  t.UpdatedUnixMS = now;
  auto sealed = seal(kTombstonesTable, t.ID, t.Private.Version, encodeMediaTombstonePrivate(t.Private));
  if (!sealed.ok()) return sealed.error();
  auto st = upsertRecordRow(ctx, *db, kTombstonesTable, t.ID, t.Private.Version, *sealed, t.CreatedUnixMS, t.UpdatedUnixMS);
  // A database error gets the prefix, while validation and sealing errors go back unchanged.
  if (!st.ok()) return base::Errorf("catalogue: put tombstone: %w", st.error());
  return base::Ok();
}

base::Result<std::vector<MediaTombstone>> Catalogue::ListMediaTombstones(const base::Context& ctx) {
  // Read every row to the end before opening any record.
  std::vector<tombstoneRow> rows;
  {
    auto q = db->Query(ctx, "SELECT id, metadata_version, protected, created_ms, updated_ms FROM media_tombstones");
    if (!q.ok()) return base::Errorf("catalogue: list tombstones: %w", q.error());
    for (;;) {
      // Next has three outcomes: an error, false at the end of the rows, or true with a row to
      // read.
      auto more = q->Next();
      if (!more.ok()) return more.error();
      if (!*more) break;
      sql::Row row = q->Current();
      tombstoneRow r;
      auto id = row.Text(0);
      if (!id.ok()) return id.error();
      auto version = row.Int64(1);
      if (!version.ok()) return version.error();
      auto sealed = row.Blob(2);
      if (!sealed.ok()) return sealed.error();
      auto created = row.Int64(3);
      if (!created.ok()) return created.error();
      auto updated = row.Int64(4);
      if (!updated.ok()) return updated.error();
      rows.push_back(tombstoneRow{std::move(*id), *version, std::move(*sealed), *created, *updated});
    }
    // The query is closed and leaves scope before any record is opened.
    q->Close();
  }
  std::vector<MediaTombstone> out;
  out.reserve(rows.size());
  for (const tombstoneRow& r : rows) {
    if (r.version != kTombstoneVersion) return ErrInvalidRecord;
    auto reader = open(kTombstonesTable, r.id, kTombstoneVersion, r.sealed);
    if (!reader.ok()) return ErrInvalidRecord;
    MediaTombstone t;
    ZV_TRY(decodeMediaTombstonePrivate(*reader, t.Private));
    // The version inside the sealed part must agree with the column as well.
    if (t.Private.Version != r.version) return ErrInvalidRecord;
    t.ID = r.id;
    t.CreatedUnixMS = r.createdMS;
    t.UpdatedUnixMS = r.updatedMS;
    out.push_back(std::move(t));
  }
  // The query sets no order, so it is made here. Rows with equal times keep the order they were
  // read in: creation times 5, 3, 5 come out as 3, the first 5, the second 5.
  std::stable_sort(out.begin(), out.end(), [](const MediaTombstone& a, const MediaTombstone& b) {
    return a.CreatedUnixMS < b.CreatedUnixMS;
  });
  return out;
}

base::Status Catalogue::DeleteMediaTombstone(const base::Context& ctx, std::string_view id) {
  if (!validID(id)) return ErrInvalidRecord;
  auto n = deleteRecordRow(ctx, *db, kTombstonesTable, id);
  if (!n.ok()) return base::Errorf("catalogue: delete tombstone: %w", n.error());
  // Deleting an absent id is an error here, so a second delete of the same tombstone returns
  // ErrNotFound.
  if (*n != 1) return ErrNotFound;
  return base::Ok();
}

}  // namespace zelvane::catalogue
