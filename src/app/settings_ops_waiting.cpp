// The library's folder-selection planning is not built yet: until it is, no
// folder is reported as lying inside a storage root, and a selection keeps
// every accepted folder as its own root.
#include "app/app.h"
#include "library/service.h"

namespace zelvane::app {

base::Result<std::vector<std::string>> prepareFolderSelection(library::Service&, const base::Context&,
                                                              const std::string&) {
  return base::NewError("library: folder selection planning is not available yet");
}

}  // namespace zelvane::app
