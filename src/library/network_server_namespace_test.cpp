// The Network Server connection against the real LAN server inside a
// private LAN: one Service runs its server on 10.77.0.1 with Secure Mode
// items, another signs in to it over pinned TLS, browses in the Full and
// the Family scope and plays through its loopback bridge, which a player
// (curl, or a raw socket that stops reading) fetches from. Nothing leaves
// the namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "base/process.h"
#include "httpserver/tool_runner.h"
#include "library/family_views.h"
#include "library/network_client.h"
#include "library/network_mode.h"
#include "library/playback_test_support.h"
#include "library/server_mode.h"
#include "remoteclient/bridge.h"
#include "remoteclient/client.h"
#include "remoteclient/errors.h"
#include "servermode/controller.h"
#include "testsupport/lan_namespace.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;
namespace tc = httpserver::testing;
using namespace std::chrono_literals;

const bool kProcessSetUp = [] {
  base::InitProcess();
  return true;
}();

// The bridge URL's port.
std::uint16_t bridgePort(const std::string& url) {
  const auto colon = url.find(':', 7);
  const auto slash = url.find('/', colon);
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
}

// A player on the bridge that reads the answer's head and then stops
// reading, so the relay blocks once the socket buffers are full; its
// thread ends when the bridge ends the connection.
class stalledPlayer {
public:
  explicit stalledPlayer(const std::string& url) {
    const std::uint16_t port = bridgePort(url);
    const std::string path = url.substr(url.find('/', url.find(':', 7)));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer, so the relay soon waits on this player.
    const int small = 16384;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) head_.assign(buf, static_cast<std::size_t>(n));
  }
  ~stalledPlayer() {
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  const std::string& head() const { return head_; }
  // Reads on until the connection ends; true when it ended (rather than
  // the read timing out) and after fewer than total bytes.
  void readToEnd() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
          got_ += static_cast<std::size_t>(n);
          continue;
        }
        timedOut_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        break;
      }
      ended_ = true;
    });
  }
  bool waitEnded(std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (ended_.load()) break;
      std::this_thread::sleep_for(10ms);
    }
    if (reader_.joinable() && ended_.load()) reader_.join();
    return ended_.load() && !timedOut_;
  }
  std::size_t received() const { return got_ + head_.size(); }

private:
  int fd_ = -1;
  std::string head_;
  std::thread reader_;
  std::atomic<bool> ended_{false};
  bool timedOut_ = false;
  std::size_t got_ = 0;
};

class NetworkServerLANTest : public PlaybackFixture {
protected:
  void SetUp() override {
    PlaybackFixture::SetUp();
    curl = findProgram("curl");
  }
  void TearDown() override {
    if (near) (void)near->Shutdown(base::Context());
    near.reset();
    PlaybackFixture::TearDown();
  }

  // A Secure Mode video of this library (the far one); its id.
  std::string secure(const std::string& rel, const base::Bytes& bytes) {
    return secureIndexed(rel, bytes, "video/mp4", "video", 2000);
  }
  static base::Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    base::Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }

  // The far library's server on the namespace's LAN address, and the near
  // library that connects to it.
  void startBoth(const testsupport::LANNamespace& lan) {
    auto started = s->StartServerMode(base::Context(), 0);
    ASSERT_FALSE(started.err) << started.err.Text();
    address = lan.LANAddress() + ":" + std::to_string(started.status.Port);
    auto made = New(nearDir.file("data"), testServiceOptions(nullptr));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    near = std::move(*made);
    ASSERT_THAT(near->CreateProfile(kTestPassword, nearDir.file("recovery.zlvrecovery")), base::IsOk());
  }
  // Probes the far server and signs in with the password.
  void connect(std::string_view password) {
    auto e = near->ProbeRemoteServer(base::Context(), address);
    ASSERT_TRUE(e.ok()) << e.error().Text();
    EXPECT_EQ(e->SPKIFingerprint, ServiceTestAccess::remote(*s).IdentityFingerprint());
    auto connected = near->ConnectRemoteServer(base::Context(), e->ServerID, e->SPKIFingerprint, "Study desk",
                                               base::AsBytes(password), false);
    ASSERT_FALSE(connected.err) << connected.err.Text();
    ASSERT_TRUE(connected.status.Connected);
  }
  std::vector<std::string> browse() {
    auto page = near->BrowseRemoteCatalogue(base::Context(), "", 0, 50);
    EXPECT_TRUE(page.ok()) << page.error().Text();
    std::vector<std::string> out;
    if (page.ok()) {
      for (const auto& m : *page->Items) out.push_back(m.Name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // One curl fetch from the bridge: its status and body.
  std::pair<int, std::string> fetch(const std::string& url, std::vector<std::string> extra = {},
                                    const std::string& name = "body.bin") {
    const std::string body = nearDir.file(name);
    fs::remove(body);
    std::vector<std::string> argv = {curl, "-sS", "-o", body, "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    auto r = tc::RunTool(argv, "", "", 60s);
    const base::Bytes b = fs::exists(body) ? readAll(body) : base::Bytes{};
    return {std::atoi(r.output.c_str() + (r.output.size() >= 3 ? r.output.size() - 3 : 0)),
            std::string(b.begin(), b.end())};
  }
  // The far server's record of the near library's device.
  std::string nearDeviceID() {
    for (const auto& d : s->ServerModeStatus().ConnectedDevices) {
      if (d.Name == "Study desk") return d.ID;
    }
    return "";
  }
  static bool listening(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }

  std::string curl, address;
  TempFolder nearDir{"-near"};
  std::unique_ptr<Service> near;
};

TEST_F(NetworkServerLANTest, FullAndFamilyScopesBrowseAndPlayThroughTheBridge) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  if (curl.empty()) GTEST_SKIP() << "curl is needed";
  const base::Bytes holiday = randomBytes(8u << 20, 1), evening = randomBytes(1000, 2);
  const std::string family = secure("holiday.mp4", holiday);
  const std::string fullOnly = secure("evening.mp4", evening);
  ASSERT_THAT(cat().SetFamilyVisible(ctx, family, true), base::IsOk());
  ASSERT_THAT(s->SetFamilyPassword(kTestFamilyPassword), base::IsOk());
  ASSERT_NO_FATAL_FAILURE(startBoth(lan));

  ASSERT_NO_FATAL_FAILURE(connect(kTestPassword));
  EXPECT_EQ(browse(), (std::vector<std::string>{"evening.mp4", "holiday.mp4"}));
  auto p = near->StartRemotePlayback(base::Context(), family);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_TRUE(p->URL.starts_with("http://127.0.0.1:")) << p->URL;
  auto [status, body] = fetch(p->URL, {"-r", "100-"});
  EXPECT_EQ(status, 206);
  EXPECT_TRUE(body == std::string(holiday.begin() + 100, holiday.end())) << body.size();
  // Another name for the bridge's port is refused, as is another token.
  const std::string port = std::to_string(bridgePort(p->URL));
  EXPECT_EQ(fetch(p->URL, {"-H", "Host: localhost:" + port}).first, 404);
  std::string other = p->URL;
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_EQ(fetch(other).first, 404);
  EXPECT_THAT(near->StopRemotePlayback(base::Context(), p->ID), base::IsOk());
  EXPECT_EQ(fetch(p->URL).first, 404);
  EXPECT_FALSE(near->DisconnectRemoteServer(base::Context()).err);

  // The Family password: only family items, the others are not found.
  ASSERT_NO_FATAL_FAILURE(connect(kTestFamilyPassword));
  EXPECT_EQ(browse(), (std::vector<std::string>{"holiday.mp4"}));
  EXPECT_TRUE(near->RemoteMediaDetail(base::Context(), family).ok());
  EXPECT_FALSE(near->RemoteMediaDetail(base::Context(), fullOnly).ok());
  EXPECT_FALSE(near->StartRemotePlayback(base::Context(), fullOnly).ok());
  auto fp = near->StartRemotePlayback(base::Context(), family);
  ASSERT_TRUE(fp.ok()) << fp.error().Text();
  auto [familyStatus, familyBody] = fetch(fp->URL, {"-r", "0-9"});
  EXPECT_EQ(familyStatus, 206);
  EXPECT_TRUE(familyBody == std::string(holiday.begin(), holiday.begin() + 10));

  // A lock while a relay is blocked on its player returns within a bound
  // and takes the connection and its bridge along.
  stalledPlayer player(fp->URL);
  ASSERT_TRUE(player.head().starts_with("HTTP/1.1 200")) << player.head();
  const auto start = std::chrono::steady_clock::now();
  near->Lock();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  player.readToEnd();
  EXPECT_TRUE(player.waitEnded(10s));
  EXPECT_LT(player.received(), holiday.size());
  EXPECT_EQ(fetch(fp->URL).first, 0) << "the bridge closes with the connection";
  ASSERT_THAT(near->Unlock(kTestPassword), base::IsOk());
  EXPECT_FALSE(near->RemoteConnectionStatus().Connected);
}

TEST_F(NetworkServerLANTest, EightSessionsAtOnceAndStopCutsARelay) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  if (curl.empty()) GTEST_SKIP() << "curl is needed";
  const base::Bytes big = randomBytes(16u << 20, 3);
  const std::string video = secure("long.mp4", big);
  ASSERT_NO_FATAL_FAILURE(startBoth(lan));
  ASSERT_NO_FATAL_FAILURE(connect(kTestPassword));

  std::vector<remoteclient::Playback> sessions;
  for (std::size_t i = 0; i < remoteclient::kMaxBridgeSessions; ++i) {
    auto p = near->StartRemotePlayback(base::Context(), video);
    ASSERT_TRUE(p.ok()) << i << ": " << p.error().Text();
    sessions.push_back(*p);
  }
  // The eight relay at the same time, each its own range.
  {
    std::vector<std::pair<int, std::string>> got(sessions.size());
    std::vector<std::thread> players;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      players.emplace_back([&, i] {
        const std::size_t from = i * 1'000'003;
        got[i] = fetch(sessions[i].URL, {"-r", std::to_string(from) + "-" + std::to_string(from + 999'999)},
                       "body" + std::to_string(i) + ".bin");
      });
    }
    for (auto& t : players) t.join();
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      const std::size_t from = i * 1'000'003;
      EXPECT_EQ(got[i].first, 206) << i;
      EXPECT_TRUE(got[i].second == std::string(big.begin() + static_cast<std::ptrdiff_t>(from),
                                                big.begin() + static_cast<std::ptrdiff_t>(from + 1'000'000)))
          << i;
    }
  }

  // A relay blocked on a player that stopped reading ends with its
  // session's Stop; its place is free again, on the bridge and on the far
  // server.
  stalledPlayer player(sessions.front().URL);
  ASSERT_TRUE(player.head().starts_with("HTTP/1.1 200")) << player.head();
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(near->StopRemotePlayback(base::Context(), sessions.front().ID), base::IsOk());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  player.readToEnd();
  EXPECT_TRUE(player.waitEnded(10s));
  EXPECT_LT(player.received(), big.size());
  EXPECT_EQ(fetch(sessions.front().URL).first, 404);
  auto again = near->StartRemotePlayback(base::Context(), video);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(fetch(again->URL, {"-r", "0-0"}).first, 206);
  EXPECT_TRUE(near->RemoteConnectionStatus().Connected);

  // A ninth at once is refused by the bridge before the far server is
  // asked (its own limit answers 503, which would end the connection); the
  // connection stays, and after one Stop a playback starts again.
  EXPECT_EQ(near->StartRemotePlayback(base::Context(), video).error(), remoteclient::ErrRemoteServerUnavailable);
  EXPECT_TRUE(near->RemoteConnectionStatus().Connected);
  EXPECT_THAT(near->StopRemotePlayback(base::Context(), sessions.back().ID), base::IsOk());
  auto ninth = near->StartRemotePlayback(base::Context(), video);
  ASSERT_TRUE(ninth.ok()) << ninth.error().Text();
  EXPECT_EQ(fetch(ninth->URL, {"-r", "0-9"}).first, 206);
  EXPECT_TRUE(near->RemoteConnectionStatus().Connected);
}

// The far server revokes the device while one relay is blocked on its
// player: the next relay's upstream refusal reaches its player, clears the
// client and closes the bridge, which ends the blocked relay too.
TEST_F(NetworkServerLANTest, ARevokedDeviceClearsTheClientAndClosesTheBridge) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  if (curl.empty()) GTEST_SKIP() << "curl is needed";
  const base::Bytes big = randomBytes(16u << 20, 4);
  const std::string video = secure("long.mp4", big);
  ASSERT_NO_FATAL_FAILURE(startBoth(lan));
  ASSERT_NO_FATAL_FAILURE(connect(kTestPassword));
  auto blocked = near->StartRemotePlayback(base::Context(), video);
  auto next = near->StartRemotePlayback(base::Context(), video);
  ASSERT_TRUE(blocked.ok() && next.ok());
  stalledPlayer player(blocked->URL);
  ASSERT_TRUE(player.head().starts_with("HTTP/1.1 200")) << player.head();

  const std::string device = nearDeviceID();
  ASSERT_FALSE(device.empty());
  ASSERT_FALSE(s->RevokeRemoteDevice(device).err);
  const auto start = std::chrono::steady_clock::now();
  // The revoked session's bearer is refused upstream (the server answers
  // 401 for a session it no longer has), and the player sees that status.
  const int refused = fetch(next->URL, {"-r", "0-0"}).first;
  EXPECT_TRUE(refused == 401 || refused == 403) << refused;
  player.readToEnd();
  EXPECT_TRUE(player.waitEnded(10s));
  const std::uint16_t port = bridgePort(blocked->URL);
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = !listening(port);
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed) << "the bridge still listens";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(near->RemoteConnectionStatus().Connected);
  EXPECT_EQ(near->BrowseRemoteCatalogue(base::Context(), "", 0, 10).error(), remoteclient::ErrNotConnected);
  // Nothing is held: the near library locks and the far server stops.
  near->Lock();
  EXPECT_FALSE(s->StopServerMode(base::Context()).err);
}

}  // namespace
}  // namespace zelvane::library
