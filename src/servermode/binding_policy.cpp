#include "servermode/binding_policy.h"

#include <algorithm>
#include <set>

namespace zelvane::servermode {

std::optional<IPv4> endpointIPv4(const httpserver::Endpoint& e) {
  // The span's length tells the two forms apart: an IPv4 address occupies just the first 4 bytes
  // of the array.
  return toIPv4(std::span<const std::uint8_t>(e.Address.data(), e.IPv6 ? 16 : 4));
}

bool endpointLoopback(const httpserver::Endpoint& e) {
  static const std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (e.IPv6 && e.Address == kV6Loopback) return true;
  std::optional<IPv4> v4 = endpointIPv4(e);
  return v4 && (*v4)[0] == 127;
}

base::Result<std::vector<std::string>> BindingPolicy::ListenAddresses(int port) const {
  if (port < 0 || port > 65535) return ErrInvalidPort;
  if (bindings_.empty()) return ErrNoApprovedNetworkAddress;
  const std::string suffix = ":" + std::to_string(port);
  std::vector<std::string> out;
  out.reserve(bindings_.size() + 1);
  out.push_back("127.0.0.1" + suffix);
  for (const ApprovedBinding& b : bindings_) out.push_back(ipText(b.Address.IP) + suffix);
  return out;
}

bool BindingPolicy::AllowedPeer(const httpserver::Endpoint& remote, const httpserver::Endpoint& local) const {
  if (endpointLoopback(remote) && endpointLoopback(local)) return true;
  std::optional<IPv4> r = endpointIPv4(remote);
  std::optional<IPv4> l = endpointIPv4(local);
  if (!r || !l) return false;
  return std::any_of(bindings_.begin(), bindings_.end(), [&](const ApprovedBinding& b) {
    return b.Address.IP == *l && b.Address.Network.Contains(*r);
  });
}

ConnectionSource BindingPolicy::Classify(const httpserver::Endpoint& remote, const httpserver::Endpoint& local) const {
  if (endpointLoopback(remote) && endpointLoopback(local)) return std::string(kSourceLocal);
  // Bindings are IPv4 only, so an IPv6 end never matches one.
  std::optional<IPv4> r = endpointIPv4(remote);
  std::optional<IPv4> l = endpointIPv4(local);
  if (r && l) {
    for (const ApprovedBinding& b : bindings_) {
      if (b.Address.IP == *l && b.Address.Network.Contains(*r)) return b.Source;
    }
  }
  return std::string(kSourceUnknown);
}

std::vector<IPv4> BindingPolicy::IPs() const {
  std::vector<IPv4> out;
  out.reserve(bindings_.size());
  for (const ApprovedBinding& b : bindings_) out.push_back(b.Address.IP);
  return out;
}

BindingPolicy NewBindingPolicy(const std::vector<ApprovedBinding>& bindings) {
  BindingPolicy policy;
  std::set<IPv4> seen;
  for (const ApprovedBinding& b : bindings) {
    const IPv4& ip = b.Address.IP;
    if (ip[0] == 127 || ip == IPv4{}) continue;
    // A zero mask is no subnet: a binding must name the network its peers
    // are on.
    if (b.Address.Network.Mask == IPv4{}) continue;
    if (b.Source == kSourceLAN) {
      if (!isPrivateIPv4(ip)) continue;
    } else if (b.Source != kSourceApprovedProvider) {
      continue;
    }
    // Only a binding that passed the filters claims its IP, so a rejected one cannot displace a
    // later valid entry.
    if (!seen.insert(ip).second) continue;
    policy.bindings_.push_back(b);
  }
  // IPs are unique here, so index and then IP fix the order completely.
  std::stable_sort(policy.bindings_.begin(), policy.bindings_.end(),
                   [](const ApprovedBinding& a, const ApprovedBinding& b) {
                     if (a.Address.Index != b.Address.Index) return a.Address.Index < b.Address.Index;
                     return a.Address.IP < b.Address.IP;
                   });
  return policy;
}

NetworkAccessPlan PlanNetworkAccess(const base::Context& ctx, const std::vector<LANAddress>& eligible,
                                    const std::vector<std::shared_ptr<ConnectivityProvider>>& providers) {
  NetworkAccessPlan plan;
  std::vector<ApprovedBinding> bindings;
  bindings.reserve(eligible.size());
  // LAN entries go in first because the first of each IP wins: a provider offering the same
  // address cannot replace it.
  for (const LANAddress& a : eligible) bindings.push_back(ApprovedBinding{a, std::string(kSourceLAN), ""});
  for (const auto& provider : providers) {
    if (!provider) continue;
    plan.Statuses.push_back(provider->Status(ctx));
    // A reference into the vector, so the error state set below lands in the plan; it is used only
    // until the next push_back.
    ConnectivityProviderStatus& status = plan.Statuses.back();
    if (!status.Enabled || !status.Installed || status.State != kProviderConnected) continue;
    auto offered = provider->ApprovedBindings(ctx);
    if (!offered.ok()) {
      // An ended context abandons the plan with Policy unset and this provider's status untouched.
      // Any other failure costs only this provider its bindings.
      if (base::Error err = ctx.Err()) {
        plan.Err = err;
        return plan;
      }
      status.State = std::string(kProviderError);
      status.DiagnosticCode = "binding-plan-failed";
      continue;
    }
    for (const ApprovedBinding& b : *offered) {
      // A mismatched entry is dropped silently; the status stays as reported.
      if (b.Source == kSourceApprovedProvider && !b.ProviderID.empty() && b.ProviderID == status.ID) {
        bindings.push_back(b);
      }
    }
  }
  plan.Policy = NewBindingPolicy(bindings);
  return plan;
}

}  // namespace zelvane::servermode
