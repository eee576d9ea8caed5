/*
 * Starts external players and collects them when they end, and shows a folder through an opener
 * the caller supplies. LaunchExternal checks the request, starts the child and adds it to the list
 * under mu; the reaper thread waits on an eventfd and on one pidfd per child, then removes those
 * that have ended. The eventfd tells that thread about a new child or a stop.
 */
#include "workspace/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/fs.h"
#include "base/io.h"
#include "childproc/childproc.h"
#include "platform/confine.h"

extern char** environ;

namespace zelvane::workspace {

namespace {

// A pidfd becomes readable when its process ends, so it can be polled. On -1 the reaper falls back
// to looking at the child by timer.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool validPlayer(const std::string& executable, const std::vector<std::string>& files) {
  if (executable.empty() || executable[0] != '/' || files.empty()) return false;
  for (const std::string& f : files) {
    // An absolute path starts with a slash, so the player cannot take a file for an option.
    if (f.empty() || f[0] != '/') return false;
  }
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted.
  if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS tests with the effective user and group, the ones that count when a program is
  // executed.
  return ::faccessat(AT_FDCWD, executable.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

// Builds the child's environment from a short list instead of passing everything on. A null env
// means this process's own.
std::vector<std::string> PlayerEnvironment(std::string_view executable, char** env) {
  if (env == nullptr) env = environ;
  const std::string folder = std::filesystem::path(std::string(executable)).parent_path().string();
  // /opt/p/player gives PATH=/opt/p:/usr/bin:/bin, so helpers beside the player are found first.
  std::vector<std::string> out{"PATH=" + folder + ":/usr/bin:/bin"};
  auto value = [&](std::string_view name) -> const char* {
    for (char** e = env; e && *e; ++e) {
      std::string_view entry(*e);
      // The size test keeps the index in range, and the "=" keeps HOME from matching HOMEPAGE.
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
        return *e + name.size() + 1;
      }
    }
    return nullptr;
  };
  for (std::string_view name : {"TMPDIR", "HOME", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                                "DBUS_SESSION_BUS_ADDRESS", "LANG"}) {
    const char* v = value(name);
    if (v != nullptr && *v != '\0') out.push_back(std::string(name) + "=" + v);
  }
  for (char** e = env; e && *e; ++e) {
    std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq + 1 == entry.size()) continue;
    const std::string_view name = entry.substr(0, eq);
    if (name.starts_with("LC_")) out.emplace_back(entry);
  }
  return out;
}

Launcher::Launcher() {
  // Must exist before the thread starts, because reap reads it at once.
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reaper = std::jthread([this](std::stop_token stop) { reap(stop); });
}

Launcher::~Launcher() {
  // Joins the reaper first, so the descriptor is not closed while the thread still polls it.
  Shutdown();
  if (wakeFd >= 0) ::close(wakeFd);
}

void Launcher::wake() {
  if (wakeFd < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

void Launcher::Shutdown() {
  // Makes a second call harmless, such as the destructor's after an explicit Shutdown.
  if (!reaper.joinable()) return;
  reaper.request_stop();
  // The reaper may sit in poll without a timeout and sees the stop request only after it returns.
  wake();
  // Joined before mu is taken, because the reaper needs mu to finish its round.
  reaper.join();
  base::MutexLock held(mu);
  for (const child& c : children) {
    // Closing a pidfd sends no signal; players that are still open keep running.
    if (c.pidfd >= 0) ::close(c.pidfd);
  }
  children.clear();
}

std::size_t Launcher::Running() {
  base::MutexLock held(mu);
  return children.size();
}

base::Status Launcher::LaunchExternal(const std::string& executable, const std::vector<std::string>& files) {
  if (!validPlayer(executable, files)) return ErrInvalidPlayer;
  childproc::DetachedSpec spec;
  spec.executable = executable;
  spec.args = files;
  spec.env = PlayerEnvironment(executable);
  spec.newSession = true;
  // Held until the child is in the list. The reaper collects only under mu, so the pid cannot be
  // collected and reused before its pidfd is opened.
  base::MutexLock held(mu);
  if (!reaper.joinable()) return base::Errorf("workspace: launch external player: %w", base::ErrClosed);
  auto pid = childproc::Start(spec);
  if (!pid.ok()) return base::Errorf("workspace: launch external player: %w", pid.error());
  const int fd = pidfdOpen(*pid);
  if (fd >= 0) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  children.push_back({*pid, fd});
  // A poll already under way does not know the new pidfd; waking it makes the reaper rebuild its
  // list.
  wake();
  return base::Ok();
}

void Launcher::reap(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds;
    fds.push_back({wakeFd, POLLIN, 0});
    bool polled = false;
    {
      // Descriptors are copied under the lock, which is released before the wait so that launches
      // are not held up.
      base::MutexLock held(mu);
      for (const child& c : children) {
        if (c.pidfd >= 0) {
          fds.push_back({c.pidfd, POLLIN, 0});
        } else {
          polled = true;
        }
      }
    }
    // A child without a pidfd is looked at once a second.
    (void)::poll(fds.data(), fds.size(), polled ? 1000 : -1);
    // Reading sets the counter back to zero; otherwise each later poll would return at once.
    if (fds[0].revents & POLLIN) {
      std::uint64_t n = 0;
      (void)!::read(wakeFd, &n, sizeof n);
    }
    base::MutexLock held(mu);
    for (auto it = children.begin(); it != children.end();) {
      int status = 0;
      // Asks for each pid by itself, so other children of this process are left to their owners.
      const pid_t got = ::waitpid(it->pid, &status, WNOHANG);
      // ECHILD means there is no such child left to wait for, so the entry goes as well.
      if (got == it->pid || (got < 0 && errno == ECHILD)) {
        if (it->pidfd >= 0) ::close(it->pidfd);
        it = children.erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::string FileURI(std::string_view absolutePath) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Works on unsigned bytes so that the shift gives an index from 0 to 15. A space, 0x20, becomes
  // %20, and each byte of a UTF-8 character is escaped separately.
  for (unsigned char c : absolutePath) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

base::Status Reveal(const std::string& path, const std::function<base::Status(const std::string& uri)>& opener) {
  // Never resolved against the working folder.
  if (path.empty() || path[0] != '/') return base::Errorf("workspace: resolve reveal path: %w", platform::ErrNotAbsolute);
  const std::string folder = base::CleanPOSIX(path);
  struct stat st {};
  // Checked before the opener is called, so it is handed only a path that was a folder at that
  // moment.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ErrWorkspaceUnavailable;
  if (!opener) return base::Errorf("workspace: reveal folder: %w", ErrNoFolderOpener);
  if (base::Status opened = opener(FileURI(folder)); !opened.ok()) {
    return base::Errorf("workspace: reveal folder: %w", opened.error());
  }
  return base::Ok();
}

}  // namespace zelvane::workspace
