/*
 * Asks the system how many bytes are free where a path lies, checking the path before the call and
 * wrapping each failure with the step that failed.
 */
#include "workspace/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "base/error.h"
#include "base/format.h"
#include "base/fs.h"

namespace zelvane::workspace {

base::Result<std::uint64_t> FreeSpace(const std::string& path) {
  auto abs = base::Absolute(path);
  if (!abs.ok()) return base::Errorf("workspace: resolve destination: %w", abs.error());
  // A NUL byte cannot reach the system call: the path would be cut short.
  if (abs->find('\0') != std::string::npos) {
    return base::Errorf("workspace: encode destination: %w", base::NewError("path contains a NUL byte"));
  }
  struct statvfs st {};
  int rc;
  // A signal can interrupt the call on some file systems; that is no failure, so it is asked
  // again.
  do {
    rc = ::statvfs(abs->c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Errorf("workspace: inspect free space: %w", base::PathErr("statvfs", *abs, errno));
  std::uint64_t free = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize),
                             &free)) {
    // A product past 64 bits becomes the largest value, since a wrapped one could report a huge
    // volume as nearly full. Ordinarily 1000 blocks of 4096 give 4096000.
    free = std::numeric_limits<std::uint64_t>::max();
  }
  return free;
}

}  // namespace zelvane::workspace
