// The App end to end over a real library and a recording window host: the
// lock screen's phases through create, lock, unlock and recovery, the
// automatic lock while an operation holds the slot, the idle lock and the
// update reminder of a Family session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "hostservice/manager.h"
#include "app/events.h"
#include "app/testing/fake_window_host.h"
#include "base/bytes.h"
#include "base/file.h"
#include "base/io.h"
#include "diagnostics/store.h"
#include "library/family_views.h"
#include "library/task_view.h"
#include "library/test_support.h"
#include "localisation/localisation.h"
#include "playback/manager.h"
#include "platform/session_watch.h"
#include "platform/session_watch_logind.h"
#include "platform/storage_watch.h"
#include "platform/testing/fake_logind.h"

namespace zelvane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using library::kTestFamilyPassword;
using library::kTestPassword;
using library::ServiceTestAccess;

// One "authentication-state" event as "phase[/error][+progress][@scope]".
std::string brief(const std::string& payload) {
  auto j = nlohmann::json::parse(payload);
  std::string out = j["phase"];
  if (j.contains("error")) out += "/" + j["error"].get<std::string>();
  if (j.contains("progress")) out += "+" + j["progress"].get<std::string>();
  if (j.contains("scope")) out += "@" + j["scope"].get<std::string>();
  if (!j["hasProfile"].get<bool>()) out += "!";
  return out;
}

class AppTest : public ::testing::Test {
protected:
  void SetUp() override { start(); }
  void TearDown() override {
    if (app) app->shutdown(base::Context());
  }
  void start(std::function<void(AppOptions&)> adjust = nullptr) {
    AppOptions o;
    o.dataDir = dir.file("data");
    o.service = library::testServiceOptions(&wall);
    o.watchSession = false;
    o.warmUpHostService = false;
    o.idleClock = [this] { return idle.load(); };
    o.idleTick = 1h;  // the tests tick by hand
    if (adjust) adjust(o);
    app = std::make_unique<App>(host, std::move(o));
    app->startup(base::Context());
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& p : host.payloads("authentication-state")) out.push_back(brief(p));
    host.clearEvents();
    return out;
  }
  void createProfile() {
    ASSERT_TRUE(app->CreateProfile(kTestPassword, dir.file("recovery.zlvrecovery")).ok());
    host.clearEvents();
  }
  library::Service& svc() { return *app->service(); }
  bool catalogueOpen() { return ServiceTestAccess::catalogue(svc()) != nullptr; }

  library::TempFolder dir;
  base::FakeClock wall;
  std::atomic<std::chrono::nanoseconds> idle{std::chrono::hours(1)};
  testing::FakeWindowHost host;
  std::unique_ptr<App> app;
};

TEST_F(AppTest, PhasesThroughCreateLockUnlockAndRecover) {
  EXPECT_THAT(phases(), ElementsAre("locked", "locked!"));
  ASSERT_TRUE(app->CreateProfile(kTestPassword, dir.file("recovery.zlvrecovery")).ok());
  EXPECT_THAT(phases(), ElementsAre("authenticating!", "opening", "unlocked@FULL"));

  ASSERT_TRUE(app->Lock().ok());
  EXPECT_THAT(phases(), ElementsAre("locked"));
  EXPECT_TRUE(ServiceTestAccess::keys(svc()).allZero());

  EXPECT_FALSE(app->Unlock("not the password").ok());
  EXPECT_THAT(phases(), ElementsAre("authenticating", "locked/The password was not accepted."));

  auto unlocked = app->Unlock(kTestPassword);
  ASSERT_TRUE(unlocked.ok()) << unlocked.error().Text();
  EXPECT_TRUE(unlocked->unlocked);
  // A new library's first plan asks for the reference repair.
  EXPECT_THAT(phases(), ElementsAre("authenticating", "opening", "opening+Opening your private library…",
                                    "opening+Finishing a private library cleanup…", "unlocked@FULL"));
  EXPECT_TRUE(app->GetState()->unlocked);
  EXPECT_TRUE(host.payloads("security-lock").empty());

  ASSERT_TRUE(app->Lock().ok());
  host.clearEvents();
  EXPECT_FALSE(app->Recover(dir.file("missing.zlvrecovery")).ok());
  EXPECT_THAT(phases(), ElementsAre("authenticating", "locked/The recovery file was not accepted."));
  ASSERT_TRUE(app->Recover(dir.file("recovery.zlvrecovery")).ok());
  EXPECT_THAT(phases(), ElementsAre("authenticating", "opening", "unlocked@FULL"));
}

// What the page translates: each refusal of a credential flow names its
// key, whatever internal text it carries.
// The start builds the background host's manager for the same folder, the
// owner being this process's user.
TEST_F(AppTest, TheStartBuildsTheBackgroundHostsManager) {
  auto manager = app->hostManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->dataDir(), dir.file("data"));
  EXPECT_EQ(manager->ownerSID(), std::to_string(::geteuid()));
}

TEST_F(AppTest, CredentialRefusalsCarryTheirKeys) {
  auto key = [](const base::Error& err) { return localisation::Describe(err).value_or(localisation::Message{}).Key; };
  std::string rule = "errors.authentication.password_requirements";
  EXPECT_EQ(key(app->CreateProfile("short", dir.file("recovery.zlvrecovery")).error()), rule);
  createProfile();

  EXPECT_EQ(key(app->ChangePassword("not the password", "another fine password").error()),
            "errors.authentication.current_password_not_accepted");
  EXPECT_EQ(key(app->ChangePassword(kTestPassword, "short").error()), rule);
  ASSERT_TRUE(app->Lock().ok());
  EXPECT_EQ(key(app->Unlock("not the password").error()), "errors.authentication.password_not_accepted");

  std::string notAccepted = "errors.authentication.recovery_file_not_accepted";
  std::ofstream(dir.file("short.zlvrecovery")) << "not a recovery file";
  EXPECT_EQ(key(app->Recover(dir.file("short.zlvrecovery")).error()), notAccepted);
  std::ofstream(dir.file("sized.zlvrecovery")) << std::string(96, 'x');
  EXPECT_EQ(key(app->Recover(dir.file("sized.zlvrecovery")).error()), notAccepted);
  EXPECT_EQ(key(app->Recover(dir.file("missing.zlvrecovery")).error()), "errors.authentication.recovery_file_missing");
}

// The lock screen says what failed: a catalogue that is gone is no wrong
// password, and a wrong password stays one.
TEST_F(AppTest, AnUnlockThatFindsNoCatalogueSaysSo) {
  createProfile();
  ASSERT_TRUE(app->Lock().ok());
  host.clearEvents();
  std::filesystem::remove(dir.file("data/catalogue.sqlite3"));
  auto gone = app->Unlock(kTestPassword);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(localisation::Describe(gone.error()).value_or(localisation::Message{}).Key,
            "errors.unlock.catalogue_missing");
  const std::string missing = "locked/" + localisation::Text("errors.unlock.catalogue_missing");
  EXPECT_THAT(phases(), ElementsAre("authenticating", missing));
  EXPECT_FALSE(app->Recover(dir.file("recovery.zlvrecovery")).ok());
  EXPECT_THAT(phases(), ElementsAre("authenticating", missing));
  EXPECT_FALSE(app->Unlock("not the password").ok());
  EXPECT_THAT(phases(), ElementsAre("authenticating", "locked/The password was not accepted."));
  EXPECT_NE(missing.find("untouched"), std::string::npos);
}

TEST_F(AppTest, ALockWhileOpeningEndsLocked) {
  createProfile();
  ASSERT_TRUE(app->Lock().ok());
  app->shutdown(base::Context());
  app.reset();
  start([this](AppOptions& o) { o.afterOpening = [this] { ASSERT_TRUE(app->BossKey().ok()); }; });
  host.clearEvents();
  auto st = app->Unlock(kTestPassword);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_FALSE(st->unlocked);
  EXPECT_THAT(phases(), ElementsAre("authenticating", "opening", "opening+Opening your private library…",
                                    "opening+Finishing a private library cleanup…", "locked",
                                    "locked/The library was locked while opening."));
  EXPECT_EQ(app->ready(), library::ErrProfileLocked);
}

TEST_F(AppTest, GatesBeforeTheUnlockPaths) {
  library::TempFolder other("-other");
  testing::FakeWindowHost quiet;
  App notStarted(quiet);
  EXPECT_EQ(notStarted.CreateProfile(kTestPassword, other.file("r")).error(), ErrStillStarting);
  EXPECT_EQ(notStarted.GetAuthenticationState().error, "");
  EXPECT_EQ(notStarted.Unlock(kTestPassword).error(), ErrStillStarting);
  EXPECT_EQ(notStarted.GetAuthenticationState().error, "Private library startup is not ready. Try again.");
  // No window context yet: nothing is emitted.
  EXPECT_TRUE(quiet.events().empty());

  struct Refusing : EulaGate {
    base::Error requireEULAAcceptance() override { return ErrEULARequired; }
  };
  app->shutdown(base::Context());
  app.reset();
  start([](AppOptions& o) { o.eula = std::make_shared<Refusing>(); });
  host.clearEvents();
  EXPECT_EQ(app->Unlock(kTestPassword).error(), ErrEULARequired);
  EXPECT_TRUE(host.events().empty());
}

// A session lock while an operation holds the slot: the operation runs on
// with the catalogue open, and its finish step locks fully.
TEST_F(AppTest, AutomaticLockDuringAnOperationIsOwedToItsEnd) {
  createProfile();
  auto slot = app->beginOperation();
  ASSERT_TRUE(slot.ok());
  EXPECT_EQ(app->beginOperation().error(), ErrOperationBusy);

  app->onSessionEvent({platform::kSessionLocked, "logind LockedHint", true, 2, ""});
  EXPECT_THAT(host.payloads("security-lock"), ElementsAre("\"WindowsSessionLock\""));
  EXPECT_THAT(phases(), ElementsAre("locked"));
  EXPECT_TRUE(app->DeferredLockFlag());
  EXPECT_EQ(app->ready(), library::ErrProfileLocked);
  EXPECT_FALSE(app->GetState()->unlocked);
  EXPECT_TRUE(catalogueOpen());
  EXPECT_FALSE(slot->ctx.Done());
  // A second source finds the session locked already.
  app->securityLock(kReasonInactivity);
  EXPECT_TRUE(host.events().empty());

  slot->finish();
  EXPECT_FALSE(app->operationActive());
  EXPECT_FALSE(app->DeferredLockFlag());
  EXPECT_FALSE(catalogueOpen());
  EXPECT_TRUE(ServiceTestAccess::keys(svc()).allZero());
  auto next = app->beginOperation();
  ASSERT_TRUE(next.ok());
  next->finish();
}

TEST_F(AppTest, AnUnlockDuringTheOperationResumesTheSession) {
  createProfile();
  auto slot = app->beginOperation();
  ASSERT_TRUE(slot.ok());
  app->windowsSuspend();
  // The flag is set before the event goes out: wait for the event itself.
  for (int i = 0; i < 1000 && host.payloads("security-lock").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(app->SessionLockedFlag());
  EXPECT_THAT(host.payloads("security-lock"), ElementsAre("\"WindowsSuspend\""));
  host.clearEvents();

  EXPECT_FALSE(app->Unlock("wrong password").ok());
  EXPECT_THAT(phases(), ElementsAre("authenticating", "locked/The password was not accepted."));
  ASSERT_TRUE(app->Unlock(kTestPassword).ok());
  EXPECT_THAT(phases(), ElementsAre("authenticating", "opening", "unlocked@FULL"));
  EXPECT_FALSE(app->DeferredLockFlag());
  slot->finish();
  EXPECT_TRUE(catalogueOpen());
  EXPECT_FALSE(app->ready());
}

TEST_F(AppTest, LockCancelsTheOperationAsTheUsersWish) {
  createProfile();
  auto slot = app->beginOperation();
  ASSERT_TRUE(slot.ok());
  app->attachOperationTask("task-1");
  EXPECT_TRUE(app->requestPause());
  EXPECT_TRUE(app->pauseRequested());
  ASSERT_TRUE(app->Lock().ok());
  EXPECT_TRUE(slot->ctx.Done());
  EXPECT_TRUE(app->operationUserCancelled());
  EXPECT_TRUE(catalogueOpen());
  EXPECT_TRUE(host.payloads("security-lock").empty());
  slot->finish();
  EXPECT_FALSE(catalogueOpen());
  EXPECT_FALSE(app->pauseRequested());
  EXPECT_FALSE(app->operationUserCancelled());
}

TEST_F(AppTest, ShutdownWaitsForTheRunningOperation) {
  createProfile();
  auto slot = app->beginOperation();
  ASSERT_TRUE(slot.ok());
  auto done = std::async(std::launch::async, [this] { app->shutdown(base::Context()); });
  ASSERT_TRUE(slot->ctx.WaitFor(5s));
  EXPECT_FALSE(app->operationUserCancelled());
  EXPECT_EQ(done.wait_for(150ms), std::future_status::timeout);
  slot->finish();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  app.reset();
}

TEST_F(AppTest, IdleLockOnTheTickThatSeesTheDelay) {
  createProfile();
  idle = std::chrono::hours(1);
  app->noteActivity();
  idle = std::chrono::hours(1) + 29min + 55s;
  app->checkIdle();
  EXPECT_FALSE(app->SessionLockedFlag());

  // Something played within the last 90 s keeps the library open.
  auto& manager = ServiceTestAccess::manager(svc());
  static const std::uint8_t bytes[16] = {};
  auto token = manager.Create("asset-1", std::make_shared<base::BytesReader>(base::ByteView(bytes, sizeof(bytes))),
                              sizeof(bytes), "video/mp4", playback::SessionOptions{});
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(manager.Heartbeat(*token, "asset-1", 1000, true).ok());
  idle = std::chrono::hours(1) + 30min + 5s;
  app->checkIdle();
  EXPECT_FALSE(app->SessionLockedFlag());
  manager.Stop(*token);

  app->checkIdle();
  EXPECT_TRUE(app->SessionLockedFlag());
  EXPECT_THAT(host.payloads("security-lock"), ElementsAre("\"Inactivity\""));
}

TEST_F(AppTest, AFamilySessionDismissesTheUpdateReminder) {
  createProfile();
  ASSERT_TRUE(svc().SetFamilyPassword(kTestFamilyPassword).ok());
  ASSERT_TRUE(app->Lock().ok());
  auto family = app->Unlock(kTestFamilyPassword);
  ASSERT_TRUE(family.ok()) << family.error().Text();
  EXPECT_EQ(app->GetAuthenticationState().scope, "FAMILY");

  EXPECT_FALSE(app->GetUpdateReminder()->show);
  wall.Advance(std::chrono::hours(24 * 7));
  auto due = app->GetUpdateReminder();
  ASSERT_TRUE(due.ok());
  EXPECT_TRUE(due->show);
  EXPECT_EQ(due->daysInUse, 7);
  auto dismissed = app->DismissUpdateReminder();
  ASSERT_TRUE(dismissed.ok()) << dismissed.error().Text();
  EXPECT_FALSE(dismissed->show);
  EXPECT_FALSE(app->GetUpdateReminder()->show);
}

// The desktop session through logind on a private bus: a hint flip locks
// once, the Lock signal locks, and a sleep locks with the inhibitor held
// until the lock has run.
TEST_F(AppTest, TheSessionWatcherLocksOnTheSessionsLockAndOnSleep) {
  platform::testing::PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is not available";
  platform::testing::FakeLogind logind(bus.address);
  ASSERT_TRUE(logind.ok());
  app->shutdown(base::Context());
  app.reset();
  std::atomic<platform::SessionWatch*> watch{nullptr};
  start([&](AppOptions& o) {
    o.watchSession = true;
    o.sessionWatch = [&, address = bus.address](const base::Context&, auto onEvent, auto onSleep) {
      platform::LogindWatchOptions w;
      w.busAddress = address;
      auto made = platform::StartLogindSessionWatch(w, std::move(onEvent), std::move(onSleep));
      watch = made.get();
      return made;
    };
  });
  createProfile();
  ASSERT_TRUE(watch.load()->sleepInhibitorHeld());
  auto waitForLock = [&] {
    for (int i = 0; i < 300 && host.payloads("security-lock").empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    auto seen = host.payloads("security-lock");
    host.clearEvents();
    return seen;
  };

  logind.setLockedHint(true);
  EXPECT_THAT(waitForLock(), ElementsAre("\"WindowsSessionLock\""));
  EXPECT_FALSE(watch.load()->sleepInhibitorHeld());
  logind.setLockedHint(false);
  ASSERT_TRUE(app->Unlock(kTestPassword).ok());
  EXPECT_TRUE(watch.load()->sleepInhibitorHeld());
  host.clearEvents();

  logind.emitLock();
  EXPECT_THAT(waitForLock(), ElementsAre("\"WindowsSessionLock\""));
  ASSERT_TRUE(app->Unlock(kTestPassword).ok());
  host.clearEvents();
  EXPECT_FALSE(logind.inhibitorReleased(0ms));

  logind.emitPrepareForSleep(true);
  EXPECT_THAT(waitForLock(), ElementsAre("\"WindowsSuspend\""));
  EXPECT_TRUE(ServiceTestAccess::keys(svc()).allZero());
  EXPECT_TRUE(logind.inhibitorReleased(2s));
}

// The settings page's own logic: the server-setup allow-lists, the
// diagnostics export through the save dialog, the rebind's cancel and the
// diagnostics folder.
TEST_F(AppTest, SettingsAndDiagnosticsOperations) {
  createProfile();
  ASSERT_TRUE(svc().SetDeveloperDiagnosticsEnabled(true).ok());
  struct Case {
    const char* event;
    const char* state;
    const char* category;
    bool ok;
  };
  for (const auto& c : {Case{"ServerReady", "ready", "", true}, Case{"ServerStartFailed", "fatal_error", "port_in_use", true},
                        Case{"ServerReady", "Ready", "", false}, Case{"ServerReadyX", "ready", "", false},
                        Case{"ServerReady", "ready", "Timeout", false}}) {
    SCOPED_TRACE(std::string(c.event) + "/" + c.state + "/" + c.category);
    auto st = app->RecordServerSetupEvent(c.event, c.state, c.category);
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Text(), "server setup: invalid diagnostic event");
    }
  }

  auto cancelled = app->ExportDeveloperDiagnostics();
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, "");
  auto dialogs = host.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, FileDialogKind::SaveFile);
  EXPECT_THAT(dialogs[0].defaultFileName,
              ::testing::MatchesRegex("Zelvane-Diagnostics-QUARN42A-v0\\.38\\.1-[0-9]{8}-[0-9]{6}\\.jsonl"));
  std::string out = dir.file("export.jsonl");
  host.queueDialogAnswer(out);
  auto exported = app->ExportDeveloperDiagnostics();
  ASSERT_TRUE(exported.ok()) << exported.error().Text();
  EXPECT_EQ(*exported, out);
  auto text = base::ReadFileBounded(out, 1 << 20);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(std::string(base::AsString(*text)).find("\"ServerSetup\""), std::string::npos);
  host.queueDialogAnswer(out);  // never over a file that is there
  EXPECT_FALSE(app->ExportDeveloperDiagnostics().ok());

  auto rebound = app->RebindManagedFolder("no-such-root");  // cancelled
  ASSERT_TRUE(rebound.ok());
  EXPECT_EQ(*rebound, library::FolderView{});

  ASSERT_TRUE(app->OpenDeveloperDiagnosticsFolder().ok());
  EXPECT_THAT(host.opened(), ElementsAre(svc().DeveloperDiagnosticsStatus().Location));

  // The selection check needs no gate: it answers on the lock screen too.
  ASSERT_TRUE(app->Lock().ok());
  auto verdict = app->ValidateFolderSelection({dir.file("data"), dir.file("missing")});
  EXPECT_THAT(verdict.Rejected, ElementsAre(dir.file("missing")));
  EXPECT_EQ(verdict.Roots.size(), 1u);
  EXPECT_EQ(app->ListFolderTree(dir.file("")).error(), library::ErrProfileLocked);
}

// Four lock sources race a manual lock, unlocks and an operation's finish
// step. Whatever the interleaving, nothing deadlocks and the App ends where
// the library is. While the library's own lock is held, the calls the page
// needs at once still answer.
TEST_F(AppTest, LockSourcesRaceTheManualLockUnlocksAndTheFinishStep) {
  createProfile();
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  auto loop = [&](std::function<void()> fn) {
    threads.emplace_back([&stop, fn] {
      while (!stop.load()) fn();
    });
  };
  loop([&] { app->securityLock(kReasonInactivity); });
  loop([&] { app->onSessionEvent({platform::kSessionLocked, "logind LockedHint", true, 2, ""}); });
  loop([&] { app->securityLock(kReasonSuspend); });
  loop([&] { (void)app->BossKey(); });
  loop([&] {
    (void)app->Lock();
    std::this_thread::sleep_for(2ms);
  });
  loop([&] { (void)app->Unlock(kTestPassword); });
  loop([&] {
    auto slot = app->beginOperation();
    if (!slot.ok()) return;
    std::this_thread::sleep_for(1ms);
    slot->finish();
  });
  std::this_thread::sleep_for(1500ms);
  stop = true;
  threads.clear();

  EXPECT_FALSE(app->operationActive());
  ASSERT_TRUE(app->Lock().ok());
  EXPECT_FALSE(app->GetState()->unlocked);
  EXPECT_TRUE(ServiceTestAccess::keys(svc()).allZero());
  ASSERT_TRUE(app->Unlock(kTestPassword).ok());
  EXPECT_TRUE(app->GetState()->unlocked);
  EXPECT_FALSE(app->ready());

  auto slot = app->beginOperation();
  ASSERT_TRUE(slot.ok());
  {
    base::MutexLock held(ServiceTestAccess::mu(svc()));
    auto asked = std::async(std::launch::async, [&] {
      auto started = std::chrono::steady_clock::now();
      (void)app->GetAuthenticationState();
      app->CancelCurrentOperation();
      app->emitEvent("test-event", "{}");
      return std::chrono::steady_clock::now() - started;
    });
    ASSERT_EQ(asked.wait_for(2s), std::future_status::ready) << "a call waited for the library's lock";
    EXPECT_LT(asked.get(), 100ms);
  }
  EXPECT_TRUE(slot->ctx.Done());
  slot->finish();
  EXPECT_FALSE(host.payloads("test-event").empty());
}

// The monitor's rhythm with a scripted probe and wait: the back-off while a
// root stays away, the reset on a change and on a request, no event on the
// first probe, and watchers that follow the available roots.
TEST_F(AppTest, StorageMonitorBacksOffAndFollowsTheRoots) {
  app->shutdown(base::Context());
  app.reset();
  struct Script {
    base::Mutex mu;
    std::vector<std::int64_t> waits GUARDED_BY(mu);  // seconds
    std::vector<std::string> watched GUARDED_BY(mu);
    bool secondAway GUARDED_BY(mu) = true;
    // The monitor starts as the profile is made, and the test clears the
    // events the making sent: the monitor waits for that before its first
    // probe's wait ends, so its change event is not cleared with them.
    bool go GUARDED_BY(mu) = false;
  } script;
  auto view = [](std::string id, std::string path, bool available) {
    library::FolderView v;
    v.ID = std::move(id);
    v.CurrentPath = std::move(path);
    v.FolderAvailable = available;
    v.DriveAvailable = available;
    return v;
  };
  start([&](AppOptions& o) {
    o.storageMonitor.probe = [&](const base::Context&) -> base::Result<std::vector<library::FolderView>> {
      base::MutexLock held(script.mu);
      return std::vector<library::FolderView>{view("r1", "/media/one", true), view("r2", "/media/two", !script.secondAway)};
    };
    o.storageMonitor.watch = [&](const base::Context& c, const std::string& path) -> base::Status {
      {
        base::MutexLock held(script.mu);
        script.watched.push_back(path);
      }
      while (!c.WaitFor(1h)) {
      }
      return c.Err();
    };
    o.storageMonitor.wait = [&](const base::Context& c, std::chrono::nanoseconds d) {
      for (;;) {
        {
          base::MutexLock held(script.mu);
          if (script.go) break;
        }
        if (c.WaitFor(1ms)) return false;
      }
      std::size_t n;
      {
        base::MutexLock held(script.mu);
        script.waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        n = script.waits.size();
        if (n == 10) script.secondAway = false;  // the drive comes back
      }
      if (n == 9) return true;  // a probe request
      if (n >= 12) c.WaitFor(1h);
      return false;
    };
  });
  createProfile();
  {
    base::MutexLock held(script.mu);
    script.go = true;
  }
  for (int i = 0; i < 1000; ++i) {
    {
      base::MutexLock held(script.mu);
      if (script.waits.size() >= 12 && script.watched.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    base::MutexLock held(script.mu);
    // 4 … 300, then a request: an immediate probe, after which the doubling
    // starts again; the drive's return is a change.
    EXPECT_THAT(script.waits, ElementsAre(4, 8, 16, 32, 64, 128, 256, 300, 300, 8, 4, 4));
    EXPECT_THAT(script.watched, ::testing::UnorderedElementsAre("/media/one", "/media/two"));
  }
  EXPECT_THAT(host.payloads("storage-library-changed"), ElementsAre(R"({"source":"storage-location-reconciliation"})"));
}

// A change of the mount table probes at once, well inside the periodic
// wait, and again for a later change.
TEST_F(AppTest, AMountTableChangeProbesAtOnce) {
  app->shutdown(base::Context());
  app.reset();
  struct Script {
    base::Mutex mu;
    base::CondVar cv;
    std::vector<std::chrono::steady_clock::time_point> probes GUARDED_BY(mu);
    std::function<void()> changed GUARDED_BY(mu);
  } script;
  // The hooks use the script until the monitor stops: the App goes first.
  struct StopFirst {
    std::unique_ptr<App>& app;
    ~StopFirst() {
      if (app) app->shutdown(base::Context());
      app.reset();
    }
  } stopFirst{app};
  start([&](AppOptions& o) {
    o.storageMonitor.probe = [&](const base::Context&) -> base::Result<std::vector<library::FolderView>> {
      {
        base::MutexLock held(script.mu);
        script.probes.push_back(std::chrono::steady_clock::now());
      }
      script.cv.NotifyAll();
      return std::vector<library::FolderView>{};
    };
    o.storageMonitor.watchMounts = [&](const base::Context& c, const std::function<void()>& changed) {
      {
        base::MutexLock held(script.mu);
        script.changed = changed;
      }
      script.cv.NotifyAll();
      while (!c.WaitFor(1h)) {
      }
      base::MutexLock held(script.mu);
      script.changed = nullptr;
      return base::Status(c.Err());
    };
  });
  createProfile();
  // Waits for the n-th probe; the time from the change to it.
  auto probeAfterChange = [&](std::size_t n) -> std::optional<std::chrono::steady_clock::duration> {
    std::function<void()> changed;
    {
      base::MutexLock held(script.mu);
      const auto until = std::chrono::steady_clock::now() + 10s;
      while ((script.probes.size() < n - 1 || !script.changed) && script.cv.WaitUntil(script.mu, until)) {
      }
      if (script.probes.size() < n - 1 || !script.changed) return std::nullopt;
      changed = script.changed;
    }
    const auto at = std::chrono::steady_clock::now();
    changed();
    base::MutexLock held(script.mu);
    const auto until = at + 10s;
    while (script.probes.size() < n && script.cv.WaitUntil(script.mu, until)) {
    }
    if (script.probes.size() < n) return std::nullopt;
    return script.probes[n - 1] - at;
  };
  for (std::size_t n : {2u, 3u}) {
    auto took = probeAfterChange(n);
    ASSERT_TRUE(took.has_value()) << "no probe after mount change " << n - 1;
    EXPECT_LT(*took, kStorageProbeInterval / 2) << "probe " << n;
  }
}

// A file created in a watched root: one reconciliation of that root and
// one event naming it, through the real watcher and library.
TEST_F(AppTest, AChangeInAWatchedRootReconcilesIt) {
  // The real watch, counting the watches it adds: the file is created once
  // the root and its folder are watched, which the monitor's probe precedes.
  std::mutex mu;
  std::condition_variable added;
  int watches = 0;
  int probes = 0;
  platform::WatchSeams seams;
  seams.addWatch = [&](int fd, const char* p, std::uint32_t m) {
    int wd = ::inotify_add_watch(fd, p, m);
    const int saved = errno;
    {
      std::lock_guard<std::mutex> held(mu);
      ++watches;
    }
    added.notify_all();
    errno = saved;
    return wd;
  };
  start([&](AppOptions& o) {
    // The library's own probe, counted: a pass of the monitor is over once
    // the next one has begun.
    o.storageMonitor.probe = [&](const base::Context& c) {
      {
        std::lock_guard<std::mutex> held(mu);
        ++probes;
      }
      added.notify_all();
      return svc().ProbeStorageLocations(c);
    };
    o.storageMonitor.watch = [&](const base::Context& c, const std::string& path) {
      return platform::Watch(c, path, &seams);
    };
  });
  createProfile();
  std::string folder = dir.file("watched");
  std::filesystem::create_directories(folder + "/Films");
  auto root = svc().AddMonitoredFolder(base::Context(), folder);
  ASSERT_TRUE(root.ok()) << root.error().Text();
  app->wakeStorageMonitor();
  {
    std::unique_lock<std::mutex> held(mu);
    ASSERT_TRUE(added.wait_for(held, 10s, [&] { return watches >= 2; })) << watches << " watches added";
  }
  // The pass that found the new root tells the page of the new location
  // after it starts the watchers: the events are cleared once that pass is
  // over, so only the change inside the root is counted below.
  int seen = 0;
  {
    std::lock_guard<std::mutex> held(mu);
    seen = probes;
  }
  app->wakeStorageMonitor();
  {
    std::unique_lock<std::mutex> held(mu);
    ASSERT_TRUE(added.wait_for(held, 10s, [&] { return probes > seen; })) << "no probe after a wake";
  }
  host.clearEvents();
  std::ofstream(folder + "/Films/new.mkv") << "x";
  for (int i = 0; i < 300 && host.payloads("storage-library-changed").empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(host.payloads("storage-library-changed"), ElementsAre(R"({"rootId":")" + root->ID + R"("})"));
}

TEST_F(AppTest, StartupOnceAndRetry) {
  EXPECT_EQ(app->RetryStartup().phase, "locked");
  auto before = app->service();
  app->startup(base::Context());
  EXPECT_EQ(app->service(), before);
  auto identity = app->GetRuntimeIdentity();
  EXPECT_EQ(identity.version, "0.38.1-quarn42a");
}

TEST_F(AppTest, EventPayloads) {
  host.clearEvents();
  emitRestoreQueueChanged(*app, {});
  emitRestoreLibraryChanged(*app, "t1", "r1", "completed");
  emitStorageLocationsChanged(*app);
  emitStorageRootChanged(*app, "r2");
  emitStorageViewStale(*app);
  emitPendingMediaDismissed(*app, "p1");
  emitPendingMediaProtected(*app, "p2", "fast");
  emitPendingMediaBatchProtected(*app, 3, "secure");
  WorkspaceProgress progress;
  progress.WorkspaceID = "w1";
  emitWorkspaceProgress(*app, progress);
  std::vector<std::string> seen;
  for (const auto& e : host.events()) seen.push_back(e.name + " " + e.payload);
  EXPECT_THAT(seen,
              ElementsAre("restore-queue-changed []",
                          R"(restore-library-changed {"taskId":"t1","rootId":"r1","state":"completed"})",
                          R"(storage-library-changed {"source":"storage-location-reconciliation"})",
                          R"(storage-library-changed {"rootId":"r2"})", "storage-library-changed null",
                          R"(storage-library-changed {"pendingMediaId":"p1","choice":"not_now"})",
                          R"(storage-library-changed {"pendingMediaId":"p2","choice":"protect","mode":"fast"})",
                          R"(storage-library-changed {"pendingMediaCount":3,"choice":"protect_batch","mode":"secure"})",
                          R"(workspace-progress {"workspaceId":"w1","operation":"","phase":"","detail":"","currentName":"","fileIndex":0,"fileTotal":0,"filesCompleted":0,"bytesProcessed":0,"bytesTotal":0,"overallProgress":0})"));
}

}  // namespace
}  // namespace zelvane::app
