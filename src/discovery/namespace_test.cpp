// Discovery between two network namespaces joined by a veth pair: the
// server's end (10.77.0.1) in the fixture's namespace, the client's end
// (10.77.0.2) in a second one. Interfaces of the client side are given to
// the code, as the inspection counts a veth as virtual and would exclude it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/mutex.h"
#include "discovery/broadcast.h"
#include "discovery/dnssd.h"
#include "discovery/peer_namespace.h"
#include "mdns/socket.h"

namespace zelvane::discovery {
namespace {

using namespace std::chrono_literals;
using testing::PeerNamespace;

const std::string kServerID = "5e1f00112233445566778899aabbccdd";
const IPv4 kServerIP{10, 77, 0, 1};
const IPv4 kPeerIP{10, 77, 0, 2};

LANAddress address(IPv4 ip, const char* name, int index) {
  return LANAddress{ip, {{ip[0], ip[1], ip[2], 0}, {255, 255, 255, 0}, 24}, name, index, "ethernet"};
}

// The index is looked up in the calling thread's namespace, so call this from the test's own
// thread and not inside peer.InThread.
LANAddress serverAddress() {
  return address(kServerIP, testsupport::kLANInterfaceName,
                 static_cast<int>(::if_nametoindex(testsupport::kLANInterfaceName)));
}

ServerIdentity identity(std::string id = kServerID, std::string name = "Lounge Server") {
  ServerIdentity s;
  s.ID = std::move(id);
  s.FriendlyName = std::move(name);
  return s;
}

// A fixed host name keeps the results independent of the machine. Its capitals matter: the tests
// expect "den-pc.local" back.
AdvertiserOptions serverOptions() {
  AdvertiserOptions o = DefaultAdvertiserOptions();
  o.hostName = [] { return base::Result<std::string>(std::string("Den-PC")); };
  return o;
}

// The lambda holds its own copy of the interface, because it is called after this function has
// returned.
DiscoverOptions clientDiscover(const PeerNamespace& peer) {
  DiscoverOptions o = DefaultDiscoverOptions();
  const DiscoveryInterface iface{peer.PeerIndex(), testsupport::kPeerInterfaceName, kPeerIP};
  o.interfaces = [iface] { return base::Result<std::vector<DiscoveryInterface>>(std::vector{iface}); };
  return o;
}

DiscoverBroadcastOptions clientBroadcast(const PeerNamespace& peer) {
  DiscoverBroadcastOptions o = DefaultDiscoverBroadcastOptions();
  const LANAddress a = address(kPeerIP, testsupport::kPeerInterfaceName, peer.PeerIndex());
  o.inspect = [a] { return base::Result<std::vector<LANAddress>>(std::vector{a}); };
  return o;
}

// A socket on the group and port 5353 of one interface, made in the
// calling thread's namespace, that records every message it hears and can
// send from port 5353.
class GroupListener {
public:
  struct Heard {
    std::chrono::steady_clock::time_point at;
    IPv4 from;
    mdns::Message message;
  };

  // Call this once, on a thread inside the wanted namespace: a socket belongs to the namespace it
  // was made in and stays there after that thread ends. On an error no reader thread has been
  // started.
  base::Status Open(int ifindex, const IPv4& ifaddr) {
    ifindex_ = ifindex;
    ifaddr_ = ifaddr;
    fd_ = base::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The two reuse options let this socket share port 5353 with a responder in the same
    // namespace. Turning IP_MULTICAST_ALL off limits it to groups it joined itself, not those
    // joined by other sockets on the host.
    const int one = 1, zero = 0;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    ::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof(zero));
    ::setsockopt(fd_.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
    // Binding to the group address instead of the wildcard keeps unicast datagrams for port 5353
    // out of what is recorded.
    const sockaddr_in group = mdns::SockAddr(mdns::kGroup, mdns::kPort);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&group), sizeof(group)) != 0) {
      return base::SyscallErr("bind", errno);
    }
    // One structure serves both calls: the index picks the interface to join on and the one that
    // multicast leaves by.
    ip_mreqn m{};
    std::memcpy(&m.imr_multiaddr, mdns::kGroup.data(), 4);
    std::memcpy(&m.imr_address, ifaddr.data(), 4);
    m.imr_ifindex = ifindex;
    if (::setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) != 0 ||
        ::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof(m)) != 0) {
      return base::SyscallErr("join", errno);
    }
    // The thread starts last, when the descriptor and the addresses are set, so it can read them
    // without a lock.
    reader_ = std::thread([this] { read(); });
    return base::Ok();
  }

  ~GroupListener() {
    // The flag is set before the wake-up so that the reader finds it and returns. The join comes
    // before the members are destroyed, as the thread uses the descriptor, the mutex and the list.
    stop_ = true;
    if (reader_.joinable()) {
      ::shutdown(fd_.get(), SHUT_RDWR);  // wakes the blocked read
      reader_.join();
    }
  }

  // Encoding and sending errors are dropped here; a test that depends on the sending checks
  // Queries afterwards.
  void Send(const mdns::Message& m) {
    auto bytes = mdns::Encode(m);
    if (bytes.ok()) (void)mdns::SendFrom(fd_.get(), ifindex_, ifaddr_, mdns::SockAddr(mdns::kGroup, mdns::kPort), *bytes);
  }

  // Returns copies made under the lock, so a test can walk them while the reader goes on
  // appending.
  std::vector<Heard> Responses(const IPv4& from) {
    base::MutexLock lock(mu_);
    std::vector<Heard> out;
    for (const Heard& h : heard_) {
      if (h.from == from && h.message.isResponse()) out.push_back(h);
    }
    return out;
  }
  std::vector<Heard> Queries(const IPv4& from) {
    base::MutexLock lock(mu_);
    std::vector<Heard> out;
    for (const Heard& h : heard_) {
      if (h.from == from && !h.message.isResponse()) out.push_back(h);
    }
    return out;
  }

private:
  void read() {
    std::vector<std::uint8_t> buf(mdns::kMaxDatagram);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // An empty datagram also reads as 0, so only stop_ ends the loop.
      if (n <= 0) {
        if (stop_) return;
        continue;
      }
      auto m = mdns::Decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      if (!m) continue;
      // The lock is taken after the blocking read and the decoding, so Responses and Queries never
      // wait for the network.
      base::MutexLock lock(mu_);
      heard_.push_back({std::chrono::steady_clock::now(), mdns::AddrOf(from), std::move(*m)});
    }
  }

  base::Fd fd_;
  int ifindex_ = 0;
  IPv4 ifaddr_{};
  std::atomic<bool> stop_{false};
  std::thread reader_;
  base::Mutex mu_;
  std::vector<Heard> heard_ GUARDED_BY(mu_);
};

mdns::Message ptrQuery(bool unicast = false) {
  mdns::Message q;
  q.questions.push_back({{"_zelvane", "_tcp", "local"}, mdns::kTypePTR, mdns::kClassIN, unicast});
  return q;
}

// The TTL must match exactly, which is how the tests tell a full record (4500) from a goodbye (0).
bool hasPTRAnswer(const mdns::Message& m, std::uint32_t ttl) {
  for (const mdns::Record& r : m.answers) {
    if (r.type == mdns::kTypePTR && r.ttl == ttl) return true;
  }
  return false;
}

// Blocks until the discovery is over, since InThread joins its thread; found and status can then
// be read without a lock. Pass status to tell an empty result from a failed run.
std::vector<DiscoveredServer> discoverFromPeer(const PeerNamespace& peer, std::chrono::milliseconds timeout,
                                               bool broadcast, base::Status* status = nullptr) {
  std::vector<DiscoveredServer> found;
  peer.InThread([&] {
    auto push = [&](const DiscoveredServer& s) { found.push_back(s); };
    base::Status st = broadcast ? DiscoverBroadcast(base::Context::Background(), timeout, push, clientBroadcast(peer))
                                : Discover(base::Context::Background(), timeout, push, clientDiscover(peer));
    if (status != nullptr) *status = st;
  });
  return found;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and both
// objects must live until the test ends.
#define ZV_PEER_NAMESPACE(lan, peer)                   \
  ZELVANE_IN_LAN_NAMESPACE(lan);                      \
  PeerNamespace peer;                                 \
  if (base::Status st = peer.Start(lan); !st.ok()) { \
    GTEST_SKIP() << "no second namespace: " << st.error().Text(); \
  }

// The order of the phases matters: the listener records from before the start, both discoveries
// run while the server is up, and the last checks need it to be gone.
TEST(DiscoveryAcrossNamespaces, FoundOnceByBothMethodsAndGoneAfterShutdown) {
  ZV_PEER_NAMESPACE(lan, peer);
  GroupListener listener;
  base::Status opened;
  // The listener is open before the advertiser starts; otherwise the first announcement could be
  // missed and the gap below could not be measured.
  peer.InThread([&] { opened = listener.Open(peer.PeerIndex(), kPeerIP); });
  ASSERT_TRUE(opened.ok()) << opened.error().Text();

  auto set = startAdvertiser(identity(), 8443, {serverAddress()}, serverOptions());
  ASSERT_TRUE(set.ok());
  std::vector<std::string> methods, warnings;
  // The reference form of the cast throws if the set does not report a status, so the test fails
  // instead of going on with empty lists.
  dynamic_cast<servermode::discoveryStatusReporter&>(**set).discoveryStatus(methods, warnings);
  EXPECT_EQ(methods, (std::vector<std::string>{"mdns", "directed-broadcast"}));
  EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);

  base::Status st;
  auto viaMDNS = discoverFromPeer(peer, 1500ms, false, &st);
  EXPECT_TRUE(st.ok()) << st.error().Text();
  ASSERT_EQ(viaMDNS.size(), 1u);
  EXPECT_EQ(viaMDNS[0].ServerID, kServerID);
  EXPECT_EQ(viaMDNS[0].FriendlyName, "Lounge Server") << "the label's raw bytes, space and all";
  EXPECT_EQ(viaMDNS[0].Host, "den-pc.local");
  EXPECT_EQ(viaMDNS[0].Addresses, std::vector<std::string>{"10.77.0.1"});
  EXPECT_EQ(viaMDNS[0].Port, 8443);
  EXPECT_EQ(viaMDNS[0].Methods, std::vector<std::string>{"mdns"});

  auto viaBroadcast = discoverFromPeer(peer, 1000ms, true, &st);
  EXPECT_TRUE(st.ok()) << st.error().Text();
  ASSERT_EQ(viaBroadcast.size(), 1u);
  EXPECT_EQ(viaBroadcast[0].ServerID, kServerID);
  EXPECT_EQ(viaBroadcast[0].FriendlyName, "Lounge Server");
  // The host is empty on this path, unlike over mDNS, while the address is still filled in.
  EXPECT_EQ(viaBroadcast[0].Host, "");
  EXPECT_EQ(viaBroadcast[0].Addresses, std::vector<std::string>{"10.77.0.1"});
  EXPECT_EQ(viaBroadcast[0].Port, 8443);
  EXPECT_EQ(viaBroadcast[0].Methods, std::vector<std::string>{"directed-broadcast"});

  // Two announcements about a second apart, full TTLs.
  std::vector<GroupListener::Heard> announcements;
  for (const auto& h : listener.Responses(kServerIP)) {
    // Asking for four answers as well as the full TTL leaves out responses that carry fewer
    // records in that section, such as a reply with the PTR alone.
    if (hasPTRAnswer(h.message, 4500) && h.message.answers.size() == 4) announcements.push_back(h);
  }
  ASSERT_GE(announcements.size(), 2u);
  const auto gap = announcements[1].at - announcements[0].at;
  // The bounds allow 200 ms below the expected second and a full second above it, for a busy
  // machine.
  EXPECT_GT(gap, 800ms);
  EXPECT_LT(gap, 2000ms);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE((*set)->Shutdown().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms) << "Shutdown while no datagram arrives";
  // Gives the goodbye time to cross the link and be recorded by the listener's thread before the
  // list is read.
  std::this_thread::sleep_for(200ms);
  bool goodbye = false;
  for (const auto& h : listener.Responses(kServerIP)) goodbye = goodbye || hasPTRAnswer(h.message, 0);
  EXPECT_TRUE(goodbye);

  // The good status is what gives the empty list its meaning: a discovery that failed to run would
  // find nothing either.
  EXPECT_TRUE(discoverFromPeer(peer, 600ms, false, &st).empty());
  EXPECT_TRUE(st.ok()) << "the queries ran; nothing answered";
  // A timeout of zero is a broadcast discovery of about a second.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(discoverFromPeer(peer, 0ms, true).empty());
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound leaves 50 ms of slack under the second.
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 2000ms);
}

TEST(DiscoveryAcrossNamespaces, ABurstOfQueriesGetsAboutOneMulticastAnswerASecond) {
  ZV_PEER_NAMESPACE(lan, peer);
  GroupListener listener;
  base::Status opened;
  peer.InThread([&] { opened = listener.Open(peer.PeerIndex(), kPeerIP); });
  ASSERT_TRUE(opened.ok());
  // The controller's hook: the system's interfaces, host name and sockets.
  auto set = AdvertiseHook()(identity(), 8443, {serverAddress()});
  ASSERT_TRUE(set.ok());
  std::this_thread::sleep_for(1500ms);  // past both announcements
  // Taken after the wait, so the announcements, which also carry a TTL of 4500, fall before start
  // and are not counted as answers.
  const auto start = std::chrono::steady_clock::now();
  // The pauses alone add up to 2 s, long enough for more than one answer under the limit.
  for (int i = 0; i < 100; ++i) {
    listener.Send(ptrQuery());
    std::this_thread::sleep_for(20ms);
  }
  // The end is fixed before the sleep, so an answer to the last query still has 100 ms to count.
  const auto end = std::chrono::steady_clock::now() + 100ms;
  std::this_thread::sleep_for(100ms);
  int answers = 0;
  for (const auto& h : listener.Responses(kServerIP)) {
    if (h.at >= start && h.at <= end && hasPTRAnswer(h.message, 4500)) ++answers;
  }
  // The listener hears its own multicast looped back, so its queries show up here. Without this
  // check, few answers could simply mean few queries.
  EXPECT_EQ(listener.Queries(kPeerIP).size() >= 100, true) << "the queries went out";
  // At most one a second however long a busy machine stretched the burst.
  const double seconds = std::chrono::duration<double>(end - start).count();
  EXPECT_GE(answers, 1);
  // A burst of 2.1 s allows 2 + 1 = 3 answers: one at the start and one after each full second.
  EXPECT_LE(answers, static_cast<int>(seconds) + 1) << "100 queries in " << seconds << " s";
}

// A legacy query (from a port other than 5353) from 10.88.0.2, another /24
// on the client's end: it arrives (reverse-path filtering off) but gets no
// unicast answer, while the same query from 10.77.0.2 does.
TEST(DiscoveryAcrossNamespaces, NoUnicastAnswerToASourceOffTheSubnet) {
  ZV_PEER_NAMESPACE(lan, peer);
  ASSERT_TRUE(peer.Run({"/usr/sbin/ip", "addr", "add", "10.88.0.2/24", "dev", testsupport::kPeerInterfaceName}).ok());
  ASSERT_TRUE(testing::SetLooseSourceCheck(testsupport::kLANInterfaceName).ok());
  // Listens at the server's end to show that the off-subnet query arrived; without that, zero
  // replies could just mean a lost packet.
  GroupListener serverSide;
  ASSERT_TRUE(serverSide.Open(serverAddress().Index, kServerIP).ok());
  auto set = startAdvertiser(identity(), 8443, {serverAddress()}, serverOptions());
  ASSERT_TRUE(set.ok());

  // Returns how many datagrams came back from the server. An ASSERT inside leaves only the inner
  // lambda, so the count so far is still returned and the test carries on with its failure
  // recorded.
  auto askFrom = [&](const IPv4& source) {
    int replies = 0;
    peer.InThread([&] {
      base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      // Port 0 makes the kernel choose a free port, which is what makes this a legacy query.
      // Replies then come to this socket alone.
      const sockaddr_in local = mdns::SockAddr(source, 0);
      ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
      // The group is left unset because this socket only sends to it; joining would be needed only
      // to receive multicast.
      ip_mreqn m{};
      std::memcpy(&m.imr_address, source.data(), 4);
      m.imr_ifindex = peer.PeerIndex();
      ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof(m)), 0);
      mdns::Message query = ptrQuery();
      // A nonzero id, so that an echoed id can be told from one left at zero.
      query.id = 0x4242;
      auto bytes = mdns::Encode(query);
      ASSERT_TRUE(bytes.ok());
      ASSERT_TRUE(mdns::SendFrom(fd.get(), peer.PeerIndex(), source, mdns::SockAddr(mdns::kGroup, mdns::kPort), *bytes)
                      .ok());
      std::vector<std::uint8_t> buf(mdns::kMaxDatagram);
      const auto deadline = std::chrono::steady_clock::now() + 1500ms;
      // The loop runs to the deadline even after a reply, so a second reply would be counted and
      // break the expected 1. Each wait is at most 50 ms, to keep checking the clock.
      while (std::chrono::steady_clock::now() < deadline) {
        if (mdns::WaitReadable(fd.get(), -1, 50) != 1) continue;
        auto d = mdns::Receive(fd.get(), buf);
        // Only datagrams from the server's address count; stray ones from elsewhere are passed
        // over.
        if (!d.ok() || mdns::AddrOf(d->from) != kServerIP) continue;
        ++replies;
        // A legacy answer: the query's id and question, short TTLs, no
        // cache-flush bit.
        auto m = mdns::Decode(std::span<const std::uint8_t>(buf.data(), d->size));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->id, 0x4242);
        EXPECT_EQ(m->questions, query.questions);
        ASSERT_FALSE(m->answers.empty());
        for (const auto* list : {&m->answers, &m->additionals}) {
          for (const mdns::Record& r : *list) {
            EXPECT_LE(r.ttl, 10u);
            EXPECT_FALSE(r.cacheFlush);
          }
        }
      }
    });
    return replies;
  };
  EXPECT_EQ(askFrom({10, 88, 0, 2}), 0);
  EXPECT_FALSE(serverSide.Queries({10, 88, 0, 2}).empty()) << "the query did reach the server's end";
  // The control case: the same query from the same interface is answered, so the silence above is
  // due to the source address.
  EXPECT_EQ(askFrom(kPeerIP), 1) << "a source on the subnet is answered";
}

// Debian's python3-zeroconf in the client's namespace, beside our own
// responder there: both hold 5353 at once. It resolves our server; our
// Discover finds the service it registers.
TEST(DiscoveryAcrossNamespaces, InteroperatesWithPythonZeroconf) {
  ZV_PEER_NAMESPACE(lan, peer);
  // The import is tried before anything is started, so a machine without the package skips the
  // test instead of failing it.
  if (std::system("/usr/bin/python3 -c 'import zeroconf' 2>/dev/null") != 0) {
    GTEST_SKIP() << "Debian's python3-zeroconf is not installed";
  }
  auto set = startAdvertiser(identity(), 8443, {serverAddress()}, serverOptions());
  ASSERT_TRUE(set.ok());

  const std::string ownID = "0000000000000000000000000000beef";
  // Declared outside the lambda so that the responder outlives the thread that starts it; its
  // sockets remain in the peer namespace.
  std::unique_ptr<mdns::Responder> own;
  peer.InThread([&] {
    auto records = mdns::BuildServiceRecords(
        {"Client Side", kServiceType, kAnnounceDomain, "client.local.", 7443, txtStrings(ownID), {kPeerIP}});
    ASSERT_TRUE(records.ok());
    mdns::ResponderConfig c;
    c.ifindex = peer.PeerIndex();
    c.subnets = {{kPeerIP, {255, 255, 255, 0}}};
    c.records = std::move(*records);
    auto r = mdns::Responder::Start(std::move(c));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    own = std::move(*r);
  });
  ASSERT_NE(own, nullptr);

  const std::string pyID = "ffeeddccbbaa99887766554433221100";
  // The arguments are the address to use, the full instance name to resolve and the id for the
  // service it registers.
  auto child = peer.Spawn({"/usr/bin/python3", std::string(ZELVANE_TESTDATA) + "/zeroconf_peer.py", "10.77.0.2",
                           "Lounge Server._zelvane._tcp.local.", pyID});
  ASSERT_TRUE(child.ok()) << child.error().Text();
  // Reaps the child on every way out, including a failed ASSERT. Being declared after child, it is
  // destroyed before the object it refers to.
  struct Reaper {
    PeerNamespace::Child& c;
    ~Reaper() { PeerNamespace::Reap(c); }
  } reaper{*child};
  // ReadLine gives "" on a timeout or when the script ends early, so both fail the comparison
  // below.
  const std::string registered = testing::ReadLine(child->out, 15000);
  ASSERT_EQ(registered, R"({"registered": true})") << "python3-zeroconf did not start";
  // With exceptions off, text that is not JSON gives a discarded value, which is not an object and
  // so stops the test at the next line.
  const auto resolved = nlohmann::json::parse(testing::ReadLine(child->out, 10000), nullptr, false);
  ASSERT_TRUE(resolved.is_object());
  ASSERT_TRUE(resolved.value("resolved", false)) << resolved.dump();
  EXPECT_EQ(resolved["port"], 8443);
  EXPECT_EQ(resolved["txt"], nlohmann::json(txtStrings(kServerID)));
  EXPECT_EQ(resolved["addresses"], nlohmann::json({"10.77.0.1"}));
  EXPECT_EQ(resolved["server"], "den-pc.local.");

  base::Status st;
  auto found = discoverFromPeer(peer, 3000ms, false, &st);
  EXPECT_TRUE(st.ok());
  // A server reported more than once keeps its last record, so the checks depend on neither
  // repeats nor order.
  std::map<std::string, DiscoveredServer> byID;
  for (const auto& s : found) byID[s.ServerID] = s;
  // This must be an ASSERT: operator[] below would insert an empty record for a missing id and
  // hide the real cause.
  ASSERT_TRUE(byID.count(pyID)) << "python's service";
  EXPECT_EQ(byID[pyID].FriendlyName, "Py Peer");
  EXPECT_EQ(byID[pyID].Host, "pypeer.local");
  EXPECT_EQ(byID[pyID].Port, 9443);
  EXPECT_EQ(byID[pyID].Addresses, std::vector<std::string>{"10.77.0.2"});
  EXPECT_TRUE(byID.count(kServerID)) << "our server across the link";
  EXPECT_TRUE(byID.count(ownID)) << "our responder beside python's";
  EXPECT_TRUE(own->Shutdown().ok());
}

}  // namespace
}  // namespace zelvane::discovery

#undef ZV_PEER_NAMESPACE
