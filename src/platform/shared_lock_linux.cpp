/*
 * Takes an open-file-description read lock on a whole file without waiting, and returns a conflict
 * or failure as a path error.
 */
#include "platform/shared_lock.h"

#include <fcntl.h>

#include <cerrno>

namespace zelvane::platform {

base::Status HoldSharedLock(int fd, const std::string& path) {
  struct flock lk {};
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    int e = errno;
    // POSIX allows either code for a conflict; callers see just one.
    if (e == EACCES) e = EAGAIN;
    return base::PathErr("lock", path, e);
  }
  return base::Ok();
}

}  // namespace zelvane::platform
