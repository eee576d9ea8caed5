// Finding Network Servers inside a private LAN, with real probes: fixture
// servers on 127.0.0.2 to 127.0.0.5 on the default port found by the
// neighbour phase four probes at a time; and, across the veth to a second
// namespace, the real DNS-SD querier and broadcast finding a library's
// running server, which the near library then probes and signs in to over
// the link. Nothing leaves the namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/process.h"
#include "discovery/broadcast.h"
#include "discovery/dnssd.h"
#include "discovery/peer_namespace.h"
#include "library/network_client.h"
#include "library/network_mode.h"
#include "library/playback_test_support.h"
#include "library/server_mode.h"
#include "remoteclient/errors.h"
#include "remoteclient/testing/scripted_server.h"
#include "servermode/controller.h"
#include "servermode/lan_interfaces.h"
#include "testsupport/lan_namespace.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

using namespace std::chrono_literals;
using remoteclient::testing::ScriptedServer;

// Runs a library's network discovery against live sockets and checks what it reports, how long it
// takes and how many probes are open at once. Both tests start from sources that find nothing and
// replace just the phases under test, so a result cannot come from another phase. The tarpits hold
// connections open on a thread of their own and pass their counts back through atomics. The
// fixture owns the searching library, which a test creates with makeNear before using it and which
// TearDown shuts down. In the second test the calls that cross the link run on the peer's thread.
const bool kProcessSetUp = [] {
  // Runs during static initialization, before main and so before a test can start; the bool merely
  // gives the initializer a variable to fill.
  base::InitProcess();
  return true;
}();

// Listeners on the default port that take every connection and never
// answer, counting how many are open at once.
class tarpits {
public:
  explicit tarpits(const std::vector<std::string>& hosts) {
    for (const auto& h : hosts) {
      // Non-blocking, because run() accepts in a loop that ends when accept4 has nothing more to
      // give; a blocking listener would hang the thread there.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(43721);
      ::inet_pton(AF_INET, h.c_str(), &sa.sin_addr);
      // A failure is only noted, since a constructor cannot use ASSERT; the test checks ok(). The
      // socket is kept either way so that the destructor closes it.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) ok_ = false;
      listeners_.push_back(fd);
    }
    // Started last: run() reads listeners_ without a lock, which holds because the list no longer
    // changes once the thread exists.
    thread_ = std::thread([this] { run(); });
  }
  // The join comes before the closes, so run() never polls a closed listener. It notices stop_
  // after at most one 50 ms poll when nothing is happening.
  ~tarpits() {
    stop_ = true;
    thread_.join();
    for (int fd : listeners_) ::close(fd);
  }
  bool ok() const { return ok_; }
  int maxOpen() const { return maxOpen_.load(); }
  int accepted() const { return accepted_.load(); }

private:
  // Each round polls the listeners first and the open connections after them, then builds the list
  // of survivors for the next round. With 8 listeners, indexes 0 to 7 accept and those from 8 on
  // are clients.
  void run() {
    std::vector<int> open;
    char buf[4096];
    while (!stop_.load()) {
      std::vector<pollfd> fds;
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      for (int fd : open) fds.push_back({fd, POLLIN, 0});
      // On a timeout the open list stays as it is and the loop tests stop_ again.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::vector<int> still;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (i < listeners_.size()) {
          if ((fds[i].revents & POLLIN) == 0) continue;
          for (int c; (c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            still.push_back(c);
            accepted_.fetch_add(1);
          }
          continue;
        }
        const int fd = fds[i].fd;
        // What the client sent is read and dropped, so the same bytes do not wake poll again. A
        // result of 0 means the client hung up; that or an error closes our end, and the
        // connection leaves the count.
        if (fds[i].revents != 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) {
          ::close(fd);
          continue;
        }
        still.push_back(fd);
      }
      open = std::move(still);
      // A separate load and store are enough because this thread is the only writer; the atomic is
      // for the test thread that reads it.
      maxOpen_.store(std::max(maxOpen_.load(), static_cast<int>(open.size())));
    }
    for (int fd : open) ::close(fd);
  }

  std::vector<int> listeners_;
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::atomic<int> maxOpen_{0};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

networkSources silentSources() {
  networkSources sources;
  sources.InspectLANInterfaces = [] { return servermode::LANInspection{}; };
  sources.Discover = [](const base::Context&, std::chrono::nanoseconds, const auto&) { return base::Ok(); };
  // A copy of the silent function, so a test that later replaces Discover still has a silent
  // broadcast.
  sources.DiscoverBroadcast = sources.Discover;
  sources.NeighborCandidates = [](const base::Context&, int) {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{});
  };
  return sources;
}

class NetworkDiscoveryLANTest : public PlaybackFixture {
protected:
  // A fatal assertion only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  void makeNear() {
    auto made = New(nearDir.file("data"), testServiceOptions(nullptr));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    near = std::move(*made);
    ASSERT_THAT(near->CreateProfile(kTestPassword, nearDir.file("recovery.zlvrecovery")), base::IsOk());
  }
  void TearDown() override {
    // near is null when a test was skipped before makeNear.
    if (near) (void)near->Shutdown(base::Context());
    near.reset();
    PlaybackFixture::TearDown();
  }
  TempFolder nearDir{"-near"};
  // Declared after nearDir, so even without the reset it is destroyed before the folder its data
  // is in.
  std::unique_ptr<Service> near;
};

TEST_F(NetworkDiscoveryLANTest, NeighbourServersOnTheDefaultPortAreProbedFourAtATime) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  ASSERT_NO_FATAL_FAILURE(makeNear());
  std::vector<std::unique_ptr<ScriptedServer>> servers;
  std::vector<std::string> candidates;
  for (int i = 2; i <= 5; ++i) {
    const std::string host = "127.0.0." + std::to_string(i);
    // The ID is 31 zeros and one digit, 32 characters, which holds only while i has a single
    // digit. Sorting by ID therefore gives the address order.
    servers.push_back(std::make_unique<ScriptedServer>([](auto& w, auto&) { w.WriteHeader(404); }, nullptr, host,
                                                       43721, std::string(31, '0') + std::to_string(i)));
    ASSERT_TRUE(servers.back()->Listening()) << host;
    candidates.push_back(host);
  }
  // Then eight that take the connection and never answer: the workers
  // wait on them until the run's time is up.
  std::vector<std::string> silent;
  for (int i = 6; i <= 13; ++i) silent.push_back("127.0.0." + std::to_string(i));
  tarpits pits(silent);
  ASSERT_TRUE(pits.ok());
  // The silent hosts go behind the real servers; ahead of them they could occupy all the workers
  // until the time ran out.
  candidates.insert(candidates.end(), silent.begin(), silent.end());
  // An address nothing listens on is refused at once.
  candidates.push_back("127.0.0.14");

  networkSources sources = silentSources();
  std::atomic<int> asked{0};
  // The function refers to locals of this test while near lives until TearDown, so no discovery
  // may start after the body has returned.
  sources.NeighborCandidates = [&](const base::Context&, int limit) {
    asked = limit;
    return base::Result<std::vector<std::string>>(candidates);
  };
  near->SetNetworkSources(sources);
  const auto start = std::chrono::steady_clock::now();
  auto found = near->DiscoverRemoteServers(base::Context(), 3);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(found.err) << found.err.Text();
  // The limit the run asks for; the 13 candidates here (4 servers, 8 silent, 1 refused) stay below
  // it.
  EXPECT_EQ(asked.load(), 32);
  ASSERT_EQ(found.servers.size(), 4u);
  // Outcomes arrive in the order the probes finish, so they are sorted before index i is matched
  // with host i + 2.
  std::sort(found.servers.begin(), found.servers.end(),
            [](const auto& a, const auto& b) { return a.ServerID < b.ServerID; });
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& d = found.servers[i];
    EXPECT_EQ(d.ServerID, std::string(31, '0') + std::to_string(i + 2));
    EXPECT_EQ(d.Addresses, std::vector<std::string>{"127.0.0." + std::to_string(i + 2)});
    EXPECT_EQ(d.Port, 43721);
    EXPECT_EQ(d.Methods, std::vector<std::string>{"neighbor-cache"});
    EXPECT_TRUE(d.Verified);
    EXPECT_EQ(servers[i]->Descriptions(), 1) << "each server probed once";
  }
  EXPECT_EQ(pits.maxOpen(), 4) << "four probes at a time";
  // Only the first four are certain; how many more get a turn depends on how long a probe waits
  // before giving up.
  EXPECT_GE(pits.accepted(), 4);
  // The run was given 3 seconds, which leaves as much again for a slow machine.
  EXPECT_LT(took, 6s) << "the run keeps to its time";
  EXPECT_FALSE(near->RemoteConnectionStatus().Transitioning);

  // A probe record of the run lets the user connect without probing again.
  auto c = near->ConnectRemoteServer(base::Context(), found.servers[0].ServerID,
                                     servers[0]->Certificate().SPKIFingerprint(), "Desk", base::AsBytes("pw"), false);
  // The sign-in itself need not succeed, as the scripted handler answers 404; what counts is that
  // it does not fail over the server's identity.
  EXPECT_NE(c.err, remoteclient::ErrServerIdentity) << "the run's probe was kept";
}

// The far library's own server at 10.77.0.1 and the near library in the
// second namespace at 10.77.0.2: DNS-SD finds it first; with DNS-SD
// silent, the broadcast does; then a probe of the found address and a
// sign-in cross the link. The near side's interfaces are given, since its
// namespace has no interface tree to inspect.
TEST_F(NetworkDiscoveryLANTest, TheRealQuerierAndBroadcastFindALibrarysServerAcrossTheLink) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  discovery::testing::PeerNamespace peer;
  if (base::Status st = peer.Start(lan); !st.ok()) GTEST_SKIP() << "no second namespace: " << st.error().Text();
  auto started = s->StartServerMode(base::Context(), 0);
  ASSERT_FALSE(started.err) << started.err.Text();
  const std::string serverID = started.status.ServerID;
  const int port = started.status.Port;
  ASSERT_NO_FATAL_FAILURE(makeNear());

  const discovery::DiscoveryInterface iface{peer.PeerIndex(), testsupport::kPeerInterfaceName, {10, 77, 0, 2}};
  const servermode::LANAddress peerAddress{
      {10, 77, 0, 2}, {{10, 77, 0, 0}, {255, 255, 255, 0}, 24}, testsupport::kPeerInterfaceName, peer.PeerIndex(),
      "ethernet"};
  std::atomic<bool> mdnsOn{true};
  networkSources sources = silentSources();
  sources.Discover = [&](const base::Context& ctx, std::chrono::nanoseconds budget, const auto& report) {
    // Success without a report counts as finding nothing, so the run moves on to the broadcast
    // phase.
    if (!mdnsOn.load()) return base::Ok();
    discovery::DiscoverOptions o = discovery::DefaultDiscoverOptions();
    o.interfaces = [iface] { return base::Result<std::vector<discovery::DiscoveryInterface>>(std::vector{iface}); };
    return discovery::Discover(ctx, budget, report, o);
  };
  sources.DiscoverBroadcast = [&](const base::Context& ctx, std::chrono::nanoseconds budget, const auto& report) {
    discovery::DiscoverBroadcastOptions o = discovery::DefaultDiscoverBroadcastOptions();
    o.inspect = [peerAddress] {
      return base::Result<std::vector<servermode::LANAddress>>(std::vector{peerAddress});
    };
    return discovery::DiscoverBroadcast(ctx, budget, report, o);
  };
  near->SetNetworkSources(sources);

  // method is a std::string, so the comparison below is by content and not between char pointers.
  for (const std::string method : {"mdns", "directed-broadcast"}) {
    SCOPED_TRACE(method);
    mdnsOn = method == "mdns";
    NetworkDiscoveryAnswer found;
    // A socket belongs to the network namespace of the thread that creates it, and new threads
    // inherit their creator's, so the whole run is started on the peer's thread. The assertions
    // stay on the test's own thread.
    peer.InThread([&] { found = near->DiscoverRemoteServers(base::Context(), 4); });
    ASSERT_FALSE(found.err) << found.err.Text();
    ASSERT_EQ(found.servers.size(), 1u);
    EXPECT_EQ(found.servers[0].ServerID, serverID);
    EXPECT_EQ(found.servers[0].Addresses, std::vector<std::string>{"10.77.0.1"});
    EXPECT_EQ(found.servers[0].Port, port);
    EXPECT_EQ(found.servers[0].Methods, std::vector<std::string>{method});
  }

  // Found, then probed and signed in to across the link.
  RemoteConnectionAnswer connected;
  // Starts as an error, so the last check fails if the browse was never reached.
  base::Result<servermode::CataloguePage> page = base::NewError("not browsed");
  peer.InThread([&] {
    auto e = near->ProbeRemoteServer(base::Context(), "10.77.0.1:" + std::to_string(port));
    if (!e.ok()) {
      // A failed probe is passed on as the connection's error, so the assertion after the thread
      // reports it.
      connected.err = e.error();
      return;
    }
    connected = near->ConnectRemoteServer(base::Context(), e->ServerID, e->SPKIFingerprint, "Study desk",
                                          base::AsBytes(kTestPassword), false);
    // Browsed only once signed in, and before the disconnect that ends the session.
    if (!connected.err) page = near->BrowseRemoteCatalogue(base::Context(), "", 0, 10);
    (void)near->DisconnectRemoteServer(base::Context());
  });
  ASSERT_FALSE(connected.err) << connected.err.Text();
  EXPECT_EQ(connected.status.Endpoint->ServerID, serverID);
  EXPECT_TRUE(page.ok()) << page.error().Text();
}

}  // namespace
}  // namespace zelvane::library
