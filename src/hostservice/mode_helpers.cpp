// The privileged helper runs that complete the service's life cycle:
// "--service-grant-library-access" opens the data folder and the roots the
// desktop names to the service user, "--service-apply-mode" turns the unit
// on (enabled, started, ready within 30 s) or off (stopped, disabled) and
// restores the registration it found when that fails, and "--service-remove"
// ends the service: its grants, unit, stage, sealing pair, polkit action and
// the service user's own folders.
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "hostservice/capture.h"
#include "hostservice/elevation.h"
#include "hostservice/helpers.h"
#include "hostservice/library_access.h"
#include "hostservice/places.h"
#include "hostservice/staging.h"
#include "hostservice/types.h"

namespace zelvane::hostservice {

namespace {
using SysClock = std::chrono::system_clock;

// An error that holds no WindowsError answers false, so callers that excuse a single code still
// treat such an error as a failure.
bool hasCode(const base::Error& err, std::uint32_t code) {
  const auto* w = base::As<WindowsError>(err);
  return w && w->code() == code;
}

// The registration runs as the service's system user (User= compared
// exactly, as the user database compares names).
base::Status checkServiceAccount(const ServiceRegistration& r) {
  // Surrounding whitespace is ignored but case is not: " name " passes for "name", while "Name" is
  // refused.
  if (std::string(base::TrimSpace(r.ServiceStartName)) != Places().serviceUser) {
    return base::NewError("background service: registered service identity does not match the required virtual account");
  }
  return {};
}

// Journal labels shared by both helpers below, so their grant events name the same classes of
// internal path.
const std::vector<std::string> kInternalPathClasses = {kGrantProfileAncestor, kGrantProfileData};

// A function-local static holds the one slot that the setter and removeStep share. It starts
// empty, and an empty slot makes removeStep a no-op.
std::function<void(const char*)>& removeStepHook() {
  static std::function<void(const char*)> hook;
  return hook;
}
void removeStep(const char* step) {
  if (removeStepHook()) removeStepHook()(step);
}
}  // namespace

namespace testhooks {
// Replaces the hook for the whole process; passing an empty function turns the reporting off
// again.
void SetRemoveStepHook(std::function<void(const char* step)> hook) { removeStepHook() = std::move(hook); }
}  // namespace testhooks

base::Error RunLibraryAccessHelper(const std::string& dataDir, const std::string& operationID,
                                   const std::vector<std::string>& roots) {
  const auto t0 = SysClock::now();
  const HelperJournal j(dataDir, operationID, kSourceLibraryAccessHelper, false);
  const bool elevated = currentProcessElevated();
  j.record("helper_received_command", t0, {},
           {{"currentProcessElevated", DetailValue::Bool(elevated)},
            {"libraryRootCount", DetailValue::Int(static_cast<std::int64_t>(roots.size()))}});
  // The checks and work sit in a lambda so that every early return lands in one place:
  // helper_result is recorded once, for a refusal, a failure or a success alike.
  auto body = [&]() -> base::Error {
    if (!elevated) return ErrElevationRequired;
    if (!validModeChangeID(operationID)) {
      return base::NewError("background service: invalid library-access operation identifier");
    }
    auto abs = base::Absolute(dataDir);
    if (!abs.ok()) return abs.error();
    // Made absolute and cleaned because it is compared below with the cleaned DataDir of the
    // configuration; a mere difference in spelling must not count as another folder.
    const std::string data = base::CleanPOSIX(*abs);

    const auto t2 = SysClock::now();
    // Roots are checked before the service manager is contacted, so a request with an unusable
    // root ends before a grant has been made.
    auto prepared = prepareServiceLibraryRoots(roots);
    const base::Error prepError = prepared.ok() ? base::Error() : prepared.error();
    j.record("library_access_request_validation", t2, prepError, libraryAccessDiagnosticDetails(prepError, roots.size()));
    if (prepError) return prepError;
    std::vector<std::string> rootPaths;
    for (const auto& r : *prepared) rootPaths.push_back(r.Path);

    auto service = openWindowsService(connectWindowsServiceManager());
    if (!service.ok()) return service.error();
    auto registration = service->queryConfig();
    if (!registration.ok()) return registration.error();
    // The grants are meant for the service user, so the unit must be known to run as that user
    // before any are made.
    if (auto a = checkServiceAccount(*registration); !a.ok()) return a.error();

    auto config = loadConfig(data);
    if (!config.ok()) return base::Errorf("background service: validate library-access configuration: %w", config.error());
    // The configuration found in the folder must name that same folder. One carried over from
    // elsewhere still names its old place and is refused, before its OwnerSID is used for grants.
    if (base::CleanPOSIX(config->DataDir) != data) {
      return base::NewError("background service: library-access configuration targets a different data directory");
    }

    // Each grant is recorded before its walk, so a run cut short stays
    // within the remove helper's reach.
    const LibraryAccessOptions options = LibraryAccessOptions::recordingInConfig(data, config->OwnerSID);
    // Both grant events below take this start, so the time of the library grant includes the
    // runtime grant that ran before it.
    const auto t3 = SysClock::now();
    // The service's own runtime paths come first; if they fail, the library roots are left
    // untouched.
    ServiceAccessGrants g1 = grantServiceRuntimeAccess(data, options);
    if (!g1.ok()) {
      j.record("internal_runtime_access_configuration", t3, g1.error(),
               {{"internalPathClasses", DetailValue::Texts(kInternalPathClasses)}});
      return g1.error();
    }
    ServiceAccessGrants g2 = grantServiceReadPathsTracked(rootPaths, options);
    // Details are gathered before the result is checked, so a failed grant is journaled with its
    // skip counts too.
    Details d = libraryAccessDiagnosticDetails(g2.error(), rootPaths.size());
    d["canonicalExplicitReadback"] = DetailValue::Bool(g2.ok());
    d["runtimePathAccessEvidence"] = serviceRuntimeAccessEvidence(data);
    d["skippedRoots"] = DetailValue::Int(g2.SkippedRoots);
    // Entries skipped in both passes are added up: 2 in the runtime pass and 3 in the library pass
    // give 5. Skipped roots come from the library pass alone.
    d["skippedEntries"] = DetailValue::Int(g1.SkippedEntries + g2.SkippedEntries);
    j.record("profile_and_library_access_grant", t3, g2.error(), std::move(d));
    if (!g2.ok()) return g2.error();
    // One list carries the grants of both passes, so a single call stores them together.
    std::vector<ManagedAccessGrant> grants = g1.Grants;
    grants.insert(grants.end(), g2.Grants.begin(), g2.Grants.end());
    // Stored before the registration is applied again; a failure here returns with the unit not
    // yet rewritten.
    if (auto p = persistManagedAccess(data, config->OwnerSID, grants); !p.ok()) return p.error();
    // The sandbox lets the service read the roots now granted.
    return service->changeConfig(*registration).error();
  };
  base::Error result = body();
  j.record("helper_result", t0, result, {{"success", DetailValue::Bool(!result)}});
  return result;
}

base::Error RunModeHelper(const std::string& dataDir, const std::string& operationID, const std::string& requestedMode) {
  const auto t0 = SysClock::now();
  const HelperJournal j(dataDir, operationID, kSourceModeHelper, true);
  const ProcessIdentityDiagnostic me = captureCurrentProcessIdentity();
  j.record("helper_received_command", t0, {},
           {{"helperIdentity", processIdentityDetail(me)}, {"requestedMode", DetailValue::Text(requestedMode)}});
  auto body = [&]() -> base::Error {
    if (!me.Elevated) return ErrElevationRequired;
    if (!validModeChangeID(operationID)) {
      return base::NewError("background service: invalid service-mode operation identifier");
    }
    const std::string_view mode = base::TrimSpace(requestedMode);
    // Case and surrounding whitespace don't matter, so " automatic " is accepted while "ON" is
    // refused. The journal keeps the text as it was received.
    const bool automatic = base::EqualFoldASCII(mode, "AUTOMATIC");
    if (!automatic && !base::EqualFoldASCII(mode, "OFF")) {
      return base::NewError("background service: invalid elevated service mode");
    }

    auto service = openWindowsService(connectWindowsServiceManager());
    if (!service.ok()) return service.error();
    auto previous = service->queryConfig();
    if (!previous.ok()) return previous.error();
    auto s0 = service->queryStatus();
    if (!s0.ok()) return s0.error();
    // Any state but stopped counts as running, so a unit that is still starting or stopping is
    // also waited for below.
    const bool wasRunning = s0->State != kServiceStopped;

    // Grants are settled while the registration and the running state are still untouched, which
    // is why failures in this block return directly instead of through rollback. OFF needs no
    // grants and skips it.
    if (automatic) {
      const auto t1 = SysClock::now();
      auto config = loadConfig(dataDir);
      if (!config.ok()) {
        j.record("service_runtime_access_reconciliation", t1, config.error(),
                 {{"effectiveRuntimeAccess", DetailValue::Text("UNVERIFIED")}});
        return config.error();
      }
      ServiceAccessGrants g =
          grantServiceRuntimeAccess(dataDir, LibraryAccessOptions::recordingInConfig(dataDir, config->OwnerSID));
      // Explicit grants that read back correctly don't prove that the service can use the paths,
      // so effective access stays marked unverified until the unit has started.
      j.record("service_runtime_access_reconciliation", t1, g.error(),
               {{"serviceAccount", DetailValue::Text(Places().serviceUser)},
                {"managedGrantCount", DetailValue::Int(static_cast<std::int64_t>(g.Grants.size()))},
                {"canonicalExplicitReadback", DetailValue::Bool(g.ok())},
                {"effectiveRuntimeAccess", DetailValue::Text("UNVERIFIED_UNTIL_SERVICE_START")},
                {"internalPathClasses", DetailValue::Texts(kInternalPathClasses)},
                {"runtimePathAccessEvidence", serviceRuntimeAccessEvidence(dataDir)}});
      if (!g.ok()) return g.error();
      if (auto p = persistManagedAccess(dataDir, config->OwnerSID, g.Grants); !p.ok()) return p.error();
    }

    // From here a failure puts back the registration and running state
    // found above.
    auto rollback = [&](const base::Error& failure) -> base::Error {
      const auto tr = SysClock::now();
      base::Status back = service->changeConfig(*previous);
      // A restart makes sense only once the old registration is back. "Already running" counts as
      // success, because the failure may have come from a stop that never took effect.
      if (back.ok() && wasRunning) {
        base::Status st = service->start();
        if (!st.ok() && !hasCode(st.error(), kErrServiceAlreadyRunning)) back = st;
      }
      j.record("service_mode_rollback", tr, back.error(),
               {{"previousStartTypeRestored", DetailValue::Bool(back.ok())},
                {"previousServiceRunning", DetailValue::Bool(wasRunning)}});
      if (back.ok()) return failure;
      return base::NewError(failure.Text() + "\n" +
                            base::Errorf("background service: restore previous service mode: %w", back.error()).Text());
    };

    const auto t2 = SysClock::now();
    if (wasRunning) {
      // A stop already under way is not requested again, only waited for.
      if (s0->State != kServiceStopPending) {
        base::Status st = service->stop();
        // "Not active" means the unit ended between the query and the stop; the wait below then
        // confirms it.
        if (!st.ok() && !hasCode(st.error(), kErrServiceNotActive)) return rollback(st.error());
      }
      // The registration is changed only after the unit has stopped, so the old process does not
      // carry on under the new settings.
      if (auto w = waitForServiceState(*service, kServiceStopped, std::chrono::seconds(30)); !w.ok()) {
        return rollback(w.error());
      }
    }
    // Enabled or disabled with the unit file rewritten whole; the service
    // manager reloads it before the start below.
    ServiceRegistration next = *previous;
    // Only the two start fields change in the copy. The previous registration stays as it was
    // read, since rollback needs it.
    next.StartType = automatic ? kServiceAutoStart : kServiceDisabled;
    next.DelayedAutoStart = automatic;
    if (auto c = service->changeConfig(next); !c.ok()) return rollback(c.error());
    j.record("service_start_type_configuration", t2, {},
             {{"requestedStartType", DetailValue::Text(automatic ? "AUTOMATIC_DELAYED" : "DISABLED")}});
    // OFF ends here. STOPPED can be written as a fixed text because the unit was either found
    // stopped or waited for above.
    if (!automatic) {
      j.record("service_stop_and_scm_transition", t2, {}, {{"scmState", DetailValue::Text("STOPPED")}});
      return {};
    }
    const auto t3 = SysClock::now();
    const Details requested = {{"requestedSCMState", DetailValue::Text("RUNNING")}};
    base::Status st = service->start();
    // A unit that is already running meets the request, so that code goes on to the wait instead
    // of rolling back.
    if (!st.ok() && !hasCode(st.error(), kErrServiceAlreadyRunning)) {
      j.record("service_start_request", t3, st.error(), requested);
      return rollback(st.error());
    }
    j.record("service_start_request", t3, {}, requested);
    // A notify unit is running only once it has said READY=1.
    base::Status w = waitForServiceState(*service, kServiceRunning, std::chrono::seconds(30));
    // Recorded for success and timeout alike, and timed from the start request, so it shows how
    // long the unit took to become ready.
    j.record("scm_reached_running", t3, w.error(), requested);
    if (!w.ok()) return rollback(w.error());
    return {};
  };
  base::Error result = body();
  j.record("helper_result", t0, result,
           {{"success", DetailValue::Bool(!result)}, {"requestedMode", DetailValue::Text(requestedMode)}});
  return result;
}

namespace {
// What the installation left outside the unit and the stage: the sealing
// pair, the polkit action and the service user's state, cache and runtime
// folders. The user itself stays (see removeServiceLeftovers' caller).
base::Status removeServiceLeftovers() {
  const HostPlaces& p = Places();
  base::Status first;
  // Remembers the first failure and lets the later steps run: if the cache folder and the runtime
  // folder both fail, the cache folder's error is returned.
  auto keep = [&first](base::Status s) {
    if (first.ok() && !s.ok()) first = std::move(s);
  };
  keep(base::RemoveIfExists(p.sealPublicKey));
  // The private key's whole parent folder goes, so whatever else lies beside the key is removed
  // with it.
  keep(removeTreeWithoutLinks(base::DirName(p.sealPrivateKey)));
  keep(base::RemoveIfExists(polkitHelperActionPath()));
  keep(removeTreeWithoutLinks(p.cacheDir));
  keep(removeTreeWithoutLinks(p.runtimeDir));
  return first;
}
}  // namespace

// The service user is not deleted: files that user made elsewhere would
// otherwise pass to whichever account reuses its uid.
base::Error RunRemoveHelper(const std::string& dataDir) {
  // Loaded first because ManagedAccess is the list of grants to take back; without it the run ends
  // before it changes anything.
  auto config = loadConfig(dataDir);
  if (!config.ok()) return base::Errorf("background service: load managed access manifest: %w", config.error());
  const platform::SystemdManager manager = connectWindowsServiceManager();
  // Asks the manager itself first, so that a manager that cannot answer is reported as such and
  // not mistaken for a missing unit.
  if (auto q = manager.Query(); !q.ok()) return scmError(q.error());
  auto service = openWindowsService(manager);
  if (!service.ok()) {
    // With the unit already gone there is nothing to stop or delete, but its recorded grants are
    // still taken back.
    if (hasCode(service.error(), kErrServiceDoesNotExist)) return removeManagedServiceAccess(config->ManagedAccess).error();
    return service.error();
  }
  // Stopping is best effort: a failed status query skips it, and the result of the stop request is
  // ignored.
  if (auto s = service->queryStatus(); s.ok() && s->State != kServiceStopped) {
    (void)service->stop();
    const auto stopped = std::chrono::steady_clock::now();
    // Polls every 200 ms for up to 15 s, about 75 queries. Running out of time is not an error;
    // removal goes on. The steady clock keeps the limit independent of changes to the system time.
    while (std::chrono::steady_clock::now() - stopped < std::chrono::seconds(15)) {
      auto now = service->queryStatus();
      if (now.ok() && now->State == kServiceStopped) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // Grants go before the unit. If taking them back fails, the unit is still registered, so a
  // repeated run finds it and takes this same path again.
  if (auto r = removeManagedServiceAccess(config->ManagedAccess); !r.ok()) return r.error();
  // Marks the point where the grants are gone and the unit still exists.
  removeStep("grants_removed");
  if (auto d = deleteWindowsService(*service); !d.ok()) return d.error();
  // The stage is removed only after the manager no longer has the unit, so no registration is left
  // pointing at deleted files.
  if (auto w = waitForServiceDeletion(manager, std::chrono::seconds(15)); !w.ok()) return w.error();
  if (auto s = removeServiceStage(); !s.ok()) return s.error();
  return removeServiceLeftovers().error();
}

}  // namespace zelvane::hostservice
