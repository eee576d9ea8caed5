// Restore finalisation: what the library forgets once restored media is
// back as plain files, and the clean-up of the emptied hidden stores.
#pragma once

#include <string>
#include <vector>

#include "catalogue/assets.h"

namespace zelvane::library {

// True when at least one store folder of the assets was seen and none is
// left (each examined without following links); a store that still
// exists, cannot be examined or cannot be confined answers false.
bool obsoleteProtectedStoresRemoved(const std::string& rootPath, const std::vector<catalogue::Asset>& assets);

}  // namespace zelvane::library
