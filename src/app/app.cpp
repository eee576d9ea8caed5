/*
 * Runs the desktop session around one encrypted library: it builds the library service, moves the
 * lock screen through its phases and decides when a call from the page may go through. startup
 * stores the context and calls initialiseService, which builds the service, starts the idle
 * monitor and session watch, and ends in the locked phase. Unlock and Recover then meet in
 * finishUnlock, while CreateProfile opens the session by itself. The sessionLocked flag is kept
 * apart from the service's own lock, so an operation can run on behind the lock screen. State
 * crosses threads through atomics and small mutexes. shutdown ends the running work before the
 * service, and the destructor joins the threads left over.
 */
#include "app/app.h"

#include <time.h>
#include <unistd.h>


#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "app/dispatch.h"
#include "app/events.h"
#include "app/folders.h"
#include "base/fs.h"
#include "catalogue/active_references.h"
#include "catalogue/errors.h"
#include "catalogue/existing.h"
#include "library/playback.h"
#include "library/roots_refresh.h"
#include "library/startup.h"
#include "localisation/localisation.h"
#include "platform/session_watch.h"
#include "hostservice/manager.h"
#include "profile/profile.h"
#include "platform/session_watch_logind.h"
#include "servermode/build_info.h"

namespace zelvane::app {

using namespace std::chrono_literals;

void to_json(nlohmann::ordered_json& j, const AuthenticationState& s) {
  j = nlohmann::ordered_json{
      {"phase", s.phase}, {"hasProfile", s.hasProfile}, {"version", s.version}, {"milestone", s.milestone}};
  // These three keys are left out when empty, so a reader of the JSON has to treat a missing key
  // as no error, no progress text or no scope.
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.progress.empty()) j["progress"] = s.progress;
  if (!s.scope.empty()) j["scope"] = s.scope;
}

void to_json(nlohmann::ordered_json& j, const RuntimeIdentity& r) {
  j = nlohmann::ordered_json{{"version", r.version}, {"buildCommit", r.buildCommit}, {"runtimeMode", r.runtimeMode}};
}

// The factory used when the options give none. It ignores its context, so cancelling that does not
// end the watch; stopAutomaticLocking also has to reset the pointer.
std::unique_ptr<platform::SessionWatch> logindSessionWatch(
    const base::Context&, std::function<void(const platform::SessionEvent&)> onEvent, std::function<void()> onSleep) {
  return platform::StartLogindSessionWatch({}, std::move(onEvent), std::move(onSleep));
}

// CLOCK_BOOTTIME goes on counting while the machine is suspended, unlike CLOCK_MONOTONIC on Linux,
// so time asleep counts as idle time.
std::chrono::nanoseconds BootTimeNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  // For example 5 s and 250000000 ns give 5250000000 ns.
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

namespace {

// The assignment finds the to_json overload of the value's type; ordered_json keeps the keys in
// the order they were written there.
std::string toJSON(const auto& v) {
  nlohmann::ordered_json j = v;
  return j.dump();
}

// A catalogue that is not there to open is no matter of the password: the
// lock screen says what is wrong, that the protected files are untouched,
// and what the person can do.
struct CatalogueFault {
  // Held by address, so the table copies nothing from another source file's globals while static
  // initialisation is still under way.
  const base::Error* fault;
  const char* key;
};
const CatalogueFault kCatalogueFaults[] = {
    {&catalogue::ErrCatalogueMissing, "errors.unlock.catalogue_missing"},
    {&catalogue::ErrCatalogueEmpty, "errors.unlock.catalogue_empty"},
    {&catalogue::ErrCatalogueDamaged, "errors.unlock.catalogue_damaged"},
    {&catalogue::ErrCatalogueForeign, "errors.unlock.catalogue_foreign"},
};

// Gives the first matching row, or null when the error is none of the four. The pointer is into
// the static table, so it stays valid after the return.
const CatalogueFault* catalogueFault(const base::Error& err) {
  for (const auto& f : kCatalogueFaults) {
    if (base::Is(err, *f.fault)) return &f;
  }
  return nullptr;
}

// The lock screen's message for an unlock that failed: what went wrong
// with the catalogue when that is what failed, refused otherwise.
std::string unlockRefusalMessage(const base::Error& err, std::string_view refused) {
  // The four named faults are tested before the broad database test, so a missing or damaged
  // catalogue gets its own advice and not the general unreadable text.
  if (const auto* f = catalogueFault(err)) return localisation::Text(f->key);
  if (catalogue::IsDatabaseError(err) || base::Is(err, catalogue::ErrInvalidRecord)) {
    std::string text = localisation::Text("errors.unlock.catalogue_unreadable");
    // 5 is the length of "{err}". Only its first occurrence is filled: "Cannot read: {err}"
    // becomes "Cannot read: disk I/O error". A translation without the placeholder is shown as it
    // is.
    if (auto at = text.find("{err}"); at != std::string::npos) text.replace(at, 5, err.Text());
    return text;
  }
  return std::string(refused);
}

// The refusals of the credential flows carry a key of their own, so the
// page can say what to do instead of showing the library's internal text.
// Errors that already carry a key, and faults that are not a refusal of
// what the user gave, pass unchanged.
enum class Credential { create, unlock, recover, change };

base::Error credentialRefusal(Credential flow, const base::Error& err) {
  // A catalogue fault is tested before the check for an existing key, so it gets its unlock key in
  // all four flows, even if the error carried another.
  if (const auto* f = catalogueFault(err)) return localisation::Identify(err, f->key);
  if (localisation::Describe(err).value_or(localisation::Message{}).Key != "") return err;
  if (base::Is(err, profile::ErrPasswordRequirements)) {
    return localisation::Identify(err, "errors.authentication.password_requirements");
  }
  // The same ErrAuthenticationFailed needs a different key in each flow: the password at unlock,
  // the current password at a change, the file at a recovery. Creation does not translate it.
  switch (flow) {
    case Credential::unlock:
      if (base::Is(err, profile::ErrAuthenticationFailed)) {
        return localisation::Identify(err, "errors.authentication.password_not_accepted");
      }
      break;
    case Credential::change:
      if (base::Is(err, profile::ErrAuthenticationFailed)) {
        return localisation::Identify(err, "errors.authentication.current_password_not_accepted");
      }
      if (base::Is(err, library::ErrFamilyPasswordSame)) {
        return localisation::Identify(err, "errors.authentication.family_password_same");
      }
      break;
    case Credential::recover:
      // A file of the wrong size, of another form, or of another library.
      if (base::Is(err, library::ErrInvalidFileSize) || base::Is(err, profile::ErrInvalidRecoveryFile) ||
          base::Is(err, profile::ErrAuthenticationFailed) || base::Is(err, profile::ErrInvalidRecord)) {
        return localisation::Identify(err, "errors.authentication.recovery_file_not_accepted");
      }
      // A path with no file behind it is told apart from a file that was read and refused, since
      // the person has to do something different.
      if (base::Is(err, base::ErrNotExist)) return localisation::Identify(err, "errors.authentication.recovery_file_missing");
      break;
    case Credential::create:
      if (base::Is(err, library::ErrProfileExists)) {
        return localisation::Identify(err, "errors.authentication.library_already_exists");
      }
      break;
  }
  // What no case recognised goes back as it came, so the caller still sees the real fault.
  return err;
}

}  // namespace

// Members are initialised in the order the class declares them, so clock has to stand before
// processStarted, which reads it. The App starts out locked and assumes a profile until the
// service can say.
App::App(WindowHost& h, AppOptions options)
    : host(h),
      opts(std::move(options)),
      clock(opts.clock ? *opts.clock : base::SystemClock()),
      idleNow(opts.idleClock ? opts.idleClock : IdleClock(BootTimeNow)),
      eula(opts.eula ? opts.eula : std::make_shared<EulaGate>()),
      processStarted(clock.SteadyNow()) {
  establishColdStartInvariant(true);
}

// Stops the idle monitor and the session watcher.
void App::stopAutomaticLocking() {
  base::CancelFunc cancel;
  std::unique_ptr<platform::SessionWatch> watch;
  {
    base::MutexLock held(startupMu);
    // The cancel function is copied but the watch is moved out. When the destructor follows
    // shutdown, the second call cancels again and finds no watch. Both are ended after startupMu
    // is released.
    cancel = autoCancel;
    watch = std::move(sessionWatch);
  }
  if (cancel) cancel();
  watch.reset();
}

App::~App() {
  // This has to come before the joins below: the lambda running the idle monitor drops its stop
  // token, so the cancelled context is the signal it gets.
  stopAutomaticLocking();
  // Also when shutdown never ran: the monitor waits on the App's context.
  stopStorageMonitor();
  joinRestoreQueue();
  std::vector<std::jthread> running;
  {
    base::MutexLock held(tasksMu);
    // The threads are moved out so that they are joined without tasksMu; a task calling spawn
    // meanwhile would otherwise wait for the lock while the destructor waits for the task.
    running = std::move(tasks);
  }
  // All are asked to stop before the first is joined, so they wind down side by side.
  for (auto& t : running) t.request_stop();
  running.clear();  // joins
}

// Before startup has stored a context this answers with the background one, which nothing cancels.
base::Context App::context() const {
  auto c = ctx_.load();
  return c ? *c : base::Context::Background();
}

// Empty until initialiseService has settled on a folder. A call made during that work waits for
// startupMu until it is done.
std::string App::DataDir() {
  base::MutexLock held(startupMu);
  return dataDir;
}

std::int64_t App::millisSinceProcessStart() const { return clock.MillisSince(processStarted); }

library::State App::lockedState() const {
  return library::State{true, false, std::string(library::kProductVersion), std::string(library::kMilestone), ""};
}

// The function takes a stop token, so jthread hands it its own. The handle stays in tasks for the
// destructor to join, so fn may capture this.
void App::spawn(std::function<void(std::stop_token)> fn) {
  base::MutexLock held(tasksMu);
  tasks.emplace_back(std::move(fn));
}

void App::recordDiagnostic(const std::string& category, const std::string& name, const diagnostics::Fields& fields) {
  // Without a service the record is dropped silently, so callers need no check of their own.
  if (auto svc = service()) svc->RecordFrontendDiagnostic(category, name, fields);
}

// ---- Events ----

void App::emitWhenReady(std::string_view name, std::string payloadJson) {
  // Events from before startup, such as the locked state set by the constructor, are dropped here.
  // The state itself is kept, and GetAuthenticationState can fetch it.
  if (!runtimeReady.load() || !ctx_.load()) return;
  host.emit(name, std::move(payloadJson));
}

void App::emitEvent(std::string_view name, std::string payloadJson) { host.emit(name, std::move(payloadJson)); }

// ---- Window callbacks ----

void App::startup(base::Context ctx) {
  // The context is stored before the ready flag and before the service is built: initialiseService
  // emits events and derives the idle monitor's context from this one, which would otherwise hang
  // off the background context.
  ctx_.store(std::make_shared<const base::Context>(std::move(ctx)));
  runtimeReady.store(true);
  initialiseService();
}

void App::domReady(base::Context ctx) {
  if (opts.domReady) opts.domReady(ctx);
}

void App::initialiseService() {
  base::MutexLock held(startupMu);
  // A second call does nothing once a service exists. A failed attempt leaves service_ empty, so
  // RetryStartup can run the whole sequence again.
  if (service_.load()) return;
  establishColdStartInvariant(true);

  std::string dir = opts.dataDir;
  if (dir.empty()) {
    auto roaming = ApplicationDataFolder();
    if (!roaming.ok()) {
      // Kept so that startupGate can give later callers this cause instead of the plain answer
      // that start-up is still going on.
      startupErr.store(std::make_shared<const base::Error>(roaming.error()));
      setAuthenticationState(kPhaseLocked, true, kMsgStartupFailed);
      return;
    }
    dir = *roaming;
  }
  dataDir = dir;
  eula->initialiseEULAAcceptance(dir);

  library::ServiceOptions serviceOptions = opts.service;
  if (serviceOptions.cacheDir.empty()) {
    // Converted cast files belong in the private cache folder; without one
    // they stay among the application data.
    if (auto local = LocalApplicationDataFolder(); local.ok()) serviceOptions.cacheDir = *local;
  }
  auto built = library::New(dir, serviceOptions);
  if (!built.ok()) {
    startupErr.store(std::make_shared<const base::Error>(built.error()));
    setAuthenticationState(kPhaseLocked, true, kMsgStartupFailed);
    return;
  }
  std::shared_ptr<library::Service> svc(std::move(*built));
  // The hook runs before the service is published, while no other thread can reach it through the
  // App.
  if (opts.serviceMade) opts.serviceMade(*svc);
  // The old error is cleared before the service is published, because startupGate looks at the
  // error first and would go on refusing calls.
  startupErr.store(nullptr);
  service_.store(svc);

  // The background host's manager, its events recorded under "Service".
  // Without one the service page answers with the default status.
  if (opts.backgroundHost) {
    backgroundHost_.store(opts.backgroundHost(dir));
  } else if (auto manager = hostservice::Manager::NewManager(dir); manager.ok()) {
    // The recorder holds the service weakly: the manager would otherwise keep it alive. Events
    // that arrive after the service is gone are dropped.
    std::weak_ptr<library::Service> weak = svc;
    (*manager)->SetDiagnosticRecorder(
        [weak](const std::string& category, const std::string& name, const diagnostics::Fields& fields) {
          if (auto s = weak.lock()) s->RecordRemoteDiagnostic(category, name, fields);
        });
    hostManager_.store(std::shared_ptr<hostservice::Manager>(std::move(*manager)));
    backgroundHost_.store(managerBackgroundHost(hostManager_.load()));
    // The host warm-up: one status under hostMu, so the first page shows a
    // known service; the answer is dropped.
    if (opts.warmUpHostService) {
      // The manager and context are captured by value, so the task does not depend on the members
      // changing later. hostMu is held for the whole status call, which the context limits to 15
      // seconds.
      spawn([this, m = hostManager_.load(), c = context()](std::stop_token) {
        base::MutexLock held(hostMu);
        auto [warm, cancel] = base::WithTimeout(c, std::chrono::seconds(15));
        (void)m->Status(warm);
        cancel();
      });
    }
  }
  svc->SetRuntimeMode("desktop-gui");
  // Called from the library's observer threads without its lock, for an
  // external player that exited or a session that expired.
  svc->SetExternalPlaybackObserver([this](const library::ExternalPlaybackEvent& e) {
    nlohmann::ordered_json j = e;
    emitExternalPlayback(*this, j.dump());
  });
  svc->RecordHostStartup(library::HostStartup{"desktop-gui", "OFF", dir, base::JoinPath(dir, "profile.zlv"),
                                              "user-profile-encrypted-files", "interactive-user"});
  {
    base::MutexLock a(activityMu);
    // Set before the monitor starts, so the idle time is counted from here and not from an unset
    // value.
    lastActive = idleNow();
  }
  auto [autoCtx, cancel] = base::WithCancel(context());
  // Written while this function holds startupMu, the lock under which stopAutomaticLocking reads
  // it.
  autoCancel = cancel;
  spawn([this, c = autoCtx](std::stop_token) { monitorAutomaticLock(c); });
  if (opts.watchSession) {
    auto factory = opts.sessionWatch ? opts.sessionWatch : SessionWatchFactory(logindSessionWatch);
    sessionWatch = factory(
        autoCtx, [this](const platform::SessionEvent& e) { onSessionEvent(e); }, [this] { windowsSuspend(); });
  }

  // Here the assumed hasProfile gives way to what the service found on disk, which tells the page
  // whether to offer creation or unlocking.
  auto state = svc->State();
  setAuthenticationState(kPhaseLocked, state.hasProfile, "");
  recordDiagnostic("Security", "ColdStartLocked", {{"hasProfile", state.hasProfile}, {"initialPhase", "locked"}});
  // Read once, so that both records below carry the same figure.
  std::int64_t elapsed = millisSinceProcessStart();
  recordDiagnostic("Startup", "Launch", {{"elapsedMs", elapsed}, {"uiThread", false}});
  recordDiagnostic("Startup", "LockScreenReady", {{"processLaunchToLockReadyMs", elapsed}, {"uiThread", false}});
}

void App::shutdown(base::Context ctx) {
  if (opts.saveWindowPlacement) opts.saveWindowPlacement();
  auto svc = service();
  // With no service nothing was started that needs stopping, so only the window placement is
  // saved.
  if (!svc) return;
  stopAutomaticLocking();
  stopStorageMonitor();
  // No queued restore starts from here on; the running one is paused by
  // the system cancel below and resumes after the next unlock.
  beginStoppingRestoreQueue();
  cancelCurrentOperation(false);
  std::shared_ptr<doneSignal> done;
  {
    base::MutexLock held(opMu);
    // The shared pointer is copied under opMu, so the signal outlives an operation that finishes
    // and drops its own while this thread waits.
    done = opDone;
  }
  if (done) {
    // Waits in slices of 50 ms so that the end of ctx is noticed too. With ctx already done, at
    // most one slice is spent before going on, even if the operation still runs.
    while (!done->signal.first.WaitFor(50ms) && !ctx.Done()) {
    }
  }
  joinRestoreQueue();
  // The restore worker has been joined by now, so it no longer uses the service. Closing gets at
  // most 5 seconds, or less when ctx ends sooner.
  auto [sctx, scancel] = base::WithTimeout(ctx, 5s);
  (void)svc->Shutdown(sctx);
  scancel();
}

// ---- Start-up and state ----

void App::establishColdStartInvariant(bool hasProfile) {
  // The flag is set before the state goes out, so whoever reacts to the locked phase finds ready
  // refusing already.
  sessionLocked.store(true);
  deferredLock.store(false);
  setAuthenticationState(kPhaseLocked, hasProfile, "");
}

AuthenticationState App::RetryStartup() {
  if (!service_.load()) {
    {
      // Held for the reset only: initialiseService takes startupMu itself. When a service already
      // exists, all of this is skipped and the current state returned.
      base::MutexLock held(startupMu);
      startupErr.store(nullptr);
    }
    initialiseService();
  }
  return GetAuthenticationState();
}

AuthenticationState App::GetAuthenticationState() {
  base::MutexLock held(authMu);
  return authentication;
}

base::Error App::startupGate() {
  // A recorded failure comes before the check for a missing service; otherwise a failed start
  // would be reported as one still going on.
  if (auto err = startupErr.load(); err && *err) return *err;
  if (!service_.load() || !ctx_.load()) return ErrStillStarting;
  return {};
}

// The gate for calls that need an open session: it adds the session lock to startupGate. It
// therefore refuses while an operation runs on behind the lock screen, though the service itself
// is still open.
base::Error App::ready() {
  if (auto err = startupGate()) return err;
  if (sessionLocked.load()) return library::ErrProfileLocked;
  return {};
}

// Asks only for a service and does not look at sessionLocked, so it lets calls through on the lock
// screen.
base::Error App::serviceGate() {
  if (!service_.load()) return library::ErrProfileLocked;
  return {};
}

base::Result<library::State> App::GetState() {
  if (auto err = startupGate()) return err;
  auto st = service()->State();
  // The service may still be unlocked for a running operation; the page must see it as locked all
  // the same.
  if (sessionLocked.load()) st.unlocked = false;
  return st;
}

RuntimeIdentity App::GetRuntimeIdentity() {
  return RuntimeIdentity{std::string(library::kProductVersion), servermode::BuildCommit(), "desktop-gui"};
}

library::StartupPlan App::LastStartupPlan() {
  base::MutexLock held(startupPlanMu);
  return startupPlan;
}

// ---- Phases ----

void App::setAuthenticationState(std::string_view phase, bool hasProfile, std::string_view error) {
  // A whole new record is built, so each change of phase wipes the previous error, progress text
  // and scope. The scope is filled in only for the unlocked phase.
  AuthenticationState st{std::string(phase), hasProfile, std::string(library::kProductVersion),
                         std::string(library::kMilestone), std::string(error), "", ""};
  auto svc = service();
  if (phase == kPhaseUnlocked && svc) st.scope = svc->CurrentScope();
  {
    base::MutexLock held(authMu);
    authentication = st;
  }
  // Sent from the local copy after authMu is released, so a host that asks for the state while
  // handling the event does not meet a held lock.
  emitWhenReady(events::kAuthenticationState, toJSON(st));
  if (svc) {
    // Only whether there was an error is recorded, not its text.
    recordDiagnostic("Security", "AuthenticationStateChanged",
                     {{"phase", st.phase}, {"hasProfile", hasProfile}, {"hasError", !st.error.empty()}});
  }
  // Entering "unlocked" would also kick the restore-queue worker, which is
  // not in this build.
  if (phase == kPhaseUnlocked) {
    startStorageMonitor();
    kickRestoreQueue();
  }
}

void App::setAuthenticationProgress(std::string_view progress) {
  AuthenticationState st;
  {
    base::MutexLock held(authMu);
    // Changes the text within the current phase. It lasts until the next setAuthenticationState,
    // so it has to be set after the phase it belongs to.
    authentication.progress = std::string(progress);
    st = authentication;
  }
  emitWhenReady(events::kAuthenticationState, toJSON(st));
}

// ---- Credentials ----

base::Result<library::State> App::CreateProfile(std::string_view password, const std::string& recoveryPath) {
  if (auto err = eula->requireEULAAcceptance()) return err;
  if (auto err = startupGate()) return err;
  auto svc = service();
  setAuthenticationState(kPhaseAuthenticating, false, "");
  // A new library does not pass through finishUnlock, so no interrupted work is looked for and no
  // startup plan is made here.
  auto created = svc->CreateProfile(password, recoveryPath);
  if (!created.ok()) {
    setAuthenticationState(kPhaseLocked, false, kMsgCreateFailed);
    return credentialRefusal(Credential::create, created.error());
  }
  setAuthenticationState(kPhaseOpening, true, "");
  sessionLocked.store(false);
  // The service is already open at this point, so a failure has to go through openingFailure,
  // which locks it again.
  if (auto st = loadAutomaticLockSettings(); !st.ok()) return openingFailure(st.error());
  noteActivity();
  setAuthenticationState(kPhaseUnlocked, true, "");
  authoriseBackgroundHost();
  holdSleepInhibitor(true);
  return *created;
}

base::Result<library::State> App::Unlock(std::string_view password) {
  if (auto err = eula->requireEULAAcceptance()) return err;
  if (auto err = startupGate()) {
    setAuthenticationState(kPhaseLocked, true, kMsgStartupNotReady);
    return err;
  }
  auto svc = service();
  // Taken before the password is checked, so the times reported later include that check.
  auto submitted = clock.SteadyNow();
  recordDiagnostic("Startup", "PasswordSubmitted",
                   {{"processLaunchElapsedMs", millisSinceProcessStart()}, {"uiThread", false}});
  recordDiagnostic("Startup", "UnlockStarted", {{"uiThread", false}});
  setAuthenticationState(kPhaseAuthenticating, true, "");
  {
    // securityMu is held from the test to the resumed session, so code that takes it cannot change
    // the lock state in between. The ordinary path below runs without it.
    base::MutexLock held(securityMu);
    if (sessionLocked.load() && operationActive()) {
      // The library is only session-locked while the operation runs: resume
      // that session without closing the catalogue.
      auto resumed = svc->ResumeLockedSession(password);
      if (!resumed.ok()) {
        setAuthenticationState(kPhaseLocked, true, kMsgPasswordRefused);
        return credentialRefusal(Credential::unlock, resumed.error());
      }
      setAuthenticationState(kPhaseOpening, true, "");
      deferredLock.store(false);
      sessionLocked.store(false);
      noteActivity();
      recordDiagnostic("Security", "SessionUnlockedDuringProcessing", {{"processingContinued", true}});
      setAuthenticationState(kPhaseUnlocked, true, "");
      authoriseBackgroundHost();
  holdSleepInhibitor(true);
      // Returns without finishUnlock: the catalogue was not closed, and the recovery steps there
      // would run beside the operation still at work.
      return *resumed;
    }
  }
  auto unlocked = svc->Unlock(password);
  if (!unlocked.ok()) {
    // The failure goes out twice: as text for the lock screen in the state, and as a keyed error
    // to the caller.
    setAuthenticationState(kPhaseLocked, true, unlockRefusalMessage(unlocked.error(), kMsgPasswordRefused));
    return credentialRefusal(Credential::unlock, unlocked.error());
  }
  return finishUnlock(*unlocked, true, submitted);
}

base::Result<library::State> App::Recover(const std::string& recoveryPath) {
  if (auto err = eula->requireEULAAcceptance()) return err;
  if (auto err = startupGate()) {
    setAuthenticationState(kPhaseLocked, true, kMsgStartupNotReady);
    return err;
  }
  auto svc = service();
  setAuthenticationState(kPhaseAuthenticating, true, "");
  auto recovered = svc->Recover(recoveryPath);
  if (!recovered.ok()) {
    setAuthenticationState(kPhaseLocked, true, unlockRefusalMessage(recovered.error(), kMsgRecoveryRefused));
    return credentialRefusal(Credential::recover, recovered.error());
  }
  // Untimed: a recovery leaves out the timing records and the opening text, and does not touch
  // startupBackendReadyMS.
  return finishUnlock(*recovered, false, clock.SteadyNow());
}

base::Result<library::State> App::finishUnlock(const library::State& state, bool timed, base::SteadyTime submitted) {
  if (timed) recordDiagnostic("Startup", "UnlockSucceeded", {{"elapsedMs", clock.MillisSince(submitted)}, {"uiThread", false}});
  setAuthenticationState(kPhaseOpening, true, "");
  if (timed) setAuthenticationProgress("Opening your private library…");
  deferredLock.store(false);
  // Lifted before the opening work, so that a lock arriving during that work sets it again and the
  // check further down can tell.
  sessionLocked.store(false);
  if (auto st = loadAutomaticLockSettings(); !st.ok()) return openingFailure(st.error());
  noteActivity();
  if (auto st = finishOpeningAfterUnlock(); !st.ok()) return openingFailure(st.error());
  if (opts.afterOpening) opts.afterOpening();
  // If the session was locked meanwhile, publishing the unlocked phase would undo that lock. The
  // caller gets a success whose state says locked, with no scope, and not an error.
  if (sessionLocked.load()) {
    setAuthenticationState(kPhaseLocked, true, kMsgLockedWhileOpening);
    library::State st = state;
    st.unlocked = false;
    st.scope.clear();
    return st;
  }
  setAuthenticationState(kPhaseUnlocked, true, "");
  if (timed) {
    std::int64_t ms = clock.MillisSince(submitted);
    // Kept for NotifyStartupInteractive, which splits the total time between this part and the
    // page's.
    startupBackendReadyMS.store(ms);
    recordDiagnostic("Startup", "BackendReady", {{"submitToBackendReadyMs", ms}, {"uiThread", false}});
  }
  authoriseBackgroundHost();
  holdSleepInhibitor(true);
  return state;
}

base::Result<library::State> App::openingFailure(const base::Error& cause) {
  // The password was right but the opening failed, so the service is open: it is locked first,
  // then the session. The caller gets the cause, the lock screen a general message.
  if (auto svc = service()) svc->Lock();
  sessionLocked.store(true);
  setAuthenticationState(kPhaseLocked, true, kMsgOpeningFailed);
  return cause;
}

base::Status App::ChangePassword(std::string_view currentPassword, std::string_view newPassword) {
  if (auto err = ready()) return err;
  auto changed = service()->ChangePassword(currentPassword, newPassword);
  if (!changed.ok()) return credentialRefusal(Credential::change, changed.error());
  return changed;
}

base::Status App::loadAutomaticLockSettings() {
  auto settings = service()->AutomaticLockSettings(context());
  // On failure idleLockMinutes keeps its earlier value, and both callers give up the opening.
  if (!settings.ok()) return settings.error();
  idleLockMinutes.store(settings->minutes);
  recordDiagnostic("Security", "IdleTimerStarted", {{"timeoutMinutes", settings->minutes}});
  return {};
}

base::Status App::finishOpeningAfterUnlock() { return resumeAfterUnlock(); }

base::Status App::resumeAfterUnlock() {
  auto svc = service();
  auto ctx = context();
  auto openingStart = clock.SteadyNow();
  // Interrupted tasks are put in order first, because the question about a paused task and the
  // plan below both read what this leaves. A failure ends the opening.
  ZV_TRY(svc->NormaliseInterruptedTasks(ctx));
  bool paused = svc->HasPausedTask(ctx);
  auto planStart = clock.SteadyNow();
  recordDiagnostic("Startup", "StartupPlanStarted", {{"uiThread", false}});
  auto plan = svc->StartupPlan(ctx);
  if (!plan.ok()) return plan.error();
  {
    base::MutexLock held(startupPlanMu);
    // Stored for the deferred maintenance, which starts only once the page reports itself usable.
    // The steps below go on with the local plan.
    startupPlan = *plan;
  }
  recordDiagnostic("Startup", "StartupPlanCompleted",
                   {{"elapsedMs", clock.MillisSince(planStart)},
                    {"openingElapsedMs", clock.MillisSince(openingStart)},
                    {"activeMedia", plan->ActiveMedia},
                    {"activeRoots", plan->ActiveRoots},
                    {"criticalRecoveryCount", plan->CriticalRecoveryCount},
                    {"referenceRepairNeeded", plan->ReferenceRepairNeeded},
                    {"catalogueMigrationRan", plan->CatalogueMigrationRan},
                    {"libraryEmpty", plan->ActiveMedia == 0},
                    {"uiThread", false}});
  recordDiagnostic("Startup", "RootsLoaded", {{"activeRoots", plan->ActiveRoots}, {"uiThread", false}});
  recordDiagnostic("Startup", "CountsCalculated",
                   {{"activeMedia", plan->ActiveMedia}, {"activeRoots", plan->ActiveRoots}, {"uiThread", false}});
  if (plan->ReferenceRepairNeeded) {
    setAuthenticationProgress("Finishing a private library cleanup…");
    auto start = clock.SteadyNow();
    recordDiagnostic("Startup", "ReconciliationStarted", {{"uiThread", false}});
    auto reconciled = svc->ReconcileActiveMediaReferences(ctx);
    if (!reconciled.ok()) return reconciled.error();
    // For example 4 playlist items, 2 recent entries and 1 metadata row make 7, which is later
    // reported as reconciliationCount.
    std::int64_t removed =
        reconciled->PlaylistItemsRemoved + reconciled->RecentEntriesRemoved + reconciled->MetadataRowsRemoved;
    startupReconciledCount.store(removed);
    recordDiagnostic("Startup", "ReconciliationCompleted",
                     {{"elapsedMs", clock.MillisSince(start)}, {"referencesRemoved", removed}, {"uiThread", false}});
  }
  // A paused task holds recovery back: with 3 critical items and a paused task nothing is resumed
  // here, and the library opens as it is.
  if (!paused && plan->CriticalRecoveryCount > 0) {
    setAuthenticationProgress("Restoring interrupted work safely…");
    auto slot = beginOperation();
    if (!slot.ok()) return slot.error();
    auto resumed = svc->ResumeIncomplete(slot->ctx);
    if (!resumed.ok()) {
      // The slot is given back on the failure path too; otherwise the operation would still count
      // as running after the library was locked.
      slot->finish();
      return resumed.error();
    }
    {
      base::MutexLock held(startupPlanMu);
      // Only the stored plan is changed: the deferred maintenance is then given 0 roots, and
      // filesystemWorkRequired is reported as false.
      startupPlan.ActiveRoots = 0;
    }
    slot->finish();
  }
  return {};
}

base::Status App::NotifyStartupInteractive(std::int64_t submitToInteractiveMs, std::int64_t processLaunchToInteractiveMs) {
  if (auto err = ready()) return err;
  // Checked before the flag below is taken, so a call with negative times does not use up the
  // single run.
  if (submitToInteractiveMs < 0 || processLaunchToInteractiveMs < 0) return ErrStartupTimingInvalid;
  bool expected = false;
  // The first valid call wins, even when two arrive together. Later ones, also after another
  // unlock, succeed without recording or starting anything.
  if (!deferredStartupStarted.compare_exchange_strong(expected, true)) return {};
  library::StartupPlan plan = LastStartupPlan();
  diagnostics::Fields fields{{"submitToInteractiveMs", submitToInteractiveMs},
                             {"processLaunchToInteractiveMs", processLaunchToInteractiveMs},
                             {"uiThread", true},
                             {"activeMedia", plan.ActiveMedia},
                             {"activeRoots", plan.ActiveRoots},
                             {"libraryEmpty", plan.ActiveMedia == 0},
                             {"reconciliationCount", startupReconciledCount.load()},
                             {"migrationRan", plan.CatalogueMigrationRan},
                             {"filesystemWorkRequired", plan.ActiveRoots > 0}};
  recordDiagnostic("Startup", "HomeInteractive", fields);
  if (submitToInteractiveMs > 5000) {
    std::int64_t backend = startupBackendReadyMS.load();
    std::int64_t frontend = submitToInteractiveMs - backend;
    // With 8000 ms in all and 3000 in the backend, the page took 5000 and is named the slowest. At
    // 4000 each, the tie goes to the backend. A total of exactly 5000 is not reported as slow.
    if (backend < frontend) {
      fields["slowestStage"] = "frontend-home-model";
      fields["slowestStageMs"] = frontend;
    } else {
      fields["slowestStage"] = "security-catalogue-and-critical-recovery";
      fields["slowestStageMs"] = backend;
    }
    recordDiagnostic("Startup", "SlowInteractiveStartup", fields);
  }
  // The plan is copied into the task, which outlives this call; the page does not wait for the
  // maintenance.
  spawn([this, plan](std::stop_token) { runDeferredMaintenance(plan); });
  return {};
}

void App::runDeferredMaintenance(library::StartupPlan plan) {
  // The shared pointer keeps the service alive for the whole run, even if the App lets go of it.
  auto svc = service();
  if (!svc) return;
  auto start = clock.SteadyNow();
  recordDiagnostic("Startup", "DeferredMaintenanceStarted", {{"activeRoots", plan.ActiveRoots}});
  auto result = svc->RunDeferredStartup(context(), plan.ActiveRoots);
  diagnostics::Fields fields{{"elapsedMs", clock.MillisSince(start)}, {"roots", result.report.Roots}};
  if (result.err) {
    fields["errorCategory"] = "deferred_maintenance_failed";
    recordDiagnostic("Startup", "DeferredMaintenanceFailed", fields);
    return;
  }
  recordDiagnostic("Startup", "DeferredMaintenanceCompleted", fields);
  // The page is told to reload only when the report counts at least one root. The payload is the
  // JSON value null, as the event carries no data.
  if (result.report.Roots > 0) emitWhenReady(events::kStartupLibraryChanged, "null");
}

// ---- Update reminder ----

base::Result<library::UpdateReminderNotice> App::GetUpdateReminder() {
  if (auto err = ready()) return err;
  return service()->UpdateReminder(context());
}

base::Result<library::UpdateReminderNotice> App::DismissUpdateReminder() {
  if (auto err = ready()) return err;
  noteActivity();
  return service()->DismissUpdateReminder(context());
}

// ---- The page's calls ----

std::string App::invokeLocalisedAction(std::string& requestText) {
  std::string out = Invoke(*this, requestText);
  // The request may hold a password, so it is wiped before clear, which only resets the length.
  // The whole capacity is covered: with 20 characters in a buffer of 64, all 64 bytes are
  // overwritten, including remains of longer text. OPENSSL_cleanse is not optimised away as a
  // plain memset could be.
  if (requestText.capacity() > 0) OPENSSL_cleanse(requestText.data(), requestText.capacity());
  requestText.clear();
  return out;
}

}  // namespace zelvane::app
