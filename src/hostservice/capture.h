// Facts only the system can give, captured into plain records for the
// journal and the reports: the system's version, this process's account and
// privilege, the service's state and registration at one moment. No capture
// fails: what could not be read is a field of its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "hostservice/journal.h"
#include "hostservice/report.h"

namespace zelvane::hostservice {

inline constexpr char kWorkingDirectoryEvidence[] =
    "SCM does not store a working directory; use the service-process timeline entry for the actual directory.";

// "Linux <kernel release>", the kernel's major*65536+minor*256+patch as the
// build number, and the architecture ("amd64").
std::tuple<std::string, std::uint32_t, std::string> windowsEnvironment();
std::string currentProcessAccount();
bool currentProcessElevated();
std::string serviceStateName(std::uint32_t state);
std::string serviceStartTypeName(std::uint32_t startType);

WindowsServiceSnapshot captureWindowsServiceSnapshot(const std::string& label, bool inspectSignature,
                                                     const std::string& desktopExecutable);
Details serviceSnapshotDetails(const WindowsServiceSnapshot& s);

// The process's identity. Elevated is euid 0; the elevation "FULL" when a
// privileged launcher says who asked (PKEXEC_UID, SUDO_UID), "DEFAULT" for a
// root login, "LIMITED" otherwise; integrity "HIGH", "SYSTEM" (root with no
// origin) or "MEDIUM"; the administrators are the "sudo" group (else
// "wheel").
struct ProcessIdentityDiagnostic {
  std::string Account;
  std::string UserSID;
  bool Elevated = false;
  std::string ElevationType;
  std::string IntegrityLevel;
  std::string AdministratorsGroupSID;
  bool AdministratorsGroupEnabled = false;
  std::vector<std::string> RelevantEnabledGroupSIDs;
  std::string Error;
};
ProcessIdentityDiagnostic captureCurrentProcessIdentity();
// The record's JSON object, as a journal detail.
DetailValue processIdentityDetail(const ProcessIdentityDiagnostic& p);

}  // namespace zelvane::hostservice
