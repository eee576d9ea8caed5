// The library's error values that callers test for by identity.
#pragma once

#include "base/error.h"
#include "localisation/localisation.h"

namespace zelvane::library {

inline const base::Error ErrProfileLocked = localisation::Identify(
    base::NewError("library: profile is locked"), "errors.manage_media.library_profile_is_locked");

// A Family session asked for what only the Full Library may do.
inline const base::Error ErrFullScopeRequired = base::NewError("library: this action requires Full Library access");

}  // namespace zelvane::library
