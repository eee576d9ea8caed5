// The background host's lines in a developer diagnostics export: the
// release identity of the desktop beside the installed and running service,
// and the latest operation report, marked historical when it belongs to an
// earlier session or another build.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/gojson.h"
#include "base/text.h"
#include "hostservice/capture.h"
#include "hostservice/export.h"
#include "hostservice/identity.h"
#include "hostservice/json_forms.h"
#include "hostservice/manager.h"
#include "servermode/build_info.h"

namespace zelvane::hostservice {

namespace {
using json_forms::ojson;

// Members in byte order of their keys; nested records keep their own order.
ojson sortedLine(const std::map<std::string, ojson>& members) {
  // The map hands over its members sorted by key, so the order in which callers list them does not
  // affect the written line.
  ojson j = ojson::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

}  // namespace

// Starts from what the status reports, replaces that with the executable's own identity when the
// service is stopped and its file could be inspected, then takes the first branch that fits to
// name the overall identity. The two checks stay UNVERIFIED until something has been compared.
json_forms::ojson backgroundServiceReleaseIdentity(const Status& s, const WindowsServiceSnapshot& n) {
  std::string installedVersion(base::TrimSpace(s.ServiceVersion));
  std::string installedBuild(base::TrimSpace(s.ServiceBuild));
  std::string versionCheck = "UNVERIFIED", buildCheck = "UNVERIFIED";
  const std::string fileVersion = servermode::ProductFileVersion();
  // Only a stopped service is judged by its file. While it runs, or when the query failed or the
  // file is absent, the trimmed status values stand and both checks remain UNVERIFIED.
  if (!s.ServiceRunning && n.QuerySucceeded && n.Executable.Exists) {
    installedBuild = std::string(base::TrimSpace(n.Executable.BuildIdentity));
    const std::string pv(base::TrimSpace(n.Executable.ProductVersion));
    // An executable without a product version gives nothing to compare, which is kept apart from a
    // version that differs.
    versionCheck = pv.empty() ? "UNVERIFIED" : pv == fileVersion ? "MATCH" : "MISMATCH";
    buildCheck = sameAuthoritativeBuild(installedBuild, s.CurrentBuild) ? "MATCH"
                 : installedBuild.empty()                               ? "UNVERIFIED"
                                                                        : "MISMATCH";
    // The current version is reported as installed only when both checks match. Otherwise the
    // field is left empty, and the version read from the file still goes out as
    // installedFileVersion.
    installedVersion = versionCheck == "MATCH" && buildCheck == "MATCH" ? s.CurrentVersion : std::string();
  }
  std::string identity;
  // The order of the branches matters: a service that is not installed is reported as such even if
  // an update is also flagged, and a required update outranks any match found below.
  if (s.Installation == "NOT_INSTALLED") {
    identity = "NOT_INSTALLED";
    versionCheck = buildCheck = "NOT_APPLICABLE";
  } else if (s.UpdateRequired) {
    identity = "MISMATCH";
    if (s.ServiceRunning) {
      // The file comparison was skipped for a running service, so its checks arrive here as
      // UNVERIFIED and are changed to agree with the required update. A stopped service keeps what
      // its file showed.
      if (versionCheck == "UNVERIFIED") versionCheck = "MISMATCH";
      if (buildCheck == "UNVERIFIED") buildCheck = "MISMATCH_OR_UNVERIFIED";
    }
  } else if (s.ServiceRunning && s.ServiceVersion == s.CurrentVersion &&
             sameAuthoritativeBuild(s.ServiceBuild, s.CurrentBuild)) {
    identity = "MATCH";
    versionCheck = buildCheck = "MATCH";
  } else if (s.ServiceRunning && !s.ServiceVersion.empty()) {
    // Reached by a running service that reports a version, needs no update, and yet differs from
    // the desktop in version or build.
    identity = "COMPATIBLE_PREVIOUS_SERVICE";
    versionCheck = "DIFFERENT_COMPATIBLE_VERSION";
    buildCheck = "DIFFERENT_COMPATIBLE_BUILD";
  } else if (s.ServiceRunning) {
    // A running service that reports no version leaves nothing to compare, so both checks stay
    // UNVERIFIED too.
    identity = "UNVERIFIED";
  } else if (versionCheck == "MATCH" && buildCheck == "MATCH") {
    // From here on the service is not running, so the checks hold what was read from the
    // executable, and the identity says that no running service confirmed it.
    identity = "MATCH_RUNTIME_NOT_RUNNING";
  } else if (versionCheck == "MATCH") {
    identity = "VERSION_MATCH_BUILD_UNVERIFIED_RUNTIME_NOT_RUNNING";
  } else {
    identity = "UNVERIFIED";
  }
  return sortedLine({
      {"formatVersion", 2},
      {"category", "Service"},
      {"name", "BackgroundServiceReleaseIdentity"},
      {"warning", "Sensitive diagnostic context: review executable paths before sharing."},
      {"identityStatus", identity},
      {"versionVerification", versionCheck},
      {"buildVerification", buildCheck},
      {"desktopVersion", s.CurrentVersion},
      {"desktopBuild", s.CurrentBuild},
      {"installedVersion", installedVersion},
      {"installedBuild", installedBuild},
      {"backgroundServerVersion", installedVersion},
      {"backgroundServerBuild", installedBuild},
      {"installedFileVersion", n.Executable.ProductVersion},
      {"installedIdentityBasis", s.ServiceIdentityBasis},
      {"installation", s.Installation},
      {"serviceRunning", s.ServiceRunning},
      {"updateRequired", s.UpdateRequired},
      {"registeredExecutable", s.RegisteredExecutable},
      {"scm", json_forms::serviceSnapshot(n)},
  });
}

// The value is encoded before the file is opened, so one that cannot be encoded leaves the export
// untouched. O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
base::Status appendDiagnosticJSON(const std::string& path, const json_forms::ojson& value) {
  auto text = base::EncodeGoJSON(value);
  if (!text.ok()) return text.error();
  *text += '\n';
  // The export exists already: a missing one is an error, never made here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::PathErr("open", path, errno);
  base::Error writeErr;
  std::size_t done = 0;
  while (done < text->size()) {
    // A write may take only part of the line. If 60 of 100 bytes go out, the next turn starts at
    // byte 60 with 40 left.
    const ssize_t n = ::write(fd, text->data() + done, text->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Leaves the loop instead of returning, so that the descriptor is still closed below.
      writeErr = base::PathErr("write", path, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  const base::Error syncErr = ::fsync(fd) == 0 ? base::Error() : base::PathErr("fsync", path, errno);
  const base::Error closeErr = ::close(fd) == 0 ? base::Error() : base::PathErr("close", path, errno);
  // The sync and the close run even after a failed write; the earliest of the three errors is the
  // one returned.
  if (writeErr) return writeErr;
  if (syncErr) return syncErr;
  return closeErr;
}

// Appends the identity line first, then either a note that no report could be loaded or the report
// itself, preceded by another note if it is historical. Each line is appended separately, so an
// error part way leaves the earlier lines in the export.
base::Status Manager::AppendModeChangeDiagnosticExport(const std::string& exportPath) {
  // The six seconds bound the status query alone; the context is cancelled before the snapshot is
  // taken.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(6));
  const hostservice::Status s = Status(ctx);
  cancel();
  const WindowsServiceSnapshot n =
      captureWindowsServiceSnapshot("diagnostic_export_identity", true, runningExecutablePath());
  if (auto st = appendDiagnosticJSON(exportPath, backgroundServiceReleaseIdentity(s, n)); !st.ok()) return st;
  auto report = loadServiceDiagnosticReport(dataDir_);
  // Any failure to load the report ends here, not just a missing one, and the export still
  // succeeds once this line is written.
  if (!report.ok()) {
    return appendDiagnosticJSON(
        exportPath, sortedLine({{"formatVersion", 2},
                                {"category", "Service"},
                                {"name", "BackgroundServiceDiagnosticStatus"},
                                {"currentOperationReportExists", false},
                                {"message", "No service operation report is available for this application session."}}));
  }
  const ServiceModeDiagnostic& r = *report;
  auto started = parseJournalTime(r.StartedAt);
  const std::int64_t madeNS =
      std::chrono::duration_cast<std::chrono::nanoseconds>(sessionStarted_.time_since_epoch()).count();
  // Both times are nanoseconds since the epoch. A start that is unreadable or zero never counts as
  // this session, while one equal to the session's start does.
  const bool currentSession = started && *started != 0 && *started >= madeNS;
  const std::string build(base::TrimSpace(servermode::BuildCommit()));
  const std::string lb = base::LowerASCII(build);
  // With a real commit, the commits are compared without regard to case, so "ABC123" equals
  // "abc123". A build whose commit is empty, "development" or "unavailable" cannot be told apart
  // that way, so the product file version decides.
  const bool sameBuild = (!build.empty() && lb != "development" && lb != "unavailable")
                             ? base::LowerASCII(base::TrimSpace(r.DesktopExecutable.BuildIdentity)) == lb
                             : r.DesktopExecutable.ProductVersion == servermode::ProductFileVersion();
  const bool historical = !(currentSession && sameBuild);
  std::string originating(base::TrimSpace(r.DesktopExecutable.ProductVersion));
  // This build's version fills the gap only for a report from the same build; a report from
  // another build keeps an empty version instead of a wrong one.
  if (originating.empty() && sameBuild) originating = servermode::kProductVersion;
  // Written ahead of the report, so that someone reading the export in order learns it is old
  // before meeting it.
  if (historical) {
    auto st = appendDiagnosticJSON(
        exportPath,
        sortedLine({{"formatVersion", 2},
                    {"category", "Service"},
                    {"name", "BackgroundServiceDiagnosticStatus"},
                    {"currentOperationReportExists", false},
                    {"historicalReportIncludedSeparately", true},
                    {"message",
                     "No current-session service operation report exists; the following report is historical "
                     "context only."}}));
    if (!st.ok()) return st;
  }
  return appendDiagnosticJSON(
      exportPath,
      sortedLine({{"formatVersion", 2},
                  {"category", "Service"},
                  {"name", "BackgroundServiceDiagnosticReport"},
                  {"warning", "Sensitive diagnostic context: review paths, account names and command lines before "
                              "sharing."},
                  {"originatingProductVersion", originating},
                  {"originatingBuildCommit", r.DesktopExecutable.BuildIdentity},
                  {"operationId", r.OperationID},
                  {"operationType", r.Operation},
                  {"belongsToCurrentSession", currentSession},
                  {"belongsToMostRecentOperation", true},
                  {"historical", historical},
                  {"report", json_forms::report(r)}}));
}

}  // namespace zelvane::hostservice
