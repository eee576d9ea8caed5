/*
 * Stores one sealed thumbnail record per asset in SQLite and reads it back. A put checks the
 * record against the rules of its version, stamps the times, encodes the private part through one
 * field list, seals it with the table name, asset id and version, and upserts the row. A get goes
 * the other way and compares the decoded version and asset id with the row before it returns the
 * record. Listing reads the ids first and then calls the get for each, so both share one set of
 * checks.
 */
#include "catalogue/thumbnails.h"

#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/list_ids.h"
#include "catalogue/record_rows.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {

constexpr std::string_view kThumbnailsTable = "media_thumbnails";

bool validVersion1(const ThumbnailPrivate& p) {
  // Version 1 carries its pictures inline: the main image is required, and up to four previews may
  // follow.
  if (p.Image.empty() || p.PreviewFrames.size() > 4) return false;
  int previous = 0;  // the first position must be at least 1
  for (const auto& f : p.PreviewFrames) {
    // Positions must rise strictly and end at 99 or below: for 20, 20 the second frame meets
    // previous = 20 and fails, while 20, 40, 60, 80 passes.
    if (f.Image.empty() || f.PositionPercent <= previous || f.PositionPercent > 99) return false;
    previous = f.PositionPercent;
  }
  return true;
}

bool validVersion2(const ThumbnailPrivate& p) {
  // Version 2 holds references to cached frames, so an inline image or preview makes it invalid.
  if (p.CacheVersion.empty() || !p.Image.empty() || !p.PreviewFrames.empty()) return false;
  if (p.Frames.empty() || p.Frames.size() > 5) return false;
  for (std::size_t i = 0; i < p.Frames.size(); ++i) {
    const auto& f = p.Frames[i];
    // The stored index must equal the place in the list, so frames numbered 0, 2 are refused.
    if (!validID(f.CacheID) || f.FrameIndex != i || (f.Location != "primary" && f.Location != "fallback") ||
        f.CiphertextBytes == 0 || f.CreatedUnixMS <= 0) {
      return false;
    }
    // Frame 0 is pinned to 0 percent. Handling it apart also keeps the i - 1 below from reaching
    // before the start of the list.
    if (i == 0) {
      if (f.PositionPercent != 0) return false;
    } else if (f.PositionPercent <= p.Frames[i - 1].PositionPercent || f.PositionPercent > 99) {
      return false;
    }
  }
  return true;
}

constexpr auto previewFrameFields = [](auto& f, auto& frame) {
  f.Uint("position_percent", frame.PositionPercent);
  f.Bytes("image", frame.Image);
};

constexpr auto frameRefFields = [](auto& f, auto& frame) {
  f.Name("cache_id", frame.CacheID);
  f.Uint("frame_index", frame.FrameIndex);
  f.Uint("position_percent", frame.PositionPercent);
  f.Text("location", frame.Location);
  f.Uint("ciphertext_bytes", frame.CiphertextBytes);
  f.Int("created_unix_ms", frame.CreatedUnixMS);
};

// Both record versions go through this one list, for writing and reading alike, so a field added
// here takes part in both directions.
constexpr auto thumbnailFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.Name("asset_id", p.AssetID);
  f.Fixed("source_fingerprint", p.SourceFingerprint);
  f.Text("algorithm_version", p.AlgorithmVersion);
  f.Text("mime_type", p.MIMEType);
  f.Uint("width", p.Width);
  f.Uint("height", p.Height);
  f.BytesOmit("image", p.Image);
  f.ObjectListOmit("preview_frames", p.PreviewFrames, previewFrameFields);
  f.TextOmit("cache_version", p.CacheVersion);
  f.UintOmit("source_duration_ms", p.SourceDurationMS);
  f.ObjectListOmit("frames", p.Frames, frameRefFields);
};

json::Writer encode(const ThumbnailPrivate& p) { return json::encodeFields(p, thumbnailFields); }

base::Status decode(const json::Reader& r, ThumbnailPrivate& p) { return json::decodeFields(r, p, thumbnailFields); }

}  // namespace

bool validThumbnailRecord(const ThumbnailRecord& r) {
  const auto& p = r.Private;
  // The asset id is held twice, beside and inside the private part. The two must agree, because
  // GetThumbnail refuses a record whose inner id differs from its row.
  if (!validID(r.AssetID) || p.AssetID != r.AssetID) return false;
  if (p.AlgorithmVersion.empty() || p.MIMEType != "image/png" || p.Width == 0 || p.Height == 0) return false;
  // A default-constructed record has version 0 and falls through to the final false, as does any
  // version above 2.
  if (p.Version == 1) return validVersion1(p);
  if (p.Version == 2) return validVersion2(p);
  return false;
}

base::Status Catalogue::PutThumbnail(const base::Context& ctx, ThumbnailRecord record) {
  if (!validThumbnailRecord(record)) return ErrInvalidRecord;
  std::int64_t now = nowUnixMilli();
  if (record.CreatedUnixMS == 0) record.CreatedUnixMS = now;
  record.UpdatedUnixMS = now;
  const std::uint16_t version = record.Private.Version;
  auto sealed = seal(kThumbnailsTable, record.AssetID, version, encode(record.Private));
  if (!sealed.ok()) return sealed.error();
  // The conflict branch leaves created_ms out, so replacing a record keeps the time of the first
  // insert whatever the new one carries. The version and the sealed bytes change together, since
  // the bytes are opened with the version from the row.
  auto r = db->Exec(ctx,
                    "INSERT INTO media_thumbnails(asset_id, metadata_version, protected, created_ms, updated_ms) "
                    "VALUES(?, ?, ?, ?, ?) ON CONFLICT(asset_id) DO UPDATE SET "
                    "metadata_version = excluded.metadata_version, protected = excluded.protected, "
                    "updated_ms = excluded.updated_ms",
                    {record.AssetID, version, *sealed, record.CreatedUnixMS, record.UpdatedUnixMS});
  if (!r.ok()) return base::Errorf("catalogue: put thumbnail: %w", r.error());
  return base::Ok();
}

base::Result<ThumbnailRecord> Catalogue::GetThumbnail(const base::Context& ctx, std::string_view assetID) {
  if (!validID(assetID)) return ErrInvalidRecord;
  auto row = selectAssetRecordRow(ctx, *db, kThumbnailsTable, assetID);
  if (!row.ok()) {
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return row.error();
  }
  // Tested before the narrowing cast, because a value such as 65537 would become 1 in 16 bits.
  if (row->metadataVersion != 1 && row->metadataVersion != 2) return ErrInvalidRecord;
  auto v = static_cast<std::uint16_t>(row->metadataVersion);
  auto reader = open(kThumbnailsTable, assetID, v, row->sealed);
  if (!reader.ok()) return ErrInvalidRecord;
  ThumbnailRecord rec;
  if (!decode(*reader, rec.Private).ok()) return ErrInvalidRecord;
  if (rec.Private.Version != v || rec.Private.AssetID != assetID) return ErrInvalidRecord;
  rec.AssetID = std::string(assetID);
  rec.CreatedUnixMS = row->createdMS;
  rec.UpdatedUnixMS = row->updatedMS;
  return rec;
}

base::Result<std::vector<ThumbnailRecord>> Catalogue::ListThumbnails(const base::Context& ctx) {
  static const IDListErrors kErrors{"catalogue: list thumbnails: %w", nullptr, nullptr};
  auto ids = readIDs(ctx, *db, "SELECT asset_id FROM media_thumbnails ORDER BY asset_id", &kErrors);
  if (!ids.ok()) return ids.error();
  std::vector<ThumbnailRecord> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    auto rec = GetThumbnail(ctx, id);
    // The first record that fails ends the list with its error, and the records read so far are
    // dropped.
    if (!rec.ok()) return rec.error();
    out.push_back(std::move(*rec));
  }
  return out;
}

base::Status Catalogue::DeleteThumbnail(const base::Context& ctx, std::string_view assetID) {
  if (!validID(assetID)) return ErrInvalidRecord;
  // The number of deleted rows is not looked at, so deleting an absent asset succeeds.
  auto r = db->Exec(ctx, "DELETE FROM media_thumbnails WHERE asset_id = ?", {assetID});
  if (!r.ok()) return r.error();
  return base::Ok();
}

base::Status Catalogue::ClearThumbnails(const base::Context& ctx) {
  auto r = db->Exec(ctx, "DELETE FROM media_thumbnails");
  if (!r.ok()) return r.error();
  return base::Ok();
}

}  // namespace zelvane::catalogue
