// The service runtime in this process (start-up rules, status, the media
// roots) and the real service entry in a child process of its own, with
// its own notify socket, a stand-in logind on a private bus and the
// control socket in a temporary runtime folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "hostservice/authorisation.h"
#include "hostservice/manager.h"
#include "hostservice/runtime.h"
#include "hostservice/test_support.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "library/host_authorisation.h"
#include "library/test_support.h"
#include "platform/testing/fake_logind.h"

// A test below starts a child with an environment built by hand, so what this process has in its
// own does not pass to the service.
extern char** environ;

namespace zelvane::hostservice {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A library with a profile, its host authorisation, and the host's files.
struct HostFixture {
  // Leaves on disk what an installed host would have: a profile, a saved configuration, an open
  // diagnostic record and, for the always-on mode, a stored authorisation. The runtime is not
  // created here, so a test can still remove or move a piece first.
  explicit HostFixture(const std::string& mode) {
    testing::usePlacesIn(dir);
    auto svc = library::New(data(), library::testServiceOptions());
    EXPECT_TRUE(svc.ok());
    EXPECT_TRUE((*svc)->CreateProfile(library::kTestPassword, dir.sub("recovery.zlvrecovery")).ok());
    root = dir.sub("media");
    EXPECT_TRUE(base::MakeDirs(root).ok());
    auto grant = (*svc)->HostAuthorisation();
    EXPECT_TRUE(grant.ok());
    // The clone and the copied scope outlive the grant, which ends with this constructor. Tests
    // hand them back later to unlock the library as the desktop would. The library itself is shut
    // down next, so that the runtime under test opens the folder with no other instance on it.
    key = grant->Key.Clone();
    scope = grant->Scope;
    (void)(*svc)->Shutdown(base::Context());
    Config c = configForMode(data(), currentUserSID(), mode, id);
    EXPECT_TRUE(saveConfig(c).ok());
    // The diagnostic record is begun under the same id that the configuration carries, because
    // stages() looks the events up by that id.
    EXPECT_TRUE(beginServiceDiagnostic(data(), id).ok());
    // The other modes get no stored authorisation: with unlock-after-restart the test must see a
    // locked library until it authorises by hand.
    if (mode == kModeAlwaysOn) {
      EXPECT_TRUE(storePersistentAuthorisation(data(), key.view(), scope).ok());
    }
  }
  std::string data() const { return dir.sub("data"); }
  RuntimeOptions options() const {
    RuntimeOptions o;
    o.dataDir = data();
    o.service = library::testServiceOptions();
    return o;
  }
  // Gives each event as stage and result joined by a colon, such as
  // "protected_profile_unlock:SUCCESS". If the events cannot be loaded the list is empty, so an
  // expectation on a stage fails instead of the helper.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    auto events = loadServiceDiagnosticEvents(data(), id);
    if (events.ok()) {
      for (const auto& e : *events) out.push_back(e.Stage + ":" + e.Result);
    }
    return out;
  }
  // Declared first and so destroyed last: the folder outlives the other members. The id at the end
  // has its initialiser here, so it is set before the constructor's body uses it.
  TempDir dir;
  std::string root;
  base::SecretArray<32> key;
  std::string scope;
  const std::string id = "25p-0123456789ab";
};

TEST(Runtime, AlwaysOnUnlocksByItself) {
  HostFixture f(kModeAlwaysOn);
  auto rt = runtimeHost::newRuntime(f.options());
  ASSERT_TRUE(rt.ok()) << rt.error().Text();
  Status s = (*rt)->snapshot();
  EXPECT_EQ(s.Library, "UNLOCKED");
  EXPECT_EQ(s.Installation, "INSTALLED_RUNNING");
  EXPECT_TRUE(s.ServiceRunning);
  EXPECT_TRUE(s.CanRemove);
  EXPECT_FALSE(s.CanInstall);
  // The LAN server's own start waits for server mode: stopped, so not yet
  // available.
  EXPECT_EQ(s.Host.State, "Off");
  EXPECT_EQ(s.Server, "UNAVAILABLE");
  // A superset match: further stages may be recorded, and the order in which these arrive is not
  // checked.
  EXPECT_THAT(f.stages(), ::testing::IsSupersetOf({"service_configuration_read:SUCCESS",
                                                   "profile_write_preflight:SUCCESS",
                                                   "local_control_channel_initialisation:SUCCESS",
                                                   "protected_data_decryption:SUCCESS",
                                                   "protected_profile_unlock:SUCCESS",
                                                   "media_root_access_preflight:SUCCESS"}));
  // A second authorise of an unlocked library changes nothing.
  EXPECT_TRUE((*rt)->authorise(base::Bytes(32, 0), "FULL").ok());
  (*rt)->lock("LocalLockRequest");
  s = (*rt)->snapshot();
  EXPECT_EQ(s.Library, "LOCKED");
  EXPECT_TRUE(s.UnlockRequired);
  (*rt)->close();
}

TEST(Runtime, WhatEachModeAndMissingPieceLeaves) {
  {
    HostFixture f(kModeUnlockAfterRestart);
    auto rt = runtimeHost::newRuntime(f.options());
    ASSERT_TRUE(rt.ok());
    Status s = (*rt)->snapshot();
    EXPECT_EQ(s.Library, "LOCKED");
    EXPECT_TRUE(s.UnlockRequired);
    EXPECT_TRUE((*rt)->authorise(f.key.view(), f.scope).ok());
    EXPECT_EQ((*rt)->snapshot().Library, "UNLOCKED");
  }
  {
    HostFixture f(kModeAlwaysOn);
    // The mode stays always-on while its stored authorisation is gone. The runtime must still come
    // up, so that the desktop can ask it for the status and show the recovery message; a failed
    // start would leave nobody to answer.
    clearPersistentAuthorisation(f.data());
    auto rt = runtimeHost::newRuntime(f.options());
    ASSERT_TRUE(rt.ok());
    Status s = (*rt)->snapshot();
    EXPECT_EQ(s.Library, "ERROR");
    EXPECT_EQ(s.LastError, kMsgAlwaysOnRecovery);
    EXPECT_THAT(f.stages(), ::testing::Contains("protected_data_decryption:FAILED"));
  }
  {
    HostFixture f(kModeOff);
    EXPECT_EQ(runtimeHost::newRuntime(f.options()).error(), ErrDisabledMode);
  }
  {
    // Started for another folder than the one the configuration names.
    HostFixture f(kModeAlwaysOn);
    RuntimeOptions o = f.options();
    // The path reaches data2, a sibling of the data folder, by way of "." and "..". Moving the
    // configuration there makes it readable at the given path while it still names the first
    // folder, so the start gets past the missing-file case and fails on the mismatch.
    o.dataDir = f.data() + "/./../data2";
    ASSERT_TRUE(base::MakeDirs(o.dataDir).ok());
    ASSERT_EQ(::rename((f.data() + "/background-service.json").c_str(), (o.dataDir + "/background-service.json").c_str()), 0);
    EXPECT_EQ(runtimeHost::newRuntime(o).error(), ErrDataDirMismatch);
  }
  {
    HostFixture f(kModeAlwaysOn);
    // The runtime is a temporary and is gone at the end of this statement, so the next attempt
    // does not meet a running one. It shows that the fixture itself is good and that the refusal
    // below comes from the folder.
    EXPECT_EQ(runtimeHost::newRuntime(f.options()).ok(), true);
    RuntimeOptions o = f.options();
    o.dataDir = f.dir.sub("elsewhere");
    EXPECT_FALSE(runtimeHost::newRuntime(o).ok());  // no configuration there
  }
}

TEST(Runtime, TheMediaRootCheck) {
  HostFixture f(kModeUnlockAfterRestart);
  auto svc = library::New(f.data(), library::testServiceOptions());
  ASSERT_TRUE(svc.ok());
  // The hook is a lambda without captures, so what it counts must be static. Both are set again
  // here because statics keep their values when the test is repeated in one process.
  static int wiped;
  static bool left;
  wiped = 0;
  left = false;
  library::SetHostKeyWipeHookForTesting([](base::ByteView buf) {
    ++wiped;
    for (auto b : buf) left = left || b != 0;
  });
  ASSERT_TRUE((*svc)->UnlockHostAuthorisation(f.key.view(), f.scope).ok());
  // The hook is taken out before the refused calls below, so the count covers the one successful
  // unlock.
  library::SetHostKeyWipeHookForTesting(nullptr);
  EXPECT_EQ(wiped, 1);
  EXPECT_FALSE(left);
  // Refused before the library is touched.
  EXPECT_EQ((*svc)->UnlockHostAuthorisation(base::Bytes(31, 1), "FULL").error(), library::ErrInvalidHostAuthorisation);
  // The key has the right length here; the scope alone is refused, since "Full" is not "FULL". The
  // line above does the reverse, with a valid scope and a key one byte short.
  EXPECT_EQ((*svc)->UnlockHostAuthorisation(base::Bytes(32, 1), "Full").error(), library::ErrInvalidHostAuthorisation);
  auto cat = library::ServiceTestAccess::catalogue(**svc);
  auto addRoot = [&](const std::string& path) {
    catalogue::StorageRoot r;
    r.ID = catalogue::NewID();
    r.Path = path;
    r.Active = true;
    ASSERT_TRUE(cat->AddStorageRoot(base::Context(), r).ok());
  };
  const std::string empty = f.dir.sub("empty");
  ASSERT_TRUE(base::MakeDirs(empty).ok());
  addRoot(empty);
  // Neither this folder nor the next is created. They stand for drives that are not plugged in,
  // and the check below passes over them without failing.
  addRoot(f.dir.sub("unplugged"));
  addRoot(f.dir.sub("Unplugged"));  // another folder: paths compare exactly
  // The roots come in the catalogue's order, which their random ids set.
  EXPECT_THAT(*(*svc)->BackgroundServiceAccessPaths(base::Context()),
              ::testing::UnorderedElementsAre(empty, f.dir.sub("unplugged"), f.dir.sub("Unplugged")));
  // The count is of the roots gone through, not of those opened: one exists and two are missing,
  // which gives 3.
  EXPECT_EQ(*verifyServiceMediaRootAccess(**svc), 3);
  // A regular file where a folder should be: the path exists, so it is not skipped as missing, yet
  // it cannot be opened as a folder and the check fails.
  ASSERT_TRUE(base::WriteFileAtomic(f.dir.sub("file"), base::AsBytes(std::string_view("x"))).ok());
  addRoot(f.dir.sub("file"));
  auto failed = verifyServiceMediaRootAccess(**svc);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Text(), ::testing::StartsWith("background service: media root 4 access preflight: "));
  EXPECT_EQ(windowsErrorDetail(failed.error()).Code, 3u);
  (void)(*svc)->Shutdown(base::Context());
}

// The service's library keeps its cast files in the cache folder systemd
// hands the process, not among its data; a relative folder is not taken.
TEST(Runtime, TheServiceProcessKeepsCastFilesInItsCacheFolder) {
  // Remembers a variable's value and puts it back at the end of the test, also when the test stops
  // early. A variable that was not set before is unset again, which is not the same as setting it
  // to an empty text.
  struct restore {
    std::string name;
    std::optional<std::string> was;
    explicit restore(std::string n) : name(std::move(n)) {
      if (const char* v = std::getenv(name.c_str())) was = v;
    }
    ~restore() { was ? (void)::setenv(name.c_str(), was->c_str(), 1) : (void)::unsetenv(name.c_str()); }
  } cache("CACHE_DIRECTORY"), xdg("XDG_CACHE_HOME");
  TempDir dir;
  ::setenv("CACHE_DIRECTORY", dir.path.c_str(), 1);
  ServiceProcessOptions o = libraryServiceProcessOptions();
  EXPECT_EQ(o.runtime.service.cacheDir, dir.path + "/Zelvane");
  EXPECT_TRUE(o.runtime.serverMode);

  ::setenv("XDG_CACHE_HOME", (dir.path + "/xdg").c_str(), 1);
  ::setenv("CACHE_DIRECTORY", "relative", 1);
  // With "relative" refused, the folder falls back to XDG_CACHE_HOME, set just above to a path
  // that differs from the first case, so a value left over from that case would be noticed.
  EXPECT_EQ(libraryServiceProcessOptions().runtime.service.cacheDir, dir.path + "/xdg/Zelvane");
}

TEST(Runtime, WithoutTheServiceManagerTheEntryRefuses) {
  HostFixture f(kModeAlwaysOn);
  ::unsetenv("NOTIFY_SOCKET");
  // The variable is removed first because the tests may themselves run under a service manager
  // that set it. The fixture is complete, so the missing manager is the one thing left to refuse.
  base::Error err = RunWindowsService(f.data());
  ASSERT_TRUE(err);
  EXPECT_EQ(windowsErrorDetail(err).Code, 1063u);
  // A data folder of blanks counts as none given.
  EXPECT_EQ(RunWindowsService("  ").Text(), ErrDataDirRequired.Text());
}

// ---- The service process ----

// The child's side: runs the service entry until SIGTERM.
TEST(HostServiceChild, Run) {
  const char* data = std::getenv("ZELVANE_HOST_CHILD_DATA");
  const char* places = std::getenv("ZELVANE_HOST_CHILD_PLACES");
  const char* bus = std::getenv("ZELVANE_HOST_CHILD_BUS");
  // A plain run of the whole test binary also reaches this test. Without the three variables it
  // skips, since the service entry would otherwise block until a signal came.
  if (!data || !places || !bus) GTEST_SKIP() << "runs only as the child of the service test";
  // The service paths are process-wide and the fixture set them in the parent. The child has to
  // point its own at the same temporary folder, or the two would not meet at the control socket.
  SetPlacesForTesting(testing::placesIn(places));
  ServiceProcessOptions o;
  o.runtime.service = library::testServiceOptions();
  o.logindBus = bus;
  base::Error err = RunWindowsService(data, o);
  if (err) std::fprintf(stderr, "service: %s\n", err.Text().c_str());
  ::_exit(err ? 1 : 0);
}

// What the service tells its manager through NOTIFY_SOCKET.
class NotifySocket {
public:
  // Binds the datagram socket in the constructor, so it exists before the child is started; a
  // message sent before then would have no receiver.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~NotifySocket() { ::close(fd_); }
  // Waits until a message holds the text.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The search is over everything received so far, not just the newest message. A text that came
    // together with others, or before the call, is still found.
    while (seen_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the time left decides whether
      // to wait again or give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // One receive takes one datagram. The line break keeps two messages apart, so the end of one
      // and the start of the next cannot together look like the text sought.
      if (n > 0) seen_.append(buf, static_cast<std::size_t>(n)).append("\n");
    }
    return true;
  }
  const std::string& seen() const { return seen_; }

private:
  std::string path_;
  int fd_ = -1;
  std::string seen_;
};

// Asks up to 300 times with 20 ms between, about 6 seconds plus the calls. After that the last
// status is returned as it is, so the caller's expectation fails and shows the state the service
// stayed in.
Status waitForLibrary(Manager& m, const std::string& want) {
  Status s;
  for (int i = 0; i < 300; ++i) {
    s = m.callStatus({}).status;
    if (s.Library == want) return s;
    std::this_thread::sleep_for(20ms);
  }
  return s;
}

TEST(HostServiceProcess, RunsLocksOnTheOwnersBoundariesAndStops) {
  platform::testing::PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is not available";
  platform::testing::FakeLogind logind(bus.address);
  ASSERT_TRUE(logind.ok());
  HostFixture f(kModeAlwaysOn);
  NotifySocket notify(f.dir.sub("notify.sock"));

  // The child is this same test binary, run with a filter that selects the child's test alone.
  // Without the variable, the kernel's link to the running executable is used.
  const char* self = std::getenv("ZELVANE_TEST_BINARY");
  std::string path = self ? self : "/proc/self/exe";
  std::string filter = "--gtest_filter=HostServiceChild.Run";
  std::vector<std::string> env = {"ZELVANE_HOST_CHILD_DATA=" + f.data(), "ZELVANE_HOST_CHILD_PLACES=" + f.dir.path,
                                  "ZELVANE_HOST_CHILD_BUS=" + bus.address, "NOTIFY_SOCKET=" + f.dir.sub("notify.sock")};
  std::vector<char*> argv{path.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  // The pointers refer into the strings of env, so that vector must not change or go away before
  // the spawn below.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  // An assertion that fails leaves the test early. This guard then kills and collects the child,
  // which would otherwise go on serving after the test.
  struct reaper {
    pid_t pid;
    ~reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } guard{pid};

  // Nothing may be asked over the control socket before the service reports ready; the limit is
  // generous because the child also opens and unlocks the library.
  ASSERT_TRUE(notify.waitFor("READY=1", 30s)) << notify.seen();
  auto manager = Manager::NewManager(f.data());
  ASSERT_TRUE(manager.ok());
  Manager& m = **manager;
  CallResult first = m.callStatus({});
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.status.Library, "UNLOCKED");
  EXPECT_EQ(first.status.Mode, kModeAlwaysOn);
  EXPECT_EQ(first.status.ServiceVersion, std::string(library::kProductVersion));

  // While unlocked the service holds a sleep inhibitor, so it can lock
  // before the machine sleeps.
  for (int i = 0; i < 300 && logind.inhibitCalls() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(logind.inhibitCalls(), 1);

  EXPECT_FALSE(m.callLock({}).err);
  // No polling here, unlike after the bus signals: the lock call returns once the library is
  // locked, so the next status must already show it.
  EXPECT_EQ(m.callStatus({}).status.Library, "LOCKED");
  EXPECT_TRUE(logind.inhibitorReleased(3s));
  static bool keyLeft;
  static int wipes;
  keyLeft = false;
  wipes = 0;
  // This watches the key buffer on the manager's side, in this process; the child has hooks of its
  // own that are not set. Other places that wipe keys report another name and are left out of the
  // count.
  SetKeyWipeHookForTesting([](const char* where, base::ByteView buf) {
    if (std::string_view(where) != "Authorise") return;
    ++wipes;
    for (auto b : buf) keyLeft = keyLeft || b != 0;
  });
  CallResult authorised = m.Authorise({}, f.key.view(), f.scope);
  SetKeyWipeHookForTesting(nullptr);
  ASSERT_FALSE(authorised.err) << authorised.err.Text();
  EXPECT_EQ(authorised.status.Library, "UNLOCKED");
  EXPECT_EQ(wipes, 1);
  EXPECT_FALSE(keyLeft);

  // A signal on the bus gives no answer to wait for, so the status is polled until the lock shows.
  // The authorise after it unlocks the library again for the next boundary.
  logind.emitPrepareForSleep(true);
  EXPECT_EQ(waitForLibrary(m, "LOCKED").Library, "LOCKED");
  ASSERT_FALSE(m.Authorise({}, f.key.view(), f.scope).err);

  // Sessions begun after the service started: another user's lock is not
  // a boundary of the owner's library; the owner's is.
  logind.addSession("6", static_cast<std::uint32_t>(::geteuid()) + 1);
  logind.addSession("5", static_cast<std::uint32_t>(::geteuid()));
  // The service learns of the two sessions through signals. The pause lets it take them in before
  // one of them is locked.
  std::this_thread::sleep_for(200ms);
  logind.emitLockOn("6");
  // That nothing happens cannot be polled for, so the test waits a fixed time and then expects the
  // library to be still unlocked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m.callStatus({}).status.Library, "UNLOCKED");
  logind.emitLockOn("5");
  EXPECT_EQ(waitForLibrary(m, "LOCKED").Library, "LOCKED");
  ASSERT_FALSE(m.Authorise({}, f.key.view(), f.scope).err);
  // The end of the owner's session is a boundary too, even without a lock signal before it.
  logind.removeSession("5");
  EXPECT_EQ(waitForLibrary(m, "LOCKED").Library, "LOCKED");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(notify.waitFor("STOPPING=1", 10s)) << notify.seen();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child has been collected, so its process id may be given to another process. Zero keeps
  // the guard from killing that one.
  guard.pid = 0;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(f.stages(), ::testing::IsSupersetOf({"service_process_launch:SUCCESS",
                                                   "service_handler_start_pending:SUCCESS",
                                                   "service_runtime_initialisation:SUCCESS",
                                                   "service_application_readiness:FAILED"}));
  auto events = loadServiceDiagnosticEvents(f.data(), f.id);
  ASSERT_TRUE(events.ok());
  auto launch = std::find_if(events->begin(), events->end(),
                             [](const ServiceDiagnosticEvent& e) { return e.Stage == "service_process_launch"; });
  ASSERT_NE(launch, events->end());
  EXPECT_EQ(launch->Source, "windows-service");
  EXPECT_EQ(launch->Details.at("serviceAccount").JSON, "\"zelvane\"");
  EXPECT_NE(launch->Details.at("executablePath").JSON, "\"\"");
  // The recorded process id equals that of the spawned child, which shows that the event was
  // written by the service and not by this process.
  EXPECT_EQ(launch->Details.at("processId").Number(), static_cast<double>(pid));

  // A stopped service fails "dial" at once.
  CallResult gone = m.callStatus({});
  const auto* e = base::As<localControlError>(gone.err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->phase(), "dial");
}

}  // namespace
}  // namespace zelvane::hostservice
