/*
 * Runs the firewall check, the repair and the switch to a private profile by taking a LAN
 * inspection, passing it to the firewall layer with the port, and reporting the result through the
 * recorder. The check also adds VPN adapters, server state and listeners to the status and then
 * classifies the paths from it. The switch counts as done only when a second inspection and check
 * agree with it. Errors travel inside the returned outcome, and the inspection, server and
 * recording hooks may be unset.
 */
#include "servermode/network_firewall.h"

#include "servermode/operational.h"

namespace zelvane::servermode {
namespace {

// An unset recorder drops the event, so the operations run the same without diagnostics.
void record(const NetworkFirewallContext& nc, const char* category, const char* name, diagnostics::Fields f) {
  if (nc.Record) nc.Record(category, name, f);
}

}  // namespace

firewall::Outcome CheckNetworkFirewall(const base::Context& ctx, const NetworkFirewallContext& nc, int apiPort) {
  LANInspection in = nc.Inspect ? nc.Inspect() : LANInspection{};
  std::vector<int> indices;
  std::vector<std::string> vpn;
  firewall::summariseNetworkInterfaces(in.Observations, indices, vpn);
  record(nc, "Network", "InspectionStarted", {{"portValid", apiPort >= 1024 && apiPort <= 65535}});
  auto out = firewall::Check(ctx, nc.Env, apiPort, in);
  auto& st = out.status;
  // The classification below reads VPNDetected from the status, so this assignment has to come
  // before it.
  st.VPNDetected = !vpn.empty();
  st.VPNAdapters = vpn;
  std::string state;
  std::vector<std::string> listeners;
  // Without a server hook the state stays empty, which is not "Running", so both paths come out as
  // service_not_running.
  if (nc.Server) nc.Server(state, listeners);
  st.ServiceState = state;
  st.ListenerAddresses = listeners;
  auto paths = classifyNetworkPaths(st, state, listeners.size());
  st.DirectTCPStatus = paths.DirectTCP;
  st.DiscoveryStatus = paths.Discovery;
  record(nc, "Network", "InspectionCompleted",
         {{"physicalInterfaceCount", indices.size()},
          {"vpnAdapterDetected", st.VPNDetected},
          {"profileCategory", st.Profile.Category},
          {"errorCategory", networkErrorCategory(out.err)}});
  if (st.Profile.InterfaceIndex > 0) {
    record(nc, "Network", "SelectedLanInterface",
           {{"interfaceIndex", st.Profile.InterfaceIndex}, {"profileCategory", st.Profile.Category}});
  }
  record(nc, "Network", "DirectTCPAssessment",
         {{"status", paths.DirectTCP},
          {"serviceState", state},
          {"listenerCount", listeners.size()},
          {"tcpRuleCorrect", rulesCorrect(st, "TCP")},
          {"tcpRuleApplicable", rulesApplicable(st, "TCP")}});
  record(nc, "Discovery", "PathAssessment",
         {{"status", paths.Discovery},
          {"vpnAdapterDetected", st.VPNDetected},
          {"udpRulesCorrect", rulesCorrect(st, "UDP")},
          {"udpRulesApplicable", rulesApplicable(st, "UDP")}});
  return out;
}

firewall::Outcome RepairNetworkFirewall(const base::Context& ctx, const NetworkFirewallContext& nc, int apiPort) {
  LANInspection in = nc.Inspect ? nc.Inspect() : LANInspection{};
  auto out = firewall::Repair(ctx, nc.Env, apiPort, in);
  record(nc, "Firewall", "RepairCompleted",
         {{"successful", !out.err && !out.status.NeedsRepair},
          {"needsRepair", out.status.NeedsRepair},
          {"privateProfileActive", out.status.PrivateProfileActive},
          {"publicProfileActive", out.status.PublicProfileActive},
          {"ruleCount", out.status.Rules.size()},
          {"errorCategory", networkErrorCategory(out.err)}});
  return out;
}

firewall::Outcome SetTrustedNetworkPrivate(const base::Context& ctx, const NetworkFirewallContext& nc, int apiPort,
                                           int interfaceIndex) {
  LANInspection in = nc.Inspect ? nc.Inspect() : LANInspection{};
  auto out = firewall::SetTrustedNetworkPrivate(ctx, nc.Env, apiPort, interfaceIndex, in);
  // A switch that reported an error is returned as it is; only an apparent success is checked
  // again.
  if (!out.err) {
    // A fresh inspection: the network must still be the one switched.
    LANInspection again = nc.Inspect ? nc.Inspect() : LANInspection{};
    auto verified = firewall::Check(ctx, nc.Env, apiPort, again);
    if (verified.err) {
      out = std::move(verified);
    } else if (verified.status.Profile.Category != firewall::kCategoryPrivate ||
               verified.status.Profile.InterfaceIndex != interfaceIndex) {
      // The fresh status is kept beside the error, so the caller sees what was found. Asking for
      // interface 7 and finding the private profile on 9 ends here.
      out = {std::move(verified.status), ErrTrustedNetworkChanged};
    } else {
      out = std::move(verified);
    }
  }
  record(nc, "Network", "ProfileChangeCompleted",
         {{"verified", !out.err && out.status.Profile.Category == firewall::kCategoryPrivate},
          {"category", out.status.Profile.Category},
          {"errorCategory", networkErrorCategory(out.err)}});
  return out;
}

}  // namespace zelvane::servermode
