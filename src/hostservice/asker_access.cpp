/*
 * Answers access questions through a forked child that has taken on the user's ids. Start looks up
 * the groups, makes a socket pair and forks; the child then loops in serve, while the parent sends
 * one packet per question and waits for one int in return. An answer carries no mark of its
 * question, so calls on one object have to take turns. Closing the parent's socket is what tells
 * the child to end.
 */
#include "hostservice/asker_access.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error.h"

namespace zelvane::hostservice {
namespace {

// The child: drops to the user, then answers one request per packet
// ("p" path or "f" with a descriptor, the mode's byte, the path) with the
// errno of the check. Only system calls once forked.
[[noreturn]] void serve(int sock, uid_t uid, gid_t gid, const gid_t* groups, int groupCount) {
  // The uid goes last, because setgroups and setresgid need the privilege that is given up with
  // it. Real, effective and saved ids are all set, so the child cannot switch back.
  if (::setgroups(static_cast<size_t>(groupCount), groups) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    ::_exit(1);
  }
  // Room for the kind, the mode, a path of PATH_MAX bytes and a final NUL; the receive length
  // below leaves that last byte free.
  static char buf[PATH_MAX + 3];
  for (;;) {
    char control[CMSG_SPACE(sizeof(int))];
    iovec iov{buf, sizeof buf - 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ::_exit(0);
    }
    int fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    int answer = EINVAL;
    if (n >= 2) {
      // The packet carries no terminator, and faccessat needs one.
      buf[n] = '\0';
      const int mode = buf[1];
      int r = -1;
      if (buf[0] == 'p') {
        r = ::faccessat(AT_FDCWD, buf + 2, mode, AT_EACCESS);
      } else if (buf[0] == 'f' && fd >= 0) {
        // With AT_EMPTY_PATH the empty name means the object fd is open on, so no folder on a path
        // is searched.
        r = ::faccessat(fd, "", mode, AT_EACCESS | AT_EMPTY_PATH);
      } else {
        errno = EINVAL;
      }
      answer = r == 0 ? 0 : errno;
    }
    // The kernel made this descriptor for the child alone; left open, one would pile up with each
    // question about a file.
    if (fd >= 0) ::close(fd);
    while (::send(sock, &answer, sizeof answer, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<AskerAccess>> AskerAccess::Start(uid_t uid) {
  gid_t gid = static_cast<gid_t>(uid);
  std::vector<gid_t> groups;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    gid = found->pw_gid;
    int count = 64;
    groups.resize(static_cast<std::size_t>(count));
    // When the list is too small, getgrouplist returns -1 and puts the needed number in count, so
    // the second try has the right size. If that fails too, the list is emptied and only gid is
    // used.
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  if (groups.empty()) groups.push_back(gid);
  int pair[2];
  // SOCK_SEQPACKET keeps message borders, so one recvmsg in the child takes exactly one question.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return base::SyscallErr("socketpair", errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return base::SyscallErr("fork", e);
  }
  if (pid == 0) {
    ::close(pair[0]);
    serve(pair[1], uid, gid, groups.data(), static_cast<int>(groups.size()));
  }
  ::close(pair[1]);
  // The parent keeps no copy of pair[1]; an open one would stop recv from reporting the end of the
  // socket once the child is gone.
  return std::unique_ptr<AskerAccess>(new AskerAccess(pair[0], pid));
}

// The close has to come before the wait: the child sits in recvmsg until the socket ends, so
// waiting first would leave both sides blocked.
AskerAccess::~AskerAccess() {
  ::close(sock_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

base::Result<int> AskerAccess::ask(char kind, int mode, const std::string& path, int fd) {
  // The limit keeps the packet within the child's buffer. This comes back as an errno answer, like
  // one from the child, not as a failed exchange.
  if (path.size() > PATH_MAX || path.find('\0') != std::string::npos) return ENAMETOOLONG;
  std::string packet;
  packet += kind;
  packet += static_cast<char>(mode);
  packet += path;
  iovec iov{packet.data(), packet.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  char control[CMSG_SPACE(sizeof(int))] = {};
  // SCM_RIGHTS gives the child its own descriptor for the same open file; the caller still owns fd
  // and closes it.
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  ssize_t sent;
  while ((sent = ::sendmsg(sock_, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (sent < 0) return base::SyscallErr("access check as the requesting user", errno);
  int answer = 0;
  ssize_t got;
  while ((got = ::recv(sock_, &answer, sizeof answer, 0)) < 0 && errno == EINTR) {
  }
  // A child that could not change its ids has exited, so that failure shows up when a question is
  // asked and not in Start.
  if (got != static_cast<ssize_t>(sizeof answer)) {
    return base::NewError("access check as the requesting user: the checking process ended");
  }
  return answer;
}

base::Result<int> AskerAccess::checkPath(const std::string& path, int mode) { return ask('p', mode, path, -1); }

base::Result<int> AskerAccess::checkFd(int fd, int mode) { return ask('f', mode, "", fd); }

}  // namespace zelvane::hostservice
