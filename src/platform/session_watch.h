// The desktop session's lock state and the machine's sleep, as the shell
// needs them: logind over D-Bus (the system bus) on Linux. The watcher
// reports each change of the session's lock state, locks on the session's
// Lock signal, tells when the machine is about to sleep, and holds a
// "delay" sleep inhibitor on request so the shell can lock first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"

namespace zelvane::platform {

struct SessionEvent {
  std::string State;  // "LOCKED", "UNLOCKED" or "UNKNOWN"
  std::string Source;
  bool Authoritative = false;
  std::uint32_t SessionID = 0;
  // "", "UNKNOWN_SESSION_FLAGS", "UNSUPPORTED_INFORMATION_LEVEL",
  // "WINDOWS_API_NO_RESULT" or "WINDOWS_API_FAILURE".
  std::string ErrorCategory;
};

inline constexpr const char* kSessionLocked = "LOCKED";
inline constexpr const char* kSessionUnlocked = "UNLOCKED";
inline constexpr const char* kSessionUnknown = "UNKNOWN";

class SessionWatch {
public:
  virtual ~SessionWatch() = default;
  // Takes the sleep inhibitor when it is not held; a refusal is not an
  // error (the shell carries on without).
  virtual void holdSleepInhibitor() = 0;
  virtual void releaseSleepInhibitor() = 0;
  virtual bool sleepInhibitorHeld() const = 0;
};

}  // namespace zelvane::platform
