// Who may control the service, read back: the unit file and its folder (the
// registration: owner, mode bits and POSIX ACL entries that could write it)
// and polkit's answers, without interaction, for systemd's "manage-units"
// and "manage-unit-files" for the desktop process. Told as allow entries of
// service rights per principal, so the enforcement check reads one way:
// the desktop owner may query the status and nothing more unauthenticated.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "hostservice/journal.h"
#include "hostservice/scm.h"
#include "platform/systemd_manager.h"

namespace zelvane::hostservice {

inline constexpr std::uint32_t kRightQueryConfig = 0x0001;
inline constexpr std::uint32_t kRightChangeConfig = 0x0002;
inline constexpr std::uint32_t kRightQueryStatus = 0x0004;
inline constexpr std::uint32_t kRightStart = 0x0010;
inline constexpr std::uint32_t kRightStop = 0x0020;
inline constexpr std::uint32_t kRightReadControl = 0x20000;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr std::uint32_t kGenericAll = 0x10000000;

inline constexpr char kPolkitManageUnits[] = "org.freedesktop.systemd1.manage-units";
inline constexpr char kPolkitManageUnitFiles[] = "org.freedesktop.systemd1.manage-unit-files";

struct ServiceSecurityACE {
  std::string Type;  // "ALLOW" or "DENY"
  std::string SID;
  std::string Account;
  std::uint32_t Mask = 0;
  std::string MaskHex;
  std::vector<std::string> ServiceRights;
  bool Inherited = false;
};

struct ServicePrincipalCoverage {
  std::string Label;
  std::string SID;
  std::vector<std::string> AllowedRights;
  std::vector<std::string> DeniedRights;
  bool HasStart = false;
  bool HasStop = false;
  bool HasQueryStatus = false;
  bool HasChangeConfig = false;
};

struct ServiceSecurityDiagnostic {
  bool QuerySucceeded = false;
  std::string SDDL;  // the readback in words: file, folder, polkit answers
  std::string OwnerSID, OwnerAccount, GroupSID, GroupAccount;
  bool DACLPresent = false, DACLDefaulted = false, NullDACL = false;
  std::vector<ServiceSecurityACE> ACEs;
  std::vector<ServicePrincipalCoverage> Coverage;
  WindowsErrorDetail Error;
  // In memory only: polkit said yes from an authorisation kept from an
  // earlier prompt, which is authentication, not a standing right.
  bool KeptAuthorisation = false;
};

using DiagnosticSubjects = std::map<std::string, std::string>;
// "desktopUser" and "elevatedHelper" as given (uids), "administrators" the
// sudo (else wheel) group, "localSystem" root.
DiagnosticSubjects diagnosticSubjects(const std::string& ownerSID, const std::string& helperSID);

std::vector<std::string> serviceRights(std::uint32_t mask);
std::vector<ServicePrincipalCoverage> buildPrincipalCoverage(const std::vector<ServiceSecurityACE>& aces,
                                                             const DiagnosticSubjects& subjects, bool allRights);
std::string sidAccount(const std::string& sid);

// The readback for the unit of the handle (none: the "unavailable" error),
// polkit asked about the desktop process.
ServiceSecurityDiagnostic captureServiceSecurity(const ServiceHandle* service, const DiagnosticSubjects& subjects,
                                                 const platform::PolkitSubject& desktopProcess);
base::Status verifyServiceControlRights(const std::string& ownerSID, const ServiceSecurityDiagnostic& d);

// The registration as journal details.
Details serviceConfigurationDiagnostic(const ServiceRegistration& r);
std::string diagnosticErrorMessage(const base::Error& err);
std::string sanitiseDiagnosticText(std::string_view text);

}  // namespace zelvane::hostservice
