/*
 * Writes assets to the assets table and reads them back, keeping the private part of an asset as
 * one sealed blob beside plain columns. A write runs validAsset, fills in zero times, seals the
 * private part and then upserts the row; a single put, a put with a chosen durability and a batch
 * share those steps. A read goes the other way in assetFromRow, which checks the plain columns,
 * opens the blob and cross-checks its version. Single reads and lists both end there, so a change
 * to the column order or to the sealing inputs has to be made on both sides.
 */
#include <unordered_map>

#include "catalogue/assets.h"

#include "base/format.h"
#include "catalogue/asset_codec.h"
#include "catalogue/catalogue.h"
#include "catalogue/open_rows.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {
constexpr std::string_view kAssetsTable = "assets";
}  // namespace

// The match is exact and case-sensitive, so "Hidden" and an empty text are both refused. A new
// state constant has to join this list too, or rows that carry it can be neither written nor read.
bool validAssetState(std::string_view state) {
  for (std::string_view s :
       {kAssetPending, kAssetEncrypted, kAssetConcealed, kAssetHidden, kAssetRestored, kAssetMissing, kAssetError}) {
    if (state == s) return true;
  }
  return false;
}

// Times are not checked, because zero is a legal input that sealAssetForPut replaces.
// Private.Version need only be non-zero here, but assetFromRow later requires it to equal
// MetadataVersion, so a caller sets the two together.
bool validAsset(const Asset& a) {
  return validID(a.ID) && validID(a.StorageRootID) && validOpaqueBasename(a.OpaqueBasename) && a.FormatVersion != 0 &&
         a.MetadataVersion != 0 && validAssetState(a.State) && a.Private.Version != 0 &&
         !a.Private.OriginalName.empty() && !a.Private.RelativePath.empty();
}

namespace {
// created_ms is missing from the update list on purpose: when the id already exists, the row keeps
// the creation time of its first insert whatever the new asset says. The other columns take the
// new values.
constexpr std::string_view kUpsertAsset =
    "INSERT INTO assets(id, format_version, metadata_version, state, storage_root_id, "
    "opaque_basename, protected, created_ms, updated_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET format_version = excluded.format_version, "
    "metadata_version = excluded.metadata_version, state = excluded.state, "
    "storage_root_id = excluded.storage_root_id, opaque_basename = excluded.opaque_basename, "
    "protected = excluded.protected, updated_ms = excluded.updated_ms";
}  // namespace

// Changes the asset it is given: zero times become the current time, and upsertAsset must then
// bind that same object. Validation comes first, so an invalid asset is neither stamped nor
// sealed.
base::Result<base::Bytes> Catalogue::sealAssetForPut(Asset& asset) {
  if (!validAsset(asset)) return ErrInvalidRecord;
  std::int64_t now = nowUnixMilli();
  if (asset.CreatedUnixMS == 0) asset.CreatedUnixMS = now;
  if (asset.UpdatedUnixMS == 0) asset.UpdatedUnixMS = now;
  // Table name, ID and metadata version go into the seal along with the record. assetFromRow has
  // to pass the same three to open it, so none of them can be changed in a row without sealing
  // again.
  return seal(kAssetsTable, asset.ID, asset.MetadataVersion, encodeAssetPrivate(asset.Private));
}

namespace {
// Takes any sql::Conn, so the same statement serves the bare database and an open transaction. The
// arguments follow the nine columns of kUpsertAsset by position.
base::Status upsertAsset(const base::Context& ctx, sql::Conn& conn, const Asset& asset, const base::Bytes& sealed) {
  auto r = conn.Exec(ctx, kUpsertAsset,
                     {asset.ID, asset.FormatVersion, asset.MetadataVersion, asset.State, asset.StorageRootID,
                      asset.OpaqueBasename, sealed, asset.CreatedUnixMS, asset.UpdatedUnixMS});
  if (!r.ok()) return base::Errorf("catalogue: put asset: %w", r.error());
  return base::Ok();
}
}  // namespace

// The asset comes by value because sealing fills in its times; the caller's own object keeps its
// zeros.
base::Status Catalogue::putAssetOn(const base::Context& ctx, sql::Conn& conn, Asset asset) {
  auto sealed = sealAssetForPut(asset);
  if (!sealed.ok()) return sealed.error();
  return upsertAsset(ctx, conn, asset, *sealed);
}

// Everything is sealed before the transaction begins, so one invalid asset fails the whole batch
// before a statement has run, and no transaction is held open during the encryption. An upsert
// that fails returns before Commit.
base::Status Catalogue::PutAssets(const base::Context& ctx, std::vector<Asset> assets) {
  if (assets.empty()) return base::Ok();
  std::vector<base::Bytes> sealed;
  sealed.reserve(assets.size());
  for (Asset& asset : assets) {
    auto s = sealAssetForPut(asset);
    if (!s.ok()) return s.error();
    sealed.push_back(std::move(*s));
  }
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return base::Errorf("catalogue: put asset: %w", tx.error());
  // sealed[i] belongs to assets[i]; both vectors keep the input order.
  for (std::size_t i = 0; i < assets.size(); ++i) ZV_TRY(upsertAsset(ctx, *tx, assets[i], sealed[i]));
  if (auto st = tx->Commit(ctx); !st.ok()) return base::Errorf("catalogue: put asset: %w", st.error());
  return base::Ok();
}

base::Status Catalogue::PutAsset(const base::Context& ctx, Asset asset) { return putAssetOn(ctx, *db, std::move(asset)); }

// Flushed takes the plain path above. Another durability needs an explicit transaction, since it
// is passed to Begin.
base::Status Catalogue::PutAsset(const base::Context& ctx, Asset asset, Durability durability) {
  if (durability == Durability::Flushed) return PutAsset(ctx, std::move(asset));
  auto tx = db->Begin(ctx, durability);
  if (!tx.ok()) return base::Errorf("catalogue: put asset: %w", tx.error());
  ZV_TRY(putAssetOn(ctx, *tx, std::move(asset)));
  if (auto st = tx->Commit(ctx); !st.ok()) return base::Errorf("catalogue: put asset: %w", st.error());
  return base::Ok();
}

namespace {
// The order fixes the indexes 0 to 8 that assetFromRow reads, and the 7 and 0 that assetsSelected
// passes for sorting. Append new columns at the end, or change all of them together.
constexpr std::string_view kAssetColumns =
    "id, format_version, metadata_version, state, storage_root_id, opaque_basename, protected, created_ms, updated_ms";
}  // namespace

// Works with a RecordOpener lent by a list read, or with the catalogue's own open when opener is
// null. A column that cannot be read as its type gets the "get asset" prefix, while a readable but
// inconsistent row gives ErrInvalidRecord.
base::Result<Asset> Catalogue::assetFromRow(const sql::RowView& row, RecordOpener* opener) {
  auto wrap = [](const base::Error& e) { return base::Errorf("catalogue: get asset: %w", e); };
  auto id = row.Text(0);
  if (!id.ok()) return wrap(id.error());
  auto formatVersion = row.Uint16(1);
  if (!formatVersion.ok()) return wrap(formatVersion.error());
  auto metadataVersion = row.Uint16(2);
  if (!metadataVersion.ok()) return wrap(metadataVersion.error());
  auto state = row.Text(3);
  if (!state.ok()) return wrap(state.error());
  auto rootID = row.Text(4);
  if (!rootID.ok()) return wrap(rootID.error());
  auto basename = row.Text(5);
  if (!basename.ok()) return wrap(basename.error());
  auto sealed = row.Blob(6);
  if (!sealed.ok()) return wrap(sealed.error());
  auto created = row.Int64(7);
  if (!created.ok()) return wrap(created.error());
  auto updated = row.Int64(8);
  if (!updated.ok()) return wrap(updated.error());

  if (!validAssetState(*state)) return ErrInvalidRecord;
  Asset a;
  // The ID and version come from the row itself, so a blob copied in from another row does not
  // open here.
  auto reader = opener ? opener->Open(kAssetsTable, *id, *metadataVersion, *sealed) : open(kAssetsTable, *id, *metadataVersion, *sealed);
  if (!reader.ok()) return reader.error();
  ZV_TRY(decodeAssetPrivate(*reader, a.Private));
  // The version is stored twice, in the plain column and inside the sealed record. A record sealed
  // with column version 2 but saying 1 inside opens correctly and is refused by this comparison.
  if (a.Private.Version != *metadataVersion) return ErrInvalidRecord;

  a.ID = *id;
  a.FormatVersion = *formatVersion;
  a.MetadataVersion = *metadataVersion;
  a.State = *state;
  a.StorageRootID = *rootID;
  a.OpaqueBasename = *basename;
  a.CreatedUnixMS = *created;
  a.UpdatedUnixMS = *updated;
  return a;
}

base::Result<Asset> Catalogue::getAssetOn(const base::Context& ctx, sql::Conn& conn, std::string_view id) {
  auto row = conn.QueryRow(ctx, "SELECT " + std::string(kAssetColumns) + " FROM assets WHERE id = ?", {id});
  if (!row.ok()) {
    // A missing row becomes ErrNotFound, which callers can tell apart from a database failure.
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return base::Errorf("catalogue: get asset: %w", row.error());
  }
  // RowView gets a pointer and a length into this vector, so the vector has to stay in a local
  // until assetFromRow has returned.
  const std::vector<sql::ValueView> views = row->Views();
  return assetFromRow(sql::RowView(views.data(), views.size()));
}

base::Result<Asset> Catalogue::GetAsset(const base::Context& ctx, std::string_view id) {
  return getAssetOn(ctx, *db, id);
}

base::Result<std::vector<Asset>> Catalogue::ListAssets(const base::Context& ctx) {
  return assetsSelected(ctx, "");
}

base::Result<std::vector<Asset>> Catalogue::ListAssetsOfRoot(const base::Context& ctx, std::string_view rootID) {
  // assetsSelected takes an empty root ID to mean no filter. Without this line, asking for the
  // assets of an empty root would list the assets of all roots.
  if (rootID.empty()) return std::vector<Asset>{};
  return assetsSelected(ctx, rootID);
}

base::Result<std::vector<Asset>> Catalogue::assetsSelected(const base::Context& ctx, std::string_view rootID,
                                                           bool otherRoots) {
  // One statement for the whole list; its rows are opened as they come.
  const std::string fromWhere = std::string("FROM assets ") +
                                (rootID.empty() ? "" : otherRoots ? "WHERE storage_root_id != ?1 " : "WHERE storage_root_id = ?1 ");
  // The numbered ?1 lets the condition occur more than once in the statement and still take one
  // argument, as fromWhere also goes into rowCountColumn. That extra column follows the nine named
  // ones and leaves their indexes alone. With an empty root ID there is no condition, so no
  // argument is bound and otherRoots has no effect.
  auto rows = db->Query(ctx,
                        "SELECT " + std::string(kAssetColumns) + rowCountColumn(fromWhere) + " " + fromWhere,
                        rootID.empty() ? sql::Args{} : sql::Args{rootID});
  if (!rows.ok()) return base::Errorf("catalogue: list assets: %w", rows.error());
  // The statement has no ORDER BY. The last two arguments name created_ms (7) and id (0) as the
  // sort columns, which gives creation order with ties broken by ID.
  return openRowsInBatches<Asset>(
      *rows, key, [this](RecordOpener& opener, const sql::RowView& r) { return assetFromRow(r, &opener); },
      [](const base::Error& err) { return base::Errorf("catalogue: list asset rows: %w", err); }, 7, 0);
}

// Reads two plain columns and opens no sealed record, so it costs far less than ListAssets. The
// states come back as stored, without passing through validAssetState.
base::Result<std::unordered_map<std::string, std::string>> Catalogue::ListAssetStates(const base::Context& ctx) {
  auto rows = db->Query(ctx, "SELECT id, state FROM assets");
  if (!rows.ok()) return base::Errorf("catalogue: list asset states: %w", rows.error());
  std::unordered_map<std::string, std::string> out;
  for (;;) {
    auto next = rows->Next();
    if (!next.ok()) return base::Errorf("catalogue: list asset states: %w", next.error());
    if (!*next) break;
    auto id = rows->Text(0);
    auto state = rows->Text(1);
    if (!id.ok() || !state.ok()) return ErrInvalidRecord;
    out.emplace(std::move(*id), std::move(*state));
  }
  return out;
}

}  // namespace zelvane::catalogue
