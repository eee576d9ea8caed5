// Which probed libraries the joiner's picker lists, and how.
#include "vaultprotocol/discovery.h"

#include <gtest/gtest.h>

#include "vaultprotocol/labels.h"

namespace zelvane::vaultprotocol {
namespace {

// The defaults describe a host with no offer and the matching protocol label, so a case spells out
// only what it varies.
ProbedHost probe(std::string id, std::string name, std::string url, bool vault, bool accepting,
                 std::int64_t expires = 0, std::string protocol = std::string(kProtocolLabel)) {
  ProbedHost p;
  p.ServerID = std::move(id);
  p.FriendlyName = std::move(name);
  p.BaseURL = std::move(url);
  p.SharedVault = vault;
  p.SharedVaultAccepting = accepting;
  p.SharedVaultExpiresMS = expires;
  p.SharedVaultProtocol = std::move(protocol);
  return p;
}

TEST(VaultDiscovery, Budget) {
  // 0 and 31 lie just outside the accepted range and fall back to 4, while 1 and 30 are its ends
  // and are kept.
  for (auto [given, want] : std::vector<std::pair<int, int>>{{0, 4}, {31, 4}, {-2, 4}, {30, 30}, {1, 1}, {4, 4}}) {
    EXPECT_EQ(discoveryBudget(given).count(), want) << given;
  }
  EXPECT_EQ(probeAddress("192.168.1.5", 43721), "192.168.1.5:43721");
  // Without the brackets the port could not be told from the last group of the IPv6 address.
  EXPECT_EQ(probeAddress("fe80::1", 443), "[fe80::1]:443");
}

TEST(VaultDiscovery, EntriesAsTheWindowListsThem) {
  // With now at 1000, an expiry of 999 is just past and 5000 is still ahead.
  const std::int64_t now = 1000;
  const std::vector<ProbedHost> probes = {
      probe("self", "This one", "https://10.0.0.1:43721", true, true, 5000),
      probe("self", "This one", "https://10.0.0.9:43721", true, true, 5000),
      probe("twice", "zeta", "https://10.0.0.2:43721", true, false),
      probe("twice", "zeta", "https://10.0.0.3:43721", true, true, 5000),
      probe("idle", "Alpha", "https://10.0.0.4:43721", true, false),
      probe("other", "beta", "https://10.0.0.5:43721", true, true, 5000, "another protocol"),
      probe("late", "Gamma", "https://10.0.0.6:43721", true, true, 999),
      probe("plain", "No vault", "https://10.0.0.7:43721", false, false),
  };
  const auto got = vaultDiscoveryEntries(probes, "self", now);
  // zeta leads because it alone is accepting, through its second probe. The rest follow by lowered
  // name; a plain byte order would put beta after Gamma. The entry with the foreign label keeps
  // its expiry of 5000 although it is neither compatible nor accepting.
  const std::vector<VaultDiscoveredLibraryView> want = {
      {"twice", "zeta", "10.0.0.3:43721", true, true, 5000},
      {"idle", "Alpha", "10.0.0.4:43721", true, false, 0},
      {"other", "beta", "10.0.0.5:43721", false, false, 5000},
      {"late", "Gamma", "10.0.0.6:43721", true, false, 999},
  };
  EXPECT_EQ(got, want);
  // The idle entry has an expiry of 0, so that key is absent. The ordered JSON type keeps
  // insertion order, which lets the text be compared whole.
  nlohmann::ordered_json j = got[1];
  EXPECT_EQ(j.dump(), R"({"serverId":"idle","friendlyName":"Alpha","address":"10.0.0.4:43721",)"
                      R"("protocolCompatible":true,"acceptingDevice":false})");
}

}  // namespace
}  // namespace zelvane::vaultprotocol
