// The report of each service operation the desktop starts: begun for a
// mode change, an install or an update, the desktop's stages recorded into
// the journal (and the Manager's diagnostic recorder), and install and
// update reports completed from the journal, a last snapshot and the fix
// rule.
#include <unistd.h>

#include "base/fs.h"
#include "base/text.h"
#include "hostservice/capture.h"
#include "hostservice/identity.h"
#include "hostservice/manager.h"
#include "hostservice/operation_reports.h"
#include "hostservice/status.h"
#include "servermode/build_info.h"

namespace zelvane::hostservice {

namespace {
using SysClock = std::chrono::system_clock;

// The failed query is tested first, because ServiceExists says nothing when the query did not
// succeed. An existing service in state RUNNING gives "EXISTS_RUNNING".
std::string windowsStateText(const WindowsServiceSnapshot& s) {
  if (!s.QuerySucceeded) return "UNKNOWN_QUERY_FAILED";
  if (!s.ServiceExists) return "NOT_INSTALLED";
  return "EXISTS_" + s.SCMState;
}

// Reads the operation's events back from the journal, so it must run after the last event the
// report should show. A journal that cannot be loaded gives an empty timeline, not an error.
void fillTimeline(const std::string& dataDir, const std::string& id, ServiceModeDiagnostic& r) {
  auto events = loadServiceDiagnosticEvents(dataDir, id);
  std::vector<ServiceDiagnosticEvent> list = events.ok() ? *events : std::vector<ServiceDiagnosticEvent>{};
  std::vector<std::string> lines;
  // The text lines are built before the list is moved into the report; after the move it may no
  // longer be read.
  for (const auto& e : list) lines.push_back(e.Timestamp + "  " + e.Stage + "  " + e.Result);
  r.Timeline = std::move(list);
  r.ChronologicalTimeline = std::move(lines);
  // When StartedAt cannot be parsed, ElapsedMS keeps the value it had.
  if (auto started = parseJournalTime(r.StartedAt)) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(SysClock::now().time_since_epoch()).count();
    // Both times are nanoseconds since the epoch, and the division drops the fraction: a
    // difference of 2,500,900,000 ns becomes 2500 ms.
    r.ElapsedMS = (now - *started) / 1000000;
  }
}

// Turns an empty path into an error for the update, which cannot begin without it. The mode change
// and install reports take the path as it is and journal a failed inspection instead.
base::Result<std::string> selfOrError(const Manager& m) {
  const std::string p = m.desktopExecutable();
  if (p.empty()) return base::NewError("background service: the desktop executable path is unavailable");
  return p;
}
}  // namespace

// Only a failed query is an error. A service that is not installed but was queried successfully
// gives none, so its stage is journaled without an error.
base::Error snapshotError(const WindowsServiceSnapshot& s) {
  if (s.QuerySucceeded) return {};
  // A failed query without a message still needs some text, since the error's text is what the
  // journal and report show.
  return base::NewError(s.Error.Message.empty() ? "background service: Windows service snapshot failed"
                                                : s.Error.Message);
}

// Shortens an error for the report: "background service: invalid mode" becomes "invalid mode".
// Only a prefix at the very start is cut, and only once; a text shorter than the prefix simply
// doesn't match.
std::string reportReasonOf(const base::Error& err) {
  std::string t = err.Text();
  constexpr std::string_view prefix = "background service:";
  if (t.compare(0, prefix.size(), prefix) == 0) t = t.substr(prefix.size());
  return std::string(base::TrimSpace(t));
}

// Picks the advice by the first rule that matches, so the order matters. Error symbols come before
// stages: ERROR_ACCESS_DENIED at network_listener_initialisation gives the access advice, not the
// listener advice. The second text names the missing evidence and is empty where a specific rule
// applies.
FixRecommendation fixFor(const std::string& symbol, const std::string& stage, const std::string& reason) {
  if (symbol == "ERROR_ACCESS_DENIED") {
    return {"Correct only the access control or elevation requirement at the recorded failing stage, then rerun the "
            "same diagnostic test.",
            ""};
  }
  if (symbol == "ERROR_SERVICE_LOGON_FAILED") {
    return {"Correct the registered service-account logon configuration without changing accounts as a workaround, "
            "then rerun the same diagnostic test.",
            ""};
  }
  if (symbol == "ERROR_FILE_NOT_FOUND" || symbol == "ERROR_PATH_NOT_FOUND") {
    return {"Correct the exact missing registered executable, command-line or profile path shown in this report, then "
            "rerun the same diagnostic test.",
            ""};
  }
  if (stage == "protected_data_decryption" || stage == "protected_profile_unlock") {
    return {"Repair access to the existing protected state for the configured service identity without weakening "
            "DPAPI or relocating secrets to weaker storage.",
            ""};
  }
  if (stage == "network_listener_initialisation") {
    return {"Correct the reported bind/interface/port failure while retaining the existing listener architecture.", ""};
  }
  // The general advice needs both a stage and a reason. If either is empty, the last return asks
  // for another attempt instead.
  if (!stage.empty() && !reason.empty()) {
    return {"Apply the smallest change at the recorded failing stage after reviewing its Windows error and timeline; "
            "do not redesign the service from this report alone.",
            "A more specific fix requires the owner test environment or Windows event that reproduces this exact "
            "failure."};
  }
  return {"Do not change the service architecture until another attempt captures the missing failing stage.",
          "The attempt did not produce a precise failing stage and Windows reason."};
}

// The one way the desktop's events go out: to the journal first, then to the recorder if one is
// set. A failed append is ignored, so trouble with the journal neither stops the operation nor
// keeps the event from the recorder.
void Manager::recordModeChangeEvent(const ServiceDiagnosticEvent& entry) {
  ServiceDiagnosticEvent e = entry;
  (void)appendServiceDiagnosticEvent(dataDir_, e);
  if (!diagnosticRecorder_) return;
  diagnostics::Fields f = {{"serviceModeChangeId", e.CorrelationID},
                           {"source", e.Source},
                           {"stage", e.Stage},
                           {"result", e.Result},
                           {"elapsedMs", static_cast<std::int64_t>(e.ElapsedMS)},
                           {"timeoutMs", static_cast<std::int64_t>(e.TimeoutMS)}};
  // Error fields are added only when they hold something, so a reader can take a missing key to
  // mean that no code or symbol was found.
  if (e.Error.Code != 0) f["win32ErrorCode"] = static_cast<std::uint32_t>(e.Error.Code);
  if (!e.Error.Symbol.empty()) f["errorSymbol"] = e.Error.Symbol;
  diagnosticRecorder_("Service", "ModeChangeStage", f);
}

void Manager::RecordModeChangeDiagnosticStage(const std::string& id, const std::string& stage,
                                              SysClock::time_point started, std::chrono::nanoseconds timeout,
                                              const base::Error& err, Details details) {
  ServiceDiagnosticEvent e = diagnosticStageEvent(id, kSourceDesktop, stage, started, timeout, err, std::move(details));
  // Replaces the event's error with the detail taken from err, the same conversion the final
  // reports use, so journal and report describe a failure in the same terms.
  e.Error = windowsErrorDetail(err);
  recordModeChangeEvent(e);
}

// What every operation's report opens with: who asked, on what system.
static ServiceModeDiagnostic reportOpening(const std::string& dataDir, const std::string& id,
                                           const std::string& operation, const ProcessIdentityDiagnostic& me) {
  const auto [version, build, arch] = windowsEnvironment();
  ServiceModeDiagnostic r;
  // Both identifiers start out equal. completeUpdateDiagnostic later compares CorrelationID to
  // make sure that the saved report belongs to its operation.
  r.CorrelationID = r.OperationID = id;
  r.Operation = operation;
  // Install and update reports keep this value until their completing method replaces it with
  // SUCCESS or FAILED, so a saved report that still has it was not completed.
  r.FinalResult = "IN_PROGRESS";
  // fillTimeline measures the elapsed time from this moment, so it has to be written in the form
  // parseJournalTime reads.
  r.StartedAt = formatJournalTime(SysClock::now());
  r.WindowsVersion = version;
  r.WindowsBuild = build;
  r.Architecture = arch;
  r.DesktopProcessAccount = me.Account;
  r.DesktopProcessElevated = me.Elevated;
  r.ReportPath = base::JoinPath(dataDir, kReportFileName);
  return r;
}

// Builds the report and journals the stages behind it, but does not save it; the callers do that.
// The install uses it too and overwrites the fields that differ, so a change here reaches both
// kinds of report.
ServiceModeDiagnostic Manager::initialModeChangeDiagnostic(const std::string& id, const std::string& requestedMode) {
  const std::string exe = desktopExecutable();
  const ProcessIdentityDiagnostic me = captureCurrentProcessIdentity();
  ServiceModeDiagnostic r = reportOpening(dataDir_, id, "MODE_CHANGE", me);
  r.RequestedMode = requestedMode;
  r.ElevationResult = "NOT_REQUIRED_FOR_EXISTING_SERVICE_MODE_CHANGE";
  RecordModeChangeDiagnosticStage(id, "desktop_process_identity", SysClock::now(), {}, {},
                                  {{"identity", processIdentityDetail(me)}});
  const auto t1 = SysClock::now();
  // The inspection gets at most 8 s, and the stage below is journaled with that same limit. Change
  // the two together.
  r.DesktopExecutable = captureExecutableIdentityWithTimeout(exe, exe, true, std::chrono::seconds(8));
  const ServiceExecutableIdentity& d = r.DesktopExecutable;
  base::Error inspection;
  // The most basic failure is named first, since a missing file would fail the later tests as
  // well. A valid signature with a blank product version still counts as incomplete. The result is
  // only journaled: a failed inspection does not stop the operation.
  if (!d.Exists) {
    inspection = base::NewError("background service: desktop executable inspection could not find the executable");
  } else if (d.SignatureStatus == "INSPECTION_FAILED") {
    inspection = base::NewError("background service: desktop executable signature or version inspection failed");
  } else if (!(d.SignatureValid && !base::TrimSpace(d.ProductVersion).empty())) {
    inspection = base::NewError("background service: desktop executable signature or version inspection was incomplete");
  }
  RecordModeChangeDiagnosticStage(id, "desktop_build_and_signature_inspection", t1, std::chrono::seconds(8), inspection,
                                  {{"executablePath", DetailValue::Text(d.ResolvedPath)},
                                   {"exists", DetailValue::Bool(d.Exists)},
                                   {"signatureStatus", DetailValue::Text(d.SignatureStatus)},
                                   {"signer", DetailValue::Text(d.Signer)},
                                   {"productVersion", DetailValue::Text(d.ProductVersion)},
                                   {"buildIdentity", DetailValue::Text(d.BuildIdentity)}});
  const auto t2 = SysClock::now();
  // Taken before anything is changed; it is the baseline against which the end state is read, and
  // it tells whether the service existed beforehand.
  WindowsServiceSnapshot snap = captureWindowsServiceSnapshot("pre-transition", true, exe);
  r.PreTransition = snap;
  r.ServiceAccount = snap.ServiceAccount;
  r.ServiceExecutable = snap.Executable;
  r.ServiceAlreadyExisted = snap.ServiceExists;
  // Starts as false; for an install, completeInstallDiagnostic sets it once the journal shows that
  // the helper tried to register the service.
  r.ServiceRegistrationTried = false;
  RecordModeChangeDiagnosticStage(id, "pre_transition_service_snapshot", t2, {}, snapshotError(snap),
                                  serviceSnapshotDetails(snap));
  return r;
}

base::Error Manager::BeginModeChangeDiagnostic(const std::string& id, const std::string& requestedMode) {
  // The diagnostic has to be begun before a stage is recorded under its id. If that fails, no
  // stage is recorded and no report is written.
  if (auto b = beginServiceDiagnostic(dataDir_, id); !b.ok()) return b.error();
  RecordModeChangeDiagnosticStage(id, "service_mode_requested", SysClock::now(), {}, {},
                                  {{"requestedMode", DetailValue::Text(requestedMode)}});
  // The report is saved last, after its snapshots are in place, and only a failed save is
  // returned; failures met while capturing are in the journal.
  ServiceModeDiagnostic r = initialModeChangeDiagnostic(id, requestedMode);
  return writeServiceDiagnosticReport(dataDir_, r).error();
}

base::Error Manager::beginInstallDiagnostic(const std::string& id) {
  if (auto b = beginServiceDiagnostic(dataDir_, id); !b.ok()) return b.error();
  RecordModeChangeDiagnosticStage(id, "install_requested", SysClock::now(), {}, {},
                                  {{"duplicateRequest", DetailValue::Bool(false)}});
  // An install only registers the service and leaves it off, hence the requested mode OFF.
  ServiceModeDiagnostic r = initialModeChangeDiagnostic(id, kModeOff);
  // The shared builder wrote MODE_CHANGE. It is replaced before the save, so the install's report
  // does not reach the disk under the wrong operation.
  r.Operation = "INSTALL";
  r.OperationID = id;
  r.ElevationRequired = !r.DesktopProcessElevated;
  // Read back from the saved report at completion, where it decides between COMPLETED and
  // NOT_REQUIRED_ALREADY_ELEVATED. Whoever starts the elevated helper must therefore have the
  // report saved with this set to true.
  r.ElevationRequested = false;
  r.ElevationResult = "PENDING";
  return writeServiceDiagnosticReport(dataDir_, r).error();
}

base::Error Manager::beginUpdateDiagnostic(const std::string& id, const hostservice::Status& status) {
  if (auto b = beginServiceDiagnostic(dataDir_, id); !b.ok()) return b.error();
  // Without the desktop's own path neither the inspection nor the snapshot below has an executable
  // to work with, so the update does not begin.
  auto exe = selfOrError(*this);
  if (!exe.ok()) return exe.error();
  const ProcessIdentityDiagnostic me = captureCurrentProcessIdentity();
  ServiceModeDiagnostic r = reportOpening(dataDir_, id, "UPDATE", me);
  // An update keeps the hosting mode, so the mode in force is both the requested and the effective
  // one. At completion RequestedMode decides whether the service is expected to run.
  r.RequestedMode = r.EffectiveMode = status.Mode;
  r.ElevationResult = "PENDING";
  r.ElevationRequired = !me.Elevated;
  r.DesktopExecutable = captureExecutableIdentityWithTimeout(*exe, *exe, false, std::chrono::seconds(8));
  WindowsServiceSnapshot snap = captureWindowsServiceSnapshot("pre-update", false, *exe);
  r.PreTransition = snap;
  r.ServiceAccount = snap.ServiceAccount;
  r.ServiceExecutable = snap.Executable;
  r.ServiceAlreadyExisted = snap.ServiceExists;
  // Here the report is saved before the stages are journaled, so an update whose report cannot be
  // written returns with none of the stages below recorded.
  if (auto w = writeServiceDiagnosticReport(dataDir_, r); !w.ok()) return w.error();
  // The four stages share one start time. The snapshot has already been taken, so they describe
  // findings that are complete by now.
  const auto t = SysClock::now();
  RecordModeChangeDiagnosticStage(id, "service_update_requested", t, {}, {},
                                  {{"requestedMode", DetailValue::Text(status.Mode)},
                                   {"expectedVersion", DetailValue::Text(servermode::kProductVersion)},
                                   {"expectedBuild", DetailValue::Text(servermode::BuildCommit())}});
  RecordModeChangeDiagnosticStage(id, "current_service_version_detected", t, {}, {},
                                  {{"serviceVersion", DetailValue::Text(status.ServiceVersion)},
                                   {"serviceBuild", DetailValue::Text(status.ServiceBuild)},
                                   {"currentVersion", DetailValue::Text(status.CurrentVersion)},
                                   {"currentBuild", DetailValue::Text(status.CurrentBuild)}});
  RecordModeChangeDiagnosticStage(id, "preflight_started", t, {}, {},
                                  {{"signatureValidationOwner", DetailValue::Text(kSourceStageHelperName)}});
  // A failed snapshot is journaled as this stage's error but does not fail the update; the method
  // still returns success.
  RecordModeChangeDiagnosticStage(id, "preflight_completed", t, {}, snapshotError(snap), serviceSnapshotDetails(snap));
  return {};
}

OperationResult Manager::completeInstallDiagnostic(const base::Context& ctx, const std::string& id,
                                                   const std::string& stage, const base::Error& err) {
  auto loaded = loadServiceDiagnosticReport(dataDir_);
  // Without a saved report there is nothing to complete. The caller's own error takes precedence,
  // and the load error is returned only when the operation itself had none.
  if (!loaded.ok()) return {Status(ctx), err ? err : loaded.error()};
  ServiceModeDiagnostic r = *loaded;
  const auto t = SysClock::now();
  // Captured after the install attempt, and used both as the final state and, on failure, as the
  // failure state.
  WindowsServiceSnapshot snap = captureWindowsServiceSnapshot("post-install", true, desktopExecutable());
  r.FinalState = snap;
  r.ServiceExecutable = snap.Executable;
  r.ServiceAccount = snap.ServiceAccount;
  // Taken from the snapshot made before the install, because after a successful one the service
  // exists in any case. A report without that snapshot counts as "did not exist".
  r.ServiceAlreadyExisted = r.PreTransition && r.PreTransition->ServiceExists;
  // The elevated helper is a separate run, so what it tried is read from its journal events. If
  // they cannot be loaded, the fields keep their earlier values.
  if (auto events = loadServiceDiagnosticEvents(dataDir_, id); events.ok()) {
    for (const auto& e : *events) {
      // The desktop journals under the same id, so its events are passed over; only the helper's
      // own stages prove what the helper tried.
      if (e.Source != "elevated-install-helper") continue;
      if (e.Stage == "create_service" || e.Stage == "service_registration_update") r.ServiceRegistrationTried = true;
      if (e.Stage == "service_data_access" || e.Stage == "service_configuration" || e.Stage == "service_control_access") {
        r.ServiceConfigurationTried = true;
      }
      // If there are several cleanup events, the last one decides the result.
      if (e.Stage == "install_failure_cleanup") {
        r.CleanupPerformed = true;
        r.CleanupResult = e.Result == "SUCCESS" ? "NEW_SERVICE_REMOVED" : "FAILED";
      }
    }
  }
  // A failure to launch is tested first, since elevation was requested in that case too. A helper
  // that was launched and failed later still gives COMPLETED: this field speaks of the elevation,
  // not of the install.
  if (stage == "elevation_launch") {
    r.ElevationResult = "FAILED_OR_CANCELLED";
  } else if (r.ElevationRequested) {
    r.ElevationResult = "COMPLETED";
  } else {
    r.ElevationResult = "NOT_REQUIRED_ALREADY_ELEVATED";
  }
  r.FinalResult = err ? "FAILED" : "SUCCESS";
  r.FailureStage = stage;
  // An install does not move the hosting, so this value and the two fallback fields below are the
  // same for success and failure.
  r.EffectiveMode = "DESKTOP_FOREGROUND_UNCHANGED";
  r.FallbackAttempted = r.FallbackSucceeded = false;
  if (err) {
    // Reason and Error must be filled before fixFor is called, since it chooses by the symbol, the
    // stage and whether there is a reason.
    r.Reason = reportReasonOf(err);
    r.Error = windowsErrorDetail(err);
    r.FailureState = snap;
    r.FailureSnapshotCaptured = true;
    r.UserMessage = "Background Server installation failed at " + stage + ". Windows service state: " +
                    windowsStateText(snap) + ". The foreground server was not stopped. Diagnostic ID: " + id + ".";
    r.EvidenceConclusion =
        "The install attempt failed at the recorded stage; no conclusion is made about Windows session-lock events.";
    const FixRecommendation fix = fixFor(r.Error.Symbol, r.FailureStage, r.Reason);
    r.RecommendedNextFix = fix.next;
    r.MissingEvidence = fix.missing;
  } else {
    r.EvidenceConclusion =
        "Windows reports the optional service registered; it remains off until the owner selects a background mode.";
  }
  // This stage and the result below are journaled before fillTimeline reads the journal; recorded
  // later, they would be missing from the report's timeline.
  RecordModeChangeDiagnosticStage(id, "post_install_service_snapshot", t, {}, snapshotError(snap),
                                  serviceSnapshotDetails(snap));
  r.CompletedAt = formatJournalTime(SysClock::now());
  RecordModeChangeDiagnosticStage(id, "install_result", t, {}, err,
                                  {{"serviceExistence", DetailValue::Text(snap.ServiceExistence)},
                                   {"scmState", DetailValue::Text(snap.SCMState)},
                                   {"effectiveHostingMode", DetailValue::Text(r.EffectiveMode)},
                                   {"desktopFallbackRequired", DetailValue::Bool(false)}});
  // Fills the timeline and the elapsed time just before the save. Saving the report and removing
  // the active-operation file are both best effort, so neither can turn a finished install into a
  // failed one.
  fillTimeline(dataDir_, id, r);
  (void)writeServiceDiagnosticReport(dataDir_, r);
  (void)base::RemoveIfExists(base::JoinPath(dataDir_, kActiveFileName));
  // The summary repeats the outcome for the recorder, so it can be followed there without opening
  // the report file.
  if (diagnosticRecorder_) {
    diagnosticRecorder_("Service", "InstallDiagnosticSummary",
                        {{"serviceInstallOperationId", id},
                         {"success", !err},
                         {"failureStage", stage},
                         {"serviceExistence", snap.ServiceExistence},
                         {"scmState", snap.SCMState},
                         {"effectiveHostingMode", r.EffectiveMode}});
  }
  return {Status(ctx), err};
}

OperationResult Manager::completeUpdateDiagnostic(const base::Context& ctx, const std::string& id,
                                                  const std::string& stageIn, const base::Error& errIn) {
  auto loaded = loadServiceDiagnosticReport(dataDir_);
  // A saved report with another id belongs to a different operation and is left untouched. The
  // caller's error is returned as it came; a load error fills in only when there was none, and a
  // mismatch alone adds no error.
  if (!loaded.ok() || loaded->CorrelationID != id) {
    base::Error e = errIn;
    if (!e && !loaded.ok()) e = loaded.error();
    return {Status(ctx), e};
  }
  ServiceModeDiagnostic r = *loaded;
  std::string stage = stageIn;
  base::Error err = errIn;
  const auto t = SysClock::now();
  WindowsServiceSnapshot snap = captureWindowsServiceSnapshot("post-update", true, desktopExecutable());
  // Uses a context of its own, so the end state can be read for up to 8 s even if the caller's
  // context has been cancelled or has run out, as may well be the case after a failed update.
  auto [fresh, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(8));
  hostservice::Status status = Status(fresh);
  cancel();
  // The end state outranks an error on the way: if a step reported a failure, such as a timeout,
  // but the service now meets the conditions of the update, the operation counts as a success. The
  // first argument is false when the requested mode is OFF.
  if (err && serviceUpdatePostconditionsSatisfied(r.RequestedMode != kModeOff, status)) {
    RecordModeChangeDiagnosticStage(id, "final_state_reconciliation_overrode_intermediate_failure", t, {}, {},
                                    {{"intermediateFailureStage", DetailValue::Text(stage)},
                                     {"serviceVersion", DetailValue::Text(status.ServiceVersion)},
                                     {"serviceBuild", DetailValue::Text(status.ServiceBuild)},
                                     {"serviceRunning", DetailValue::Bool(status.ServiceRunning)},
                                     {"server", DetailValue::Text(status.Server)}});
    // Stage and error are cleared together, and only after the stage has been journaled. Clearing
    // just one would save a success that names a failing stage, or a failure without one.
    stage.clear();
    err = {};
  }
  r.FinalState = snap;
  r.ServiceExecutable = snap.Executable;
  r.ServiceAccount = snap.ServiceAccount;
  r.ServiceConfigurationTried = true;
  r.FinalResult = err ? "FAILED" : "SUCCESS";
  r.FailureStage = stage;
  r.CompletedAt = formatJournalTime(SysClock::now());
  r.EffectiveMode = r.RequestedMode;
  if (r.ElevationRequested) r.ElevationResult = err ? "FAILED_OR_CANCELLED" : "COMPLETED";
  if (err) {
    // The reason is set first because the messages below and fixFor all use it.
    r.Reason = reportReasonOf(err);
    r.Error = windowsErrorDetail(err);
    r.FailureState = snap;
    r.FailureSnapshotCaptured = true;
    r.UserMessage = "Background Server update failed at " + stage + ". Windows service state: " + snap.SCMState +
                    ". Reason: " + r.Reason + ". Diagnostic ID: " + id + ".";
    r.EvidenceConclusion = "The current update attempt failed at " + stage + ": " + r.Reason;
    const FixRecommendation fix = fixFor(r.Error.Symbol, r.FailureStage, r.Reason);
    r.RecommendedNextFix = fix.next;
    r.MissingEvidence = fix.missing;
  } else {
    // With the mode OFF a stopped service is the expected end, so it counts as ready; otherwise
    // the snapshot must show RUNNING.
    r.ApplicationReady = r.RequestedMode == kModeOff || snap.SCMState == "RUNNING";
    r.EvidenceConclusion =
        "The elevated update staged the current signed build and Windows retained the protected service executable.";
  }
  RecordModeChangeDiagnosticStage(id, "post_update_service_snapshot", t, {}, snapshotError(snap),
                                  serviceSnapshotDetails(snap));
  // Carries the error as it stands after the reconciliation above, so an overridden failure is
  // journaled here as a success with an empty failure stage.
  ServiceDiagnosticEvent result = diagnosticStageEvent(id, kSourceDesktop, "service_update_result", t, {}, err,
                                                       {{"failureStage", DetailValue::Text(stage)},
                                                        {"effectiveMode", DetailValue::Text(r.EffectiveMode)}});
  result.Error = windowsErrorDetail(err);
  recordModeChangeEvent(result);
  // Must follow the last event, so that the timeline ends with service_update_result, and precede
  // the summary below, which sends the ElapsedMS computed here.
  fillTimeline(dataDir_, id, r);
  (void)writeServiceDiagnosticReport(dataDir_, r);
  (void)base::RemoveIfExists(base::JoinPath(dataDir_, kActiveFileName));
  if (diagnosticRecorder_) {
    diagnosticRecorder_("Service", "UpdateDiagnosticSummary",
                        {{"serviceUpdateOperationId", id},
                         {"success", !err},
                         {"failureStage", stage},
                         {"elapsedMs", static_cast<std::int64_t>(r.ElapsedMS)}});
  }
  // A caller whose context is still live gets a status read after the report was closed. Otherwise
  // the one read under the separate 8 s context is returned, so the result still carries a recent
  // state.
  if (!ctx.Done()) status = Status(ctx);
  return {status, err};
}

}  // namespace zelvane::hostservice
