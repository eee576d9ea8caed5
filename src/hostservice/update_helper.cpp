/*
 * Moves an installed background service onto this build's staged program, and journals each step.
 * RunUpdateHelper stages the executable, checks the existing registration, grants the needed
 * access, then switches the registration and records the service contract. The checks and grants
 * come before the switch, so a failure there leaves the registered program as it was; a failed
 * switch is rolled back from a saved copy. Meanwhile a Heartbeat thread repeats the latest
 * recorded stage in the same journal, so a long step still shows signs of life.
 */
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "hostservice/capture.h"
#include "hostservice/elevation.h"
#include "hostservice/helpers.h"
#include "hostservice/identity.h"
#include "hostservice/library_access.h"
#include "hostservice/places.h"
#include "hostservice/security.h"
#include "hostservice/staging.h"
#include "hostservice/types.h"
#include "platform/systemd_unit.h"

namespace zelvane::hostservice {

namespace {
using SysClock = std::chrono::system_clock;



// The value after "--data-dir" in a registered argument text, cleaned.
std::string registeredDataDir(const std::string& arguments) {
  // The parser expects a whole command line, so "x" stands in for the program and the search
  // starts at index 1.
  auto argv = platform::parseExecCommandLine("x " + arguments);
  if (!argv) return {};
  // The bound i + 1 keeps the value in range: a "--data-dir" that comes last has no value and
  // gives the empty string. The first match wins.
  for (std::size_t i = 1; i + 1 < argv->size(); ++i) {
    if ((*argv)[i] == "--data-dir") return base::CleanPOSIX(std::string(base::TrimSpace((*argv)[i + 1])));
  }
  return {};
}

// The heartbeat: every 2 s the current stage, until stopped.
class Heartbeat {
public:
  // The thread keeps a reference to the journal, which must therefore outlive this object.
  Heartbeat(const HelperJournal& j, SysClock::time_point t0, std::chrono::milliseconds period)
      : thread_([this, &j, t0, period](std::stop_token stop) {
          std::unique_lock<std::mutex> lk(mu_);
          while (!stop.stop_requested()) {
            // The predicate is constantly false, so a spurious wake-up does not end the wait; it
            // ends when the period runs out or stop is requested. The check that follows tells the
            // two apart, so no beat is written on the way out.
            if (cv_.wait_for(lk, stop, period, [] { return false; })) break;
            if (stop.stop_requested()) break;
            const std::string stage = current();
            // The journal is written without holding mu_, which serves only the wait; the stage
            // has its own mutex, so set() never waits for a journal write.
            lk.unlock();
            j.record("helper_heartbeat", t0, {},
                     {{"currentStage", DetailValue::Text(stage)}, {"active", DetailValue::Bool(true)}});
            lk.lock();
          }
        }) {}
  ~Heartbeat() { stop(); }
  void stop() {
    // After the first join the thread is no longer joinable, so the explicit stop before the
    // result and the one in the destructor can both run.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  void set(const std::string& stage) {
    std::lock_guard<std::mutex> held(stageMu_);
    stage_ = stage;
  }
  std::string current() {
    std::lock_guard<std::mutex> held(stageMu_);
    return stage_;
  }

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::mutex stageMu_;
  std::string stage_ = "helper_starting";
  // Declared last so that the mutexes, the condition variable and the stage exist before the
  // thread starts using them.
  std::jthread thread_;
};
}  // namespace

// Heartbeat period; tests shorten it.
std::atomic<long> updateHeartbeatMillis{2000};

base::Error RunUpdateHelper(const std::string& dataDir, const std::string& operationID, bool restart,
                            const std::string& requestedMode) {
  const auto t0 = SysClock::now();
  const HelperJournal j(dataDir, operationID, kSourceStageHelper, true);
  const ProcessIdentityDiagnostic me = captureCurrentProcessIdentity();
  // Stays null until the heartbeat exists; the lambda below captures the pointer by reference and
  // so sees it once set. The first record thus goes to the journal only, and early beats report
  // "helper_starting".
  Heartbeat* beatPtr = nullptr;
  // Every stage but the heartbeat and the result becomes the current one.
  auto record = [&](const std::string& stage, SysClock::time_point t, const base::Error& err, Details d) {
    if (beatPtr && stage != "helper_heartbeat" && stage != "helper_result") beatPtr->set(stage);
    j.record(stage, t, err, std::move(d));
  };
  record("helper_received_command", t0, {},
         {{"helperIdentity", processIdentityDetail(me)},
          {"restartAutomatic", DetailValue::Bool(restart)},
          {"requestedMode", DetailValue::Text(requestedMode)}});
  // The period is read once here, so a later change to updateHeartbeatMillis does not affect a
  // running helper.
  Heartbeat beat(j, t0, std::chrono::milliseconds(updateHeartbeatMillis.load()));
  beatPtr = &beat;
  const std::string self = helperExecutable();
  removeStaleBootstrapCopies(self);

  // The work sits in a lambda so that each early return still reaches the heartbeat stop, the
  // bootstrap clean-up and the final result below.
  auto body = [&]() -> base::Error {
    if (!currentProcessElevated()) return ErrElevationRequired;
    const auto t1 = SysClock::now();
    StageOutcome stage = stageCurrentServiceExecutable(self);
    // Stages are recorded when their step has ended, so a heartbeat during a long step names the
    // step before it: while staging runs, beats still say "helper_starting".
    record("service_executable_staging", t1, stage.err, stageResultDetails(stage.result));
    if (stage.err) return stage.err;
    const std::string staged = stage.result.StagedPath;
    if (base::Status a = writeHelperPolkitAction(staged); !a.ok()) {
      record("helper_authorisation_action", SysClock::now(), a.error(),
             {{"actionId", DetailValue::Text(kPolkitHelperAction)}});
      return a.error();
    }

    const platform::SystemdManager manager = connectWindowsServiceManager();
    if (auto q = manager.Query(); !q.ok()) return scmError(q.error());
    auto service = openWindowsService(manager);
    if (!service.ok()) {
      const auto* w = base::As<WindowsError>(service.error());
      // With no service registered there is nothing to update. The stage is taken away again and
      // the outcome of that removal is the helper's result, so this case can end in success.
      if (w && w->code() == kErrServiceDoesNotExist) return removeServiceStage().error();
      return service.error();
    }
    auto p = service->queryConfig();
    if (!p.ok()) return p.error();
    const std::string arguments = serviceArgumentsFromCommand(p->BinaryPathName);
    if (base::TrimSpace(arguments).empty()) return base::NewError("background service: registered ImagePath is invalid");
    // The registration keeps its own data folder: one that is not ours
    // would be re-pointed for another profile than the one granted here.
    auto absData = base::Absolute(dataDir);
    const std::string ours = absData.ok() ? base::CleanPOSIX(*absData) : std::string();
    if (registeredDataDir(arguments) != ours) {
      return base::NewError(
          "background service: the registered service serves another data folder than the one given");
    }
    const std::string registered = serviceExecutableFromCommand(p->BinaryPathName);
    const ServiceExecutableIdentity old =
        captureExecutableIdentityWithTimeout(registered, stage.result.SourcePath, true, std::chrono::seconds(8));
    // Only a strictly newer registered program is refused: 1.5.0 is not replaced by 1.4.0, while
    // an equal version passes and can be staged again. A registered program that no longer exists
    // skips the comparison, so it can be replaced.
    if (old.Exists && compareWindowsVersions(old.ProductVersion, stage.result.ProductVersion) > 0) {
      return base::NewError("background service: refusing to replace a newer staged service with an older portable build");
    }
    // The registration and the run state are captured before anything changes them; the rollback
    // needs both.
    const ServiceRegistration previous = *p;
    auto s0 = service->queryStatus();
    if (!s0.ok()) return s0.error();

    // The service account must be able to read and run the staged program before the registration
    // points at it.
    base::Status access = grantAndVerifyServiceStageAccess(staged);
    record("service_executable_access", SysClock::now(), access.error(),
           {{"stagedPath", DetailValue::Text(staged)},
            {"serviceAccount", DetailValue::Text(Places().serviceUser)},
            {"readExecuteVerified", DetailValue::Bool(access.ok())}});
    if (!access.ok()) return access.error();

    auto config = loadConfig(dataDir);
    if (!config.ok()) return config.error();
    const auto t2 = SysClock::now();
    auto grants = grantServiceRuntimeAccess(dataDir);
    record("service_runtime_access_reconciliation", t2, grants.ok() ? base::Error() : grants.error(),
           {{"serviceAccount", DetailValue::Text(Places().serviceUser)},
            {"managedGrantCount", DetailValue::Int(grants.ok() ? static_cast<std::int64_t>(grants->size()) : 0)},
            {"internalPathClasses", DetailValue::Texts({"PROFILE_ANCESTOR", "PROFILE_DATA"})},
            {"effectiveRuntimeAccess", DetailValue::Text("UNVERIFIED_UNTIL_SERVICE_START")},
            {"canonicalExplicitReadback", DetailValue::Bool(grants.ok())},
            {"runtimePathAccessEvidence", serviceRuntimeAccessEvidence(dataDir)}});
    if (!grants.ok()) return grants.error();
    // The grants just made are stored in the configuration under its existing owner, so the record
    // matches what was granted.
    if (auto pm = persistManagedAccess(dataDir, config->OwnerSID, *grants); !pm.ok()) return pm.error();

    const auto t3 = SysClock::now();
    base::Status control = grantServiceControl(config->OwnerSID);
    record("service_control_access", t3, control.error(),
           {{"desktopMutationRights", DetailValue::Bool(false)}});
    if (!control.ok()) return control.error();

    // The requested mode is trimmed and upper-cased before the check, so " always_on " is tested
    // as "ALWAYS_ON". If it is not valid the configured mode is tried, and if that fails too the
    // update goes on with known set to false.
    std::string mode = base::UpperASCII(base::TrimSpace(requestedMode));
    bool known = validMode(mode);
    if (!known) {
      mode = config->Mode;
      known = validMode(mode);
    }
    record("service_mode_resolved", SysClock::now(), {},
           {{"requestedMode", DetailValue::Text(requestedMode)},
            {"resolvedMode", DetailValue::Text(mode)},
            {"modeKnown", DetailValue::Bool(known)}});

    // The update works on a copy, which leaves previous intact for the rollback.
    ServiceRegistration working = previous;
    base::Status up = updateRegisteredService(*service, working, staged, arguments, restart, mode, known, record);
    if (!up.ok()) {
      // The old registration must be back before the start, or the service would start from the
      // new one. It is started only if it was not stopped at the outset, and finding it already
      // running counts as success.
      base::Status back = service->changeConfig(previous);
      if (back.ok() && s0->State != kServiceStopped) {
        base::Status st = service->start();
        const auto* w = base::As<WindowsError>(st.error());
        if (!st.ok() && !(w && w->code() == kErrServiceAlreadyRunning)) back = st;
      }
      record("service_staging_rollback", SysClock::now(), back.error(),
             {{"previousImagePathRestored", DetailValue::Bool(back.ok())},
              {"previousServiceRunning", DetailValue::Bool(s0->State != kServiceStopped)}});
      // After a complete rollback the caller gets the update's own error; otherwise both texts are
      // joined, since the service may be left between the two states.
      if (back.ok()) return up.error();
      return base::NewError(up.error().Text() + "\n" +
                            base::Errorf("background service: restore previous service executable: %w", back.error())
                                .Text());
    }
    record("service_registration_update", SysClock::now(), {},
           {{"stagedPath", DetailValue::Text(staged)}, {"previousImagePath", DetailValue::Text(previous.BinaryPathName)}});
    // Recorded last, so that a contract of 1, which planServiceUpdate compares with its expected
    // value, is written only after the registration has been switched. A failure here is returned
    // without undoing the switch.
    base::Status c = recordServiceContract(dataDir, 1);
    record("service_contract_recorded", SysClock::now(), c.error(), {{"serviceContract", DetailValue::Int(1)}});
    return c.error();
  };
  base::Error result = body();
  // Stopping joins the thread, so no heartbeat can follow "helper_result" in the journal.
  beat.stop();
  removeOwnBootstrapCopy(self);
  j.record("helper_result", t0, result, {{"success", DetailValue::Bool(!result)}});
  return result;
}

}  // namespace zelvane::hostservice
