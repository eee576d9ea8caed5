// The service manager as the background host sees it: systemd's unit
// "zelvane-host.service", whose unit file is the registration, read and
// changed over sd-bus and told in the service states, start types and error
// numbers the rest of the host speaks (the SCM's). Command lines are
// ExecStart= lines in systemd's quoting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include "base/result.h"
#include "hostservice/journal.h"
#include "platform/systemd_manager.h"

namespace zelvane::hostservice {

inline constexpr char kServiceUnitName[] = "zelvane-host.service";
inline constexpr char kServiceDisplayName[] = "Media Library Service";
inline constexpr char kServiceDescriptionText[] = "Provides local media availability for approved devices.";

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;

// Error numbers the service manager's answers are told in.
inline constexpr std::uint32_t kErrAccessDenied = 5;
inline constexpr std::uint32_t kErrServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrServiceDisabled = 1058;
inline constexpr std::uint32_t kErrServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrServiceNotActive = 1062;
inline constexpr std::uint32_t kErrServiceSpecific = 1066;
inline constexpr std::uint32_t kErrProcessAborted = 1067;
inline constexpr std::uint32_t kErrServiceDependencyFail = 1068;
inline constexpr std::uint32_t kErrServiceLogonFailed = 1069;
inline constexpr std::uint32_t kErrServiceMarkedForDelete = 1072;

struct SCMStatus {
  std::uint32_t State = 0;
  std::uint32_t ControlsAccepted = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;
  std::uint32_t ProcessID = 0;
  std::uint32_t Win32ExitCode = 0;
  std::uint32_t ServiceSpecificExitCode = 0;
};

// The registration: what the unit file says, as the service manager loaded
// it where it can tell (ExecStart=, User=, drop-ins counted) and from the
// file where only the file knows (X-Zelvane-Description=).
struct ServiceRegistration {
  std::string DisplayName;
  std::string Description;
  std::string ServiceStartName;  // User=
  std::string Group;
  std::string BinaryPathName;  // the ExecStart= command line
  std::uint32_t StartType = kServiceDisabled;
  bool DelayedAutoStart = false;
  std::uint32_t ServiceSidType = 0;
  // The granted library roots the sandbox must leave readable. Filled from
  // the owner's configuration whenever the unit is written.
  std::vector<std::string> LibraryRoots;
};

// The registration of this build for a command line: the service user, the
// names, "disabled".
ServiceRegistration defaultServiceRegistration(const std::string& commandLine);
// The unit file's text; values that would break a line are refused. The
// service runs sandboxed: the whole system read-only but for the data
// folder named by the command line's "--data-dir" (and its own runtime and
// cache folders), no capabilities, no new privileges, the kernel, devices,
// other processes and temporary files hidden. A library root in a
// temporary folder is bound in read-only; every other root stays readable
// as it is.
base::Result<std::string> renderServiceUnit(const ServiceRegistration& r);
// Writes the registered unit again as it stands, so that its sandbox
// follows the roots now recorded in the owner's configuration.
base::Status rewriteServiceUnit();
// The data folder a service command line names ("--data-dir" and the next
// word, or "--data-dir=..."); empty when it names none.
std::string serviceDataDirFromCommand(std::string_view commandLine);

SCMStatus scmStatusOf(const platform::ServiceUnitState& s);
std::uint32_t startTypeOf(const platform::ServiceUnitState& s);

// An open service: the connection details and the unit's state when it was
// opened. Each call asks systemd afresh.
class ServiceHandle {
public:
  explicit ServiceHandle(platform::SystemdManager manager, std::string unitDir)
      : manager_(std::move(manager)), unitDir_(std::move(unitDir)) {}
  base::Result<SCMStatus> queryStatus() const;
  base::Result<ServiceRegistration> queryConfig() const;
  // StartService and the stop control: 1056 when already active, 1062 when
  // not, 1058 masked, 1072 when the file is gone, 1053 at the time limit,
  // 1068 "dependency", 1069 the user (exit 217), 1066 another exit status.
  base::Status start() const;
  base::Status stop() const;
  // Writes the unit file whole (replace by rename), reloads, then enables
  // or disables it for the start type.
  base::Status changeConfig(const ServiceRegistration& r) const;
  std::string unitFilePath() const;
  const platform::SystemdManager& manager() const { return manager_; }

private:
  platform::SystemdManager manager_;
  std::string unitDir_;
};

// The service manager of this machine (Places()); no call is made yet.
platform::SystemdManager connectWindowsServiceManager();
// Opens the service: 1060 when no unit file is loaded for it.
base::Result<ServiceHandle> openWindowsService(const platform::SystemdManager& manager);
// Registers the service by writing its unit file (1073 when one exists).
base::Result<ServiceHandle> createWindowsService(const platform::SystemdManager& manager, const ServiceRegistration& r);
// A bus failure told as the manager's error: access refusals are 5.
base::Error scmError(const base::Error& err);

struct ServiceQueryResult {
  SCMStatus status;
  bool exists = false;
  base::Error err;
};
ServiceQueryResult queryWindowsService();
base::Result<std::uint32_t> registeredServiceStartType();
base::Result<std::string> registeredServiceExecutable();

// systemd's reading of the command line: its first word.
std::string serviceExecutableFromCommand(std::string_view commandLine);
// From the first argument that begins "--service" (any case) on, in the
// same quoting; empty when none.
std::string serviceArgumentsFromCommand(std::string_view commandLine);
// Both cleaned and compared exactly, as the filesystem compares them; an
// empty path matches nothing.
bool sameExecutablePath(std::string_view a, std::string_view b);

// The stage recorder of the caller's journal.
using StageRecorder = std::function<void(const std::string& stage, std::chrono::system_clock::time_point started,
                                         const base::Error& err, Details details)>;
inline const base::Error ErrObsoleteProcessDidNotStop =
    base::NewError("background service: obsolete process did not stop before update");
inline const base::Error ErrImagePathDidNotUpdate =
    base::NewError("background service: registered ImagePath did not update");

// Re-points the registration to the staged executable: stop a running
// service, rewrite and read back the command line, set the start type for
// the mode, restart when called for. No roll-back: callers restore.
base::Status updateRegisteredService(const ServiceHandle& service, ServiceRegistration& registration,
                                     const std::string& stagedPath, const std::string& arguments, bool restart,
                                     const std::string& mode, bool modeKnown, const StageRecorder& record);
// Polls the state until it is the wanted one or the time is up.
base::Status waitForServiceState(const ServiceHandle& service, std::uint32_t state, std::chrono::milliseconds limit);

}  // namespace zelvane::hostservice
