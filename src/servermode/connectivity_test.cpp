/*
 * Checks which configured address texts are accepted, how the subnet is derived from them, and how
 * status and bindings follow the interfaces present. Interface lists are supplied through the
 * provider's lister parameter, so the outcomes do not depend on the machine's own network.
 * Expected results are compared as exact JSON texts and error identities, which makes a changed
 * key order, state word or error value show up as a failure.
 */
#include "servermode/connectivity.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelvane::servermode {
namespace {

TEST(ZeroTierDemoProvider, Checks) {
  struct Case {
    std::string cidr;
    base::Error want;  // null: accepted
  };
  const base::Error invalid = ErrInvalidZeroTierDemoAddress;
  const base::Error broad = ErrZeroTierDemoSubnetTooBroad;
  const Case cases[] = {
      {"10.147.17.5/24", {}},
      {"192.168.1.1/16", {}},
      {"172.16.0.1/12", {}},
      {"172.31.255.254/30", {}},
      {"10.0.0.1/8", {}},
      {"10.0.0.1/32", {}},
      // Not private, loopback, unspecified.
      {"8.8.8.8/24", invalid},
      {"127.0.0.1/8", invalid},
      {"127.1.2.3/24", invalid},
      {"0.0.0.0/8", invalid},
      {"172.15.255.255/24", invalid},
      {"172.32.0.0/24", invalid},
      {"192.169.0.1/24", invalid},
      // The address is judged before the prefix.
      {"8.8.8.8/4", invalid},
      // Prefix bounds.
      {"10.0.0.1/7", broad},
      {"10.0.0.1/0", broad},
      {"10.0.0.1/33", invalid},
      {"10.0.0.1/", invalid},
      {"10.0.0.1/024", invalid},
      {"10.0.0.1/-8", invalid},
      // Garbage.
      {"", invalid},
      {"10.0.0.1", invalid},
      {"10.0.0/24", invalid},
      {"10.0.0.1.2/24", invalid},
      {"10.0.0.256/24", invalid},
      {"10.00.0.1/24", invalid},
      {"10.0.0.1/24 ", invalid},
      {" 10.0.0.1/24", invalid},
      {"10.0.0.x/24", invalid},
      {"10.0.0.1/24/8", invalid},
      {"fd00::1/64", invalid},
      {"::ffff:10.0.0.1/120", invalid},
      {"zerotier", invalid},
  };
  for (const Case& c : cases) {
    // No lister is passed, and none is needed: making the provider only parses the text, and
    // interfaces are first listed by Status or ApprovedBindings.
    auto p = NewZeroTierDemoProvider(c.cidr);
    if (!c.want) {
      EXPECT_TRUE(p.ok()) << c.cidr << ": " << p.error().Text();
    } else {
      ASSERT_FALSE(p.ok()) << c.cidr;
      EXPECT_TRUE(base::Is(p.error(), c.want)) << c.cidr << ": " << p.error().Text();
    }
  }
  EXPECT_EQ(invalid.Text(), "server mode: invalid ZeroTier demo address");
  EXPECT_EQ(broad.Text(), "server mode: ZeroTier demo subnet is too broad");
}

TEST(ZeroTierDemoProvider, KeepsAddressAndMaskedSubnet) {
  auto p = NewZeroTierDemoProvider("10.147.17.200/20");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->Name(), "zerotier-demo");
  EXPECT_EQ((*p)->IP(), (IPv4{10, 147, 17, 200}));
  EXPECT_EQ((*p)->Network().IP, (IPv4{10, 147, 16, 0}));
  EXPECT_EQ((*p)->Network().Mask, (IPv4{255, 255, 240, 0}));
  EXPECT_EQ((*p)->Network().PrefixLength, 20);

  // With all 32 bits in the mask the network base equals the address itself.
  auto host = NewZeroTierDemoProvider("192.168.7.9/32");
  ASSERT_TRUE(host.ok());
  EXPECT_EQ((*host)->Network().IP, (IPv4{192, 168, 7, 9}));
  EXPECT_EQ((*host)->Network().Mask, (IPv4{255, 255, 255, 255}));
}

platform::NetworkInterface iface(int index, std::string name, bool up, IPv4 ip) {
  platform::NetworkInterface i;
  i.Index = index;
  i.Name = std::move(name);
  i.Up = up;
  i.Kind = platform::InterfaceHardwareKind::Tunnel;
  i.Addresses.push_back({{ip.begin(), ip.end()}, {255, 255, 255, 0}});
  return i;
}

TEST(ZeroTierDemoProvider, StatusAndBindingFollowTheInterface) {
  const IPv4 mine{10, 147, 17, 5};
  using List = std::vector<platform::NetworkInterface>;
  // This interface is up and has a fitting name, but its addresses could not be read. The provider
  // passes over it and goes on, so with nothing else listed the result is the plain unavailable
  // one.
  platform::NetworkInterface failed = iface(7, "zt7a3b9c1d", true, mine);
  failed.Addresses.clear();
  failed.AddressError = base::NewError("netlink: interrupted");
  struct Case {
    std::string name;
    base::Result<List> listed;
    int wantIndex;  // 0: unavailable
  };
  const Case cases[] = {
      {"Windows adapter name", List{iface(3, "eth0", true, {192, 168, 1, 2}), iface(5, "ZeroTier One [8056c2e21c]", true, mine)}, 5},
      {"Linux device name", List{iface(7, "zt7a3b9c1d", true, mine)}, 7},
      {"any letter case", List{iface(8, "ZTabc", true, mine)}, 8},
      {"first holder wins", List{iface(4, "zerotier0", true, mine), iface(9, "zt9", true, mine)}, 4},
      {"another interface holds it", List{iface(3, "eth0", true, mine)}, 0},
      {"marker in the middle is not a Linux name", List{iface(3, "eztx", true, mine)}, 0},
      {"interface down", List{iface(7, "zt7a3b9c1d", false, mine)}, 0},
      {"another address", List{iface(7, "zt7a3b9c1d", true, {10, 147, 17, 6})}, 0},
      {"addresses cannot be listed", List{failed}, 0},
      {"interfaces cannot be listed", base::Result<List>(base::NewError("getifaddrs: out of memory")), 0},
      {"no interfaces", List{}, 0},
  };
  for (const Case& c : cases) {
    // The lister holds c by reference, which is sound because the provider is gone before the loop
    // moves to the next case. It is called once for Status and once more for ApprovedBindings,
    // both times giving the same list.
    auto p = NewZeroTierDemoProvider("10.147.17.5/24", [&] { return c.listed; });
    ASSERT_TRUE(p.ok());
    ConnectivityProviderStatus status = (*p)->Status(base::Context::Background());
    auto bindings = (*p)->ApprovedBindings(base::Context::Background());
    if (c.wantIndex == 0) {
      // The text has no "interfaceIndex" because toJson leaves out an index of 0, while
      // "addresses" is written even when empty. "enabled" stays true: it does not depend on the
      // interface.
      EXPECT_EQ(status.toJson().dump(),
                R"({"id":"zerotier-demo","enabled":true,"installed":false,"state":"UNAVAILABLE","addresses":[]})")
          << c.name;
      ASSERT_FALSE(bindings.ok()) << c.name;
      EXPECT_TRUE(base::Is(bindings.error(), ErrZeroTierDemoInterfaceUnavailable)) << c.name;
      continue;
    }
    // The whole dump is compared, so the order of the keys counts as well; ordered_json keeps them
    // as toJson inserts them.
    EXPECT_EQ(status.toJson().dump(),
              R"({"id":"zerotier-demo","enabled":true,"installed":true,"state":"CONNECTED","addresses":["10.147.17.5"],)"
              R"("interfaceIndex":)" + std::to_string(c.wantIndex) + "}")
        << c.name;
    ASSERT_TRUE(bindings.ok()) << c.name;
    ASSERT_EQ(bindings->size(), 1u) << c.name;
    const ApprovedBinding& b = bindings->front();
    EXPECT_EQ(b.Source, "APPROVED_PROVIDER");
    EXPECT_EQ(b.ProviderID, "zerotier-demo");
    EXPECT_EQ(b.Address.IP, mine);
    EXPECT_EQ(b.Address.Network, (IPv4Network{{10, 147, 17, 0}, {255, 255, 255, 0}, 24}));
    EXPECT_EQ(b.Address.Index, c.wantIndex);
    EXPECT_EQ(b.Address.Kind, "virtual");
  }
  EXPECT_EQ(ErrZeroTierDemoInterfaceUnavailable.Text(),
            "server mode: configured ZeroTier demo interface is unavailable");
}

}  // namespace
}  // namespace zelvane::servermode
