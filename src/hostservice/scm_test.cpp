// The background host over the fake systemd: the Manager's status, the
// registration and its re-pointing, the rights readback, the snapshot and
// the export lines.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "hostservice/capture.h"
#include "hostservice/export.h"
#include "hostservice/identity.h"
#include "hostservice/manager.h"
#include "hostservice/scm.h"
#include "hostservice/security.h"
#include "hostservice/status.h"
#include "hostservice/test_support.h"
#include "platform/systemd_unit.h"
#include "platform/testing/fake_service_child.h"
#include "platform/testing/fake_systemd.h"
#include "servermode/build_info.h"

namespace zelvane::hostservice {
namespace {

// Initialised before main, so a copy of this test binary started by the fake systemd with
// "--fake-service" gets to act as the service child before any test is run. Nothing reads the
// value; the initialiser is there for its side effect.
[[maybe_unused]] const bool kChildMode = platform::testing::runFakeServiceChildIfAsked();

using namespace std::chrono_literals;
using platform::execCommandLine;
using platform::testing::selfExecutable;

// The effective user's account name. It goes into the places as the service user, so the units
// written here name an account that exists on this machine; a uid without a name falls back to
// "root".
std::string currentUserName() {
  auto n = sidAccount(std::to_string(::geteuid()));
  return n.empty() ? "root" : n;
}

// Gives each test its own folder, bus, fake systemd and manager. The members are declared in order
// of dependence: the fake uses the bus and the folder, so both are built before it and outlive it.
class ServiceManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok());
    HostPlaces p = testing::placesIn(dir.path);
    // The code under test finds the bus through Places() and the helpers below use bus.address
    // directly. Both must name the same bus, or a helper would reload one systemd while the
    // manager asks another.
    p.systemdBus = bus.address;
    p.serviceUser = currentUserName();
    ASSERT_TRUE(base::MakeDirs(p.unitDir, 0755).ok());
    ASSERT_TRUE(base::MakeDirs(dir.sub("state"), 0755).ok());
    ASSERT_TRUE(base::MakeDirs(data(), 0700).ok());
    SetPlacesForTesting(p);
    // The fake reads the same unit folder that the tests and the host write to, so a file put
    // there counts as soon as a reload has been asked for.
    fake = std::make_unique<platform::testing::FakeSystemd>(
        platform::testing::FakeSystemdOptions{bus.address, p.unitDir, dir.sub("state")});
    ASSERT_TRUE(fake->ok());
    auto m = Manager::NewManager(data());
    ASSERT_TRUE(m.ok());
    manager = std::move(*m);
  }
  void TearDown() override { fake.reset(); }

  std::string data() const { return dir.sub("data"); }
  std::string unitFile() const { return Places().unitDir + "/" + kServiceUnitName; }
  platform::SystemdManager systemd() const { return platform::SystemdManager(bus.address, kServiceUnitName); }
  // Writes the owner's configuration for a mode, with the current user as owner. A failed ASSERT
  // in this helper returns from the helper alone; the calling test goes on with the failure
  // recorded.
  void writeConfig(const std::string& mode, std::int64_t contract = 1) {
    Config c = configForMode(data(), currentUserSID(), mode, "");
    c.ServiceContract = contract;
    ASSERT_TRUE(saveConfig(c).ok());
  }
  // A unit written by hand, reloaded.
  void writeUnit(const std::string& type, const std::vector<std::string>& argv, bool enabled = false) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the reload reads it. The 2s stop limit stays below the 5s that the tests wait for a
    // stop.
    std::ofstream(unitFile()) << "[Unit]\nDescription=Media Library Service\n[Service]\nType=" << type
                              << "\nExecStart=" << execCommandLine(argv) << "\nTimeoutStopSec=2s\n";
    ASSERT_TRUE(systemd().Reload().ok());
    // Enablement is kept apart from the unit file's text, so it is set both ways. Otherwise a case
    // that wants a disabled unit could inherit the enabled state of an earlier one.
    ASSERT_TRUE((enabled ? systemd().Enable() : systemd().Disable()).ok());
  }
  // The command line that makes this binary play the service: child("wait") stays up,
  // child("exit", "3") ends with status 3. An empty argument is left out rather than passed as an
  // empty word.
  std::vector<std::string> child(const std::string& how, const std::string& arg = "") {
    std::vector<std::string> v = {selfExecutable(), "--fake-service", how};
    if (!arg.empty()) v.push_back(arg);
    return v;
  }

  testing::TempDir dir;
  platform::testing::OpenBus bus;
  std::unique_ptr<platform::testing::FakeSystemd> fake;
  std::unique_ptr<Manager> manager;
};

// Runs every case on one fixture: setup arranges configuration and unit, the manager's status is
// taken once, and check judges it while the unit is still in place, so a check may query the
// service again.
TEST_F(ServiceManagerTest, StatusTable) {
  const std::string exe = dir.sub("installed-exe");
  const std::string build = servermode::BuildCommit();
  auto markedExe = [&](const std::string& version) {
    // The literal is split after \x7f because E is a hex digit and would be read as part of the
    // escape. The '\0' characters end the version and the commit inside the file. A build without
    // a 40-character commit gets forty zeros, which keeps the field's length.
    std::ofstream(exe) << "\x7f" "ELF..." << kProductVersionMarker << version << '\0' << kBuildCommitMarker
                       << (build.size() == 40 ? build : std::string(40, '0')) << '\0';
    ::chmod(exe.c_str(), 0755);
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<void(const Status&)> check;
  };
  const Case cases[] = {
      {"no configuration, no service", [] {},
       [](const Status& s) {
         EXPECT_EQ(s.Installation, "NOT_INSTALLED");
         // With no service the mode reads OFF although none was chosen, so ConfiguredMode stays
         // empty and ModeInEffect is false. In the next case the same machine with a saved OFF has
         // the mode in effect.
         EXPECT_EQ(s.Mode, "OFF");
         EXPECT_EQ(s.ConfiguredMode, "");
         EXPECT_FALSE(s.ModeInEffect);
         EXPECT_TRUE(s.CanInstall);
         EXPECT_FALSE(s.CanRemove);
         EXPECT_EQ(s.LastError, "");
       }},
      {"OFF, no service", [&] { writeConfig(kModeOff); },
       [](const Status& s) {
         EXPECT_TRUE(s.ModeInEffect);
         EXPECT_EQ(s.ConfiguredMode, "OFF");
       }},
      {"ALWAYS_ON, enabled, start pending",
       [&] {
         writeConfig(kModeAlwaysOn);
         writeUnit("notify", child("wait"), true);
         // The 30s delay far outlasts the 100ms that Start waits, so the unit is still activating
         // when the status is taken.
         fake->delayReady(30s);
         (void)systemd().Start(100ms);  // the job goes on
       },
       [](const Status& s) {
         EXPECT_EQ(s.Installation, "INSTALLED_STOPPED_OR_DISABLED");
         EXPECT_FALSE(s.ServiceRunning);
         // A pending start already satisfies ALWAYS_ON when the unit is enabled, even though
         // ServiceRunning is still false.
         EXPECT_TRUE(s.ModeInEffect);
         EXPECT_TRUE(s.CanRemove);
         EXPECT_FALSE(s.CanInstall);
       }},
      {"OFF, disabled, stopped",
       [&] {
         writeConfig(kModeOff);
         writeUnit("notify", child("wait"), false);
       },
       [](const Status& s) {
         EXPECT_TRUE(s.ModeInEffect);
         EXPECT_EQ(s.RegisteredExecutable, selfExecutable());
         EXPECT_TRUE(s.UpdateRequired);  // until the update rule lands
       }},
      {"OFF, enabled, stopped",
       [&] {
         writeConfig(kModeOff);
         writeUnit("notify", child("wait"), true);
       },
       [](const Status& s) {
         // Nothing runs, yet OFF is not in effect: the enabled unit would start at the next boot.
         // The start type counts as well as the running state.
         EXPECT_FALSE(s.ModeInEffect);
         EXPECT_EQ(s.LastError, "Background Server is not running in the selected mode. Reapply the mode to correct it.");
       }},
      {"installed, stopped, no configuration",
       [&] { writeUnit("notify", child("wait"), false); },
       [](const Status& s) {
         // With a unit but no configuration there is no mode to name, so Mode is empty, unlike the
         // first case where the missing service makes it OFF. ModeInEffect is true because there
         // is no chosen mode to contradict.
         EXPECT_EQ(s.Mode, "");
         EXPECT_EQ(s.ConfiguredMode, "");
         EXPECT_TRUE(s.ModeInEffect);
         EXPECT_TRUE(s.UpdateRequired);
         EXPECT_TRUE(s.CanUpdate);
         EXPECT_EQ(s.LastError,
                   "Background Server is an older build or points to an obsolete executable. Update it before "
                   "allowing client access.");
       }},
      {"failed access grant at installation",
       [&] {
         writeConfig(kModeOff);
         writeUnit("notify", child("wait"), false);
         ServiceModeDiagnostic r;
         r.CorrelationID = NewModeChangeID();
         r.Operation = "INSTALL";
         r.FinalResult = "FAILED";
         r.FailureStage = "library_access_request_validation";
         r.StartedAt = formatJournalTime(std::chrono::system_clock::now());
         ASSERT_TRUE(writeServiceDiagnosticReport(data(), r).ok());
       },
       [](const Status& s) {
         // A unit is registered, yet installing is offered again, because the last report is an
         // INSTALL that failed at the library access stage. Removal stays possible too, so the
         // user can go either way.
         EXPECT_TRUE(s.CanInstall);
         EXPECT_TRUE(s.CanRemove);
         ASSERT_TRUE(s.LastModeChange.has_value());
       }},
      {"running, control socket refused",
       [&] {
         writeConfig(kModeAlwaysOn);
         // A "simple" unit counts as running once its process is started, with no readiness
         // message. sleep opens no control socket, so the service is up but the status fails in
         // the "dial" phase.
         writeUnit("simple", {"/bin/sleep", "600"}, true);
         ASSERT_EQ(*systemd().Start(5s), "done");
       },
       [](const Status& s) {
         EXPECT_EQ(s.Installation, "INSTALLED_RUNNING");
         EXPECT_TRUE(s.ServiceRunning);
         EXPECT_EQ(s.Library, "ERROR");
         EXPECT_THAT(s.LastError,
                     ::testing::StartsWith("The background service is running but its local control channel is unavailable: "));
         EXPECT_EQ(s.ControlChannelPhase, "dial");
         EXPECT_TRUE(s.ModeInEffect);
       }},
      {"stopped, this build's version and commit",
       [&] {
         writeConfig(kModeOff);
         markedExe("0.38.1.0");
         writeUnit("notify", {exe, "--service"}, false);
       },
       [&](const Status& s) {
         EXPECT_EQ(s.InstalledFileVersion, "0.38.1.0");
         if (build.size() != 40) return;  // a build without a commit has no basis
         EXPECT_EQ(s.ServiceVersion, servermode::kProductVersion);
         EXPECT_EQ(s.ServiceIdentityBasis, "INSTALLED_FILE_VERSION_AND_EMBEDDED_BUILD");
         EXPECT_EQ(s.ServiceBuild, build);
       }},
      {"stopped, another version",
       [&] {
         writeConfig(kModeOff);
         // The embedded commit is the same as in the case before, so the version alone makes the
         // difference: the file version is still reported, but no service version or basis is
         // derived from it.
         markedExe("0.37.0.0");
         writeUnit("notify", {exe, "--service"}, false);
       },
       [](const Status& s) {
         EXPECT_EQ(s.InstalledFileVersion, "0.37.0.0");
         EXPECT_EQ(s.ServiceVersion, "");
         EXPECT_EQ(s.ServiceIdentityBasis, "");
       }},
      {"masked",
       [&] {
         writeConfig(kModeOff);
         // A unit file linked to /dev/null is systemd's form of a masked unit. It counts as
         // installed and disabled, which agrees with OFF. The clean-up must remove the link, or
         // the next writeUnit would write through it into /dev/null.
         ASSERT_EQ(::symlink("/dev/null", unitFile().c_str()), 0);
         ASSERT_TRUE(systemd().Reload().ok());
       },
       [](const Status& s) {
         EXPECT_EQ(s.Installation, "INSTALLED_STOPPED_OR_DISABLED");
         EXPECT_TRUE(s.ModeInEffect);
         EXPECT_EQ(registeredServiceStartType().value(), kServiceDisabled);
       }},
      {"signal exit",
       [&] {
         writeConfig(kModeAlwaysOn);
         writeUnit("simple", {"/bin/sleep", "600"}, true);
         ASSERT_EQ(*systemd().Start(5s), "done");
         ::kill(static_cast<pid_t>(systemd().Query()->MainPID), SIGKILL);
         // The kill is noticed asynchronously, so the state is polled for up to 200 x 10ms, about
         // 2s. Running out of time is no failure here; the check then finds the wrong state and
         // reports it.
         for (int i = 0; i < 200 && systemd().Query()->ActiveState != "failed"; ++i) std::this_thread::sleep_for(10ms);
       },
       [](const Status& s) {
         EXPECT_EQ(s.Installation, "INSTALLED_STOPPED_OR_DISABLED");
         EXPECT_FALSE(s.ModeInEffect);
         auto q = queryWindowsService();
         EXPECT_EQ(q.status.State, kServiceStopped);
         // Death by signal carries no exit status of the service's own, so it is told as 1067 with
         // a specific code of 0. The next case exits with 3 and is told as 1066 with the 3 in the
         // specific code.
         EXPECT_EQ(q.status.Win32ExitCode, kErrProcessAborted);
         EXPECT_EQ(q.status.ServiceSpecificExitCode, 0u);
       }},
      {"service-specific exit",
       [&] {
         writeConfig(kModeAlwaysOn);
         writeUnit("notify", child("exit", "3"), true);
         (void)systemd().Start(5s);
       },
       [](const Status&) {
         auto q = queryWindowsService();
         EXPECT_EQ(q.status.Win32ExitCode, kErrServiceSpecific);
         EXPECT_EQ(q.status.ServiceSpecificExitCode, 3u);
       }},
  };
  // The clean-up order matters: the unit is stopped while it is still loaded, then its files are
  // deleted, then the reload makes systemd forget it. Failed stops and unlinks are ignored, as
  // some cases have no unit or configuration to clear.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    c.check(manager->Status(base::Context::Background()));
    // Clear for the next case.
    (void)systemd().Stop(5s);
    // Undoes the delay of the start-pending case; later cases that start a "notify" unit would
    // otherwise wait for readiness that does not come in time.
    fake->delayReady(0ms);
    ::unlink(unitFile().c_str());
    ::unlink((data() + "/" + kConfigFileName).c_str());
    ::unlink((data() + "/" + kReportFileName).c_str());
    ASSERT_TRUE(systemd().Reload().ok());
  }

  // No answer from the service manager at all.
  HostPlaces p = Places();
  // No socket exists at this path, so the connection itself fails. The manager built in SetUp
  // still sees the change, because it looks up Places() when it is asked.
  p.systemdBus = "unix:path=" + dir.sub("nothing-here");
  SetPlacesForTesting(p);
  Status failed = manager->Status(base::Context::Background());
  // A failed query must not pass for an absent service. Neither installing nor removing is
  // offered, since either could be wrong for what is really there.
  EXPECT_EQ(failed.Installation, "UNKNOWN_QUERY_FAILED");
  EXPECT_FALSE(failed.CanInstall);
  EXPECT_FALSE(failed.CanRemove);
  EXPECT_EQ(failed.LastError, "The service manager could not inspect the background service.");
  auto snap = captureWindowsServiceSnapshot("pre-update", false, "");
  EXPECT_FALSE(snap.QuerySucceeded);
  EXPECT_EQ(snap.ServiceExistence, "UNKNOWN");
  EXPECT_NE(snap.Error.Message, "");
}

// Takes one handle through the whole life of a registration. Each changeConfig or direct edit of
// the unit file prepares the next start, whose error number is then checked.
TEST_F(ServiceManagerTest, ControlErrorsAndSnapshot) {
  // A confirmed absence is a successful query with ServiceExists false. UNKNOWN is kept for the
  // case where the service manager gave no answer.
  auto absent = captureWindowsServiceSnapshot("pre-transition", true, "");
  EXPECT_TRUE(absent.QuerySucceeded);
  EXPECT_FALSE(absent.ServiceExists);
  EXPECT_EQ(absent.ServiceExistence, "CONFIRMED_ABSENT");
  EXPECT_EQ(absent.ServiceName, "zelvane-host.service");
  EXPECT_FALSE(absent.Executable.Exists);
  auto none = openWindowsService(connectWindowsServiceManager());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(base::As<WindowsError>(none.error())->code(), kErrServiceDoesNotExist);

  auto created = createWindowsService(connectWindowsServiceManager(),
                                      defaultServiceRegistration(execCommandLine(child("wait"))));
  ASSERT_TRUE(created.ok()) << created.error().Text();
  // Creating never overwrites: the unit file written just above makes this call fail with 1073. An
  // existing registration is changed through changeConfig.
  auto again = createWindowsService(connectWindowsServiceManager(), defaultServiceRegistration("\"/x\""));
  EXPECT_EQ(base::As<WindowsError>(again.error())->code(), 1073u);
  const ServiceHandle& h = *created;
  // Gives 0 when there is no WindowsError, so both a success and an error of another kind fail the
  // comparison with the expected number.
  auto code = [](const base::Status& st) {
    const auto* w = base::As<WindowsError>(st.error());
    return w ? w->code() : 0u;
  };
  EXPECT_EQ(code(h.stop()), kErrServiceNotActive);
  ASSERT_TRUE(h.start().ok());
  EXPECT_EQ(code(h.start()), kErrServiceAlreadyRunning);
  auto snap = captureWindowsServiceSnapshot("post-install", false, selfExecutable());
  EXPECT_TRUE(snap.QuerySucceeded);
  EXPECT_EQ(snap.SCMState, "RUNNING");
  // Running and DISABLED at once is no contradiction: a disabled systemd unit is not started at
  // boot but can still be started by hand, which is what h.start() did.
  EXPECT_EQ(snap.StartType, "DISABLED");
  EXPECT_EQ(snap.DisplayName, "Media Library Service");
  EXPECT_EQ(snap.ConfiguredExecutable, selfExecutable());
  // The third argument of the capture is the desktop's own executable. Here it is this test
  // binary, which is also the registered program.
  EXPECT_TRUE(snap.Executable.MatchesDesktopBinary);
  EXPECT_EQ(snap.ServiceAccount, currentUserName());
  EXPECT_GT(snap.ProcessID, 0u);
  Details d = serviceSnapshotDetails(snap);
  // The details hold 19 fields and leave the label out. A field added to the snapshot's details
  // must be counted here as well.
  EXPECT_EQ(d.size(), 19u);
  EXPECT_EQ(d.count("label"), 0u);
  // The starts below must begin from an inactive unit, or they would answer 1056 instead of the
  // error each is meant to bring out.
  ASSERT_TRUE(h.stop().ok());

  // A start that times out, a user that does not exist, a removed file.
  fake->delayReady(60s);
  ServiceRegistration slow = defaultServiceRegistration(execCommandLine(child("wait")));
  ASSERT_TRUE(h.changeConfig(slow).ok());
  std::string text = testing::readText(unitFile());
  EXPECT_NE(text.find("TimeoutStartSec=30s\n"), std::string::npos);
  EXPECT_NE(text.find("X-Zelvane-Description=Provides local media availability for approved devices.\n"),
            std::string::npos);
  EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);
  // Libraries in home folders stay readable to the service.
  EXPECT_NE(text.find("ProtectHome=read-only\n"), std::string::npos);
  std::string fast = text;
  // 19 is the length of "TimeoutStartSec=30s". Readiness comes only after 60s, so either limit
  // would run out; 300ms keeps the test from waiting half a minute for the 1053.
  fast.replace(fast.find("TimeoutStartSec=30s"), 19, "TimeoutStartSec=300ms");
  std::ofstream(unitFile()) << fast;
  // The file was edited behind the handle's back, so the reload that changeConfig makes by itself
  // has to be asked for here.
  ASSERT_TRUE(systemd().Reload().ok());
  EXPECT_EQ(code(h.start()), kErrServiceRequestTimeout);
  fake->delayReady(0ms);
  // Built from the registration, not from the edited text, so changeConfig writes the 30s limit
  // back. With readiness no longer delayed, the missing user is the only reason left for the start
  // to fail.
  ServiceRegistration nouser = slow;
  nouser.ServiceStartName = "zelvane-no-such-user";
  ASSERT_TRUE(h.changeConfig(nouser).ok());
  EXPECT_EQ(code(h.start()), kErrServiceLogonFailed);
  ServiceRegistration exits = defaultServiceRegistration(execCommandLine(child("exit", "1")));
  ASSERT_TRUE(h.changeConfig(exits).ok());
  EXPECT_EQ(code(h.start()), kErrServiceSpecific);
  ::unlink(unitFile().c_str());
  // The unit file vanishes after the service was opened, and the open handle answers 1072. Opening
  // a service that has no unit gives 1060 instead, as at the top of this test.
  EXPECT_EQ(code(h.start()), kErrServiceMarkedForDelete);
  // Only StartUnit is made to fail, so the changeConfig in between still works and puts the
  // deleted file back. The bus refusal then surfaces as error 5 from the start.
  fake->failCall("StartUnit", 1, "org.freedesktop.DBus.Error.AccessDenied");
  ASSERT_TRUE(h.changeConfig(slow).ok());
  EXPECT_EQ(code(h.start()), kErrAccessDenied);
}

TEST(CommandLines, ExecutableArgumentsAndPaths) {
  // Blanks around the line are skipped, and the quotes keep the path with a space together as one
  // word.
  EXPECT_EQ(serviceExecutableFromCommand(R"( "/opt/a b/zelvane" "--service" "--data-dir" "/d" )"), "/opt/a b/zelvane");
  EXPECT_EQ(serviceExecutableFromCommand("/usr/bin/zelvane --service"), "/usr/bin/zelvane");
  EXPECT_EQ(serviceExecutableFromCommand("\"/opt/a b/zelvane --service"), "");  // never closed: not a line of ours
  EXPECT_EQ(serviceExecutableFromCommand(""), "");
  // The flag is found whatever its case but handed back as it was written, and "/a b" keeps its
  // quotes, so the result can follow another executable on a new command line.
  EXPECT_EQ(serviceArgumentsFromCommand(R"("/z" "--SERVICE" "--data-dir" "/a b")"), R"("--SERVICE" "--data-dir" "/a b")");
  EXPECT_EQ(serviceArgumentsFromCommand(R"("/z" "--other")"), "");
  // Paths compare as the filesystem does: case counts, a trailing
  // separator does not, empty matches nothing.
  EXPECT_FALSE(sameExecutablePath("/opt/Zelvane", "/opt/zelvane"));
  EXPECT_TRUE(sameExecutablePath("/opt/zelvane/", "/opt/zelvane"));
  // The leading blank is trimmed and the "." component dropped before comparing, so "
  // /opt/./zelvane" becomes "/opt/zelvane".
  EXPECT_TRUE(sameExecutablePath(" /opt/./zelvane", "/opt/zelvane"));
  EXPECT_FALSE(sameExecutablePath("", "/opt/zelvane"));
  EXPECT_FALSE(sameExecutablePath("", ""));
  // A number without a name is kept in the text instead of being folded into a plain UNKNOWN, so a
  // diagnostic still shows what was reported.
  EXPECT_EQ(serviceStateName(8), "UNKNOWN_8");
  EXPECT_EQ(serviceStartTypeName(0), "UNKNOWN_0");
}

TEST_F(ServiceManagerTest, UpdateRegisteredService) {
  const std::string staged = dir.sub("stage/zelvane");
  ASSERT_TRUE(base::MakeDirs(dir.sub("stage"), 0755).ok());
  // The staged program is a link to this binary: a path different from the registered one that can
  // still run as the fake child. The later comparison with the staged path holds only because the
  // link is not resolved.
  ASSERT_EQ(::symlink(selfExecutable().c_str(), staged.c_str()), 0);
  // Arguments only, without a program; the update puts the staged path in front of them.
  const std::string args = execCommandLine({"--fake-service", "wait"});
  auto created = createWindowsService(connectWindowsServiceManager(),
                                      defaultServiceRegistration(execCommandLine(child("wait"))));
  ASSERT_TRUE(created.ok());
  const ServiceHandle& h = *created;
  std::vector<std::string> stages;
  // A stage reported with an error is stored with ":FAILED" appended, so the exact lists below
  // check the order of the stages and the success of each.
  StageRecorder rec = [&](const std::string& stage, std::chrono::system_clock::time_point, const base::Error& err,
                          Details) { stages.push_back(stage + (err ? ":FAILED" : "")); };
  auto state = [&] { return h.queryStatus()->State; };
  auto type = [&] { return h.queryConfig()->StartType; };

  // Stopped, no restart: re-pointed, still stopped, start type kept.
  ServiceRegistration r = h.queryConfig().value();
  // The mode is passed as not known, so the "OFF" beside it decides nothing and the start type
  // stays as registered.
  ASSERT_TRUE(updateRegisteredService(h, r, staged, args, false, "OFF", false, rec).ok());
  EXPECT_EQ(state(), kServiceStopped);
  EXPECT_EQ(type(), kServiceDisabled);
  EXPECT_EQ(registeredServiceExecutable().value(), staged);
  EXPECT_THAT(stages, ::testing::ElementsAre("service_update_applied", "service_mode_restore_planned"));

  // Running, no restart: stopped, re-pointed and started again.
  ASSERT_TRUE(h.start().ok());
  stages.clear();
  // The restart argument is false, but the service was running when the update began, and that
  // alone is enough to bring it back up. The update takes r by reference, and the same object is
  // carried from call to call.
  ASSERT_TRUE(updateRegisteredService(h, r, staged, args, false, "OFF", false, rec).ok());
  EXPECT_EQ(state(), kServiceRunning);
  EXPECT_THAT(stages, ::testing::ElementsAre("existing_service_stop_started", "existing_service_stopped",
                                             "service_update_applied", "service_mode_restore_planned",
                                             "updated_service_start_requested", "updated_service_running"));

  // Restart towards a mode: automatic and running; towards "OFF": disabled
  // and left stopped.
  ASSERT_TRUE(updateRegisteredService(h, r, staged, args, true, kModeAlwaysOn, true, rec).ok());
  EXPECT_EQ(state(), kServiceRunning);
  // With modeKnown true the mode now sets the start type: ALWAYS_ON turns the disabled unit into
  // an automatic one.
  EXPECT_EQ(type(), kServiceAutoStart);
  ASSERT_TRUE(updateRegisteredService(h, r, staged, args, true, "OFF", true, rec).ok());
  EXPECT_EQ(state(), kServiceStopped);
  EXPECT_EQ(type(), kServiceDisabled);

  // A drop-in that overrides ExecStart= wins over the file we wrote.
  ASSERT_TRUE(base::MakeDirs(unitFile() + ".d", 0755).ok());
  // The empty ExecStart= clears the command from the main file first. In systemd a second
  // ExecStart= adds to the list instead of replacing it, and a service of this kind may have only
  // one.
  std::ofstream(unitFile() + ".d/50-local.conf") << "[Service]\nExecStart=\nExecStart=/usr/bin/other --service\n";
  stages.clear();
  auto st = updateRegisteredService(h, r, staged, args, false, "OFF", false, rec);
  // The readback uses the command line systemd has loaded, not the file just written, so the
  // drop-in is noticed. The update ends there: no mode is planned and nothing is started, and the
  // new unit file stays for the caller to restore.
  EXPECT_TRUE(base::Is(st.error(), ErrImagePathDidNotUpdate)) << st.error().Text();
  EXPECT_THAT(stages, ::testing::ElementsAre("service_update_applied"));
  EXPECT_EQ(registeredServiceExecutable().value(), "/usr/bin/other");
}

// Checks that the desktop owner can see the service's status but not control it, first through
// polkit's answers and then through the unit file's ownership and mode.
TEST_F(ServiceManagerTest, RightsReadback) {
  auto created = createWindowsService(connectWindowsServiceManager(), defaultServiceRegistration("\"/usr/bin/true\""));
  ASSERT_TRUE(created.ok());
  // The desktop user: another uid than ours, asking through our own
  // process (polkit answers what it is told).
  const std::string owner = "4242";
  auto desktop = platform::polkitSubjectForProcess(static_cast<std::uint32_t>(::getpid())).value();
  desktop.uid = 4242;
  const DiagnosticSubjects subjects = diagnosticSubjects(owner, std::to_string(::geteuid()));
  // Captures anew on each call, since every step below changes either polkit's answer or the file.
  auto check = [&] { return captureServiceSecurity(&*created, subjects, desktop); };

  ServiceSecurityDiagnostic d = check();
  ASSERT_TRUE(d.QuerySucceeded) << d.Error.Message;
  EXPECT_TRUE(verifyServiceControlRights(owner, d).ok());
  // The question put to polkit names the unit, so a rule can be written for this service alone.
  EXPECT_EQ(fake->lastPolkitDetails(kPolkitManageUnits).at("unit"), kServiceUnitName);
  auto user = std::find_if(d.Coverage.begin(), d.Coverage.end(),
                           [](const ServicePrincipalCoverage& c) { return c.Label == "desktopUser"; });
  ASSERT_NE(user, d.Coverage.end());
  EXPECT_TRUE(user->HasQueryStatus);
  EXPECT_FALSE(user->HasStart);

  // A polkit rule lets the owner start and stop.
  platform::PolkitAnswer yes;
  // An authorisation without further details is a standing right to manage the unit, so the
  // readback must be refused.
  yes.authorized = true;
  fake->setPolkitAnswer(kPolkitManageUnits, yes);
  EXPECT_EQ(verifyServiceControlRights(owner, check()).error().Text(),
            "background service: service control readback does not enforce read-only desktop access to service status");
  // A yes from a kept authorisation is an authentication, not a right.
  yes.details["polkit.temporary_authorization_id"] = "tmpauthz7";
  fake->setPolkitAnswer(kPolkitManageUnits, yes);
  d = check();
  EXPECT_TRUE(verifyServiceControlRights(owner, d).ok());
  // The kept authorisation does not fail the check, but it is recorded in the diagnostic.
  EXPECT_TRUE(d.KeptAuthorisation);
  // Back to the empty answer, so that the checks below turn on the unit file alone.
  fake->setPolkitAnswer(kPolkitManageUnits, platform::PolkitAnswer{});

  // An owner who can write the unit file can change the registration.
  ASSERT_EQ(::chown(unitFile().c_str(), 4242, 0), 0);
  EXPECT_FALSE(verifyServiceControlRights(owner, check()).ok());
  // Ownership is put back before the mode is loosened, so that 0666 on its own must be caught: a
  // file anyone can write is also writable by the owner.
  ASSERT_EQ(::chown(unitFile().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(unitFile().c_str(), 0666), 0);
  EXPECT_FALSE(verifyServiceControlRights(owner, check()).ok());
  ASSERT_EQ(::chmod(unitFile().c_str(), 0644), 0);
  EXPECT_TRUE(verifyServiceControlRights(owner, check()).ok());

  // Subjects without the owner.
  EXPECT_EQ(verifyServiceControlRights("5151", check()).error().Text(),
            "background service: service control readback does not contain the desktop owner identity");
  // A missing handle is reported inside the diagnostic as a failed query, so callers can record it
  // like any other result.
  EXPECT_EQ(captureServiceSecurity(nullptr, subjects, desktop).Error.Message,
            "background service: service handle is unavailable");
}

TEST(SafeText, Sanitised) {
  EXPECT_EQ(sanitiseDiagnosticText("  a\n  b\t c  "), "a b c");
  // The secret's value ends at a comma or semicolon: "Token: abc123," loses abc123 but keeps the
  // comma, and "PASSWORD=x;y" keeps ";y". A colon after the name comes out as "=".
  EXPECT_EQ(sanitiseDiagnosticText("failed Token: abc123, then PASSWORD=x;y"),
            "failed Token=[REDACTED], then PASSWORD=[REDACTED];y");
  const std::string cut = sanitiseDiagnosticText(std::string(3000, 'x'));
  // The text is cut to 2048 bytes and an ellipsis is added after the cut. In UTF-8 that is three
  // bytes, so the result is 2051 bytes long.
  EXPECT_EQ(cut.size(), 2048u + 3);
  EXPECT_TRUE(cut.ends_with("\xE2\x80\xA6"));
  EXPECT_EQ(diagnosticErrorMessage({}), "");
  EXPECT_EQ(serviceRights(kGenericAll).size(), 6u);
  EXPECT_TRUE(serviceRights(0x80000000).empty());  // generic read names no right
}

TEST(ProcessIdentity, RootAndOrigin) {
  ProcessIdentityDiagnostic p = captureCurrentProcessIdentity();
  EXPECT_EQ(p.UserSID, std::to_string(::geteuid()));
  EXPECT_EQ(p.Elevated, ::geteuid() == 0);
  if (::geteuid() == 0) {
    // pkexec and sudo leave the caller's uid in these variables. Root reached that way is told as
    // an elevated user (FULL, HIGH), while root without such an origin is told as the system
    // itself (DEFAULT, SYSTEM).
    const bool origin = std::getenv("PKEXEC_UID") || std::getenv("SUDO_UID");
    EXPECT_EQ(p.ElevationType, origin ? "FULL" : "DEFAULT");
    EXPECT_EQ(p.IntegrityLevel, origin ? "HIGH" : "SYSTEM");
  } else {
    EXPECT_EQ(p.ElevationType, "LIMITED");
    EXPECT_EQ(p.IntegrityLevel, "MEDIUM");
  }
  EXPECT_NE(processIdentityDetail(p).JSON.find("\"userSid\""), std::string::npos);
}

// Compares this build with the service. A running service is judged by the version and build in
// the status, a stopped one by the executable described in the snapshot.
TEST(ReleaseIdentity, Cases) {
  Status base = defaultStatus();
  base.CurrentVersion = servermode::kProductVersion;
  base.CurrentBuild = "0123456789abcdef0123456789abcdef01234567";
  WindowsServiceSnapshot n;
  // Picks four fields in a fixed order: overall status, version check, build check, installed
  // version. The get<0> and get<1> below rely on that order.
  auto line = [](const Status& s, const WindowsServiceSnapshot& snap) {
    auto j = backgroundServiceReleaseIdentity(s, snap);
    return std::make_tuple(j["identityStatus"].get<std::string>(), j["versionVerification"].get<std::string>(),
                           j["buildVerification"].get<std::string>(), j["installedVersion"].get<std::string>());
  };
  EXPECT_EQ(std::get<0>(line(base, n)), "NOT_INSTALLED");
  EXPECT_EQ(std::get<1>(line(base, n)), "NOT_APPLICABLE");
  Status running = base;
  running.Installation = "INSTALLED_RUNNING";
  running.ServiceRunning = true;
  running.ServiceVersion = base.CurrentVersion;
  running.ServiceBuild = base.CurrentBuild;
  EXPECT_EQ(line(running, n), std::make_tuple("MATCH", "MATCH", "MATCH", base.CurrentVersion));
  // The build still matches; the differing version alone turns a running service from MATCH into a
  // compatible older one.
  running.ServiceVersion = "0.37.0-older";
  EXPECT_EQ(std::get<0>(line(running, n)), "COMPATIBLE_PREVIOUS_SERVICE");
  Status stopped = base;
  stopped.Installation = "INSTALLED_STOPPED_OR_DISABLED";
  n.QuerySucceeded = true;
  n.Executable.Exists = true;
  // The file's four-part version is matched to the product version, and the latter is what the
  // installedVersion field then shows.
  n.Executable.ProductVersion = "0.38.1.0";
  n.Executable.BuildIdentity = base.CurrentBuild;
  EXPECT_EQ(line(stopped, n), std::make_tuple("MATCH_RUNTIME_NOT_RUNNING", "MATCH", "MATCH", base.CurrentVersion));
  // Without an embedded commit the version can still match, but the status says that the build is
  // unverified.
  n.Executable.BuildIdentity = "";
  EXPECT_EQ(std::get<0>(line(stopped, n)), "VERSION_MATCH_BUILD_UNVERIFIED_RUNTIME_NOT_RUNNING");
  auto j = backgroundServiceReleaseIdentity(stopped, n);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The keys come out in alphabetical order and number 20, so a field added to the export has to
  // be counted here.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 20u);
}

TEST_F(ServiceManagerTest, ExportLines) {
  const std::string out = dir.sub("export.jsonl");
  auto lines = [&] {
    std::vector<std::string> v;
    std::ifstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  };
  // A missing export fails and is not made.
  EXPECT_FALSE(manager->AppendModeChangeDiagnosticExport(out).ok());
  // The append goes only to an export that is already there; a wrong path must not leave a new
  // file behind.
  EXPECT_FALSE(base::Exists(out).value());

  std::ofstream(out) << "{\"first\":1}\n";
  ASSERT_TRUE(manager->AppendModeChangeDiagnosticExport(out).ok());
  auto v = lines();
  // The line already in the file is kept, and two are added: the release identity and the notice
  // that there is no report.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_THAT(v[1], ::testing::HasSubstr("\"name\":\"BackgroundServiceReleaseIdentity\""));
  EXPECT_THAT(v[1], ::testing::HasSubstr("\"serviceExistence\":\"CONFIRMED_ABSENT\""));
  EXPECT_THAT(v[2], ::testing::HasSubstr("No service operation report is available for this application session."));

  ServiceModeDiagnostic r;
  r.CorrelationID = NewModeChangeID();
  r.Operation = "UPDATE";
  r.OperationID = "25p-0123456789ab";
  r.StartedAt = formatJournalTime(std::chrono::system_clock::now());
  r.DesktopExecutable.BuildIdentity = servermode::BuildCommit();
  r.DesktopExecutable.ProductVersion = "0.38.1.0";
  ASSERT_TRUE(writeServiceDiagnosticReport(data(), r).ok());
  std::ofstream(out, std::ios::trunc) << "";
  ASSERT_TRUE(manager->AppendModeChangeDiagnosticExport(out).ok());
  v = lines();
  // The file was emptied first, so these are the two lines of one append: the identity and the
  // report. The report began after the manager's session did, so it is not historical.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_THAT(v[1], ::testing::HasSubstr("\"historical\":false"));
  EXPECT_THAT(v[1], ::testing::HasSubstr("\"operationId\":\"25p-0123456789ab\""));

  // An hour before the session began makes the same report historical. A line announcing this goes
  // in front of it, which brings the count to three.
  r.StartedAt = formatJournalTime(manager->sessionStarted() - std::chrono::hours(1));
  ASSERT_TRUE(writeServiceDiagnosticReport(data(), r).ok());
  std::ofstream(out, std::ios::trunc) << "";
  ASSERT_TRUE(manager->AppendModeChangeDiagnosticExport(out).ok());
  v = lines();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_THAT(v[1], ::testing::HasSubstr("the following report is historical context only."));
  EXPECT_THAT(v[2], ::testing::HasSubstr("\"historical\":true"));
}

}  // namespace
}  // namespace zelvane::hostservice

namespace zelvane::hostservice {
namespace {

// The status stays -1 when the command could not be launched, so a comparison with 0 fails in that
// case too.
struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs the command through the shell, with its error output merged into the result. The pipe is
// read to its end before pclose, so a tool with much output is not cut off; the status is the raw
// wait status, 0 only for a clean exit.
ToolRun runTool(const std::string& command) {
  ToolRun r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// The unit as installed, judged by systemd's own tools: a sandbox rated
// at most 2.0 ("OK") and a unit that verifies clean. The program is one
// that exists (verify refuses a missing ExecStart= file); the data folder
// and the roots name real folders, one of them in /tmp.
TEST(ServiceUnit, SystemdRatesTheSandboxAndVerifiesTheUnit) {
  if (runTool("command -v systemd-analyze").status != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  testing::TempDir dir;
  // The blank in the folder's name is deliberate: it must survive the quoting of the command line
  // and of the unit file.
  ASSERT_TRUE(base::MakeDirs(dir.sub("data dir"), 0700).ok());
  ASSERT_TRUE(base::MakeDirs(dir.sub("media"), 0700).ok());
  ServiceRegistration r = defaultServiceRegistration(
      execCommandLine({selfExecutable(), "--service", "--data-dir", dir.sub("data dir")}));
  r.ServiceStartName = r.Group = "zelvane";
  r.LibraryRoots = {dir.sub("media"), "/srv/films"};
  auto text = renderServiceUnit(r);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_THAT(*text, ::testing::HasSubstr("BindPaths=\"" + dir.sub("data dir") + "\"\n"));
  // The leading "-" tells systemd to ignore a source that does not exist, so a library folder that
  // has gone missing does not keep the service from starting.
  EXPECT_THAT(*text, ::testing::HasSubstr("BindReadOnlyPaths=-" + dir.sub("media") + "\n"));
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("/srv/films")));  // readable as it is
  // Without Restart= systemd leaves a service that has ended down, which is its default.
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("Restart=")));
  // The file has to bear the unit's real name: systemd-analyze takes the name from it, and the
  // line searched for below contains it.
  const std::string unit = dir.sub(kServiceUnitName);
  std::ofstream(unit) << *text;

  // Offline mode rates the file itself and needs no running service manager. The quotes around the
  // path are for the shell.
  ToolRun security = runTool("systemd-analyze security --offline=true --no-pager '" + unit + "'");
  const std::string marker = "Overall exposure level for " + std::string(kServiceUnitName) + ": ";
  const auto at = security.output.find(marker);
  ASSERT_NE(at, std::string::npos) << security.output;
  // stod stops at the first character that is not part of the number, so the rating word after the
  // figure does no harm.
  const double exposure = std::stod(security.output.substr(at + marker.size()));
  EXPECT_LE(exposure, 2.0) << security.output;

  ToolRun verify = runTool("systemd-analyze verify --man=no '" + unit + "'");
  EXPECT_EQ(verify.status, 0) << verify.output;
  // verify can print warnings and still exit with 0, so the output must be empty as well.
  EXPECT_EQ(verify.output, "") << verify.output;

  // A data folder outside /tmp is made writable in place.
  r.BinaryPathName = execCommandLine({selfExecutable(), "--service", "--data-dir", "/home/a/.local/share/zelvane"});
  text = renderServiceUnit(r);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, ::testing::HasSubstr("ReadWritePaths=/home/a/.local/share/zelvane\n"));
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("BindPaths=")));
}

}  // namespace
}  // namespace zelvane::hostservice
