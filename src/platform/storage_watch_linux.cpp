#include "platform/storage_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/file.h"
#include "platform/confine.h"
#include "platform/context_wake.h"

namespace zelvane::platform {

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_ONLYDIR;
constexpr std::size_t kBufferSize = 32768;

base::Status limitOr(const char* op, const std::string& path, int err) {
  if (err == ENOSPC || err == EMFILE) return base::Status(ErrWatchLimit);
  return base::Status(base::PathErr(op, path, err));
}

// Adds a watch for every folder of the tree. Each watch is added on the
// procfs name of the folder's own descriptor, never by path, so a folder
// swapped for a link after it was opened cannot redirect the watch.
base::Status watchTree(int inotifyFd, const ConfinedRoot& root, const WatchSeams& seams) {
  std::vector<std::string> pending{""};
  bool first = true;
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    auto dir = root.OpenDir(rel);
    if (!dir.ok()) {
      if (first) return dir.error();
      continue;  // gone or swapped for a link meanwhile: not watched
    }
    std::string procName = "/proc/self/fd/" + std::to_string(dir->fd());
    if (seams.addWatch(inotifyFd, procName.c_str(), kEvents) < 0) {
      int err = errno;
      if (err == ENOSPC || first) return limitOr("inotify_add_watch", dir->path(), err);
      continue;
    }
    first = false;
    auto names = dir->Names();
    if (!names.ok()) continue;
    for (const auto& name : *names) {
      auto info = dir->Lstat(name);
      if (!info.ok() || !info->IsDir()) continue;
      pending.push_back(rel.empty() ? name : rel + "/" + name);
    }
  }
  return {};
}

}  // namespace

base::Status Watch(const base::Context& ctx, const std::string& rootPath, const WatchSeams* given) {
  WatchSeams seams;
  seams.init = given && given->init ? given->init : [](int flags) { return ::inotify_init1(flags); };
  seams.addWatch = given && given->addWatch ? given->addWatch
                                            : [](int fd, const char* p, std::uint32_t m) {
                                                return ::inotify_add_watch(fd, p, m);
                                              };
  if (auto err = ctx.Err()) return base::Status(err);
  auto root = ConfinedRoot::Open(rootPath);
  if (!root.ok()) return base::Status(root.error());
  base::Fd inotifyFd(seams.init(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotifyFd.valid()) return limitOr("inotify_init1", rootPath, errno);
  if (auto st = watchTree(inotifyFd.get(), *root, seams); !st.ok()) return st;

  // Ends the poll below when the caller's context ends.
  ContextWake wake(ctx);
  if (!wake.valid()) return base::Status(base::SyscallErr("eventfd", errno));

  alignas(inotify_event) char buf[kBufferSize];
  for (;;) {
    pollfd fds[2] = {{inotifyFd.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Status(base::SyscallErr("poll", errno));
    }
    if (auto err = ctx.Err()) return base::Status(err);
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = ::read(inotifyFd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return base::Status(base::SyscallErr("read inotify", errno));
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->mask & IN_Q_OVERFLOW) return base::Status(ErrEmptyChangeNotification);
      // IN_IGNORED alone follows a watch's removal, which its own event
      // (a folder deleted or moved) already reported.
      if (e->mask & (kEvents & ~IN_ONLYDIR)) return {};
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

}  // namespace zelvane::platform
