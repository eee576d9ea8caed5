/*
 * Decides whether another LAN device can use the server and names the first thing standing in the
 * way. CheckServerOperational reads the server facts, then the firewall, then probes a running
 * server; evaluateServerOperational turns the results into a status through verdict, and
 * OperationalTransitions records it if its key is new. classifyNetworkPaths works apart from that,
 * on a firewall status, a server state and a listener count. Only the last recorded key is kept
 * between calls.
 */
#include "servermode/operational.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace zelvane::servermode {
namespace {

// The member pointer lets one loop serve both the Correct and the Applicable flag. The any flag
// keeps a protocol without rules from passing: with only TCP rules present, asking for UDP gives
// false.
bool every(const firewall::Status& fw, const std::string& protocol, bool firewall::RuleStatus::*flag) {
  bool any = false;
  for (const auto& r : fw.Rules) {
    if (r.Protocol != protocol) continue;
    any = true;
    if (!(r.*flag)) return false;
  }
  return any;
}

// The pointers refer to string literals, so they stay valid after verdict returns. An empty
// category means there is no blocker to report.
struct Verdict {
  const char* state;
  const char* category;
  const char* blocker;
  const char* remediation;
};

// The first row that applies.
Verdict verdict(bool healthy, bool firewallFailed, const ServerFacts& s, const firewall::Status& fw, bool bound) {
  const std::string& life = s.Lifecycle;
  const std::string& cat = fw.Profile.Category;
  // Settled first, so a server that may not have opened its listener yet is not reported as
  // broken.
  if (life == "Starting") return {"starting", "", "", ""};
  if (life == "Running") {
    // The rows for a running server go outward from listener to health, firewall check and
    // network, so the cause nearest the server is the one reported.
    if (!bound) {
      return {"not_working", "listener_not_bound", "The server could not bind to its private-LAN listener.",
              "Stop and start the server, then check the selected port."};
    }
    if (!healthy) {
      return {"not_working", "application_health_failed",
              "The listener opened, but the Zelvane health request failed.", "Restart the server and check again."};
    }
    // Has to precede the category rows, which would otherwise judge the network by the status of a
    // failed check.
    if (firewallFailed) {
      return {"degraded", "firewall_check_failed",
              "The server is healthy, but the firewall or the active network's zone could not be inspected.",
              "Check server again or review the firewall configuration."};
    }
    if (cat == firewall::kCategoryPrivate || cat == firewall::kCategoryPublic) {
      // Applicable rules win even if NeedsRepair is set too, and a public profile then works just
      // like a private one. NeedsRepair only chooses between the two degraded rows.
      if (fw.RulesApplicable) return {"working", "", "", ""};
      if (fw.NeedsRepair) {
        return {"degraded", "firewall_rules_incorrect",
                "The server is healthy, but one or more managed rules are not usable on this physical network.",
                "Set up or repair only the Zelvane managed rules."};
      }
      return {"degraded", "firewall_rules_inactive",
              "The server is healthy, but the managed rules are not active for this physical network.",
              "Check the network's firewalld zone and managed rules."};
    }
    if (cat == firewall::kCategoryAmbiguous) {
      return {"degraded", "network_ambiguous",
              "The server is healthy, but more than one eligible physical LAN is active.",
              "Disconnect the unused physical network and check again."};
    }
    if (cat == firewall::kCategoryUnavailable) {
      return {"degraded", "network_unavailable",
              "The server is healthy, but no active physical Ethernet or Wi-Fi profile could be verified.",
              "Connect to the trusted physical LAN and check again."};
    }
    // Stays degraded even with RulesApplicable true, because the rules count only for private and
    // public profiles.
    if (cat == firewall::kCategoryDomainAuthenticated) {
      return {"degraded", "network_domain", "The server is healthy, but this network is controlled by an organisation.",
              "Ask the network administrator to verify local-subnet access."};
    }
    // Catches any other category, an empty one included. It shares network_unavailable with the
    // row above, so only the texts tell the two apart.
    return {"degraded", "network_unavailable",
            "The server is healthy, but the active physical network profile could not be verified.",
            "Check the physical LAN and try again."};
  }
  // Reached by every lifecycle except Starting and Running. The stored error, not the word
  // "Failed", selects this row.
  if (s.HasLastError) {
    return {"not_working", "server_start_failed", "The in-process server could not start or keep its listener open.",
            "Check the port and physical LAN, then start the server again."};
  }
  return {"not_working", "server_disabled", "Server mode is turned off.",
          "Start server mode when you want another LAN device to connect."};
}

}  // namespace

bool rulesCorrect(const firewall::Status& fw, const std::string& protocol) {
  return every(fw, protocol, &firewall::RuleStatus::Correct);
}
bool rulesApplicable(const firewall::Status& fw, const std::string& protocol) {
  return every(fw, protocol, &firewall::RuleStatus::Applicable);
}

ServerOperationalStatus evaluateServerOperational(bool healthy, const base::Error& firewallErr,
                                                  const ServerFacts& server, const firewall::Status& fw,
                                                  std::int64_t nowUnixMS) {
  ServerOperationalStatus st;
  bool running = server.Lifecycle == "Running";
  // Off with a last error still counts as enabled, so a failed start is not shown as server mode
  // being turned off.
  st.ServerModeEnabled = server.Lifecycle != "Off" || server.HasLastError;
  st.Lifecycle = server.Lifecycle;
  // All three parts are needed: Running on port 43721 with no address is not bound, and the
  // verdict becomes listener_not_bound.
  st.ListenerBound = running && server.Port > 0 && !server.Addresses.empty();
  st.ApplicationHealthy = healthy;
  st.DiscoveryHealthy = running && !server.DiscoveryMethods.empty();
  st.DiscoveryMethods = server.DiscoveryMethods;
  st.NetworkProfile = fw.Profile;
  st.FirewallRulesCorrect = fw.Supported && !fw.NeedsRepair;
  st.FirewallRulesApplicable = fw.RulesApplicable;
  st.SelectedInterfaceValid = fw.Profile.Eligible && fw.Profile.Category != firewall::kCategoryAmbiguous &&
                              fw.Profile.Category != firewall::kCategoryUnavailable;
  // Needs ListenerBound from above. The firewall error is reduced to yes or no, so its own text
  // does not reach the status.
  auto v = verdict(healthy, static_cast<bool>(firewallErr), server, fw, st.ListenerBound);
  st.State = v.state;
  st.BlockerCategory = v.category;
  st.Blocker = v.blocker;
  st.Remediation = v.remediation;
  st.CheckedUnixMS = nowUnixMS;
  st.LastPeerVerifiedUnixMS = server.LastPeerVerifiedUnixMS;
  st.ProcessDetail = running ? "running" : "stopped";
  return st;
}

bool OperationalTransitions::Record(const ServerOperationalStatus& status, const Recorder& record) {
  {
    base::MutexLock held(mu_);
    std::string key = status.transitionKey();
    // The any_ flag makes the first status count as a change, whatever last_ holds.
    if (any_ && key == last_) return false;
    any_ = true;
    last_ = std::move(key);
  }
  // Called with the lock released, so a recorder that itself calls Record does not deadlock on
  // mu_.
  if (record) {
    record("Server", "OperationalStatusChanged",
           {{"state", status.State},
            {"blockerCategory", status.BlockerCategory},
            {"listenerBound", status.ListenerBound},
            {"applicationHealthy", status.ApplicationHealthy},
            {"discoveryHealthy", status.DiscoveryHealthy},
            {"profileCategory", status.NetworkProfile.Category},
            {"rulesApplicable", status.FirewallRulesApplicable}});
  }
  // Also reached without a recorder: the key has been replaced, so the same status returns false
  // next time.
  return true;
}

ServerOperationalStatus CheckServerOperational(const base::Context& ctx, const OperationalChecks& checks,
                                               std::int64_t nowUnixMS, OperationalTransitions& transitions,
                                               const OperationalTransitions::Recorder& record) {
  // An unset hook gives default facts, whose empty lifecycle ends in the server_disabled row.
  ServerFacts server = checks.Server ? checks.Server() : ServerFacts{};
  firewall::Outcome fw = checks.Firewall ? checks.Firewall(ctx) : firewall::Outcome{};
  bool healthy = false;
  // A skipped probe leaves healthy false, which does not alter the verdict, since that reads it
  // only for a running server.
  if (server.Lifecycle == "Running" && checks.Probe) healthy = checks.Probe(ctx).ok();
  auto status = evaluateServerOperational(healthy, fw.err, server, fw.status, nowUnixMS);
  transitions.Record(status, record);
  return status;
}

NetworkPaths classifyNetworkPaths(const firewall::Status& fw, const std::string& serviceState,
                                  std::size_t listenerCount) {
  if (serviceState != "Running") return {"service_not_running", "service_not_running"};
  if (listenerCount == 0) return {"port_not_listening", "port_not_listening"};
  NetworkPaths p;
  // Looks at the TCP rules alone, while the next branch needs the summary flag. With TCP
  // applicable but the summary false because of UDP, the class is
  // local_listener_ready_firewall_unverified, as it is for an unsupported firewall.
  if (fw.Supported && !rulesApplicable(fw, "TCP")) {
    p.DirectTCP = "firewall_rule_missing_or_mismatched";
  } else if (fw.Supported && fw.RulesApplicable) {
    p.DirectTCP = "local_subnet_rule_ready";
  } else {
    p.DirectTCP = "local_listener_ready_firewall_unverified";
  }
  // Unusable UDP rules are named before a VPN, so the VPN class appears only when the rules pass
  // or the firewall is unsupported.
  if (fw.Supported && !rulesApplicable(fw, "UDP")) {
    p.Discovery = "discovery_firewall_rule_missing_or_mismatched";
  } else if (fw.VPNDetected) {
    p.Discovery = "direct_tcp_ready_discovery_vpn_sensitive";
  } else {
    p.Discovery = "discovery_ready";
  }
  return p;
}

nlohmann::ordered_json ServerOperationalStatus::toJson() const {
  nlohmann::ordered_json j;
  j["state"] = State;
  j["serverModeEnabled"] = ServerModeEnabled;
  j["lifecycle"] = Lifecycle;
  j["listenerBound"] = ListenerBound;
  j["applicationHealthy"] = ApplicationHealthy;
  j["discoveryHealthy"] = DiscoveryHealthy;
  j["discoveryMethods"] = DiscoveryMethods;
  j["networkProfile"] = NetworkProfile.toJson();
  j["firewallRulesCorrect"] = FirewallRulesCorrect;
  j["firewallRulesApplicable"] = FirewallRulesApplicable;
  j["selectedInterfaceValid"] = SelectedInterfaceValid;
  // Empty texts leave their keys out, so a reader of this JSON must take a missing key as no
  // blocker.
  if (!BlockerCategory.empty()) j["blockerCategory"] = BlockerCategory;
  if (!Blocker.empty()) j["blocker"] = Blocker;
  if (!Remediation.empty()) j["remediation"] = Remediation;
  j["checkedUnixMs"] = CheckedUnixMS;
  if (LastPeerVerifiedUnixMS != 0) j["lastPeerVerifiedUnixMs"] = LastPeerVerifiedUnixMS;
  j["processDetail"] = ProcessDetail;
  return j;
}

}  // namespace zelvane::servermode
