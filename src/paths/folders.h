// The application's folders on Linux. The roaming application-data folder
// (the library, the placement file, the licence records) lives under
// $XDG_DATA_HOME; the local one (web-view data, help guides, media tools)
// under $XDG_CACHE_HOME. A relative value of either variable is ignored;
// without HOME the passwd entry gives the home folder.
#pragma once

#include <string>

#include "base/result.h"

namespace zelvane::paths {

// $XDG_DATA_HOME (or ~/.local/share) + "/Zelvane/QUARN1".
base::Result<std::string> ApplicationDataFolder();

// $XDG_CACHE_HOME (or ~/.cache) + "/Zelvane".
base::Result<std::string> LocalApplicationDataFolder();

}  // namespace zelvane::paths
