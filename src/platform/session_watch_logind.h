// The desktop session's lock watcher over logind (org.freedesktop.login1).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/session_watch.h"

namespace zelvane::platform {

struct LogindWatchOptions {
  // A D-Bus address; empty: the system bus.
  std::string busAddress;
  // Every call to logind gives up after this long.
  std::chrono::milliseconds callTimeout{5000};
  // Whose display session is watched when logind cannot tell our own.
  uid_t uid = ::getuid();
  // For a process outside every session (a system service): watch every
  // session of uid as logind announces it (SessionNew) and tell its
  // removal (SessionRemoved) as a lock, instead of one session of our own.
  bool followUserSessions = false;
};

// Starts watching at once, on a thread of its own. The first event tells the
// state found at start (or why none could be read); later events tell each
// change of the session's LockedHint and each Lock signal. onSleep runs when
// the machine announces it is about to sleep. Both run on the watcher's
// thread. Destroying the watcher stops it and lets go of the inhibitor.
// With followUserSessions, the first event is not sent; each Lock signal,
// LockedHint change and removal of one of the user's sessions is.
std::unique_ptr<SessionWatch> StartLogindSessionWatch(const LogindWatchOptions& options,
                                                      std::function<void(const SessionEvent&)> onEvent,
                                                      std::function<void()> onSleep);

}  // namespace zelvane::platform
