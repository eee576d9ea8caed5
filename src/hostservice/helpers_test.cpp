// The install and update helpers and the Manager's operations as root under
// the fake systemd: one table of helper runs with a fault at each step (what
// the journal, the unit, the running state and the stage are after it), the
// reports, a declined install, and the whole road from a desktop whose
// program lies in a user's folder: bootstrap copy, stage, polkit action, a
// disabled unit, then an update from an older build that the new program
// answers.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "childproc/childproc.h"
#include "hostservice/elevation.h"
#include "hostservice/helpers.h"
#include "hostservice/identity.h"
#include "hostservice/library_access.h"
#include "hostservice/manager.h"
#include "hostservice/scm.h"
#include "hostservice/security.h"
#include "hostservice/staging.h"
#include "hostservice/status.h"
#include "hostservice/test_places_file.h"
#include "hostservice/test_stage_fixture.h"
#include "library/service.h"
#include "library/test_support.h"
#include "platform/systemd_unit.h"
#include "platform/testing/fake_service_child.h"
#include "platform/testing/fake_systemd.h"
#include "servermode/build_info.h"

#ifndef ZELVANE_HELPER_PROGRAM
#error "ZELVANE_HELPER_PROGRAM names the stand-in program"
#endif

namespace zelvane::hostservice {
namespace {

using namespace std::chrono_literals;
using platform::testing::selfExecutable;
using testing::modeOf;
using testing::TempDir;

// The desktop user the helpers act for: another uid than root's.
const std::string kOwner = "4242";

class HelperTest : public ::testing::Test {
protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp and the test body is not run, but TearDown still is. It therefore
    // has to cope with a `fake` that was never made.
    if (::geteuid() != 0) GTEST_SKIP() << "the helpers run as root";
    ASSERT_TRUE(bus.ok());
    places = testing::stagePlacesIn(dir);
    places.systemdBus = bus.address;
    places.unitDir = dir.sub("units");
    places.runtimeDir = dir.sub("state/run/zelvane");
    places.serviceUser = "root";
    // Tests that switch the service to "nobody" or to an absent account change the name only, so
    // no fixed uid may stay beside it here.
    places.serviceUID.reset();
    places.useradd = dir.sub("useradd");
    // This useradd notes its arguments and makes no account, so the real account database is never
    // touched and a test can read back the exact command line.
    std::ofstream(places.useradd) << "#!/bin/sh\necho \"$@\" >> '" << dir.sub("useradd.log") << "'\n";
    ::chmod(places.useradd.c_str(), 0755);
    ASSERT_TRUE(base::MakeDirs(places.unitDir, 0755).ok());
    ASSERT_TRUE(base::MakeDirs(dir.sub("state"), 0755).ok());
    ASSERT_TRUE(base::MakeDirs(data(), 0700).ok());
    // Root made the folder, while the helpers act for uid 4242. Handing it over gives the tests
    // the ownership a desktop user's data folder has.
    ASSERT_EQ(::chown(data().c_str(), 4242, 4242), 0);  // the owner's folder
    // Set before the first call that looks up a place. The configuration and journal writes
    // further down, and the helper runs in the tests, all come after it.
    SetPlacesForTesting(places);
    // Built only now because it needs the bus address and the unit and state folders made above.
    fake = std::make_unique<platform::testing::FakeSystemd>(
        platform::testing::FakeSystemdOptions{bus.address, places.unitDir, dir.sub("state")});
    ASSERT_TRUE(fake->ok());
    ASSERT_TRUE(base::MakeDirs(dir.sub("build"), 0755).ok());
    source = dir.sub("build/zelvane");
    // As a service the stand-in reports ready and waits.
    ASSERT_TRUE(testing::writeSignedProgram(source, kExpectedReleaseVersion, 0,
                                            "exec '" + selfExecutable() + "' --fake-service wait\n"));
    setHelperExecutableForTesting(source);
    writeConfig(kModeOff);
    id = NewModeChangeID();
    ASSERT_TRUE(beginServiceDiagnostic(data(), id).ok());
  }
  // The fake goes first, while the folders it works in still exist. The helper program and the
  // elevation timings are process-wide, so they are put back for the tests that follow.
  void TearDown() override {
    fake.reset();
    setHelperExecutableForTesting("");
    setElevationTimingsForTesting({});
  }
  // The name is awkward on purpose: blanks split a command line, and systemd expands %n to the
  // unit name and $HOME from the environment. A path that reaches ExecStart without proper quoting
  // comes back changed, and each comparison with execStart() then fails. Shell commands in these
  // tests put it in single quotes for the same reason.
  std::string data() const { return dir.sub("my data %n $HOME"); }
  std::string unitFile() const { return places.unitDir + "/" + kServiceUnitName; }
  void writeConfig(const std::string& mode) {
    Config c = configForMode(data(), kOwner, mode, "");
    ASSERT_TRUE(saveConfig(c).ok());
  }
  // Asks the staging code for the path instead of spelling it out, so the checks follow its
  // naming. It is worked out from `source`, the program the helpers in this process take as their
  // own.
  std::string staged() const { return expectedStagedServiceExecutable(source).value(); }
  // The first failed stage of the helper's journal, "" when none.
  std::string failedStage(const std::string& source) {
    auto events = loadServiceDiagnosticEvents(data(), id);
    // A text that is no stage name, so a journal that cannot be read fails a comparison with ""
    // instead of passing for a run without failures.
    if (!events.ok()) return "<no journal>";
    // The events come in journal order, so the first match is the step that went wrong; later
    // FAILED entries, such as the closing helper_result, only follow from it. The source is
    // compared too because the service and the desktop may write under the same id.
    for (const auto& e : *events) {
      if (e.Source == source && e.Result == "FAILED") return e.Stage;
    }
    return "";
  }
  // Looks at the stage name alone: any source and any result count, a FAILED one included. An
  // unreadable journal counts as not having the stage.
  bool journalHas(const std::string& stage) {
    auto events = loadServiceDiagnosticEvents(data(), id);
    if (!events.ok()) return false;
    for (const auto& e : *events) {
      if (e.Stage == stage) return true;
    }
    return false;
  }
  // Decodes the registered command line back into words, so a check compares what the service
  // would be started with and not how it was quoted. The list is empty when there is no
  // registration or the line cannot be parsed.
  std::vector<std::string> execStart() {
    auto h = openWindowsService(connectWindowsServiceManager());
    if (!h.ok()) return {};
    auto argv = platform::parseExecCommandLine(h->queryConfig()->BinaryPathName);
    return argv ? *argv : std::vector<std::string>{};
  }
  // A registration made by hand: program and arguments, running or not.
  void registerService(const std::vector<std::string>& argv, bool run, bool enabled = false) {
    // Running and enabled are separate here as in systemd: registerService(argv, true) gives a
    // service that runs now but is disabled for the next boot. A failed ASSERT inside leaves only
    // this function and the calling test carries on, with the failure recorded.
    ServiceRegistration r = defaultServiceRegistration(platform::execCommandLine(argv));
    r.StartType = enabled ? kServiceAutoStart : kServiceDisabled;
    auto h = createWindowsService(connectWindowsServiceManager(), r);
    ASSERT_TRUE(h.ok()) << h.error().Text();
    ASSERT_TRUE(h->changeConfig(r).ok());
    if (run) {
      auto s = h->start();
      ASSERT_TRUE(s.ok()) << s.error().Text() << fake->logOf(kServiceUnitName);
    }
  }
  // 0 means that no registration exists, which lets a table row state "no service" in the same
  // column as the running states.
  std::uint32_t state() {
    auto q = queryWindowsService();
    return q.exists ? q.status.State : 0;
  }
  // Brings the fixture back to its starting point between table rows. The unit and stage go while
  // the row's own places are still set, and the baseline places come back after that. It does not
  // take away access grants or undo edits to files the places name. Rows that grant access must
  // remove the grants first, from the configuration's list, because writeConfig() then saves a new
  // configuration over it.
  void clean() {
    if (auto h = openWindowsService(connectWindowsServiceManager()); h.ok()) {
      (void)h->stop();
      (void)deleteWindowsService(*h);
    }
    (void)removeServiceStage();
    SetPlacesForTesting(places);
    // Some rows let the owner manage units. A left-over yes would make the control readback fail
    // in the rows after them.
    fake->setPolkitAnswer(kPolkitManageUnits, {});
    // A new id gives the next row an empty journal, so failedStage() and journalHas() cannot find
    // what an earlier row wrote.
    id = NewModeChangeID();
    ASSERT_TRUE(beginServiceDiagnostic(data(), id).ok());
    writeConfig(kModeOff);
  }

  // Declared first and so destroyed last: the bus and the fake systemd below use paths inside this
  // folder until they are gone.
  TempDir dir;
  platform::testing::OpenBus bus;
  // Held by pointer because it can be built only after SetUp has made its folders, and because
  // TearDown ends it ahead of the other members.
  std::unique_ptr<platform::testing::FakeSystemd> fake;
  HostPlaces places;
  std::string source;
  std::string id;
};

// Each row prepares a state, runs the install helper once, and compares the first failed stage,
// whether a unit is left, and the row's own check. The rows differ mainly in what existed before:
// a failed fresh install leaves no unit, a failed install over an existing registration leaves the
// old one.
TEST_F(HelperTest, InstallStepsWithFaults) {
  const std::string owner = kOwner;
  // The service as an earlier build would have registered it: the same arguments, but a program
  // outside the staging folder. Its path tells a re-pointed unit from one that was left or
  // restored.
  const std::vector<std::string> oldArgv = {dir.sub("old/zelvane-service"), "--service", "--data-dir", data()};
  ASSERT_TRUE(base::MakeDirs(dir.sub("old"), 0755).ok());
  ASSERT_TRUE(testing::writeSignedProgram(oldArgv[0], "0.38.0.0", 0,
                                          "exec '" + selfExecutable() + "' --fake-service wait\n"));
  // A plain file used as a parent folder makes every creation below it fail with ENOTDIR.
  // Permission bits would not do, since root passes them.
  std::ofstream(dir.sub("afile")) << "x";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string failed;  // the helper's first failed stage; "" for success
    bool unitAfter;
    std::function<void()> check;
  };
  // Returns a setup step that runs later, so it captures `change` by value; the parameter itself
  // is gone by then. Only a copy of the places is changed, which keeps the baseline whole.
  auto withPlaces = [&](std::function<void(HostPlaces&)> change) {
    return [this, change] {
      HostPlaces p = places;
      change(p);
      SetPlacesForTesting(p);
    };
  };
  const Case cases[] = {
      {"a fresh registration", [] {}, "", true,
       [&] {
         // The words are compared one by one with the awkward data folder among them, so the row
         // also shows that the unit file's quoting survives being written and read.
         EXPECT_EQ(execStart(), (std::vector<std::string>{staged(), "--service", "--data-dir", data()}));
         // Installing only registers. Switching the service on is the work of the mode helper or
         // of an update with a mode.
         EXPECT_EQ(registeredServiceStartType().value(), kServiceDisabled);
         EXPECT_EQ(state(), kServiceStopped);
         EXPECT_EQ(loadConfig(data())->ServiceContract, 1);
         // pkexec picks its action by the program path annotated in it, so the action must carry
         // the staged path. auth_admin_keep asks for an administrator and remembers the answer for
         // a short while.
         EXPECT_THAT(testing::readText(polkitHelperActionPath()),
                     ::testing::AllOf(::testing::HasSubstr(">" + staged() + "</annotate>"),
                                      ::testing::HasSubstr("<allow_active>auth_admin_keep</allow_active>")));
         // The public key may be read by everyone, since it only seals. The private key is closed
         // twice, by its own 0600 and by the 0700 of its folder.
         EXPECT_EQ(modeOf(places.sealPublicKey), 0644u);
         EXPECT_EQ(modeOf(places.sealPrivateKey), 0600u);
         EXPECT_EQ(modeOf(base::DirName(places.sealPrivateKey)), 0700u);
         EXPECT_TRUE(journalHas("service_contract_recorded"));
       }},
      {"the account is not a system account",
       [&] { std::ofstream(places.loginDefs, std::ios::trunc) << "SYS_UID_MIN 100\nSYS_UID_MAX 999\n"; },
       "service_account", false,
       [&] { std::ofstream(places.loginDefs, std::ios::trunc) << "SYS_UID_MIN 0\nSYS_UID_MAX 65534\n"; }},
      {"a missing account is made", withPlaces([&](HostPlaces& p) { p.serviceUser = "zelvane-test-absent"; }),
       "service_account", false,
       [&] {
         EXPECT_EQ(testing::readText(dir.sub("useradd.log")),
                   "--system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin zelvane-test-absent\n");
       }},
      {"the program-data folder lies under a file (ENOTDIR)",
       withPlaces([&](HostPlaces& p) { p.programDataDir = dir.sub("afile/zelvane"); }), "service_executable_staging",
       false, [] {}},
      {"the polkit folder lies under a file", withPlaces([&](HostPlaces& p) { p.polkitActionsDir = dir.sub("afile/a"); }),
       "helper_authorisation_action", false, [] {}},
      {"the service manager fails the query", [&] { fake->failCall("LoadUnit", 1); }, "scm_access", false, [] {}},
      {"the reload after writing the unit fails", [&] { fake->failCall("Reload", 1); }, "create_service", false,
       [&] { EXPECT_FALSE(base::Exists(unitFile()).value()); }},
      {"the owner could start the service (readback)",
       [&] {
         // The owner may watch the service and nothing more. With polkit answering yes for
         // managing units the readback finds too much power, and the install has to fail and take
         // its new unit away again.
         platform::PolkitAnswer yes;
         yes.authorized = true;
         fake->setPolkitAnswer(kPolkitManageUnits, yes);
       },
       "service_control_access", false, [] {}},
      {"an existing running registration is re-pointed and started again",
       [&] { registerService(oldArgv, true, true); }, "", true,
       [&] {
         // The old program was running and enabled, so the install has to point the unit at the
         // staged program and leave the new one running. A fresh registration, by contrast, ends
         // stopped and disabled.
         EXPECT_EQ(execStart(), (std::vector<std::string>{staged(), "--service", "--data-dir", data()}));
         EXPECT_EQ(state(), kServiceRunning);
         EXPECT_EQ(registeredServiceStartType().value(), kServiceAutoStart);  // kept
       }},
      {"an existing registration whose readback fails is restored",
       [&] {
         // The same readback fault as above, but over a registration that was there before. This
         // one must be put back and not deleted, which is why the row expects a unit afterwards.
         registerService(oldArgv, false);
         platform::PolkitAnswer yes;
         yes.authorized = true;
         fake->setPolkitAnswer(kPolkitManageUnits, yes);
       },
       "service_control_access", true,
       [&] {
         // Seeing the old argument list shows that the unit was restored, not merely left in place
         // with the new program in it.
         EXPECT_EQ(execStart(), oldArgv);
         EXPECT_TRUE(journalHas("service_staging_rollback"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    base::Error err = RunInstallHelper(data(), owner, id, {});
    // The helper must return an error exactly when the row names a failed stage, so a failure that
    // is journalled but not returned is caught, and so is the reverse.
    EXPECT_EQ(static_cast<bool>(err), !c.failed.empty()) << (err ? err.Text() : "");
    EXPECT_EQ(failedStage(kSourceInstallHelper), c.failed.empty() ? "" : c.failed);
    EXPECT_EQ(queryWindowsService().exists, c.unitAfter);
    // The closing entry is expected on success and on failure alike; a reader of the journal can
    // tell a finished helper from one that was cut short.
    EXPECT_TRUE(journalHas("helper_result"));
    // Runs before clean() takes the evidence away. A row that edited a file must also put it back
    // here: the account row narrows the system range to 100–999, which excludes uid 0, and its
    // check widens it to 0–65534 again. Otherwise every later row would stop at service_account.
    c.check();
    clean();
  }
  // Not elevated, an invalid id, an empty owner: refused with their texts.
  EXPECT_EQ(RunInstallHelper(data(), owner, "25p-bad", {}).Text(),
            "background service: invalid installation operation identifier");
  // The id is a good one here, so the refusal can come only from the empty owner.
  EXPECT_EQ(RunInstallHelper(data(), "", id, {}).Text(), "background service: owner identity is empty");
}

// The update helper works on a registration that is already there, so most rows first register an
// old program and then look at which program, running state and start type are left. Failing rows
// must end with the old service as it was, in both registration and running state.
TEST_F(HelperTest, UpdateStepsWithFaults) {
  const std::string old = dir.sub("old/zelvane-service");
  ASSERT_TRUE(base::MakeDirs(dir.sub("old"), 0755).ok());
  auto oldProgram = [&](const std::string& version) {
    ASSERT_TRUE(testing::writeSignedProgram(old, version, 0, "exec '" + selfExecutable() + "' --fake-service wait\n"));
  };
  const std::vector<std::string> oldArgv = {old, "--service", "--data-dir", data()};
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool restart;
    std::string mode;
    std::string error;  // its start, "" for success
    std::function<void()> check;
  };
  const Case cases[] = {
      {"no service: the stage is removed", [] {}, false, "", "",
       [&] { EXPECT_FALSE(base::Exists(places.programDataDir + "/Service").value()); }},
      {"a newer registered build is never replaced",
       [&] {
         oldProgram("0.38.2.0");
         registerService(oldArgv, true);
       },
       true, "ALWAYS_ON", "background service: refusing to replace a newer staged service with an older portable build",
       [&] {
         // The refusal has to come before the service is touched: restart and ALWAYS_ON were both
         // asked for, and still the newer program is registered and running.
         EXPECT_EQ(execStart(), oldArgv);
         EXPECT_EQ(state(), kServiceRunning);
       }},
      {"a registration for another data folder is refused",
       [&] {
         oldProgram("0.38.0.0");
         // The words are program, --service, --data-dir and folder, so index 3 is the folder,
         // which the check reads to see that the other owner's registration was left alone.
         registerService({old, "--service", "--data-dir", dir.sub("someone else")}, false);
       },
       true, "", "background service: the registered service serves another data folder",
       [&] { EXPECT_EQ(execStart()[3], dir.sub("someone else")); }},
      {"the owner could start the service (readback)",
       [&] {
         oldProgram("0.38.0.0");
         registerService(oldArgv, true);
         platform::PolkitAnswer yes;
         yes.authorized = true;
         fake->setPolkitAnswer(kPolkitManageUnits, yes);
       },
       true, "ALWAYS_ON", "background service: service control readback",
       [&] {
         // The running old service is pointed back at its program and is running after the
         // failure, so a refused update costs the owner no service.
         EXPECT_EQ(failedStage(kSourceStageHelper), "service_control_access");
         EXPECT_EQ(execStart(), oldArgv);
         EXPECT_EQ(state(), kServiceRunning);
       }},
      {"the new program fails to start: the old one is restored and started",
       [&] {
         oldProgram("0.38.0.0");
         registerService(oldArgv, true);
         // Signed and of the expected version, so it gets through staging and fails only when
         // started. That puts the fault after the unit has been re-pointed, where a rollback is
         // needed.
         ASSERT_TRUE(testing::writeSignedProgram(source, kExpectedReleaseVersion, 0, "exit 1\n"));
       },
       true, "ALWAYS_ON", "background service: the service exited",
       [&] {
         EXPECT_EQ(failedStage(kSourceStageHelper), "updated_service_running");
         EXPECT_EQ(execStart(), oldArgv);
         EXPECT_EQ(state(), kServiceRunning);
         EXPECT_TRUE(journalHas("service_staging_rollback"));
         // clean() does not rewrite `source`, and the rows below stage it again; left as it was,
         // the program that exits with 1 would fail them too.
         ASSERT_TRUE(testing::writeSignedProgram(source, kExpectedReleaseVersion, 0,
                                                 "exec '" + selfExecutable() + "' --fake-service wait\n"));
       }},
      {"a stopped older service is re-pointed and started for ALWAYS_ON",
       [&] {
         oldProgram("0.38.0.0");
         registerService(oldArgv, false);
       },
       true, "ALWAYS_ON", "",
       [&] {
         EXPECT_EQ(execStart(), (std::vector<std::string>{staged(), "--service", "--data-dir", data()}));
         EXPECT_EQ(state(), kServiceRunning);
         // It was registered as disabled, so auto start shows that ALWAYS_ON sets the start type
         // as well as starting the service once.
         EXPECT_EQ(registeredServiceStartType().value(), kServiceAutoStart);
         EXPECT_EQ(loadConfig(data())->ServiceContract, 1);
       }},
      {"OFF with the restart flag: stopped and disabled",
       [&] {
         oldProgram("0.38.0.0");
         registerService(oldArgv, true, true);
       },
       true, "OFF", "",
       [&] {
         // The mode wins over the restart flag: restart is true in this row, yet OFF leaves the
         // service stopped and disabled.
         EXPECT_EQ(state(), kServiceStopped);
         EXPECT_EQ(registeredServiceStartType().value(), kServiceDisabled);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    base::Error err = RunUpdateHelper(data(), id, c.restart, c.mode);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      // Only the start of the text is compared, as what follows may carry details of the run.
      EXPECT_THAT(err ? err.Text() : "", ::testing::StartsWith(c.error));
    }
    EXPECT_TRUE(journalHas("helper_result"));
    c.check();
    clean();
  }
}

// Install reports: one table of how an install ended.
TEST_F(HelperTest, InstallAndUpdateReports) {
  // No helper runs here. Each row hands the Manager a stage and an error as a helper would have
  // left them, and looks at the report built from these, the journal and the present state of the
  // service.
  auto m = Manager::NewManagerForOwner(data(), kOwner).value();
  m->setDesktopImageForTesting(source);
  // Collects what the Manager passes to its recorder; after the table the last entry must be the
  // install summary.
  std::vector<std::pair<std::string, diagnostics::Fields>> recorded;
  m->SetDiagnosticRecorder([&](const std::string&, const std::string& name, const diagnostics::Fields& f) {
    recorded.emplace_back(name, f);
  });
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string stage;
    base::Error err;
    std::function<void(const ServiceModeDiagnostic&)> check;
  };
  const Case cases[] = {
      {"success", [] {}, "", {},
       [&](const ServiceModeDiagnostic& r) {
         EXPECT_EQ(r.FinalResult, "SUCCESS");
         EXPECT_EQ(r.FailureStage, "");
         // The test runs as root, so the report has no prompt to speak of, neither granted nor
         // declined.
         EXPECT_EQ(r.ElevationResult, "NOT_REQUIRED_ALREADY_ELEVATED");
         EXPECT_EQ(r.EffectiveMode, "DESKTOP_FOREGROUND_UNCHANGED");
         EXPECT_EQ(r.EvidenceConclusion, "Windows reports the optional service registered; it remains off until the "
                                         "owner selects a background mode.");
         // The marker of a running operation has to be gone once the report is complete.
         EXPECT_FALSE(base::Exists(base::JoinPath(data(), kActiveFileName)).value());
         ASSERT_TRUE(r.ChronologicalTimeline);
         // A timeline line has three fields with two blanks between them: a time without blanks,
         // the stage in small letters and the result in capitals. MatchesRegex compares the whole
         // line, so anything extra fails.
         for (const auto& line : *r.ChronologicalTimeline) EXPECT_THAT(line, ::testing::MatchesRegex("[^ ]+  [a-z_]+  [A-Z_]+"));
       }},
      {"declined", [] {}, "elevation_launch", base::NewError("background service: elevation was cancelled"),
       [](const ServiceModeDiagnostic& r) { EXPECT_EQ(r.ElevationResult, "FAILED_OR_CANCELLED"); }},
      {"access denied with no service", [] {}, "create_service", NewWindowsError(5, "background service: denied"),
       [&](const ServiceModeDiagnostic& r) {
         EXPECT_THAT(r.RecommendedNextFix, ::testing::StartsWith("Correct only the access control"));
         EXPECT_EQ(r.MissingEvidence, "");
         // The message is put together from the stage given, the service state found and the
         // operation's id. With no registration in this row the state reads NOT_INSTALLED.
         EXPECT_EQ(r.UserMessage, "Background Server installation failed at create_service. Windows service state: "
                                  "NOT_INSTALLED. The foreground server was not stopped. Diagnostic ID: " + id + ".");
         // The reason is the error's text without its common prefix: "background service: denied"
         // becomes "denied".
         EXPECT_EQ(r.Reason, "denied");
       }},
      {"no stage and no reason, the service stopped",
       [&] { registerService({source, "--service"}, false); }, "", base::NewError("background service:"),
       [](const ServiceModeDiagnostic& r) {
         // The error was the bare prefix "background service:", so nothing is left for a reason
         // and no stage was given. The advice then falls back to its general text.
         EXPECT_THAT(r.RecommendedNextFix, ::testing::StartsWith("Do not change the service architecture"));
         EXPECT_THAT(r.UserMessage, ::testing::HasSubstr("Windows service state: EXISTS_STOPPED."));
       }},
      {"the helper's clean-up removed the new service",
       [&] {
         // Journals a clean-up as the install helper would. The row shows that the report takes
         // its clean-up result from the journal, as nothing was really removed.
         ServiceDiagnosticEvent e = diagnosticStageEvent(id, kSourceInstallHelper, "install_failure_cleanup",
                                                         std::chrono::system_clock::now(), {}, {});
         ASSERT_TRUE(appendServiceDiagnosticEvent(data(), e).ok());
       },
       "library_access_configuration", base::NewError("background service: grant failed"),
       [](const ServiceModeDiagnostic& r) {
         EXPECT_TRUE(r.CleanupPerformed);
         EXPECT_EQ(r.CleanupResult, "NEW_SERVICE_REMOVED");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the row's setup: beginning a report empties the id's journal, and the
    // last row's setup writes an event that must still be there at completion.
    ASSERT_FALSE(m->beginInstallDiagnostic(id));
    c.setup();
    OperationResult out = m->completeInstallDiagnostic(base::Context::Background(), id, c.stage, c.err);
    // Completing the report must hand the caller's error back unchanged, so the desktop shows the
    // same failure that was recorded.
    EXPECT_EQ(out.err, c.err);
    auto r = loadServiceDiagnosticReport(data());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Operation, "INSTALL");
    EXPECT_EQ(r->FinalResult, c.err ? "FAILED" : "SUCCESS");
    c.check(*r);
    clean();
  }
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.back().first, "InstallDiagnosticSummary");

  // Update: a failure the final state contradicts is a success; a
  // completion for another id leaves the report alone.
  Status s = m->Status(base::Context::Background());
  ASSERT_FALSE(m->beginUpdateDiagnostic(id, s));
  // Builds by hand the state a finished update leaves: a registration at the path this build
  // expects and, below, contract 1 in the configuration. The failure reported later is then
  // contradicted by what is really there.
  registerService({expectedStagedServiceExecutable(runningExecutablePath()).value(), "--service"}, false);
  Config c = configForMode(data(), kOwner, kModeOff, "");
  c.ServiceContract = 1;
  ASSERT_TRUE(saveConfig(c).ok());
  const base::Error other = base::NewError("background service: another operation's failure");
  // The id is not the one the report was begun with. The error comes back as given and the report
  // stays IN_PROGRESS, so a late answer cannot close another operation's report.
  EXPECT_EQ(m->completeUpdateDiagnostic(base::Context::Background(), NewModeChangeID(), "x", other).err, other);
  EXPECT_EQ(loadServiceDiagnosticReport(data())->FinalResult, "IN_PROGRESS");
  // The right id with a failure at a stage in the middle. Because the final state is the wanted
  // one, the error is dropped and the report says SUCCESS, while the journal keeps a stage that
  // tells of the override.
  OperationResult u = m->completeUpdateDiagnostic(base::Context::Background(), id, "updated_service_running",
                                                  base::NewError("background service: transient"));
  EXPECT_FALSE(u.err) << u.err.Text();
  EXPECT_EQ(loadServiceDiagnosticReport(data())->FinalResult, "SUCCESS");
  EXPECT_TRUE(journalHas("final_state_reconciliation_overrode_intermediate_failure"));
}

// A declined prompt ends an install at once and leaves no configuration.
TEST_F(HelperTest, DeclinedInstallEndsAtOnce) {
  HostPlaces p = places;
  p.elevationLauncher = dir.sub("declining-launcher");
  // pkexec exits with 126 when the user dismisses the prompt, so this script stands for a declined
  // elevation without any prompt being shown.
  std::ofstream(p.elevationLauncher) << "#!/bin/sh\nexit 126\n";
  ::chmod(p.elevationLauncher.c_str(), 0755);
  SetPlacesForTesting(p);
  auto m = Manager::NewManagerForOwner(data(), kOwner).value();
  m->setDesktopImageForTesting(source);
  const auto t = std::chrono::steady_clock::now();
  OperationResult out = m->InstallWithOperation(base::Context::Background(), {}, NewModeChangeID());
  // With the prompt declined no helper will ever write a result. The limit catches a Manager that
  // goes on waiting for one.
  EXPECT_LT(std::chrono::steady_clock::now() - t, 10s);
  ASSERT_TRUE(out.err);
  EXPECT_THAT(out.err.Text(), ::testing::StartsWith("background service: elevation was cancelled or failed: "));
  EXPECT_EQ(windowsErrorDetail(out.err).Code, kErrCancelled);
  // SetUp saved a configuration in this folder, so its absence means that the declined install
  // removed it.
  EXPECT_FALSE(base::Exists(base::JoinPath(data(), kConfigFileName)).value());
  auto r = loadServiceDiagnosticReport(data());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->FailureStage, "elevation_launch");
  EXPECT_EQ(r->ElevationResult, "FAILED_OR_CANCELLED");
  EXPECT_EQ(out.status.Installation, "NOT_INSTALLED");
}

// The whole road with the stand-in program as the build, from a desktop
// whose program lies in a user's 0700 folder under umask 077.
TEST_F(HelperTest, DesktopInstallsThenUpdatesAnOlderBuild) {
  // "nobody" merely owns the desktop's folder here; the owner the operations act for is still uid
  // 4242.
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // This process must not name a helper program any more: here the helpers run in child processes,
  // each as the program it was really started from.
  setHelperExecutableForTesting("");
  const std::string home = dir.sub("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const std::string desktop = home + "/zelvane";
  std::filesystem::copy_file(ZELVANE_HELPER_PROGRAM, desktop);
  // The signature lies beside the program as "<name>.sig", so the copy needs its own under the new
  // name.
  std::filesystem::copy_file(std::string(ZELVANE_HELPER_PROGRAM) + ".sig", desktop + ".sig");
  ASSERT_EQ(::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chown(desktop.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  HostPlaces p = places;
  p.elevationLauncher = dir.sub("launcher");
  // Does what pkexec does as far as the helper can tell: it names the calling user in PKEXEC_UID
  // and becomes the given command.
  std::ofstream(p.elevationLauncher) << "#!/bin/sh\nexport PKEXEC_UID=" << kOwner << "\nexec \"$@\"\n";
  ::chmod(p.elevationLauncher.c_str(), 0755);
  const std::string placesFile = dir.sub("places");
  // Places set in this process do not reach a child. The file carries them over, and this variable
  // tells each launched helper where the file is.
  p.launcherEnvironment = {std::string(testing::kPlacesFileEnv) + "=" + placesFile};
  // Written only after the last change to `p`. The desktop child reads its launcher and launcher
  // environment from this file, and so can pass the variable on to the helper it starts.
  testing::writePlacesFile(placesFile, p);
  SetPlacesForTesting(p);
  // The library the service will open.
  ASSERT_EQ(std::system(("rm -rf '" + data() + "'").c_str()), 0);
  {
    auto svc = library::New(data(), library::testServiceOptions());
    ASSERT_TRUE(svc.ok());
    ASSERT_TRUE((*svc)->CreateProfile(library::kTestPassword, dir.sub("recovery.zlvrecovery")).ok());
    (void)(*svc)->Shutdown(base::Context());
  }
  // Root has just created the library's files, so they are given to the owner again before the
  // desktop runs.
  ASSERT_EQ(std::system(("chown -R 4242:4242 '" + data() + "'").c_str()), 0);
  auto runDesktop = [&](std::vector<std::string> args) {
    childproc::Spec spec;
    spec.executable = desktop;
    spec.args = std::move(args);
    spec.env = {"PATH=/usr/bin:/bin", std::string(testing::kPlacesFileEnv) + "=" + placesFile};
    spec.timeout = 170s;
    // The umask belongs to the whole process and is inherited by the child. It is set just around
    // the run and put back at once, or later files of the test would lose their group and other
    // bits.
    const mode_t old = ::umask(077);
    childproc::RunResult run = childproc::Run(base::Context::Background(), spec);
    ::umask(old);
    EXPECT_FALSE(run.err) << run.err.Text() << std::string(run.stderrData.begin(), run.stderrData.end());
    return std::string(run.stdoutData.begin(), run.stdoutData.end());
  };

  const std::string installID = NewModeChangeID();
  EXPECT_EQ(runDesktop({"--desktop", "install", data(), installID, "--owner", kOwner}), "OK\n") << fake->logOf(kServiceUnitName);
  const std::string stagedPath = expectedStagedServiceExecutable(ZELVANE_HELPER_PROGRAM).value();
  EXPECT_EQ(testing::fileDigest(stagedPath), testing::fileDigest(ZELVANE_HELPER_PROGRAM));
  // Creating with 0755 under the umask 077 would give 0700, which a service user other than the
  // owner could not run. The staging has to set the mode itself, on the folder as well.
  EXPECT_EQ(modeOf(stagedPath), 0755u);
  EXPECT_EQ(modeOf(base::DirName(stagedPath)), 0755u);
  EXPECT_EQ(execStart(), (std::vector<std::string>{stagedPath, "--service", "--data-dir", data()}));
  EXPECT_THAT(testing::readText(polkitHelperActionPath()), ::testing::HasSubstr(stagedPath));
  const std::vector<std::string> left = base::ListDir(p.bootstrapDir).value();
  for (const auto& name : left) {
    EXPECT_FALSE(name.starts_with(kBootstrapPrefix)) << name;  // the bootstrap copy is gone
  }
  auto m = Manager::NewManagerForOwner(data(), kOwner).value();
  Status s = m->Status(base::Context::Background());
  EXPECT_EQ(s.Installation, "INSTALLED_STOPPED_OR_DISABLED");
  EXPECT_FALSE(s.UpdateRequired) << s.LastError;
  EXPECT_EQ(loadConfig(data())->ServiceContract, 1);
  ASSERT_TRUE(s.LastModeChange);
  EXPECT_EQ(s.LastModeChange->FinalResult, "SUCCESS");
  // The id given to the desktop is found again in the report, which shows that desktop and helper
  // journalled one and the same operation.
  EXPECT_EQ(s.LastModeChange->CorrelationID, installID);

  // An older build registered and running; the mode restarts the service.
  const std::string old = dir.sub("old/zelvane-service");
  ASSERT_TRUE(base::MakeDirs(dir.sub("old"), 0755).ok());
  ASSERT_TRUE(testing::writeSignedProgram(old, "0.38.0.0", 0, "exec '" + selfExecutable() + "' --fake-service wait\n"));
  auto h = openWindowsService(connectWindowsServiceManager()).value();
  // Starts from the registration the install made and changes only the command line and the start
  // type, so the older build differs from it in nothing else.
  ServiceRegistration r = h.queryConfig().value();
  r.BinaryPathName = platform::execCommandLine({old, "--service", "--data-dir", data()});
  r.StartType = kServiceAutoStart;
  ASSERT_TRUE(h.changeConfig(r).ok());
  // A drop-in beside the unit file gives the service the places variable. The fake systemd starts
  // the service, not the launcher, so it gets the variable in no other way, and a drop-in stays
  // when the update rewrites the unit file itself.
  ASSERT_TRUE(base::MakeDirs(h.unitFilePath() + ".d", 0755).ok());
  std::ofstream(h.unitFilePath() + ".d/50-test.conf")
      << "[Service]\nEnvironment=" << platform::quoteExecArgument(std::string(testing::kPlacesFileEnv) + "=" + placesFile)
      << "\n";
  // systemd goes on using the unit as it last read it, so the changed environment counts only
  // after a reload, which must come before the start.
  ASSERT_TRUE(h.manager().Reload().ok());
  ASSERT_TRUE(h.start().ok());
  Config c = loadConfig(data()).value();
  // The stored mode is one in which the service runs, so the update has to bring it up again after
  // replacing the program.
  c.Mode = kModeUnlockAfterRestart;
  ASSERT_TRUE(saveConfig(c).ok());
  s = m->Status(base::Context::Background());
  ASSERT_TRUE(s.UpdateRequired);

  EXPECT_EQ(runDesktop({"--desktop", "update", data(), "--owner", kOwner}), "OK\n") << fake->logOf(kServiceUnitName);
  // The status now needs an answer from a running service, so the wait gets a limit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  s = m->Status(ctx);
  cancel();
  EXPECT_EQ(s.Installation, "INSTALLED_RUNNING");
  EXPECT_FALSE(s.UpdateRequired) << s.LastError;
  EXPECT_EQ(s.ServiceVersion, servermode::kProductVersion);
  EXPECT_EQ(s.RegisteredExecutable, stagedPath);
  ASSERT_TRUE(s.LastModeChange);
  EXPECT_EQ(s.LastModeChange->Operation, "UPDATE");
  EXPECT_EQ(s.LastModeChange->FinalResult, "SUCCESS");
  (void)h.stop();
}


// The library-access, mode and remove helpers, each with a fault at its
// steps: the result, what the journal says and what is left.
TEST_F(HelperTest, AccessModeAndRemoveHelpersWithFaults) {
  const std::string media = dir.sub("media");
  ASSERT_TRUE(base::MakeDirs(media + "/sub", 0755).ok());
  std::ofstream(media + "/sub/film.mkv") << "x";
  const std::vector<std::string> argv = {source, "--service", "--data-dir", data()};
  const uid_t service = serviceUID().value();
  // Asks for an access entry that names the service's uid, not whether that uid could read. The
  // service user is root here and could read everything without a grant.
  auto granted = [&](const std::string& path) { return servicePathHasAllowedACE(path, service).value(); };
  // Every event as "stage:RESULT" in journal order, so a row can demand the exact course of a run
  // and not just that a stage occurs.
  auto journalStages = [&] {
    std::vector<std::string> out;
    const std::vector<ServiceDiagnosticEvent> events = loadServiceDiagnosticEvents(data(), id).value();
    for (const auto& e : events) out.push_back(e.Stage + ":" + e.Result);
    return out;
  };

  struct AccessCase {
    const char* name;
    std::function<void()> setup;
    std::string error;  // its start, "" for success
    std::function<void()> check;
  };
  const AccessCase access[] = {
      {"the data folder and a root are granted and recorded", [&] { registerService(argv, false); }, "",
       [&] {
         const Config c = loadConfig(data()).value();
         // A set, because several grants may share a class and the row only asks which kinds were
         // made.
         std::set<std::string> classes;
         for (const auto& g : c.ManagedAccess) classes.insert(g.Class);
         // Root, the service user here, passes every ancestor already.
         EXPECT_EQ(classes, (std::set<std::string>{kGrantProfileData, kGrantMediaLibraryRoot}));
         // The grant was asked for `media` alone; finding it on the nested file shows that it
         // reaches what already lies below the root.
         EXPECT_TRUE(granted(media + "/sub/film.mkv"));
         EXPECT_TRUE(granted(data()));
       }},
      {"no service: refused before any grant", [] {}, "background service: the service is not registered",
       [&] {
         // The whole journal is compared: between the validation and the failed result there is no
         // entry for a grant, so the refusal came first.
         EXPECT_EQ(journalStages(), (std::vector<std::string>{"helper_received_command:SUCCESS",
                                                               "library_access_request_validation:SUCCESS",
                                                               "helper_result:FAILED"}));
         EXPECT_FALSE(granted(media));
       }},
      {"the unit runs as another user",
       [&] {
         // The unit is written while the places name "nobody", then the places go back to root.
         // The helper therefore finds a unit whose user is not the one it expects.
         HostPlaces p = places;
         p.serviceUser = "nobody";
         SetPlacesForTesting(p);
         registerService(argv, false);
         SetPlacesForTesting(places);
       },
       "background service: registered service identity does not match the required virtual account",
       [&] { EXPECT_FALSE(granted(media)); }},
      {"the configuration names another data folder",
       [&] {
         registerService(argv, false);
         Config c = configForMode(data(), kOwner, kModeOff, "");
         c.DataDir = dir.sub("elsewhere");
         const std::string text = encodeConfig(c).value();
         // Written directly because saveConfig() is given nothing but the configuration, whose
         // folder is the wrong one here. The file has to lie in data() while naming another place.
         ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(data(), kConfigFileName),
                                           base::ByteView(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
                                           0600)
                         .ok());
         // The file gets the owner's uid, so that the folder it names is the only thing wrong with
         // it.
         ASSERT_EQ(::chown(base::JoinPath(data(), kConfigFileName).c_str(), 4242, 4242), 0);
       },
       "background service: library-access configuration targets a different data directory",
       [&] { EXPECT_FALSE(granted(media)); }},
      {"a root given relative", [&] { registerService(argv, false); }, "background service: library access root 1 of 1",
       [] {}},
  };
  for (const AccessCase& c : access) {
    SCOPED_TRACE(c.name);
    c.setup();
    // One row needs a path that is not absolute. It is picked by its name, as all the others pass
    // the same media folder.
    const bool relative = std::string(c.name) == "a root given relative";
    base::Error err = RunLibraryAccessHelper(data(), id, {relative ? std::string("media") : media});
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_THAT(err ? err.Text() : "", ::testing::StartsWith(c.error));
    }
    // Three outcomes: a good row has no failed stage, the relative root already fails the request
    // validation, and the remaining rows pass validation and first show a failure in
    // helper_result.
    EXPECT_EQ(failedStage(kSourceLibraryAccessHelper), c.error.empty() ? "" : relative ? "library_access_request_validation" : "helper_result");
    c.check();
    (void)removeManagedServiceAccess(loadConfig(data()).value().ManagedAccess);
    clean();
  }
  EXPECT_EQ(RunLibraryAccessHelper(data(), "25p-bad", {}).Text(),
            "background service: invalid library-access operation identifier");

  struct ModeCase {
    const char* name;
    std::function<void()> setup;
    std::string mode;
    std::string error;
    // The state 0 stands for no service, and the start type is then not compared.
    std::uint32_t state, startType;
    std::function<void()> check;
  };
  const ModeCase modes[] = {
      {"AUTOMATIC on a stopped, disabled service", [&] { registerService(argv, false); }, " automatic ", "",
       kServiceRunning, kServiceAutoStart,
       [&] {
         // The mode was given as " automatic ", so blanks around the word and small letters are
         // accepted.
         EXPECT_TRUE(journalHas("scm_reached_running"));
         EXPECT_TRUE(granted(data()));  // the runtime access reconciled
         EXPECT_FALSE(loadConfig(data())->ManagedAccess.empty());
       }},
      {"OFF on a running, enabled service", [&] { registerService(argv, true, true); }, "Off", "", kServiceStopped,
       kServiceDisabled, [&] { EXPECT_TRUE(journalHas("service_stop_and_scm_transition")); }},
      {"a configuration mode is no helper mode", [&] { registerService(argv, true, true); }, "ALWAYS_ON",
       "background service: invalid elevated service mode", kServiceRunning, kServiceAutoStart, [] {}},
      {"the service fails to start: the registration goes back",
       [&] {
         // Registered as stopped, and the script written next exits with 3 as soon as it is
         // started. The fault thus comes after the start type was changed, and the row expects the
         // service disabled again.
         registerService({dir.sub("failing"), "--service"}, false);
         std::ofstream(dir.sub("failing")) << "#!/bin/sh\nexit 3\n";
         ::chmod(dir.sub("failing").c_str(), 0755);
       },
       "AUTOMATIC", "background service:", kServiceStopped, kServiceDisabled,
       [&] {
         EXPECT_EQ(failedStage(kSourceModeHelper), "service_start_request");
         EXPECT_TRUE(journalHas("service_mode_rollback"));
       }},
      {"the enable fails after the stop: running again as before",
       [&] {
         registerService(argv, true, true);
         // The injected fault hits the disabling, when the service has already been stopped. The
         // rollback must start it again, not just restore the registration.
         fake->failCall("DisableUnitFiles", 1);
       },
       "OFF", "DisableUnitFiles: injected failure", kServiceRunning, kServiceAutoStart,
       [&] { EXPECT_TRUE(journalHas("service_mode_rollback")); }},
      {"no service", [] {}, "OFF", "background service: the service is not registered", 0, 0, [] {}},
  };
  for (const ModeCase& c : modes) {
    SCOPED_TRACE(c.name);
    c.setup();
    base::Error err = RunModeHelper(data(), id, c.mode);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_THAT(err ? err.Text() : "", ::testing::StartsWith(c.error));
    }
    EXPECT_EQ(state(), c.state);
    if (c.state != 0) {
      EXPECT_EQ(registeredServiceStartType().value(), c.startType);
    }
    EXPECT_TRUE(journalHas("helper_result"));
    c.check();
    (void)removeManagedServiceAccess(loadConfig(data()).value().ManagedAccess);
    clean();
  }
  EXPECT_EQ(RunModeHelper(data(), "25p-bad", "OFF").Text(), "background service: invalid service-mode operation identifier");
}

// The installed service's whole life through the helpers: install, access,
// on, off, then removal leaves no unit, stage, sealing pair, polkit action,
// service folder or entry of the service's uid; without a unit, removal
// takes only the grants.
TEST_F(HelperTest, RemoveTakesAwayEverythingTheHelpersMade) {
  const std::string media = dir.sub("media");
  ASSERT_TRUE(base::MakeDirs(media + "/sub", 0755).ok());
  std::ofstream(media + "/sub/film.mkv") << "x";
  const uid_t service = serviceUID().value();
  // The order matters: the access helper refuses to work without a registration, so the install
  // comes first. ASSERT_FALSE on an error means that there was none.
  ASSERT_FALSE(RunInstallHelper(data(), kOwner, id, {media}));
  ASSERT_FALSE(RunLibraryAccessHelper(data(), id, {media}));
  ASSERT_FALSE(RunModeHelper(data(), id, "AUTOMATIC"));
  ASSERT_EQ(state(), kServiceRunning);
  ASSERT_TRUE(base::MakeDirs(places.cacheDir + "/thumbs", 0700).ok());
  ASSERT_TRUE(base::MakeDirs(places.runtimeDir, 0700).ok());
  // Makes sure that each thing exists beforehand; otherwise its absence after the removal would
  // prove nothing.
  for (const std::string& path : {places.sealPublicKey, places.sealPrivateKey, polkitHelperActionPath(), staged()}) {
    ASSERT_TRUE(base::Exists(path).value()) << path;
  }
  const std::vector<ManagedAccessGrant> grants = loadConfig(data())->ManagedAccess;
  ASSERT_FALSE(grants.empty());
  // Kept to compare byte for byte afterwards: the removal takes the grants off the files but does
  // not edit the configuration.
  const std::string configBefore = testing::readText(base::JoinPath(data(), kConfigFileName));

  base::Error err = RunRemoveHelper(data());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(queryWindowsService().exists);
  EXPECT_FALSE(base::Exists(unitFile()).value());
  // For the private key the folder is looked at, not the file, since the folder was made for it
  // and has to go too.
  for (const std::string& path : {places.sealPublicKey, base::DirName(places.sealPrivateKey), polkitHelperActionPath(),
                                  places.programDataDir + "/Service", places.cacheDir, places.runtimeDir}) {
    EXPECT_FALSE(base::Exists(path).value()) << path;
  }
  for (const std::string& path : {data(), media, media + "/sub", media + "/sub/film.mkv"}) {
    EXPECT_FALSE(servicePathHasAllowedACE(path, service).value()) << path;
  }
  EXPECT_EQ(testing::readText(base::JoinPath(data(), kConfigFileName)), configBefore);  // left as found

  // No unit: only the grants go; the stage stays.
  clean();
  // Puts a stage in place without a unit, to show that the second removal leaves it alone.
  ASSERT_TRUE(stageCurrentServiceExecutable(source).err == base::Error());
  // The grants are recorded in the configuration as they are made, as the access helper would do
  // it.
  ASSERT_TRUE(grantServiceReadPathsTracked({media}, LibraryAccessOptions::recordingInConfig(data(), kOwner)).ok());
  ASSERT_TRUE(servicePathHasAllowedACE(media, service).value());
  EXPECT_FALSE(RunRemoveHelper(data()));
  EXPECT_FALSE(servicePathHasAllowedACE(media + "/sub/film.mkv", service).value());
  EXPECT_TRUE(base::Exists(staged()).value());
}

// The desktop's removal answers once the helper has ended, with its failure
// when it fails: the unit going first is not the end of a removal.
TEST_F(HelperTest, RemovalWaitsForTheHelpersEnd) {
  ASSERT_TRUE(stageCurrentServiceExecutable(source).err == base::Error());
  HostPlaces p = places;
  p.elevationLauncher = dir.sub("slow-failing-launcher");
  // The launcher hands over to a "helper" (a process of another name) that
  // is not done until a second later, and then fails.
  std::ofstream(p.elevationLauncher) << "#!/bin/sh\nexec /bin/sh -c 'sleep 1; exit 3' removal-helper\n";
  ::chmod(p.elevationLauncher.c_str(), 0755);
  SetPlacesForTesting(p);
  auto m = Manager::NewManagerForOwner(data(), kOwner).value();
  m->setDesktopImageForTesting(source);
  const auto t = std::chrono::steady_clock::now();
  OperationResult out = m->Remove(base::Context::Background());
  // No unit is registered in this test, so a removal that only watched for the unit to go would
  // answer at once. Taking a full second means that it waited for the helper's process.
  EXPECT_GE(std::chrono::steady_clock::now() - t, 1s);
  ASSERT_TRUE(out.err);
  // The 3 is the script's own exit status, carried through to the desktop's message.
  EXPECT_THAT(out.err.Text(), ::testing::HasSubstr("the removal helper failed with exit status 3"));
  EXPECT_EQ(out.status.Installation, "REMOVE_ERROR");
}

// As the service's user "nobody": only the grants let it read a root-owned
// library, and removal takes that away again, from every entry.
TEST_F(HelperTest, OnlyTheGrantsLetTheServiceUserRead) {
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  HostPlaces p = places;
  p.serviceUser = "nobody";
  SetPlacesForTesting(p);
  const std::string media = dir.sub("media");
  // Folder 0700 and file 0600, both root's: ordinary permission bits give "nobody" nothing, so any
  // later reading is due to the grants. The modes are set again by chmod to be exact whatever the
  // umask.
  ASSERT_TRUE(base::MakeDirs(media + "/sub", 0700).ok());
  ::chmod(media.c_str(), 0700);
  std::ofstream(media + "/sub/film.mkv") << "frames";
  ::chmod((media + "/sub/film.mkv").c_str(), 0600);
  // Registered after the places were changed, so the unit's user is "nobody" as well and the
  // access helper's identity check passes.
  registerService({source, "--service", "--data-dir", data()}, false);
  // Lets the kernel decide by really reading as that uid and gid. The supplementary groups are
  // cleared, since root's would otherwise stay and could open the file by another way.
  auto readsAsNobody = [&](const std::string& path) {
    const std::string cmd = "setpriv --reuid=" + std::to_string(nobody->pw_uid) + " --regid=" +
                            std::to_string(nobody->pw_gid) + " --clear-groups cat '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  ASSERT_FALSE(readsAsNobody(media + "/sub/film.mkv"));
  base::Error err = RunLibraryAccessHelper(data(), id, {media});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(readsAsNobody(media + "/sub/film.mkv"));
  // The data folder belongs to uid 4242 and was made 0700, so this read needs a grant on the
  // folder as well as on the file.
  EXPECT_TRUE(readsAsNobody(base::JoinPath(data(), kConfigFileName)));

  err = RunRemoveHelper(data());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(readsAsNobody(media + "/sub/film.mkv"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path)) {
    // On Linux a symbolic link has no access list of its own, so a query would tell about its
    // target instead.
    if (entry.is_symlink()) continue;
    auto named = servicePathHasAllowedACE(entry.path().string(), nobody->pw_uid);
    // Fails only when the lookup worked and found an entry; something whose list cannot be read is
    // passed over.
    EXPECT_FALSE(named.ok() && *named) << entry.path();
  }
  SetPlacesForTesting(places);
}

// Mode changes from the desktop's side, one table of faults: the helper
// runs through the launcher as the stand-in program, the service is a
// stand-in that reports ready to the service manager but never answers on
// the socket (so only the cases that need no answer are here).
TEST_F(HelperTest, ModeChangeFaults) {
  const std::string desk = dir.sub("build/desk");
  std::filesystem::copy_file(ZELVANE_HELPER_PROGRAM, desk);
  std::filesystem::copy_file(std::string(ZELVANE_HELPER_PROGRAM) + ".sig", desk + ".sig");
  const std::string placesFile = dir.sub("places");
  // Writes the launcher, the places file and this process's own places together, so the desktop
  // side and the helper it launches agree. The declining variant never reaches a helper.
  auto launcher = [&](bool declines) {
    HostPlaces p = places;
    p.elevationLauncher = dir.sub(declines ? "declining-launcher" : "launcher");
    std::ofstream(p.elevationLauncher, std::ios::trunc)
        << (declines ? "#!/bin/sh\nexit 126\n" : "#!/bin/sh\nexport PKEXEC_UID=" + kOwner + "\nexec \"$@\"\n");
    ::chmod(p.elevationLauncher.c_str(), 0755);
    p.launcherEnvironment = {std::string(testing::kPlacesFileEnv) + "=" + placesFile};
    testing::writePlacesFile(placesFile, p);
    SetPlacesForTesting(p);
  };
  // The registration this build expects, its program a stand-in service.
  const std::string program = expectedStagedServiceExecutable(runningExecutablePath()).value();
  // Leaves what a finished install and access run would: the program at the expected path,
  // contract 1 and the recorded runtime grants. One flag sets both running and enabled, as a
  // switched-on service has both.
  auto install = [&](bool running) {
    ASSERT_TRUE(base::MakeDirs(base::DirName(program), 0755).ok());
    std::ofstream(program, std::ios::trunc) << "#!/bin/sh\nexec '" << selfExecutable() << "' --fake-service wait\n";
    ::chmod(program.c_str(), 0755);
    registerService({program, "--service", "--data-dir", data()}, running, running);
    ASSERT_TRUE(recordServiceContract(data(), 1).ok());
    ASSERT_TRUE(grantServiceRuntimeAccess(data(), LibraryAccessOptions::recordingInConfig(data(), kOwner)).ok());
  };
  // What the service journals, written once the report is begun (which
  // empties the journal of the id).
  std::vector<std::pair<std::string, bool>> serviceEvents;
  // Only queues the event. The loop writes the queue after it has begun the report, and empties it
  // so that no row inherits another's events.
  auto serviceJournal = [&](const std::string& stage, bool ok) { serviceEvents.emplace_back(stage, ok); };
  auto writeServiceEvent = [&](const std::string& stage, bool ok) {
    ServiceDiagnosticEvent e = diagnosticStageEvent(id, kSourceService, stage, std::chrono::system_clock::now(), {},
                                                    ok ? base::Error() : base::NewError("bind: address in use"));
    ASSERT_TRUE(appendServiceDiagnosticEvent(data(), e).ok());
  };
  const std::vector<unsigned char> key(32, 7);
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string mode;
    std::string error;  // its start
    std::string stage;  // the report's failure stage, "" for success
    std::uint32_t state;
    std::function<void(const ServiceModeDiagnostic&)> check;
  };
  const Case cases[] = {
      {"a declined prompt, and the clean-up's prompt declined too",
       [&] {
         launcher(true);
         install(false);
       },
       kModeUnlockAfterRestart, "background service: service-mode approval was cancelled or failed: ",
       "elevated_service_mode_transition", kServiceStopped,
       [&](const ServiceModeDiagnostic& r) {
         EXPECT_TRUE(r.CleanupPerformed);
         EXPECT_THAT(r.CleanupResult,
                     ::testing::StartsWith("PARTIAL_FAILURE: background service: service-mode approval was cancelled"));
         // Both prompts were declined, so no helper changed anything, and still the stored mode
         // goes back to OFF. The clean-up counts as performed but is reported as a partial
         // failure.
         EXPECT_EQ(r.EffectiveMode, kModeOff);
         EXPECT_EQ(loadConfig(data())->Mode, kModeOff);
       }},
      {"the service never answers: turned off again",
       [&] {
         launcher(false);
         install(false);
       },
       kModeUnlockAfterRestart, "background service: local control", "local_control_channel_readiness",
       kServiceStopped,
       [&](const ServiceModeDiagnostic& r) {
         EXPECT_EQ(r.CleanupResult, "SUCCESS");
         EXPECT_EQ(r.EffectiveMode, kModeOff);
         EXPECT_EQ(registeredServiceStartType().value(), kServiceDisabled);
         EXPECT_THAT(r.UserMessage, ::testing::StartsWith("Background Server could not be started. Windows service state: "));
         EXPECT_THAT(r.EventLogCorrelation, ::testing::HasSubstr(kServiceUnitName));
         // The hint for searching the system log names the unit and the exact span between the
         // report's start and completion times.
         EXPECT_THAT(r.EventLogCorrelation, ::testing::HasSubstr(r.StartedAt + " through " + r.CompletedAt));
       }},
      {"the socket fails after the service journalled its readiness: the mode stays",
       [&] {
         launcher(false);
         install(false);
         serviceJournal("service_application_readiness", true);
       },
       kModeUnlockAfterRestart, "background service: local control", "local_control_channel_readiness",
       kServiceRunning,
       [&](const ServiceModeDiagnostic& r) {
         // The service's own word that it is ready outweighs the silent socket: the operation is
         // reported as failed, but the service is not turned off. The change must also not stay
         // pending, so the flag and the id are cleared.
         EXPECT_FALSE(r.CleanupPerformed);
         EXPECT_EQ(r.EffectiveMode, kModeUnlockAfterRestart);
         const Config c = loadConfig(data()).value();
         EXPECT_EQ(c.Mode, kModeUnlockAfterRestart);
         EXPECT_FALSE(c.TransitionPending);
         EXPECT_EQ(c.ServiceModeChangeID, "");
       }},
      {"the service's listener failed: its stage is the report's",
       [&] {
         launcher(false);
         install(false);
         serviceJournal("network_listener_initialisation", false);
       },
       kModeUnlockAfterRestart, "", "network_listener_initialisation", kServiceStopped,
       [&](const ServiceModeDiagnostic& r) {
         // The desktop itself only sees that nobody answers. The failed stage in the service's
         // journal says more, so the report takes its stage and reason from there.
         EXPECT_EQ(r.Reason, "bind: address in use");
         EXPECT_EQ(r.RecommendedNextFix,
                   "Correct the reported bind/interface/port failure while retaining the existing listener architecture.");
       }},
      {"a lower-case off is no mode", [&] { install(true); }, "off", "background service: invalid operating mode",
       "mode_transition_plan", kServiceRunning,
       [&](const ServiceModeDiagnostic& r) {
         // The desktop's modes are exact words, unlike the helper's, which takes "Off" too. The
         // refusal comes while planning, so the running service is left alone and there is nothing
         // to clean up.
         EXPECT_FALSE(r.CleanupPerformed);
         EXPECT_EQ(r.Reason, "invalid operating mode");
       }},
      {"OFF on a running service",
       [&] {
         launcher(false);
         install(true);
       },
       kModeOff, "", "", kServiceStopped,
       [&](const ServiceModeDiagnostic& r) {
         EXPECT_EQ(r.UserMessage, "");
         EXPECT_FALSE(r.FailureSnapshotCaptured);
         EXPECT_EQ(r.EvidenceConclusion,
                   "The requested service mode completed and Zelvane reported application readiness.");
         EXPECT_EQ(registeredServiceStartType().value(), kServiceDisabled);
         EXPECT_FALSE(base::Exists(base::JoinPath(data(), kActiveFileName)).value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto m = Manager::NewManagerForOwner(data(), kOwner).value();
    m->setDesktopImageForTesting(desk);
    // The order is fixed: begin the report, which empties the journal, then write the service's
    // events, then change the mode, which reads them.
    ASSERT_FALSE(m->BeginModeChangeDiagnostic(id, c.mode));
    for (const auto& [stage, ok] : serviceEvents) writeServiceEvent(stage, ok);
    serviceEvents.clear();
    // In several rows the service never answers, and this limit ends the wait for it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 6s);
    OperationResult out = m->SetModeWithOperation(ctx, id, c.mode, key, "FULL", {});
    cancel();
    // Success is told by the empty stage and not by the empty error text. The listener row fails
    // with "" as its expected start, which every text matches, so there only the stage is
    // compared.
    if (c.stage.empty()) {
      EXPECT_FALSE(out.err) << out.err.Text();
    } else {
      ASSERT_TRUE(out.err);
      EXPECT_THAT(out.err.Text(), ::testing::StartsWith(c.error));
    }
    EXPECT_EQ(state(), c.state);
    auto r = loadServiceDiagnosticReport(data());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->FinalResult, c.stage.empty() ? "SUCCESS" : "FAILED");
    EXPECT_EQ(r->FailureStage, c.stage);
    ASSERT_TRUE(out.status.LastModeChange);
    EXPECT_EQ(out.status.LastModeChange->CorrelationID, id);
    c.check(*r);
    SetPlacesForTesting(places);
    (void)removeManagedServiceAccess(loadConfig(data()).value().ManagedAccess);
    clean();
  }

  // A failure at one of the desktop's own stages, then its fallback: a
  // mismatched request leaves the report begun; another id's fallback only
  // journals.
  auto m = Manager::NewManagerForOwner(data(), kOwner).value();
  m->setDesktopImageForTesting(desk);
  ASSERT_FALSE(m->BeginModeChangeDiagnostic(id, kModeAlwaysOn));
  const base::Error stopped = base::NewError("background service: the foreground server did not stop");
  // The report was begun for the always-on mode and this call names OFF. The mismatch is refused
  // and the report stays open, so that the right call below can still complete it.
  EXPECT_EQ(m->CompleteModeChangeDiagnosticFailure(base::Context::Background(), id, kModeOff, "desktop_server_shutdown",
                                                   stopped)
                .err.Text(),
            "background service: diagnostic report does not match the requested mode change");
  EXPECT_EQ(loadServiceDiagnosticReport(data())->FinalResult, "IN_PROGRESS");
  OperationResult failed = m->CompleteModeChangeDiagnosticFailure(base::Context::Background(), id, kModeAlwaysOn,
                                                                  "desktop_server_shutdown", stopped);
  EXPECT_EQ(failed.err, stopped);
  // A fallback under another id must not mark this report, which the next line checks; the same
  // call with the right id then does.
  m->RecordDesktopFallback(NewModeChangeID(), std::chrono::system_clock::now(), {});
  EXPECT_FALSE(loadServiceDiagnosticReport(data())->FallbackAttempted);
  m->RecordDesktopFallback(id, std::chrono::system_clock::now(), {});
  auto r = loadServiceDiagnosticReport(data()).value();
  EXPECT_EQ(r.FailureStage, "desktop_server_shutdown");
  // The failure lay in the desktop's own shutdown step, so there was no service change to undo.
  EXPECT_FALSE(r.CleanupPerformed);
  EXPECT_TRUE(r.FallbackAttempted && r.FallbackSucceeded);
  EXPECT_EQ(r.EffectiveMode, "DESKTOP_SERVER");
  EXPECT_THAT(r.UserMessage, ::testing::EndsWith(". The foreground server was restored."));
  EXPECT_TRUE(journalHas("desktop_fallback"));
}

// A remove helper killed after the grants, before the unit, finishes the
// removal when it runs again.
TEST(HostRemoveChild, KilledAfterGrants) {
  const char* data = std::getenv("ZELVANE_REMOVE_DATA");
  if (!data || !testing::usePlacesFileIfNamed()) GTEST_SKIP() << "run by RemoveKilledAfterGrantsFinishesOnRerun";
  // SIGKILL cannot be caught, so nothing after this step runs, no destructor or rollback either,
  // as in a crash. Should the step never come, the process ends with status 3, which the parent
  // tells apart from the signal.
  testhooks::SetRemoveStepHook([](const char* step) {
    if (std::string(step) == "grants_removed") ::kill(::getpid(), SIGKILL);
  });
  (void)RunRemoveHelper(data);
  ::_exit(3);
}

TEST_F(HelperTest, RemoveKilledAfterGrantsFinishesOnRerun) {
  const std::string media = dir.sub("media");
  ASSERT_TRUE(base::MakeDirs(media, 0755).ok());
  const uid_t service = serviceUID().value();
  ASSERT_FALSE(RunInstallHelper(data(), kOwner, id, {media}));
  ASSERT_TRUE(servicePathHasAllowedACE(media, service).value());
  const std::string placesFile = dir.sub("places");
  // The child is a process of its own and takes the places from this file. Through the bus address
  // in it, it reaches the fake systemd that the parent keeps running.
  testing::writePlacesFile(placesFile, places);
  childproc::Spec spec;
  // Starts this same test binary again, limited to the one child test, which skips itself unless
  // the two variables below are set.
  spec.executable = selfExecutable();
  spec.args = {"--gtest_filter=HostRemoveChild.KilledAfterGrants"};
  spec.env = {"ZELVANE_REMOVE_DATA=" + data(), std::string(testing::kPlacesFileEnv) + "=" + placesFile};
  spec.timeout = 60s;
  childproc::RunResult run = childproc::Run(base::Context::Background(), spec);
  const auto* ended = base::As<childproc::ExitError>(run.err);
  // A null here means that the child did not end with a failure status or signal at all, for
  // instance because its test was skipped; its error output then says why.
  ASSERT_NE(ended, nullptr) << std::string(run.stderrData.begin(), run.stderrData.end());
  EXPECT_EQ(ended->signal(), SIGKILL);
  // Pins down where the run was cut: the grants are gone while the unit is still registered.
  // Without this the second run might have nothing left to prove.
  EXPECT_FALSE(servicePathHasAllowedACE(media, service).value());
  EXPECT_TRUE(queryWindowsService().exists);  // cut short before the unit

  // The second run starts from a half-removed state, with no grants left on the media folder, and
  // must still carry on to the unit, the stage and the key.
  base::Error err = RunRemoveHelper(data());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(queryWindowsService().exists);
  EXPECT_FALSE(base::Exists(places.programDataDir + "/Service").value());
  EXPECT_FALSE(base::Exists(places.sealPublicKey).value());
}

}  // namespace
}  // namespace zelvane::hostservice
