// A short, stable word for the family of an error, for diagnostics that
// must not carry the error's text (it may hold a path or a name).
#pragma once

#include <string>

#include "base/error.h"

namespace zelvane::library {

// "ContextError", "CatalogueError", "FileSystemError" or "Error".
std::string errorCategory(const base::Error& err);

// The stable upper-case reason code of an item that failed in a protection
// or restore run, a folder record or a clean-up: "FAST_MODE_UNSUPPORTED_FORMAT",
// "SOURCE_CHANGED", "FAST_CONCEAL_VERIFICATION_FAILED", "DESTINATION_EXISTS",
// "INSUFFICIENT_SPACE", "SOURCE_UNAVAILABLE" (also ENOENT and ENOTDIR),
// "ACCESS_DENIED" (EACCES, EPERM), "CANCELLED" (the context's cancellation;
// an expired deadline is not one) or "FILE_PROCESSING_FAILED".
std::string safeErrorCode(const base::Error& err);

// The name of the error's own concrete type, for diagnostics only; empty
// for no error.
std::string errorTypeName(const base::Error& err);

}  // namespace zelvane::library
