#include "platform/exclusive_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "platform/confine.h"

namespace zelvane::platform {

base::Result<base::File> OpenExclusive(const std::string& path) {
  // Never resolved against the working folder.
  if (path.empty() || path.front() != '/') return base::Errorf("open %q: %w", path, ErrNotAbsolute);
  int fd;
  do {
    // O_NOCTTY: a terminal named by mistake is refused below and must not
    // become our controlling terminal on the way.
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathErr("open", path, errno);
  base::File file(base::Fd(fd), path);
  if (auto st = ClaimExclusive(file); !st.ok()) return st.error();
  return file;
}

base::Status ClaimExclusive(const base::File& file) {
  const int fd = file.fd();
  const std::string& path = file.name();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("open %s: %w", path, ErrNotRegular);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);

  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    int e = errno;
    if (e == EACCES) e = EAGAIN;
    return base::PathErr("lock", path, e);
  }

  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN || errno == EBUSY) {
    return base::PathErr("lease", path, EAGAIN);
  }
  // Any other refusal (not the owner, no lease support) leaves the check
  // undone; the lock above still stands.
  return base::Ok();
}

}  // namespace zelvane::platform
