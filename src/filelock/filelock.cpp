/*
 * Turns a path, or a file that is already open, into an exclusive claim through the platform
 * layer, and wraps each failure in a localised error that keeps its cause.
 */
#include "filelock/filelock.h"

#include <cerrno>

#include "base/error.h"
#include "localisation/localisation.h"
#include "platform/exclusive_open.h"

namespace zelvane::filelock {

base::Result<base::File> OpenReadWrite(const std::string& path) {
  // A system call reads a path only up to the first NUL, so such a string would name a different,
  // shorter path. It is refused before any open is tried.
  if (path.find('\0') != std::string::npos) {
    return localisation::Wrapf("errors.internal_backend.file_lock_path_w", "file lock: path: %w",
                               base::SyscallErr("open", EINVAL));
  }
  // Never resolved against the working folder.
  if (path.empty() || path.front() != '/') {
    return localisation::Wrapf("errors.internal_backend.file_lock_path_w", "file lock: path: %w", ErrPathNotAbsolute);
  }
  auto f = platform::OpenExclusive(path);
  if (!f.ok()) {
    return localisation::Wrapf("errors.internal_backend.file_lock_exclusive_open_w", "file lock: exclusive open: %w",
                               f.error());
  }
  return std::move(*f);
}

base::Status ClaimReadWrite(const base::File& file) {
  // There is no path to check here; a refusal carries the same key as a failed open, so callers
  // handle both alike.
  if (auto st = platform::ClaimExclusive(file); !st.ok()) {
    return localisation::Wrapf("errors.internal_backend.file_lock_exclusive_open_w", "file lock: exclusive open: %w",
                               st.error());
  }
  return base::Ok();
}

}  // namespace zelvane::filelock
