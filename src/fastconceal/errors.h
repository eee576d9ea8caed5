// The package's error values; callers test for them through the error chain.
#pragma once

#include "base/error.h"
#include "localisation/localisation.h"

namespace zelvane::fastconceal {

inline const base::Error ErrInvalidRecoveryPlan = localisation::Identify(
    base::NewError("fast conceal: invalid recovery plan"), "errors.internal_backend.fast_conceal_invalid_recovery_plan");
inline const base::Error ErrFileChanged =
    localisation::Identify(base::NewError("fast conceal: file changed"), "errors.internal_backend.fast_conceal_file_changed");
inline const base::Error ErrUnsupportedFormat = base::NewError("fast conceal: unsupported file format");

}  // namespace zelvane::fastconceal
