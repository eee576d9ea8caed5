// The two sentinel errors every catalogue store returns. Callers test for
// them through the error chain (base::Is), and ask IsDatabaseError whether
// the database itself failed.
#pragma once

#include "base/error.h"
#include "localisation/localisation.h"

namespace zelvane::catalogue {

// A record or argument that fails validation, or a stored record that does
// not decode or does not match its row.
inline const base::Error ErrInvalidRecord = localisation::Identify(
    base::NewError("catalogue: invalid record"), "errors.internal_backend.catalogue_invalid_record");

// A read of a row that does not exist, or an update that changed no row.
inline const base::Error ErrNotFound = localisation::Identify(base::NewError("catalogue: not found"),
                                                              "errors.internal_backend.catalogue_not_found");

// True when the error chain holds a failure of the database engine (as
// opposed to a record, a context or a file error).
bool IsDatabaseError(const base::Error& err);

}  // namespace zelvane::catalogue
