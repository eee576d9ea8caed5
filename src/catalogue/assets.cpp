#include "catalogue/assets.h"

#include "base/format.h"
#include "catalogue/asset_codec.h"
#include "catalogue/catalogue.h"
#include "catalogue/list_ids.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

namespace {
constexpr std::string_view kTable = "assets";
}  // namespace

bool validAssetState(std::string_view state) {
  for (std::string_view s :
       {kAssetPending, kAssetEncrypted, kAssetConcealed, kAssetHidden, kAssetRestored, kAssetMissing, kAssetError}) {
    if (state == s) return true;
  }
  return false;
}

bool validAsset(const Asset& a) {
  return validID(a.ID) && validID(a.StorageRootID) && validOpaqueBasename(a.OpaqueBasename) && a.FormatVersion != 0 &&
         a.MetadataVersion != 0 && validAssetState(a.State) && a.Private.Version != 0 &&
         !a.Private.OriginalName.empty() && !a.Private.RelativePath.empty();
}

base::Status Catalogue::putAssetOn(const base::Context& ctx, sql::Conn& conn, Asset asset) {
  if (!validAsset(asset)) return ErrInvalidRecord;
  std::int64_t now = nowUnixMilli();
  if (asset.CreatedUnixMS == 0) asset.CreatedUnixMS = now;
  if (asset.UpdatedUnixMS == 0) asset.UpdatedUnixMS = now;
  auto sealed = seal(kTable, asset.ID, asset.MetadataVersion, encodeAssetPrivate(asset.Private));
  if (!sealed.ok()) return sealed.error();
  auto r = conn.Exec(ctx,
                     "INSERT INTO assets(id, format_version, metadata_version, state, storage_root_id, "
                     "opaque_basename, protected, created_ms, updated_ms) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT(id) DO UPDATE SET format_version = excluded.format_version, "
                     "metadata_version = excluded.metadata_version, state = excluded.state, "
                     "storage_root_id = excluded.storage_root_id, opaque_basename = excluded.opaque_basename, "
                     "protected = excluded.protected, updated_ms = excluded.updated_ms",
                     {asset.ID, asset.FormatVersion, asset.MetadataVersion, asset.State, asset.StorageRootID,
                      asset.OpaqueBasename, *sealed, asset.CreatedUnixMS, asset.UpdatedUnixMS});
  if (!r.ok()) return base::Errorf("catalogue: put asset: %w", r.error());
  return base::Ok();
}

base::Status Catalogue::PutAsset(const base::Context& ctx, Asset asset) { return putAssetOn(ctx, *db, std::move(asset)); }

base::Result<Asset> Catalogue::getAssetOn(const base::Context& ctx, sql::Conn& conn, std::string_view id) {
  auto row = conn.QueryRow(ctx,
                           "SELECT format_version, metadata_version, state, storage_root_id, opaque_basename, "
                           "protected, created_ms, updated_ms FROM assets WHERE id = ?",
                           {id});
  if (!row.ok()) {
    if (base::Is(row.error(), sql::ErrNoRows)) return ErrNotFound;
    return base::Errorf("catalogue: get asset: %w", row.error());
  }
  Asset a;
  a.ID = std::string(id);
  auto wrap = [](const base::Error& e) { return base::Errorf("catalogue: get asset: %w", e); };
  auto formatVersion = row->Uint16(0);
  if (!formatVersion.ok()) return wrap(formatVersion.error());
  auto metadataVersion = row->Uint16(1);
  if (!metadataVersion.ok()) return wrap(metadataVersion.error());
  auto state = row->Text(2);
  if (!state.ok()) return wrap(state.error());
  auto rootID = row->Text(3);
  if (!rootID.ok()) return wrap(rootID.error());
  auto basename = row->Text(4);
  if (!basename.ok()) return wrap(basename.error());
  auto sealed = row->Blob(5);
  if (!sealed.ok()) return wrap(sealed.error());
  auto created = row->Int64(6);
  if (!created.ok()) return wrap(created.error());
  auto updated = row->Int64(7);
  if (!updated.ok()) return wrap(updated.error());

  if (!validAssetState(*state)) return ErrInvalidRecord;
  auto reader = open(kTable, id, *metadataVersion, *sealed);
  if (!reader.ok()) return reader.error();
  ZV_TRY(decodeAssetPrivate(*reader, a.Private));
  if (a.Private.Version != *metadataVersion) return ErrInvalidRecord;

  a.FormatVersion = *formatVersion;
  a.MetadataVersion = *metadataVersion;
  a.State = std::move(*state);
  a.StorageRootID = std::move(*rootID);
  a.OpaqueBasename = std::move(*basename);
  a.CreatedUnixMS = *created;
  a.UpdatedUnixMS = *updated;
  return a;
}

base::Result<Asset> Catalogue::GetAsset(const base::Context& ctx, std::string_view id) {
  return getAssetOn(ctx, *db, id);
}

namespace {
const IDListErrors kAssetListErrors{"catalogue: list assets: %w", "catalogue: scan asset id: %w",
                                    "catalogue: list asset rows: %w"};
}  // namespace

base::Result<std::vector<Asset>> Catalogue::ListAssets(const base::Context& ctx) {
  return assetsListed(ctx, readIDs(ctx, *db, "SELECT id FROM assets ORDER BY created_ms, id", &kAssetListErrors));
}

base::Result<std::vector<Asset>> Catalogue::ListAssetsOfRoot(const base::Context& ctx, std::string_view rootID) {
  return assetsListed(ctx, readIDs(ctx, *db, "SELECT id FROM assets WHERE storage_root_id = ? ORDER BY created_ms, id",
                                   &kAssetListErrors, {rootID}));
}

base::Result<std::vector<Asset>> Catalogue::assetsListed(const base::Context& ctx,
                                                          base::Result<std::vector<std::string>> ids) {
  if (!ids.ok()) return ids.error();
  std::vector<Asset> assets;
  assets.reserve(ids->size());
  for (const auto& id : *ids) {
    auto a = GetAsset(ctx, id);
    if (!a.ok()) return a.error();
    assets.push_back(std::move(*a));
  }
  return assets;
}

}  // namespace zelvane::catalogue
