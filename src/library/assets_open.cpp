// Reading a Secure Mode item: the one way to its plaintext. The shared
// lease, not the main lock, keeps the object from being replaced while it
// is read, since playback and remote streams read long after mu is gone.
#include "catalogue/catalogue.h"
#include "cryptofile/reader.h"
#include "library/assets_open.h"
#include "library/leases.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "storage/storage.h"

namespace zelvane::library {

namespace {

const base::Error ErrNotSecureMode = base::NewError("library: asset is not Secure Mode");

}  // namespace

base::Result<Service::openedAsset> Service::openAsset(const base::Context& ctx, std::string_view id) {
  if (!catalogue) return ErrProfileLocked;
  ZV_TRY(requireVisibleLocked(ctx, id));
  return openAssetInAnyScope(ctx, id);
}

base::Result<Service::openedAsset> Service::openAssetInAnyScope(const base::Context& ctx, std::string_view id) {
  if (!catalogue) return ErrProfileLocked;
  // A key conversion holds an asset's replacement lease while it waits for
  // mu, so waiting here for a shared lease with mu held could deadlock with
  // it: the lease is taken only when it is free at once.
  std::shared_ptr<base::Closer> lease = mediaLeases->tryAcquireRead(id);
  if (!lease) return ErrMediaTemporarilyUnavailable;
  // From here every failure releases the lease (the closer's destructor,
  // when nothing holds it any more) and every handle opened so far.
  auto asset = catalogue->GetAsset(ctx, id);
  if (!asset.ok()) return asset.error();
  auto root = catalogue->GetStorageRoot(ctx, asset->StorageRootID);
  if (!root.ok()) return root.error();
  auto store = storage::NewLocalFileStorage(root->Path);
  if (!store.ok()) return store.error();
  if (asset->Private.ProtectionMode == "fast") return ErrNotSecureMode;

  auto opened = store->OpenRead(protectedRelativeForAsset(*asset));
  if (!opened.ok()) return opened.error();
  auto handle = std::make_shared<base::File>(std::move(*opened));
  auto size = handle->Size();
  if (!size.ok()) return size.error();
  auto file = openProtectedWithKeyRing(ctx, handle.get(), *size, asset->ID);
  if (!file.ok()) return file.error();

  openedAsset out;
  out.file = std::shared_ptr<cryptofile::File>(std::move(file->file));
  out.closers = {out.file, handle, std::move(lease)};
  out.asset = std::move(*asset);
  out.root = std::move(*root);
  return out;
}

}  // namespace zelvane::library
