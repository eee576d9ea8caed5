/*
 * Keeps the media index: each row holds its id, root, version and times as plain columns and the
 * rest as one sealed record. Writes check and seal their rows first and touch the database last;
 * those that change several rows together do so in one transaction. Reads, whether of one row or a
 * list, select the same columns and meet in indexedMediaFromRow, which opens the sealed record and
 * checks it against the plain columns. An availability change is a read, a comparison and a
 * reseal, because the flag and its reason lie inside the sealed record.
 */
#include "catalogue/media_index.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/parallel.h"
#include "catalogue/asset_codec.h"
#include "catalogue/catalogue.h"
#include "catalogue/media_identity.h"
#include "catalogue/open_rows.h"
#include "catalogue/json_codec.h"
#include "catalogue/media_index_codec.h"
#include "catalogue/sqlite.h"
#include "localisation/localisation.h"
#include "paths/paths.h"

namespace zelvane::catalogue {

namespace {

constexpr std::string_view kMediaIndexTable = "media_index";
// Used twice per row: as the Version inside the sealed record and as the metadata_version column.
// indexedMediaFromRow refuses a row where the two differ, so they have to change together.
constexpr std::uint16_t kIndexVersion = 1;
// created_ms is not among the columns set, so the stored creation time survives an update whatever
// CreatedUnixMS the caller's item carries.
constexpr std::string_view kUpdateRow = "UPDATE media_index SET metadata_version = ?, protected = ?, updated_ms = ? WHERE id = ?";
// metadata_version is left alone here: the record is sealed again under the version it was read
// with, and the column must go on naming that version for the row to open.
constexpr std::string_view kUpdateAvailability = "UPDATE media_index SET protected = ?, updated_ms = ? WHERE id = ?";

// A prepared availability change of one row.
struct availabilityUpdate {
  std::string id;
  std::int64_t updatedMS = 0;
  base::Bytes protected_;
};

bool validKind(std::string_view kind) { return kind == kMediaIndexProtected || kind == kMediaIndexUnprotected; }

}  // namespace

namespace {

// One field list serves both directions: encodeFields and decodeFields each run it over the
// record, so a field added here is both written and read. The names are part of the stored form;
// under a changed name, records sealed earlier would no longer match the list.
constexpr auto mediaIndexPrivateFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.Text("kind", p.Kind);
  f.NameOmit("asset_id", p.AssetID);
  f.Name("relative_path", p.RelativePath);
  f.Name("original_name", p.OriginalName);
  mediaFactsFields(f, p.Facts, p.AudioMetadata, p.BookMetadata);
  f.Uint("size", p.Size);
  f.IntOmit("modified_unix_nano", p.ModifiedUnixNano);
  f.BoolOmit("unavailable", p.Unavailable);
  f.TextOmit("availability_reason", p.AvailabilityReason);
  f.BoolOmit("pending_review", p.PendingReview);
  f.BoolOmit("review_dismissed", p.ReviewDismissed);
  f.IntOmit("detected_unix_ms", p.DetectedUnixMS);
};

}  // namespace

json::Writer encodeMediaIndexPrivate(const MediaIndexPrivate& p) {
  return json::encodeFields(p, mediaIndexPrivateFields);
}

base::Status decodeMediaIndexPrivate(const json::Reader& r, MediaIndexPrivate& p) {
  return json::decodeFields(r, p, mediaIndexPrivateFields);
}

namespace {

// The item rule of every write. A relative path must also have the
// canonical root-relative form (no volume, nothing climbing out).
bool wellFormed(const IndexedMedia& m) {
  // Private.Version must already be 1 here, as nothing fills it in later. MetadataVersion is not
  // looked at; settleVersion handles that one, and every write calls both.
  return validID(m.ID) && validID(m.StorageRootID) && m.Private.Version == kIndexVersion &&
         validKind(m.Private.Kind) && !m.Private.RelativePath.empty() && !m.Private.OriginalName.empty() &&
         paths::IdentityForm(m.Private.RelativePath).ok();
}

// 0 becomes 1; any other version than 1 would write a row no read accepts.
bool settleVersion(IndexedMedia& m) {
  if (m.MetadataVersion == 0) m.MetadataVersion = kIndexVersion;
  return m.MetadataVersion == kIndexVersion;
}

}  // namespace

// Takes the list by value, so the ids, versions and times filled in along the way stay in this
// copy. A caller that wants them back uses the in-place form.
base::Status Catalogue::ReplaceMediaIndexForRoot(const base::Context& ctx, std::string_view rootID,
                                                 std::vector<IndexedMedia> items,
                                                 const std::vector<IndexedMedia>* previous) {
  return ReplaceMediaIndexForRootInPlace(ctx, rootID, items, previous);
}

// Makes the stored rows of one root equal to items, in four stages: find out which previous rows
// are still stored unchanged, check and seal the items in parallel, settle duplicates among the
// kept rows, then delete and insert in one transaction. Items are completed in place as it goes,
// so after an error the list may already carry new ids, versions and times.
base::Status Catalogue::ReplaceMediaIndexForRootInPlace(const base::Context& ctx, std::string_view rootID,
                                                        std::vector<IndexedMedia>& items,
                                                        const std::vector<IndexedMedia>* previous) {
  if (!validID(rootID)) return ErrInvalidRecord;
  // One stamp for the whole replacement: kept rows get it from a single UPDATE and new rows from
  // their INSERT, and the items in memory carry the same value.
  const std::int64_t stamp = nowUnixMilli();

  // What is stored for the root now: the creation time a rewritten row
  // keeps, and the marks that show a previous row is still the stored one.
  // The caller's previous rows are looked up by id. When every stored row
  // of the root is one of them, with the same times and version, and none
  // is missing (nothing wrote the root's rows since the caller read them),
  // they answer for what is stored; otherwise the stored marks are read by
  // id and only the previous rows that still match them count.
  struct storedRow {
    std::int64_t createdMS = 0;
    std::int64_t updatedMS = 0;
    std::int64_t version = 0;
  };
  // Hands each stored row's id and marks to take, which returns false to stop early. Stopping
  // early is no error: the cursor is closed and the status is still ok, so the caller has to note
  // for itself why it stopped.
  auto readStored = [&](auto&& take) -> base::Status {
    auto rows = db->Query(ctx, "SELECT id, created_ms, updated_ms, metadata_version FROM media_index WHERE storage_root_id = ?",
                          {rootID});
    if (!rows.ok()) return base::Errorf("catalogue: read existing media-index dates: %w", rows.error());
    for (;;) {
      auto more = rows->Next();
      if (!more.ok()) return more.error();
      if (!*more) break;
      sql::Row row = rows->Current();
      auto id = row.Text(0);
      if (!id.ok()) return id.error();
      auto created = row.Int64(1);
      if (!created.ok()) return created.error();
      auto updated = row.Int64(2);
      if (!updated.ok()) return updated.error();
      auto version = row.Int64(3);
      if (!version.ok()) return version.error();
      if (!take(std::move(*id), storedRow{*created, *updated, *version})) break;
    }
    rows->Close();
    return base::Ok();
  };
  // The keys are views into the caller's previous rows, which therefore must not move or change
  // their ids during the call. Rows of other roots are left out, and of two previous rows with one
  // id the first counts.
  std::unordered_map<std::string_view, const IndexedMedia*> previousByID;
  if (previous) {
    previousByID.reserve(previous->size());
    for (const IndexedMedia& row : *previous) {
      if (row.StorageRootID == rootID) previousByID.emplace(row.ID, &row);
    }
  }
  bool previousStored = false;
  if (!previousByID.empty()) {
    std::size_t matched = 0;
    bool same = true;
    ZV_TRY(readStored([&](std::string id, const storedRow& st) {
      auto it = previousByID.find(id);
      same = it != previousByID.end() && it->second->CreatedUnixMS == st.createdMS &&
             it->second->UpdatedUnixMS == st.updatedMS && it->second->MetadataVersion == st.version;
      matched++;
      return same;
    }));
    // Both tests are needed. With three previous rows and the same three stored, matched is 3 and
    // the rows agree. If only two are left in the table, both agree but 2 is not 3. If a fourth
    // was added, its id is not found, same turns false and the reading stops there.
    previousStored = same && matched == previousByID.size();
  }
  std::unordered_map<std::string, storedRow> stored;
  // The caller's previous rows that are still exactly what is stored.
  std::unordered_map<std::string_view, const IndexedMedia*> unchangedFromRead;
  // The first pass may have stopped part way, so the marks are read again from the start. stored
  // then names every row of the root, which the deletions further down rely on.
  if (!previousStored) {
    ZV_TRY(readStored([&](std::string id, const storedRow& st) {
      stored[std::move(id)] = st;
      return true;
    }));
    unchangedFromRead.reserve(previousByID.size());
    for (const auto& [id, row] : previousByID) {
      auto it = stored.find(row->ID);
      if (it == stored.end() || it->second.createdMS != row->CreatedUnixMS ||
          it->second.updatedMS != row->UpdatedUnixMS || it->second.version != row->MetadataVersion) {
        continue;
      }
      unchangedFromRead.emplace(id, row);
    }
  }
  // Both maps have the same type, so this binds a reference to one of them and copies nothing.
  const auto& unchangedFrom = previousStored ? previousByID : unchangedFromRead;
  // The creation time a stored row with this id has, if there is one.
  auto storedCreated = [&](const std::string& id) -> std::optional<std::int64_t> {
    // stored is empty in this case, since the second read was skipped. The previous rows were just
    // shown to match the table, so their creation times are the stored ones.
    if (previousStored) {
      if (auto it = previousByID.find(id); it != previousByID.end()) return it->second->CreatedUnixMS;
      return std::nullopt;
    }
    if (auto it = stored.find(id); it != stored.end()) return it->second.createdMS;
    return std::nullopt;
  };

  // Every row checked, given its id and sealed before the transaction
  // begins, on as many cores as there are; the first bad row in list order
  // is the answer. A row that equals its stored self is left as it is.
  // Rows are checked and completed where they lie: a list of whole rows
  // beside them would be fresh memory, slow to touch for a large root.
  std::vector<std::array<std::uint8_t, 32>> tokens(items.size());
  std::vector<base::Bytes> sealedRows(items.size());
  std::vector<base::Error> failures(items.size());
  // A char for each item, not std::vector<bool>: the parallel loop sets entries from several
  // threads, and vector<bool> packs neighbours into shared words, so writes to different items
  // would race.
  std::vector<char> kept(items.size(), 0);
  // Completes one item and seals it. The order matters: the token comes first because a missing id
  // is made from it, and id and version must be final before seal, which takes both. The id is the
  // token's first 16 bytes in hex, so 32 characters, while the full 32 bytes go into path_token.
  auto sealItem = [&](std::size_t i, MediaIdentityHasher& ids) -> base::Status {
    IndexedMedia& item = items[i];
    auto token = ids.PathToken(rootID, item.Private.RelativePath);
    if (!token.ok()) return token.error();
    if (item.ID.empty()) item.ID = base::HexEncode(base::ByteView(token->data(), 16));
    if (!validID(item.ID) || !settleVersion(item)) return ErrInvalidRecord;
    // Zero means the caller gave no creation time. A row already stored under this id passes its
    // own on, so a changed item keeps its age; only an id not yet stored starts at the stamp.
    if (item.CreatedUnixMS == 0) item.CreatedUnixMS = storedCreated(item.ID).value_or(stamp);
    item.UpdatedUnixMS = stamp;
    auto sealed = seal(kMediaIndexTable, item.ID, item.MetadataVersion, encodeMediaIndexPrivate(item.Private));
    if (!sealed.ok()) return sealed.error();
    tokens[i] = *token;
    sealedRows[i] = std::move(*sealed);
    return base::Ok();
  };
  // Runs on several threads at once. Each call writes only to items[i] and the entries at i of the
  // side vectors, and merely reads the shared maps; anything added here has to keep to that.
  // Errors are put in failures instead of being returned, so the answer does not depend on which
  // thread fails first.
  ForEachWithIdentities(*this, items.size(), [&](std::size_t i, MediaIdentityHasher& ids) {
    IndexedMedia& item = items[i];
    auto fail = [&](base::Error err) { failures[i] = std::move(err); };
    if (item.StorageRootID.empty()) item.StorageRootID = std::string(rootID);
    if (item.StorageRootID != rootID) return fail(ErrInvalidRecord);
    // The id may still be empty here; it is filled from the token below.
    const bool noID = item.ID.empty();
    // 32 zeros have the length of a derived id and stand in just while wellFormed checks the other
    // fields. They are cleared straight after, or sealItem would take them for an id the caller
    // chose.
    if (noID) item.ID = std::string(32, '0');
    const bool formed = wellFormed(item);
    if (noID) item.ID.clear();
    if (!formed) return fail(ErrInvalidRecord);
    // Only an item that came with its id can be matched to a previous row. One without an id is
    // always sealed and inserted again, though storedCreated still finds its creation time once
    // the id is derived.
    if (!noID) {
      if (auto was = unchangedFrom.find(item.ID); was != unchangedFrom.end()) {
        const IndexedMedia& prev = *was->second;
        const std::uint16_t version = item.MetadataVersion == 0 ? kIndexVersion : item.MetadataVersion;
        // UpdatedUnixMS is not compared, as it changes with every replacement. A creation time
        // other than 0 must equal the stored one: kept rows have only updated_ms written, so a
        // different value would be lost.
        if (version == prev.MetadataVersion && (item.CreatedUnixMS == 0 || item.CreatedUnixMS == prev.CreatedUnixMS) &&
            item.Private == prev.Private) {
          // A kept item gets no token and no sealed bytes. Its entries in tokens and sealedRows
          // stay empty, so the insert loop must skip it.
          kept[i] = 1;
          item.MetadataVersion = version;
          item.CreatedUnixMS = prev.CreatedUnixMS;
          item.UpdatedUnixMS = stamp;
          return;
        }
      }
    }
    if (base::Status st = sealItem(i, ids); !st.ok()) fail(st.error());
  });
  for (const base::Error& err : failures) {
    if (err) return err;
  }
  // One stored row stays for one item: a second item with the same id is
  // written like a new row (and meets the key it collides with).
  std::unordered_set<std::string_view> keptIDs;
  MediaIdentityHasher again = MediaIdentities();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!kept[i]) continue;
    if (keptIDs.insert(items[i].ID).second) continue;
    kept[i] = 0;
    // Needed because the item was kept until now and has nothing sealed to insert. It runs on this
    // thread with its own hasher, and before the transaction, like the other sealing.
    if (base::Status st = sealItem(i, again); !st.ok()) return st;
  }

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return base::Errorf("catalogue: begin media-index replacement: %w", tx.error());
  // With nothing to keep, one DELETE clears the root. Otherwise the rows go one by one, so that
  // the kept ones can be passed over.
  if (keptIDs.empty()) {
    auto cleared = tx->Exec(ctx, "DELETE FROM media_index WHERE storage_root_id = ?", {rootID});
    if (!cleared.ok()) return base::Errorf("catalogue: clear root media index: %w", cleared.error());
  } else {
    // The rows kept take the new update time in one statement; every other
    // stored row of the root goes before the new and changed rows come in.
    auto touched = tx->Exec(ctx, "UPDATE media_index SET updated_ms = ? WHERE storage_root_id = ?", {stamp, rootID});
    if (!touched.ok()) return base::Errorf("catalogue: update media index: %w", touched.error());
    auto remove = [&](std::string_view id) -> base::Status {
      if (keptIDs.contains(id)) return base::Ok();
      auto removed = tx->Exec(ctx, "DELETE FROM media_index WHERE id = ?", {id});
      if (!removed.ok()) return base::Errorf("catalogue: clear root media index: %w", removed.error());
      return base::Ok();
    };
    // Deletes from whichever map names every stored row of the root: the previous rows when they
    // were shown to match the table, else the marks read by the second pass. A changed item has
    // its old row removed here too, since the insert below uses the same id.
    if (previousStored) {
      for (const auto& [id, row] : previousByID) ZV_TRY(remove(id));
    } else {
      for (const auto& [id, row] : stored) ZV_TRY(remove(id));
    }
  }
  // Runs after the deletions, so an item that keeps its id but changed its content does not
  // collide with its own old row.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (kept[i]) continue;
    const IndexedMedia& item = items[i];
    auto r = tx->Exec(ctx,
                      "INSERT INTO media_index(id, storage_root_id, metadata_version, path_token, protected, "
                      "created_ms, updated_ms) VALUES(?, ?, ?, ?, ?, ?, ?)",
                      {item.ID, item.StorageRootID, item.MetadataVersion,
                       base::ByteView(tokens[i].data(), tokens[i].size()), sealedRows[i], item.CreatedUnixMS,
                       item.UpdatedUnixMS});
    if (!r.ok()) return base::Errorf("catalogue: insert media index: %w", r.error());
  }
  if (auto st = tx->Commit(ctx); !st.ok()) {
    return base::Errorf("catalogue: commit media-index replacement: %w", st.error());
  }
  return base::Ok();
}

base::Status Catalogue::PutIndexedMedia(const base::Context& ctx, IndexedMedia item) {
  // settleVersion comes last because it writes to the item; the checks before it only read.
  if (!wellFormed(item) || !settleVersion(item)) return ErrInvalidRecord;
  item.UpdatedUnixMS = nowUnixMilli();
  auto sealed = seal(kMediaIndexTable, item.ID, item.MetadataVersion, encodeMediaIndexPrivate(item.Private));
  if (!sealed.ok()) return sealed.error();
  auto changed = db->Exec(ctx, kUpdateRow, {item.MetadataVersion, *sealed, item.UpdatedUnixMS, item.ID});
  if (!changed.ok()) return base::Errorf("catalogue: update media index: %w", changed.error());
  // This only updates. An id with no row changes nothing, and the count of 0 becomes ErrNotFound
  // instead of a new row.
  if (*changed != 1) return ErrNotFound;
  return base::Ok();
}

// Updates a protected item and its asset together, under one id and one update time. Both are
// sealed before the transaction begins, and both updates must hit exactly one row. If the index
// row exists but the asset row does not, the return comes before Commit, so the index change is
// not committed alone.
base::Status Catalogue::PutIndexedMediaAndAsset(const base::Context& ctx, IndexedMedia item, Asset asset) {
  if (item.ID != asset.ID || item.Private.Kind != kMediaIndexProtected || item.Private.AssetID != asset.ID ||
      !wellFormed(item) || !validAsset(asset) || !settleVersion(item)) {
    return ErrInvalidRecord;
  }
  const std::int64_t now = nowUnixMilli();
  item.UpdatedUnixMS = now;
  asset.UpdatedUnixMS = now;
  auto sealedItem = seal(kMediaIndexTable, item.ID, item.MetadataVersion, encodeMediaIndexPrivate(item.Private));
  if (!sealedItem.ok()) return sealedItem.error();
  auto sealedAsset = seal("assets", asset.ID, asset.MetadataVersion, encodeAssetPrivate(asset.Private));
  if (!sealedAsset.ok()) return sealedAsset.error();

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return base::Errorf("catalogue: begin media validation update: %w", tx.error());
  auto changed = tx->Exec(ctx, kUpdateRow, {item.MetadataVersion, *sealedItem, now, item.ID});
  if (!changed.ok()) return base::Errorf("catalogue: update media validation index: %w", changed.error());
  if (*changed != 1) return ErrNotFound;
  changed = tx->Exec(ctx, "UPDATE assets SET metadata_version = ?, protected = ?, updated_ms = ? WHERE id = ?",
                     {asset.MetadataVersion, *sealedAsset, now, asset.ID});
  if (!changed.ok()) return base::Errorf("catalogue: update media validation asset: %w", changed.error());
  if (*changed != 1) return ErrNotFound;
  if (auto st = tx->Commit(ctx); !st.ok()) {
    return base::Errorf("catalogue: commit media validation update: %w", st.error());
  }
  return base::Ok();
}

base::Status Catalogue::SetIndexedMediaAvailability(const base::Context& ctx, std::string_view id, bool unavailable,
                                                    std::string_view reason) {
  auto item = GetIndexedMedia(ctx, id);
  if (!item.ok()) return item.error();
  // A call that changes nothing writes nothing, so the row keeps its update time. The reason
  // counts too: the same flag with a different reason is still written.
  if (item->Private.Unavailable == unavailable && item->Private.AvailabilityReason == reason) return base::Ok();
  item->Private.Unavailable = unavailable;
  item->Private.AvailabilityReason = std::string(reason);
  item->UpdatedUnixMS = nowUnixMilli();
  auto sealed = seal(kMediaIndexTable, item->ID, item->MetadataVersion, encodeMediaIndexPrivate(item->Private));
  if (!sealed.ok()) return sealed.error();
  auto changed = db->Exec(ctx, kUpdateAvailability, {*sealed, item->UpdatedUnixMS, item->ID});
  if (!changed.ok()) return base::Errorf("catalogue: update indexed-media availability: %w", changed.error());
  if (*changed != 1) return ErrNotFound;
  return base::Ok();
}

base::Status Catalogue::SetMediaIndexAvailabilityForRoot(const base::Context& ctx, std::string_view rootID,
                                                         bool unavailable, std::string_view reason) {
  if (!validID(rootID)) return ErrInvalidRecord;
  auto all = ListIndexedMedia(ctx);
  if (!all.ok()) return all.error();
  std::vector<availabilityUpdate> updates;
  // Every changed row is sealed before the transaction begins, so a failed seal returns with
  // nothing written. Rows that already have this flag and reason are skipped and keep their update
  // time.
  for (IndexedMedia& item : *all) {
    if (item.StorageRootID != rootID) continue;
    if (item.Private.Unavailable == unavailable && item.Private.AvailabilityReason == reason) continue;
    item.Private.Unavailable = unavailable;
    item.Private.AvailabilityReason = std::string(reason);
    item.UpdatedUnixMS = nowUnixMilli();
    auto sealed = seal(kMediaIndexTable, item.ID, item.MetadataVersion, encodeMediaIndexPrivate(item.Private));
    if (!sealed.ok()) return sealed.error();
    updates.push_back(availabilityUpdate{item.ID, item.UpdatedUnixMS, std::move(*sealed)});
  }
  if (updates.empty()) return base::Ok();

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return base::Errorf("catalogue: begin media availability update: %w", tx.error());
  for (const availabilityUpdate& u : updates) {
    auto r = tx->Exec(ctx, kUpdateAvailability, {u.protected_, u.updatedMS, u.id});
    if (!r.ok()) return base::Errorf("catalogue: update media availability: %w", r.error());
  }
  if (auto st = tx->Commit(ctx); !st.ok()) {
    return base::Errorf("catalogue: commit media availability update: %w", st.error());
  }
  return base::Ok();
}

base::Status Catalogue::SetMediaIndexUnavailableForRoot(const base::Context& ctx, std::string_view rootID,
                                                        bool unavailable) {
  // Coming back also clears the reason. A row set to unavailable with kDriveMissing ends with
  // false and an empty reason, and a row that already has both is not rewritten.
  return SetMediaIndexAvailabilityForRoot(ctx, rootID, unavailable, unavailable ? kDriveMissing : "");
}

namespace {
// The id comes last, so a read by id and a list read the same columns.
constexpr std::string_view kIndexColumns = "storage_root_id, metadata_version, protected, created_ms, updated_ms, id";

base::Error wrapGetIndexed(const base::Error& e) {
  return localisation::Wrapf("errors.internal_backend.catalogue_get_indexed_media_w", "catalogue: get indexed media: %w",
                             e);
}
}  // namespace

// Builds an item from one row whose columns stand in the order of kIndexColumns; the indexes 0 to
// 5 below depend on that order. A list passes its opener, while a single read passes null and uses
// the catalogue's own open.
base::Result<IndexedMedia> Catalogue::indexedMediaFromRow(const sql::RowView& row, RecordOpener* opener) {
  auto rootID = row.Text(0);
  if (!rootID.ok()) return wrapGetIndexed(rootID.error());
  auto version = row.Uint16(1);
  if (!version.ok()) return wrapGetIndexed(version.error());
  auto sealed = row.Blob(2);
  if (!sealed.ok()) return wrapGetIndexed(sealed.error());
  auto createdMS = row.Int64(3);
  if (!createdMS.ok()) return wrapGetIndexed(createdMS.error());
  auto updatedMS = row.Int64(4);
  if (!updatedMS.ok()) return wrapGetIndexed(updatedMS.error());
  auto id = row.Text(5);
  if (!id.ok()) return wrapGetIndexed(id.error());
  if (!validID(*id)) return ErrInvalidRecord;

  // Table, id and version are the same three values that seal was given when the row was written.
  auto reader = opener ? opener->Open(kMediaIndexTable, *id, *version, *sealed) : open(kMediaIndexTable, *id, *version, *sealed);
  if (!reader.ok()) return reader.error();
  IndexedMedia m;
  ZV_TRY(decodeMediaIndexPrivate(*reader, m.Private));
  // The version inside the sealed record must agree with the plain column, and the kind must be
  // one of the two known ones; otherwise the row is refused as a whole.
  if (m.Private.Version != *version || !validKind(m.Private.Kind)) return ErrInvalidRecord;
  m.ID = *id;
  m.StorageRootID = *rootID;
  m.MetadataVersion = *version;
  m.CreatedUnixMS = *createdMS;
  m.UpdatedUnixMS = *updatedMS;
  return m;
}

base::Result<IndexedMedia> Catalogue::getIndexedMediaOn(const base::Context& ctx, sql::Conn& conn,
                                                        std::string_view id) {
  if (!validID(id)) return ErrInvalidRecord;
  auto row = conn.QueryRow(ctx, "SELECT " + std::string(kIndexColumns) + " FROM media_index WHERE id = ?", {id});
  if (!row.ok()) {
    // A missing row gets its own error, so that callers can tell it from a failed query, which is
    // wrapped.
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return wrapGetIndexed(row.error());
  }
  // Kept in a named variable because RowView is given only a pointer and a count; the vector has
  // to outlive the call that reads through it.
  const std::vector<sql::ValueView> views = row->Views();
  return indexedMediaFromRow(sql::RowView(views.data(), views.size()));
}

base::Result<IndexedMedia> Catalogue::GetIndexedMedia(const base::Context& ctx, std::string_view id) {
  return getIndexedMediaOn(ctx, *db, id);
}

base::Result<std::vector<IndexedMedia>> Catalogue::ListIndexedMedia(const base::Context& ctx) {
  return indexSelected(ctx, "");
}

base::Result<std::vector<IndexedMedia>> Catalogue::ListIndexedMediaOfRoot(const base::Context& ctx,
                                                                          std::string_view rootID) {
  // An empty root id means the whole index to indexSelected, so it is answered here with an empty
  // list. Passed on, it would return the rows of every root.
  if (rootID.empty()) return std::vector<IndexedMedia>{};
  return indexSelected(ctx, rootID);
}

// Selects the whole index for an empty rootID, else the rows of that root, or with otherRoots
// those of all the others. With an empty rootID, otherRoots has no effect and no argument is
// bound.
base::Result<std::vector<IndexedMedia>> Catalogue::indexSelected(const base::Context& ctx, std::string_view rootID,
                                                                bool otherRoots) {
  // One statement for the whole list; its rows are opened as they come.
  const std::string fromWhere =
      std::string("FROM media_index ") +
      (rootID.empty() ? "" : otherRoots ? "WHERE storage_root_id != ?1 " : "WHERE storage_root_id = ?1 ");
  // The clause goes into rowCountColumn and again at the end of the statement. Its placeholder is
  // numbered, ?1, so each use of it reads the one bound argument; a plain ? would ask for a new
  // one each time.
  auto rows = db->Query(ctx,
                        "SELECT " + std::string(kIndexColumns) + rowCountColumn(fromWhere) + " " + fromWhere,
                        rootID.empty() ? sql::Args{} : sql::Args{rootID});
  if (!rows.ok()) return base::Errorf("catalogue: list media index: %w", rows.error());
  return openRowsInBatches<IndexedMedia>(
      *rows, key,
      [this](RecordOpener& opener, const sql::RowView& r) { return indexedMediaFromRow(r, &opener); },
      [](const base::Error& err) { return err; }, 3, 5);
}

base::Status Catalogue::ClearMediaIndexForRoot(const base::Context& ctx, std::string_view rootID) {
  if (!validID(rootID)) return ErrInvalidRecord;
  // The number of deleted rows is not checked: clearing a root that has none succeeds.
  auto r = db->Exec(ctx, "DELETE FROM media_index WHERE storage_root_id = ?", {rootID});
  if (!r.ok()) return base::Errorf("catalogue: clear root media index: %w", r.error());
  return base::Ok();
}

base::Status Catalogue::ClearMediaIndex(const base::Context& ctx) {
  auto r = db->Exec(ctx, "DELETE FROM media_index");
  if (!r.ok()) return base::Errorf("catalogue: clear media index: %w", r.error());
  return base::Ok();
}

}  // namespace zelvane::catalogue
