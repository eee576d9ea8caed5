/*
 * Asks the kernel, the account database and the service manager for their facts and turns the
 * answers into names and numbers for diagnostics. A service snapshot opens the service, reads its
 * configuration and then its status, and can afterwards be flattened into a list of details; the
 * process identity is captured and then encoded as one JSON detail. A failed query does not
 * discard what the others gave: it leaves a fallback value, an empty field or an error in the
 * record. Nothing is kept between calls.
 */
#include "hostservice/capture.h"

#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "base/gojson.h"
#include "base/text.h"
#include "hostservice/identity.h"
#include "hostservice/json_forms.h"
#include "hostservice/manager.h"
#include "hostservice/scm.h"

namespace zelvane::hostservice {

namespace {
// Returns an empty string when the lookup fails, the uid has no entry or its name is empty. The
// name points into the local buffer, so it is copied into the returned string before that buffer
// goes away.
std::string accountName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[16384];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name && *found->pw_name) {
    return found->pw_name;
  }
  return {};
}

// Packs up to three numbers and stops at the first character that is neither digit nor dot.
// "6.8.0-45-generic" gives 6, 8 and 0, so 6*65536 + 8*256 + 0 = 395264. Missing parts stay 0.
std::uint32_t parseRelease(const char* release) {
  std::uint32_t parts[3] = {0, 0, 0};
  int i = 0;
  for (const char* p = release; *p && i < 3; ++p) {
    if (*p >= '0' && *p <= '9') {
      parts[i] = parts[i] * 10 + static_cast<std::uint32_t>(*p - '0');
    } else if (*p == '.') {
      ++i;
    } else {
      break;
    }
  }
  // Minor and patch have eight bits each, so they are capped: the patch of 4.14.336 becomes 255
  // instead of spilling into the minor number.
  return (parts[0] << 16) | (std::min<std::uint32_t>(parts[1], 255) << 8) | std::min<std::uint32_t>(parts[2], 255);
}

// A variable that is set but empty counts as not set.
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}
}  // namespace

std::tuple<std::string, std::uint32_t, std::string> windowsEnvironment() {
  struct utsname u {};
  if (::uname(&u) != 0) return {"Linux", 0, "amd64"};
  std::string arch = u.machine;
  // Only these two machine names are translated; others pass through as uname gives them.
  if (arch == "x86_64") arch = "amd64";
  if (arch == "aarch64") arch = "arm64";
  return {std::string("Linux ") + u.release, parseRelease(u.release), arch};
}

std::string currentProcessAccount() {
  // The effective uid decides the name. USER is only the fallback for a uid without a name in the
  // account database, since the environment can say anything.
  std::string name = accountName(::geteuid());
  if (!name.empty()) return name;
  const char* user = std::getenv("USER");
  return user ? std::string(base::TrimSpace(user)) : std::string();
}

bool currentProcessElevated() { return ::geteuid() == 0; }

std::string serviceStateName(std::uint32_t state) {
  static const char* const names[] = {"STOPPED",          "START_PENDING", "STOP_PENDING", "RUNNING",
                                      "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  // States count from 1 and the table from 0, so 4 gives names[3], "RUNNING". State 0 or 8 falls
  // through and keeps its number in the text, as "UNKNOWN_0".
  if (state >= 1 && state <= 7) return names[state - 1];
  return "UNKNOWN_" + std::to_string(state);
}

std::string serviceStartTypeName(std::uint32_t t) {
  if (t == kServiceAutoStart) return "AUTOMATIC";
  if (t == kServiceDemandStart) return "MANUAL";
  if (t == kServiceDisabled) return "DISABLED";
  return "UNKNOWN_" + std::to_string(t);
}

// QuerySucceeded ends up true in two cases: the service is confirmed absent, or it is present and
// both queries worked. In other cases Error holds the reason.
WindowsServiceSnapshot captureWindowsServiceSnapshot(const std::string& label, bool inspectSignature,
                                                     const std::string& desktopExecutable) {
  WindowsServiceSnapshot s;
  s.Label = label;
  s.CapturedAt = formatJournalTime(std::chrono::system_clock::now());
  s.ServiceExistence = "UNKNOWN";
  s.ServiceName = kServiceUnitName;
  s.WorkingDirectoryEvidence = kWorkingDirectoryEvidence;
  auto handle = openWindowsService(connectWindowsServiceManager());
  if (!handle.ok()) {
    const auto* w = base::As<WindowsError>(handle.error());
    // Only this code proves absence. With another error the existence stays "UNKNOWN", because
    // failing to reach the manager says nothing about the service.
    if (w && w->code() == kErrServiceDoesNotExist) {
      s.QuerySucceeded = true;
      s.ServiceExistence = "CONFIRMED_ABSENT";
    } else {
      s.Error = windowsErrorDetail(handle.error());
    }
    return s;
  }
  s.ServiceExists = true;
  s.ServiceExistence = "CONFIRMED_PRESENT";
  auto config = handle->queryConfig();
  if (config.ok()) {
    s.DisplayName = config->DisplayName;
    s.ConfiguredCommandLine = config->BinaryPathName;
    s.ConfiguredExecutable = serviceExecutableFromCommand(config->BinaryPathName);
    s.StartType = serviceStartTypeName(config->StartType);
    s.ServiceAccount = config->ServiceStartName;
    // Needs the path taken from the configured command line, so it runs only when the
    // configuration was read. The eight seconds are the limit handed to the identity check.
    s.Executable = captureExecutableIdentityWithTimeout(s.ConfiguredExecutable, desktopExecutable, inspectSignature,
                                                        std::chrono::seconds(8));
  }
  // Asked for even when the configuration could not be read, so a snapshot may hold the state
  // without the registration.
  auto status = handle->queryStatus();
  if (status.ok()) {
    s.SCMState = serviceStateName(status->State);
    s.ProcessID = status->ProcessID;
    s.Win32ExitCode = status->Win32ExitCode;
    s.ServiceSpecificExitCode = status->ServiceSpecificExitCode;
    s.CheckPoint = status->CheckPoint;
    s.WaitHintMS = status->WaitHint;
  }
  // The record has room for one error; when both queries fail, the configuration's is kept.
  if (!config.ok()) {
    s.Error = windowsErrorDetail(config.error());
  } else if (!status.ok()) {
    s.Error = windowsErrorDetail(status.error());
  } else {
    s.QuerySucceeded = true;
  }
  return s;
}

// Writes each listed field even when it is empty or zero, so the set of keys stays the same for an
// absent service. The label, the capture time, QuerySucceeded and the executable's identity are
// not part of the list.
Details serviceSnapshotDetails(const WindowsServiceSnapshot& s) {
  return {
      {"serviceExists", DetailValue::Bool(s.ServiceExists)},
      {"serviceExistence", DetailValue::Text(s.ServiceExistence)},
      {"serviceName", DetailValue::Text(s.ServiceName)},
      {"displayName", DetailValue::Text(s.DisplayName)},
      {"configuredExecutable", DetailValue::Text(s.ConfiguredExecutable)},
      {"configuredCommandLine", DetailValue::Text(s.ConfiguredCommandLine)},
      {"configuredWorkingDirectory", DetailValue::Text(s.ConfiguredWorkingDirectory)},
      {"workingDirectoryEvidence", DetailValue::Text(s.WorkingDirectoryEvidence)},
      {"startType", DetailValue::Text(s.StartType)},
      {"serviceAccount", DetailValue::Text(s.ServiceAccount)},
      {"scmState", DetailValue::Text(s.SCMState)},
      {"processId", DetailValue::Int(s.ProcessID)},
      {"win32ExitCode", DetailValue::Int(s.Win32ExitCode)},
      {"serviceSpecificExitCode", DetailValue::Int(s.ServiceSpecificExitCode)},
      {"checkPoint", DetailValue::Int(s.CheckPoint)},
      {"waitHintMs", DetailValue::Int(s.WaitHintMS)},
      {"snapshotErrorCode", DetailValue::Int(s.Error.Code)},
      {"snapshotErrorSymbol", DetailValue::Text(s.Error.Symbol)},
      {"snapshotErrorMessage", DetailValue::Text(s.Error.Message)},
  };
}

ProcessIdentityDiagnostic captureCurrentProcessIdentity() {
  ProcessIdentityDiagnostic p;
  p.Account = currentProcessAccount();
  const uid_t euid = ::geteuid();
  p.UserSID = std::to_string(euid);
  p.Elevated = euid == 0;
  // These variables count only for euid 0 below. An ordinary user who has SUDO_UID set is still
  // "LIMITED" and "MEDIUM".
  const bool origin = envSet("PKEXEC_UID") || envSet("SUDO_UID");
  if (euid == 0) {
    p.ElevationType = origin ? "FULL" : "DEFAULT";
    p.IntegrityLevel = origin ? "HIGH" : "SYSTEM";
  } else {
    p.ElevationType = "LIMITED";
    p.IntegrityLevel = "MEDIUM";
  }
  struct group gr {};
  struct group* found = nullptr;
  char buf[16384];
  // The first group that exists wins, whether or not the process is in it: where "sudo" exists,
  // "wheel" is not looked up.
  for (const char* name : {"sudo", "wheel"}) {
    if (::getgrnam_r(name, &gr, buf, sizeof buf, &found) == 0 && found) break;
    found = nullptr;
  }
  if (found) {
    // The group entry's strings live in the local buffer, but the gid is a plain number and is all
    // that is needed from here on.
    const gid_t admins = found->gr_gid;
    p.AdministratorsGroupSID = std::to_string(admins);
    gid_t groups[1024];
    const int n = ::getgroups(1024, groups);
    // getgroups also fails when there are more groups than the array holds. The error is then
    // recorded and the membership flag keeps its default, false.
    if (n < 0) {
      p.Error = "getgroups: " + base::ErrnoText(errno);
    } else {
      // POSIX leaves open whether getgroups lists the effective group, so that one is compared
      // separately.
      bool member = ::getegid() == admins;
      for (int i = 0; i < n; ++i) member = member || groups[i] == admins;
      p.AdministratorsGroupEnabled = member;
      if (member) p.RelevantEnabledGroupSIDs.push_back(p.AdministratorsGroupSID);
    }
  }
  return p;
}

// Empty strings and lists are left out, while the two flags are written even when false. If
// encoding fails the detail is "{}", still a valid object.
DetailValue processIdentityDetail(const ProcessIdentityDiagnostic& p) {
  json_forms::ojson j = json_forms::ojson::object();
  if (!p.Account.empty()) j["account"] = p.Account;
  if (!p.UserSID.empty()) j["userSid"] = p.UserSID;
  j["elevated"] = p.Elevated;
  if (!p.ElevationType.empty()) j["elevationType"] = p.ElevationType;
  if (!p.IntegrityLevel.empty()) j["integrityLevel"] = p.IntegrityLevel;
  if (!p.AdministratorsGroupSID.empty()) j["administratorsGroupSid"] = p.AdministratorsGroupSID;
  j["administratorsGroupEnabled"] = p.AdministratorsGroupEnabled;
  if (!p.RelevantEnabledGroupSIDs.empty()) j["relevantEnabledGroupSids"] = p.RelevantEnabledGroupSIDs;
  if (!p.Error.empty()) j["error"] = p.Error;
  auto text = base::EncodeGoJSON(j);
  return DetailValue{text.ok() ? *text : std::string("{}")};
}

}  // namespace zelvane::hostservice
