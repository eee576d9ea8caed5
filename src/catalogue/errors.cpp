/*
 * Recognises engine failures by finding a sql::SqliteError in the error chain.
 */
#include "catalogue/errors.h"

#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

bool IsDatabaseError(const base::Error& err) { return base::As<sql::SqliteError>(err) != nullptr; }

}  // namespace zelvane::catalogue
