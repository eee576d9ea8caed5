// The LAN inspection and the binding policy against the kernel's own
// interfaces, inside a network namespace of the test's own (no packet
// leaves it).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "servermode/binding_policy.h"
#include "servermode/connectivity.h"
#include "servermode/lan_interfaces.h"
#include "testsupport/lan_namespace.h"

namespace zelvane::servermode {
namespace {

using ::testing::ElementsAre;

const InterfaceObservation* observation(const LANInspection& in, const std::string& name) {
  for (const InterfaceObservation& o : in.Observations) {
    if (o.Name == name) return &o;
  }
  return nullptr;
}

TEST(LANNamespace, InspectionGroupsByDeviceAndReadsTheFixtureTree) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  // A labelled second address, and a veth whose peer stays down.
  ASSERT_TRUE(lan.Ip({"addr", "add", "10.77.0.9/24", "dev", "zvlan0", "label", "zvlan0:1"}).ok());
  ASSERT_TRUE(lan.Ip({"link", "add", "zvhalf0", "type", "veth", "peer", "name", "zvhalf1"}).ok());
  ASSERT_TRUE(lan.Ip({"addr", "add", "10.78.0.1/24", "dev", "zvhalf0"}).ok());
  ASSERT_TRUE(lan.Ip({"link", "set", "zvhalf0", "up"}).ok());
  ASSERT_TRUE(lan.WriteSysfsEntry("zvhalf0", testsupport::FixtureKind::Ethernet).ok());

  LANInspection in = inspectLANInterfaces();
  ASSERT_FALSE(in.Err) << in.Err.Text();
  for (std::size_t i = 1; i < in.Observations.size(); ++i) {
    EXPECT_LT(in.Observations[i - 1].Index, in.Observations[i].Index);
  }
  EXPECT_EQ(observation(in, "zvlan0:1"), nullptr);

  const InterfaceObservation* lo = observation(in, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->Reason, "loopback");
  const InterfaceObservation* wired = observation(in, "zvlan0");
  ASSERT_NE(wired, nullptr);
  EXPECT_EQ(wired->Kind, "ethernet");
  EXPECT_EQ(wired->Reason, "eligible-physical-lan");
  EXPECT_THAT(wired->Addresses, ElementsAre("10.77.0.1/24", "10.77.0.9/24"));
  EXPECT_THAT(wired->DiscoveryDestinations,
              ElementsAre("broadcast://10.77.0.255:43722@10.77.0.1", "broadcast://10.77.0.255:43722@10.77.0.9",
                          "mdns://224.0.0.251:5353@10.77.0.1", "mdns://224.0.0.251:5353@10.77.0.9"));
  const InterfaceObservation* peer = observation(in, "zvpeer0");
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->Kind, "virtual");
  EXPECT_EQ(peer->Reason, "virtual-adapter");
  EXPECT_THAT(peer->Addresses, ElementsAre("10.77.0.2/24"));
  // Up but not running: its peer is down.
  const InterfaceObservation* half = observation(in, "zvhalf0");
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->Reason, "not-up");

  auto eligible = EligibleLANAddresses();
  ASSERT_TRUE(eligible.ok());
  ASSERT_EQ(eligible->size(), 2u);
  for (const LANAddress& a : *eligible) {
    EXPECT_EQ(a.Interface, "zvlan0");
    EXPECT_EQ(a.Index, wired->Index);
    EXPECT_EQ(a.Kind, "ethernet");
    EXPECT_EQ(a.Network, (IPv4Network{{10, 77, 0, 0}, {255, 255, 255, 0}, 24}));
  }
  EXPECT_EQ((*eligible)[0].IP, (IPv4{10, 77, 0, 1}));
  EXPECT_EQ((*eligible)[1].IP, (IPv4{10, 77, 0, 9}));

  // Once its peer is up the half veth runs and is judged on its merits.
  ASSERT_TRUE(lan.Ip({"link", "set", "zvhalf1", "up"}).ok());
  ASSERT_TRUE(lan.WaitRunning({"zvhalf0"}).ok());
  LANInspection after = inspectLANInterfaces();
  const InterfaceObservation* running = observation(after, "zvhalf0");
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->Reason, "eligible-physical-lan");
}

httpserver::Endpoint endpointOf(const sockaddr_in& sa) {
  httpserver::Endpoint e;
  std::memcpy(e.Address.data(), &sa.sin_addr, 4);
  e.Port = ntohs(sa.sin_port);
  return e;
}

sockaddr_in socketAddress(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// Connects from one address to a listener on another and gives the ends as
// the server's accepted socket sees them (remote, local).
std::pair<httpserver::Endpoint, httpserver::Endpoint> connectEnds(const std::string& from, const std::string& to) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = socketAddress(to, 0);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << to;
  EXPECT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source = socketAddress(from, 0);
  EXPECT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&source), sizeof source), 0) << from;
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << from << " -> " << to;
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  sockaddr_in remote{}, local{};
  len = sizeof remote;
  ::getpeername(conn, reinterpret_cast<sockaddr*>(&remote), &len);
  len = sizeof local;
  ::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &len);
  ::close(conn);
  ::close(client);
  ::close(listener);
  return {endpointOf(remote), endpointOf(local)};
}

TEST(LANNamespace, ZeroTierVethGivesTheProviderBinding) {
  testsupport::LANNamespaceOptions options;
  // ZeroTier's Linux device is a tap named "zt" and the network's hash.
  options.Extra.push_back({"zt7a3b9c1d", "zvztpeer0", "10.147.17.5/24", "10.147.17.6/24",
                           testsupport::FixtureKind::Tap, testsupport::FixtureKind::Virtual});
  ZELVANE_IN_LAN_NAMESPACE(lan, options);
  ::setenv("ZELVANE_DEMO_ZEROTIER_CIDR", "10.147.17.5/24", 1);
  auto provider = NewZeroTierDemoProvider(std::getenv("ZELVANE_DEMO_ZEROTIER_CIDR"));
  ASSERT_TRUE(provider.ok());
  std::vector<std::shared_ptr<ConnectivityProvider>> providers{*provider};

  // The tap itself never serves as a LAN.
  LANInspection in = inspectLANInterfaces();
  const InterfaceObservation* zt = observation(in, "zt7a3b9c1d");
  ASSERT_NE(zt, nullptr);
  EXPECT_EQ(zt->Reason, "vpn-or-tunnel");

  auto eligible = EligibleLANAddresses();
  ASSERT_TRUE(eligible.ok());
  NetworkAccessPlan plan = PlanNetworkAccess(base::Context::Background(), *eligible, providers);
  ASSERT_FALSE(plan.Err);
  ASSERT_TRUE(plan.Policy);
  ASSERT_EQ(plan.Statuses.size(), 1u);
  EXPECT_EQ(plan.Statuses[0].State, "CONNECTED");
  EXPECT_EQ(plan.Statuses[0].InterfaceIndex, zt->Index);
  auto listen = plan.Policy->ListenAddresses(0);
  ASSERT_TRUE(listen.ok());
  EXPECT_THAT(*listen, ElementsAre("127.0.0.1:0", "10.77.0.1:0", "10.147.17.5:0"));

  // Real connections, judged by the ends the server's socket sees.
  struct Case {
    std::string from, to;
    bool allowed;
    std::string source;
  };
  const Case cases[] = {
      {"10.77.0.2", "10.77.0.1", true, "LAN"},
      {"10.147.17.6", "10.147.17.5", true, "APPROVED_PROVIDER"},
      {"10.147.17.6", "10.77.0.1", false, "UNKNOWN"},
      {"10.77.0.2", "10.147.17.5", false, "UNKNOWN"},
      {"127.0.0.1", "127.0.0.1", true, "LOCAL"},
  };
  for (const Case& c : cases) {
    auto [remote, local] = connectEnds(c.from, c.to);
    EXPECT_EQ(plan.Policy->AllowedPeer(remote, local), c.allowed) << c.from << " -> " << c.to;
    EXPECT_EQ(plan.Policy->Classify(remote, local), c.source) << c.from << " -> " << c.to;
  }

  // The binding goes with the interface.
  ASSERT_TRUE(lan.Ip({"link", "set", "zt7a3b9c1d", "down"}).ok());
  NetworkAccessPlan down = PlanNetworkAccess(base::Context::Background(), *eligible, providers);
  ASSERT_TRUE(down.Policy);
  EXPECT_EQ(down.Statuses[0].State, "UNAVAILABLE");
  EXPECT_THAT(down.Policy->IPs(), ElementsAre(IPv4{10, 77, 0, 1}));
}

}  // namespace
}  // namespace zelvane::servermode
