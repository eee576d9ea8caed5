// The Manager's operations that change the service: each writes what it can
// without rights, starts one helper run through the launcher and follows
// the journal and the service manager until the helper is done or a limit
// passes.
#include <unistd.h>

#include <mutex>

#include "base/bytes.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/random.h"
#include "hostservice/authorisation.h"
#include "hostservice/capture.h"
#include "hostservice/elevation.h"
#include "hostservice/identity.h"
#include "hostservice/library_access.h"
#include "hostservice/manager.h"
#include "hostservice/places.h"
#include "hostservice/scm.h"
#include "hostservice/staging.h"
#include "hostservice/status.h"
#include "hostservice/update_plan.h"

namespace zelvane::hostservice {

namespace {
using SysClock = std::chrono::system_clock;

// Which stage a failure is reported at.
std::string failureStageOf(const base::Error& err, const std::string& fallback) {
  // An error that carries no elevatedHelperFailure, or one with an empty Stage or the catch-all
  // "helper_result", says nothing more exact than the caller already knows, so the fallback is
  // used. With fallback "elevated_update_helper", a helper failure at "helper_result" is reported
  // as "elevated_update_helper".
  const auto* f = base::As<elevatedHelperFailure>(err);
  if (!f || f->Stage.empty() || f->Stage == "helper_result") return fallback;
  return f->Stage;
}

// The limit runs on a background context of its own, not on the caller's, so the status can still
// be taken after the operation's context was cancelled or ran out.
hostservice::Status statusWithin(Manager& m, std::chrono::seconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  hostservice::Status s = m.Status(ctx);
  cancel();
  return s;
}

// Marks the report of this operation with the elevation asked for.
void markElevation(const std::string& dataDir, const std::string& id, bool elevated, const char* requested,
                   bool requiredToo, bool anyReport) {
  // With anyReport false a report under another id is left as it is, so one operation cannot mark
  // another's. InstallWithOperation passes true and the id is then not compared. A report that
  // cannot be loaded is skipped quietly: the marking is no reason to fail the operation.
  auto r = loadServiceDiagnosticReport(dataDir);
  if (!r.ok() || (!anyReport && r->CorrelationID != id)) return;
  // Without rights the result is the caller's text, such as "REQUESTED"; with rights it is the
  // fixed "already elevated" text and ElevationRequested is false. ElevationRequired is touched
  // only when requiredToo is set, which PrepareLibraryAccess does.
  r->ElevationRequested = !elevated;
  if (requiredToo) r->ElevationRequired = !elevated;
  r->ElevationResult = elevated ? "NOT_REQUIRED_ALREADY_ELEVATED" : requested;
  (void)writeServiceDiagnosticReport(dataDir, *r);
}

// Replaces the text markElevation left with the outcome once it is known. The id must match, as
// the report on disk may belong to a later operation by then.
void setElevationResult(const std::string& dataDir, const std::string& id, const char* result) {
  auto r = loadServiceDiagnosticReport(dataDir);
  if (!r.ok() || r->CorrelationID != id) return;
  r->ElevationResult = result;
  (void)writeServiceDiagnosticReport(dataDir, *r);
}
}  // namespace

// An empty result means the path could not be found. The operations test for that before they
// launch a helper.
std::string Manager::desktopExecutable() const {
  return testImage_.empty() ? runningExecutablePath() : testImage_;
}

// Tries three programs in order and checks them with verifyTrustedLaunchProgram against one
// digest: the staged one, the running one where it lies, then a fresh root-owned copy. Only the
// last needs the launcher, so an approval for the copy is asked for only when the first two do not
// pass.
base::Result<std::string> Manager::trustedHelperProgram(const base::Context& ctx) {
  const std::string exe = desktopExecutable();
  if (exe.empty()) return base::NewError("background service: the desktop executable path is unavailable");
  // The digest is of the image this process runs from, or of the file tests name. Without it no
  // candidate can be compared, so the failure ends the search.
  auto digest = testImage_.empty() ? runningImageDigest() : fileSHA256(testImage_);
  if (!digest.ok()) return digest.error();
  // A staged path that cannot be worked out, or a staged program that does not pass, is no error
  // here: it may simply be missing or of another build, and the next candidate is tried.
  if (auto staged = expectedStagedServiceExecutable(exe); staged.ok()) {
    if (verifyTrustedLaunchProgram(*staged, *digest).ok()) return *staged;
  }
  if (verifyTrustedLaunchProgram(exe, *digest).ok()) return exe;
  // A root-owned copy in an existing folder only root writes: made by the
  // launcher's own copy, never with parents (those would take the user's
  // umask).
  base::Bytes random(8);
  // Eight random bytes become sixteen hex digits after the prefix, which gives each copy a name of
  // its own.
  if (auto r = base::ReadRandom(nullptr, random); !r.ok()) return r.error();
  const std::string copy = base::JoinPath(Places().bootstrapDir, std::string(kBootstrapPrefix) + base::HexEncode(random));
  // The pid is spelled out because the copying is done by another process: there "/proc/self/exe"
  // would name the copying program and not this one.
  const std::string source = testImage_.empty() ? "/proc/" + std::to_string(::getpid()) + "/exe" : testImage_;
  if (auto c = runElevated(ctx, {"/usr/bin/install", "-o", "root", "-g", "root", "-m", "0755", source, copy}); !c.ok()) {
    return c.error();
  }
  // The copy is checked after it is made, against the digest taken before, so a copy that came out
  // different is refused instead of being launched with rights.
  if (auto v = verifyTrustedLaunchProgram(copy, *digest); !v.ok()) return v.error();
  return copy;
}

// A failure to find a program is returned just as a failure to launch it, so callers report both
// at their one launch stage. Success means only that the helper was launched; its outcome must be
// waited for separately.
base::Status Manager::launchHelper(const base::Context& ctx, const std::vector<std::string>& args) {
  auto program = trustedHelperProgram(ctx);
  if (!program.ok()) return program.error();
  return launchElevated(ctx, *program, args);
}

// Decides from a fresh status whether there is anything to install, begins the report, writes the
// configuration, launches the helper and waits for the unit. Once beginInstallDiagnostic has
// succeeded, every return goes through finish, so that a begun report is also completed; keep that
// when adding an exit.
OperationResult Manager::InstallWithOperation(const base::Context& ctx, const std::vector<std::string>& roots,
                                              const std::string& id) {
  if (!validModeChangeID(id)) {
    return {Status(ctx), base::NewError("background service: invalid installation operation identifier")};
  }
  // A second request is turned away at once instead of queueing behind the first, since it would
  // otherwise ask the person for approval again. The lock is held until the function returns, the
  // wait for the helper included.
  std::unique_lock<std::mutex> held(installMu, std::try_to_lock);
  if (!held.owns_lock()) {
    if (diagnosticRecorder_) {
      diagnosticRecorder_("Service", "DuplicateInstallSuppressed",
                          {{"reason", "install_operation_already_active"}, {"uacRequested", false}});
    }
    return {Status(ctx), base::NewError("background service: an installation request is already in progress")};
  }
  hostservice::Status s = statusWithin(*this, std::chrono::seconds(3));
  // An installed service that is out of date goes to Update, which takes its own mutex, so holding
  // installMu here does not block it. One that is up to date returns without an error. A stopped
  // one with CanInstall set falls through and is installed again, as is "NOT_INSTALLED"; any other
  // text is refused, because acting on an unknown state could disturb an existing service.
  if (s.Installation == "INSTALLED_RUNNING" || s.Installation == "INSTALLED_STOPPED_OR_DISABLED") {
    if (s.UpdateRequired) return Update(ctx);
    if (!(s.Installation == "INSTALLED_STOPPED_OR_DISABLED" && s.CanInstall)) return {s, {}};
  } else if (s.Installation != "NOT_INSTALLED") {
    return {s, base::NewError("background service: Windows service state is unknown; installation was not attempted")};
  }
  if (auto b = beginInstallDiagnostic(id)) return {s, b};
  auto finish = [&](const std::string& stage, const base::Error& err) {
    return completeInstallDiagnostic(ctx, id, stage, err);
  };
  // The configuration is saved with mode Off and without a change id before the helper runs, so an
  // installation does not by itself select a running mode. That is left to the mode change.
  if (auto w = saveConfig(configForMode(dataDir_, ownerSID_, kModeOff, "")); !w.ok()) {
    return finish("configuration_write", w.error());
  }
  auto prepared = prepareServiceLibraryRoots(roots);
  const base::Error prepError = prepared.ok() ? base::Error() : prepared.error();
  // The entry is written for success and failure alike, with the number of roots asked for and not
  // the number accepted, and only then is the error acted on.
  RecordModeChangeDiagnosticStage(id, "library_access_request_validation", SysClock::now(), {}, prepError,
                                  libraryAccessDiagnosticDetails(prepError, roots.size()));
  if (prepError) return finish("library_access_request_validation", prepError);
  if (desktopExecutable().empty()) {
    removeServiceSpecificFiles(dataDir_);
    return finish("binary_validation", base::NewError("background service: the desktop executable path is unavailable"));
  }
  const bool elevated = currentProcessElevated();
  RecordModeChangeDiagnosticStage(id, "elevation_decision", SysClock::now(), {}, {},
                                  {{"currentProcessElevated", DetailValue::Bool(elevated)},
                                   {"elevationRequired", DetailValue::Bool(!elevated)},
                                   {"uacRequested", DetailValue::Bool(!elevated)}});
  markElevation(dataDir_, id, elevated, "REQUESTED", false, true);
  std::vector<std::string> paths;
  for (const auto& r : *prepared) paths.push_back(r.Path);
  // The helper gets the operation id along with the folder, the owner and the prepared paths; the
  // wait below follows the journal under that same id.
  if (auto l = launchHelper(ctx, installHelperArguments(dataDir_, ownerSID_, id, paths)); !l.ok()) {
    removeServiceSpecificFiles(dataDir_);
    return finish("elevation_launch", base::Errorf("background service: elevation was cancelled or failed: %w", l.error()));
  }
  RecordModeChangeDiagnosticStage(id, "elevated_helper_launched", SysClock::now(), {}, {},
                                  {{"uacRequested", DetailValue::Bool(!elevated)}});
  if (auto w = waitForInstallStateWithDiagnostic(ctx, dataDir_, id, true); !w.ok()) {
    ServiceQueryResult q = queryWindowsService();
    // After a failed wait the files go only when the unit is absent or cannot be queried. A unit
    // that does exist keeps them, since the helper may have registered it before the failure and
    // the service still depends on them.
    if (q.err || !q.exists) removeServiceSpecificFiles(dataDir_);
    return finish(failureStageOf(w.error(), "helper_or_registration"), w.error());
  }
  return finish("", {});
}

// Both readiness checks are made for the record: the helper is launched even when they already
// answer true. SetMode calls this before SetModeWithOperation, which repeats the checks and then
// insists on true.
base::Error Manager::PrepareLibraryAccess(const base::Context& ctx, const std::string& id,
                                          const std::vector<std::string>& roots) {
  if (!validModeChangeID(id)) return base::NewError("background service: invalid library-access operation identifier");
  // Taken once and used as the start of the entries below, so the final entry covers the checks,
  // the approval and the helper's work together.
  const auto t = SysClock::now();
  const char* stage = "profile_and_library_access_grant";
  auto prepared = prepareServiceLibraryRoots(roots);
  if (!prepared.ok()) {
    RecordModeChangeDiagnosticStage(id, stage, t, {}, prepared.error(),
                                    libraryAccessDiagnosticDetails(prepared.error(), roots.size()));
    return prepared.error();
  }
  auto rootsReady = serviceLibraryRootsReady(*prepared);
  // An error means the check itself could not be made and ends the operation. An answer of false
  // is not an error: it is recorded further down and the helper is launched to set the access up.
  if (!rootsReady.ok()) {
    RecordModeChangeDiagnosticStage(id, stage, t, {}, rootsReady.error(),
                                    libraryAccessDiagnosticDetails(rootsReady.error(), prepared->size()));
    return rootsReady.error();
  }
  auto runtimeReady = serviceRuntimeAccessReady(dataDir_);
  if (!runtimeReady.ok()) {
    RecordModeChangeDiagnosticStage(
        id, stage, t, {}, runtimeReady.error(),
        {{"pathCount", DetailValue::Int(static_cast<std::int64_t>(prepared->size()))},
         {"internalPathClasses", DetailValue::Texts({"PROFILE_ANCESTOR", "PROFILE_DATA"})}});
    return runtimeReady.error();
  }
  if (desktopExecutable().empty()) return base::NewError("background service: the desktop executable path is unavailable");
  const bool elevated = currentProcessElevated();
  markElevation(dataDir_, id, elevated, "REQUESTED_FOR_LIBRARY_ACCESS", true, false);
  RecordModeChangeDiagnosticStage(
      id, "elevation_requirement_determined", t, {}, {},
      {{"desktopElevated", DetailValue::Bool(elevated)},
       {"elevationRequired", DetailValue::Bool(!elevated)},
       {"reason", DetailValue::Text("Canonical service-SID access is reconciled idempotently before every non-Off "
                                    "transition; structural inspection never suppresses the elevated helper.")},
       {"internalRuntimeStructurallyConfigured", DetailValue::Bool(*runtimeReady)},
       {"libraryRootsStructurallyConfigured", DetailValue::Bool(*rootsReady)},
       {"effectiveRuntimeAccess", DetailValue::Text("UNVERIFIED_UNTIL_SERVICE_START")}});
  std::vector<std::string> paths;
  for (const auto& r : *prepared) paths.push_back(r.Path);
  // A launch that fails is written both to the report's elevation result and to the journal,
  // because the "REQUESTED_FOR_LIBRARY_ACCESS" set above would otherwise stand as if approval were
  // still awaited.
  if (auto l = launchHelper(ctx, libraryAccessHelperArguments(dataDir_, id, paths)); !l.ok()) {
    setElevationResult(dataDir_, id, "FAILED_OR_CANCELLED");
    RecordModeChangeDiagnosticStage(id, stage, t, {}, l.error(), libraryAccessDiagnosticDetails(l.error(), paths.size()));
    return base::Errorf("background service: library access approval was cancelled or failed: %w", l.error());
  }
  RecordModeChangeDiagnosticStage(id, "library_access_helper_launched", t, {}, {},
                                  {{"uacRequested", DetailValue::Bool(!elevated)},
                                   {"pathCount", DetailValue::Int(static_cast<std::int64_t>(paths.size()))}});
  // No earliest time is given, so the helper's entries are picked by id and source alone. That
  // suffices while this helper runs once under an id.
  base::Status w = waitForElevatedHelperAfter(ctx, dataDir_, id, "elevated-library-access-helper", std::nullopt);
  setElevationResult(dataDir_, id, w.ok() ? "COMPLETED" : "FAILED_OR_CANCELLED");
  RecordModeChangeDiagnosticStage(id, stage, t, ctxTimeout(ctx), w.error(),
                                  libraryAccessDiagnosticDetails(w.error(), paths.size()));
  return w.error();
}

// Makes its own operation id, launches the update helper and then watches both the helper's
// journal and the service's status. The wait ends on a helper failure, on a helper gone silent, on
// success or at updateLimit. A service that needs no update returns without an error and without a
// report.
OperationResult Manager::Update(const base::Context& ctx) {
  std::unique_lock<std::mutex> held(updateMu, std::try_to_lock);
  if (!held.owns_lock()) {
    hostservice::Status s = Status(ctx);
    if (diagnosticRecorder_) {
      diagnosticRecorder_("Service", "DuplicateUpdateSuppressed",
                          {{"reason", "update_operation_already_active"}, {"uacRequested", false}});
    }
    return {s, base::NewError("background service: an update is already in progress")};
  }
  hostservice::Status s = Status(ctx);
  if (s.Installation == "NOT_INSTALLED") return {s, base::NewError("background service: the optional service is not installed")};
  if (!s.UpdateRequired) return {s, {}};
  const std::string id = NewModeChangeID();
  if (auto b = beginUpdateDiagnostic(id, s)) return {s, b};
  auto finish = [&](const std::string& stage, const base::Error& err) {
    return completeUpdateDiagnostic(ctx, id, stage, err);
  };
  if (desktopExecutable().empty()) {
    return finish("desktop_executable_resolution",
                  base::NewError("background service: the desktop executable path is unavailable"));
  }
  const bool elevated = currentProcessElevated();
  markElevation(dataDir_, id, elevated, "REQUESTED", false, false);
  const auto t = SysClock::now();
  RecordModeChangeDiagnosticStage(id, "elevation_decision", t, {}, {},
                                  {{"currentProcessElevated", DetailValue::Bool(elevated)},
                                   {"elevationRequired", DetailValue::Bool(!elevated)},
                                   {"uacRequested", DetailValue::Bool(!elevated)}});
  // Mode and ConfiguredMode come from the status taken before the helper was launched, so the
  // helper is told how the service stood before the update touched it.
  if (auto l = launchHelper(ctx, updateHelperArguments(dataDir_, id, s.Mode, s.ConfiguredMode)); !l.ok()) {
    return finish("elevation_launch",
                  base::Errorf("background service: update approval was cancelled or failed: %w", l.error()));
  }
  RecordModeChangeDiagnosticStage(id, "elevated_helper_launched", t, {}, {},
                                  {{"uacRequested", DetailValue::Bool(!elevated)}});
  const bool required = s.Mode != kModeOff;
  // The probe below replaces this through its reference capture. After a successful wait it holds
  // the last status seen, and the closing entries take their version and readiness values from it,
  // not from the status before the update.
  hostservice::Status last = s;
  const ElevationTimings timings = elevationTimings();
  base::Status w = waitForServiceUpdateReconciliation(ctx, timings.tick, timings.updateLimit, [&]() {
    ReconciliationProbe p;
    HelperResult r = elevatedHelperResultAfter(dataDir_, id, kSourceStageHelper, std::nullopt);
    if (r.err) {
      p.err = r.err;
      return p;
    }
    // A helper that has written nothing for stallSilence ends the wait here, instead of leaving
    // the person waiting for the whole updateLimit.
    if (auto stalled = elevatedHelperStalled(dataDir_, id, kSourceStageHelper, timings.stallSilence)) {
      p.err = stalled;
      return p;
    }
    // While the helper is still at work the status is not asked for, as that can take up to eight
    // seconds a time. Once the context is done one status is taken anyway, so the verdict rests on
    // how the service stands at the end.
    if (!r.succeeded && !ctx.Done()) return p;
    last = statusWithin(*this, std::chrono::seconds(8));
    // The two answers have different sources: completed is the helper's own word in the journal,
    // satisfied is what the service shows. Keeping them apart lets the wait tell a finished helper
    // from a service that is really in the wanted state.
    p.completed = r.succeeded;
    p.satisfied = serviceUpdatePostconditionsSatisfied(required, last);
    return p;
  });
  if (!w.ok()) return finish(failureStageOf(w.error(), "elevated_update_helper"), w.error());
  RecordModeChangeDiagnosticStage(id, "updated_service_version_verified", t, {}, {},
                                  {{"serviceVersion", DetailValue::Text(last.ServiceVersion)},
                                   {"serviceBuild", DetailValue::Text(last.ServiceBuild)},
                                   {"expectedVersion", DetailValue::Text(last.CurrentVersion)},
                                   {"expectedBuild", DetailValue::Text(last.CurrentBuild)}});
  RecordModeChangeDiagnosticStage(id, "server_readiness_verified", t, {}, {},
                                  {{"serviceRunning", DetailValue::Bool(last.ServiceRunning)},
                                   {"server", DetailValue::Text(last.Server)},
                                   {"lan", DetailValue::Text(last.LAN)},
                                   {"mode", DetailValue::Text(last.Mode)}});
  RecordModeChangeDiagnosticStage(id, "service_update_completed", t, {}, {},
                                  {{"outcome", DetailValue::Text("reconciled_success")}});
  return finish("", {});
}

// Makes the registered unit run the staged program. It returns early when the paths already agree;
// otherwise it runs the staging helper and then reads the registration again.
base::Error Manager::PrepareServiceExecutable(const base::Context& ctx, const std::string& id) {
  if (!validModeChangeID(id)) return base::NewError("background service: invalid service-staging operation identifier");
  const std::string exe = desktopExecutable();
  if (exe.empty()) return base::NewError("background service: the desktop executable path is unavailable");
  auto staged = expectedStagedServiceExecutable(exe);
  if (!staged.ok()) return staged.error();
  auto registered = registeredServiceExecutable();
  if (!registered.ok()) return registered.error();
  const auto t = SysClock::now();
  const char* stage = "service_executable_staging";
  if (sameExecutablePath(*registered, *staged)) {
    RecordModeChangeDiagnosticStage(id, stage, t, {}, {},
                                    {{"copyRequired", DetailValue::Bool(false)},
                                     {"registeredExecutable", DetailValue::Text(*registered)},
                                     {"stagedPath", DetailValue::Text(*staged)}});
    return {};
  }
  if (auto l = launchHelper(ctx, stagingHelperArguments(dataDir_, id)); !l.ok()) {
    RecordModeChangeDiagnosticStage(id, stage, t, {}, l.error(),
                                    {{"copyRequired", DetailValue::Bool(true)}, {"stagedPath", DetailValue::Text(*staged)}});
    return base::Errorf("background service: service staging approval was cancelled or failed: %w", l.error());
  }
  if (auto w = waitForElevatedHelperAfter(ctx, dataDir_, id, kSourceStageHelper, std::nullopt); !w.ok()) {
    RecordModeChangeDiagnosticStage(id, stage, t, ctxTimeout(ctx), w.error(),
                                    {{"copyRequired", DetailValue::Bool(true)}, {"stagedPath", DetailValue::Text(*staged)}});
    return w.error();
  }
  // The helper's success is not taken as proof: the registration is read afresh and must now name
  // the staged path. A failed reading and a path that differs both become the error of the one
  // entry below.
  auto again = registeredServiceExecutable();
  base::Error err;
  if (!again.ok()) {
    err = again.error();
  } else if (!sameExecutablePath(*again, *staged)) {
    err = base::NewError("background service: Windows did not retain the staged service executable path");
  }
  RecordModeChangeDiagnosticStage(id, stage, t, ctxTimeout(ctx), err,
                                  {{"copyRequired", DetailValue::Bool(true)},
                                   {"registeredExecutable", DetailValue::Text(again.ok() ? *again : std::string())},
                                   {"stagedPath", DetailValue::Text(*staged)}});
  return err;
}

// Withdraws what it can without rights first: the lock request, the stored authorisation, the
// mode. If the helper is then refused, the configuration already says Off and no stored key is
// left behind by this side. A failed lock is ignored, since the service may not be running.
OperationResult Manager::Remove(const base::Context& ctx) {
  (void)Lock(ctx);
  clearPersistentAuthorisation(dataDir_);
  Config c = configForMode(dataDir_, ownerSID_, kModeOff, "");
  // configForMode builds a new configuration, so ManagedAccess has to be carried over from the
  // saved one, and read before saveConfig replaces it.
  if (auto old = loadConfig(dataDir_); old.ok()) c.ManagedAccess = old->ManagedAccess;
  c.ServiceContract = 0;
  (void)saveConfig(c);
  if (desktopExecutable().empty()) {
    return {Status(ctx), base::NewError("background service: the desktop executable path is unavailable")};
  }
  // The removal is waited for to its end, not only until the unit is gone:
  // the helper deletes the unit first and the staged program, keys and
  // folders after it, so an answer at the unit's going would report a
  // removal that is still under way (and one that fails there as done).
  auto program = trustedHelperProgram(ctx);
  // An error from finding the program is put into the same variable as an error from running it,
  // so both end in the one "REMOVE_ERROR" answer below.
  base::Status ran = program.ok() ? base::Status() : base::Status(program.error());
  if (ran.ok()) {
    std::vector<std::string> words = {*program};
    const auto args = removalHelperArguments(dataDir_);
    words.insert(words.end(), args.begin(), args.end());
    ran = runElevated(ctx, words, "the removal helper");
  }
  if (!ran.ok()) {
    hostservice::Status s = Status(ctx);
    s.Installation = "REMOVE_ERROR";
    return {s, base::Errorf("background service: removal elevation was cancelled or failed: %w", ran.error())};
  }
  // Even after the helper ended well the unit must be seen to be gone. Only then are the desktop's
  // own service files removed, so a failed removal leaves them in place for another try.
  if (auto w = waitForInstallState(ctx, false); !w.ok()) {
    hostservice::Status s = Status(ctx);
    s.Installation = "REMOVE_ERROR";
    return {s, w.error()};
  }
  removeServiceSpecificFiles(dataDir_);
  return {defaultStatus(), {}};
}

}  // namespace zelvane::hostservice
