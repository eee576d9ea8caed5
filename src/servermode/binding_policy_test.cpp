/*
 * Checks the policy's filtering, listen addresses, peer tests and network plan on hand-built
 * values, without sockets or real interfaces. Small builders make addresses, bindings and
 * endpoints, and ScriptedProvider plays a connectivity provider whose status, answer and side
 * effect a test can set. describe turns a policy into one line per binding, in policy order, so
 * order and content are checked together.
 */
#include "servermode/binding_policy.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/matchers.h"

namespace zelvane::servermode {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using base::ErrorIs;
using base::IsOkAndHolds;

const IPv4 kMask24{255, 255, 255, 0};

LANAddress lan(IPv4 ip, int index, IPv4 mask = kMask24) {
  IPv4Network n;
  n.Mask = mask;
  for (int i = 0; i < 4; ++i) n.IP[i] = static_cast<std::uint8_t>(ip[i] & mask[i]);
  return LANAddress{ip, n, "if" + std::to_string(index), index, "ethernet"};
}

ApprovedBinding binding(IPv4 ip, int index, std::string source = "LAN", std::string provider = "") {
  return ApprovedBinding{lan(ip, index), std::move(source), std::move(provider)};
}

httpserver::Endpoint ep(IPv4 ip, std::uint16_t port = 40000) {
  httpserver::Endpoint e;
  std::copy(ip.begin(), ip.end(), e.Address.begin());
  e.Port = port;
  return e;
}

httpserver::Endpoint ep6(std::array<std::uint8_t, 16> ip) {
  httpserver::Endpoint e;
  e.IPv6 = true;
  e.Address = ip;
  return e;
}

// Builds ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the IPv4 address in bytes 12 to 15. The
// IPv6 flag is set, so the policy has to unwrap it.
httpserver::Endpoint mapped(IPv4 ip) {
  std::array<std::uint8_t, 16> a{};
  a[10] = a[11] = 0xff;
  std::copy(ip.begin(), ip.end(), a.begin() + 12);
  return ep6(a);
}

std::vector<std::string> describe(const BindingPolicy& p) {
  std::vector<std::string> out;
  for (const ApprovedBinding& b : p.Bindings()) {
    out.push_back(ipText(b.Address.IP) + " " + std::to_string(b.Address.Index) + " " + b.Source +
                  (b.ProviderID.empty() ? "" : " " + b.ProviderID));
  }
  return out;
}

TEST(NewBindingPolicy, FiltersDeduplicatesAndSorts) {
  // Private, LAN and otherwise acceptable: the zero mask alone gets it refused.
  ApprovedBinding noSubnet = binding({192, 168, 1, 40}, 2);
  noSubnet.Address.Network = IPv4Network{};
  BindingPolicy p = NewBindingPolicy({
      binding({192, 168, 1, 30}, 3),
      binding({192, 168, 1, 20}, 3),
      binding({10, 0, 0, 5}, 2),
      binding({127, 0, 0, 1}, 1),                               // loopback
      binding({0, 0, 0, 0}, 2),                                 // unspecified
      binding({8, 8, 8, 8}, 2),                                 // a public LAN binding
      binding({100, 64, 0, 9}, 4, "APPROVED_PROVIDER", "p"),    // providers may be outside RFC 1918
      binding({192, 168, 1, 20}, 4, "APPROVED_PROVIDER", "p"),  // the LAN binding came first
      binding({192, 168, 5, 5}, 4, "LOCAL"),
      binding({192, 168, 5, 6}, 4, ""),
      noSubnet,
  });
  EXPECT_THAT(describe(p), ElementsAre("10.0.0.5 2 LAN", "192.168.1.20 3 LAN", "192.168.1.30 3 LAN",
                                       "100.64.0.9 4 APPROVED_PROVIDER p"));
  EXPECT_THAT(p.IPs(), ElementsAre(IPv4{10, 0, 0, 5}, IPv4{192, 168, 1, 20}, IPv4{192, 168, 1, 30},
                                   IPv4{100, 64, 0, 9}));
  EXPECT_TRUE(NewBindingPolicy({}).Empty());
}

TEST(BindingPolicy, ListenAddresses) {
  BindingPolicy p = NewBindingPolicy({binding({192, 168, 1, 20}, 2)});
  EXPECT_THAT(p.ListenAddresses(43721), IsOkAndHolds(ElementsAre("127.0.0.1:43721", "192.168.1.20:43721")));
  EXPECT_THAT(p.ListenAddresses(0), IsOkAndHolds(ElementsAre("127.0.0.1:0", "192.168.1.20:0")));
  EXPECT_THAT(p.ListenAddresses(65535), IsOkAndHolds(ElementsAre("127.0.0.1:65535", "192.168.1.20:65535")));
  for (int port : {-1, 65536}) {
    EXPECT_THAT(p.ListenAddresses(port), ErrorIs(ErrInvalidPort)) << port;
  }
  // The port is checked before the bindings: an empty policy reports the missing address for a
  // good port, but the invalid port for 70000.
  EXPECT_THAT(BindingPolicy().ListenAddresses(43721), ErrorIs(ErrNoApprovedNetworkAddress));
  EXPECT_THAT(BindingPolicy().ListenAddresses(70000), ErrorIs(ErrInvalidPort));
  EXPECT_EQ(ErrNoApprovedNetworkAddress.Text(), "server mode: no approved network address");
  EXPECT_EQ(ErrInvalidPort.Text(), "server mode: invalid port");
}

TEST(BindingPolicy, PeerTestAndConnectionSource) {
  BindingPolicy p = NewBindingPolicy({
      binding({192, 168, 1, 20}, 2),
      binding({192, 168, 50, 1}, 3),
      binding({10, 147, 17, 5}, 9, "APPROVED_PROVIDER", "zerotier-demo"),
  });
  // This is ::1, which has to match all 16 bytes since it has no IPv4 form.
  std::array<std::uint8_t, 16> v6loop{};
  v6loop[15] = 1;
  // This is fe80::7, neither loopback nor IPv4-mapped, so no binding can match it.
  std::array<std::uint8_t, 16> v6lan{0xfe, 0x80};
  v6lan[15] = 7;
  struct Case {
    std::string name;
    httpserver::Endpoint remote, local;
    bool allowed;
    std::string source;
  };
  const Case cases[] = {
      {"peer on the subnet", ep({192, 168, 1, 33}), ep({192, 168, 1, 20}, 43721), true, "LAN"},
      {"same peer through another local address", ep({192, 168, 1, 33}), ep({192, 168, 50, 1}), false, "UNKNOWN"},
      {"peer of another subnet", ep({10, 0, 0, 5}), ep({192, 168, 1, 20}), false, "UNKNOWN"},
      {"local address that is no binding", ep({192, 168, 9, 3}), ep({192, 168, 9, 1}), false, "UNKNOWN"},
      {"provider peer", ep({10, 147, 17, 80}), ep({10, 147, 17, 5}), true, "APPROVED_PROVIDER"},
      {"loopback", ep({127, 0, 0, 1}), ep({127, 0, 0, 1}), true, "LOCAL"},
      {"any loopback pair", ep({127, 9, 9, 9}), ep({127, 0, 0, 1}), true, "LOCAL"},
      {"IPv6 loopback", ep6(v6loop), ep6(v6loop), true, "LOCAL"},
      {"mapped IPv4 loopback", mapped({127, 0, 0, 1}), mapped({127, 0, 0, 1}), true, "LOCAL"},
      {"loopback peer to a LAN address", ep({127, 0, 0, 1}), ep({192, 168, 1, 20}), false, "UNKNOWN"},
      {"mapped IPv4 peer", mapped({192, 168, 1, 33}), mapped({192, 168, 1, 20}), true, "LAN"},
      {"IPv6 peer", ep6(v6lan), ep({192, 168, 1, 20}), false, "UNKNOWN"},
  };
  // AllowedPeer and Classify run the same match separately, so each case asks both: a peer is
  // allowed exactly when its source is not UNKNOWN.
  for (const Case& c : cases) {
    EXPECT_EQ(p.AllowedPeer(c.remote, c.local), c.allowed) << c.name;
    EXPECT_EQ(p.Classify(c.remote, c.local), c.source) << c.name;
  }
  // Without bindings only loopback is admitted.
  EXPECT_TRUE(BindingPolicy().AllowedPeer(ep({127, 0, 0, 1}), ep({127, 0, 0, 1})));
  EXPECT_FALSE(BindingPolicy().AllowedPeer(ep({192, 168, 1, 33}), ep({192, 168, 1, 20})));
}

// A provider that answers as it was told, counting the questions.
class ScriptedProvider final : public ConnectivityProvider {
public:
  ConnectivityProviderStatus status;
  base::Result<std::vector<ApprovedBinding>> bindings = std::vector<ApprovedBinding>{};
  // Runs inside ApprovedBindings before the answer is returned, so a test can change things, such
  // as the context, in the middle of the call.
  std::function<void()> onBindings;
  int bindingCalls = 0;

  std::string Name() const override { return status.ID; }
  ConnectivityProviderStatus Status(const base::Context&) override { return status; }
  base::Result<std::vector<ApprovedBinding>> ApprovedBindings(const base::Context&) override {
    ++bindingCalls;
    if (onBindings) onBindings();
    return bindings;
  }
};

// The defaults pass all three gates of the plan, enabled, installed and connected; a test
// overrides one or two to stop the provider there.
std::shared_ptr<ScriptedProvider> provider(std::string id, std::string state = "CONNECTED", bool installed = true) {
  auto p = std::make_shared<ScriptedProvider>();
  p->status.ID = std::move(id);
  p->status.Enabled = true;
  p->status.Installed = installed;
  p->status.State = std::move(state);
  return p;
}

TEST(PlanNetworkAccess, LANBindingsThenTheProvidersOwn) {
  auto good = provider("good");
  // Only the first entry survives. The next three fail the source or id test in PlanNetworkAccess;
  // the last passes it and is dropped later by NewBindingPolicy, because the LAN address was added
  // first.
  good->bindings = std::vector<ApprovedBinding>{
      binding({10, 147, 17, 5}, 9, "APPROVED_PROVIDER", "good"),
      binding({10, 147, 17, 6}, 9, "LAN", "good"),                // wrong source
      binding({10, 147, 17, 7}, 9, "APPROVED_PROVIDER", ""),      // no id
      binding({10, 147, 17, 8}, 9, "APPROVED_PROVIDER", "other"), // another provider's
      binding({192, 168, 1, 20}, 9, "APPROVED_PROVIDER", "good"), // a LAN address already
  };
  // Connected, so it is asked. Its error meets a live context and turns into an ERROR status while
  // the plan carries on.
  auto failing = provider("failing");
  failing->bindings = base::NewError("provider: lost its network");
  auto unavailable = provider("unavailable", "UNAVAILABLE", false);
  auto notInstalled = provider("not-installed", "CONNECTED", false);

  // Five entries give four statuses, since the null provider is skipped without one.
  NetworkAccessPlan plan = PlanNetworkAccess(base::Context::Background(), {lan({192, 168, 1, 20}, 2)},
                                             {nullptr, good, failing, unavailable, notInstalled});
  ASSERT_FALSE(plan.Err);
  ASSERT_TRUE(plan.Policy);
  EXPECT_THAT(describe(*plan.Policy), ElementsAre("192.168.1.20 2 LAN", "10.147.17.5 9 APPROVED_PROVIDER good"));
  nlohmann::ordered_json statuses = nlohmann::ordered_json::array();
  for (const auto& s : plan.Statuses) statuses.push_back(s.toJson());
  // ordered_json keeps insertion order, so comparing dumps also pins the order of the keys.
  EXPECT_EQ(statuses.dump(), nlohmann::ordered_json::parse(R"([
    {"id":"good","enabled":true,"installed":true,"state":"CONNECTED","addresses":[]},
    {"id":"failing","enabled":true,"installed":true,"state":"ERROR","addresses":[],"diagnosticCode":"binding-plan-failed"},
    {"id":"unavailable","enabled":true,"installed":false,"state":"UNAVAILABLE","addresses":[]},
    {"id":"not-installed","enabled":true,"installed":false,"state":"CONNECTED","addresses":[]}
  ])").dump());
  EXPECT_EQ(unavailable->bindingCalls, 0);
  EXPECT_EQ(notInstalled->bindingCalls, 0);
}

TEST(PlanNetworkAccess, AnEndedContextStopsThePlan) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto first = provider("first");
  // Cancelling during the call means Status sees a live context and the error is looked at with an
  // ended one, the case that stops the whole plan.
  first->onBindings = [&cancel = cancel] { cancel(); };
  first->bindings = base::NewError("provider: interrupted");
  auto second = provider("second");
  NetworkAccessPlan plan = PlanNetworkAccess(ctx, {lan({192, 168, 1, 20}, 2)}, {first, second});
  EXPECT_THAT(plan.Err, ErrorIs(base::ErrCanceled));
  EXPECT_FALSE(plan.Policy);
  // The first provider's status was recorded before its bindings were asked for, and it stays
  // CONNECTED because the ERROR mark applies only under a live context. The plan returned before
  // reaching the second.
  ASSERT_EQ(plan.Statuses.size(), 1u);
  EXPECT_EQ(plan.Statuses[0].State, "CONNECTED");
  EXPECT_EQ(second->bindingCalls, 0);
}

TEST(PlanNetworkAccess, NoAddressesNoProviders) {
  NetworkAccessPlan plan = PlanNetworkAccess(base::Context::Background(), {}, {});
  // An empty policy is still a policy: Policy is unset only for an abandoned plan, so callers can
  // tell the two apart.
  ASSERT_TRUE(plan.Policy);
  EXPECT_TRUE(plan.Policy->Empty());
  EXPECT_THAT(plan.Statuses, IsEmpty());
}

}  // namespace
}  // namespace zelvane::servermode
