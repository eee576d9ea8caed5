// The application's folders on Linux, as the paths package finds them (the
// media tools of the thumbnail package live there too).
#pragma once

#include <string>

#include "base/result.h"

namespace zelvane::app {

// $XDG_DATA_HOME (or ~/.local/share) + "/Zelvane/QUARN1".
base::Result<std::string> ApplicationDataFolder();

// $XDG_CACHE_HOME (or ~/.cache) + "/Zelvane".
base::Result<std::string> LocalApplicationDataFolder();

}  // namespace zelvane::app
