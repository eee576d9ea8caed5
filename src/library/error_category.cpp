#include "library/error_category.h"

#include "base/context.h"
#include "base/fs.h"
#include "catalogue/errors.h"

namespace zelvane::library {

std::string errorCategory(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return "ContextError";
  if (catalogue::IsDatabaseError(err)) return "CatalogueError";
  if (base::As<base::PathError>(err)) return "FileSystemError";
  return "Error";
}

}  // namespace zelvane::library
