// What the shell needs of the library, in the forms the shell uses: some
// stand in for calls the library does not offer yet.
#include "app/app.h"
#include "library/folder_selection.h"
#include "library/service.h"

namespace zelvane::app {

base::Result<std::vector<std::string>> prepareFolderSelection(library::Service& svc, const base::Context& ctx,
                                                              const std::string& folder) {
  auto resolved = svc.PrepareFolderSelection(ctx, {folder});
  if (!resolved.ok()) return resolved.error();
  return resolved->Roots;
}

}  // namespace zelvane::app
