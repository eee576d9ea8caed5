// The Network Server connection and its transitions against a scripted far
// server on 127.0.0.1 over real TLS: probe, connect, forward, disconnect and
// forget; the admission table; a lock overtaking each step; and the phased
// discovery on injected sources.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "library/network_discovery.h"
#include "library/network_mode.h"
#include "library/server_mode.h"
#include "library/test_support.h"
#include "remoteclient/client.h"
#include "remoteclient/errors.h"
#include "remoteclient/testing/scripted_server.h"
#include "servermode/controller.h"
#include "servermode/lan_interfaces.h"

namespace zelvane::library {
namespace {

using remoteclient::testing::ReplyJSON;
using remoteclient::testing::ScriptedServer;
using namespace std::chrono_literals;

// Set up during static initialization, so the process is prepared before a test body runs.
const bool kProcessSetUp = [] {
  base::InitProcess();
  return true;
}();

const std::string kToken(64, 'a');

// A far server that lets the desktop sign in (handing a trust credential
// when asked to remember), lists one item and can hold its logins.
struct farServer {
  // Atomic, because a test changes and reads these while the server's handler is using them.
  std::atomic<bool> holdLogin{false};
  std::atomic<int> logins{0};
  std::string deviceID;
  // Declared last on purpose: members are destroyed in reverse order, so the server goes before
  // the flags its handler reads.
  ScriptedServer server{[this](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    if (r.Path == "/api/v1/auth/login" || r.Path == "/api/v1/auth/refresh") {
      // Counted before the hold, so a test can wait for the count to rise and know that a sign-in
      // is in progress.
      logins.fetch_add(1);
      if (holdLogin.load()) {
        // Ends when the request's context ends, or after 30 seconds, and leaves without writing a
        // reply.
        r.Context.WaitFor(30s);
        return;
      }
      // The marker is 12 characters long, so the ID begins at at + 12. Its 32 characters are sent
      // back, so the reply names the device that asked.
      const auto at = r.Body.find("\"deviceId\":\"");
      const std::string device = r.Body.substr(at + 12, 32);
      const bool remember = r.Body.find("\"remember\":true") != std::string::npos;
      // The trust credential is put in only when the request asked to be remembered, which lets a
      // test tell the two kinds of sign-in apart.
      ReplyJSON(w, 200, R"({"accessToken":")" + kToken + R"(","csrfToken":")" + std::string(64, 'c') + R"(",)" +
                            (remember ? R"("trustCredential":")" + std::string(64, 'e') + R"(",)" : "") +
                            R"("deviceId":")" + device + R"(","expiresInSeconds":60})");
      return;
    }
    if (r.Path == "/api/v1/media") {
      ReplyJSON(w, 200, R"({"items":[{"id":"0123456789abcdef0123456789abcdef","name":"Film","mimeType":"video/mp4",)"
                        R"("mediaType":"video","size":5,"available":true,"directPlay":true}],)"
                        R"("total":1,"offset":0,"limit":10,"generation":1})");
      return;
    }
    // Paths without a case of their own are answered with an empty success.
    w.WriteHeader(204);
  }};
};

// A service with a new profile in its own temporary folder, left unlocked by the creation. The
// checks are EXPECT, as the fatal ASSERT macros cannot be used in a constructor.
struct unlockedService {
  unlockedService() {
    auto made = New(dir.file("data"), testServiceOptions(nullptr));
    EXPECT_TRUE(made.ok());
    s = std::move(*made);
    EXPECT_TRUE(s->CreateProfile(kTestPassword, dir.file("recovery.zlvrecovery")).ok());
  }
  // Shut down here, while the service and its folder both still exist.
  ~unlockedService() { (void)s->Shutdown(base::Context()); }
  servermode::Controller& controller() { return ServiceTestAccess::remote(*s); }
  // Declared before s, so the service is destroyed first and its files are not removed under it.
  TempFolder dir;
  std::unique_ptr<Service> s;
};

// The far server and an unlocked desktop: probe() leaves the far server's
// probed endpoint in e; connect() probes and signs in without remembering.
struct farAndDesktop {
  // Declared before the desktop, so the desktop is shut down while the far server still exists.
  farServer far;
  unlockedService u;
  remoteclient::Endpoint e;
  // A failed ASSERT leaves only this helper. Callers wrap it in ASSERT_NO_FATAL_FAILURE, so that
  // they stop as well instead of going on with an empty endpoint.
  void probe() {
    auto probed = u.s->ProbeRemoteServer(base::Context(), far.server.Address());
    ASSERT_TRUE(probed.ok()) << probed.error().Text();
    e = *probed;
  }
  // Leaves a known entry behind but no remembered one, since remember is false.
  void connect() {
    ASSERT_NO_FATAL_FAILURE(probe());
    auto connected =
        u.s->ConnectRemoteServer(base::Context(), e.ServerID, e.SPKIFingerprint, "Desk", base::AsBytes("pw"), false);
    ASSERT_FALSE(connected.err) << connected.err.Text();
  }
};

// Gives the fingerprint the way a user might type it: in lower case with blanks around it. The
// cast to unsigned char is needed because std::tolower is undefined for negative values.
std::string lowerSpaced(std::string fp) {
  for (char& c : fp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "  " + fp + " ";
}

// Walks one server through its whole life on the desktop. The order matters: each step relies on
// the state the one before it left.
TEST(NetworkServer, ProbeConnectBrowseDisconnectAndForget) {
  farAndDesktop t;
  ASSERT_NO_FATAL_FAILURE(t.probe());
  auto& far = t.far;
  auto& u = t.u;
  auto& e = t.e;

  // Another fingerprint, or one of another length, is refused.
  EXPECT_EQ(u.s->ConnectRemoteServer(base::Context(), e.ServerID, e.CertificateFingerprint, "Desk",
                                     base::AsBytes("pw"), true)
                .err,
            remoteclient::ErrServerIdentity);
  // One character short, so it fails the length rule even though the rest is right.
  EXPECT_EQ(u.s->ConnectRemoteServer(base::Context(), e.ServerID, e.SPKIFingerprint.substr(1), "Desk",
                                     base::AsBytes("pw"), true)
                .err,
            remoteclient::ErrServerIdentity);

  // Succeeds without a new probe, which shows that the two refusals above left the probe record in
  // place. It also shows that case and outer blanks do not count.
  auto connected = u.s->ConnectRemoteServer(base::Context(), e.ServerID, lowerSpaced(e.SPKIFingerprint), "Desk",
                                            base::AsBytes("pw"), true);
  ASSERT_FALSE(connected.err) << connected.err.Text();
  EXPECT_TRUE(connected.status.Connected);
  ASSERT_TRUE(connected.status.Endpoint.has_value());
  EXPECT_EQ(connected.status.Endpoint->ServerID, e.ServerID);
  ASSERT_EQ(connected.status.Remembered->size(), 1u);
  EXPECT_EQ(connected.status.Remembered->front().DeviceName, "Desk");
  ASSERT_EQ(connected.status.Known->size(), 1u);
  // No discovery run came before the probe, so the label stays "manual".
  EXPECT_EQ(connected.status.Known->front().DiscoveryMethod, "manual");
  EXPECT_TRUE(connected.status.Known->front().Manual);

  auto page = u.s->BrowseRemoteCatalogue(base::Context(), "", 0, 10);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(page->Items->front().Name, "Film");
  // The client is connected here, yet a heartbeat for a playback that was not started gives
  // ErrNotConnected.
  EXPECT_EQ(u.s->HeartbeatRemotePlayback(base::Context(), std::string(63, 'b')).error(), remoteclient::ErrNotConnected);

  // One network role: no server mode, probe or discovery while connected.
  EXPECT_EQ(u.s->StartServerMode(base::Context(), 0).err, ErrDisconnectBeforeServerMode);
  EXPECT_EQ(u.s->ServerModeStatus().State, "Off");
  EXPECT_EQ(u.s->ProbeRemoteServer(base::Context(), far.server.Address()).error(), ErrOneNetworkRole);
  EXPECT_EQ(u.s->DiscoverRemoteServers(base::Context(), 1).err, ErrStopNetworkModeFirst);
  EXPECT_EQ(u.s->ForgetRemoteServer(e.ServerID).err, ErrDisconnectBeforeForgetting);

  auto off = u.s->DisconnectRemoteServer(base::Context());
  EXPECT_FALSE(off.err);
  EXPECT_FALSE(off.status.Connected);
  // The second disconnect finds no client and still succeeds.
  EXPECT_FALSE(u.s->DisconnectRemoteServer(base::Context()).err);
  EXPECT_EQ(u.s->BrowseRemoteCatalogue(base::Context(), "", 0, 10).error(), remoteclient::ErrNotConnected);

  // Reconnect by the remembered credential, then forget after leaving.
  auto again = u.s->ReconnectRemoteServer(base::Context(), e.ServerID);
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_TRUE(again.status.Connected);
  // The remembered address answered directly, so the reconnect replaces the earlier "manual"
  // label.
  EXPECT_EQ(again.status.Known->front().DiscoveryMethod, "known-endpoint");
  EXPECT_FALSE(u.s->DisconnectRemoteServer(base::Context()).err);
  auto forgotten = u.s->ForgetRemoteServer(e.ServerID);
  EXPECT_FALSE(forgotten.err);
  // One call removes the server from both lists.
  EXPECT_TRUE(forgotten.status.Remembered->empty());
  EXPECT_TRUE(forgotten.status.Known->empty());
  // Forgetting is not repeatable in the way disconnecting is: an unknown server is refused.
  EXPECT_EQ(u.s->ForgetRemoteServer(e.ServerID).err, servermode::ErrRefused);
}

// A rejected client is dropped by reading the status, not by the request that was rejected. The
// test checks the state on both sides of that read.
TEST(NetworkServer, AStatusReadDropsAClientTheServerRejected) {
  farAndDesktop t;
  ASSERT_NO_FATAL_FAILURE(t.connect());
  auto& far = t.far;
  auto& u = t.u;
  // From here on the script answers requests with 401, which the next catalogue call turns into
  // ErrNotConnected.
  far.server.SetScript([](auto& w, auto&) { w.WriteHeader(401); });
  EXPECT_EQ(u.s->BrowseRemoteCatalogue(base::Context(), "", 0, 10).error(), remoteclient::ErrNotConnected);
  // Until a status read drops it, the network is not idle.
  EXPECT_EQ(u.s->ProbeRemoteServer(base::Context(), far.server.Address()).error(), ErrOneNetworkRole);
  // This read does the dropping, and the probe after it succeeds because the network is idle
  // again.
  auto status = u.s->RemoteConnectionStatus();
  EXPECT_FALSE(status.Connected);
  EXPECT_FALSE(status.Endpoint.has_value());
  EXPECT_TRUE(u.s->ProbeRemoteServer(base::Context(), far.server.Address()).ok());
}

// The far server holds the sign-in open, so the lock is certain to come in the middle of it.
TEST(NetworkServer, ALockOvertakingAConnectLeavesNoClientAndNoProbe) {
  farAndDesktop t;
  ASSERT_NO_FATAL_FAILURE(t.probe());
  auto& far = t.far;
  auto& u = t.u;
  auto& e = t.e;
  far.holdLogin = true;
  // Written by the connecting thread and read only after join, so it needs no lock.
  RemoteConnectionAnswer answer;
  std::thread connecting([&] {
    answer = u.s->ConnectRemoteServer(base::Context(), e.ServerID, e.SPKIFingerprint, "Desk", base::AsBytes("pw"),
                                      false);
  });
  // Waits at most 1000 times 10 ms, about ten seconds, for the sign-in to reach the server.
  for (int i = 0; i < 1000 && far.logins.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(far.logins.load(), 1);
  const auto start = std::chrono::steady_clock::now();
  u.s->Lock();
  connecting.join();
  // The far server would hold the login for 30 seconds, so ending within 10 shows that the lock
  // cut the sign-in short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(answer.err, ErrProfileLocked);
  EXPECT_FALSE(answer.status.Connected);
  ASSERT_TRUE(u.s->Unlock(kTestPassword).ok());
  // The probe went with the lock: connecting needs a new one.
  far.holdLogin = false;
  // The same arguments would have matched the record made before the lock. ErrServerIdentity is
  // the answer for a record that is gone.
  EXPECT_EQ(u.s->ConnectRemoteServer(base::Context(), e.ServerID, e.SPKIFingerprint, "Desk", base::AsBytes("pw"),
                                     false)
                .err,
            remoteclient::ErrServerIdentity);
  EXPECT_FALSE(u.s->RemoteConnectionStatus().Connected);
}

TEST(NetworkServer, ALockCutsARelayAndTheConnection) {
  // Declared before the far server, so it still exists while the server's handler can count.
  std::atomic<int> streaming{0};
  farAndDesktop t;
  ASSERT_NO_FATAL_FAILURE(t.connect());
  auto& far = t.far;
  auto& u = t.u;
  const std::string id(64, '7');
  // Takes over from the default handler: one path opens the playback, and the others are treated
  // as the stream.
  far.server.SetScript([&](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    if (r.Path == "/api/v1/playback-sessions") {
      ReplyJSON(w, 200, R"({"playbackId":")" + id + R"(","streamPath":"/api/v1/playback-sessions/)" + id + R"(/stream"})");
      return;
    }
    // Promises 100000000 bytes and sends 1000, so the player goes on waiting for more and the
    // relay stays open until something cuts it.
    w.Header().Set("Content-Length", "100000000");
    w.WriteHeader(200);
    (void)w.Write(base::AsBytes(std::string(1000, 'x')));
    streaming.fetch_add(1);
    r.Context.WaitFor(30s);
  });
  auto p = u.s->StartRemotePlayback(base::Context(), "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  const auto colon = p->URL.find(':', 7);
  const auto slash = p->URL.find('/', colon);
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(p->URL.substr(colon + 1, slash - colon - 1)));
  std::atomic<bool> ended{false};
  // Plays the part of a local media player with a bare socket, so nothing between it and the relay
  // retries or hides the cut.
  std::thread player([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      const std::string req = "GET " + p->URL.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[4096];
      // Bounds each read to 20 seconds of silence, so a relay that was not cut cannot hang the
      // test.
      timeval tv{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // Reads until the connection closes, fails or times out. The content does not matter.
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(fd);
    ended = true;
  });
  for (int i = 0; i < 1000 && streaming.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(streaming.load(), 1);
  const auto start = std::chrono::steady_clock::now();
  u.s->Lock();
  // Measures the lock itself: it must return well before the 30 seconds for which the far server
  // holds the stream.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  player.join();
  EXPECT_TRUE(ended.load());
  ASSERT_TRUE(u.s->Unlock(kTestPassword).ok());
  EXPECT_FALSE(u.s->RemoteConnectionStatus().Connected);
}

// Checks the refusals first during an open transition, then with the profile locked.
TEST(NetworkServer, RefusalsOfTheAdmissionTable) {
  unlockedService u;
  // A start while a transition is open (a discovery that waits).
  std::atomic<bool> inDiscovery{false};
  networkSources sources;
  // These three sources return nothing at once, so the run touches no real network and spends its
  // time in Discover.
  sources.InspectLANInterfaces = [] { return servermode::LANInspection{}; };
  sources.NeighborCandidates = [](const base::Context&, int) { return base::Result<std::vector<std::string>>(std::vector<std::string>{}); };
  sources.DiscoverBroadcast = [](const base::Context&, std::chrono::nanoseconds, const auto&) { return base::Ok(); };
  // Tells the test that the run has reached this phase, then uses up its budget to keep the
  // transition open for the calls below.
  sources.Discover = [&](const base::Context& ctx, std::chrono::nanoseconds budget, const auto&) {
    inDiscovery = true;
    ctx.WaitFor(budget);
    return base::Ok();
  };
  u.s->SetNetworkSources(sources);
  NetworkDiscoveryAnswer found;
  std::thread discovering([&] { found = u.s->DiscoverRemoteServers(base::Context(), 2); });
  for (int i = 0; i < 1000 && !inDiscovery.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(inDiscovery.load());
  // These must all run before the waiting discovery ends, so nothing slow should be put between
  // them.
  EXPECT_EQ(u.s->StartServerMode(base::Context(), 0).err, ErrDisconnectBeforeServerMode);
  EXPECT_EQ(u.s->ServerModeStatus().State, "Off");
  EXPECT_EQ(u.s->StopServerMode(base::Context()).err, ErrNetworkTransitionRunning);
  EXPECT_EQ(u.s->ProbeRemoteServer(base::Context(), "127.0.0.1:1").error(), ErrOneNetworkRole);
  // No server with this ID is remembered, but the open transition is noticed before the list is
  // searched.
  EXPECT_EQ(u.s->ReconnectRemoteServer(base::Context(), std::string(32, 'a')).err, ErrStopNetworkModeFirst);
  EXPECT_EQ(u.s->DisconnectRemoteServer(base::Context()).err, ErrNetworkTransitionRunning);
  EXPECT_TRUE(u.s->RemoteConnectionStatus().Transitioning);
  discovering.join();
  EXPECT_FALSE(found.err);
  EXPECT_TRUE(found.servers.empty());

  // Locked: everything that changes the mode answers the profile lock.
  u.s->Lock();
  EXPECT_EQ(u.s->ProbeRemoteServer(base::Context(), "127.0.0.1:1").error(), ErrProfileLocked);
  // The lock is tested before the probe record, so the empty fingerprint plays no part in the
  // answer.
  EXPECT_EQ(u.s->ConnectRemoteServer(base::Context(), std::string(32, 'a'), "", "Desk", base::AsBytes("p"), false).err,
            ErrProfileLocked);
  EXPECT_EQ(u.s->DiscoverRemoteServers(base::Context(), 1).err, ErrProfileLocked);
  // Reading the status is allowed while locked. The remembered list is set but empty, not missing.
  auto empty = u.s->RemoteConnectionStatus();
  EXPECT_TRUE(empty.Remembered->empty());
}

TEST(NetworkDiscovery, BudgetsAndTheKnownPhaseStopRule) {
  struct Row {
    std::chrono::nanoseconds total, known, mdns, broadcast;
  };
  // With one second the phases get 200, 450 and 250 ms. Four and thirty seconds give the same
  // larger budgets, which shows that each phase has a ceiling.
  for (const auto& r : {Row{1s, 200ms, 450ms, 250ms}, Row{4s, 650ms, 1800ms, 900ms}, Row{30s, 650ms, 1800ms, 900ms}}) {
    const auto b = budgetsFor(r.total);
    EXPECT_EQ(b.known, r.known);
    EXPECT_EQ(b.mdns, r.mdns);
    EXPECT_EQ(b.broadcast, r.broadcast);
  }

  farAndDesktop t;
  ASSERT_NO_FATAL_FAILURE(t.connect());
  auto& far = t.far;
  auto& u = t.u;
  auto& e = t.e;
  // Connecting stored the server as known, and disconnecting makes the network idle, so the first
  // phase has something to find.
  ASSERT_FALSE(u.s->DisconnectRemoteServer(base::Context()).err);
  // Counts the calls of all the later phases together; it must stay at zero.
  std::atomic<int> other{0};
  networkSources sources;
  sources.InspectLANInterfaces = [] { return servermode::LANInspection{}; };
  sources.Discover = [&](const base::Context&, std::chrono::nanoseconds, const auto&) {
    other.fetch_add(1);
    return base::Ok();
  };
  // A copy of the same function, so broadcasts raise the same counter.
  sources.DiscoverBroadcast = sources.Discover;
  sources.NeighborCandidates = [&](const base::Context&, int) {
    other.fetch_add(1);
    return base::Result<std::vector<std::string>>(std::vector<std::string>{});
  };
  u.s->SetNetworkSources(sources);
  auto found = u.s->DiscoverRemoteServers(base::Context(), 4);
  ASSERT_FALSE(found.err) << found.err.Text();
  ASSERT_EQ(found.servers.size(), 1u);
  EXPECT_EQ(found.servers[0].Methods, std::vector<std::string>{"known-endpoint"});
  EXPECT_TRUE(found.servers[0].Verified);
  EXPECT_EQ(other.load(), 0) << "no DNS-SD, broadcast or neighbour traffic after the first phase found it";
  // The run labels a later probe: the server was found by its known endpoint.
  auto again = u.s->ProbeRemoteServer(base::Context(), far.server.Address());
  ASSERT_TRUE(again.ok());
  auto c = u.s->ConnectRemoteServer(base::Context(), e.ServerID, e.SPKIFingerprint, "Desk", base::AsBytes("pw"), false);
  ASSERT_FALSE(c.err);
  // The first connection had stored "manual". The discovery run before this probe lists the
  // server, so its method replaces the label.
  EXPECT_EQ(c.status.Known->front().DiscoveryMethod, "known-endpoint");
  EXPECT_FALSE(c.status.Known->front().Manual);
}

TEST(NetworkDiscovery, PhasesMergeAndTheNeighbourProbesUseTheDefaultPort) {
  unlockedService u;
  const std::string id = "0123456789abcdef0123456789abcdef";
  std::vector<std::string> probed;
  // Guards the list of probed addresses, because the neighbour probes may run on several threads.
  base::Mutex probedMu;
  networkSources sources;
  sources.InspectLANInterfaces = [] { return servermode::LANInspection{}; };
  // Switched off for the second run, so that one test covers both the phase that finds the server
  // and the one that falls back.
  std::atomic<bool> mdnsReports{true};
  sources.Discover = [&](const base::Context&, std::chrono::nanoseconds, const auto& report) {
    if (!mdnsReports.load()) return base::Ok();
    discovery::DiscoveredServer d;
    d.ServerID = id;
    d.FriendlyName = "Lounge";
    d.Addresses = {"10.77.0.2"};
    d.Port = 43721;
    d.APIMajor = 1;
    report(d);  // no methods: "mdns" is given
    d.Port = 9999;
    d.Methods = {"directed-broadcast"};
    report(d);  // another port: dropped whole
    return base::Ok();
  };
  sources.DiscoverBroadcast = [](const base::Context&, std::chrono::nanoseconds, const auto&) { return base::Ok(); };
  sources.NeighborCandidates = [](const base::Context&, int limit) {
    EXPECT_EQ(limit, 32);
    return base::Result<std::vector<std::string>>(std::vector<std::string>{"10.77.0.2", "fe80::1"});
  };
  // Writes down each address and answers for a single one, so the test sees both what was tried
  // and what was found.
  sources.Probe = [&](const base::Context&, const std::string& address) -> base::Result<remoteclient::Endpoint> {
    {
      base::MutexLock lock(probedMu);
      probed.push_back(address);
    }
    if (address != "10.77.0.2:43721") return remoteclient::ErrRemoteServerUnavailable;
    remoteclient::Endpoint e;
    e.ServerID = id;
    e.FriendlyName = "Lounge";
    e.APIMajor = 1;
    e.DialAddress = "10.77.0.2:43721";
    e.ServerName = "10.77.0.2";
    e.BaseURL = "https://10.77.0.2:43721";
    // 95 characters, the length that sameDisplayFingerprint accepts.
    e.SPKIFingerprint = std::string(95, 'A');
    return e;
  };
  u.s->SetNetworkSources(sources);
  // DNS-SD finds it: the run stops there, one record (the other port's
  // dropped whole), the default method given.
  auto found = u.s->DiscoverRemoteServers(base::Context(), 1);
  ASSERT_FALSE(found.err);
  ASSERT_EQ(found.servers.size(), 1u);
  EXPECT_EQ(found.servers[0].Methods, std::vector<std::string>{"mdns"});
  EXPECT_EQ(found.servers[0].Port, 43721);
  EXPECT_TRUE(probed.empty()) << "the DNS-SD phase found a server: no neighbour was probed";

  // DNS-SD silent: the neighbours are probed on the default port, a colon
  // address in brackets.
  mdnsReports = false;
  // A second run on the same service: its result must come from the neighbours alone, with nothing
  // left over from the first.
  found = u.s->DiscoverRemoteServers(base::Context(), 1);
  ASSERT_FALSE(found.err);
  ASSERT_EQ(found.servers.size(), 1u);
  EXPECT_EQ(found.servers[0].Methods, std::vector<std::string>{"neighbor-cache"});
  EXPECT_TRUE(found.servers[0].Verified);
  // Sorted, because the order in which parallel probes arrive is not fixed.
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (std::vector<std::string>{"10.77.0.2:43721", "[fe80::1]:43721"}));
  // The run's probe record lets the user connect by it.
  auto status = u.s->RemoteConnectionStatus();
  EXPECT_FALSE(status.Transitioning);
}

// The context is ended before the batch starts, so no job may be handed out at all.
TEST(NetworkDiscovery, ProbeBatchStopsHandingOutOnceTheContextEnds) {
  std::vector<probeJob> jobs(10, probeJob{"10.0.0.1:1", "", "", "x"});
  networkSources sources;
  std::atomic<int> calls{0};
  sources.Probe = [&](const base::Context&, const std::string&) -> base::Result<remoteclient::Endpoint> {
    calls.fetch_add(1);
    return remoteclient::ErrRemoteServerUnavailable;
  };
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_TRUE(probeBatch(ended, jobs, 4, sources).empty());
  EXPECT_EQ(calls.load(), 0);
  auto all = probeBatch(base::Context(), jobs, 4, sources);
  // Each of the ten jobs gives a result although every probe failed: failures are reported, not
  // left out.
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(calls.load(), 10);

  // The preferred method wins although it stands second in the list.
  EXPECT_EQ(pickDiscoveryMethod({"neighbor-cache", "mdns"}), "mdns");
  EXPECT_EQ(pickDiscoveryMethod({}), "unknown");
  const std::string fp(95, 'a');
  EXPECT_TRUE(sameDisplayFingerprint(" " + fp + " ", std::string(95, 'A')));
  // The two strings are equal, so it is the length alone that refuses them.
  EXPECT_FALSE(sameDisplayFingerprint(std::string(94, 'a'), std::string(94, 'a')));
  EXPECT_EQ(routeInterface("not an address", [] { return servermode::LANInspection{}; }),
            (std::pair<std::string, std::string>{"unknown", "unknown"}));
}

}  // namespace
}  // namespace zelvane::library
