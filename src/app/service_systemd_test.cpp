// The program itself as the background service under the fake systemd: its
// unit registered, enabled and started (as "nobody" when we are root), the
// service ready and answering the Manager's status over its control socket,
// a clean stop, and an "OFF" configuration refusing the start.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/fs.h"
#include "hostservice/identity.h"
#include "hostservice/journal.h"
#include "hostservice/types.h"
#include "hostservice/manager.h"
#include "hostservice/scm.h"
#include "hostservice/test_support.h"
#include "library/test_support.h"
#include "platform/systemd_unit.h"
#include "platform/testing/fake_systemd.h"
#include "servermode/build_info.h"
#include "testsupport/lan_namespace.h"

#ifndef ZELVANE_PROGRAM
#error "ZELVANE_PROGRAM names the program under test"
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

}  // namespace
}  // namespace zelvane::hostservice
