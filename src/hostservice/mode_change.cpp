// A change of the service's mode as the desktop drives it: the checks and
// the plan, the sealed key and the configuration written without rights,
// the unit changed by the mode helper through the launcher, the wait for
// the service to answer ready, the key handed over for the mode that needs
// it, and the one completion every outcome ends in (snapshots, the clean-up
// that turns the service off again, the journal read back into the report,
// the texts for the person).
#include "hostservice/mode_change.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "hostservice/authorisation.h"
#include "hostservice/capture.h"
#include "hostservice/elevation.h"
#include "hostservice/library_access.h"
#include "hostservice/manager.h"
#include "hostservice/operation_reports.h"
#include "hostservice/scm.h"
#include "hostservice/status.h"

namespace zelvane::hostservice {

namespace {
using SysClock = std::chrono::system_clock;

// Used for the answer at the very end of a change, when the caller's context may already have
// ended; the limit therefore runs on a background context.
hostservice::Status statusFor(Manager& m, std::chrono::seconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  hostservice::Status s = m.Status(ctx);
  cancel();
  return s;
}

// Texts other than these two count as not installed, the unknown states among them.
// planModeTransition tests "NOT_INSTALLED" first, so that an unknown state gets a message of its
// own.
bool installed(const std::string& installation) {
  return installation == "INSTALLED_RUNNING" || installation == "INSTALLED_STOPPED_OR_DISABLED";
}

// The control-channel failure a status carries, as the error the socket
// call gave (its phase and socket kept).
base::Error controlFailureOf(const hostservice::Status& s) {
  // No text means no control failure, and the empty error lets callers test the result directly.
  if (s.ControlChannelError.empty()) return {};
  std::string cause = s.ControlChannelError;
  // The phase is passed to the new error separately, so the text in front of the first " failed: "
  // is cut off. The marker is nine characters long: "dial failed: connection refused" leaves
  // "connection refused", and a text without it stays whole.
  if (const auto at = cause.find(" failed: "); at != std::string::npos) cause = cause.substr(at + 9);
  // The type matters as much as the text: SetModeWithOperation looks for localControlError to tell
  // an unreachable service from other failures. An empty phase is taken as "dial", the first step.
  return base::MakeError<localControlError>(s.ControlChannelPhase.empty() ? "dial" : s.ControlChannelPhase,
                                            s.ControlChannelPipe, base::NewError(cause));
}

// Turns the phase a call stopped at into what had been done by then; failing at one step implies
// the later ones did not happen. "request_write" gives dialSucceeded true and the other three
// false. "protocol_version" gives four times true, as the answer had been read. A phase not named
// here counts as after the half-close but with no answer read.
Details probeDetails(const std::string& pipe, const std::string& phase) {
  const bool dial = phase == "dial";
  const bool write = dial || phase == "request_write";
  const bool close = write || phase == "request_half_close";
  const bool read = phase == "response_validation" || phase == "protocol_version" || phase == "remote_response";
  return {{"pipeName", DetailValue::Text(pipe)},
          {"phase", DetailValue::Text(phase)},
          {"dialSucceeded", DetailValue::Bool(!dial)},
          {"requestWritten", DetailValue::Bool(!write)},
          {"requestWriteClosed", DetailValue::Bool(!close)},
          {"responseRead", DetailValue::Bool(read)}};
}

// A missing entry gives nothing, while one that is no number, negative or above 4294967295 gives
// 0. The range check has to come before the cast, which is undefined for a double that does not
// fit. Fractions are cut off.
std::optional<std::uint32_t> processIdOf(const Details& d) {
  auto it = d.find("processId");
  if (it == d.end()) return std::nullopt;
  auto n = it->second.Number();
  if (!n || *n < 0 || *n > 4294967295.0) return 0;
  return static_cast<std::uint32_t>(*n);
}

// Details hold their values as JSON text, so a string has to be parsed to lose its quotes and
// escapes. Parsing is told not to throw: bad text gives a discarded value, which is not a string
// and so ends as nothing, like a number would.
std::optional<std::string> textOf(const Details& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  auto j = nlohmann::json::parse(it->second.JSON, nullptr, false);
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

std::string snapshotState(const std::optional<WindowsServiceSnapshot>& s) {
  return s ? s->SCMState : std::string();
}

// The sentence for the person, the conclusion and the fix of a failure.
void writeOutcomeTexts(ServiceModeDiagnostic& r) {
  // A success gets only the conclusion. The message for the person, the next fix and the missing
  // evidence belong to failures and are not written here.
  if (r.FinalResult == "SUCCESS") {
    r.EvidenceConclusion = "The requested service mode completed and Zelvane reported application readiness.";
    return;
  }
  // The state at the moment of failure comes first, because the clean-up may have changed the
  // final one. After that come the final state, "NOT_INSTALLED" for a unit confirmed absent, and
  // "UNKNOWN", so the sentence below always has a word to show.
  std::string state = snapshotState(r.FailureState);
  if (state.empty()) state = snapshotState(r.FinalState);
  if (state.empty() && r.FinalState && r.FinalState->ServiceExistence == "CONFIRMED_ABSENT") state = "NOT_INSTALLED";
  if (state.empty()) state = "UNKNOWN";
  r.UserMessage = "Background Server could not be " + std::string(r.RequestedMode == kModeOff ? "changed" : "started") +
                  ". Windows service state: " + state + ". Reason: " + r.Reason + ". Diagnostic ID: " + r.CorrelationID +
                  ".";
  r.EvidenceConclusion = "The attempt failed at " + r.FailureStage + ": " + r.Reason;
  // The advice is chosen from the error symbol, the stage and the reason, so these must have their
  // final values before this function is called. finishModeChange may still replace them with the
  // service's own failure.
  const FixRecommendation fix = fixFor(r.Error.Symbol, r.FailureStage, r.Reason);
  r.RecommendedNextFix = fix.next;
  r.MissingEvidence = fix.missing;
}

// An event written as it is, without a start or an elapsed time: its time
// stamp is the moment it stands for.
ServiceDiagnosticEvent directEvent(const std::string& id, const std::string& stage, const std::string& result,
                                   const std::string& at, Details details) {
  ServiceDiagnosticEvent e;
  e.CorrelationID = e.OperationID = id;
  e.Source = kSourceDesktop;
  e.Stage = stage;
  e.Result = result;
  e.Timestamp = at;
  e.Details = std::move(details);
  return e;
}

// An unreadable journal gives an empty list, not an absent one. finishModeChange dereferences
// Timeline after this call and depends on it being set.
void loadTimeline(const std::string& dataDir, ServiceModeDiagnostic& r) {
  auto events = loadServiceDiagnosticEvents(dataDir, r.CorrelationID);
  r.Timeline = events.ok() ? *events : std::vector<ServiceDiagnosticEvent>{};
}
}  // namespace

// ---- Pure pieces ----

bool hostKeyPresent(std::size_t keySize, const std::string& scope) {
  // The key must be exactly 32 bytes and the scope one of the two names. Anything else counts as
  // no key, and planModeTransition then refuses every mode but Off.
  return keySize == 32 && (scope == "FULL" || scope == "FAMILY");
}

// Decides without touching anything, so the rules can be checked apart from the service. The order
// of the tests picks the message: an invalid mode before the installation, the installation before
// the key.
base::Result<modeTransitionPlan> planModeTransition(const std::string& installation, const std::string& mode,
                                                    bool keyPresent) {
  if (!validMode(mode)) return ErrInvalidMode;
  if (installation == "NOT_INSTALLED") return base::NewError("background service: install the optional service first");
  if (!installed(installation)) {
    return base::NewError(
        "background service: Windows service state is unknown; inspect the recorded Windows error before retrying");
  }
  // Off is allowed without a key, so the service can be turned off while the library is locked.
  if (mode != kModeOff && !keyPresent) {
    return base::NewError("background service: unlock the library locally before enabling this mode");
  }
  // The two running modes differ in how the key gets to the service. kModeAlwaysOn stores it
  // before the start and does not send it afterwards; kModeUnlockAfterRestart sends it over the
  // socket after the start and does not store it. Off neither starts nor authorises. The old
  // stored authorisation is cleared whatever the mode.
  modeTransitionPlan p;
  p.mode = mode;
  p.startService = mode != kModeOff;
  p.authoriseAfterStart = mode == kModeUnlockAfterRestart;
  p.storeProtectedAuthorisation = mode == kModeAlwaysOn;
  p.clearProtectedAuthorisation = true;
  return p;
}

// These are the stages whose failure, when the service itself reports it, explains the outcome
// better than what the desktop saw. finishModeChange uses the match to replace its own stage and
// reason. Names are compared whole, so a new stage counts only once it is added here.
bool serviceOwnFailureStage(const std::string& stage) {
  static const char* const stages[] = {"profile_write_preflight",          "profile_configuration_initialisation",
                                       "protected_data_decryption",        "protected_profile_unlock",
                                       "sqlite_catalogue_open_or_journal", "media_root_access_preflight",
                                       "local_control_channel_initialisation", "network_listener_initialisation"};
  for (const char* s : stages) {
    if (stage == s) return true;
  }
  return false;
}

// Rebuilds the evidence fields from the journal and the snapshots. finishModeChange calls it twice
// on a reread timeline, so everything is reset first; otherwise a value from the first pass could
// outlive the events behind it.
void applyTimelineEvidence(ServiceModeDiagnostic& r) {
  r.ServiceStartAccepted = r.ServiceProcessLaunched = r.ServiceProcessExited = false;
  r.ServiceProcessID = r.ServiceProcessExitCode = 0;
  r.ServiceProcessAccount.clear();
  r.ServiceWorkingDirectory.clear();
  r.ProfileConfigurationReady = r.ProtectedDataReady = false;
  r.ListenerInitialisationBegan = r.ListenerInitialised = r.ApplicationReady = false;
  if (r.Timeline) {
    // Events are taken in list order and for most stages a later one overwrites an earlier one, so
    // a retry that succeeded counts.
    for (const ServiceDiagnosticEvent& e : *r.Timeline) {
      const bool ok = e.Result == "SUCCESS";
      if (e.Stage == "service_start_request") {
        r.ServiceStartAccepted = ok;
      } else if (e.Stage == "service_process_launch") {
        r.ServiceProcessLaunched = ok;
        r.ServiceProcessID = processIdOf(e.Details).value_or(0);
        if (auto t = textOf(e.Details, "actualWorkingDirectory")) r.ServiceWorkingDirectory = *t;
        if (auto t = textOf(e.Details, "processAccount")) r.ServiceProcessAccount = *t;
      } else if (e.Stage == "protected_data_decryption") {
        r.ProtectedDataReady = ok;
      } else if (e.Stage == "service_application_readiness") {
        // Readiness only switches on: once a readiness event has succeeded, a later failed one
        // does not take it back.
        if (ok) r.ApplicationReady = true;
      } else if (e.Stage == "network_listener_initialisation") {
        r.ListenerInitialisationBegan = true;
        r.ListenerInitialised = ok;
      } else if (e.Stage == "profile_configuration_initialisation") {
        r.ProfileConfigurationReady = ok;
      }
    }
  }
  // A process id in the final snapshot outranks the journal, and proves a launch even if no launch
  // event was read.
  if (r.FinalState && r.FinalState->ProcessID != 0) {
    r.ServiceProcessLaunched = true;
    r.ServiceProcessID = r.FinalState->ProcessID;
  }
  if (r.FailureState) {
    r.ServiceProcessExitCode = r.FailureState->ServiceSpecificExitCode;
    // An exit is claimed only when a launch was seen and the failure snapshot shows no process and
    // "STOPPED". This has to follow the block above, which can still set ServiceProcessLaunched; a
    // service that was not started is thus not reported as exited.
    r.ServiceProcessExited =
        r.ServiceProcessLaunched && r.FailureState->ProcessID == 0 && r.FailureState->SCMState == "STOPPED";
  }
}

// The source is tested because the desktop writes a stage of the same name in
// applyServiceModeElevated; only the service's own entry counts here. An unreadable journal
// answers false, which lets the caller go on to its clean-up.
bool serviceReportedApplicationReady(const std::string& dataDir, const std::string& id) {
  auto events = loadServiceDiagnosticEvents(dataDir, id);
  if (!events.ok()) return false;
  for (const auto& e : *events) {
    if (e.Source == kSourceService && e.Stage == "service_application_readiness" && e.Result == "SUCCESS") return true;
  }
  return false;
}

// The elapsed time is shown from 1 ms upwards and the message only when there is one. A step of
// 120 ms with no message reads as time stamp, stage, "SUCCESS" and "120 ms"; a direct event with
// neither ends after its result.
std::string chronologicalLine(const ServiceDiagnosticEvent& e) {
  std::string line = e.Timestamp + "  " + e.Stage + "  " + e.Result;
  if (e.ElapsedMS >= 1) line += " \u2014 " + std::to_string(e.ElapsedMS) + " ms";
  if (!e.Message.empty()) line += " \u2014 " + e.Message;
  return line;
}

std::string eventLogCorrelation(const std::string& startedAt, const std::string& completedAt) {
  return std::string("systemd journal / unit ") + kServiceUnitName + "; service " + kServiceUnitName + "; inspect " +
         startedAt + " through " + completedAt;
}

// ---- The Manager's side ----

base::Error Manager::runModeChangeStage(const std::string& id, const std::string& stage,
                                        std::chrono::nanoseconds timeout, const std::function<base::Error()>& step,
                                        Details details) {
  // The start is taken before the step and the entry written after it, whatever the result, so the
  // journal shows the duration of failed steps too. The error goes back unchanged: the caller
  // decides whether to finish and whether to clean up.
  const auto t = SysClock::now();
  base::Error err = step();
  RecordModeChangeDiagnosticStage(id, stage, t, timeout, err, std::move(details));
  return err;
}

OperationResult Manager::SetMode(const base::Context& ctx, const std::string& mode, base::ByteView key,
                                 const std::string& scope, const std::vector<std::string>& roots) {
  const std::string id = NewModeChangeID();
  // Without a report the change is not begun, because SetModeWithOperation loads this report again
  // and refuses to run when it does not match.
  if (auto b = BeginModeChangeDiagnostic(id, mode)) return {Status(ctx), b};
  if (mode != kModeOff) {
    if (auto p = PrepareLibraryAccess(ctx, id, roots)) {
      // Nothing of the mode has been changed at this point, so the failure completes the report
      // without turning the service off.
      return CompleteModeChangeDiagnosticFailure(ctx, id, mode, "profile_and_library_access_grant", p);
    }
  }
  return SetModeWithOperation(ctx, id, mode, key, scope, roots);
}

// Checks first, then writes: up to the plan nothing but reports and journal entries is written,
// and those failures finish without clean-up. From the stored key onwards a failure of a running
// mode normally cleans up. The caller must have begun the report under id for this mode and
// prepared the library access.
OperationResult Manager::SetModeWithOperation(const base::Context& ctx, const std::string& id, const std::string& mode,
                                              base::ByteView key, const std::string& scope,
                                              const std::vector<std::string>& roots) {
  if (!validModeChangeID(id)) return {Status(ctx), ErrInvalidCorrelationID};
  auto loaded = loadServiceDiagnosticReport(dataDir_);
  if (!loaded.ok()) {
    return {Status(ctx), base::Errorf("background service: load initial diagnostic snapshot: %w", loaded.error())};
  }
  // The data folder's report must be the one begun for this id and mode. A mismatch returns
  // without finishModeChange, which would otherwise write this change's outcome over another
  // operation's report.
  if (loaded->CorrelationID != id || loaded->RequestedMode != mode) {
    return {Status(ctx), base::NewError("background service: diagnostic report does not match the requested mode change")};
  }
  ServiceModeDiagnostic report = *loaded;
  // The service user may be new since this process started.
  if (auto owner = parseOwnerUID(ownerSID_)) keepGrantedCreationEntriesFor(*owner);
  // The report is captured by reference, so fields set later, such as ServiceConfigurationTried,
  // are in the copy finishModeChange receives.
  auto finish = [&](const std::string& stage, const base::Error& err, bool cleanup) {
    return finishModeChange(report, stage, err, cleanup);
  };

  const hostservice::Status status = Status(ctx);
  recordModeChangeEvent(directEvent(id, "current_mode_snapshot", "SUCCESS", formatJournalTime(SysClock::now()),
                                    {{"configuredMode", DetailValue::Text(status.Mode)},
                                     {"installation", DetailValue::Text(status.Installation)},
                                     {"serviceRunning", DetailValue::Bool(status.ServiceRunning)},
                                     {"applicationServer", DetailValue::Text(status.Server)}}));
  if (status.UpdateRequired) {
    return finish("service_configuration_inspection",
                  base::NewError("background service: update the installed service before changing its mode"), false);
  }
  if (mode != kModeOff) {
    const char* stage = "profile_and_library_access_grant";
    auto prepared = prepareServiceLibraryRoots(roots);
    if (!prepared.ok()) return finish(stage, prepared.error(), false);
    auto rootsReady = serviceLibraryRootsReady(*prepared);
    if (!rootsReady.ok()) return finish(stage, rootsReady.error(), false);
    // An answer of false is a failure here, unlike in PrepareLibraryAccess, which goes on to the
    // helper. A caller that began its own report and skipped the preparation is stopped before
    // anything is changed.
    if (!*rootsReady) {
      return finish(stage, base::NewError("background service: library access was not prepared before the mode transition"),
                    false);
    }
    auto runtimeReady = serviceRuntimeAccessReady(dataDir_);
    if (!runtimeReady.ok()) return finish(stage, runtimeReady.error(), false);
    if (!*runtimeReady) {
      return finish(
          stage, base::NewError("background service: internal runtime access was not prepared before the mode transition"),
          false);
    }
  }
  auto plan = planModeTransition(status.Installation, mode, hostKeyPresent(key.size(), scope));
  if (!plan.ok()) return finish("mode_transition_plan", plan.error(), false);

  const auto t = SysClock::now();
  RecordModeChangeDiagnosticStage(id, "privileged_service_transition_delegated", t, {}, {},
                                  {{"elevatedHelperRequired", DetailValue::Bool(true)},
                                   {"desktopSCMMutationAttempted", DetailValue::Bool(false)}});
  // This has to come before the store below: the other way round it would wipe the authorisation
  // just written. It also keeps a key stored for an earlier mode from staying behind when the new
  // mode does not store one.
  clearPersistentAuthorisation(dataDir_);
  RecordModeChangeDiagnosticStage(id, "protected_authorisation_clear", SysClock::now(), {}, {},
                                  {{"cleared", DetailValue::Bool(true)}});
  // The configuration is held here and saved twice: now, before the service is started, and again
  // with TransitionPending false once the service is ready. It carries the change id in between,
  // which finishModeChange clears at the end.
  Config next = configForMode(dataDir_, ownerSID_, mode, id);
  RecordModeChangeDiagnosticStage(id, "desktop_authority_retained", SysClock::now(), {}, {},
                                  {{"desktopSessionPreserved", DetailValue::Bool(true)},
                                   {"catalogueWriteCoordination", DetailValue::Text("SQLITE_WAL_SINGLE_WRITER")},
                                   {"transitionPhase", DetailValue::Text("PREPARE")}});
  if (plan->storeProtectedAuthorisation) {
    if (auto e = runModeChangeStage(
            id, "protected_authorisation_store", {},
            [&] { return storePersistentAuthorisation(dataDir_, key, scope).error(); },
            {{"protectionScope", DetailValue::Text("DPAPI_LOCAL_MACHINE")}, {"materialLogged", DetailValue::Bool(false)}})) {
      // From here on a key may be stored, so failures ask for the clean-up that clears it and
      // restores Off.
      return finish("protected_authorisation_store", e, true);
    }
  }
  report.ServiceConfigurationTried = true;
  (void)writeServiceDiagnosticReport(dataDir_, report);
  const Details writeDetails = {{"configurationPath", DetailValue::Text(base::JoinPath(dataDir_, kConfigFileName))},
                                {"configuredMode", DetailValue::Text(mode)},
                                {"listenerPort", DetailValue::Int(next.Port)}};
  // Saved before the mode helper is launched, so that a service started by the helper finds the
  // new mode and not the old one.
  if (auto e = runModeChangeStage(id, "service_configuration_write", {}, [&] { return saveConfig(next).error(); },
                                  writeDetails)) {
    return finish("service_configuration_write", e, true);
  }
  if (!plan->startService) {
    // No clean-up for Off: it would launch the same helper for the same mode again, with the key
    // already cleared and the Off configuration already saved.
    if (auto e = applyServiceModeElevated(ctx, id, false, false)) return finish("elevated_service_mode_transition", e, false);
    return finish("", {}, false);
  }
  // Full readiness, meaning an unlocked library and an available server, is asked for only in
  // kModeAlwaysOn. In kModeUnlockAfterRestart the key is not handed over until further down, so
  // waiting for "UNLOCKED" here would last until the context ended.
  if (auto e = applyServiceModeElevated(ctx, id, true, mode == kModeAlwaysOn)) {
    // An error of another kind, from the launch, the helper or an expired wait without a control
    // failure, is cleaned up at once. A localControlError says only that the desktop could not
    // talk to the service, which may be running well, so its journal is asked first.
    if (!base::As<localControlError>(e)) return finish("elevated_service_mode_transition", e, true);
    bool cleanup = true;
    if (serviceReportedApplicationReady(dataDir_, id)) {
      // The service is up in the new mode and said so itself: it stays,
      // though the desktop could not confirm it.
      next.TransitionPending = false;
      const base::Status saved = saveConfig(next);
      RecordModeChangeDiagnosticStage(id, "service_mode_preserved_after_control_failure", SysClock::now(), {},
                                      saved.error(),
                                      {{"configuredMode", DetailValue::Text(mode)},
                                       {"serviceReportedReady", DetailValue::Bool(true)},
                                       {"destructiveRollbackSuppressed", DetailValue::Bool(saved.ok())}});
      // Clean-up is dropped only if the committed configuration was saved. If it was not, the file
      // still has the change pending, and turning the service off is the consistent end.
      cleanup = !saved.ok();
    }
    // The change is still reported as failed, even when the service stays up. With cleanup false,
    // finishModeChange reads the effective mode from the saved configuration, which then names the
    // new mode.
    return finish("local_control_channel_readiness", e, cleanup);
  }
  if (plan->authoriseAfterStart) {
    // The key can be sent only now, as the wait above has shown that the service answers on its
    // socket. If the service refuses it, the clean-up turns the service off again.
    if (auto e = runModeChangeStage(
            id, "service_profile_authorisation_request", ctxTimeout(ctx),
            [&] { return Authorise(ctx, key, scope).err; }, {{"materialLogged", DetailValue::Bool(false)}})) {
      return finish("service_profile_authorisation_request", e, true);
    }
  }
  // This is the commit. TransitionPending is lifted only after readiness and, where needed, the
  // handover of the key, so a change broken off earlier is still marked as pending in the file.
  next.TransitionPending = false;
  if (auto e = runModeChangeStage(id, "service_mode_commit_after_readiness", {}, [&] { return saveConfig(next).error(); },
                                  {{"configuredMode", DetailValue::Text(mode)},
                                   {"applicationReady", DetailValue::Bool(true)},
                                   {"desktopSessionPreserved", DetailValue::Bool(true)}})) {
    return finish("service_mode_commit_after_readiness", e, true);
  }
  return finish("", {}, false);
}

// Launches the mode helper, waits for its result and, for a running mode, polls the service until
// it is ready. It serves the change and the clean-up alike; the clean-up passes automatic false
// and so returns as soon as the helper is done.
base::Error Manager::applyServiceModeElevated(const base::Context& ctx, const std::string& id, bool automatic,
                                              bool fullReadiness) {
  if (desktopExecutable().empty()) return base::NewError("background service: the desktop executable path is unavailable");
  const auto t0 = SysClock::now();
  const std::string helperMode = automatic ? "AUTOMATIC" : "OFF";
  const bool elevated = currentProcessElevated();
  RecordModeChangeDiagnosticStage(id, "service_mode_elevation_decision", t0, {}, {},
                                  {{"currentProcessElevated", DetailValue::Bool(elevated)},
                                   {"elevationRequired", DetailValue::Bool(!elevated)},
                                   {"uacRequested", DetailValue::Bool(!elevated)},
                                   {"requestedMode", DetailValue::Text(helperMode)}});
  const Details launchDetails = {{"uacRequested", DetailValue::Bool(!elevated)},
                                 {"requestedMode", DetailValue::Text(helperMode)}};
  if (auto l = launchHelper(ctx, modeHelperArguments(dataDir_, id, helperMode)); !l.ok()) {
    RecordModeChangeDiagnosticStage(id, "service_mode_elevation_launch", SysClock::now(), {}, l.error(), launchDetails);
    return base::Errorf("background service: service-mode approval was cancelled or failed: %w", l.error());
  }
  RecordModeChangeDiagnosticStage(id, "service_mode_elevation_launch", SysClock::now(), {}, {}, launchDetails);
  // The start time, in nanoseconds since the epoch, is the earliest the helper's entries may have.
  // The mode helper can run twice under one id, once for the change and once for its clean-up, and
  // without this bound the second wait could take the first run's result for its own.
  const std::int64_t after = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
  if (auto w = waitForElevatedHelperAfter(ctx, dataDir_, id, kSourceModeHelper, after); !w.ok()) return w.error();
  if (!automatic) return {};

  const auto tw = SysClock::now();
  const auto tick = elevationTimings().tick;
  base::Error lastControl;
  bool probed = false;
  while (true) {
    hostservice::Status s = Status(ctx);
    // The latest control failure is kept for the end of the wait, but only the first is
    // journalled: failures are normal while the service starts, and an entry for every tick would
    // flood the timeline.
    if (base::Error c = controlFailureOf(s)) {
      lastControl = c;
      if (!probed) {
        probed = true;
        RecordModeChangeDiagnosticStage(id, "local_control_status_probe", SysClock::now(), std::chrono::seconds(5), c,
                                        probeDetails(s.ControlChannelPipe, s.ControlChannelPhase));
      }
    }
    // The service must run, be up to date and have given its version, which shows that it
    // answered. A library that is still locked passes, as only "ERROR" is ruled out; fullReadiness
    // then also asks for "UNLOCKED" and "AVAILABLE".
    bool ready = s.ServiceRunning && !s.UpdateRequired && !s.ServiceVersion.empty() && s.Library != "ERROR";
    if (fullReadiness) ready = ready && s.Library == "UNLOCKED" && s.Server == "AVAILABLE";
    if (ready) {
      RecordModeChangeDiagnosticStage(id, "service_application_readiness", tw, ctxTimeout(ctx), {},
                                      {{"applicationReady", DetailValue::Bool(true)},
                                       {"serviceVersion", DetailValue::Text(s.ServiceVersion)},
                                       {"serviceBuild", DetailValue::Text(s.ServiceBuild)},
                                       {"controlChannelReady", DetailValue::Bool(true)},
                                       {"libraryState", DetailValue::Text(s.Library)},
                                       {"serverState", DetailValue::Text(s.Server)},
                                       {"fullReadinessRequired", DetailValue::Bool(fullReadiness)}});
      return {};
    }
    // Tested after the status, so the service is asked at least once even when the context has
    // already ended.
    if (ctx.Done() || ctx.WaitFor(tick)) {
      // A control failure seen on the way is preferred to the bare timeout, since it says why the
      // service was not reached. It also decides the caller's path, which spares a service that
      // reported itself ready only for a localControlError.
      base::Error e = lastControl ? lastControl : ctx.Err();
      RecordModeChangeDiagnosticStage(id, "service_application_readiness", tw, ctxTimeout(ctx), e,
                                      {{"applicationReady", DetailValue::Bool(false)}});
      return e;
    }
  }
}

// The one end of a mode change. It records the failure, cleans up if asked, reads the journal
// back, lets the service's own failure replace the desktop's, and writes the report. The report is
// taken by value, so the caller's copy stays as it was, and the returned error may differ from the
// one passed in.
OperationResult Manager::finishModeChange(ServiceModeDiagnostic r, const std::string& stage, const base::Error& errIn,
                                          bool cleanup) {
  const std::string id = r.CorrelationID;
  const std::string exe = desktopExecutable();
  base::Error err = errIn;
  if (err) {
    r.FinalResult = "FAILED";
    r.FailureStage = stage;
    r.Reason = reportReasonOf(err);
    r.Error = windowsErrorDetail(err);
    // Taken before any clean-up, which stops the service and would wipe out the process id and
    // exit codes that explain the failure.
    WindowsServiceSnapshot before = captureWindowsServiceSnapshot("failure-state-before-cleanup", false, exe);
    r.FailureState = before;
    r.FailureSnapshotCaptured = true;
    RecordModeChangeDiagnosticStage(id, "failure_snapshot_captured", SysClock::now(), {}, snapshotError(before),
                                    serviceSnapshotDetails(before));
    if (cleanup) {
      r.CleanupPerformed = true;
      // The clean-up gets 50 seconds of its own on a background context: the caller's may be the
      // very one that ran out, and the service would then be left on.
      auto [off, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(50));
      const base::Error helper = applyServiceModeElevated(off, id, false, false);
      cancel();
      // Done whether or not the helper succeeded, as is the saving of the Off configuration below.
      // A helper that was refused must not leave the stored key behind.
      clearPersistentAuthorisation(dataDir_);
      RecordModeChangeDiagnosticStage(id, "cleanup_clear_protected_authorisation", SysClock::now(), {}, {},
                                      {{"cleared", DetailValue::Bool(true)}});
      Config offConfig = configForMode(dataDir_, ownerSID_, kModeOff, id);
      const base::Error saved = runModeChangeStage(id, "cleanup_restore_off_configuration", {},
                                                   [&] { return saveConfig(offConfig).error(); });
      if (!helper && !saved) {
        r.CleanupResult = "SUCCESS";
      } else {
        std::string parts;
        // The errors that did occur are joined in the order of the steps. If both failed with
        // texts "a" and "b", the result is "PARTIAL_FAILURE: a; b"; with only the second it is
        // "PARTIAL_FAILURE: b".
        for (const base::Error* e : {&helper, &saved}) {
          if (!*e) continue;
          if (!parts.empty()) parts += "; ";
          parts += e->Text();
        }
        r.CleanupResult = "PARTIAL_FAILURE: " + parts;
      }
      WindowsServiceSnapshot post = captureWindowsServiceSnapshot("post-cleanup", false, exe);
      r.PostCleanup = post;
      RecordModeChangeDiagnosticStage(id, "post_cleanup_service_snapshot", SysClock::now(), {}, snapshotError(post),
                                      serviceSnapshotDetails(post));
      r.EffectiveMode = kModeOff;
    } else {
      // Without a clean-up the saved configuration tells which mode is in force: the old one after
      // an early refusal, the new one when a running service was kept. An unreadable file counts
      // as Off.
      auto c = loadConfig(dataDir_);
      r.EffectiveMode = c.ok() ? c->Mode : std::string(kModeOff);
    }
  } else {
    r.FinalResult = "SUCCESS";
    r.EffectiveMode = r.RequestedMode;
  }
  WindowsServiceSnapshot last = captureWindowsServiceSnapshot("final", false, exe);
  r.FinalState = last;
  RecordModeChangeDiagnosticStage(id, "final_service_snapshot", SysClock::now(), {}, snapshotError(last),
                                  serviceSnapshotDetails(last));
  // The journal must be read before the evidence is applied, because ApplicationReady, tested
  // below, comes from it.
  loadTimeline(dataDir_, r);
  applyTimelineEvidence(r);
  if (err) {
    // The first failed stage the service itself reported takes the place of the desktop's finding.
    // The desktop may know only that the socket gave no answer, while the service can say, for
    // instance, that "media_root_access_preflight" failed. The error returned to the caller
    // changes with it.
    for (const ServiceDiagnosticEvent& e : *r.Timeline) {
      if (e.Source != kSourceService || e.Result != "FAILED" || !serviceOwnFailureStage(e.Stage)) continue;
      r.FailureStage = e.Stage;
      r.Reason = e.Message;
      r.Error = e.Error;
      err = helperFailureFrom(e);
      break;
    }
  } else if (r.RequestedMode != kModeOff && !r.ApplicationReady) {
    // A running mode without an error still needs a readiness event in the journal, so a success
    // turns into a failure here when none was found. No clean-up follows: the service is left as
    // it is, and the effective mode gets "_NOT_READY" added to say so.
    err = base::NewError(
        "background service: Windows reported the service running, but Zelvane did not report application readiness");
    r.FinalResult = "FAILED";
    r.FailureStage = "service_application_readiness";
    r.Reason = reportReasonOf(err);
    r.Error = windowsErrorDetail(err);
    r.FailureState = last;
    r.FailureSnapshotCaptured = true;
    r.EffectiveMode = r.RequestedMode + "_NOT_READY";
  }
  r.CompletedAt = formatJournalTime(SysClock::now());
  {
    ServiceDiagnosticEvent e = directEvent(id, "mode_change_result", r.FinalResult, r.CompletedAt,
                                           {{"requestedMode", DetailValue::Text(r.RequestedMode)},
                                            {"effectiveMode", DetailValue::Text(r.EffectiveMode)},
                                            {"failureStage", DetailValue::Text(r.FailureStage)},
                                            {"cleanupPerformed", DetailValue::Bool(r.CleanupPerformed)},
                                            {"fallbackAttempted", DetailValue::Bool(r.FallbackAttempted)}});
    e.Message = err ? r.Reason : std::string();
    e.Error = r.Error;
    e.CompletedAt = r.CompletedAt;
    recordModeChangeEvent(e);
  }
  // Read again so that the report's timeline also holds the "mode_change_result" entry just
  // recorded.
  loadTimeline(dataDir_, r);
  if (!r.Timeline->empty()) {
    const ServiceDiagnosticEvent& first = r.Timeline->front();
    // The start is that of the first entry. An entry from directEvent has no StartedAt, so its
    // time stamp stands in. An empty timeline keeps the start the report already had.
    r.StartedAt = first.StartedAt.empty() ? first.Timestamp : first.StartedAt;
  }
  r.EventLogCorrelation = eventLogCorrelation(r.StartedAt, r.CompletedAt);
  applyTimelineEvidence(r);
  std::vector<std::string> lines;
  for (const auto& e : *r.Timeline) lines.push_back(chronologicalLine(e));
  r.ChronologicalTimeline = std::move(lines);
  if (auto started = parseJournalTime(r.StartedAt)) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(SysClock::now().time_since_epoch()).count();
    // Both times are nanoseconds since the epoch; dividing by 1000000 gives whole milliseconds, so
    // 2500000000 becomes 2500. If the start cannot be parsed, the elapsed time is left unchanged.
    r.ElapsedMS = (now - *started) / 1000000;
  }
  // Comes after everything that can still change the stage, the reason or the snapshots, and
  // before the report is written, so the texts and the fields agree.
  writeOutcomeTexts(r);
  (void)writeServiceDiagnosticReport(dataDir_, r);
  // The id is cleared only while the configuration still names this change. A change begun since
  // then under another id keeps its own mark.
  if (auto c = loadConfig(dataDir_); c.ok() && c->ServiceModeChangeID == id) {
    c->ServiceModeChangeID.clear();
    (void)saveConfig(*c);
  }
  (void)base::RemoveIfExists(base::JoinPath(dataDir_, kActiveFileName));
  if (diagnosticRecorder_) {
    diagnosticRecorder_("Service", "ModeChangeDiagnosticSummary",
                        {{"serviceModeChangeId", id},
                         {"requestedMode", r.RequestedMode},
                         {"finalResult", r.FinalResult},
                         {"failureStage", r.FailureStage},
                         {"elapsedMs", static_cast<std::int64_t>(r.ElapsedMS)},
                         {"failureSnapshotCaptured", r.FailureSnapshotCaptured},
                         {"cleanupPerformed", r.CleanupPerformed},
                         {"fallbackAttempted", r.FallbackAttempted},
                         {"effectiveMode", r.EffectiveMode}});
  }
  // The status is taken last, under its own three seconds, so it shows the service after any
  // clean-up and is filled even when the caller's context has ended.
  return {statusFor(*this, std::chrono::seconds(3)), err};
}

OperationResult Manager::CompleteModeChangeDiagnosticFailure(const base::Context& ctx, const std::string& id,
                                                             const std::string& mode, const std::string& stage,
                                                             const base::Error& err) {
  auto loaded = loadServiceDiagnosticReport(dataDir_);
  if (!loaded.ok()) {
    return {Status(ctx), base::Errorf("background service: load initial diagnostic snapshot: %w", loaded.error())};
  }
  if (loaded->CorrelationID != id || loaded->RequestedMode != mode) {
    return {Status(ctx), base::NewError("background service: diagnostic report does not match the requested mode change")};
  }
  // No clean-up is asked for: the stages reported this way lie outside the mode helper's work, as
  // when SetMode fails at the library access before anything was switched.
  return finishModeChange(*loaded, stage, err, false);
}

void Manager::RecordDesktopFallback(const std::string& id, SysClock::time_point started, const base::Error& err) {
  // The event is journalled before the report is looked at, so it is kept even when the report
  // cannot be loaded or belongs to another id.
  RecordModeChangeDiagnosticStage(id, "desktop_fallback", started, std::chrono::seconds(12), err,
                                  {{"scope", DetailValue::Text("foreground server stopped by this mode-change operation")}});
  auto r = loadServiceDiagnosticReport(dataDir_);
  if (!r.ok() || r->CorrelationID != id) return;
  r->FallbackAttempted = true;
  r->FallbackSucceeded = !err;
  // This runs after finishModeChange has written its message, so the sentence is added to the end
  // of it. Call it once for an operation: a second call would add a second sentence. On success
  // the effective mode becomes "DESKTOP_SERVER", as the foreground server now does the work.
  if (!err) {
    r->EffectiveMode = "DESKTOP_SERVER";
    r->UserMessage += " The foreground server was restored.";
  } else {
    r->UserMessage += " The foreground server could not be restored: " + err.Text() + ".";
  }
  // The journal is read once more so that the saved timeline includes the fallback entry recorded
  // at the top.
  loadTimeline(dataDir_, *r);
  (void)writeServiceDiagnosticReport(dataDir_, *r);
}

void Manager::RecordDesktopFallbackSkipped(const std::string& id, const std::string& reason) {
  // Written as a direct event because nothing was run that could have a duration. The report's
  // fallback flags and message stay as they were; only its timeline gains the entry with the
  // reason.
  recordModeChangeEvent(directEvent(id, "desktop_fallback", "NOT_ATTEMPTED", formatJournalTime(SysClock::now()),
                                    {{"reason", DetailValue::Text(reason)}}));
  auto r = loadServiceDiagnosticReport(dataDir_);
  if (!r.ok() || r->CorrelationID != id) return;
  loadTimeline(dataDir_, *r);
  (void)writeServiceDiagnosticReport(dataDir_, *r);
}

}  // namespace zelvane::hostservice
