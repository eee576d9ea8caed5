#include "library/remote_visibility.h"

#include "catalogue/catalogue.h"
#include "library/service.h"

namespace zelvane::library {

base::Result<remoteVisibilityPolicy> Service::remoteVisibilityPolicyLocked(const base::Context& ctx) {
  if (!catalogue) return ErrProfileLocked;
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  remoteVisibilityPolicy p;
  p.allowRestricted = settings->AllowRestrictedOnConnectedDevices;
  p.generation = settings->PolicyGeneration;
  auto roots = catalogue->ListStorageRoots(ctx);
  if (!roots.ok()) return roots.error();
  for (const auto& r : *roots) {
    if (r.Restricted) p.restrictedRoots.insert(r.ID);
  }
  auto records = catalogue->ListFolderRecords(ctx);
  if (!records.ok()) return records.error();
  for (const auto& rec : *records) {
    if (rec.Private.Hidden) p.hiddenFolderRoots.insert(rec.StorageRootID);
    // Any change of a record, not only hiding, moves the generation.
    if (rec.UpdatedUnixMS > 0 && static_cast<std::uint64_t>(rec.UpdatedUnixMS) > p.generation) {
      p.generation = static_cast<std::uint64_t>(rec.UpdatedUnixMS);
    }
  }
  return p;
}

}  // namespace zelvane::library
