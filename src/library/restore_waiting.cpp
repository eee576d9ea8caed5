// The restore journals (Fast Mode and Secure Mode), the check of a restored
// file and the restore finalisation are built by their own features; until
// then each answers that restore is not available, unless a test stands in.
#include "library/restore_waiting.h"

namespace zelvane::library {

base::Result<std::string> Service::restoreFastLocked(const base::Context& ctx, const catalogue::Asset& asset) {
  if (lifecycleSeams && lifecycleSeams->restoreFast) return lifecycleSeams->restoreFast(ctx, asset);
  return ErrRestoreNotAvailable;
}

base::Result<std::string> Service::restoreSecureLocked(const base::Context& ctx, const RestoreProgressFunc& progress,
                                                       const catalogue::Asset& asset) {
  if (lifecycleSeams && lifecycleSeams->restoreSecure) return lifecycleSeams->restoreSecure(ctx, progress, asset);
  return ErrRestoreNotAvailable;
}

base::Status Service::verifyRestoredAsset(const base::Context& ctx, const std::string& rootPath,
                                          const catalogue::Asset& asset) {
  if (lifecycleSeams && lifecycleSeams->verifyRestored) return lifecycleSeams->verifyRestored(ctx, rootPath, asset);
  return ErrRestoreNotAvailable;
}

base::Status Service::finalizeRestoredAssetsLocked(const base::Context& ctx, const catalogue::StorageRoot& root,
                                                   const std::vector<catalogue::Asset>& assets, bool wholeRoot) {
  if (lifecycleSeams && lifecycleSeams->finalizeRestored) {
    return lifecycleSeams->finalizeRestored(ctx, root, assets, wholeRoot);
  }
  return ErrRestoreNotAvailable;
}

}  // namespace zelvane::library
