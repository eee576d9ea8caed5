// The server's network as the desktop asks about it: the firewall check,
// repair and switch over the LAN inspection, the operational status with
// the self-probe, and trusted browser access passed through to the
// controller. The changes refuse a Family session; the reads do not.
#include "library/server_network.h"

#include "library/service.h"
#include "servermode/controller.h"
#include "servermode/lan_interfaces.h"

namespace zelvane::library {

namespace {

// Gathers what the firewall operations need for one call: the bus environment, a LAN inspection,
// the controller's listeners and the diagnostics journal. The lambdas hold s and c by reference,
// so the context must not outlive the Service; the callers below build a new one for each call and
// pass it as a temporary.
servermode::NetworkFirewallContext networkContext(Service& s, servermode::Controller& c, serverNetworkState& n) {
  servermode::NetworkFirewallContext nc;
  nc.Env = n.env;
  nc.Inspect = [] { return servermode::inspectLANInterfaces(); };
  nc.Server = [&c](std::string& state, std::vector<std::string>& listeners) {
    auto st = c.Status();
    state = st.State;
    listeners.clear();
    // The list was emptied first, so a stopped server or one without a port leaves no listeners
    // behind from an earlier call. A Running server on port 43721 gives one entry per address,
    // each ending in ":43721".
    if (st.State == "Running" && st.Port > 0) {
      for (const auto& a : st.Addresses) listeners.push_back(a + ":" + std::to_string(st.Port));
    }
  };
  nc.Record = [&s](const std::string& category, const std::string& name, const diagnostics::Fields& fields) {
    s.RecordRemoteDiagnostic(category, name, fields);
  };
  return nc;
}

}  // namespace

servermode::firewall::Outcome Service::CheckNetworkFirewall(const base::Context& ctx, int port) {
  return servermode::CheckNetworkFirewall(ctx, networkContext(*this, *remote, *serverNetwork), port);
}

servermode::firewall::Outcome Service::RepairNetworkFirewall(const base::Context& ctx, int port) {
  // The scope is tested before the context is built, so a refused session causes no inspection and
  // no call to firewalld. The refusal carries an empty status beside the error.
  if (SessionUnlocked() && sessionScope() != kScopeFull) return {{}, ErrFullScopeRequired};
  return servermode::RepairNetworkFirewall(ctx, networkContext(*this, *remote, *serverNetwork), port);
}

servermode::firewall::Outcome Service::SetTrustedNetworkPrivate(const base::Context& ctx, int port,
                                                                int interfaceIndex) {
  if (SessionUnlocked() && sessionScope() != kScopeFull) return {{}, ErrFullScopeRequired};
  return servermode::SetTrustedNetworkPrivate(ctx, networkContext(*this, *remote, *serverNetwork), port,
                                              interfaceIndex);
}

base::Result<servermode::firewall::SwitchPreview> Service::PreviewTrustedNetworkSwitch(const base::Context& ctx,
                                                                                       int interfaceIndex) {
  // The preview needs no port and no listeners, so it takes the environment and a LAN inspection
  // made at this call instead of the full context.
  return servermode::firewall::PreviewTrustedNetworkSwitch(ctx, serverNetwork->env, interfaceIndex,
                                                           servermode::inspectLANInterfaces());
}

servermode::ServerOperationalStatus Service::CheckServerOperational(const base::Context& ctx, int port) {
  servermode::OperationalChecks checks;
  checks.Server = [this] {
    auto st = remote->Status();
    servermode::ServerFacts f;
    f.Lifecycle = st.State;
    f.Port = st.Port;
    f.Addresses = st.Addresses;
    // Only the presence of an error is passed on, not its text.
    f.HasLastError = !st.LastError.empty();
    f.DiscoveryMethods = st.DiscoveryMethods;
    f.LastPeerVerifiedUnixMS = st.ReachabilityUnixMS;
    return f;
  };
  // The firewall part goes through the same member the desktop calls, so both see the same answer
  // for a port.
  checks.Firewall = [this, port](const base::Context& c) { return CheckNetworkFirewall(c, port); };
  checks.Probe = [this](const base::Context& c) { return remote->CheckApplicationHealth(c); };
  // The transitions live in serverNetwork between calls, which lets a check compare with the last
  // recorded state and stay silent when nothing changed.
  return servermode::CheckServerOperational(
      ctx, checks, clock->NowUnixMilli(), serverNetwork->transitions,
      [this](const std::string& category, const std::string& name, const diagnostics::Fields& fields) {
        RecordRemoteDiagnostic(category, name, fields);
      });
}

base::Result<servermode::BrowserTrustStatus> Service::BrowserTrustStatus(const base::Context& ctx, int port) {
  return remote->BrowserTrustStatus(ctx, port);
}

base::Result<servermode::BrowserTrustStatus> Service::SetupBrowserTrust(const base::Context& ctx, int port) {
  if (SessionUnlocked() && sessionScope() != kScopeFull) return ErrFullScopeRequired;
  return remote->SetupBrowserTrust(ctx, port);
}

}  // namespace zelvane::library
