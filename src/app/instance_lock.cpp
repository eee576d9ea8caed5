/*
 * Makes sure the data folder exists, opens the lock file inside it and puts a write lock on the
 * whole file without waiting. The returned object owns the descriptor, so the lock lasts as long
 * as that object.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/fs.h"

namespace zelvane::app {

base::Result<InstanceLock> LockInstance(const std::string& dataFolder) {
  if (auto made = base::MakeDirs(dataFolder, 0700); !made.ok()) return made.error();
  const std::string path = base::JoinPath(dataFolder, kInstanceLockName);
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd.valid()) return base::PathErr("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("instance lock %s: not a regular file", path);
  // Zeroed because F_OFD_SETLK demands an l_pid of 0; a length of 0 reaches to the end of the
  // file.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) return base::Errorf("%w", ErrInstanceRunning);
    return base::PathErr("lock", path, errno);
  }
  return InstanceLock(std::move(fd));
}

}  // namespace zelvane::app
