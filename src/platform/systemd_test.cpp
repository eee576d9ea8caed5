/*
 * Tests the unit-file helpers as plain functions, then SystemdManager and the polkit call against
 * a fake systemd on a private bus. The fixture gives each test its own unit and state folders, and
 * the services it starts are this same test executable run with --fake-service. A test writes a
 * unit file, reloads when an earlier version may already be loaded, drives the manager and checks
 * both the job's result and the state Query() reports.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/systemd_manager.h"
#include "platform/systemd_unit.h"
#include "platform/testing/fake_service_child.h"
#include "platform/testing/fake_systemd.h"

namespace zelvane::platform {
namespace {

// The initializer runs before main, so a process started with --fake-service meets this call
// before any test can run. The value itself is not used.
[[maybe_unused]] const bool kChildMode = testing::runFakeServiceChildIfAsked();

std::string self() { return testing::selfExecutable(); }

// Each row is checked in both directions. "%" and "$" are doubled because systemd would otherwise
// expand them. Control characters and the stray byte 0xff become \x escapes, while valid UTF-8
// stays as it is, and an empty argument survives as "".
TEST(ExecCommand, QuotesAndReadsBack) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"/usr/bin/zelvane", "--service"}, R"("/usr/bin/zelvane" "--service")"},
      {{"/opt/a b/z", ""}, R"("/opt/a b/z" "")"},
      {{"/x", "100%", "$HOME"}, R"("/x" "100%%" "$$HOME")"},
      {{"/x", "a\"b\\c"}, R"("/x" "a\"b\\c")"},
      {{"/x", "line\nnext\ttab"}, R"("/x" "line\x0anext\x09tab")"},
      {{"/x", "\xc3\xa9t\xc3\xa9", "\xff"}, "\"/x\" \"\xc3\xa9t\xc3\xa9\" \"\\xff\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execCommandLine(c.argv), c.line);
    auto back = parseExecCommandLine(c.line);
    ASSERT_TRUE(back.has_value()) << c.line;
    EXPECT_EQ(*back, c.argv) << c.line;
  }
}

TEST(ExecCommand, ReadsSystemdForms) {
  struct Case {
    std::string line;
    std::optional<std::vector<std::string>> argv;
  } cases[] = {
      {"/bin/echo a  'b c' d\"e f\"g", std::vector<std::string>{"/bin/echo", "a", "b c", "de fg"}},
      {"-/bin/true \\x41\\101\\u00e9\\s", std::vector<std::string>{"/bin/true", "AA\xc3\xa9 "}},
      {":/bin/echo $HOME", std::vector<std::string>{"/bin/echo", "$HOME"}},
      {"/bin/echo $HOME", std::nullopt},    // an expansion we did not write
      {"/bin/echo %h", std::nullopt},       // a specifier
      {"/bin/echo \"open", std::nullopt},   // dangling quote
      {"/bin/echo \\q", std::nullopt},      // unknown escape
      {"@/bin/echo name", std::nullopt},    // another argv[0]
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseExecCommandLine(c.line), c.argv) << c.line;
  // With false as the second argument "$$" stays doubled, the form in which systemd reports
  // ExecStart.
  EXPECT_EQ(*parseExecCommandLine(R"("/x" "$$a")", false), (std::vector<std::string>{"/x", "$$a"}));
}

// Drop-ins are merged in name order after the main file. A repeated list setting appends, and an
// empty assignment clears what came before.
TEST(UnitFile, DropInsOverrideAndReset) {
  char dir[] = "/tmp/zelvane-unit-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string d = dir;
  std::ofstream(d + "/a.service") << "[Unit]\nDescription=One\n# note\n[Service]\nExecStart=/bin/a \\\n  --x\n"
                                     "Environment=A=1\n";
  ::mkdir((d + "/a.service.d").c_str(), 0755);
  // Written before 10-a.conf, so the test would notice if creation order decided instead of the
  // name.
  std::ofstream(d + "/a.service.d/20-b.conf") << "[Service]\nExecStart=\nExecStart=/bin/b\n";
  std::ofstream(d + "/a.service.d/10-a.conf") << "[Service]\nExecStart=/bin/skipped\nEnvironment=B=2\n";
  auto u = loadUnitWithDropIns(d, "a.service");
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->last("Unit", "Description"), "One");
  // 10-a adds /bin/skipped to the main file's command, then the empty ExecStart= in 20-b clears
  // both and leaves /bin/b. Environment is not reset, so its two values add up.
  EXPECT_EQ(*u->values("Service", "ExecStart"), std::vector<std::string>{"/bin/b"});
  EXPECT_EQ(*u->values("Service", "Environment"), (std::vector<std::string>{"A=1", "B=2"}));
  UnitSettings s;
  EXPECT_TRUE(parseUnitText("[Service]\nExecStart=/bin/a \\\n  --x\n", s).ok());
  // The backslash and newline turn into one space. With the space before them and the two that
  // indent the next line, that makes four.
  EXPECT_EQ(s.last("Service", "ExecStart"), "/bin/a    --x");
  EXPECT_FALSE(parseUnitText("no section=1\n", s).ok());
  EXPECT_FALSE(loadUnitWithDropIns(d, "missing.service").ok());
  std::system(("rm -rf " + d).c_str());
  // Bytes other than letters and digits are written as an underscore and two hex digits: "-" is
  // 0x2d and "." is 0x2e.
  EXPECT_EQ(unitObjectPath("zelvane-host.service"), "/org/freedesktop/systemd1/unit/zelvane_2dhost_2eservice");
}

// Owns the private bus, the temporary folders and the fake manager. bus is declared first, so it
// is also destroyed last.
class FakeSystemdTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok());
    char dir[] = "/tmp/zelvane-fakesd-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    root = dir;
    ::mkdir((root + "/units").c_str(), 0755);
    ::mkdir((root + "/state").c_str(), 0755);
    fake = std::make_unique<testing::FakeSystemd>(
        testing::FakeSystemdOptions{bus.address, root + "/units", root + "/state"});
    ASSERT_TRUE(fake->ok());
  }
  void TearDown() override {
    // The fake goes before the folders it was given are deleted.
    fake.reset();
    std::system(("rm -rf " + root).c_str());
  }
  void writeUnit(const std::string& body, const std::string& name = "t.service") {
    std::ofstream(root + "/units/" + name) << body;
  }
  // The short stop timeout keeps the test of a service that ignores SIGTERM quick, and that test
  // measures against it.
  std::string serviceUnit(const std::string& how, const std::string& type = "notify") {
    return "[Unit]\nDescription=Test\n[Service]\nType=" + type + "\nExecStart=" +
           execCommandLine({self(), "--fake-service", how}) + "\nTimeoutStartSec=5s\nTimeoutStopSec=500ms\n";
  }

  testing::OpenBus bus;
  std::string root;
  std::unique_ptr<testing::FakeSystemd> fake;
};

// Follows one service through inactive, active and inactive again, and checks the arguments and
// environment its process received.
TEST_F(FakeSystemdTest, StartsUntilReadyAndStops) {
  const std::string envFile = root + "/state/env";
  writeUnit("[Service]\nType=notify\nRuntimeDirectory=zr\nCacheDirectory=zc\nExecStart=" +
            execCommandLine({self(), "--fake-service", "env", envFile, "100%", "$x", "a b"}) + "\n");
  SystemdManager m(bus.address, "t.service");
  auto before = m.Query();
  ASSERT_TRUE(before.ok()) << before.error().Text();
  EXPECT_EQ(before->LoadState, "loaded");
  EXPECT_EQ(before->ActiveState, "inactive");
  ASSERT_EQ(before->ExecStart.size(), 1u);
  EXPECT_EQ(before->ExecStart[0].back(), "a b");
  // Index 5 is "$x", after the executable, --fake-service, env, the file and "100%".
  // execCommandLine() doubled the dollar sign, and the loaded unit still shows it doubled.
  EXPECT_EQ(before->ExecStart[0][5], "$$x");  // expanded only when it runs

  auto job = m.Start(std::chrono::seconds(10));
  ASSERT_TRUE(job.ok()) << job.error().Text();
  EXPECT_EQ(*job, "done");
  auto running = m.Query();
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->ActiveState, "active");
  EXPECT_GT(running->MainPID, 0u);
  // The service leads a process group of its own, separate from the test's.
  EXPECT_EQ(::getpgid(static_cast<pid_t>(running->MainPID)), static_cast<pid_t>(running->MainPID));
  std::ifstream envIn(envFile);
  // The newline in front lets the first variable match "\n" plus its key like the others, so a key
  // cannot match in the middle of another name.
  const std::string env = "\n" + std::string((std::istreambuf_iterator<char>(envIn)), std::istreambuf_iterator<char>());
  for (const char* key : {"PATH=", "LANG=", "HOME=", "INVOCATION_ID=", "NOTIFY_SOCKET=@", "RUNTIME_DIRECTORY=",
                          "CACHE_DIRECTORY="}) {
    EXPECT_NE(env.find(std::string("\n") + key), std::string::npos) << key << " in " << env;
  }
  // By the time the process runs, "%%" and "$$" are single again and "a b" is still one argument.
  EXPECT_NE(env.find("ARGS|100%|$x|a b\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("ZELVANE_TEST_BINARY"), std::string::npos);  // nothing of ours

  auto stopped = m.Stop(std::chrono::seconds(10));
  ASSERT_TRUE(stopped.ok()) << stopped.error().Text();
  EXPECT_EQ(*stopped, "done");
  auto after = m.Query();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->ActiveState, "inactive");
  // With CLD_KILLED the status is a signal number; with CLD_EXITED, as in the next test, it is the
  // exit code.
  EXPECT_EQ(after->ExecMainCode, CLD_KILLED);
  EXPECT_EQ(after->ExecMainStatus, SIGTERM);
}

TEST_F(FakeSystemdTest, ExitAndTimeoutsFail) {
  SystemdManager m(bus.address, "t.service");
  writeUnit("[Service]\nType=notify\nExecStart=" + execCommandLine({self(), "--fake-service", "exit", "3"}) + "\n");
  auto job = m.Start(std::chrono::seconds(10));
  ASSERT_TRUE(job.ok()) << job.error().Text();
  // The call went through and the job failed, so the Result is ok and holds "failed".
  EXPECT_EQ(*job, "failed");
  auto s = m.Query();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ActiveState, "failed");
  EXPECT_EQ(s->ExecMainCode, CLD_EXITED);
  EXPECT_EQ(s->ExecMainStatus, 3);

  // READY held past TimeoutStartSec=.
  writeUnit("[Service]\nType=notify\nTimeoutStartSec=300ms\nExecStart=" +
            execCommandLine({self(), "--fake-service", "wait"}) + "\n");
  // The unit is already loaded from the first file, so the new text counts only after a reload.
  ASSERT_TRUE(m.Reload().ok());
  // Readiness is held for 5 s against a start timeout of 300 ms. The 10 s wait is longer than
  // both, so "timeout" is the job's own result and not runJob() giving up.
  fake->delayReady(std::chrono::seconds(5));
  job = m.Start(std::chrono::seconds(10));
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(*job, "timeout");
  // Cleared so that the next start is not held back as well.
  fake->delayReady(std::chrono::milliseconds(0));

  // A service that ignores SIGTERM is killed at TimeoutStopSec=.
  writeUnit(serviceUnit("ignore-term"));
  ASSERT_TRUE(m.Reload().ok());
  ASSERT_EQ(*m.Start(std::chrono::seconds(10)), "done");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(*m.Stop(std::chrono::seconds(10)), "done");
  // A little under the 500 ms of TimeoutStopSec=, to leave room for timer slack. A quicker stop
  // would mean that SIGTERM had ended the service.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
  EXPECT_EQ(m.Query()->ExecMainStatus, SIGKILL);
}

// A missing unit is an ordinary state to Query() but an error to Start(), and a masked one behaves
// the same way.
TEST_F(FakeSystemdTest, MaskedMissingAndInjectedFailures) {
  SystemdManager m(bus.address, "t.service");
  auto none = m.Query();
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_EQ(none->LoadState, "not-found");
  auto start = m.Start(std::chrono::seconds(2));
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(base::As<BusCallError>(start.error())->name(), "org.freedesktop.systemd1.NoSuchUnit");

  // A link to /dev/null in place of the unit file is how systemd masks a unit.
  ASSERT_EQ(::symlink("/dev/null", (root + "/units/t.service").c_str()), 0);
  ASSERT_TRUE(m.Reload().ok());
  EXPECT_EQ(m.Query()->LoadState, "masked");
  start = m.Start(std::chrono::seconds(2));
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(base::As<BusCallError>(start.error())->name(), "org.freedesktop.systemd1.UnitMasked");
  EXPECT_FALSE(m.Enable().ok());

  ::unlink((root + "/units/t.service").c_str());
  writeUnit(serviceUnit("wait"));
  ASSERT_TRUE(m.Reload().ok());
  ASSERT_TRUE(m.Enable().ok());
  EXPECT_EQ(m.Query()->UnitFileState, "enabled");
  ASSERT_TRUE(m.Disable().ok());
  EXPECT_EQ(m.Query()->UnitFileState, "disabled");
  // The 2 picks the second StartUnit from here: the next Start() succeeds and the one after it is
  // denied.
  fake->failCall("StartUnit", 2, "org.freedesktop.DBus.Error.AccessDenied");
  ASSERT_EQ(*m.Start(std::chrono::seconds(10)), "done");  // already active: the job ends at once
  auto denied = m.Start(std::chrono::seconds(10));
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(base::As<BusCallError>(denied.error())->name(), "org.freedesktop.DBus.Error.AccessDenied");
  // The denied start left the running service alone, so there is still something to stop.
  EXPECT_EQ(*m.Stop(std::chrono::seconds(10)), "done");
}

// Sends a real subject, this process, through the call and checks that details arrive intact in
// both directions.
TEST_F(FakeSystemdTest, PolkitAnswersWhatItIsTold) {
  PolkitAnswer yes;
  yes.authorized = true;
  yes.details["polkit.temporary_authorization_id"] = "tmpauthz1";
  fake->setPolkitAnswer("org.freedesktop.systemd1.manage-units", yes);
  auto subject = polkitSubjectForProcess(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(subject.ok()) << subject.error().Text();
  EXPECT_EQ(subject->uid, static_cast<std::int32_t>(::getuid()));
  auto a = polkitCheckAuthorization(bus.address, *subject, "org.freedesktop.systemd1.manage-units",
                                    {{"unit", "t.service"}, {"verb", "start"}});
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_TRUE(a->authorized);
  EXPECT_EQ(a->details["polkit.temporary_authorization_id"], "tmpauthz1");
  EXPECT_EQ(fake->lastPolkitDetails("org.freedesktop.systemd1.manage-units")["unit"], "t.service");
  // No answer was set for this action, and the fake then reports it as not authorized rather than
  // failing the call.
  auto no = polkitCheckAuthorization(bus.address, *subject, "org.freedesktop.systemd1.manage-unit-files", {});
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(no->authorized);
}

}  // namespace
}  // namespace zelvane::platform
