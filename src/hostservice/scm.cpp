/*
 * Presents one systemd unit as a Windows-style service: unit states become service states, and
 * failures on the bus become Windows error codes that callers can test for. Opening or creating a
 * registration gives a handle, through which it is queried, started, stopped or changed. A change
 * renders the complete unit file, replaces it, has systemd reload, and then enables or disables
 * the unit; reading back goes to systemd's loaded state. Updating a registered service builds on
 * all this in a fixed order: stop, re-point, verify, restore the mode, start.
 */
#include "hostservice/scm.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "base/file.h"
#include "base/fs.h"
#include "base/text.h"
#include "hostservice/library_access.h"
#include "hostservice/places.h"
#include "hostservice/types.h"
#include "platform/systemd_unit.h"

namespace zelvane::hostservice {

namespace {
using platform::BusCallError;
using platform::ServiceUnitState;
using SysClock = std::chrono::system_clock;

// Longer than both limits written into the unit, 30 s to start and 15 s to stop, so systemd
// normally ends the job itself and its result says why.
constexpr auto kJobWait = std::chrono::seconds(45);

// Refuses every control character, not just line breaks, since a break inside a value would begin
// a new line of the unit file and so a new setting. The cast matters: where char is signed, the
// bytes of non-ASCII text are negative and would count as below 0x20.
bool hasLineBreak(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// "%" is a specifier in every value systemd reads.
std::string specifierSafe(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// A path as one word of a path list: quoted when it holds a blank, a
// quote or a backslash; "%" doubled.
std::string unitPathWord(std::string_view path) {
  bool plain = true;
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\') plain = false;
  }
  // For example /srv/my 100% becomes "/srv/my 100%%" with the quotes, while /srv/media stays as it
  // is.
  std::string out = plain ? std::string(path) : std::string("\"");
  if (!plain) {
    for (char c : path) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // Doubling comes last and touches "%" alone, so it cannot disturb the quotes and backslashes put
  // in above.
  return specifierSafe(out);
}

// Under the service's own /tmp and /var/tmp the host's are out of sight.
bool inTemporaryFolder(std::string_view path) {
  for (std::string_view t : {std::string_view("/tmp"), std::string_view("/var/tmp")}) {
    // The slash after the prefix keeps a neighbour such as /tmpfiles from counting as inside /tmp.
    if (path == t || (path.starts_with(t) && path.size() > t.size() && path[t.size()] == '/')) return true;
  }
  return false;
}

// The sandbox, as tight as the service's work allows: it serves files,
// talks to the desktop over a Unix socket, to the LAN over IPv4/IPv6,
// lists interfaces over netlink, and runs FFmpeg; it needs no privilege.
constexpr std::string_view kSandbox =
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=\n"
    "AmbientCapabilities=\n"
    "ProtectSystem=strict\n"
    "PrivateMounts=yes\n"
    "ProtectHome=read-only\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "DevicePolicy=closed\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged\n"
    "SystemCallErrorNumber=EPERM\n"
    "RemoveIPC=yes\n"
    "KeyringMode=private\n"
    "UMask=0077\n";

base::Error windowsError(std::uint32_t code, const std::string& text) {
  return NewWindowsError(code, "background service: " + text);
}

bool fragmentGone(const ServiceUnitState& s) {
  // A unit can stay loaded in systemd after its file was deleted. lstat does not follow links, so
  // a link with a missing target still counts as a file, and an error other than "no such file" is
  // not taken as proof of removal.
  if (s.LoadState != "loaded" || s.FragmentPath.empty()) return false;
  struct stat st {};
  return ::lstat(s.FragmentPath.c_str(), &st) != 0 && errno == ENOENT;
}

// Why a start ended without the service running, from what systemd kept.
base::Error failedStartError(const ServiceUnitState& s, const std::string& result) {
  // The job's own result is looked at first: after a timeout the process was ended by systemd, and
  // its signal would hide the real reason.
  if (result == "timeout") return windowsError(kErrServiceRequestTimeout, "the service did not report ready in time");
  if (result == "dependency") return windowsError(kErrServiceDependencyFail, "a dependency of the service failed");
  // Checked before the general exit codes below, which would otherwise report 217 as a code of the
  // service's own.
  if (s.ExecMainCode == CLD_EXITED && s.ExecMainStatus == 217) {
    return windowsError(kErrServiceLogonFailed, "the service user could not be used");
  }
  if (s.ExecMainCode == CLD_EXITED && s.ExecMainStatus != 0) {
    return windowsError(kErrServiceSpecific,
                        "the service exited with service-specific code " + std::to_string(s.ExecMainStatus));
  }
  // For a process ended by a signal the status field holds the signal's number, not an exit code.
  if (s.ExecMainCode == CLD_KILLED || s.ExecMainCode == CLD_DUMPED) {
    return windowsError(kErrProcessAborted, "the service was ended by signal " + std::to_string(s.ExecMainStatus));
  }
  // What remains is, for instance, a process that exited with 0 before it was running as a
  // service, so the job's result is the best description left.
  return windowsError(kErrProcessAborted, "the start job ended with \"" + result + "\"");
}
}  // namespace

ServiceRegistration defaultServiceRegistration(const std::string& commandLine) {
  ServiceRegistration r;
  r.DisplayName = kServiceDisplayName;
  r.Description = kServiceDescriptionText;
  r.ServiceStartName = Places().serviceUser;
  r.Group = Places().serviceUser;
  r.BinaryPathName = commandLine;
  // A new registration does not start with the machine; automatic start has to be chosen by a
  // later change.
  r.StartType = kServiceDisabled;
  return r;
}

base::Result<std::string> renderServiceUnit(const ServiceRegistration& r) {
  for (const std::string* v : {&r.DisplayName, &r.Description, &r.ServiceStartName, &r.Group, &r.BinaryPathName}) {
    if (hasLineBreak(*v)) return base::NewError("background service: registration value holds a control character");
  }
  for (const std::string& root : r.LibraryRoots) {
    if (hasLineBreak(root)) return base::NewError("background service: registration value holds a control character");
  }
  // The command line goes into the unit as it stands, without further quoting, so it must already
  // be a valid one.
  if (!platform::parseExecCommandLine(r.BinaryPathName)) {
    return base::NewError("background service: registration command line is not a valid ExecStart= line");
  }
  std::string u;
  u += "[Unit]\n";
  u += "Description=" + specifierSafe(r.DisplayName) + "\n";
  u += "X-Zelvane-Description=" + specifierSafe(r.Description) + "\n";
  // Delayed automatic start: after the network is up, not with the first
  // services of the boot.
  u += "After=network-online.target\nWants=network-online.target\n\n";
  u += "[Service]\nType=notify\n";
  // An empty user or group leaves its line out and with it systemd's default in force.
  if (!r.ServiceStartName.empty()) u += "User=" + specifierSafe(r.ServiceStartName) + "\n";
  if (!r.Group.empty()) u += "Group=" + specifierSafe(r.Group) + "\n";
  u += "ExecStart=" + r.BinaryPathName + "\n";
  // systemd creates both folders for the service's user and keeps them writable although the
  // sandbox makes the file system read-only.
  u += "RuntimeDirectory=zelvane\nCacheDirectory=zelvane\n";
  u += kSandbox;
  // What it writes besides its runtime and cache folders: the owner's data
  // folder, bound in where the private /tmp would hide it.
  const std::string data = serviceDataDirFromCommand(r.BinaryPathName);
  // systemd takes absolute paths alone here; a command line without a data folder, or with a
  // relative one, adds no line.
  if (!data.empty() && data[0] == '/') {
    // A data folder /srv/z gives ReadWritePaths=/srv/z, which lifts the read-only rule for it.
    // With /tmp/z that would not be enough, because the private /tmp hides it, so it is bound in
    // with BindPaths=/tmp/z.
    u += (inTemporaryFolder(data) ? "BindPaths=" : "ReadWritePaths=") + unitPathWord(data) + "\n";
  }
  // A root that went away stays out of the way of the start ("-"); a colon
  // would split a bind's source from its target, so such a root is left as
  // the sandbox has it.
  for (const std::string& root : r.LibraryRoots) {
    // Roots elsewhere need no line, as the sandbox leaves them readable. Only those that the
    // private temporary folders would cover are bound back, and read-only.
    if (!root.empty() && root[0] == '/' && inTemporaryFolder(root) && root.find(':') == std::string::npos) {
      u += "BindReadOnlyPaths=-" + unitPathWord(root) + "\n";
    }
  }
  // A notify start ends only at READY=1 or here.
  u += "TimeoutStartSec=30s\nTimeoutStopSec=15s\n\n";
  // Enabling the unit creates the link for this target; without the line there would be nothing to
  // enable.
  u += "[Install]\nWantedBy=multi-user.target\n";
  return u;
}

std::string serviceDataDirFromCommand(std::string_view commandLine) {
  auto argv = platform::parseExecCommandLine(base::TrimSpace(commandLine));
  if (!argv) return {};
  // Starts after the executable. Both spellings are understood and the first one found wins; a
  // last word "--data-dir" with no value after it is passed over.
  for (std::size_t i = 1; i < argv->size(); ++i) {
    const std::string& a = (*argv)[i];
    if (a == "--data-dir" && i + 1 < argv->size()) return platform::unescapeExecDollars((*argv)[i + 1]);
    // The prefix "--data-dir=" is 11 characters long. From "--data-dir=/srv/z" the result is
    // /srv/z.
    if (a.starts_with("--data-dir=")) return platform::unescapeExecDollars(a.substr(11));
  }
  return {};
}

SCMStatus scmStatusOf(const ServiceUnitState& s) {
  SCMStatus out;
  const std::string& a = s.ActiveState;
  if (a == "activating") {
    out.State = kServiceStartPending;
  } else if (a == "deactivating") {
    out.State = kServiceStopPending;
  } else if (a == "active" || a == "reloading" || a == "refreshing") {
    out.State = kServiceRunning;
  } else {
    // "inactive" and "failed" both end here, as does a state not named above.
    out.State = kServiceStopped;
  }
  out.ProcessID = s.MainPID;
  // Exit details are filled in for a failed unit alone; after an ordinary stop they keep their
  // defaults, even if systemd still remembers an earlier exit.
  if (out.State == kServiceStopped && a == "failed") {
    if (s.ExecMainCode == CLD_EXITED && s.ExecMainStatus != 0) {
      // An exit with 3 gives the service-specific code with 3 beside it. An exit with 217 becomes
      // the logon failure and leaves the specific code unset.
      out.Win32ExitCode = s.ExecMainStatus == 217 ? kErrServiceLogonFailed : kErrServiceSpecific;
      if (out.Win32ExitCode == kErrServiceSpecific) out.ServiceSpecificExitCode = static_cast<std::uint32_t>(s.ExecMainStatus);
    } else if (s.ExecMainCode == CLD_KILLED || s.ExecMainCode == CLD_DUMPED) {
      out.Win32ExitCode = kErrProcessAborted;
    }
  }
  return out;
}

std::uint32_t startTypeOf(const ServiceUnitState& s) {
  const std::string& f = s.UnitFileState;
  // Masking is tested first because a masked unit cannot be started at all, whatever else is known
  // about it.
  if (s.LoadState == "masked" || f.starts_with("masked")) return kServiceDisabled;
  // The prefix also covers "enabled-runtime". States that match nothing here, such as "static",
  // become demand start: the unit can be started but does not come up by itself.
  if (f.starts_with("enabled")) return kServiceAutoStart;
  if (f == "disabled") return kServiceDisabled;
  return kServiceDemandStart;
}

base::Error scmError(const base::Error& err) {
  // The bus error's text is kept and just the code is new, so callers can compare codes without
  // knowing D-Bus names. An error that fits none of the names is returned unchanged, still with
  // its own type.
  if (const auto* b = base::As<BusCallError>(err)) {
    if (b->name() == "org.freedesktop.DBus.Error.AccessDenied" ||
        b->name() == "org.freedesktop.systemd1.InteractiveAuthorizationRequired" ||
        b->name() == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") {
      return NewWindowsError(kErrAccessDenied, "background service: " + err.Text());
    }
    if (b->name() == "org.freedesktop.systemd1.UnitMasked") {
      return NewWindowsError(kErrServiceDisabled, "background service: " + err.Text());
    }
    if (b->name() == "org.freedesktop.systemd1.NoSuchUnit") {
      return NewWindowsError(kErrServiceDoesNotExist, "background service: " + err.Text());
    }
  }
  return err;
}

platform::SystemdManager connectWindowsServiceManager() {
  return platform::SystemdManager(Places().systemdBus, kServiceUnitName);
}

base::Result<ServiceHandle> openWindowsService(const platform::SystemdManager& manager) {
  auto s = manager.Query();
  if (!s.ok()) return scmError(s.error());
  // A masked unit still opens; start() is what refuses it.
  if (s->LoadState == "not-found") return windowsError(kErrServiceDoesNotExist, "the service is not registered");
  return ServiceHandle(manager, Places().unitDir);
}

base::Result<ServiceHandle> createWindowsService(const platform::SystemdManager& manager, const ServiceRegistration& r) {
  ServiceHandle h(manager, Places().unitDir);
  struct stat st {};
  // Anything at the unit's path counts as registered, even a link that leads nowhere, so creating
  // does not replace a file that is already there.
  if (::lstat(h.unitFilePath().c_str(), &st) == 0) return windowsError(1073, "the service is already registered");
  if (auto c = h.changeConfig(r); !c.ok()) return c.error();
  return h;
}

std::string ServiceHandle::unitFilePath() const { return base::JoinPath(unitDir_, manager_.unitName()); }

base::Result<SCMStatus> ServiceHandle::queryStatus() const {
  auto s = manager_.Query();
  if (!s.ok()) return scmError(s.error());
  if (s->LoadState == "not-found") return windowsError(kErrServiceDoesNotExist, "the service is not registered");
  return scmStatusOf(*s);
}

base::Result<ServiceRegistration> ServiceHandle::queryConfig() const {
  auto s = manager_.Query();
  if (!s.ok()) return scmError(s.error());
  if (s->LoadState == "not-found") return windowsError(kErrServiceDoesNotExist, "the service is not registered");
  // The media roots are not read back and stay empty. changeConfig() fills them from the owner's
  // configuration when the result is written again.
  ServiceRegistration r;
  r.DisplayName = s->Description;
  r.ServiceStartName = s->User;
  r.Group = s->Group;
  r.StartType = startTypeOf(*s);
  r.DelayedAutoStart = r.StartType == kServiceAutoStart;
  if (!s->ExecStart.empty()) {
    std::vector<std::string> argv;
    // systemd reports the words with dollar signs still doubled. They are brought back to plain
    // text first, and execCommandLine() then quotes them again into one line that can be parsed or
    // written anew.
    for (const auto& a : s->ExecStart.front()) argv.push_back(platform::unescapeExecDollars(a));
    r.BinaryPathName = platform::execCommandLine(argv);
  }
  // Only the file knows the description: systemd ignores X- settings.
  if (auto file = platform::loadUnitWithDropIns(unitDir_, manager_.unitName()); file.ok()) {
    std::string d = file->last("Unit", "X-Zelvane-Description").value_or("");
    std::string plain;
    // Undoes the doubling that renderServiceUnit() applied: "100%%" is read as "100%", and a lone
    // "%" stays. If the file cannot be loaded, the description is left empty and the query still
    // succeeds.
    for (std::size_t i = 0; i < d.size(); ++i) {
      plain += d[i];
      if (d[i] == '%' && i + 1 < d.size() && d[i + 1] == '%') ++i;
    }
    r.Description = plain;
  }
  return r;
}

base::Status ServiceHandle::start() const {
  auto s = manager_.Query();
  if (!s.ok()) return scmError(s.error());
  if (s->LoadState == "not-found") return windowsError(kErrServiceDoesNotExist, "the service is not registered");
  if (s->LoadState == "masked") return windowsError(kErrServiceDisabled, "the service is masked");
  if (fragmentGone(*s)) return windowsError(kErrServiceMarkedForDelete, "the service's unit file has been removed");
  const SCMStatus st = scmStatusOf(*s);
  // A start under way counts as running, so a second caller gets this answer instead of joining
  // the job.
  if (st.State == kServiceRunning || st.State == kServiceStartPending) {
    return windowsError(kErrServiceAlreadyRunning, "the service is already running");
  }
  auto job = manager_.Start(kJobWait);
  if (!job.ok()) {
    // The wait for the job ran out on this side, which is a different event from systemd ending
    // the job with the result "timeout"; both give the same code to the caller.
    if (base::As<BusCallError>(job.error()) && base::As<BusCallError>(job.error())->errnum() == ETIMEDOUT) {
      return windowsError(kErrServiceRequestTimeout, "the service did not start in time");
    }
    return scmError(job.error());
  }
  // Asked again because the state from before the start cannot tell how the new process fared.
  auto after = manager_.Query();
  if (!after.ok()) return scmError(after.error());
  // A job that is done is not sufficient: the service may have ended between that and the query,
  // and then the exit details explain it.
  if (*job == "done" && scmStatusOf(*after).State == kServiceRunning) return {};
  return failedStartError(*after, *job);
}

base::Status ServiceHandle::stop() const {
  auto s = manager_.Query();
  if (!s.ok()) return scmError(s.error());
  if (s->LoadState == "not-found") return windowsError(kErrServiceDoesNotExist, "the service is not registered");
  // A failed unit also counts as stopped. Callers that just want the service down can accept this
  // code, as updateRegisteredService() does.
  if (scmStatusOf(*s).State == kServiceStopped) return windowsError(kErrServiceNotActive, "the service is not running");
  auto job = manager_.Stop(kJobWait);
  if (!job.ok()) return scmError(job.error());
  // Other results are not treated as errors here, so a caller that depends on the stop waits for
  // the stopped state as well.
  if (*job == "timeout") return windowsError(kErrServiceRequestTimeout, "the service did not stop in time");
  return {};
}

base::Status ServiceHandle::changeConfig(const ServiceRegistration& given) const {
  // The sandbox follows the owner's configuration each time the unit is
  // written: the data folder of the command line, the roots granted there.
  ServiceRegistration r = given;
  // If the configuration cannot be read, the roots the caller gave are kept; if it can, they are
  // replaced completely, so a withdrawn grant disappears from the unit.
  if (const std::string data = serviceDataDirFromCommand(r.BinaryPathName); !data.empty()) {
    if (auto config = loadConfig(data); config.ok()) {
      r.LibraryRoots.clear();
      for (const ManagedAccessGrant& g : config->ManagedAccess) {
        if (g.Class == kGrantMediaLibraryRoot) r.LibraryRoots.push_back(g.Path);
      }
    }
  }
  // Rendered in full before anything is written, so a refused value leaves the present unit file
  // untouched.
  auto text = renderServiceUnit(r);
  if (!text.ok()) return text.error();
  if (auto w = base::ReplaceStateFile(unitFilePath(), base::AsBytes(*text), 0644); !w.ok()) return w.error();
  // Until the reload, systemd goes on with the unit it loaded before, and a start would run the
  // old command line.
  if (auto rl = manager_.Reload(); !rl.ok()) return scmError(rl.error());
  // The unit has just two settings for this: every start type other than automatic is written as
  // disabled, demand start included.
  auto st = r.StartType == kServiceAutoStart ? manager_.Enable() : manager_.Disable();
  if (!st.ok()) return scmError(st.error());
  return {};
}

base::Status rewriteServiceUnit() {
  auto h = openWindowsService(connectWindowsServiceManager());
  if (!h.ok()) return h.error();
  auto r = h->queryConfig();
  if (!r.ok()) return r.error();
  // Writing back the registration just read changes nothing in it, but renders the sandbox again
  // with the roots granted now. A running service keeps its present sandbox until its next start.
  return h->changeConfig(*r);
}

ServiceQueryResult queryWindowsService() {
  ServiceQueryResult out;
  auto s = connectWindowsServiceManager().Query();
  if (!s.ok()) {
    out.err = scmError(s.error());
    return out;
  }
  // No error and exists still false: an unregistered service is a normal answer here, whereas
  // openWindowsService() reports it as an error.
  if (s->LoadState == "not-found") return out;
  out.exists = true;
  out.status = scmStatusOf(*s);
  return out;
}

base::Result<std::uint32_t> registeredServiceStartType() {
  auto h = openWindowsService(connectWindowsServiceManager());
  if (!h.ok()) return h.error();
  auto c = h->queryConfig();
  if (!c.ok()) return c.error();
  return c->StartType;
}

base::Result<std::string> registeredServiceExecutable() {
  auto h = openWindowsService(connectWindowsServiceManager());
  if (!h.ok()) return h.error();
  auto c = h->queryConfig();
  if (!c.ok()) return c.error();
  return serviceExecutableFromCommand(c->BinaryPathName);
}

std::string serviceExecutableFromCommand(std::string_view commandLine) {
  auto argv = platform::parseExecCommandLine(base::TrimSpace(commandLine));
  if (!argv) return {};
  return argv->front();
}

std::string serviceArgumentsFromCommand(std::string_view commandLine) {
  auto argv = platform::parseExecCommandLine(base::TrimSpace(commandLine));
  if (!argv) return {};
  for (std::size_t i = 1; i < argv->size(); ++i) {
    // Everything from the first word that begins with "--service", in any letter case, to the end
    // is kept. From "/opt/z --x --service --data-dir /d" the result is "--service --data-dir /d";
    // without such a word it is empty.
    if (base::LowerASCII((*argv)[i]).starts_with("--service")) {
      return platform::execCommandLine(std::vector<std::string>(argv->begin() + static_cast<std::ptrdiff_t>(i), argv->end()));
    }
  }
  return {};
}

bool sameExecutablePath(std::string_view a, std::string_view b) {
  const std::string ca = base::CleanPOSIX(std::string(base::TrimSpace(a)));
  const std::string cb = base::CleanPOSIX(std::string(base::TrimSpace(b)));
  // An empty path matches nothing, not even another empty one. Otherwise two command lines that
  // could not be parsed would pass as the same executable.
  if (ca == "." || cb == "." || ca.empty() || cb.empty()) return false;
  return ca == cb;
}

base::Status waitForServiceState(const ServiceHandle& service, std::uint32_t state, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto s = service.queryStatus();
    if (!s.ok()) return s.error();
    // The state is compared before the deadline, so a limit of zero still makes one check, and a
    // state reached during the last pause is accepted. A failed query ends the wait at once.
    if (s->State == state) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return windowsError(kErrServiceRequestTimeout, "the service did not reach the expected state in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

base::Status updateRegisteredService(const ServiceHandle& service, ServiceRegistration& r, const std::string& stagedPath,
                                     const std::string& arguments, bool restart, const std::string& mode,
                                     bool modeKnown, const StageRecorder& record) {
  // The recorder may be empty; then the stages are dropped and the update runs the same way.
  auto rec = [&](const std::string& stage, SysClock::time_point t, const base::Error& err, Details d = {}) {
    if (record) record(stage, t, err, std::move(d));
  };
  auto s0 = service.queryStatus();
  if (!s0.ok()) return s0.error();
  // Starting and stopping count as running too. The value is kept to the end, where it decides
  // whether a service that was up is brought back.
  const bool wasRunning = s0->State != kServiceStopped;
  if (wasRunning) {
    const auto t = SysClock::now();
    rec("existing_service_stop_started", t, {}, {{"initialState", DetailValue::Int(s0->State)}});
    // A service already stopping gets no second request, just the wait below.
    if (s0->State != kServiceStopPending) {
      auto st = service.stop();
      const auto* w = base::As<WindowsError>(st.error());
      // The service may have stopped by itself between the query and the request; that is the
      // wanted outcome and not a failure.
      if (!st.ok() && !(w && w->code() == kErrServiceNotActive)) {
        rec("existing_service_stopped", t, st.error());
        return st.error();
      }
    }
    // The command must not be changed while the old process still runs, so the update ends here if
    // it does not go away within 30 seconds.
    if (auto w = waitForServiceState(service, kServiceStopped, std::chrono::seconds(30)); !w.ok()) {
      rec("existing_service_stopped", t, w.error());
      return ErrObsoleteProcessDidNotStop;
    }
    rec("existing_service_stopped", t, {}, {{"scmState", DetailValue::Text("STOPPED")}});
  }

  const auto t1 = SysClock::now();
  // The path is plain text and is quoted here. The arguments are added as they are, so they must
  // come already quoted, as serviceArgumentsFromCommand() returns them.
  r.BinaryPathName = platform::quoteExecArgument(stagedPath);
  const std::string args(base::TrimSpace(arguments));
  if (!args.empty()) r.BinaryPathName += " " + args;
  r.DisplayName = kServiceDisplayName;
  r.Description = kServiceDescriptionText;
  r.ServiceStartName = Places().serviceUser;
  r.Group = Places().serviceUser;
  r.ServiceSidType = 0;
  if (auto w = service.changeConfig(r); !w.ok()) {
    rec("service_update_applied", t1, w.error());
    return w.error();
  }
  // Reads back what systemd has loaded, not what was just sent. If something else still decides
  // the command, such as a drop-in file, the old executable shows up here before anything is
  // started.
  auto r2 = service.queryConfig();
  const std::string configured = r2.ok() ? serviceExecutableFromCommand(r2->BinaryPathName) : std::string();
  if (!r2.ok() || !sameExecutablePath(configured, stagedPath)) {
    rec("service_update_applied", t1, r2.ok() ? base::Error() : r2.error(),
        {{"configuredExecutable", DetailValue::Text(configured)}, {"expectedExecutable", DetailValue::Text(stagedPath)}});
    return ErrImagePathDidNotUpdate;
  }
  rec("service_update_applied", t1, {}, {{"configuredExecutable", DetailValue::Text(configured)}});

  const std::string selected = modeKnown ? mode : "OFF";
  // These defaults hold when no restart is asked for: the start type stays and the service runs
  // again just if it ran before.
  bool forceDisabled = false, forceAutomatic = false, doRestart = wasRunning;
  if (restart) {
    if (!modeKnown) {
      // Without a known mode the start type is left alone, and a service that was not disabled is
      // taken as one that should run. For example, a stopped but enabled service is started, and a
      // stopped and disabled one stays down.
      doRestart = wasRunning || r2->StartType != kServiceDisabled;
    } else if (selected == "OFF") {
      // A known "OFF" wins over the earlier state: a service that was running stays stopped and is
      // disabled. Any other known mode does the opposite and starts even a service that was
      // stopped.
      forceDisabled = true;
      doRestart = false;
    } else {
      forceAutomatic = true;
      doRestart = true;
    }
  }
  rec("service_mode_restore_planned", t1, {},
      {{"selectedMode", DetailValue::Text(selected)},
       {"modeKnown", DetailValue::Bool(modeKnown)},
       {"forceAutomatic", DetailValue::Bool(forceAutomatic)},
       {"forceDisabled", DetailValue::Bool(forceDisabled)},
       {"restart", DetailValue::Bool(doRestart)}});
  if (forceDisabled || forceAutomatic) {
    r2->StartType = forceDisabled ? kServiceDisabled : kServiceAutoStart;
    // The unit file is ours whole: the start type is the enablement, the
    // rest is written as re-pointed above.
    ServiceRegistration again = r;
    again.StartType = r2->StartType;
    if (auto w = service.changeConfig(again); !w.ok()) return w.error();
    // The caller's registration takes the new start type once it has been written; after a failure
    // it keeps the old one.
    r.StartType = again.StartType;
  } else {
    r.StartType = r2->StartType;
  }
  if (!doRestart) return {};
  const auto t2 = SysClock::now();
  rec("updated_service_start_requested", t2, {}, {{"requestedSCMState", DetailValue::Text("RUNNING")}});
  auto st = service.start();
  const auto* w = base::As<WindowsError>(st.error());
  // Something else, such as the desktop, may have started the service in the meantime. That is
  // accepted, and the wait below confirms that it is running.
  if (!st.ok() && !(w && w->code() == kErrServiceAlreadyRunning)) {
    rec("updated_service_running", t2, st.error());
    return st.error();
  }
  // Also covers the accepted case above, in which the service may still be on its way up.
  auto wait = waitForServiceState(service, kServiceRunning, std::chrono::seconds(30));
  rec("updated_service_running", t2, wait.error(),
      {{"scmState", DetailValue::Text(wait.ok() ? "RUNNING" : "NOT_RUNNING")}});
  return wait;
}

}  // namespace zelvane::hostservice
