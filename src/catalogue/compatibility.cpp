/*
 * Keeps one compatibility verdict per asset, in a row keyed by asset id whose private part is
 * sealed JSON. A write validates the record, stamps its times, encodes and seals the private part,
 * then upserts the row. A read takes the reverse path through open and decode, and checks version
 * and asset id again before it returns the record.
 */
#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/record_rows.h"
#include "catalogue/sqlite.h"
#include "catalogue/thumbnails.h"

namespace zelvane::catalogue {

namespace {

constexpr std::string_view kCompatibilityTable = "compatibility_verdicts";
constexpr std::uint16_t kVersion = 1;

// One field list drives both encode and decode, so a field added here is written and read under
// the same name.
constexpr auto compatibilityFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.Name("asset_id", p.AssetID);
  f.Text("environment_fingerprint", p.EnvironmentFingerprint);
  f.Text("probe_fingerprint", p.ProbeFingerprint);
  f.Text("route", p.Route);
  f.Text("reason", p.Reason);
  f.BoolOmit("learned_watchdog_failure", p.LearnedWatchdogFailure);
};

json::Writer encode(const CompatibilityPrivate& p) { return json::encodeFields(p, compatibilityFields); }

base::Status decode(const json::Reader& r, CompatibilityPrivate& p) {
  return json::decodeFields(r, p, compatibilityFields);
}

}  // namespace

base::Status Catalogue::PutCompatibilityVerdict(const base::Context& ctx, CompatibilityRecord record) {
  const auto& p = record.Private;
  // The asset id is held both in the row and in the sealed part, so the two must agree;
  // ProbeFingerprint and Reason may be empty.
  if (!validID(record.AssetID) || p.Version != kVersion || p.AssetID != record.AssetID ||
      p.EnvironmentFingerprint.empty() || p.Route.empty()) {
    return ErrInvalidRecord;
  }
  std::int64_t now = nowUnixMilli();
  if (record.CreatedUnixMS == 0) record.CreatedUnixMS = now;
  record.UpdatedUnixMS = now;
  auto sealed = seal(kCompatibilityTable, record.AssetID, kVersion, encode(p));
  if (!sealed.ok()) return sealed.error();
  // A conflict leaves created_ms alone: a row first put at 1000 and again at 2000 keeps created
  // 1000 and gets updated 2000, whatever CreatedUnixMS the second record carries.
  auto r = db->Exec(ctx,
                    "INSERT INTO compatibility_verdicts(asset_id, metadata_version, protected, created_ms, "
                    "updated_ms) VALUES(?, ?, ?, ?, ?) ON CONFLICT(asset_id) DO UPDATE SET "
                    "metadata_version = excluded.metadata_version, protected = excluded.protected, "
                    "updated_ms = excluded.updated_ms",
                    {record.AssetID, kVersion, *sealed, record.CreatedUnixMS, record.UpdatedUnixMS});
  if (!r.ok()) return r.error();
  return base::Ok();
}

base::Result<CompatibilityRecord> Catalogue::GetCompatibilityVerdict(const base::Context& ctx,
                                                                     std::string_view assetID) {
  if (!validID(assetID)) return ErrInvalidRecord;
  auto row = selectAssetRecordRow(ctx, *db, kCompatibilityTable, assetID);
  if (!row.ok()) {
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return row.error();
  }
  if (row->metadataVersion != kVersion) return ErrInvalidRecord;
  auto reader = open(kCompatibilityTable, assetID, kVersion, row->sealed);
  if (!reader.ok()) return ErrInvalidRecord;
  CompatibilityRecord rec;
  if (!decode(*reader, rec.Private).ok()) return ErrInvalidRecord;
  // Refuses a payload that opened and decoded but names another asset or version than its row.
  if (rec.Private.Version != kVersion || rec.Private.AssetID != assetID) return ErrInvalidRecord;
  rec.AssetID = std::string(assetID);
  rec.CreatedUnixMS = row->createdMS;
  rec.UpdatedUnixMS = row->updatedMS;
  return rec;
}

}  // namespace zelvane::catalogue
