#include "platform/mount_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "platform/context_wake.h"

namespace zelvane::platform {

base::Status WatchMounts(const base::Context& ctx, const std::function<void()>& changed,
                         const std::string& mountInfo) {
  if (auto err = ctx.Err()) return base::Status(err);
  // The open itself records the table's present state: only changes after
  // it are signalled.
  base::Fd table(::open(mountInfo.c_str(), O_RDONLY | O_CLOEXEC));
  if (!table.valid()) return base::Status(base::PathErr("open", mountInfo, errno));
  // Ends the poll below when the caller's context ends.
  ContextWake wake(ctx);
  if (!wake.valid()) return base::Status(base::SyscallErr("eventfd", errno));

  for (;;) {
    pollfd fds[2] = {{table.get(), POLLPRI, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Status(base::SyscallErr("poll", errno));
    }
    if (auto err = ctx.Err()) return base::Status(err);
    if (fds[0].revents & POLLNVAL) return base::Status(base::PathErr("poll", mountInfo, EBADF));
    // The kernel reports a change as POLLPRI together with POLLERR; the
    // next poll waits for the change after it.
    if (fds[0].revents & (POLLPRI | POLLERR)) changed();
  }
}

}  // namespace zelvane::platform
