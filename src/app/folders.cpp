/*
 * Both functions forward unchanged to the paths package, errors included, so app code depends on
 * this header alone.
 */
#include "app/folders.h"

#include "paths/folders.h"

namespace zelvane::app {

base::Result<std::string> ApplicationDataFolder() { return paths::ApplicationDataFolder(); }

base::Result<std::string> LocalApplicationDataFolder() { return paths::LocalApplicationDataFolder(); }

}  // namespace zelvane::app
