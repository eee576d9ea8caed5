// The desktop's side of the background service over a real library and a
// recording host: the gates and the answers without a host, the steps of a
// mode change with what each hands over, and the routing of server mode,
// the authorisation after an unlock and the lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/background_host.h"
#include "app/background_service_ops.h"
#include "app/server_mode_ops.h"
#include "app/testing/fake_window_host.h"
#include "catalogue/catalogue.h"
#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "library/family_views.h"
#include "library/test_support.h"
#include "testsupport/lan_namespace.h"

namespace zelvane::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Answers what the test sets and writes down each call in order.
class RecordingHost final : public BackgroundHost {
public:
  hostservice::Status status;  // what Status and every operation answer
  std::map<std::string, base::Error> failing;  // by call name
  // Overwritten by the latest Authorise or SetModeWithOperation. clear() leaves these alone, so a
  // test sees the last hand-over even after it has emptied the call list.
  std::string keyHex, scope, mode;
  std::vector<std::string> roots;
  std::string fallbackReason;

  // Returns a copy made under the lock, so a test can compare it while another thread adds a call.
  std::vector<std::string> calls() {
    std::lock_guard l(mu);
    return calls_;
  }
  // Empties the call list only; status, failing and the captured values stay as they are.
  void clear() {
    std::lock_guard l(mu);
    calls_.clear();
  }

  // The comma operator drops note's result, so an entry for "Status" in failing has no effect.
  hostservice::Status Status(const base::Context&) override { return note("Status"), status; }
  base::Error Lock(const base::Context&) override { return note("Lock"); }
  // The key and scope are captured before the outcome is decided, so they can be checked for a
  // failed call too.
  CallResult Authorise(const base::Context&, base::ByteView key, const std::string& s) override {
    keyHex = hex(key);
    scope = s;
    return call("Authorise");
  }
  CallResult Rename(const base::Context&, const std::string& n) override { return call("Rename " + n); }
  CallResult RevokeDevice(const base::Context&, const std::string& id) override { return call("RevokeDevice " + id); }
  CallResult RevokeSession(const base::Context&, const std::string& id) override { return call("RevokeSession " + id); }
  CallResult UpdateCasting(const base::Context&, const hostservice::CastingSettingsView& c) override {
    return call("UpdateCasting " + c.LastReceiver);
  }
  CallResult StopCast(const base::Context&, const std::string& id) override { return call("StopCast " + id); }
  CallResult DecidePairing(const base::Context&, const std::string& id, bool approve) override {
    return call("DecidePairing " + id + (approve ? " approve" : " reject"));
  }
  OperationResult InstallWithOperation(const base::Context&, const std::vector<std::string>& r,
                                       const std::string&) override {
    roots = r;
    return op("InstallWithOperation");
  }
  OperationResult Update(const base::Context&) override { return op("Update"); }
  OperationResult Remove(const base::Context&) override { return op("Remove"); }
  base::Error BeginModeChangeDiagnostic(const std::string&, const std::string& m) override {
    return note("BeginModeChangeDiagnostic " + m);
  }
  // Writes down the stage's name and whether it carried an error; the id, times and details are
  // ignored. A failed stage reads "stage desktop_server_shutdown failed".
  void RecordModeChangeDiagnosticStage(const std::string&, const std::string& stage, std::chrono::system_clock::time_point,
                                       std::chrono::nanoseconds, const base::Error& err, hostservice::Details) override {
    note("stage " + stage + (err ? " failed" : ""));
  }
  base::Error PrepareServiceExecutable(const base::Context&, const std::string&) override {
    return note("PrepareServiceExecutable");
  }
  base::Error PrepareLibraryAccess(const base::Context&, const std::string&, const std::vector<std::string>& r) override {
    roots = r;
    return note("PrepareLibraryAccess");
  }
  OperationResult SetModeWithOperation(const base::Context&, const std::string&, const std::string& m, base::ByteView key,
                                       const std::string& s, const std::vector<std::string>& r) override {
    mode = m;
    keyHex = hex(key);
    scope = s;
    roots = r;
    return op("SetModeWithOperation");
  }
  // Answers with the error it was given, as the end of a report passes the cause on, and does not
  // consult failing for it.
  OperationResult CompleteModeChangeDiagnosticFailure(const base::Context&, const std::string&, const std::string&,
                                                      const std::string& stage, const base::Error& err) override {
    note("CompleteModeChangeDiagnosticFailure " + stage);
    return {status, err};
  }
  void RecordDesktopFallback(const std::string&, std::chrono::system_clock::time_point, const base::Error&) override {
    note("RecordDesktopFallback");
  }
  void RecordDesktopFallbackSkipped(const std::string&, const std::string& reason) override {
    fallbackReason = reason;
    note("RecordDesktopFallbackSkipped");
  }

private:
  // Two digits a byte, high half first: 0xa7 gives 10 and 7, so "a7". Copying the key into text
  // matters because the caller clears the real one right after the call.
  static std::string hex(base::ByteView b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (auto c : b) out += {d[c >> 4], d[c & 15]};
    return out;
  }
  // Records the call, then looks up a failure by the first word alone, so failing["Rename"] also
  // catches "Rename Den". With no space, find gives npos and the whole name is the key.
  base::Error note(const std::string& name) {
    std::lock_guard l(mu);
    calls_.push_back(name);
    auto first = name.substr(0, name.find(' '));
    auto it = failing.find(first);
    return it == failing.end() ? base::Error() : it->second;
  }
  CallResult call(const std::string& name) {
    base::Error err = note(name);
    return {status, err};
  }
  OperationResult op(const std::string& name) {
    base::Error err = note(name);
    return {status, err};
  }
  // Guards calls_ alone. The public fields are read and written without it.
  std::mutex mu;
  std::vector<std::string> calls_;
};

// Written out again instead of shared with the code, so a changed message fails a test.
const char* kUnavailable = "background service: Windows service management is unavailable";

// A test calls start itself, not a SetUp, because it has to choose whether there is a host at all.
class BackgroundServiceTest : public ::testing::Test {
protected:
  // Brings up an App with a fresh profile in the temporary folder and leaves it unlocked. The
  // ASSERTs end only this helper, not the test that called it.
  void start(bool withHost) {
    AppOptions o;
    o.dataDir = dir.file("data");
    o.service = library::testServiceOptions(&wall);
    // Session watching and the host warm-up are off and idle ticks are an hour apart, so the
    // recorded calls come from the test's own steps.
    o.watchSession = false;
    o.warmUpHostService = false;
    o.idleTick = 1h;
    // Both cases return through the same factory; a null result is how the App learns that there
    // is no host.
    o.backgroundHost = [this, withHost](const std::string&) -> std::shared_ptr<BackgroundHost> {
      return withHost ? fake : nullptr;
    };
    app = std::make_unique<App>(window, std::move(o));
    app->startup(base::Context());
    ASSERT_TRUE(app->CreateProfile(library::kTestPassword, dir.file("recovery.zlvrecovery")).ok());
    // Developer diagnostics have to be on for the events that the tests list later.
    ASSERT_TRUE(app->service()->SetDeveloperDiagnosticsEnabled(true).ok());
    // Drops whatever startup and the new profile sent to the host, so a test's list starts empty.
    fake->clear();
  }
  void TearDown() override {
    // The check covers a test that ended before start had made an App.
    if (app) app->shutdown(base::Context());
  }
  // The "Service" and "Pairing" diagnostics as "name field=value ...".
  std::vector<std::string> diagnostics(const std::string& category, const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    auto events = app->service()->ListDeveloperDiagnosticEvents(base::Context(), {category});
    // A failed listing becomes a line of its own, so the matcher prints the error instead of an
    // empty list.
    if (!events.ok()) return {"<" + events.error().Text() + ">"};
    for (const auto& e : *events) {
      if (e.Category != category) continue;
      std::string line = e.Name;
      for (const auto& k : keys) {
        auto it = e.Fields.find(k);
        // A field the event lacks is left out of the line, which differs from one holding an empty
        // text.
        if (it == e.Fields.end()) continue;
        // Stays null for a field that is neither text nor boolean, which prints as "name=null".
        nlohmann::json v = nullptr;
        if (const auto* t = it->second.text()) v = *t;
        else if (const bool* b = it->second.boolean()) v = *b;
        // dump gives JSON form, so texts carry quotes and booleans do not: mode="off"
        // success=false.
        line += " " + k + "=" + v.dump();
      }
      out.push_back(line);
    }
    return out;
  }
  // Calls a binding as the dispatch would, with one argument for each string and only its str set.
  Answer invoke(Answer (*bind)(App&, Args&), std::vector<std::string> strings = {}) {
    Args args;
    for (auto& s : strings) {
      Arg a;
      a.str = s;
      args.push_back(std::move(a));
    }
    return bind(*app, args);
  }

  // Members are destroyed in reverse order, so app, declared last, goes first while the folder,
  // clock, window and host it uses still exist.
  library::TempFolder dir;
  base::FakeClock wall;
  testing::FakeWindowHost window;
  std::shared_ptr<RecordingHost> fake = std::make_shared<RecordingHost>();
  std::unique_ptr<App> app;
};

// Matches the record that refused() answers with when a gate or a missing host stops an operation.
bool isPlaceholder(const hostservice::Status& s) {
  return s.Installation == "NOT_INSTALLED" && s.Mode == "OFF" && s.CanInstall && !s.ServiceRunning && s.Version == 1;
}

// The status read is the one operation that answers the placeholder without an error; the other
// four say why they could not run.
TEST_F(BackgroundServiceTest, WithoutAHostEveryOperationAnswersThePlaceholder) {
  start(false);
  auto status = app->GetBackgroundServiceStatus();
  EXPECT_TRUE(isPlaceholder(status.status));
  EXPECT_FALSE(status.err);
  // The braced list runs all four operations, left to right, before the first result is checked.
  for (auto r : {app->InstallBackgroundService(), app->UpdateBackgroundService(),
                 app->SetBackgroundServiceMode("ALWAYS_ON"), app->RemoveBackgroundService()}) {
    EXPECT_TRUE(isPlaceholder(r.status));
    EXPECT_EQ(r.err.Text(), kUnavailable);
  }
  // The dispatch's JSON form is the placeholder record.
  auto j = nlohmann::json::parse(invoke(&bindGetBackgroundServiceStatus).value);
  EXPECT_EQ(j["installation"], "NOT_INSTALLED");
  EXPECT_EQ(j["host"]["state"], "Off");
  EXPECT_EQ(j["host"]["reachability"], "Not yet verified");
  // Server mode takes the desktop's path.
  EXPECT_FALSE(app->activeBackgroundHost().active);
  EXPECT_FALSE(invoke(&bindGetServerModeStatus).err);
}

// Shows which operations use the startup gate and which the full one: reading and updating get
// through, the other three stop before they reach the host.
TEST_F(BackgroundServiceTest, TheLockScreenReadsAndUpdatesButNeverInstallsChangesOrRemoves) {
  start(true);
  ASSERT_TRUE(app->Lock().ok());
  // Locking the App also reaches the host, so its call is dropped first.
  fake->clear();
  EXPECT_FALSE(app->GetBackgroundServiceStatus().err);
  EXPECT_FALSE(app->UpdateBackgroundService().err);
  for (auto r : {app->InstallBackgroundService(), app->SetBackgroundServiceMode("ALWAYS_ON"),
                 app->RemoveBackgroundService()}) {
    EXPECT_TRUE(isPlaceholder(r.status));
    EXPECT_EQ(r.err.Text(), "library: profile is locked");
  }
  // The first Status is the status read. The update makes the second, to see whether the desktop
  // server has to stop, and then Update itself.
  EXPECT_THAT(fake->calls(), ElementsAre("Status", "Status", "Update"));
  // The install request is recorded before its gate refused it.
  ASSERT_TRUE(app->Unlock(library::kTestPassword).ok());
  // With no keys asked for, each line is just the event's name.
  EXPECT_THAT(diagnostics("Service", {}), ::testing::Contains("InstallRequested"));
}

TEST_F(BackgroundServiceTest, InstallHandsTheRootsOverAndRecordsTheOutcome) {
  start(true);
  // Any value other than "NOT_INSTALLED" makes the completed event say installed=true.
  fake->status.Installation = "INSTALLED_RUNNING";
  auto r = app->InstallBackgroundService();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.status.Installation, "INSTALLED_RUNNING");
  EXPECT_THAT(fake->calls(), ElementsAre("InstallWithOperation"));
  EXPECT_THAT(diagnostics("Service", {"installed", "success"}),
              ElementsAre("InstallRequested", "InstallCompleted installed=true success=true"));
}

// Runs the changes in one App and compares the complete call list each time, so an added, missing
// or reordered step fails its case.
TEST_F(BackgroundServiceTest, ModeChangesRunTheirStagesAndHandOverKeyAndScope) {
  start(true);
  const base::Error declined = base::NewError("background service: library access approval was cancelled or failed");
  struct Case {
    const char* name;
    std::string mode;
    std::string failing;
    std::vector<std::string> calls;
    // Only whether this is empty counts; the text that is compared comes from declined.
    std::string err;
  };
  // The calls a running mode makes before the change itself. The two Prepare calls stand without a
  // stage because the desktop records none for them, and the shutdown stage is there even though
  // no server was running.
  const std::vector<std::string> prepared = {
      "BeginModeChangeDiagnostic ALWAYS_ON", "stage network_readiness",
      "stage desktop_profile_authorisation_preparation", "stage required_profile_and_library_paths",
      "PrepareServiceExecutable", "PrepareLibraryAccess", "stage desktop_server_state_snapshot",
      "stage desktop_server_shutdown"};
  // Takes the first list by value, so prepared stays unchanged for the next case.
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      // "OFF" with spaces around it prepares nothing and stops nothing.
      {"off-trimmed", "  OFF \t", "", {"BeginModeChangeDiagnostic OFF", "SetModeWithOperation"}, ""},
      {"always-on", "ALWAYS_ON", "", with(prepared, {"SetModeWithOperation"}), ""},
      // A refused change with the desktop server already off: nothing to
      // restart, and the report says why.
      {"refused-change", "ALWAYS_ON", "SetModeWithOperation",
       with(prepared, {"SetModeWithOperation", "RecordDesktopFallbackSkipped", "Status"}), "refused"},
      {"declined-access", "ALWAYS_ON", "PrepareLibraryAccess",
       {"BeginModeChangeDiagnostic ALWAYS_ON", "stage network_readiness",
        "stage desktop_profile_authorisation_preparation", "stage required_profile_and_library_paths",
        "PrepareServiceExecutable", "PrepareLibraryAccess",
        "CompleteModeChangeDiagnosticFailure profile_and_library_access_grant"},
       "refused"},
      {"report-not-opened", "ALWAYS_ON", "BeginModeChangeDiagnostic",
       {"BeginModeChangeDiagnostic ALWAYS_ON", "Status"}, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->clear();
    // A failure set for one case would otherwise carry over into the next.
    fake->failing.clear();
    if (!c.failing.empty()) fake->failing[c.failing] = declined;
    auto r = app->SetBackgroundServiceMode(c.mode);
    // A refused change ends in Status because the record is read again after the fallback entry. A
    // declined access ends at the report's close and never reaches SetModeWithOperation.
    EXPECT_EQ(fake->calls(), c.calls);
    EXPECT_EQ(static_cast<bool>(r.err), !c.err.empty());
    if (r.err) {
      EXPECT_EQ(r.err.Text(), declined.Text());
    }
  }
  // Left by the refused-change case. The cases after it end before the fallback, so they do not
  // overwrite it.
  EXPECT_EQ(fake->fallbackReason, "This operation did not stop a foreground server, so it did not own one to restart.");

  // What is handed over: the library key and the session's scope for a
  // running mode, nothing for "OFF".
  fake->failing.clear();
  ASSERT_FALSE(app->SetBackgroundServiceMode("BACKGROUND_UNLOCK_AFTER_RESTART").err);
  EXPECT_EQ(fake->mode, "BACKGROUND_UNLOCK_AFTER_RESTART");
  // 64 digits are 32 bytes. The text was made during the call, so this also shows that the key had
  // not yet been cleared.
  EXPECT_EQ(fake->keyHex.size(), 64u);
  EXPECT_NE(fake->keyHex, std::string(64, '0'));
  EXPECT_EQ(fake->scope, "FULL");
  ASSERT_FALSE(app->SetBackgroundServiceMode("OFF").err);
  // The running mode before it filled these, so empty values prove that "OFF" overwrote them with
  // nothing.
  EXPECT_EQ(fake->keyHex, "");
  EXPECT_EQ(fake->scope, "");
  EXPECT_THAT(fake->roots, IsEmpty());

  // A Family session hands over its own scope, never the full one.
  ASSERT_TRUE(app->service()->SetFamilyPassword(library::kTestFamilyPassword).ok());
  // The scope belongs to the session, so the profile is locked and opened again with the Family
  // password before the change.
  ASSERT_TRUE(app->Lock().ok());
  ASSERT_TRUE(app->Unlock(library::kTestFamilyPassword).ok());
  ASSERT_FALSE(app->SetBackgroundServiceMode("BACKGROUND_UNLOCK_AFTER_RESTART").err);
  EXPECT_EQ(fake->scope, "FAMILY");
  EXPECT_EQ(fake->keyHex.size(), 64u);
}

// A lower-case "off" is not "OFF": every stage runs and the host decides.
TEST_F(BackgroundServiceTest, ALowerCaseOffIsARunningModeForTheHostToRefuse) {
  start(true);
  // The recording host accepts any mode, so the refusal has to be set up here.
  fake->failing["SetModeWithOperation"] = hostservice::ErrInvalidMode;
  auto r = app->SetBackgroundServiceMode("off");
  EXPECT_EQ(r.err.Text(), "background service: invalid operating mode");
  // The mode reaches the host as typed: spaces are trimmed, but letter case is not touched.
  EXPECT_EQ(fake->mode, "off");
  EXPECT_THAT(fake->calls(), ::testing::Contains("PrepareLibraryAccess"));
  EXPECT_THAT(diagnostics("Service", {"mode", "success"}),
              ::testing::Contains("ModeChangeCompleted mode=\"off\" success=false"));
}

// A running desktop server is stopped before the host takes the LAN over,
// started again on its own port when the change fails, and left stopped
// when it succeeds. An update stops it only for a running mode that needs
// the new build.
TEST_F(BackgroundServiceTest, TheDesktopServerIsHandedOverAndTakenBackOnFailure) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  start(true);
  // Reads the server's state afresh on each use, so a check does not look at an old copy.
  auto desktop = [&] { return app->service()->ServerModeStatus(); };
  ASSERT_FALSE(app->StartServerMode(50000).err);
  ASSERT_EQ(desktop().State, "Running");

  // The failure sits on the change itself, which comes after the desktop server's stop, so the
  // restart path runs.
  fake->failing["SetModeWithOperation"] = hostservice::ErrInvalidMode;
  auto r = app->SetBackgroundServiceMode("ALWAYS_ON");
  EXPECT_EQ(r.err.Text(), "background service: invalid operating mode");
  // Asks only that both entries are there, in any order and among others.
  EXPECT_THAT(fake->calls(), ::testing::IsSupersetOf({"stage desktop_server_shutdown", "RecordDesktopFallback"}));
  EXPECT_EQ(desktop().State, "Running");
  // 50000 lies within 1024 to 65535, so the restart keeps it and does not fall back to the default
  // port.
  EXPECT_EQ(desktop().Port, 50000);

  // A server started on port 0 got its port from the system: the restart
  // takes that port again, not 0 (which would give it a new one).
  ASSERT_FALSE(app->StopServerMode().err);
  ASSERT_FALSE(app->StartServerMode(0).err);
  const int given = desktop().Port;
  // Below 1024 the restart would use the default port instead, and the comparison further down
  // would fail for the wrong reason.
  ASSERT_GE(given, 1024);
  r = app->SetBackgroundServiceMode("ALWAYS_ON");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(desktop().State, "Running");
  EXPECT_EQ(desktop().Port, given);

  fake->failing.clear();
  ASSERT_FALSE(app->SetBackgroundServiceMode("ALWAYS_ON").err);
  // After a successful change the host owns the LAN, so the desktop server stays off.
  EXPECT_EQ(desktop().State, "Off");

  struct Case {
    bool updateRequired;
    const char* mode;
    const char* after;
  };
  // The stop needs an outdated build and a running mode together; the first two cases each lack
  // one. The case that stops the server comes last, so the second start meets a server that is
  // still running and must answer without an error.
  for (const auto& c : {Case{false, "ALWAYS_ON", "Running"}, Case{true, "OFF", "Running"},
                        Case{true, "ALWAYS_ON", "Off"}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.updateRequired ? " out of date" : " up to date"));
    ASSERT_FALSE(app->StartServerMode(50000).err);
    fake->status.UpdateRequired = c.updateRequired;
    fake->status.Mode = c.mode;
    EXPECT_FALSE(app->UpdateBackgroundService().err);
    EXPECT_EQ(desktop().State, c.after);
  }
}

// The server's record names each cast's item from this window's library,
// looked up once the record is read: the name the Library shows for an id
// it knows, nothing for one it does not or that its Family scope hides.
TEST_F(BackgroundServiceTest, TheHostsCastsAreNamedFromThisWindowsLibrary) {
  // Four casts cover the outcomes: an item the Family scope may see, one it may not, an id the
  // library does not know and a cast with no id.
  start(true);
  const base::Context ctx;
  // Reaches the catalogue directly, so the items can be entered without an import.
  auto cat = library::ServiceTestAccess::catalogue(*app->service());
  ASSERT_TRUE(cat);
  catalogue::StorageRoot root;
  root.ID = catalogue::NewID();
  root.Path = dir.file("media");
  // The root and its files are there, so an availability pass (a mount
  // anywhere on the machine starts one) finds them available.
  std::filesystem::create_directories(root.Path);
  for (const char* name : {"Harbour walk.mp4", "Late film.mp4"}) std::ofstream(root.Path + "/" + name) << "x";
  ASSERT_TRUE(cat->AddStorageRoot(ctx, root).ok());
  // Builds an entry with a new id under the root; its name is both the relative path and the
  // original name, matching the files written above.
  auto entry = [&](const std::string& name) {
    catalogue::IndexedMedia m;
    m.ID = catalogue::NewID();
    m.StorageRootID = root.ID;
    m.Private.Version = 1;
    m.Private.Kind = std::string(catalogue::kMediaIndexUnprotected);
    m.Private.RelativePath = name;
    m.Private.OriginalName = name;
    m.Private.Facts.MIMEType = "video/mp4";
    return m;
  };
  const catalogue::IndexedMedia walk = entry("Harbour walk.mp4"), film = entry("Late film.mp4");
  ASSERT_TRUE(cat->ReplaceMediaIndexForRoot(ctx, root.ID, {walk, film}).ok());
  // Only the first item is shown to Family; the second is what the scope check further down has to
  // hide.
  ASSERT_TRUE(cat->SetFamilyVisible(ctx, walk.ID, true).ok());

  // A running service with a configured mode sends server mode to the host, whose JSON is then the
  // record to be named.
  fake->status.ServiceRunning = true;
  fake->status.ConfiguredMode = "ALWAYS_ON";
  fake->status.Host.JSON = R"({"state":"Running","activeCastSessions":[{"id":"c1","mediaId":")" + walk.ID +
                           R"("},{"id":"c2","mediaId":")" + film.ID + R"("},{"id":"c3","mediaId":")" +
                           std::string(32, 'a') + R"("},{"id":"c4"}]})";
  // A cast without a name reads "-", so the list keeps one entry for each cast and the positions
  // can be compared.
  auto names = [](const Answer& a) {
    std::vector<std::string> out;
    const nlohmann::json j = nlohmann::json::parse(a.value);
    for (const auto& c : j["activeCastSessions"]) out.push_back(c.value("itemName", "-"));
    return out;
  };
  EXPECT_THAT(names(invoke(&bindGetServerModeStatus)), ElementsAre("Harbour walk.mp4", "Late film.mp4", "-", "-"));
  // The stop's answer goes through the same naming. c4 is still listed because the recording host
  // does not change its record.
  EXPECT_THAT(names(invoke(&bindStopCastSession, {"c4"})), ElementsAre("Harbour walk.mp4", "Late film.mp4", "-", "-"));
  library::ServiceTestAccess::setScope(*app->service(), std::string(library::kScopeFamily));
  // The same record now loses the second name, so naming follows the scope at the time of the
  // call.
  EXPECT_THAT(names(invoke(&bindGetServerModeStatus)), ElementsAre("Harbour walk.mp4", "-", "-", "-"));
  library::ServiceTestAccess::setScope(*app->service(), std::string(library::kScopeFull));

  // A record that is not JSON is passed on as it came.
  fake->status.Host.JSON = R"({"mediaId": )";
  // The text breaks off after the colon, so it cannot be parsed and has to come back character for
  // character.
  EXPECT_EQ(invoke(&bindGetServerModeStatus).value, fake->status.Host.JSON);
}

// Changes the host's status between calls on one App, so a route remembered from an earlier call
// would fail here.
TEST_F(BackgroundServiceTest, RoutingFollowsTheRunningServiceOnEveryCall) {
  start(true);
  // Not running: the desktop's own server, and the pairing says so.
  EXPECT_FALSE(app->StopServerMode().err);
  (void)invoke(&bindApproveRemotePairing, {"p1"});
  // One Status for each call is the routing check. No DecidePairing follows, since the desktop
  // handles the pairing itself.
  EXPECT_THAT(fake->calls(), ElementsAre("Status", "Status"));

  // Running: changes go to the host and answer its server's record.
  fake->status.ServiceRunning = true;
  fake->status.ConfiguredMode = "ALWAYS_ON";
  fake->status.Host.JSON = R"({"state":"Running","port":43721})";
  fake->clear();
  auto status = invoke(&bindGetServerModeStatus);
  EXPECT_FALSE(status.err);
  EXPECT_EQ(nlohmann::json::parse(status.value)["port"], 43721);
  // The one read serves both the routing check and the answer.
  EXPECT_THAT(fake->calls(), ElementsAre("Status"));
  fake->clear();
  auto renamed = invoke(&bindRenameServerMode, {"Den"});
  EXPECT_FALSE(renamed.err);
  EXPECT_EQ(nlohmann::json::parse(renamed.value)["state"], "Running");
  (void)invoke(&bindRejectRemotePairing, {"p2"});
  // Each change asks for the status first and then goes to the host, so two changes give two
  // pairs.
  EXPECT_THAT(fake->calls(), ElementsAre("Status", "Rename Den", "Status", "DecidePairing p2 reject"));
  // Both events appear because clear() empties the host's calls, not the diagnostics. The first
  // was recorded while the service was not running, hence its empty mode.
  EXPECT_THAT(diagnostics("Pairing", {"route", "serviceRunning", "configuredMode"}),
              ElementsAre("ApprovalRoute route=\"desktop\" serviceRunning=false configuredMode=\"\"",
                          "RejectionRoute route=\"service\" serviceRunning=true configuredMode=\"ALWAYS_ON\""));

  // A pipe that fails: the record the check read, with the host's error.
  fake->failing["Rename"] = base::NewError("background service: control pipe unavailable");
  // The lookup uses the first word, so "Rename Den" meets the failure set for "Rename".
  auto failed = invoke(&bindRenameServerMode, {"Den"});
  EXPECT_EQ(failed.err.Text(), "background service: control pipe unavailable");
  EXPECT_EQ(nlohmann::json::parse(failed.value)["state"], "Running");

  // Starting and stopping the desktop's server is refused.
  EXPECT_EQ(app->StartServerMode(50000).err.Text(),
            "background service: the persistent host already owns the network server");
  // While the service runs, stopping has its own message, different from the one for starting.
  EXPECT_EQ(app->StopServerMode().err.Text(), "background service: change the background server mode in Settings");
}

// Follows the host through lock and unlock, first while it waits for a key and then when it needs
// none.
TEST_F(BackgroundServiceTest, UnlockAuthorisesAWaitingHostAndTheLockReachesIt) {
  start(true);
  fake->status.ServiceRunning = true;
  fake->status.Library = "LOCKED";
  fake->status.UnlockRequired = true;
  ASSERT_TRUE(app->Lock().ok());
  EXPECT_THAT(fake->calls(), ElementsAre("Lock"));
  fake->clear();
  ASSERT_TRUE(app->Unlock(library::kTestPassword).ok());
  // The status is read first, and Authorise follows only because that record says the host is
  // waiting.
  EXPECT_THAT(fake->calls(), ElementsAre("Status", "Authorise"));
  EXPECT_EQ(fake->keyHex.size(), 64u);
  EXPECT_EQ(fake->scope, "FULL");

  // An unlocked host that asks for nothing is sent nothing; failures are
  // diagnostics only.
  fake->status.Library = "UNLOCKED";
  fake->status.UnlockRequired = false;
  // The host's lock fails, yet the App's own Lock below must still succeed.
  fake->failing["Lock"] = base::NewError("background service: control pipe unavailable");
  ASSERT_TRUE(app->Lock().ok());
  fake->clear();
  ASSERT_TRUE(app->Unlock(library::kTestPassword).ok());
  // Status alone means that the unlock looked at the record and sent no key.
  EXPECT_THAT(fake->calls(), ElementsAre("Status"));
  // The failed lock is filed under "Server", not under "Service" like the page's operations.
  EXPECT_THAT(diagnostics("Server", {"errorCategory"}),
              ::testing::Contains("BackgroundLockFailed errorCategory=\"LocalControlFailure\""));
}

}  // namespace
}  // namespace zelvane::app
