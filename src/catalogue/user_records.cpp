/*
 * Keeps per-media user metadata for two scopes in two tables, with one body of code for both. The
 * public methods pick the table and pass on to the scoped helpers. A write validates, stamps the
 * times, seals the private part and upserts the row; a read opens, decodes and validates again.
 * The table name goes into sealing and opening along with the id and version. The list runs one
 * query and repeats the checks of the single read in a callback for each row.
 */
#include "catalogue/user_records.h"

#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/open_rows.h"
#include "catalogue/rekey_codecs.h"
#include "catalogue/record_rows.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {

constexpr std::uint16_t kUserVersion = 1;

// Used by both encode and decode, so a change here alters what is written and also how stored
// records are read.
constexpr auto mediaUserFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.UintOmit("rating", p.Rating);
  f.NameListOmit("tag_ids", p.TagIDs);
  f.IntOmit("last_played_unix_ms", p.LastPlayedUnixMS);
  f.UintOmit("position_ms", p.PositionMS);
  f.UintOmit("duration_ms", p.DurationMS);
  f.BoolOmit("completed", p.Completed);
  f.UintOmit("playback_revision", p.PlaybackRevision);
  f.NameOmit("playback_session_id", p.PlaybackSessionID);
  f.BoolOmit("playback_start_from_beginning", p.PlaybackStartFromBeginning);
  f.IntOmit("last_viewed_unix_ms", p.LastViewedUnixMS);
  f.NameOmit("reader_location", p.ReaderLocation);
  f.IntOmit("reader_page", p.ReaderPage);
  f.TextOmit("reader_mode", p.ReaderMode);
  f.TextOmit("reader_fit", p.ReaderFit);
  f.FloatOmit("reader_zoom", p.ReaderZoom);
};

json::Writer encode(const MediaUserPrivate& p) { return json::encodeFields(p, mediaUserFields); }

base::Status decode(const json::Reader& r, MediaUserPrivate& p) { return json::decodeFields(r, p, mediaUserFields); }

// The table name reaches SQL text, so only the two scopes' tables pass.
bool userTable(std::string_view table) { return table == kMediaUserTable || table == kFamilyMediaUserTable; }

}  // namespace

// Guards writes and reads alike. Lowering a limit therefore also turns stored records above it
// into ErrInvalidRecord when they are next read.
bool validMediaUserPrivate(const MediaUserPrivate& p) {
  // Rating is unsigned, so the upper bound is enough, and 0 passes as unrated. An empty session id
  // is allowed, but one that is set must be valid. The location limit counts bytes, so text with
  // multi-byte characters reaches it sooner.
  return p.Version == kUserVersion && p.Rating <= 5 && validUniqueIDs(p.TagIDs, kMaxMediaUserTags) &&
         (p.PlaybackSessionID.empty() || validID(p.PlaybackSessionID)) &&
         p.ReaderLocation.size() <= kMaxReaderLocationBytes && p.ReaderPage >= 0 &&
         // Written so that NaN fails too.
         (p.ReaderZoom >= 0 && p.ReaderZoom <= 8);
}

// The shared write path. dbErrorFormat wraps an error from the upsert and may be null to return it
// unchanged; validation and sealing errors are never wrapped.
base::Status Catalogue::putScopedMediaUserWrapped(const base::Context& ctx, std::string_view table,
                                                  MediaUserRecord record, const char* dbErrorFormat) {
  if (!userTable(table)) return ErrInvalidRecord;
  // A version of 0 counts as unset and becomes 1, but just for the outer field. Private.Version
  // gets no default, so a caller who leaves it at 0 is refused by the check below.
  if (record.MetadataVersion == 0) record.MetadataVersion = kUserVersion;
  if (!validID(record.ID) || record.MetadataVersion != kUserVersion || !validMediaUserPrivate(record.Private)) {
    return ErrInvalidRecord;
  }
  const std::int64_t now = nowUnixMilli();
  // A caller may supply its own creation time, for example when copying a record, while the update
  // time is overwritten on each put.
  if (record.CreatedUnixMS == 0) record.CreatedUnixMS = now;
  record.UpdatedUnixMS = now;
  auto sealed = seal(table, record.ID, kUserVersion, encode(record.Private));
  if (!sealed.ok()) return sealed.error();
  auto st = upsertRecordRow(ctx, *db, table, record.ID, record.MetadataVersion, *sealed, record.CreatedUnixMS,
                            record.UpdatedUnixMS);
  if (!st.ok()) return dbErrorFormat ? base::Errorf(dbErrorFormat, st.error()) : st.error();
  return base::Ok();
}

base::Status Catalogue::putScopedMediaUser(const base::Context& ctx, std::string_view table, MediaUserRecord record) {
  return putScopedMediaUserWrapped(ctx, table, std::move(record), nullptr);
}

base::Result<MediaUserRecord> Catalogue::getScopedMediaUser(const base::Context& ctx, std::string_view table,
                                                            std::string_view mediaID) {
  if (!userTable(table) || !validID(mediaID)) return ErrInvalidRecord;
  auto row = selectRecordRow(ctx, *db, table, mediaID);
  if (!row.ok()) {
    // A missing row becomes the catalogue's own ErrNotFound; other database errors pass through as
    // they are.
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return row.error();
  }
  if (row->metadataVersion != kUserVersion) return ErrInvalidRecord;
  // A record that does not open here is reported as invalid, whatever the
  // cause.
  auto reader = open(table, mediaID, kUserVersion, row->sealed);
  if (!reader.ok()) return ErrInvalidRecord;
  MediaUserRecord record;
  ZV_TRY(decode(*reader, record.Private));
  // The version is held in the column and in the sealed part, and the two must match. The field
  // limits are then applied again to what was decoded.
  if (record.Private.Version != row->metadataVersion || !validMediaUserPrivate(record.Private)) {
    return ErrInvalidRecord;
  }
  // The id comes from the argument, because the private part does not hold it.
  record.ID = std::string(mediaID);
  record.MetadataVersion = row->metadataVersion;
  record.CreatedUnixMS = row->createdMS;
  record.UpdatedUnixMS = row->updatedMS;
  return record;
}

base::Result<std::vector<MediaUserRecord>> Catalogue::listScopedMediaUsers(const base::Context& ctx,
                                                                           std::string_view table) {
  if (!userTable(table)) return ErrInvalidRecord;
  // One statement, its rows opened in batches on the cores: the answer and
  // its errors are those of a read of each id in creation order.
  const std::string fromWhere = "FROM " + std::string(table) + " ";
  // The text from rowCountColumn is placed straight after updated_ms with no comma added here. The
  // callback below reads columns 0 to 4, so those five must keep their order and stay in front.
  auto rows = db->Query(ctx, "SELECT id, metadata_version, protected, created_ms, updated_ms" +
                                 rowCountColumn(fromWhere) + " " + fromWhere);
  if (!rows.ok()) return rows.error();
  // The callback gets a RecordOpener instead of calling the catalogue's open, as rows are opened
  // on several cores. It captures table as a view, which copies no text, so the name must stay
  // alive until this call returns.
  return openRowsInBatches<MediaUserRecord>(
      *rows, key,
      [table](RecordOpener& opener, const sql::RowView& r) -> base::Result<MediaUserRecord> {
        auto id = r.Text(0);
        if (!id.ok()) return id.error();
        // The single read checks the id its caller passes; here the id comes from the row, so the
        // same check is made on the column.
        if (!validID(*id)) return ErrInvalidRecord;
        auto version = r.Uint16(1);
        if (!version.ok()) return version.error();
        auto sealed = r.Blob(2);
        if (!sealed.ok()) return sealed.error();
        auto created = r.Int64(3);
        if (!created.ok()) return created.error();
        auto updated = r.Int64(4);
        if (!updated.ok()) return updated.error();
        // The columns are all read before the version is judged, so one that cannot be read gives
        // its own error even on a row of another version.
        if (*version != kUserVersion) return ErrInvalidRecord;
        auto reader = opener.Open(table, *id, kUserVersion, *sealed);
        if (!reader.ok()) return ErrInvalidRecord;
        MediaUserRecord record;
        ZV_TRY(decode(*reader, record.Private));
        if (record.Private.Version != *version || !validMediaUserPrivate(record.Private)) return ErrInvalidRecord;
        // Makes an owned copy, so the record does not depend on the row view.
        record.ID = std::string(*id);
        record.MetadataVersion = *version;
        record.CreatedUnixMS = *created;
        record.UpdatedUnixMS = *updated;
        return record;
      },
      [](const base::Error& err) { return err; }, 3, 0);
}

base::Status Catalogue::PutMediaUser(const base::Context& ctx, MediaUserRecord record) {
  // This scope adds a prefix to database errors, which PutFamilyMediaUser leaves unchanged.
  return putScopedMediaUserWrapped(ctx, kMediaUserTable, std::move(record),
                                   "catalogue: put media user metadata: %w");
}

base::Result<MediaUserRecord> Catalogue::GetMediaUser(const base::Context& ctx, std::string_view mediaID) {
  return getScopedMediaUser(ctx, kMediaUserTable, mediaID);
}

base::Result<std::vector<MediaUserRecord>> Catalogue::ListMediaUsers(const base::Context& ctx) {
  return listScopedMediaUsers(ctx, kMediaUserTable);
}

base::Status Catalogue::PutFamilyMediaUser(const base::Context& ctx, MediaUserRecord record) {
  // The Family scope has a table of its own, so one media id can hold a separate record in each
  // scope and a write here leaves the other alone.
  return putScopedMediaUser(ctx, kFamilyMediaUserTable, std::move(record));
}

base::Result<MediaUserRecord> Catalogue::GetFamilyMediaUser(const base::Context& ctx, std::string_view mediaID) {
  return getScopedMediaUser(ctx, kFamilyMediaUserTable, mediaID);
}

base::Result<std::vector<MediaUserRecord>> Catalogue::ListFamilyMediaUsers(const base::Context& ctx) {
  return listScopedMediaUsers(ctx, kFamilyMediaUserTable);
}

// For the passes that reseal user rows in their own transactions.
json::Writer encodeMediaUserPrivate(const MediaUserPrivate& p) { return encode(p); }

}  // namespace zelvane::catalogue
