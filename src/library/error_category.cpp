/*
 * Reduces an error to a word that can be reported in place of its text. The category and the code
 * each come from a chain of tests where the first match wins and a general word ends the chain, so
 * reordering the tests changes results.
 */
#include "library/error_category.h"

#include <cerrno>
#include <typeinfo>

#include "base/context.h"
#include "base/fs.h"
#include "catalogue/errors.h"
#include "fastconceal/errors.h"
#include "library/errors.h"
#include "storage/storage.h"

namespace zelvane::library {

std::string errorCategory(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return "ContextError";
  if (catalogue::IsDatabaseError(err)) return "CatalogueError";
  if (base::As<base::PathError>(err)) return "FileSystemError";
  return "Error";
}

namespace {

// Not found is ENOENT or ENOTDIR (a file where a folder was expected on the
// way), wherever the system error sits in the chain.
bool notFound(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

bool accessDenied(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

}  // namespace

// Named errors are tested before errno: one matching ErrDestinationExists that also carries EACCES
// gives DESTINATION_EXISTS, not ACCESS_DENIED.
std::string safeErrorCode(const base::Error& err) {
  if (base::Is(err, fastconceal::ErrUnsupportedFormat)) return "FAST_MODE_UNSUPPORTED_FORMAT";
  if (base::Is(err, fastconceal::ErrFileChanged) || base::Is(err, ErrSourceChanged)) return "SOURCE_CHANGED";
  if (base::Is(err, ErrFastConcealPathExposed)) return "FAST_CONCEAL_VERIFICATION_FAILED";
  if (base::Is(err, storage::ErrDestinationExists)) return "DESTINATION_EXISTS";
  if (base::Is(err, ErrInsufficientSecureSpace)) return "INSUFFICIENT_SPACE";
  if (base::Is(err, ErrOriginalStorageUnavailable) || notFound(err)) return "SOURCE_UNAVAILABLE";
  if (accessDenied(err)) return "ACCESS_DENIED";
  // Cancellation comes late here but first in errorCategory: a cancelled error carrying ENOENT has
  // already left as SOURCE_UNAVAILABLE, while its category is ContextError.
  if (base::Is(err, base::ErrCanceled)) return "CANCELLED";
  return "FILE_PROCESSING_FAILED";
}

std::string errorTypeName(const base::Error& err) {
  if (!err) return "";
  const base::ErrorImpl& impl = *err.impl();
  // The spelling of this name is implementation-defined, so it must not be compared or parsed.
  return typeid(impl).name();
}

}  // namespace zelvane::library
