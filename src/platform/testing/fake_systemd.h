// A stand-in for systemd's service manager and polkit on a private
// dbus-daemon, for the tests of the background host's registration and
// control. It reads unit files (and their drop-ins) from a folder of the
// test's at LoadUnit and Reload, and runs ExecStart= as systemd does: as
// User= through setpriv when we are root, in a process group of its own,
// with systemd's environment only (and the unit's Environment=) and an
// abstract NOTIFY_SOCKET; a Type=notify unit is "activating" until READY=1
// (or TimeoutStartSec=), a
// stop is SIGTERM to the group and SIGKILL at TimeoutStopSec=, and an exit
// leaves the unit "inactive" or "failed" with ExecMainCode/ExecMainStatus.
// Tests steer it through the methods below: a method's Nth call fails, READY
// is held back, SIGTERM is not delivered (as by a service that ignores it),
// and polkit answers what it is told.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/systemd_manager.h"

namespace zelvane::platform::testing {

// dbus-daemon on a socket in a 0755 folder whose configuration admits every
// uid, so a service child running as another user reaches it too.
class OpenBus {
public:
  OpenBus();
  ~OpenBus();
  OpenBus(const OpenBus&) = delete;
  OpenBus& operator=(const OpenBus&) = delete;
  bool ok() const { return !address.empty(); }
  std::string address;

private:
  std::string folder_;
  pid_t pid_ = 0;
};

struct FakeSystemdOptions {
  std::string busAddress;
  std::string unitDir;
  // RuntimeDirectory= and CacheDirectory= are made under it ("run/<name>",
  // "cache/<name>"), and each unit's output goes to "<unit>.log" in it.
  std::string stateDir;
};

class FakeSystemd {
public:
  explicit FakeSystemd(FakeSystemdOptions options);
  ~FakeSystemd();
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;
  bool ok() const;

  // The Nth call (1 for the next) of the method fails with the D-Bus error.
  void failCall(const std::string& method, int nth, const std::string& errorName = "org.freedesktop.DBus.Error.Failed");
  void delayReady(std::chrono::milliseconds delay);
  void ignoreSigterm(bool ignore);
  // polkit's answer for an action; unset actions are refused.
  void setPolkitAnswer(const std::string& actionID, const PolkitAnswer& answer);
  // The details of the latest CheckAuthorization of the action.
  std::map<std::string, std::string> lastPolkitDetails(const std::string& actionID) const;
  std::vector<std::string> calls() const;
  pid_t mainPID(const std::string& unit) const;
  std::string logOf(const std::string& unit) const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvane::platform::testing
