// systemd's service manager over D-Bus (sd-bus): the state of one unit,
// starting and stopping it with the job's own result, reloading unit files,
// enabling and disabling, and polkit's CheckAuthorization on the same bus.
// The bus address is always handed in: the environment is never read (a
// setenv races threads, and a forgotten one reaches the real bus). Every
// call makes its own connection, so one object may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zelvane::platform {

inline constexpr char kSystemBusAddress[] = "unix:path=/run/dbus/system_bus_socket";

// A failed bus call: the D-Bus error name ("org.freedesktop.systemd1.
// NoSuchUnit", ...) and its message, or a transport failure with errno.
class BusCallError : public base::ErrorImpl {
public:
  BusCallError(std::string name, std::string text, int errnum)
      : ErrorImpl(std::move(text)), name_(std::move(name)), errno_(errnum) {}
  const std::string& name() const { return name_; }
  int errnum() const { return errno_; }

private:
  std::string name_;
  int errno_;
};

// What systemd says of one service unit.
struct ServiceUnitState {
  std::string LoadState;      // "loaded", "not-found", "masked", "error", ...
  std::string ActiveState;    // "active", "inactive", "failed", "activating", ...
  std::string SubState;
  std::string UnitFileState;  // "enabled", "disabled", "masked", ...
  std::string FragmentPath;
  std::string Description;
  bool NeedDaemonReload = false;
  std::int32_t ExecMainCode = 0;    // CLD_EXITED, CLD_KILLED, ...
  std::int32_t ExecMainStatus = 0;  // exit status or signal
  std::uint32_t MainPID = 0;
  // Each ExecStart= command's argument vector, as systemd loaded it
  // (specifiers expanded, "$$" still doubled: that expansion is at exec).
  std::vector<std::vector<std::string>> ExecStart;
  std::string User;
  std::string Group;
};

class SystemdManager {
public:
  SystemdManager(std::string busAddress, std::string unitName);

  base::Result<ServiceUnitState> Query() const;
  // StartUnit / StopUnit in "replace" mode; the job's result ("done",
  // "failed", "timeout", "dependency", "canceled", ...) once JobRemoved
  // names it, or an error when it does not come within the wait.
  base::Result<std::string> Start(std::chrono::milliseconds wait) const;
  base::Result<std::string> Stop(std::chrono::milliseconds wait) const;
  base::Status Reload() const;
  base::Status Enable() const;
  base::Status Disable() const;

  const std::string& busAddress() const { return address_; }
  const std::string& unitName() const { return unit_; }

private:
  base::Result<std::string> runJob(const char* method, std::chrono::milliseconds wait) const;
  std::string address_;
  std::string unit_;
};

// The process polkit is asked about ("unix-process": pid, its start time in
// clock ticks since boot as /proc/<pid>/stat field 22 gives it, uid).
struct PolkitSubject {
  std::uint32_t pid = 0;
  std::uint64_t startTime = 0;
  std::int32_t uid = -1;
};
struct PolkitAnswer {
  bool authorized = false;
  bool challenge = false;
  std::map<std::string, std::string> details;
};
// CheckAuthorization without interaction.
base::Result<PolkitAnswer> polkitCheckAuthorization(const std::string& busAddress, const PolkitSubject& subject,
                                                    const std::string& actionID,
                                                    const std::map<std::string, std::string>& details);
// The subject for a process of this machine, read from procfs.
base::Result<PolkitSubject> polkitSubjectForProcess(std::uint32_t pid);

}  // namespace zelvane::platform
