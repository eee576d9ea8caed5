// The desktop's idle lock while another library on the LAN plays from its
// server, inside a private LAN: the stream holds the lock off however long
// nobody touches the desktop, and once it stops the library locks as soon
// as the playback window has passed. The server's clock and the idle clock
// are stepped by hand, so minutes pass in a moment.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "app/app.h"
#include "app/testing/fake_window_host.h"
#include "library/network_client.h"
#include "library/playback_test_support.h"
#include "library/server_mode.h"
#include "library/test_support.h"
#include "remoteclient/client.h"
#include "servermode/controller.h"
#include "testsupport/lan_namespace.h"

namespace zelvane::app {
namespace {

using namespace std::chrono_literals;
using library::kTestPassword;

// One range of the bridge URL over a fresh connection: the status code,
// 0 when nothing answered.
int fetchRange(const std::string& url, std::size_t from, std::size_t to) {
  const auto colon = url.find(':', 7);
  const auto slash = url.find('/', colon);
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req = "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nRange: bytes=" + std::to_string(from) + "-" + std::to_string(to) +
                            "\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.starts_with("HTTP/1.1 ") && got.size() >= 12 ? std::atoi(got.c_str() + 9) : 0;
}

TEST(IdleLockLANTest, RemotePlaybackHoldsTheIdleLockOffUntilTheWindowAfterItStops) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  library::TempFolder dir, nearDir{"-near"};
  base::FakeClock serverClock{base::SystemClock().WallNow()};  // the certificate is valid now
  std::atomic<std::chrono::nanoseconds> idle{1h};
  testing::FakeWindowHost host;
  AppOptions o;
  o.dataDir = dir.file("data");
  o.service = library::testServiceOptions();
  o.service.serverClock = &serverClock;
  o.watchSession = false;
  o.warmUpHostService = false;
  o.idleClock = [&] { return idle.load(); };
  o.idleTick = 1h;  // ticked by hand
  auto app = std::make_unique<App>(host, std::move(o));
  app->startup(base::Context());
  ASSERT_TRUE(app->CreateProfile(kTestPassword, dir.file("recovery.zlvrecovery")).ok());
  ASSERT_TRUE(app->SetAutomaticLockMinutes(1).ok());
  library::Service& svc = *app->service();

  // One Secure Mode film in the desktop's library.
  base::Context ctx;
  auto& cat = *library::ServiceTestAccess::catalogue(svc);
  catalogue::StorageRoot root;
  root.ID = catalogue::NewID();
  root.Path = dir.file("root");
  std::filesystem::create_directories(root.Path);
  ASSERT_TRUE(cat.AddStorageRoot(ctx, root).ok());
  base::Bytes film(1u << 20);
  std::mt19937 rng(7);
  for (auto& b : film) b = static_cast<std::uint8_t>(rng());
  library::writeAll(root.Path + "/film.mp4", film);
  const std::string asset = library::protectInPlace(svc, cat, root.Path, root.ID, "film.mp4");
  ASSERT_FALSE(asset.empty());
  catalogue::IndexedMedia m;
  m.ID = asset;
  m.StorageRootID = root.ID;
  m.CreatedUnixMS = 1;
  m.Private.Version = 1;
  m.Private.Kind = std::string(catalogue::kMediaIndexProtected);
  m.Private.AssetID = asset;
  m.Private.RelativePath = "film.mp4";
  m.Private.OriginalName = "film.mp4";
  m.Private.Size = film.size();
  m.Private.Facts.MIMEType = "video/mp4";
  m.Private.Facts.MediaType = "video";
  ASSERT_TRUE(cat.ReplaceMediaIndexForRoot(ctx, root.ID, {m}).ok());

  // Another library on the LAN signs in and plays it through its bridge.
  auto started = app->StartServerMode(0);
  ASSERT_FALSE(started.err) << started.err.Text();
  auto made = library::New(nearDir.file("data"), library::testServiceOptions());
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto near = std::move(*made);
  ASSERT_TRUE(near->CreateProfile(kTestPassword, nearDir.file("recovery.zlvrecovery")).ok());
  auto probed = near->ProbeRemoteServer(ctx, lan.LANAddress() + ":" + std::to_string(started.status.Port));
  ASSERT_TRUE(probed.ok()) << probed.error().Text();
  auto connected = near->ConnectRemoteServer(ctx, probed->ServerID, probed->SPKIFingerprint, "Study desk",
                                             base::AsBytes(std::string_view(kTestPassword)), false);
  ASSERT_FALSE(connected.err) << connected.err.Text();
  auto playback = near->StartRemotePlayback(ctx, asset);
  ASSERT_TRUE(playback.ok()) << playback.error().Text();

  auto step = [&](std::chrono::seconds d) {
    serverClock.Advance(d);
    idle = idle.load() + d;
  };
  // The bridge has the whole body before the desktop's handler has ended
  // its range: until it has, the range still counts as an open stream
  // whatever the clock says. Checks wait for that end, so that what holds
  // the lock off is the grant's last use and nothing else.
  servermode::Controller& desktop = library::ServiceTestAccess::remote(svc);
  auto rangesEnded = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!desktop.ActivePlaybackDevices().empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  // 100 s of a range every second and no input: past the idle minute, and
  // the monitor's checks every 10 s find the stream and leave it unlocked.
  for (int s = 1; s <= 100; ++s) {
    step(1s);
    const std::size_t from = (static_cast<std::size_t>(s) * 8192) % film.size();
    ASSERT_EQ(fetchRange(playback->URL, from, from + 8191), 206) << "second " << s;
    if (s % 10 == 0) {
      ASSERT_TRUE(rangesEnded()) << "second " << s;
      app->checkIdle();
      ASSERT_TRUE(svc.SessionUnlocked()) << "locked at second " << s << " while streaming";
    }
  }

  // The stream stops: the library stays open through the 90 s window and
  // locks on the first check after it (well inside window + idle limit).
  ASSERT_TRUE(rangesEnded());
  std::chrono::seconds sinceStop{0};
  while (svc.SessionUnlocked() && sinceStop < 150s) {
    step(10s);
    sinceStop += 10s;
    app->checkIdle();
  }
  EXPECT_FALSE(svc.SessionUnlocked());
  EXPECT_GT(sinceStop, 90s);
  EXPECT_LE(sinceStop, 100s);

  (void)near->Shutdown(base::Context());
  near.reset();
  app->shutdown(base::Context());
}

}  // namespace
}  // namespace zelvane::app
