// What the shell needs of the library that the library does not offer yet.
// Folder-selection planning: until it exists, no
// folder is reported as lying inside a storage root, and a selection keeps
// every accepted folder as its own root.
#include "app/app.h"
#include "library/roots_refresh.h"
#include "library/service.h"

namespace zelvane::app {

base::Result<std::vector<std::string>> prepareFolderSelection(library::Service&, const base::Context&,
                                                              const std::string&) {
  return base::NewError("library: folder selection planning is not available yet");
}

}  // namespace zelvane::app

namespace zelvane::app {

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
