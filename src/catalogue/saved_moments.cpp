/*
 * Stores markers, playback sessions and skip ranges through one set of templates, with a small
 * traits type giving each kind its table, its validity rules and its sort order. A write
 * normalises and checks the record, seals its private part as JSON, then puts a parent row for the
 * media and the record itself in one transaction. A read opens the sealed part, decodes it and
 * applies the same rules again, so a stored record that breaks them is refused. Lists collect ids
 * first and then read each record through the single-record path.
 */
#include "catalogue/saved_moments.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/rekey_codecs.h"
#include "catalogue/list_ids.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {

// This number is held in the private part and in the metadata_version column, and is given to both
// seal and open. Raising it makes reads refuse the rows already stored until they are rewritten.
constexpr std::uint16_t kMomentVersion = 1;

// The limit counts bytes, not characters: 40 characters of three bytes each fill the 120. A name
// with blanks at either end is refused here, but a write trims before it checks, so that part
// matters for names read back from storage.
bool validName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxSavedMomentNameBytes && base::TrimSpace(name).size() == name.size();
}

bool validMediaMarkerPrivate(const MediaMarkerPrivate& p) {
  return p.Version == kMomentVersion && validID(p.MediaID) && validName(p.Name) &&
         p.PositionMS <= kMaxSavedMomentPositionMS;
}

// Position is held to the upper limit only and may lie outside the A-B range. A alone is a valid
// state, even at 0; B needs A before it.
bool validSavedPlaybackSessionPrivate(const SavedPlaybackSessionPrivate& p) {
  if (p.Version != kMomentVersion || !validID(p.MediaID) || !validName(p.Name)) return false;
  if (p.PositionMS > kMaxSavedMomentPositionMS || p.APositionMS > kMaxSavedMomentPositionMS ||
      p.BPositionMS > kMaxSavedMomentPositionMS) {
    return false;
  }
  // A point that isn't set must have position 0, so the flag and the number can't disagree. A flag
  // with position 0 is fine for A, since a range may begin at the start.
  if (!p.HasA && p.APositionMS != 0) return false;
  if (!p.HasB && p.BPositionMS != 0) return false;
  // The range can't be empty or reversed: A=100 with B=200 passes, A=10 with B=10 does not.
  if (p.HasB && (!p.HasA || p.APositionMS >= p.BPositionMS)) return false;
  // A session with only A gets past the lines above, so repeating without a B is caught here.
  if (p.RepeatEnabled && (!p.HasA || !p.HasB || p.APositionMS >= p.BPositionMS)) return false;
  return true;
}

// Since the start must be below the end, the limit on the end bounds the start too, and the
// shortest range is one millisecond, such as 0 to 1.
bool validMediaSkipRangePrivate(const MediaSkipRangePrivate& p) {
  return p.Version == kMomentVersion && validID(p.MediaID) && validName(p.Name) && p.StartMS < p.EndMS &&
         p.EndMS <= kMaxSavedMomentPositionMS;
}

// The keys every kind of saved moment begins with.
template <typename Fields, typename P>
void commonFields(Fields& f, P& p) {
  // The order of these calls is the order of the keys in the sealed JSON, and the key names are
  // part of the stored form, so renaming one affects records already written.
  f.Uint("version", p.Version);
  f.Name("media_id", p.MediaID);
  f.Name("name", p.Name);
  // An identity that isn't set leaves no key in the JSON.
  f.MessageOmit("name_identity", p.NameIdentity);
}

// One field list serves both directions: given an encoder it writes from p, given a decoder it
// fills p. A field added here is therefore written and read under the same key.
constexpr auto markerFields = [](auto& f, auto& p) {
  commonFields(f, p);
  f.Uint("position_ms", p.PositionMS);
};

constexpr auto sessionFields = [](auto& f, auto& p) {
  commonFields(f, p);
  f.Uint("position_ms", p.PositionMS);
  f.BoolOmit("has_a", p.HasA);
  f.UintOmit("a_position_ms", p.APositionMS);
  f.BoolOmit("has_b", p.HasB);
  f.UintOmit("b_position_ms", p.BPositionMS);
  f.BoolOmit("repeat_enabled", p.RepeatEnabled);
  f.BoolOmit("custom_playback", p.CustomPlayback);
};

// Enabled is written even when false, unlike the optional name identity, so the key is found in
// every sealed skip range.
constexpr auto skipRangeFields = [](auto& f, auto& p) {
  commonFields(f, p);
  f.Uint("start_ms", p.StartMS);
  f.Uint("end_ms", p.EndMS);
  f.Bool("enabled", p.Enabled);
};

// These overloads let the templates below pick the right field list from the type of the private
// part alone. The decoding ones return nothing, so the caller has to look at the reader's status
// before it uses what was filled in.
json::Writer encode(const MediaMarkerPrivate& p) { return json::encodeFields(p, markerFields); }
void decode(const json::Reader& r, MediaMarkerPrivate& p) { json::Decode d(r); markerFields(d, p); }
json::Writer encode(const SavedPlaybackSessionPrivate& p) { return json::encodeFields(p, sessionFields); }
void decode(const json::Reader& r, SavedPlaybackSessionPrivate& p) { json::Decode d(r); sessionFields(d, p); }
json::Writer encode(const MediaSkipRangePrivate& p) { return json::encodeFields(p, skipRangeFields); }
void decode(const json::Reader& r, MediaSkipRangePrivate& p) { json::Decode d(r); skipRangeFields(d, p); }

// What tells the three kinds apart.
template <typename Record>
struct Kind;

template <>
struct Kind<MediaMarkerRecord> {
  // The table name goes into the SQL and into the seal, so a record sealed for one table is not
  // valid in another. Renaming a table needs its records resealed.
  static constexpr std::string_view table = "media_markers";
  static constexpr const char* putError = "catalogue: put media marker: %w";
  static bool valid(const MediaMarkerPrivate& p) { return validMediaMarkerPrivate(p); }
  // Equal positions fall back to creation time. The sort has to be stable, because records that
  // tie on both keep the id order in which the list query returned them.
  static void sort(std::vector<MediaMarkerRecord>& v) {
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
      if (a.Private.PositionMS != b.Private.PositionMS) return a.Private.PositionMS < b.Private.PositionMS;
      return a.CreatedUnixMS < b.CreatedUnixMS;
    });
  }
};

template <>
struct Kind<SavedPlaybackSessionRecord> {
  static constexpr std::string_view table = "saved_playback_sessions";
  static constexpr const char* putError = "catalogue: put saved playback session: %w";
  static bool valid(const SavedPlaybackSessionPrivate& p) { return validSavedPlaybackSessionPrivate(p); }
  // Oldest first, as read.
  static void sort(std::vector<SavedPlaybackSessionRecord>&) {}
};

template <>
struct Kind<MediaSkipRangeRecord> {
  static constexpr std::string_view table = "media_skip_ranges";
  static constexpr const char* putError = "catalogue: put media skip range: %w";
  static bool valid(const MediaSkipRangePrivate& p) { return validMediaSkipRangePrivate(p); }
  // Ranges that start together put the shorter first: 0-500, 10-20, 10-90.
  static void sort(std::vector<MediaSkipRangeRecord>& v) {
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
      if (a.Private.StartMS != b.Private.StartMS) return a.Private.StartMS < b.Private.StartMS;
      if (a.Private.EndMS != b.Private.EndMS) return a.Private.EndMS < b.Private.EndMS;
      return a.CreatedUnixMS < b.CreatedUnixMS;
    });
  }
};

// SQL can't bind a table name as a parameter, so it is joined into the text. The callers here pass
// only the constants from Kind; ids and other values go through placeholders.
std::string withTable(std::string_view before, std::string_view table, std::string_view after) {
  std::string s(before);
  s += table;
  s += after;
  return s;
}

}  // namespace

// Inserts the record or, when its id exists, replaces it. The record is taken by value and only a
// status comes back, so a caller who leaves the id empty doesn't learn the new one from this call
// and has to list the media to find it.
template <typename Record>
base::Status Catalogue::putSavedMoment(const base::Context& ctx, Record record) {
  using K = Kind<Record>;
  // The id must be settled before sealing, since the seal is tied to it.
  if (record.ID.empty()) record.ID = NewID();
  // Only the outer version has a default. The version inside the private part must already be 1,
  // or the validity check refuses the record.
  if (record.MetadataVersion == 0) record.MetadataVersion = kMomentVersion;
  // The outer media id overrides whatever the private part held. Both copies have to agree,
  // because a read refuses a record in which they differ.
  record.Private.MediaID = record.MediaID;
  // Trimming comes before the length check, so a 120-byte name with two blanks on each side, 124
  // bytes in all, is accepted.
  record.Private.Name = std::string(base::TrimSpace(record.Private.Name));
  if (!validID(record.ID) || !validID(record.MediaID) || record.MetadataVersion != kMomentVersion ||
      !K::valid(record.Private)) {
    return ErrInvalidRecord;
  }
  // The time is read once, so a new record given no creation time has equal creation and update
  // times.
  const std::int64_t now = nowUnixMilli();
  if (record.CreatedUnixMS == 0) record.CreatedUnixMS = now;
  record.UpdatedUnixMS = now;
  // Checks and sealing are finished before the transaction begins, so a refused record never
  // touches the database.
  auto sealed = seal(K::table, record.ID, kMomentVersion, encode(record.Private));
  if (!sealed.ok()) return sealed.error();

  // Parent and record share one transaction: if the second insert fails, the return without a
  // commit drops the parent row as well.
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return tx.error();
  // The parent goes in ahead of the record that hangs from it. A parent that exists is left alone
  // and keeps its first creation time.
  auto parent = tx->Exec(ctx,
                         "INSERT INTO saved_moment_media(media_id, created_ms) VALUES(?, ?) "
                         "ON CONFLICT(media_id) DO NOTHING",
                         {record.MediaID, record.CreatedUnixMS});
  if (!parent.ok()) return parent.error();
  // The update part sets media_id, so a put under another media moves the record, and it leaves
  // out created_ms, so the first creation time stands whatever the caller passed. The former
  // parent row is not removed.
  auto r = tx->Exec(ctx,
                    withTable("INSERT INTO ", K::table,
                              "(id, media_id, metadata_version, protected, created_ms, updated_ms) "
                              "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                              "media_id = excluded.media_id, metadata_version = excluded.metadata_version, "
                              "protected = excluded.protected, updated_ms = excluded.updated_ms"),
                    {record.ID, record.MediaID, record.MetadataVersion, *sealed, record.CreatedUnixMS,
                     record.UpdatedUnixMS});
  if (!r.ok()) return base::Errorf(K::putError, r.error());
  return tx->Commit(ctx);
}

template <typename Record>
base::Result<Record> Catalogue::getSavedMoment(const base::Context& ctx, std::string_view id) {
  using K = Kind<Record>;
  // A malformed id is an invalid record, while a well-formed id with no row is not found.
  if (!validID(id)) return ErrInvalidRecord;
  auto row = db->QueryRow(
      ctx, withTable("SELECT media_id, metadata_version, protected, created_ms, updated_ms FROM ", K::table,
                     " WHERE id = ?"),
      {id});
  if (!row.ok()) {
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return row.error();
  }
  // The column numbers follow the order of the SELECT above and must change along with it.
  auto mediaID = row->Text(0);
  if (!mediaID.ok()) return mediaID.error();
  auto version = row->Int64(1);
  if (!version.ok()) return version.error();
  auto sealed = row->Blob(2);
  if (!sealed.ok()) return sealed.error();
  auto created = row->Int64(3);
  if (!created.ok()) return created.error();
  auto updated = row->Int64(4);
  if (!updated.ok()) return updated.error();

  if (*version != kMomentVersion) return ErrInvalidRecord;
  // Every failure of the sealed part, authentication included, is an
  // invalid record here.
  auto reader = open(K::table, id, kMomentVersion, *sealed);
  if (!reader.ok()) return ErrInvalidRecord;
  Record record;
  decode(*reader, record.Private);
  // The reader's status covers decoding as a whole. Comparing the media ids catches a media_id
  // column that no longer matches the sealed copy, and the rules run last, on the decoded values.
  if (!reader->status().ok() || record.Private.MediaID != *mediaID || !K::valid(record.Private)) {
    return ErrInvalidRecord;
  }
  record.ID = std::string(id);
  record.MediaID = std::move(*mediaID);
  record.MetadataVersion = kMomentVersion;
  record.CreatedUnixMS = *created;
  record.UpdatedUnixMS = *updated;
  return record;
}

// Gathers all the ids and closes the cursor before returning, so the reads that follow run with no
// list query open. An error on the way discards the ids gathered so far.
base::Result<std::vector<std::string>> Catalogue::savedMomentIDs(const base::Context& ctx, std::string_view query,
                                                                 std::string_view arg) {
  auto rows = db->Query(ctx, query, {arg});
  if (!rows.ok()) return rows.error();
  std::vector<std::string> ids;
  for (;;) {
    auto more = rows->Next();
    if (!more.ok()) return more.error();
    if (!*more) break;
    auto id = rows->Text(0);
    if (!id.ok()) return id.error();
    ids.push_back(std::move(*id));
  }
  rows->Close();
  return ids;
}

template <typename Record>
base::Result<std::vector<Record>> Catalogue::listSavedMoments(const base::Context& ctx, std::string_view mediaID) {
  using K = Kind<Record>;
  if (!validID(mediaID)) return ErrInvalidRecord;
  // Creation time and then id is the final order for sessions, and settles the ties left by the
  // sorts of the other two kinds.
  auto ids = savedMomentIDs(ctx, withTable("SELECT id FROM ", K::table, " WHERE media_id = ? ORDER BY created_ms, id"),
                            mediaID);
  if (!ids.ok()) return ids.error();
  std::vector<Record> out;
  out.reserve(ids->size());
  for (const std::string& id : *ids) {
    // There is no partial result: one record that can't be read fails the whole list.
    auto r = getSavedMoment<Record>(ctx, id);
    if (!r.ok()) return r.error();
    // The record is read after its id was listed, so it could have been moved to another media in
    // between.
    if (r->MediaID != mediaID) return ErrInvalidRecord;
    out.push_back(std::move(*r));
  }
  K::sort(out);
  return out;
}

template <typename Record>
base::Status Catalogue::deleteSavedMoment(const base::Context& ctx, std::string_view mediaID, std::string_view id) {
  using K = Kind<Record>;
  if (!validID(mediaID) || !validID(id)) return ErrInvalidRecord;
  // Both ids must match, so a record can't be deleted by way of another media; that case looks the
  // same as a missing record. The parent row stays even when its last record goes.
  auto n = db->Exec(ctx, withTable("DELETE FROM ", K::table, " WHERE id = ? AND media_id = ?"), {id, mediaID});
  if (!n.ok()) return n.error();
  if (*n != 1) return ErrNotFound;
  return base::Ok();
}

// The public calls only choose the kind. A put gets it from the record's type; the others must
// name it, since nothing in their arguments tells it.
base::Status Catalogue::PutMediaMarker(const base::Context& ctx, MediaMarkerRecord record) {
  return putSavedMoment(ctx, std::move(record));
}
base::Result<MediaMarkerRecord> Catalogue::GetMediaMarker(const base::Context& ctx, std::string_view id) {
  return getSavedMoment<MediaMarkerRecord>(ctx, id);
}
base::Result<std::vector<MediaMarkerRecord>> Catalogue::ListMediaMarkers(const base::Context& ctx,
                                                                         std::string_view mediaID) {
  return listSavedMoments<MediaMarkerRecord>(ctx, mediaID);
}
base::Status Catalogue::DeleteMediaMarker(const base::Context& ctx, std::string_view mediaID, std::string_view id) {
  return deleteSavedMoment<MediaMarkerRecord>(ctx, mediaID, id);
}

base::Status Catalogue::PutSavedPlaybackSession(const base::Context& ctx, SavedPlaybackSessionRecord record) {
  return putSavedMoment(ctx, std::move(record));
}
base::Result<SavedPlaybackSessionRecord> Catalogue::GetSavedPlaybackSession(const base::Context& ctx,
                                                                            std::string_view id) {
  return getSavedMoment<SavedPlaybackSessionRecord>(ctx, id);
}
base::Result<std::vector<SavedPlaybackSessionRecord>> Catalogue::ListSavedPlaybackSessions(const base::Context& ctx,
                                                                                           std::string_view mediaID) {
  return listSavedMoments<SavedPlaybackSessionRecord>(ctx, mediaID);
}
base::Status Catalogue::DeleteSavedPlaybackSession(const base::Context& ctx, std::string_view mediaID,
                                                   std::string_view id) {
  return deleteSavedMoment<SavedPlaybackSessionRecord>(ctx, mediaID, id);
}

base::Status Catalogue::PutMediaSkipRange(const base::Context& ctx, MediaSkipRangeRecord record) {
  return putSavedMoment(ctx, std::move(record));
}
base::Result<MediaSkipRangeRecord> Catalogue::GetMediaSkipRange(const base::Context& ctx, std::string_view id) {
  return getSavedMoment<MediaSkipRangeRecord>(ctx, id);
}
base::Result<std::vector<MediaSkipRangeRecord>> Catalogue::ListMediaSkipRanges(const base::Context& ctx,
                                                                               std::string_view mediaID) {
  return listSavedMoments<MediaSkipRangeRecord>(ctx, mediaID);
}
base::Status Catalogue::DeleteMediaSkipRange(const base::Context& ctx, std::string_view mediaID, std::string_view id) {
  return deleteSavedMoment<MediaSkipRangeRecord>(ctx, mediaID, id);
}

// Removes the parent row, and the records of all three kinds under that media go with it in the
// database. Unlike the delete of a single record, the row count is not looked at, so a media with
// no saved moments is a success.
base::Status Catalogue::DeleteSavedMomentsMedia(const base::Context& ctx, std::string_view mediaID) {
  if (!validID(mediaID)) return ErrInvalidRecord;
  auto n = db->Exec(ctx, "DELETE FROM saved_moment_media WHERE media_id = ?", {mediaID});
  if (!n.ok()) return n.error();
  return base::Ok();
}

// For the passes that reseal saved moments in their own transactions.
json::Writer encodeSavedMomentPrivate(const MediaMarkerPrivate& p) { return encode(p); }
// The encoders above are local to this source, so these forward to them and a resealed record gets
// the same JSON as one written by a put.
json::Writer encodeSavedMomentPrivate(const SavedPlaybackSessionPrivate& p) { return encode(p); }
json::Writer encodeSavedMomentPrivate(const MediaSkipRangePrivate& p) { return encode(p); }

}  // namespace zelvane::catalogue
