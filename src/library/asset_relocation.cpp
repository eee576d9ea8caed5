// Asset relocation on the library's side: the catalogue re-points the
// asset at its found file, once no unfinished work names it.
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "library/errors.h"
#include "library/lifecycle_runner.h"
#include "library/service.h"

namespace zelvane::library {

base::Status Service::relocateProtectedAssetLocked(const base::Context& ctx, std::string_view assetID,
                                                   std::string_view fromRootID, std::string_view protectedRelative,
                                                   const catalogue::StorageRoot& destination) {
  if (!catalogue) return ErrProfileLocked;
  // A journal that names the asset still works on its old place: a
  // "pending" asset made active here would show an item whose journal may
  // yet fail it, and a resume would look for its files under the old root.
  auto jobs = catalogue->ListIncompleteJobs(ctx);
  if (!jobs.ok()) return jobs.error();
  auto operations = catalogue->ListIncompleteOperations(ctx);
  if (!operations.ok()) return operations.error();
  if (namedByWork(assetID, *jobs, *operations)) return catalogue::ErrInvalidRecord;
  return catalogue->RelocateProtectedAsset(ctx, assetID, fromRootID, protectedRelative, destination);
}

}  // namespace zelvane::library
