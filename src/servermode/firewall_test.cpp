// The firewall check, repair and switch against stand-in firewalld and
// NetworkManager on a private bus, and the fallback where firewalld does
// not run.
#include "servermode/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"

#include "platform/testing/fake_firewalld.h"
#include "platform/testing/fake_logind.h"
#include "servermode/network_firewall.h"

namespace zelvane::servermode::firewall {
using servermode::CheckNetworkFirewall;
namespace {

using platform::testing::FakeFirewall;
using platform::testing::FakeFirewallOptions;
using platform::testing::FakeZone;
using platform::testing::PrivateBus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The expectations below pair this port with 43722/udp, and still do so in a repair for 9443, so
// the discovery port does not follow the API port.
constexpr int kPort = 8443;
const IPv4Network kSubnet{{192, 168, 1, 0}, {255, 255, 255, 0}, 24};
const std::string kSource = "192.168.1.0/24";

InterfaceObservation observation(int index, std::string name, std::string_view kind, bool selected) {
  InterfaceObservation o;
  o.Index = index;
  o.Name = std::move(name);
  o.Kind = std::string(kind);
  o.Selected = selected;
  return o;
}

// One Wi-Fi network wlan0 on 192.168.1.0/24, a VPN and a bridge beside it.
LANInspection oneNetwork() {
  LANInspection in;
  // Only wlan0 is selected, so it is the single candidate; wg0 exists to be reported as a VPN and
  // to be refused as a switch target.
  in.Observations = {observation(2, "wlan0", kKindWiFi, true), observation(3, "wg0", kKindVPN, false),
                     observation(4, "br0", kKindVirtual, false)};
  // Name and index repeat those of the wlan0 observation. A test that moves the network to another
  // index changes both places.
  in.Addresses = {LANAddress{{192, 168, 1, 20}, kSubnet, "wlan0", 2, std::string(kKindWiFi)}};
  return in;
}

// Each Rig is one private bus with its own fake firewalld, so changes made in one case cannot
// reach the next. The fallback callbacks capture this, so a copied env stays usable only while its
// Rig lives, and the Rig itself must stay where it was built.
struct Rig {
  explicit Rig(FakeFirewallOptions o) : fake(bus.address, std::move(o)), client(platform::NewFirewallBus(bus.address)) {
    env.Bus = client.get();
    // Not elevated, which is why the checks below expect RequiresElevation along with NeedsRepair.
    env.Elevated = [] { return false; };
    // The text is read when the probe runs, so a test may set nft after construction. Left empty,
    // it stands for a ruleset that could not be read, not for an empty ruleset.
    env.Fallback.NftRuleset = [this](const base::Context&) -> base::Result<std::string> {
      if (nft.empty()) return base::NewError("nft: Operation not permitted");
      return nft;
    };
    env.Fallback.UfwEnabled = [this] { return ufw; };
  }
  Outcome check() { return Check(base::Context::Background(), env, kPort, oneNetwork()); }
  Outcome repair() { return Repair(base::Context::Background(), env, kPort, oneNetwork()); }
  // Index 2 is wlan0 in oneNetwork.
  Outcome toPrivate() { return SetTrustedNetworkPrivate(base::Context::Background(), env, kPort, 2, oneNetwork()); }

  // Declaration order matters: fake and client are initialised from bus.address, so bus comes
  // first, and being destroyed in reverse order they are gone before the bus is.
  PrivateBus bus;
  FakeFirewall fake;
  std::unique_ptr<platform::FirewallBus> client;
  Environment env;
  std::string nft;
  bool ufw = false;
};

// Binds the interface alone, with no source binding and no NetworkManager device, so the given
// zone decides and its name also serves as the network's name.
FakeFirewallOptions wlanIn(const std::string& zone) {
  FakeFirewallOptions o;
  o.Zones[zone].Interfaces = {"wlan0"};
  return o;
}

// The flags keep the order of Rules, where the API port comes first: {false, true, true} means
// only the API rule is wrong.
std::vector<bool> correct(const Status& s) {
  std::vector<bool> out;
  for (const auto& r : s.Rules) out.push_back(r.Correct);
  return out;
}

// Position of the first log entry containing what; fails when none does.
std::size_t at(const std::vector<std::string>& log, const std::string& what) {
  // Entries match by substring, so a prefix such as "permanent addRichRule home" finds the first
  // rule added there whatever its text. Without a match the failure is recorded but the test goes
  // on, with an index past the end.
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].find(what) != std::string::npos) return i;
  }
  ADD_FAILURE() << "no change " << what;
  return log.size();
}

TEST(FirewallCheck, DecidingZoneAndCategory) {
  struct Case {
    std::string name;
    FakeFirewallOptions opts;
    std::string zone;
    std::string category;
  };
  // No zone lists wlan0 here, so the decision falls through to the default zone.
  FakeFirewallOptions noZone;
  noZone.DefaultZone = "home";
  FakeFirewallOptions bound = wlanIn("public");
  bound.Zones["work"].Sources = {kSource};
  std::vector<Case> cases = {
      {"public", wlanIn("public"), "public", "public"},
      {"external", wlanIn("external"), "external", "public"},
      {"drop", wlanIn("drop"), "drop", "public"},
      {"block", wlanIn("block"), "block", "public"},
      {"internal", wlanIn("internal"), "internal", "private"},
      {"no zone: the default", noZone, "home", "private"},
      {"source-bound zone wins", bound, "work", "private"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.opts);
    ASSERT_TRUE(rig.fake.ok());
    auto out = rig.check();
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_TRUE(out.status.Supported);
    EXPECT_EQ(out.status.Profile.Category, c.category);
    EXPECT_EQ(out.status.Profile.NetworkName, c.zone);  // no NetworkManager: the zone names it
    EXPECT_EQ(out.status.Profile.InterfaceIndex, 2);
    EXPECT_EQ(out.status.Profile.AdapterName, "wlan0");
    EXPECT_EQ(out.status.Profile.AdapterType, "802.11");
    // Only a Public network can be switched; one that already reads as Private offers no change.
    EXPECT_EQ(out.status.Profile.CanChange, c.category == "public");
    EXPECT_TRUE(out.status.NeedsRepair);
    EXPECT_TRUE(out.status.RequiresElevation);
    // The repair lands in the deciding zone, limited to the subnet.
    ASSERT_FALSE(rig.repair().err);
    // Exactly one rule may stand on the permanent side, so a rule per port or a second subnet
    // would fail here. Looking in c.zone also catches a repair that wrote to the interface's zone
    // in the source-bound case.
    auto z = rig.fake.zone(c.zone, true);
    EXPECT_THAT(z.RichRules, ElementsAre(serviceRule(kSubnet)));
    auto again = rig.check();
    EXPECT_FALSE(again.status.NeedsRepair);
    EXPECT_TRUE(again.status.RulesApplicable);
  }
}

// The three stages share one rig and build on each other: a first repair, the user's reload, then
// a repair for another port and subnet.
TEST(FirewallRepair, NewRulesBeforeOldAndBothForms) {
  Rig rig(wlanIn("public"));
  ASSERT_TRUE(rig.fake.ok());
  auto first = rig.repair();
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_THAT(correct(first.status), ElementsAre(true, true, true));
  EXPECT_FALSE(first.status.NeedsRepair);
  EXPECT_THAT(first.status.Message, HasSubstr("All three permanent"));
  EXPECT_THAT(first.status.Message, HasSubstr("is Public (firewalld zone public)"));
  // These are the ports of the permanent service. ElementsAre fixes their order too, with the API
  // port first.
  EXPECT_THAT(rig.fake.servicePorts("zelvane"),
              ElementsAre(std::pair<std::string, std::string>{"8443", "tcp"},
                          std::pair<std::string, std::string>{"5353", "udp"},
                          std::pair<std::string, std::string>{"43722", "udp"}));
  EXPECT_THAT(rig.fake.zone("public", false).RichRules,
              UnorderedElementsAre(portRule(kSubnet, 8443, "tcp"), portRule(kSubnet, 5353, "udp"),
                                   portRule(kSubnet, 43722, "udp")));

  // The user's own reload: the runtime now holds the service rule and no
  // port rule, which still counts as in place.
  rig.fake.reload();
  auto reloaded = rig.check();
  EXPECT_THAT(rig.fake.zone("public", false).RichRules, ElementsAre(serviceRule(kSubnet)));
  EXPECT_FALSE(reloaded.status.NeedsRepair);
  EXPECT_TRUE(reloaded.status.RulesApplicable);

  // A new API port and a new subnet: the new port and rules exist and are
  // read back before the old ones go.
  auto changed = oneNetwork();
  IPv4Network other{{10, 0, 0, 0}, {255, 0, 0, 0}, 8};
  changed.Addresses[0].Network = other;
  auto moved = Repair(base::Context::Background(), rig.env, 9443, changed);
  ASSERT_FALSE(moved.err) << moved.err.Text();
  EXPECT_FALSE(moved.status.NeedsRepair);
  auto log = rig.fake.changes();
  // Adding 9443 before removing 8443 means the service is not left without an API port in between,
  // should the repair stop halfway.
  EXPECT_LT(at(log, "addPort zelvane 9443/tcp"), at(log, "removePort zelvane 8443/tcp"));
  EXPECT_LT(at(log, "permanent addRichRule public " + serviceRule(other)),
            at(log, "permanent removeRichRule public " + serviceRule(kSubnet)));
  // The old runtime rule to remove is the service rule, not three port rules, because the reload
  // above replaced them. The new runtime rules are per port again.
  EXPECT_LT(at(log, "runtime addRichRule public " + portRule(other, 9443, "tcp")),
            at(log, "runtime removeRichRule public " + serviceRule(kSubnet)));
  EXPECT_THAT(rig.fake.zone("public", true).RichRules, ElementsAre(serviceRule(other)));
  // The log covers both repairs, so this shows that neither asked firewalld to reload.
  for (const auto& entry : log) EXPECT_THAT(entry, ::testing::Not(HasSubstr("reload")));
}

// Each case repairs first, breaks one thing behind the repair's back and checks again. Two cases
// leave all three rules correct and still need repair, because a stray opening counts by itself.
TEST(FirewallCheck, WrongPortAndStrayRules) {
  struct Case {
    std::string name;
    // The maps are the runtime zones, the permanent zones and the ports of each service, in that
    // order.
    std::function<void(std::map<std::string, FakeZone>&, std::map<std::string, FakeZone>&,
                       std::map<std::string, std::vector<std::pair<std::string, std::string>>>&)>
        edit;
    std::vector<bool> correct;
  };
  std::vector<Case> cases = {
      {"wrong API port",
       [](auto& rt, auto&, auto& services) {
         // Entry 0 is the API port. The service and the runtime rule both move to 8000, so they
         // agree with each other and are wrong only against the requested 8443.
         services["zelvane"][0] = {"8000", "tcp"};
         auto& rules = rt["public"].RichRules;
         std::replace(rules.begin(), rules.end(), portRule(kSubnet, 8443, "tcp"), portRule(kSubnet, 8000, "tcp"));
       },
       {false, true, true}},
      {"unlimited service in the zone",
       [](auto&, auto& perm, auto&) { perm["public"].Services.insert("zelvane"); },
       {true, true, true}},
      {"rule for another subnet",
       [](auto& rt, auto&, auto&) { rt["public"].RichRules.push_back(portRule(IPv4Network{{10, 0, 0, 0}, {255, 0, 0, 0}, 8}, 5353, "udp")); },
       {true, true, true}},
      {"runtime rule missing",
       [](auto& rt, auto&, auto&) { rt["public"].RichRules.clear(); },
       {false, false, false}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(wlanIn("public"));
    ASSERT_FALSE(rig.repair().err);
    rig.fake.edit(c.edit);
    auto out = rig.check();
    ASSERT_FALSE(out.err);
    EXPECT_TRUE(out.status.NeedsRepair);
    EXPECT_EQ(correct(out.status), c.correct);
    // Present is weaker than Correct: with the runtime rules cleared, rule 0 is incorrect but
    // still present, since the permanent side was left alone.
    EXPECT_TRUE(out.status.Rules[0].Present);
    auto fixed = rig.repair();
    ASSERT_FALSE(fixed.err) << fixed.err.Text();
    EXPECT_FALSE(fixed.status.NeedsRepair);
  }
}

TEST(FirewallRepair, RefusedAuthorisationIsCancelled) {
  FakeFirewallOptions o = wlanIn("public");
  // Refuse turns down changes but not reads, so the check before the repair completes and its
  // status comes back beside the error.
  o.Refuse = true;
  Rig rig(o);
  auto out = rig.repair();
  EXPECT_TRUE(base::Is(out.err, ErrRepairRefused)) << out.err.Text();
  EXPECT_TRUE(out.status.NeedsRepair);  // the first check's status
  EXPECT_TRUE(rig.fake.changes().empty());
}

TEST(FirewallSwitch, ToHomeByTheRightOwner) {
  struct Case {
    std::string name;
    FakeFirewallOptions opts;
    std::string networkName;
    std::vector<std::string> changes;
  };
  FakeFirewallOptions nm = wlanIn("public");
  // With a NetworkManager device the connection's name replaces the zone's as NetworkName, and the
  // switch goes through NetworkManager instead of firewalld.
  nm.NMDevices["wlan0"] = "Flat Wi-Fi";
  FakeFirewallOptions bound;
  // The interface sits in a Private zone while its subnet is bound to drop, which decides and
  // makes the network Public. Moving wlan0 would change nothing, so the switch has to move the
  // source.
  bound.Zones["internal"].Interfaces = {"wlan0"};
  bound.Zones["drop"].Sources = {kSource};
  // The logs fix the order of steps. An interface joins home permanently before it leaves public,
  // whereas a source leaves drop before home takes it. The NetworkManager entry also shows that
  // updating the connection keeps its Wi-Fi key.
  std::vector<Case> cases = {
      {"NetworkManager", nm, "Flat Wi-Fi", {"nm Update Flat Wi-Fi zone=home psk=secret-psk"}},
      {"firewalld alone",
       wlanIn("public"),
       "public",
       {"runtime changeZoneOfInterface home wlan0", "permanent addInterface home wlan0",
        "permanent removeInterface public wlan0"}},
      {"source binding",
       bound,
       "drop",
       {"runtime changeZoneOfSource home " + kSource, "permanent removeSource drop " + kSource,
        "permanent addSource home " + kSource}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.opts);
    ASSERT_TRUE(rig.fake.ok());
    auto before = rig.check();
    EXPECT_EQ(before.status.Profile.NetworkName, c.networkName);
    ASSERT_TRUE(before.status.Profile.CanChange);
    auto out = rig.toPrivate();
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_EQ(out.status.Profile.Category, "private");
    // Whole logs are compared, so an extra change fails as much as a lost or reordered one.
    EXPECT_EQ(rig.fake.changes(), c.changes);
  }
}

// The switch moves only the network. The rules stay in public until a repair, which must add them
// to home and clear both sides of public.
TEST(FirewallSwitch, RepairAfterwardsMovesTheRulesToTheNewZone) {
  Rig rig(wlanIn("public"));
  ASSERT_FALSE(rig.repair().err);
  ASSERT_FALSE(rig.toPrivate().err);
  auto after = rig.check();
  EXPECT_TRUE(after.status.NeedsRepair);  // the rules stayed in the old zone
  // The network is Private by now, but the deciding zone is home, which holds none of the rules
  // yet.
  EXPECT_FALSE(after.status.RulesApplicable);
  auto moved = rig.repair();
  ASSERT_FALSE(moved.err) << moved.err.Text();
  EXPECT_TRUE(moved.status.RulesApplicable);
  EXPECT_FALSE(moved.status.NeedsRepair);
  EXPECT_TRUE(rig.fake.zone("public", true).RichRules.empty());
  EXPECT_TRUE(rig.fake.zone("public", false).RichRules.empty());
  EXPECT_THAT(rig.fake.zone("home", true).RichRules, ElementsAre(serviceRule(kSubnet)));
  auto log = rig.fake.changes();
  // The first repair wrote only to public and had nothing to remove, so both first matches belong
  // to the second repair.
  EXPECT_LT(at(log, "permanent addRichRule home"), at(log, "permanent removeRichRule public"));
}

TEST(FirewallSwitch, PreviewRefusalAndTargets) {
  FakeFirewallOptions o = wlanIn("drop");
  Rig rig(o);
  auto pv = PreviewTrustedNetworkSwitch(base::Context::Background(), rig.env, 2, oneNetwork());
  ASSERT_TRUE(pv.ok()) << pv.error().Text();
  EXPECT_EQ(pv->CurrentZone, "drop");
  EXPECT_EQ(pv->TargetZone, "home");
  // The drop zone refuses all other connections, and that protection ends with the move to home.
  EXPECT_TRUE(pv->StopsRefusingOthers);
  EXPECT_THAT(pv->OtherServices, ElementsAre("dhcpv6-client", "mdns", "samba-client", "ssh"));
  EXPECT_TRUE(rig.fake.changes().empty());  // nothing changes before the user confirms

  // Refusal starts only now, after the preview, and stays on for the target checks below. Those
  // return their own errors and not ErrSwitchRefused, so a bad target is turned away before any
  // change is requested.
  rig.fake.setRefuse(true);
  auto refused = rig.toPrivate();
  EXPECT_TRUE(base::Is(refused.err, ErrSwitchRefused)) << refused.err.Text();
  EXPECT_EQ(refused.status.Profile.Category, "public");

  auto ctx = base::Context::Background();
  EXPECT_TRUE(base::Is(SetTrustedNetworkPrivate(ctx, rig.env, kPort, 0, oneNetwork()).err, ErrInvalidTarget));
  // A port outside the range counts as an invalid target here, whereas Check reports
  // ErrInvalidPort for the same 1023.
  EXPECT_TRUE(base::Is(SetTrustedNetworkPrivate(ctx, rig.env, 1023, 2, oneNetwork()).err, ErrInvalidTarget));
  // Index 3 is wg0: it exists, but as an unselected VPN it is not eligible.
  EXPECT_TRUE(base::Is(SetTrustedNetworkPrivate(ctx, rig.env, kPort, 3, oneNetwork()).err, ErrTargetNotEligible));
  // The network already reads as Private, so the Public network the user meant to switch is no
  // longer there.
  Rig privateNet(wlanIn("home"));
  EXPECT_TRUE(base::Is(privateNet.toPrivate().err, ErrTargetChanged));
}

TEST(FirewallCheck, PortsAndSelection) {
  Rig rig(wlanIn("public"));
  auto ctx = base::Context::Background();
  // 1024 and 65535 are the inclusive limits, so these are the nearest values outside. A refused
  // port returns before the status is stamped, hence the zero time.
  for (int port : {1023, 65536}) {
    auto out = Check(ctx, rig.env, port, oneNetwork());
    EXPECT_TRUE(base::Is(out.err, ErrInvalidPort));
    EXPECT_EQ(out.status.CheckedUnixMS, 0);
  }
  for (int port : {1024, 65535}) EXPECT_FALSE(Check(ctx, rig.env, port, oneNetwork()).err);

  // A second selected interface makes the choice ambiguous. Check still succeeds and reports it,
  // while Repair fails because it has no one subnet to limit its rules to.
  auto two = oneNetwork();
  two.Observations.push_back(observation(5, "eth0", kKindEthernet, true));
  auto ambiguous = Check(ctx, rig.env, kPort, two);
  ASSERT_FALSE(ambiguous.err);
  EXPECT_EQ(ambiguous.status.Profile.Category, "ambiguous");
  EXPECT_EQ(ambiguous.status.Profile.CandidateCount, 2);
  EXPECT_FALSE(ambiguous.status.RulesApplicable);
  EXPECT_THAT(ambiguous.status.Message, HasSubstr("More than one eligible physical network"));
  EXPECT_TRUE(base::Is(Repair(ctx, rig.env, kPort, two).err, ErrNoSelectedNetwork));

  auto none = oneNetwork();
  none.Observations[0].Selected = false;  // not running
  auto unavailable = Check(ctx, rig.env, kPort, none);
  EXPECT_EQ(unavailable.status.Profile.Category, "unavailable");
  EXPECT_EQ(unavailable.status.Profile.CandidateCount, 0);

  auto j = rig.check().status.toJson();
  EXPECT_EQ(j["rules"][0]["name"], "Zelvane - Private LAN API (Managed)");
  EXPECT_EQ(j["rules"][0]["localPort"], kPort);
  // An empty service state is left out of the JSON. Check alone does not fill it;
  // CheckNetworkFirewall does, from its Server callback.
  EXPECT_FALSE(j.contains("serviceState"));
}

TEST(FirewallCheck, WithoutFirewalldSaysWhatItSaw) {
  const std::string dropping =
      "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy drop;\n"
      "\t\tct state established,related accept\n\t}\n\tchain output {\n\t\ttype filter hook output priority "
      "filter; policy accept;\n\t}\n}\n";
  // The drop policy sits on the forward hook, so merely searching for "policy drop" would misread
  // this ruleset as filtering input.
  const std::string accepting =
      "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n\t}\n"
      "\tchain forward {\n\t\ttype filter hook forward priority filter; policy drop;\n\t}\n}\n";
  // The policy accepts, but the chain's last rule rejects whatever was not accepted earlier, which
  // amounts to dropping by default.
  const std::string rejectLast =
      "table ip t {\n\tchain in {\n\t\ttype filter hook input priority 0; policy accept;\n\t\ttcp dport 22 "
      "accept\n\t\treject with icmp type port-unreachable\n\t}\n}\n";
  struct Case {
    std::string name;
    std::string nft;
    bool ufw;
    std::string said;
  };
  // The ufw case carries the dropping ruleset as well, so it also proves that ufw is named ahead
  // of nftables when both apply.
  std::vector<Case> cases = {
      {"nftables", dropping, false, "an nftables ruleset drops incoming traffic"},
      {"nftables reject", rejectLast, false, "an nftables ruleset drops incoming traffic"},
      {"ufw", dropping, true, "ufw filters incoming traffic"},
      {"nothing", accepting, false, "no firewall that filters incoming traffic was found"},
      {"unreadable", "", false, "could not be read"},
  };
  FakeFirewallOptions o;
  o.Firewalld = false;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(o);
    rig.nft = c.nft;
    rig.ufw = c.ufw;
    auto out = rig.check();
    EXPECT_TRUE(base::Is(out.err, ErrFirewalldNotRunning));
    EXPECT_FALSE(out.status.Supported);
    // Unlike a refused port, this failure follows a real check, so the time is stamped. The rig
    // leaves env.Clock null, and a time is still recorded.
    EXPECT_NE(out.status.CheckedUnixMS, 0);
    EXPECT_THAT(out.status.Message, HasSubstr(c.said));
    EXPECT_THAT(out.status.Message, HasSubstr("TCP port 8443 and UDP ports 5353 and 43722"));
  }
}

TEST(NetworkFirewall, CompletedCheckRecordsAndVerifiedSwitch) {
  Rig rig(wlanIn("public"));
  std::vector<std::string> events;
  // The counter advances only once moveAfterSwitch is set, because the && below stops early until
  // then. The switch's first inspection therefore still finds index 2 and its second finds 7.
  int inspections = 0;
  bool moveAfterSwitch = false;
  NetworkFirewallContext nc;
  // The copy keeps pointing at the rig's client and fields, so rig must outlive nc.
  nc.Env = rig.env;
  nc.Inspect = [&] {
    auto in = oneNetwork();
    // The verification's fresh inspection sees the network on another
    // interface.
    if (moveAfterSwitch && ++inspections > 1) in.Observations[0].Index = 7, in.Addresses[0].Index = 7;
    return in;
  };
  nc.Server = [](std::string& state, std::vector<std::string>& listeners) {
    state = "Running";
    listeners = {"192.168.1.20:8443"};
  };
  // Flattens each record to category/name, followed by its status when it has one. A status field
  // must hold text, as it is dereferenced unchecked.
  nc.Record = [&](const std::string& category, const std::string& name, const diagnostics::Fields& fields) {
    std::string e = category + "/" + name;
    if (auto it = fields.find("status"); it != fields.end()) e += " " + *it->second.text();
    events.push_back(e);
  };
  auto ctx = base::Context::Background();
  auto out = CheckNetworkFirewall(ctx, nc, kPort);
  ASSERT_FALSE(out.err);
  EXPECT_TRUE(out.status.VPNDetected);
  EXPECT_THAT(out.status.VPNAdapters, ElementsAre("wg0"));
  EXPECT_EQ(out.status.ServiceState, "Running");
  EXPECT_EQ(out.status.DirectTCPStatus, "firewall_rule_missing_or_mismatched");
  EXPECT_THAT(events, ElementsAre("Network/InspectionStarted", "Network/InspectionCompleted",
                                  "Network/SelectedLanInterface",
                                  "Network/DirectTCPAssessment firewall_rule_missing_or_mismatched",
                                  "Discovery/PathAssessment discovery_firewall_rule_missing_or_mismatched"));
  // Cleared so that the next expectation sees the repair alone, which records its completion and
  // none of the inspection events.
  events.clear();
  auto repaired = RepairNetworkFirewall(ctx, nc, kPort);
  ASSERT_FALSE(repaired.err);
  EXPECT_THAT(events, ElementsAre("Firewall/RepairCompleted"));
  // With the rules in place, the VPN wg0 is what keeps discovery from being reported as plainly
  // ready.
  EXPECT_EQ(CheckNetworkFirewall(ctx, nc, kPort).status.DiscoveryStatus, "direct_tcp_ready_discovery_vpn_sensitive");

  moveAfterSwitch = true;
  // Index 2 is accepted as the target, then the verifying inspection finds the network on 7, so
  // the switch cannot be confirmed and ends in an error.
  auto changed = SetTrustedNetworkPrivate(ctx, nc, kPort, 2);
  EXPECT_TRUE(base::Is(changed.err, ErrTrustedNetworkChanged)) << changed.err.Text();
}

TEST(NetworkFirewall, ErrorCategories) {
  // Cancelling first gives ctx.Err() a real cancellation error. Wrapping it with %w checks that
  // the category is found through the chain, not just on the outermost error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(networkErrorCategory({}), "none");
  EXPECT_EQ(networkErrorCategory(base::Errorf("x: %w", ctx.Err())), "cancelled");
  EXPECT_EQ(networkErrorCategory(base::Errorf("x: %w", base::ErrDeadlineExceeded)), "timeout");
  EXPECT_EQ(networkErrorCategory(ErrFirewalldNotRunning), "unavailable");
}

}  // namespace
}  // namespace zelvane::servermode::firewall
