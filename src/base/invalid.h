// The platform's invalid-argument error, for an argument that names
// something of the wrong kind (an empty or irregular file where media is
// expected). Kept apart from error.h so that adding it rebuilt nothing else.
#pragma once

#include "base/error.h"

namespace zelvane::base {

inline const Error ErrInvalid = NewError("invalid argument");

}  // namespace zelvane::base
