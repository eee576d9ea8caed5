// The operational verdict's rows, first match winning, and the path
// classes.
#include "servermode/operational.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zelvane::servermode {
namespace {

// Builds a supported status from the three values that choose among the firewall rows. Rules stays
// empty, which is enough because the verdict reads the summary flags and not the rule list.
firewall::Status firewallWith(std::string category, bool applicable, bool needsRepair) {
  firewall::Status fw;
  fw.Supported = true;
  fw.Profile.Category = std::move(category);
  fw.Profile.Eligible = true;
  fw.RulesApplicable = applicable;
  fw.NeedsRepair = needsRepair;
  return fw;
}

// The least that counts as bound: Running, a port above zero and one address.
ServerFacts running() {
  ServerFacts s;
  s.Lifecycle = "Running";
  s.Port = 43721;
  s.Addresses = {"192.168.1.20"};
  return s;
}

TEST(OperationalVerdict, Rows) {
  // Used where the firewall must not be the cause, so a not_working result can come only from the
  // server facts or the probe.
  const auto fine = firewallWith("private", true, false);
  const base::Error fwErr = base::NewError("firewall: firewalld is not running");
  // Keeps Running and the port, so the missing address alone causes listener_not_bound. Its case
  // passes healthy as true, which rules out the health row.
  auto noAddress = running();
  noAddress.Addresses.clear();
  ServerFacts starting{.Lifecycle = "Starting"};
  // HasLastError is what separates row 12 from row 13; "Failed" without it would give
  // server_disabled.
  ServerFacts failed{.Lifecycle = "Failed", .HasLastError = true};
  ServerFacts off{.Lifecycle = "Off"};
  ServerFacts stopping{.Lifecycle = "Stopping"};
  struct Case {
    // Numbers the returns of verdict from the top and serves only to identify a failing case; rows
    // 5 and 13 have two cases each.
    int row;
    ServerFacts server;
    bool healthy;
    base::Error err;
    firewall::Status fw;
    std::string state;
    std::string category;
  };
  // Some cases carry a second condition to pin the order. Row 10 has applicable rules and is still
  // degraded, and the stopping case has a firewall error that must not show.
  std::vector<Case> cases = {
      {1, starting, false, {}, fine, "starting", ""},
      {2, noAddress, true, {}, fine, "not_working", "listener_not_bound"},
      {3, running(), false, {}, fine, "not_working", "application_health_failed"},
      {4, running(), true, fwErr, fine, "degraded", "firewall_check_failed"},
      {5, running(), true, {}, fine, "working", ""},
      {5, running(), true, {}, firewallWith("public", true, false), "working", ""},
      {6, running(), true, {}, firewallWith("public", false, true), "degraded", "firewall_rules_incorrect"},
      {7, running(), true, {}, firewallWith("private", false, false), "degraded", "firewall_rules_inactive"},
      {8, running(), true, {}, firewallWith("ambiguous", false, false), "degraded", "network_ambiguous"},
      {9, running(), true, {}, firewallWith("unavailable", false, false), "degraded", "network_unavailable"},
      {10, running(), true, {}, firewallWith("domain_authenticated", true, false), "degraded", "network_domain"},
      {11, running(), true, {}, firewallWith("other", true, false), "degraded", "network_unavailable"},
      {12, failed, false, {}, fine, "not_working", "server_start_failed"},
      {13, off, false, {}, fine, "not_working", "server_disabled"},
      {13, stopping, false, fwErr, fine, "not_working", "server_disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto st = evaluateServerOperational(c.healthy, c.err, c.server, c.fw, 1000);
    EXPECT_EQ(st.State, c.state);
    EXPECT_EQ(st.BlockerCategory, c.category);
    // Blocker and remediation must come and go with the category, so a new row in verdict has to
    // fill all three or none.
    EXPECT_EQ(st.Blocker.empty(), c.category.empty());
    EXPECT_EQ(st.Remediation.empty(), c.category.empty());
    auto j = st.toJson();
    EXPECT_EQ(j.contains("blockerCategory"), !c.category.empty());
    EXPECT_EQ(j["processDetail"], c.server.Lifecycle == "Running" ? "running" : "stopped");
  }
  auto offStatus = evaluateServerOperational(false, {}, off, fine, 5);
  EXPECT_FALSE(offStatus.ServerModeEnabled);
  EXPECT_TRUE(evaluateServerOperational(false, {}, failed, fine, 5).ServerModeEnabled);
  // The helper sets Eligible to true, so only the ambiguous category can make the selected
  // interface invalid here.
  EXPECT_FALSE(evaluateServerOperational(true, {}, running(), firewallWith("ambiguous", false, false), 5)
                   .SelectedInterfaceValid);
  EXPECT_EQ(offStatus.toJson()["checkedUnixMs"], 5);
  // The off facts leave the peer time at 0, so its key has to be absent.
  EXPECT_FALSE(offStatus.toJson().contains("lastPeerVerifiedUnixMs"));
}

// Runs four checks through one OperationalTransitions. The hooks capture facts and fw by
// reference, so changing those variables between calls changes what the next check sees.
TEST(OperationalCheck, ProbesOnlyWhileRunningAndRecordsChangesOnce) {
  OperationalTransitions transitions;
  std::vector<std::string> events;
  auto record = [&](const std::string& category, const std::string& name, const diagnostics::Fields& f) {
    events.push_back(category + "/" + name + " " + *f.at("state").text() + "|" + *f.at("blockerCategory").text());
  };
  int probes = 0;
  ServerFacts facts{.Lifecycle = "Off"};
  firewall::Status fw = firewallWith("ambiguous", false, false);
  OperationalChecks checks;
  checks.Server = [&] { return facts; };
  checks.Firewall = [&](const base::Context&) { return firewall::Outcome{fw, {}}; };
  checks.Probe = [&](const base::Context&) {
    ++probes;
    return base::Status();
  };
  auto ctx = base::Context::Background();
  // Off skips the probe, so the count stays 0, yet the first status is still recorded as an event.
  EXPECT_EQ(CheckServerOperational(ctx, checks, 1, transitions, record).BlockerCategory, "server_disabled");
  EXPECT_EQ(probes, 0);
  facts = running();
  CheckServerOperational(ctx, checks, 2, transitions, record);
  facts.DiscoveryMethods = {"mdns"};  // another field alone records nothing
  CheckServerOperational(ctx, checks, 3, transitions, record);
  // The state stays degraded and only the blocker changes, which is enough for a new key and a
  // third event.
  fw = firewallWith("unavailable", false, false);
  CheckServerOperational(ctx, checks, 4, transitions, record);
  // Three of the four checks saw a running server, including the one that recorded nothing, so a
  // repeated key does not stop the probe.
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(events, (std::vector<std::string>{"Server/OperationalStatusChanged not_working|server_disabled",
                                              "Server/OperationalStatusChanged degraded|network_ambiguous",
                                              "Server/OperationalStatusChanged degraded|network_unavailable"}));
}

TEST(NetworkPaths, Classes) {
  // Marks each managed rule by its protocol and sets the summary flag only when both arguments are
  // true. One false argument therefore clears the summary as well.
  auto rules = [](bool tcp, bool udp) {
    firewall::Status fw;
    fw.Supported = true;
    fw.RulesApplicable = tcp && udp;
    for (auto& spec : firewall::ManagedRules(43721)) {
      firewall::RuleStatus r{spec};
      r.Applicable = spec.Protocol == "TCP" ? tcp : udp;
      fw.Rules.push_back(r);
    }
    return fw;
  };
  auto vpn = rules(true, true);
  vpn.VPNDetected = true;
  // Has no rules and relies on Supported being false by default; a supported status without TCP
  // rules would be classed as missing or mismatched.
  firewall::Status unsupported;
  struct Case {
    firewall::Status fw;
    std::string state;
    std::size_t listeners;
    std::string tcp, discovery;
  };
  // The first two cases have applicable rules, so only the state or the listener count can explain
  // their result. With rules(true, false) the TCP rules pass but the summary is false, so direct
  // TCP is unverified rather than ready.
  std::vector<Case> cases = {
      {rules(true, true), "Off", 1, "service_not_running", "service_not_running"},
      {rules(true, true), "Running", 0, "port_not_listening", "port_not_listening"},
      {rules(true, true), "Running", 1, "local_subnet_rule_ready", "discovery_ready"},
      {rules(false, true), "Running", 1, "firewall_rule_missing_or_mismatched", "discovery_ready"},
      {rules(true, false), "Running", 1, "local_listener_ready_firewall_unverified",
       "discovery_firewall_rule_missing_or_mismatched"},
      {vpn, "Running", 2, "local_subnet_rule_ready", "direct_tcp_ready_discovery_vpn_sensitive"},
      {unsupported, "Running", 1, "local_listener_ready_firewall_unverified", "discovery_ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tcp + " " + c.discovery);
    auto p = classifyNetworkPaths(c.fw, c.state, c.listeners);
    EXPECT_EQ(p.DirectTCP, c.tcp);
    EXPECT_EQ(p.Discovery, c.discovery);
  }
}

}  // namespace
}  // namespace zelvane::servermode
