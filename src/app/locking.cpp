// Explicit and automatic locking: the lock action, the boss key, the idle
// monitor, the desktop session's lock and suspend.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/events.h"
#include "platform/session_watch.h"

namespace zelvane::app {

using namespace std::chrono_literals;

namespace {
constexpr auto kRecentPlaybackWindow = 90s;
constexpr auto kSessionLockTimeout = 5s;
}  // namespace

void App::noteActivity() {
  // Activity during a locked session must not restart the idle clock or record a reset.
  if (sessionLocked.load()) return;
  {
    base::MutexLock held(activityMu);
    lastActive = idleNow();
  }
  if (service()) recordDiagnostic("Security", "IdleTimerReset", {{"timeoutMinutes", idleLockMinutes.load()}});
}

base::Status App::RecordUserActivity() {
  if (auto err = ready()) return err;
  noteActivity();
  return {};
}

base::Result<library::AutomaticLockSettings> App::GetAutomaticLockSettings() {
  if (auto err = ready()) return err;
  return service()->AutomaticLockSettings(context());
}

base::Result<library::AutomaticLockSettings> App::SetAutomaticLockMinutes(std::int64_t minutes) {
  if (auto err = ready()) return err;
  auto settings = service()->SetAutomaticLockMinutes(context(), minutes);
  if (!settings.ok()) return settings.error();
  // The copy that checkIdle reads comes from the service's answer, not from the request. The idle
  // clock then restarts, so a shorter limit does not fire at once on time already spent idle.
  idleLockMinutes.store(settings->minutes);
  noteActivity();
  return settings;
}

void App::checkIdle() {
  std::chrono::nanoseconds idle;
  {
    base::MutexLock held(activityMu);
    idle = idleNow() - lastActive;
  }
  std::int64_t minutes = idleLockMinutes.load();
  auto svc = service();
  if (!svc || !svc->SessionUnlocked()) return;
  // With a setting of 10 and an idleMinute of one minute the limit is ten minutes: 9:59 idle
  // returns, 10:00 goes on to the playback check. A setting of zero or less turns the idle lock
  // off.
  auto limit = minutes * opts.idleMinute;
  if (limit <= 0s || idle < limit) return;
  if (svc->HasRecentPlaybackActivity(kRecentPlaybackWindow)) return;
  securityLock(kReasonInactivity);
}

void App::monitorAutomaticLock(base::Context ctx) {
  while (!ctx.WaitFor(opts.idleTick)) checkIdle();
}

// While an operation runs the library is only session-locked and the full
// lock is owed to the operation's end; otherwise it is locked fully.
void App::lockLibrary(library::Service& svc, bool operationRunning) {
  if (operationRunning) {
    deferredLock.store(true);
    auto [ctx, cancel] = base::WithTimeout(context(), kSessionLockTimeout);
    svc.BeginSessionLock(ctx);
    cancel();
  } else {
    deferredLock.store(false);
    svc.Lock();
  }
}

void App::securityLock(std::string_view reason) {
  // Held to the end so that triggers arriving together, such as idle and suspend, lock once: the
  // later one finds sessionLocked set and returns without a second event or record.
  base::MutexLock held(securityMu);
  auto svc = service();
  if (!svc || !svc->SessionUnlocked() || sessionLocked.load()) return;
  bool active = operationActive();
  sessionLocked.store(true);
  recordDiagnostic("Security", "AutomaticLock",
                   {{"reasonCategory", std::string(reason)},
                    {"timeoutMinutes", idleLockMinutes.load()},
                    {"activeProtectionOperation", active},
                    {"processingContinued", active}});
  lockBackgroundHost();
  lockLibrary(*svc, active);
  emitWhenReady(events::kSecurityLock, nlohmann::json(std::string(reason)).dump());
  setAuthenticationState(kPhaseLocked, true, "");
  holdSleepInhibitor(false);
}

base::Status App::Lock() {
  if (auto err = startupGate()) return err;
  auto svc = service();
  base::MutexLock held(securityMu);
  // Read before the cancel below, so that a run still winding down counts as active and
  // lockLibrary defers the full lock instead of closing the library under it.
  bool active = operationActive();
  sessionLocked.store(true);
  cancelCurrentOperation(true);
  lockBackgroundHost();
  lockLibrary(*svc, active);
  setAuthenticationState(kPhaseLocked, true, "");
  holdSleepInhibitor(false);
  return {};
}

void App::holdSleepInhibitor(bool hold) {
  // Both lock paths come here with securityMu held, so the order is securityMu, then startupMu.
  // Code that holds startupMu must not call securityLock or Lock, or the two could deadlock.
  base::MutexLock held(startupMu);
  if (!sessionWatch) return;
  if (hold) {
    sessionWatch->holdSleepInhibitor();
  } else {
    sessionWatch->releaseSleepInhibitor();
  }
}

base::Status App::BossKey() {
  if (auto err = startupGate()) return err;
  securityLock(kReasonBossKey);
  return {};
}

void App::windowsSuspend() {
  // Handed to spawn because securityLock may wait for securityMu and for the session lock's
  // timeout.
  spawn([this](std::stop_token) { securityLock(kReasonSuspend); });
}

void App::onSessionEvent(const platform::SessionEvent& e) {
  recordDiagnostic("Security", "WindowsSessionStateObserved",
                   {{"state", e.State},
                    {"source", e.Source},
                    {"authoritative", e.Authoritative},
                    {"windowsSessionId", static_cast<std::uint64_t>(e.SessionID)},
                    {"errorCategory", e.ErrorCategory}});
  // Reports that are not authoritative are recorded above but never lock the session.
  if (e.Authoritative && e.State == platform::kSessionLocked) securityLock(kReasonSessionLock);
}

}  // namespace zelvane::app
