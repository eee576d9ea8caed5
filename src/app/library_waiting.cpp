// What the shell needs of the library, in the forms the shell uses: some
// stand in for calls the library does not offer yet.
#include "app/app.h"
#include "library/folder_selection.h"
#include "library/roots_refresh.h"
#include "library/service.h"

namespace zelvane::app {

base::Result<std::vector<std::string>> prepareFolderSelection(library::Service& svc, const base::Context& ctx,
                                                              const std::string& folder) {
  auto resolved = svc.PrepareFolderSelection(ctx, {folder});
  if (!resolved.ok()) return resolved.error();
  return resolved->Roots;
}

// Until the library probes locations itself: the availability pass it runs
// after start-up, then the views it wrote.
base::Result<std::vector<library::FolderView>> probeStorageLocations(library::Service& svc, const base::Context& ctx) {
  auto pass = svc.RefreshStorageAvailability(ctx);
  if (pass.err) return pass.err;
  return svc.ListFolderViews(ctx);
}

// Until the library reconciles one root: that root's refresh.
base::Status reconcileStorageRoot(library::Service& svc, const base::Context& ctx, const std::string& rootID) {
  auto r = svc.RefreshRoot(ctx, rootID);
  if (r.err) return r.err;
  return {};
}

}  // namespace zelvane::app
