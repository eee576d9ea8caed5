// A short, stable word for the family of an error, for diagnostics that
// must not carry the error's text (it may hold a path or a name).
#pragma once

#include <string>

#include "base/error.h"

namespace zelvane::library {

// "ContextError", "CatalogueError", "FileSystemError" or "Error".
std::string errorCategory(const base::Error& err);

}  // namespace zelvane::library
