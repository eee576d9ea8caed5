#include "hostservice/security.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "hostservice/capture.h"
#include "hostservice/places.h"

namespace zelvane::hostservice {

namespace {
struct NamedRight {
  const char* name;
  std::uint32_t bits;
};
constexpr NamedRight kRights[] = {
    {"SERVICE_QUERY_CONFIG", kRightQueryConfig}, {"SERVICE_CHANGE_CONFIG", kRightChangeConfig},
    {"SERVICE_QUERY_STATUS", kRightQueryStatus}, {"SERVICE_START", kRightStart},
    {"SERVICE_STOP", kRightStop},                {"READ_CONTROL", kRightReadControl},
};

std::string hex8(std::uint32_t v) {
  static const char d[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (int i = 7; i >= 0; --i) out += d[(v >> (i * 4)) & 0xF];
  return out;
}

bool inGroup(uid_t uid, gid_t gid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[16384];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return false;
  if (found->pw_gid == gid) return true;
  gid_t groups[512];
  int n = 512;
  if (::getgrouplist(found->pw_name, found->pw_gid, groups, &n) < 0) return false;
  return std::find(groups, groups + n, gid) != groups + n;
}

// The POSIX ACL's named entries that can write (masked by the mask entry),
// from its extended attribute's form: a version word, then {tag, perm, id}.
struct AclWriters {
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
  bool groupObj = false;  // the owning group's entry, masked
  bool any = false;
};
AclWriters aclWriters(const std::string& path) {
  AclWriters out;
  unsigned char buf[4096];
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf);
  if (n < 4) return out;
  std::uint32_t mask = 7;
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  std::vector<Entry> entries;
  for (ssize_t off = 4; off + 8 <= n; off += 8) {
    Entry e{};
    std::memcpy(&e.tag, buf + off, 2);
    std::memcpy(&e.perm, buf + off + 2, 2);
    std::memcpy(&e.id, buf + off + 4, 4);
    if (e.tag == 0x10) mask = e.perm;
    entries.push_back(e);
  }
  for (const Entry& e : entries) {
    const bool writes = (e.perm & mask & 2) != 0;
    if (!writes) continue;
    if (e.tag == 0x02) out.users.push_back(e.id), out.any = true;
    if (e.tag == 0x08) out.groups.push_back(e.id), out.any = true;
    if (e.tag == 0x04) out.groupObj = true;
  }
  return out;
}

// Whether uid could change the file at path unauthenticated: it owns it,
// or a group, other or ACL entry lets it write.
bool canWrite(const std::string& path, const struct stat& st, uid_t uid) {
  if (st.st_uid == uid) return true;
  if (st.st_mode & S_IWOTH) return true;
  const AclWriters acl = aclWriters(path);
  const bool groupWrites = acl.users.empty() && acl.groups.empty() && !acl.groupObj ? (st.st_mode & S_IWGRP) != 0
                                                                                      : acl.groupObj;
  if (groupWrites && inGroup(uid, st.st_gid)) return true;
  if (std::find(acl.users.begin(), acl.users.end(), uid) != acl.users.end()) return true;
  for (gid_t g : acl.groups) {
    if (inGroup(uid, g)) return true;
  }
  return false;
}

std::string uidText(std::uint32_t v) { return std::to_string(v); }
}  // namespace

std::vector<std::string> serviceRights(std::uint32_t mask) {
  std::vector<std::string> out;
  const bool all = (mask & kGenericAll) != 0 || (mask & kServiceAllAccess) == kServiceAllAccess;
  for (const auto& r : kRights) {
    if (all || (mask & r.bits) == r.bits) out.emplace_back(r.name);
  }
  return out;
}

std::string sidAccount(const std::string& sid) {
  if (sid.empty() || !std::all_of(sid.begin(), sid.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[16384];
  if (::getpwuid_r(static_cast<uid_t>(std::stoul(sid)), &pw, buf, sizeof buf, &found) == 0 && found) {
    return found->pw_name;
  }
  return {};
}

namespace {
std::string groupAccount(const std::string& gid) {
  struct group gr {};
  struct group* found = nullptr;
  char buf[16384];
  if (::getgrgid_r(static_cast<gid_t>(std::stoul(gid)), &gr, buf, sizeof buf, &found) == 0 && found) {
    return found->gr_name;
  }
  return {};
}
}  // namespace

DiagnosticSubjects diagnosticSubjects(const std::string& ownerSID, const std::string& helperSID) {
  DiagnosticSubjects s;
  s["desktopUser"] = ownerSID;
  s["elevatedHelper"] = helperSID;
  const ProcessIdentityDiagnostic me = captureCurrentProcessIdentity();
  if (!me.AdministratorsGroupSID.empty()) s["administrators"] = "group:" + me.AdministratorsGroupSID;
  s["localSystem"] = "0";
  return s;
}

std::vector<ServicePrincipalCoverage> buildPrincipalCoverage(const std::vector<ServiceSecurityACE>& aces,
                                                             const DiagnosticSubjects& subjects, bool allRights) {
  std::vector<ServicePrincipalCoverage> out;
  for (const auto& [label, sid] : subjects) {  // std::map: byte order
    std::set<std::string> allowed, denied;
    if (allRights) {
      for (const auto& r : kRights) allowed.insert(r.name);
    } else {
      for (const auto& a : aces) {
        if (a.SID != sid) continue;
        auto& into = a.Type == "ALLOW" ? allowed : denied;
        into.insert(a.ServiceRights.begin(), a.ServiceRights.end());
      }
    }
    ServicePrincipalCoverage c;
    c.Label = label;
    c.SID = sid;
    c.AllowedRights.assign(allowed.begin(), allowed.end());
    c.DeniedRights.assign(denied.begin(), denied.end());
    auto has = [&](const char* r) { return allowed.count(r) && !denied.count(r); };
    c.HasStart = has("SERVICE_START");
    c.HasStop = has("SERVICE_STOP");
    c.HasQueryStatus = has("SERVICE_QUERY_STATUS");
    c.HasChangeConfig = has("SERVICE_CHANGE_CONFIG");
    out.push_back(std::move(c));
  }
  return out;
}

ServiceSecurityDiagnostic captureServiceSecurity(const ServiceHandle* service, const DiagnosticSubjects& subjects,
                                                 const platform::PolkitSubject& desktop) {
  ServiceSecurityDiagnostic d;
  if (!service) {
    d.Error = windowsErrorDetail(base::NewError("background service: service handle is unavailable"));
    return d;
  }
  const std::string file = service->unitFilePath();
  const std::string dir = base::DirName(file);
  struct stat fst {}, dst {};
  if (::lstat(file.c_str(), &fst) != 0) {
    d.Error = windowsErrorDetail(base::PathErr("lstat", file, errno));
    return d;
  }
  if (::stat(dir.c_str(), &dst) != 0) {
    d.Error = windowsErrorDetail(base::PathErr("stat", dir, errno));
    return d;
  }
  d.OwnerSID = uidText(fst.st_uid);
  d.OwnerAccount = sidAccount(d.OwnerSID);
  d.GroupSID = "group:" + uidText(fst.st_gid);
  d.GroupAccount = groupAccount(uidText(fst.st_gid));
  d.DACLPresent = true;

  // polkit, without interaction, for the desktop process.
  // The details systemd itself sends with these actions: the unit and
  // what is to be done to it.
  auto askPolkit = [&](const char* action, bool& unauthenticated, bool& kept) -> base::Status {
    const std::map<std::string, std::string> details = {
        {"unit", service->manager().unitName()},
        {"verb", std::string_view(action) == kPolkitManageUnits ? "start" : "enable"}};
    auto a = platform::polkitCheckAuthorization(service->manager().busAddress(), desktop, action, details);
    if (!a.ok()) return a.error();
    const bool fromKept = a->details.count("polkit.temporary_authorization_id") > 0;
    unauthenticated = a->authorized && !fromKept;
    kept = kept || (a->authorized && fromKept);
    return {};
  };
  bool unitsYes = false, filesYes = false;
  if (auto st = askPolkit(kPolkitManageUnits, unitsYes, d.KeptAuthorisation); !st.ok()) {
    d.Error = windowsErrorDetail(st.error());
    return d;
  }
  if (auto st = askPolkit(kPolkitManageUnitFiles, filesYes, d.KeptAuthorisation); !st.ok()) {
    d.Error = windowsErrorDetail(st.error());
    return d;
  }

  // What each subject may do: status is public on the bus; the file's bits
  // and ACL say who can change the registration; polkit who can start,
  // stop and enable it.
  auto rightsOf = [&](const std::string& sid) -> std::uint32_t {
    if (sid == "0") return kServiceAllAccess;
    if (sid.rfind("group:", 0) == 0) return kServiceAllAccess;  // administrators, after authenticating
    if (sid.empty() || !std::all_of(sid.begin(), sid.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    const uid_t uid = static_cast<uid_t>(std::stoul(sid));
    std::uint32_t m = kRightQueryStatus | kRightReadControl;
    if ((fst.st_mode & S_IROTH) || fst.st_uid == uid) m |= kRightQueryConfig;
    if (canWrite(file, fst, uid) || canWrite(dir, dst, uid)) m |= kRightChangeConfig | kRightQueryConfig;
    if (static_cast<uid_t>(desktop.uid) == uid) {
      if (unitsYes) m |= kRightStart | kRightStop;
      if (filesYes) m |= kRightChangeConfig;
    }
    return m;
  };
  std::set<std::string> seen;
  for (const auto& [label, sid] : subjects) {
    if (sid.empty() || !seen.insert(sid).second) continue;
    ServiceSecurityACE ace;
    ace.Type = "ALLOW";
    ace.SID = sid;
    ace.Account = sid.rfind("group:", 0) == 0 ? groupAccount(sid.substr(6)) : sidAccount(sid);
    ace.Mask = rightsOf(sid);
    ace.MaskHex = hex8(ace.Mask);
    ace.ServiceRights = serviceRights(ace.Mask);
    d.ACEs.push_back(std::move(ace));
  }
  d.Coverage = buildPrincipalCoverage(d.ACEs, subjects, false);
  auto mode = [](mode_t m) {
    char b[8];
    std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(m & 07777));
    return std::string(b);
  };
  d.SDDL = "unit=" + file + " owner=" + uidText(fst.st_uid) + " mode=" + mode(fst.st_mode) +
           (aclWriters(file).any ? " acl-writers" : "") + "; folder=" + dir + " owner=" + uidText(dst.st_uid) +
           " mode=" + mode(dst.st_mode) + (aclWriters(dir).any ? " acl-writers" : "") +
           "; polkit manage-units=" + (unitsYes ? "yes" : "no") + " manage-unit-files=" + (filesYes ? "yes" : "no") +
           (d.KeptAuthorisation ? " kept-authorisation" : "");
  d.QuerySucceeded = true;
  return d;
}

base::Status verifyServiceControlRights(const std::string& ownerSID, const ServiceSecurityDiagnostic& d) {
  if (!d.QuerySucceeded) {
    return base::NewError(d.Error.Message.empty() ? "background service: service security readback failed"
                                                  : d.Error.Message);
  }
  for (const auto& c : d.Coverage) {
    if (c.SID != ownerSID) continue;
    if (c.HasQueryStatus && !c.HasStart && !c.HasStop && !c.HasChangeConfig) return {};
    return base::NewError(
        "background service: service control readback does not enforce read-only desktop access to service status");
  }
  return base::NewError("background service: service control readback does not contain the desktop owner identity");
}

Details serviceConfigurationDiagnostic(const ServiceRegistration& r) {
  return {{"displayName", DetailValue::Text(r.DisplayName)},
          {"binaryPath", DetailValue::Text(r.BinaryPathName)},
          {"serviceAccount", DetailValue::Text(r.ServiceStartName)},
          {"startType", DetailValue::Text(serviceStartTypeName(r.StartType))},
          {"delayedAutoStart", DetailValue::Bool(r.DelayedAutoStart)},
          {"serviceSidType", DetailValue::Int(r.ServiceSidType)}};
}

std::string diagnosticErrorMessage(const base::Error& err) { return err ? sanitiseDiagnosticText(err.Text()) : ""; }

std::string sanitiseDiagnosticText(std::string_view text) {
  std::string joined;
  std::size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && ws(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !ws(text[i])) ++i;
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(text.substr(start, i - start));
    }
  }
  static const char* const keys[] = {"password", "authorization", "authorisation", "token", "secret"};
  std::string out;
  std::size_t p = 0;
  auto lowerAt = [&](std::size_t at, const char* k) {
    const std::size_t n = std::strlen(k);
    if (at + n > joined.size()) return false;
    return base::EqualFoldASCII(std::string_view(joined).substr(at, n), k);
  };
  while (p < joined.size()) {
    bool replaced = false;
    for (const char* k : keys) {
      if (!lowerAt(p, k)) continue;
      std::size_t q = p + std::strlen(k);
      while (q < joined.size() && joined[q] == ' ') ++q;
      if (q >= joined.size() || (joined[q] != ':' && joined[q] != '=')) continue;
      ++q;
      while (q < joined.size() && joined[q] == ' ') ++q;
      std::size_t v = q;
      while (v < joined.size() && joined[v] != ' ' && joined[v] != ',' && joined[v] != ';') ++v;
      if (v == q) continue;
      out.append(joined, p, std::strlen(k));
      out += "=[REDACTED]";
      p = v;
      replaced = true;
      break;
    }
    if (!replaced) out += joined[p++];
  }
  if (out.size() > 2048) {
    out.resize(2048);
    out += "\xE2\x80\xA6";
  }
  return out;
}

}  // namespace zelvane::hostservice
