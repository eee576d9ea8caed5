// Handing a workspace to the desktop: starting a separately installed
// player on the readable copies, and showing the folder in the file
// manager.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace zelvane::workspace {

inline const base::Error ErrInvalidPlayer = base::NewError("workspace: choose a valid external player executable");
inline const base::Error ErrWorkspaceUnavailable = base::NewError("workspace: workspace is unavailable");
// Reveal was asked of a process that has no way to open a folder (the
// background host, tests).
inline const base::Error ErrNoFolderOpener = base::NewError("no folder opener");

// The player's whole environment: PATH of its own folder and the system
// folders, TMPDIR and HOME, then what a windowed program needs of the
// desktop session (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, LANG and every LC_*), each only when set and
// not empty; nothing else of ours. environ is the process's own when null.
std::vector<std::string> PlayerEnvironment(std::string_view executable, char** environ = nullptr);

// Starts players without waiting for them, and reaps each one when it
// exits, by its own pid (never waitpid(-1), which would take children
// that other parts of the program wait for). Shutdown stops the reaper,
// never a player; one still running then is left to the system.
class Launcher {
public:
  Launcher();
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // An absolute path to a regular file (links followed) that we may
  // execute, and a non-empty list of absolute paths; anything else is
  // ErrInvalidPlayer. The files are the arguments in the order given, with
  // no shell in between; a start failure is "workspace: launch external
  // player: %w".
  base::Status LaunchExternal(const std::string& executable, const std::vector<std::string>& files);
  void Shutdown();
  // Children started and not yet reaped.
  std::size_t Running();

private:
  struct child {
    pid_t pid;
    int pidfd;  // -1 where pidfd_open is refused: then polled
  };
  void reap(std::stop_token stop);
  void wake();

  base::Mutex mu;
  std::vector<child> children GUARDED_BY(mu);
  int wakeFd = -1;
  std::jthread reaper;
};

// Shows a folder in the file manager: the path must be absolute ("workspace:
// resolve reveal path: %w") and an existing folder (ErrWorkspaceUnavailable);
// the opener gets its "file://" URI, and its failure, or a missing opener, is
// "workspace: reveal folder: %w".
base::Status Reveal(const std::string& path, const std::function<base::Status(const std::string& uri)>& opener);

// "file://" and the path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string FileURI(std::string_view absolutePath);

}  // namespace zelvane::workspace
