// The program itself as the background service under the fake systemd: its
// unit registered, enabled and started (as "nobody" when we are root), the
// service ready and answering the Manager's status over its control socket,
// a clean stop, and an "OFF" configuration refusing the start; and the
// whole road from the desktop's App to a service running as "nobody" in a
// namespace of the test's own, and back to nothing.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/background_host_manager.h"
#include "app/server_mode_ops.h"
#include "app/testing/fake_window_host.h"
#include "base/context.h"
#include "base/fs.h"
#include "hostservice/identity.h"
#include "hostservice/journal.h"
#include "hostservice/types.h"
#include "hostservice/manager.h"
#include "hostservice/scm.h"
#include "hostservice/library_access.h"
#include "hostservice/staging.h"
#include "hostservice/status.h"
#include "hostservice/test_places_file.h"
#include "hostservice/test_stage_fixture.h"
#include "hostservice/test_support.h"
#include "library/family_views.h"
#include "library/test_support.h"
#include "platform/systemd_unit.h"
#include "platform/testing/fake_logind.h"
#include "platform/testing/fake_systemd.h"
#include "servermode/build_info.h"
#include "testsupport/lan_namespace.h"

#ifndef ZELVANE_PROGRAM
#error "ZELVANE_PROGRAM names the program under test"
#endif
#ifndef ZELVANE_HELPER_PROGRAM
#error "ZELVANE_HELPER_PROGRAM names the stand-in program that reads the test's places"
#endif

namespace zelvane::hostservice {
namespace {

using namespace std::chrono_literals;

// The host's places in dir, beside the fake systemd on the bus: units in
// "units", the fake's state in "state" (where it makes RuntimeDirectory=).
HostPlaces placesBeside(const testing::TempDir& dir, const platform::testing::OpenBus& bus,
                        const std::string& serviceUser) {
  HostPlaces p = testing::placesIn(dir.path);
  p.systemdBus = bus.address;
  p.unitDir = dir.sub("units");
  p.runtimeDir = dir.sub("state/run/zelvane");
  p.serviceUser = serviceUser;
  p.serviceUID.reset();
  EXPECT_TRUE(base::MakeDirs(p.unitDir, 0755).ok());
  EXPECT_TRUE(base::MakeDirs(dir.sub("state"), 0755).ok());
  SetPlacesForTesting(p);
  return p;
}

TEST(ServiceUnderSystemd, RegistersStartsAnswersAndStops) {
  platform::testing::OpenBus bus;
  ASSERT_TRUE(bus.ok());
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);  // the service user walks into it
  const bool root = ::geteuid() == 0;
  struct passwd* nobody = root ? ::getpwnam("nobody") : nullptr;
  if (root) {
    ASSERT_NE(nobody, nullptr);
  }

  const HostPlaces p = placesBeside(dir, bus, root ? "nobody" : std::string(::getpwuid(::geteuid())->pw_name));
  platform::testing::FakeSystemd fake({bus.address, p.unitDir, dir.sub("state")});
  ASSERT_TRUE(fake.ok());

  // The owner's library and configuration, handed to the service user as
  // the library-access grant would.
  const std::string data = dir.sub("data");
  {
    auto svc = library::New(data, library::testServiceOptions());
    ASSERT_TRUE(svc.ok());
    ASSERT_TRUE((*svc)->CreateProfile(library::kTestPassword, dir.sub("recovery.zlvrecovery")).ok());
    (void)(*svc)->Shutdown(base::Context());
  }
  const std::string id = NewModeChangeID();
  ASSERT_TRUE(saveConfig(configForMode(data, currentUserSID(), kModeUnlockAfterRestart, id)).ok());
  ASSERT_TRUE(beginServiceDiagnostic(data, id).ok());
  if (root) {
    ASSERT_EQ(std::system(("chown -R nobody '" + data + "'").c_str()), 0);
  }

  const std::string command =
      platform::execCommandLine({ZELVANE_PROGRAM, "--service", "--data-dir", data});
  auto created = createWindowsService(connectWindowsServiceManager(), defaultServiceRegistration(command));
  ASSERT_TRUE(created.ok()) << created.error().Text();
  const ServiceHandle& h = *created;
  ServiceRegistration r = h.queryConfig().value();
  r.StartType = kServiceAutoStart;
  ASSERT_TRUE(h.changeConfig(r).ok());
  EXPECT_EQ(h.queryConfig()->ServiceStartName, p.serviceUser);
  auto started = h.start();
  ASSERT_TRUE(started.ok()) << started.error().Text() << "\n" << fake.logOf(kServiceUnitName);
  const pid_t pid = fake.mainPID(kServiceUnitName);
  ASSERT_GT(pid, 0);
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
  }

  // The program the build signed carries its version and commit.
  auto identity = captureExecutableIdentityWithTimeout(ZELVANE_PROGRAM, "", true, 30s);
  EXPECT_EQ(identity.SignatureStatus, "VALID");
  EXPECT_EQ(identity.ProductVersion, "0.38.1.0");
  if (servermode::BuildCommit() != "unavailable") {
    EXPECT_EQ(identity.BuildIdentity, servermode::BuildCommit());
  }

  auto manager = Manager::NewManager(data);
  ASSERT_TRUE(manager.ok());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  Status s = (*manager)->Status(ctx);
  cancel();
  EXPECT_EQ(s.Installation, "INSTALLED_RUNNING");
  EXPECT_TRUE(s.ServiceRunning);
  EXPECT_TRUE(s.ModeInEffect);
  EXPECT_EQ(s.Library, "LOCKED");
  EXPECT_TRUE(s.UnlockRequired);
  EXPECT_EQ(s.ServiceVersion, servermode::kProductVersion);
  EXPECT_EQ(s.RegisteredExecutable, ZELVANE_PROGRAM);
  if (servermode::BuildCommit() != "unavailable") {
    EXPECT_EQ(s.ServiceIdentityBasis, "RUNNING_SERVICE_HANDSHAKE");
  }
  EXPECT_EQ(s.ControlChannelError, "") << fake.logOf(kServiceUnitName);

  ASSERT_TRUE(h.stop().ok());
  auto after = h.manager().Query();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->ActiveState, "inactive");
  EXPECT_EQ(after->ExecMainCode, CLD_EXITED);
  EXPECT_EQ(after->ExecMainStatus, 0);

  // "OFF": the service refuses to run, with its own code.
  Config off = configForMode(data, currentUserSID(), kModeOff, id);
  ASSERT_TRUE(saveConfig(off).ok());
  if (root) {
    ASSERT_EQ(std::system(("chown -R nobody '" + data + "'").c_str()), 0);
  }
  auto refused = h.start();
  ASSERT_FALSE(refused.ok());
  const auto* w = base::As<WindowsError>(refused.error());
  ASSERT_NE(w, nullptr) << refused.error().Text();
  EXPECT_EQ(w->code(), kErrServiceSpecific);
  EXPECT_EQ(h.queryStatus()->ServiceSpecificExitCode, 1u);
}


// The available half: in a private LAN, the service authorised over its
// socket unlocks its library and serves the LAN from the real program.
TEST(ServiceUnderSystemd, ServesTheLANOnceAuthorised) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  platform::testing::OpenBus bus;
  ASSERT_TRUE(bus.ok());
  testing::TempDir dir;
  // Only our own uid is mapped in the namespace: the service runs as it.
  const HostPlaces p = placesBeside(dir, bus, std::string(::getpwuid(::geteuid())->pw_name));
  platform::testing::FakeSystemd fake({bus.address, p.unitDir, dir.sub("state")});
  ASSERT_TRUE(fake.ok());

  const std::string data = dir.sub("data");
  base::SecretArray<32> key;
  std::string scope;
  {
    auto svc = library::New(data, library::testServiceOptions());
    ASSERT_TRUE(svc.ok());
    ASSERT_TRUE((*svc)->CreateProfile(library::kTestPassword, dir.sub("recovery.zlvrecovery")).ok());
    auto grant = (*svc)->HostAuthorisation();
    ASSERT_TRUE(grant.ok());
    key = grant->Key.Clone();
    scope = grant->Scope;
    (void)(*svc)->Shutdown(base::Context());
  }
  const std::string id = NewModeChangeID();
  ASSERT_TRUE(saveConfig(configForMode(data, currentUserSID(), kModeUnlockAfterRestart, id)).ok());
  ASSERT_TRUE(beginServiceDiagnostic(data, id).ok());

  const std::string command = platform::execCommandLine({ZELVANE_PROGRAM, "--service", "--data-dir", data});
  auto created = createWindowsService(connectWindowsServiceManager(), defaultServiceRegistration(command));
  ASSERT_TRUE(created.ok()) << created.error().Text();
  // The namespace's own view of its interfaces reaches the service through
  // its unit, as any setting of the service would.
  ASSERT_TRUE(base::MakeDirs(created->unitFilePath() + ".d", 0755).ok());
  {
    std::ofstream dropIn(created->unitFilePath() + ".d/50-lan.conf");
    dropIn << "[Service]\nEnvironment=" << platform::quoteExecArgument(std::string(testsupport::kSysfsRootEnv) + "=" + lan.SysfsRoot()) << "\n";
  }
  auto started = created->start();
  ASSERT_TRUE(started.ok()) << started.error().Text() << "\n" << fake.logOf(kServiceUnitName);

  auto manager = Manager::NewManager(data);
  ASSERT_TRUE(manager.ok());
  CallResult authorised = (*manager)->Authorise(base::Context::Background(), key.view(), scope);
  ASSERT_FALSE(authorised.err) << authorised.err.Text() << "\n" << fake.logOf(kServiceUnitName);
  Status s;
  for (int i = 0; i < 150; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 6s);
    s = (*manager)->Status(ctx);
    cancel();
    if (s.Server == "AVAILABLE") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(s.Installation, "INSTALLED_RUNNING");
  EXPECT_EQ(s.Library, "UNLOCKED");
  EXPECT_EQ(s.Server, "AVAILABLE") << s.LastError << "\n" << fake.logOf(kServiceUnitName);
  EXPECT_EQ(s.Host.State, "Running");
  EXPECT_THAT(s.Host.Addresses, ::testing::Contains(::testing::HasSubstr(lan.LANAddress())));
  ASSERT_TRUE(created->stop().ok());
  EXPECT_EQ(created->manager().Query()->ExecMainStatus, 0);
}


// The desktop user the road's helpers act for.
const std::string kOwner = "4242";

// The whole road, as root, in a network namespace that keeps every user:
// the desktop's App installs the service (its helpers approved by a
// launcher that runs them as root), turns it ALWAYS_ON with a LAN start
// slowed to 8 s, routes a rename to it, locks and unlocks it, hands it a
// Family session, updates it from an older build, turns it off and removes
// it. The service runs as "nobody": only the grants let it read the
// root-owned library. At the end nothing of the service user is left.
TEST(ServiceUnderSystemd, TheWholeRoadFromTheDesktopAsNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helpers and the service user need root";
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  testsupport::LANNamespaceOptions lanOptions;
  lanOptions.KeepUsers = true;
  lanOptions.TimeoutSeconds = 280;
  ZELVANE_IN_LAN_NAMESPACE(lan, lanOptions);
  platform::testing::OpenBus bus;
  ASSERT_TRUE(bus.ok());
  platform::testing::FakeLogind logind(bus.address);
  ASSERT_TRUE(logind.ok());
  testing::TempDir dir;
  HostPlaces p = testing::stagePlacesIn(dir);
  p.systemdBus = bus.address;
  p.unitDir = dir.sub("units");
  p.runtimeDir = dir.sub("state/run/zelvane");
  p.cacheDir = dir.sub("state/cache/zelvane");
  p.serviceUser = "nobody";
  p.serviceUID.reset();
  p.useradd = dir.sub("no-useradd");
  ASSERT_TRUE(base::MakeDirs(p.unitDir, 0755).ok());
  ASSERT_TRUE(base::MakeDirs(dir.sub("state"), 0755).ok());
  // The helpers, run by the launcher, read the same places.
  const std::string placesFile = dir.sub("places");
  p.elevationLauncher = dir.sub("launcher");
  std::ofstream(p.elevationLauncher) << "#!/bin/sh\nexport PKEXEC_UID=" << kOwner << "\nexec \"$@\"\n";
  ASSERT_EQ(::chmod(p.elevationLauncher.c_str(), 0755), 0);
  p.launcherEnvironment = {std::string(testing::kPlacesFileEnv) + "=" + placesFile};
  testing::writePlacesFile(placesFile, p);
  SetPlacesForTesting(p);
  platform::testing::FakeSystemd fake({bus.address, p.unitDir, dir.sub("state")});
  ASSERT_TRUE(fake.ok());

  // The desktop's program: the stand-in, signed by the build, in a
  // root-only folder.
  ASSERT_TRUE(base::MakeDirs(dir.sub("desk"), 0700).ok());
  const std::string desk = dir.sub("desk/zelvane");
  std::filesystem::copy_file(ZELVANE_HELPER_PROGRAM, desk);
  std::filesystem::copy_file(std::string(ZELVANE_HELPER_PROGRAM) + ".sig", desk + ".sig");

  // The root-owned library and one root-owned media folder.
  const std::string data = dir.sub("data");
  const std::string media = dir.sub("media");
  ASSERT_TRUE(base::MakeDirs(media + "/films", 0700).ok());
  ASSERT_EQ(::chmod(media.c_str(), 0700), 0);
  std::ofstream(media + "/films/film.mkv") << "frames";
  ASSERT_EQ(::chmod((media + "/films/film.mkv").c_str(), 0600), 0);

  app::AppOptions o;
  o.dataDir = data;
  o.service = library::testServiceOptions();
  o.watchSession = false;
  o.warmUpHostService = false;
  o.idleTick = std::chrono::hours(1);
  o.backgroundHost = [&desk](const std::string& d) -> std::shared_ptr<app::BackgroundHost> {
    auto m = Manager::NewManagerForOwner(d, kOwner);
    if (!m.ok()) return nullptr;
    (*m)->setDesktopImageForTesting(desk);
    return app::managerBackgroundHost(std::shared_ptr<Manager>(std::move(*m)));
  };
  app::testing::FakeWindowHost window;
  auto application = std::make_unique<app::App>(window, std::move(o));
  app::App& a = *application;
  struct closer {
    std::unique_ptr<app::App>& app;
    ~closer() { app->shutdown(base::Context()); }
  } closeApp{application};
  a.startup(base::Context());
  ASSERT_TRUE(a.CreateProfile(library::kTestPassword, dir.sub("recovery.zlvrecovery")).ok());
  ASSERT_TRUE(a.service()->AddMonitoredFolder(base::Context::Background(), media).ok());
  // The library and the media are the desktop user's, another uid than
  // root's (the desktop runs as root here only to start the fakes).
  ASSERT_EQ(std::system(("chown -R " + kOwner + ":" + kOwner + " '" + data + "' '" + media + "'").c_str()), 0);
  ASSERT_EQ(testing::modeOf(data) & 077, 0u);
  auto readsAsNobody = [&](const std::string& path) {
    const std::string cmd = "setpriv --reuid=" + std::to_string(nobody->pw_uid) + " --regid=" +
                            std::to_string(nobody->pw_gid) + " --clear-groups cat '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  ASSERT_FALSE(readsAsNobody(media + "/films/film.mkv"));
  auto status = [&] {
    auto r = a.GetBackgroundServiceStatus();
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.status;
  };
  auto lastChange = [&](const hostservice::Status& s) {
    return s.LastModeChange ? s.LastModeChange->FinalResult + " " + s.LastModeChange->FailureStage : std::string("none");
  };
  const std::string unitFile = p.unitDir + "/" + kServiceUnitName;

  // Install: staged, registered, nothing running.
  OperationResult r = a.InstallBackgroundService();
  ASSERT_FALSE(r.err) << r.err.Text() << "\n" << fake.logOf(kServiceUnitName);
  EXPECT_EQ(r.status.Installation, "INSTALLED_STOPPED_OR_DISABLED");
  const std::string staged = expectedStagedServiceExecutable(desk).value();
  EXPECT_EQ(r.status.RegisteredExecutable, staged);
  EXPECT_TRUE(readsAsNobody(media + "/films/film.mkv"));

  // What the service needs of the test: its places, the namespace's view
  // of its interfaces, the fake logind and a slow LAN start.
  {
    auto h = openWindowsService(connectWindowsServiceManager());
    ASSERT_TRUE(h.ok()) << h.error().Text();
    ASSERT_TRUE(base::MakeDirs(h->unitFilePath() + ".d", 0755).ok());
    std::ofstream dropIn(h->unitFilePath() + ".d/50-test.conf");
    dropIn << "[Service]\n";
    for (const std::string& e : {std::string(testing::kPlacesFileEnv) + "=" + placesFile,
                                 std::string(testsupport::kSysfsRootEnv) + "=" + lan.SysfsRoot(),
                                 "ZELVANE_TEST_LOGIND_BUS=" + bus.address, std::string("ZELVANE_TEST_LAN_START_DELAY_MS=8000")}) {
      dropIn << "Environment=" << platform::quoteExecArgument(e) << "\n";
    }
    dropIn.close();
    ASSERT_TRUE(h->manager().Reload().ok());
  }

  // ALWAYS_ON: the mode change waits out the slow LAN start and succeeds.
  const auto before = std::chrono::steady_clock::now();
  r = a.SetBackgroundServiceMode("ALWAYS_ON");
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(r.err) << r.err.Text() << "\n" << fake.logOf(kServiceUnitName);
  EXPECT_GE(took, 8s);
  EXPECT_EQ(lastChange(r.status), "SUCCESS ");
  hostservice::Status s = status();
  EXPECT_TRUE(s.ServiceRunning);
  EXPECT_EQ(s.Mode, kModeAlwaysOn);
  EXPECT_EQ(s.Library, "UNLOCKED");
  EXPECT_EQ(s.Server, "AVAILABLE") << s.LastError;
  EXPECT_THAT(s.Host.Addresses, ::testing::Contains(::testing::HasSubstr(lan.LANAddress())));
  const pid_t pid = fake.mainPID(kServiceUnitName);
  ASSERT_GT(pid, 0);
  struct stat proc {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &proc), 0);
  EXPECT_EQ(proc.st_uid, nobody->pw_uid);

  // The service did all that inside its sandbox: no privilege to gain or
  // hold, a mount namespace of its own where only its data folder, runtime
  // and cache folders are writable, the granted root readable.
  const std::string procDir = "/proc/" + std::to_string(pid);
  const std::string procStatus = testing::readText(procDir + "/status");
  EXPECT_THAT(procStatus, ::testing::HasSubstr("NoNewPrivs:\t1\n"));
  EXPECT_THAT(procStatus, ::testing::HasSubstr("CapBnd:\t0000000000000000\n"));
  EXPECT_THAT(procStatus, ::testing::HasSubstr("CapAmb:\t0000000000000000\n"));
  EXPECT_THAT(procStatus, ::testing::HasSubstr("Umask:\t0077\n"));
  // The system-call part, where python3-seccomp can build it.
  if (std::system("/usr/bin/python3 -c 'import seccomp' >/dev/null 2>&1") == 0) {
    EXPECT_THAT(procStatus, ::testing::HasSubstr("Seccomp:\t2\n"));
  } else {
    std::fprintf(stderr, "note: python3-seccomp is missing; the service ran without its system-call filter\n");
  }
  EXPECT_NE(std::filesystem::read_symlink(procDir + "/ns/mnt"), std::filesystem::read_symlink("/proc/self/ns/mnt"));
  const std::string mounts = testing::readText(procDir + "/mountinfo");
  EXPECT_THAT(mounts, ::testing::HasSubstr(" ro,"));
  EXPECT_THAT(mounts, ::testing::HasSubstr("hidepid=invisible,subset=pid"));  // other processes out of sight
  EXPECT_THAT(mounts, ::testing::HasSubstr(" /dev rw,nosuid"));               // a /dev of its own
  EXPECT_THAT(fake.logOf(kServiceUnitName), ::testing::Not(::testing::HasSubstr("stays writable")));
  const std::string unitText = testing::readText(unitFile);
  EXPECT_THAT(unitText, ::testing::HasSubstr("BindPaths=" + data + "\n"));
  EXPECT_THAT(unitText, ::testing::HasSubstr("BindReadOnlyPaths=-" + media + "\n"));
  auto asServiceThere = [&](const std::string& shell) {
    const std::string cmd = "nsenter --target " + std::to_string(pid) + " --mount setpriv --reuid=" +
                            std::to_string(nobody->pw_uid) + " --regid=" + std::to_string(nobody->pw_gid) +
                            " --clear-groups sh -c '" + shell + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  EXPECT_TRUE(asServiceThere("touch " + data + "/sandbox-probe && rm " + data + "/sandbox-probe"));
  EXPECT_TRUE(asServiceThere("touch " + p.runtimeDir + "/probe && rm " + p.runtimeDir + "/probe"));
  EXPECT_TRUE(asServiceThere("cat " + media + "/films/film.mkv"));
  for (const std::string& elsewhere : {dir.path, dir.sub("state"), std::string("/var/tmp"), std::string("/tmp")}) {
    const mode_t was = testing::modeOf(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 01777), 0);  // only the sandbox stands in the way
    EXPECT_FALSE(asServiceThere("touch " + elsewhere + "/sandbox-probe")) << elsewhere;
    EXPECT_FALSE(base::Exists(elsewhere + "/sandbox-probe").value()) << elsewhere;
    ASSERT_EQ(::chmod(elsewhere.c_str(), was), 0);
  }

  // A rename through the App's dispatch reaches the service's server,
  // which refuses it while it runs; the desktop's own server is off, where
  // the same rename would be taken.
  EXPECT_EQ(a.service()->ServerModeStatus().State, "Off");
  app::Args args(1);
  args[0].str = "Den";
  app::Answer renamed = app::bindRenameServerMode(a, args);
  EXPECT_THAT(renamed.err.Text(), ::testing::EndsWith("server mode: already running"));
  EXPECT_THAT(renamed.value, ::testing::HasSubstr("\"state\":\"Running\""));

  // The desktop's lock locks the service; its unlock authorises it again.
  ASSERT_TRUE(a.Lock().ok());
  EXPECT_EQ(status().Library, "LOCKED");
  ASSERT_TRUE(a.Unlock(library::kTestPassword).ok());
  EXPECT_EQ(status().Library, "UNLOCKED");

  // A Family session hands over its own scope.
  ASSERT_TRUE(a.service()->SetFamilyPassword(library::kTestFamilyPassword).ok());
  ASSERT_TRUE(a.Lock().ok());
  ASSERT_TRUE(a.Unlock(library::kTestFamilyPassword).ok());
  r = a.SetBackgroundServiceMode(kModeUnlockAfterRestart);
  ASSERT_FALSE(r.err) << r.err.Text() << "\n" << fake.logOf(kServiceUnitName);
  s = status();
  EXPECT_EQ(s.Mode, kModeUnlockAfterRestart);
  EXPECT_EQ(s.Library, "UNLOCKED");
  EXPECT_EQ(s.Server, "AVAILABLE") << s.LastError;
  ASSERT_TRUE(a.Lock().ok());
  ASSERT_TRUE(a.Unlock(library::kTestPassword).ok());

  // An older build registered and running: the update puts this one back.
  {
    const std::string old = dir.sub("old/zelvane-service");
    ASSERT_TRUE(base::MakeDirs(dir.sub("old"), 0755).ok());
    ASSERT_TRUE(testing::writeSignedProgram(old, "0.38.0.0", 0, "exec '" + staged + "' \"$@\"\n"));
    auto h = openWindowsService(connectWindowsServiceManager()).value();
    ServiceRegistration reg = h.queryConfig().value();
    reg.BinaryPathName = platform::execCommandLine({old, "--service", "--data-dir", data});
    ASSERT_TRUE(h.changeConfig(reg).ok());
    ASSERT_TRUE(h.stop().ok());
    ASSERT_TRUE(h.start().ok()) << fake.logOf(kServiceUnitName);
  }
  ASSERT_TRUE(status().UpdateRequired);
  r = a.UpdateBackgroundService();
  ASSERT_FALSE(r.err) << r.err.Text() << "\n" << fake.logOf(kServiceUnitName);
  s = status();
  EXPECT_FALSE(s.UpdateRequired) << s.LastError;
  EXPECT_EQ(s.RegisteredExecutable, staged);
  EXPECT_EQ(s.ServiceVersion, servermode::kProductVersion);
  EXPECT_TRUE(s.ServiceRunning);

  // OFF, then Remove.
  r = a.SetBackgroundServiceMode(kModeOff);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(status().ServiceRunning);
  ASSERT_EQ(std::system(("rm -rf '" + unitFile + ".d'").c_str()), 0);  // the test's own
  r = a.RemoveBackgroundService();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.status.Installation, "NOT_INSTALLED");
  for (const std::string& path : {unitFile, base::DirName(staged), p.sealPublicKey, base::DirName(p.sealPrivateKey),
                                  polkitHelperActionPath(), p.cacheDir, p.runtimeDir}) {
    EXPECT_FALSE(base::Exists(path).value()) << path;
  }
  EXPECT_FALSE(readsAsNobody(media + "/films/film.mkv"));
  // No entry of the service's uid anywhere in the tree, its ancestors
  // among them.
  for (std::string up = dir.path; up != "/"; up = base::DirName(up)) {
    auto named = servicePathHasAllowedACE(up, nobody->pw_uid);
    EXPECT_FALSE(named.ok() && *named) << up;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path)) {
    if (entry.is_symlink()) continue;
    auto named = servicePathHasAllowedACE(entry.path().string(), nobody->pw_uid);
    EXPECT_FALSE(named.ok() && *named) << entry.path();
  }
  // What the service wrote in the data folder and the desktop keeps is the
  // owner's again.
  struct stat own {};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    ASSERT_EQ(::lstat(entry.path().c_str(), &own), 0);
    EXPECT_NE(own.st_uid, nobody->pw_uid) << entry.path();
  }
}

}  // namespace
}  // namespace zelvane::hostservice
