#include "servermode/connectivity.h"

#include <string>

#include <gtest/gtest.h>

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

  auto host = NewZeroTierDemoProvider("192.168.7.9/32");
  ASSERT_TRUE(host.ok());
  EXPECT_EQ((*host)->Network().IP, (IPv4{192, 168, 7, 9}));
  EXPECT_EQ((*host)->Network().Mask, (IPv4{255, 255, 255, 255}));
}

}  // namespace
}  // namespace zelvane::servermode
