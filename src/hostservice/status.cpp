/*
 * Builds one Status record in stages. Manager::Status reads the configuration, queries the service
 * manager, settles whether the mode is in effect, asks a running service for its own answer, adds
 * version and update facts, and last joins the latest operation report. The record is passed by
 * value and returned by the stages, so later ones see what earlier ones set. That order matters:
 * the report stage reads CurrentBuild and UpdateRequired, which decorateServiceIdentity fills in.
 */
#include "hostservice/status.h"

#include "base/text.h"
#include "hostservice/identity.h"
#include "hostservice/journal.h"
#include "hostservice/json_forms.h"
#include "hostservice/manager.h"
#include "hostservice/scm.h"
#include "hostservice/update_plan.h"
#include "servermode/build_info.h"

namespace zelvane::hostservice {

namespace {
using SysClock = std::chrono::system_clock;

// Sentences for the user name the service manager, not the platform the
// messages were first written for.
constexpr char kConfigUnreadable[] = "The background service configuration could not be read.";
constexpr char kQueryFailed[] = "The service manager could not inspect the background service.";
constexpr char kStartTypeUnknown[] =
    "The service manager could not confirm how the background service is registered to start.";
constexpr char kNotInMode[] = "Background Server is not running in the selected mode. Reapply the mode to correct it.";
// Ends in a colon and a space because Manager::Status appends the channel's error text.
constexpr char kChannelDown[] = "The background service is running but its local control channel is unavailable: ";
constexpr char kOutOfDate[] =
    "Background Server is an older build or points to an obsolete executable. Update it before allowing client "
    "access.";

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// Compares the configured mode with how the service is registered and whether it is active. If the
// start type can't be read, the mode counts as not in effect and s.Mode is left as it came. An
// error already in LastError is kept in both failure cases.
Status reconcileModeAgainstService(bool active, Status s) {
  auto startType = registeredServiceStartType();
  if (!startType.ok()) {
    s.ModeInEffect = false;
    if (s.LastError.empty()) s.LastError = kStartTypeUnknown;
    return s;
  }
  s.Mode = s.ConfiguredMode;
  // An invalid configured mode is judged as off, while s.Mode still shows the configured text.
  const std::string mode = validMode(s.ConfiguredMode) ? s.ConfiguredMode : std::string(kModeOff);
  const bool automatic = *startType == kServiceAutoStart;
  if (mode == kModeOff) {
    // Off needs both halves: a stopped service that is still registered for automatic start gives
    // false, since it would start again with the system.
    s.ModeInEffect = !automatic && !active;
  } else {
    s.ModeInEffect = automatic && active;
  }
  if (!s.ModeInEffect && s.LastError.empty()) s.LastError = kNotInMode;
  return s;
}

// Needs CurrentVersion and CurrentBuild already set in s, as decorateServiceIdentity does before
// calling it.
void applyStoppedExecutableIdentity(Status* s, const ServiceExecutableIdentity& identity) {
  if (!s) return;
  s->InstalledFileVersion = std::string(base::TrimSpace(identity.ProductVersion));
  if (!identity.BuildIdentity.empty()) s->ServiceBuild = identity.BuildIdentity;
  // ServiceVersion is filled in only when both file version and build match. Otherwise it keeps
  // its earlier value, and InstalledFileVersion alone shows what was found on disk.
  if (identity.ProductVersion == servermode::ProductFileVersion() &&
      sameAuthoritativeBuild(identity.BuildIdentity, s->CurrentBuild)) {
    s->ServiceVersion = s->CurrentVersion;
    s->ServiceIdentityBasis = "INSTALLED_FILE_VERSION_AND_EMBEDDED_BUILD";
  }
}

Status decorateServiceIdentity(bool installed, std::int64_t serviceContract, Status s) {
  const std::string self = runningExecutablePath();
  auto staged = expectedStagedServiceExecutable(self);
  // A failed lookup of the staged or registered path becomes an empty string in the facts given to
  // planServiceUpdate, not an error here.
  const std::string stagedPath = staged.ok() ? *staged : std::string();
  std::string registered;
  if (installed) {
    auto r = registeredServiceExecutable();
    if (r.ok()) registered = *r;
    s.RegisteredExecutable = registered;
  }
  s.CurrentVersion = servermode::kProductVersion;
  s.CurrentBuild = servermode::BuildCommit();
  // Only a service that isn't running is identified from its file on disk; a running one is judged
  // by the version and build already in s.
  if (installed && !s.ServiceRunning && !blank(registered)) {
    applyStoppedExecutableIdentity(
        &s, captureExecutableIdentityWithTimeout(registered, self, false, std::chrono::seconds(8)));
  }
  if (s.ServiceRunning && s.ServiceVersion == s.CurrentVersion && sameAuthoritativeBuild(s.ServiceBuild, s.CurrentBuild)) {
    s.ServiceIdentityBasis = "RUNNING_SERVICE_HANDSHAKE";
  }
  ServiceUpdateFacts f;
  f.Installed = installed;
  f.ServiceRunning = s.ServiceRunning;
  f.RegisteredExecutable = registered;
  f.CurrentExecutable = self;
  f.ExpectedStagedExecutable = stagedPath;
  f.ServiceVersion = s.ServiceVersion;
  f.CurrentVersion = s.CurrentVersion;
  f.ServiceBuild = s.ServiceBuild;
  f.CurrentBuild = s.CurrentBuild;
  f.ServiceContract = serviceContract;
  f.ExpectedContract = kExpectedServiceContract;
  const ServiceUpdatePlan plan = planServiceUpdate(f);
  s.UpdateRequired = plan.Required;
  s.CanUpdate = installed && plan.Required;
  if (plan.Required && s.LastError.empty()) s.LastError = kOutOfDate;
  return s;
}

// Tells whether a report may still belong to an update under way. A missing report or an
// unreadable start time gives false.
bool activeServiceUpdateReport(const std::optional<ServiceModeDiagnostic>& report, const std::string& currentBuild,
                               SysClock::time_point now) {
  if (!report) return false;
  auto started = parseJournalTime(report->StartedAt);
  if (!started) return false;
  const std::int64_t nowNS =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t gap = nowNS - *started;
  // The limit is 180 seconds in either direction, so a start time slightly ahead of this clock is
  // accepted. A gap of exactly 180 seconds still passes.
  if (gap > 180ll * 1000000000 || gap < -180ll * 1000000000) return false;
  const std::string a(base::TrimSpace(report->DesktopExecutable.BuildIdentity));
  const std::string b(base::TrimSpace(currentBuild));
  // Builds can rule a report out only when both are known. "ABC1" matches "abc1", and a blank on
  // either side leaves the decision to the time check.
  if (!a.empty() && !b.empty()) return base::LowerASCII(a) == base::LowerASCII(b);
  return true;
}

bool serviceUpdatePostconditionsSatisfied(bool requiresService, const Status& s) {
  if (s.Installation == "NOT_INSTALLED" || s.Installation == "UNKNOWN_QUERY_FAILED" || s.UpdateRequired) return false;
  // When no service is required, as after an update in off mode, being installed, up to date and
  // not running is enough.
  if (!requiresService) return !s.ServiceRunning;
  if (!s.ServiceRunning || blank(s.ServiceVersion)) return false;
  if (s.ServiceVersion != s.CurrentVersion) return false;
  const std::string build(base::TrimSpace(s.CurrentBuild));
  const std::string lb = base::LowerASCII(build);
  // "development" and "unavailable" name no particular build, so with either of them the version
  // check above has to suffice.
  if (!build.empty() && lb != "development" && lb != "unavailable" && s.ServiceBuild != build) return false;
  if (s.Mode == kModeAlwaysOn && s.Server != "AVAILABLE") return false;
  return true;
}

Status attachLatestDiagnostic(const std::string& dataDir, Status s, SysClock::time_point now) {
  auto report = loadServiceDiagnosticReport(dataDir);
  if (!report.ok()) {
    s.LastModeChange.reset();
    return s;
  }
  s.LastModeChange = *report;
  const ServiceModeDiagnostic& r = *report;
  // The operation and result alone aren't enough: a report left IN_PROGRESS by an interrupted
  // update stops counting once its start is over 180 seconds old.
  if (r.Operation == "UPDATE" && r.FinalResult == "IN_PROGRESS" &&
      activeServiceUpdateReport(r, s.CurrentBuild, now)) {
    s.CanUpdate = false;
    s.UpdateInProgress = true;
    s.UpdateStage = "service_update_requested";
    if (auto events = loadServiceDiagnosticEvents(dataDir, r.CorrelationID); events.ok()) {
      // Searches from the last event backwards. A heartbeat carries the real stage in its details;
      // one without a usable stage is skipped in favour of the event before it. If nothing fits,
      // the stage set above remains.
      for (auto it = events->rbegin(); it != events->rend(); ++it) {
        if (it->Stage == "helper_heartbeat") {
          auto d = it->Details.find("currentStage");
          if (d == it->Details.end()) continue;
          // With exceptions turned off, malformed JSON yields a discarded value that is not a
          // string, so the check below skips it.
          auto text = nlohmann::json::parse(d->second.JSON, nullptr, false);
          if (!text.is_string() || blank(text.get<std::string>())) continue;
          s.UpdateStage = text.get<std::string>();
          break;
        }
        s.UpdateStage = it->Stage;
        break;
      }
    }
    if (auto started = parseJournalTime(r.StartedAt)) {
      const std::int64_t nowNS =
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      // Nanoseconds to milliseconds: a start 90 seconds ago gives 90000. The value is negative
      // when the start lies ahead of this clock.
      s.UpdateElapsedMS = (nowNS - *started) / 1000000;
    }
    // While an update runs, errors from earlier stages, such as kOutOfDate, give way to the
    // progress fields.
    s.LastError.clear();
    return s;
  }
  if (r.Operation == "UPDATE" && r.FinalResult == "FAILED" && !blank(r.UserMessage)) {
    const bool requiresService = r.RequestedMode != kModeOff;
    // An old failure is shown only while the service still falls short, so a later repair silences
    // it. When shown, it replaces any earlier LastError, including kQueryFailed.
    if (!serviceUpdatePostconditionsSatisfied(requiresService, s)) s.LastError = r.UserMessage;
  }
  return s;
}

// ---- The Manager's status ----

hostservice::Status Manager::Status(const base::Context& ctx) {
  hostservice::Status s = defaultStatus();
  auto config = loadConfig(dataDir_);
  std::int64_t contract = 0;
  if (config.ok()) {
    s.Mode = s.ConfiguredMode = config->Mode;
    contract = config->ServiceContract;
  } else if (!base::Is(config.error(), base::ErrNotExist)) {
    // A missing configuration is not an error: the default mode stays and the contract remains 0.
    s.LastError = kConfigUnreadable;
  }
  const ServiceQueryResult q = queryWindowsService();
  if (q.err) {
    s.Installation = "UNKNOWN_QUERY_FAILED";
    s.CanInstall = s.CanRemove = false;
    s.LastError = kQueryFailed;
    return attachLatestDiagnostic(dataDir_, std::move(s), SysClock::now());
  }
  if (!q.exists) {
    s.ModeInEffect = s.ConfiguredMode == kModeOff;
    return attachLatestDiagnostic(dataDir_, std::move(s), SysClock::now());
  }
  // Any state but stopped counts as active here, while ServiceRunning below demands the running
  // state itself. A service still starting is therefore active but takes the not-running branch.
  s = reconcileModeAgainstService(q.status.State != kServiceStopped, std::move(s));
  s.CanInstall = false;
  s.CanRemove = true;
  s.Installation = "INSTALLED_STOPPED_OR_DISABLED";
  if (auto report = loadServiceDiagnosticReport(dataDir_); report.ok()) {
    // An install that failed at one of these two stages leaves the service registered, so
    // installing is offered again. A successful answer from the service resets this to false
    // below.
    if (report->Operation == "INSTALL" && report->FinalResult == "FAILED" &&
        (report->FailureStage == "library_access_configuration" ||
         report->FailureStage == "library_access_request_validation")) {
      s.CanInstall = true;
    }
  }
  s.ServiceRunning = q.status.State == kServiceRunning;
  if (!s.ServiceRunning) {
    s.UnlockRequired = s.Mode == kModeUnlockAfterRestart;
    s = decorateServiceIdentity(true, contract, std::move(s));
    return attachLatestDiagnostic(dataDir_, std::move(s), SysClock::now());
  }
  s.Installation = "INSTALLED_RUNNING";
  CallResult answer = callStatus(ctx);
  if (!answer.err) {
    // The service's answer becomes the base record, LastError included. The installation, running
    // and mode fields are then overwritten with what was established locally.
    hostservice::Status served = std::move(answer.status);
    served.Installation = "INSTALLED_RUNNING";
    served.ServiceRunning = true;
    served.Mode = s.Mode;
    served.ConfiguredMode = s.ConfiguredMode;
    served.ModeInEffect = s.ModeInEffect;
    served.CanInstall = false;
    served.CanRemove = true;
    s = decorateServiceIdentity(true, contract, std::move(served));
  } else {
    s.Library = "ERROR";
    s.LastError = kChannelDown + answer.err.Text();
    s.ControlChannelError = answer.err.Text();
    // The phase and pipe are taken from the answer's status even though the call failed, to show
    // where it stopped.
    s.ControlChannelPhase = answer.status.ControlChannelPhase;
    s.ControlChannelPipe = answer.status.ControlChannelPipe;
    s = decorateServiceIdentity(true, contract, std::move(s));
  }
  return attachLatestDiagnostic(dataDir_, std::move(s), SysClock::now());
}

base::Error Manager::Lock(const base::Context& ctx) {
  // A service that isn't running counts as success without a call. Finding that out gathers the
  // full status, including a status call to a running service.
  if (!Status(ctx).ServiceRunning) return {};
  return callLock(ctx).err;
}

}  // namespace zelvane::hostservice
