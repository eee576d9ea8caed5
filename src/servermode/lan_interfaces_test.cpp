#include "servermode/lan_interfaces.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testutil/tempdir.h"
#include "testsupport/matchers.h"

namespace zelvane::servermode {
namespace {

using platform::InterfaceAddress;
using platform::InterfaceHardwareKind;
using platform::NetworkInterface;
using ::testing::ElementsAre;

TEST(ClassifyInterface, Rules) {
  struct Case {
    bool up;
    bool loopback;
    std::string name;
    std::string platformKind;
    std::string kind;
    bool selected;
    std::string reason;
  };
  const Case cases[] = {
      {false, false, "Ethernet", "ethernet", "other", false, "not-up"},
      {false, true, "lo", "loopback", "other", false, "not-up"},
      {true, true, "lo", "other", "loopback", false, "loopback"},
      {true, false, "Loopback 1", "loopback", "loopback", false, "loopback"},
      // Name markers, tested in order: VPN before virtual before Wi-Fi.
      {true, false, "NordLynx", "other", "vpn", false, "vpn-or-tunnel"},
      {true, false, "WireGuard Wi-Fi", "wifi", "vpn", false, "vpn-or-tunnel"},
      {true, false, "Teredo Tunnel", "ethernet", "vpn", false, "vpn-or-tunnel"},
      {true, false, "tun0", "other", "vpn", false, "vpn-or-tunnel"},
      {true, false, "vEthernet (WSL)", "ethernet", "virtual", false, "virtual-adapter"},
      {true, false, "docker0", "ethernet", "virtual", false, "virtual-adapter"},
      // Kinds from the platform alone.
      {true, false, "wg0", "vpn", "vpn", false, "vpn-or-tunnel"},
      {true, false, "Ethernet 2", "virtual", "virtual", false, "virtual-adapter"},
      {true, false, "br0", "virtual", "virtual", false, "virtual-adapter"},
      {true, false, "wlp2s0", "wifi", "wifi", true, "eligible-physical-lan"},
      {true, false, "enp3s0", "ethernet", "ethernet", true, "eligible-physical-lan"},
      // "tunnel" without its leading space is no marker.
      {true, false, "Ethernettunnel", "ethernet", "ethernet", true, "eligible-physical-lan"},
      // Names alone, when the platform knows nothing.
      {true, false, "Wireless LAN", "other", "wifi", true, "eligible-physical-lan"},
      {true, false, "USB ETHERNET", "other", "ethernet", true, "eligible-physical-lan"},
      {true, false, "zvx0", "other", "other", true, "eligible-unclassified-lan"},
  };
  for (const Case& c : cases) {
    InterfaceClassification got = classifyInterface(c.up, c.loopback, c.name, c.platformKind);
    EXPECT_EQ(got.Kind, c.kind) << c.name;
    EXPECT_EQ(got.Selected, c.selected) << c.name;
    EXPECT_EQ(got.Reason, c.reason) << c.name;
  }
}

TEST(PrefixSize, ContiguousFourByteMasksOnly) {
  using M = std::vector<std::uint8_t>;
  const std::pair<M, std::string> cases[] = {
      {{255, 255, 255, 0}, "24"},   {{255, 255, 255, 255}, "32"}, {{0, 0, 0, 0}, "0"},
      {{255, 255, 240, 0}, "20"},   {{255, 0, 255, 0}, "unknown"}, {{255, 255, 255, 1}, "unknown"},
      {{255, 255, 0}, "unknown"},   {M(16, 255), "unknown"},
  };
  for (const auto& [mask, want] : cases) EXPECT_EQ(prefixSize(mask), want);
}

TEST(SubnetHelpers, BroadcastAndEligiblePeer) {
  IPv4Network net24{{192, 168, 1, 0}, {255, 255, 255, 0}, 24};
  EXPECT_EQ(directedBroadcastAddress(net24), (IPv4{192, 168, 1, 255}));
  EXPECT_EQ(directedBroadcastAddress(IPv4Network{{10, 0, 0, 0}, {255, 0, 0, 0}, 8}), (IPv4{10, 255, 255, 255}));
  EXPECT_EQ(directedBroadcastAddress(IPv4Network{{10, 1, 2, 3}, {255, 255, 255, 255}, 32}), (IPv4{10, 1, 2, 3}));

  const std::vector<LANAddress> eligible = {
      {{192, 168, 1, 20}, net24, "eth0", 2, "ethernet"},
      {{172, 16, 4, 1}, {{172, 16, 0, 0}, {255, 240, 0, 0}, 12}, "eth1", 3, "ethernet"},
  };
  using B = std::vector<std::uint8_t>;
  auto mapped = [](B v4) {
    B v6(10, 0);
    v6.push_back(0xff);
    v6.push_back(0xff);
    v6.insert(v6.end(), v4.begin(), v4.end());
    return v6;
  };
  const std::pair<B, bool> cases[] = {
      {{192, 168, 1, 33}, true},
      {{192, 168, 1, 20}, true},  // our own address is on the subnet
      {mapped({192, 168, 1, 33}), true},
      {{172, 31, 0, 9}, true},
      {{192, 168, 2, 33}, false},
      {{10, 0, 0, 5}, false},
      {{8, 8, 8, 8}, false},
      {{127, 0, 0, 1}, false},
      {{0, 0, 0, 0}, false},
      {B(16, 0), false},
      {{192, 168, 1}, false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(peerOnEligibleSubnet(ip, eligible), want) << ::testing::PrintToString(ip);
  EXPECT_FALSE(peerOnEligibleSubnet(IPv4{192, 168, 1, 33}, {}));
}

InterfaceAddress v4(IPv4 ip, IPv4 mask) { return {{ip.begin(), ip.end()}, {mask.begin(), mask.end()}}; }

NetworkInterface iface(int index, std::string name, InterfaceHardwareKind kind, std::vector<InterfaceAddress> addrs,
                       bool up = true) {
  NetworkInterface i;
  i.Index = index;
  i.Name = std::move(name);
  i.Up = up;
  i.Kind = kind;
  i.Addresses = std::move(addrs);
  return i;
}

TEST(InspectLANInterfaces, VerdictsAddressesAndOrder) {
  const IPv4 m24{255, 255, 255, 0};
  InterfaceAddress v6{std::vector<std::uint8_t>(16, 0), std::vector<std::uint8_t>(16, 255)};
  v6.IP[0] = 0xfe;
  v6.IP[1] = 0x80;
  InterfaceAddress mappedV4 = v6;
  mappedV4.IP.assign(10, 0);
  mappedV4.IP.insert(mappedV4.IP.end(), {0xff, 0xff, 192, 168, 7, 4});
  mappedV4.Mask.assign(12, 255);
  mappedV4.Mask.insert(mappedV4.Mask.end(), {255, 255, 255, 0});
  NetworkInterface broken = iface(6, "eth9", InterfaceHardwareKind::Ethernet, {});
  broken.AddressError = base::NewError("netlink: no buffer space");
  NetworkInterface lo = iface(1, "lo", InterfaceHardwareKind::Loopback, {v4({127, 0, 0, 1}, {255, 0, 0, 0})});
  lo.Loopback = true;
  // Listed out of index order, as a platform may.
  std::vector<NetworkInterface> listed = {
      iface(4, "eth1", InterfaceHardwareKind::Ethernet,
            {v4({192, 168, 1, 9}, m24), v4({192, 168, 1, 10}, m24), v4({10, 0, 0, 3}, {255, 0, 255, 0})}),
      lo,
      iface(2, "eth0", InterfaceHardwareKind::Ethernet, {v4({192, 168, 1, 10}, m24), v6}),
      iface(3, "wlp2s0", InterfaceHardwareKind::WiFi, {v4({169, 254, 3, 4}, {255, 255, 0, 0}), v6}),
      iface(5, "wg0", InterfaceHardwareKind::Tunnel, {v4({10, 8, 0, 2}, m24)}),
      broken,
      iface(7, "usb0", InterfaceHardwareKind::Unknown, {v4({100, 64, 1, 5}, {255, 192, 0, 0}), v4({8, 8, 4, 4}, m24)}),
      iface(8, "enx1", InterfaceHardwareKind::Ethernet, {mappedV4}),
      iface(9, "enp0", InterfaceHardwareKind::Ethernet, {v4({192, 168, 9, 2}, m24)}, false),
  };
  LANInspection got = inspectLANInterfaces([&] { return base::Result<std::vector<NetworkInterface>>(listed); });
  ASSERT_FALSE(got.Err);

  nlohmann::ordered_json observations = nlohmann::ordered_json::array();
  for (const InterfaceObservation& o : got.Observations) observations.push_back(o.toJson());
  const nlohmann::ordered_json want = nlohmann::ordered_json::parse(R"([
    {"index":1,"name":"lo","kind":"loopback","selected":false,"reason":"loopback","addresses":[],"discoveryDestinations":[]},
    {"index":2,"name":"eth0","kind":"ethernet","selected":true,"reason":"eligible-physical-lan",
     "addresses":["192.168.1.10/24"],
     "discoveryDestinations":["broadcast://192.168.1.255:43722@192.168.1.10","mdns://224.0.0.251:5353@192.168.1.10"]},
    {"index":3,"name":"wlp2s0","kind":"wifi","selected":false,"reason":"no-private-ipv4","addresses":[],"discoveryDestinations":[]},
    {"index":4,"name":"eth1","kind":"ethernet","selected":true,"reason":"eligible-physical-lan",
     "addresses":["10.0.0.3/unknown","192.168.1.10/24","192.168.1.9/24"],
     "discoveryDestinations":["broadcast://10.255.0.255:43722@10.0.0.3","broadcast://192.168.1.255:43722@192.168.1.10",
       "broadcast://192.168.1.255:43722@192.168.1.9","mdns://224.0.0.251:5353@10.0.0.3",
       "mdns://224.0.0.251:5353@192.168.1.10","mdns://224.0.0.251:5353@192.168.1.9"]},
    {"index":5,"name":"wg0","kind":"vpn","selected":false,"reason":"vpn-or-tunnel","addresses":["10.8.0.2/24"],"discoveryDestinations":[]},
    {"index":6,"name":"eth9","kind":"ethernet","selected":false,"reason":"address-enumeration-failed","addresses":[],"discoveryDestinations":[]},
    {"index":7,"name":"usb0","kind":"other","selected":false,"reason":"no-private-ipv4","addresses":[],"discoveryDestinations":[]},
    {"index":8,"name":"enx1","kind":"ethernet","selected":true,"reason":"eligible-physical-lan","addresses":["192.168.7.4/24"],
     "discoveryDestinations":["broadcast://192.168.7.255:43722@192.168.7.4","mdns://224.0.0.251:5353@192.168.7.4"]},
    {"index":9,"name":"enp0","kind":"other","selected":false,"reason":"not-up","addresses":["192.168.9.2/24"],"discoveryDestinations":[]}
  ])");
  EXPECT_EQ(observations, want) << observations.dump(1);

  // 192.168.1.10 is taken once, from the first interface the platform
  // listed (eth1), though eth0 has the lower index.
  std::vector<std::string> addresses;
  for (const LANAddress& a : got.Addresses) {
    addresses.push_back(std::to_string(a.Index) + " " + a.Interface + " " + ipText(a.IP) + " " + ipText(a.Network.IP) +
                        "/" + ipText(a.Network.Mask) + " " + a.Kind);
  }
  EXPECT_THAT(addresses, ElementsAre("4 eth1 10.0.0.3 10.0.0.0/255.0.255.0 ethernet",
                                     "4 eth1 192.168.1.9 192.168.1.0/255.255.255.0 ethernet",
                                     "4 eth1 192.168.1.10 192.168.1.0/255.255.255.0 ethernet",
                                     "8 enx1 192.168.7.4 192.168.7.0/255.255.255.0 ethernet"));

  auto eligible = EligibleLANAddresses([&] { return base::Result<std::vector<NetworkInterface>>(listed); });
  ASSERT_TRUE(eligible.ok());
  EXPECT_EQ(*eligible, got.Addresses);
}

TEST(InspectLANInterfaces, ListFailureAndEmptyMachine) {
  LANInspection failed = inspectLANInterfaces(
      [] { return base::Result<std::vector<NetworkInterface>>(base::NewError("getifaddrs: out of memory")); });
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err.Text(), "server mode: list interfaces: getifaddrs: out of memory");
  EXPECT_TRUE(failed.Observations.empty());
  auto none = EligibleLANAddresses([] { return base::Result<std::vector<NetworkInterface>>(std::vector<NetworkInterface>{}); });
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(NeighborCandidates, FromTheKernelTableAndFreeText) {
  const std::vector<LANAddress> eligible = {
      {{192, 168, 1, 20}, {{192, 168, 1, 0}, {255, 255, 255, 0}, 24}, "eth0", 2, "ethernet"},
  };
  // Windows arp's form: own address, broadcast, multicast and a repeat drop out.
  EXPECT_THAT(neighborCandidatesFromText("Interface: 192.168.1.20 --- 0x2\n  192.168.1.1  aa-bb dynamic\n"
                                         "  192.168.1.255 ff-ff static\n  224.0.0.22 01-00 static\n"
                                         "(192.168.1.1) [192.168.1.20],\n",
                                         eligible, 32),
              ElementsAre("192.168.1.1"));
  // Linux's /proc/net/arp; sorted as text, cut to the limit.
  const std::string procArp =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.2      0x1         0x2         52:54:00:12:34:56     *        eth0\n"
      "192.168.1.10     0x1         0x2         52:54:00:12:34:57     *        eth0\n"
      "10.0.0.1         0x1         0x2         52:54:00:12:34:58     *        eth1\n"
      "192.168.1.3      0x1         0x0         00:00:00:00:00:00     *        eth0\n";
  EXPECT_THAT(neighborCandidatesFromText(procArp, eligible, 0),
              ElementsAre("192.168.1.10", "192.168.1.2", "192.168.1.3"));
  EXPECT_THAT(neighborCandidatesFromText(procArp, eligible, 2), ElementsAre("192.168.1.10", "192.168.1.2"));
  EXPECT_TRUE(neighborCandidatesFromText(procArp, {}, 32).empty());
  // IPv6 neighbours are never candidates; a limit above 32 is 32.
  EXPECT_THAT(neighborCandidatesFromText("fe80::1 192.168.1.77", eligible, 40), ElementsAre("192.168.1.77"));
}

TEST(NeighborCandidates, ReadsTheInterfacesAndTheTableGiven) {
  platform::testutil::TempDir proc;
  std::filesystem::create_directories(proc.path() + "/net");
  std::ofstream(proc.path() + "/net/arp")
      << "IP address       HW type     Flags       HW address            Mask     Device\n"
         "10.77.0.2        0x1         0x2         52:54:00:12:34:56     *        zvlan0\n"
         "10.78.0.2        0x1         0x2         52:54:00:12:34:57     *        zvother\n";
  const platform::InterfaceRoots roots{"/nonexistent", proc.path()};
  auto lister = [] {
    return base::Result<std::vector<NetworkInterface>>(std::vector<NetworkInterface>{
        iface(3, "zvlan0", InterfaceHardwareKind::Ethernet, {v4({10, 77, 0, 1}, {255, 255, 255, 0})})});
  };
  EXPECT_THAT(NeighborCandidates(base::Context::Background(), 32, lister, roots),
              base::IsOkAndHolds(ElementsAre("10.77.0.2")));

  // A procfs that shows processes only (the service's sandbox) has the
  // table under the process's own folder.
  platform::testutil::TempDir pidsOnly;
  std::filesystem::create_directories(pidsOnly.path() + "/self/net");
  std::filesystem::copy_file(proc.path() + "/net/arp", pidsOnly.path() + "/self/net/arp");
  EXPECT_THAT(NeighborCandidates(base::Context::Background(), 32, lister, platform::InterfaceRoots{"/nonexistent", pidsOnly.path()}),
              base::IsOkAndHolds(ElementsAre("10.77.0.2")));

  auto noTable = NeighborCandidates(base::Context::Background(), 32, lister, platform::InterfaceRoots{"/", "/nonexistent"});
  EXPECT_THAT(noTable, base::ErrorIs(base::ErrNotExist));
  auto noList = NeighborCandidates(
      base::Context::Background(), 32,
      [] { return base::Result<std::vector<NetworkInterface>>(base::NewError("getifaddrs: no memory")); }, roots);
  ASSERT_FALSE(noList.ok());
  EXPECT_EQ(noList.error().Text(), "server mode: list interfaces: getifaddrs: no memory");
}

}  // namespace
}  // namespace zelvane::servermode
