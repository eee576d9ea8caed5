// Opening a file or a URI with the user's default program, outside the
// window: the desktop portal first (a file goes over as an open
// descriptor, so sandboxed browsers that cannot see hidden folders still
// read it), GIO's default handler where there is no portal.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zelvane::window {

// An absolute path is opened as a file (or a folder); anything else is
// taken as a URI ("mailto:...").
base::Error OpenWithDefaultProgram(std::string_view uriOrPath);

}  // namespace zelvane::window
