// The binding policy: the addresses the server listens on, and the rule
// that admits a peer only on the subnet of the local address it reached.
// A value made once per start and copied freely; every test on it reads
// only what it holds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "httpserver/server.h"
#include "servermode/connectivity.h"
#include "servermode/lan_interfaces.h"

namespace zelvane::servermode {

inline const base::Error ErrInvalidPort = base::NewError("server mode: invalid port");
inline const base::Error ErrNoApprovedNetworkAddress = base::NewError("server mode: no approved network address");

class BindingPolicy {
public:
  BindingPolicy() = default;

  // Filtered, de-duplicated by IP and sorted by interface index, then IP.
  const std::vector<ApprovedBinding>& Bindings() const { return bindings_; }
  bool Empty() const { return bindings_.empty(); }

  // "127.0.0.1:<port>" and then each binding's "<ip>:<port>" in policy
  // order. ErrInvalidPort outside 0..65535; ErrNoApprovedNetworkAddress
  // without bindings.
  base::Result<std::vector<std::string>> ListenAddresses(int port) const;
  // Loopback to loopback, or a local address equal to a binding's IP with
  // the remote address inside that binding's subnet.
  bool AllowedPeer(const httpserver::Endpoint& remote, const httpserver::Endpoint& local) const;
  // "LOCAL" for loopback to loopback, the first matching binding's source,
  // else "UNKNOWN".
  ConnectionSource Classify(const httpserver::Endpoint& remote, const httpserver::Endpoint& local) const;
  // Every binding's IP in policy order.
  std::vector<IPv4> IPs() const;

private:
  friend BindingPolicy NewBindingPolicy(const std::vector<ApprovedBinding>& bindings);
  std::vector<ApprovedBinding> bindings_;
};

// Keeps the bindings whose IP is IPv4, neither loopback nor unspecified,
// with a subnet (a mask that is not all zero), whose source is "LAN" (and
// the IP private) or "APPROVED_PROVIDER"; the first of each IP wins.
BindingPolicy NewBindingPolicy(const std::vector<ApprovedBinding>& bindings);

// One "LAN" binding per eligible address, then each provider's approved
// bindings when its status is enabled, installed and "CONNECTED".
struct NetworkAccessPlan {
  // None only when the context ended while a provider was asked.
  std::optional<BindingPolicy> Policy;
  std::vector<ConnectivityProviderStatus> Statuses;
  base::Error Err;
};
NetworkAccessPlan PlanNetworkAccess(const base::Context& ctx, const std::vector<LANAddress>& eligible,
                                    const std::vector<std::shared_ptr<ConnectivityProvider>>& providers);

// The IP of an endpoint in 4-byte form when it is IPv4 or IPv4-mapped.
std::optional<IPv4> endpointIPv4(const httpserver::Endpoint& e);
// 127/8, ::1 or an IPv4-mapped 127/8.
bool endpointLoopback(const httpserver::Endpoint& e);

}  // namespace zelvane::servermode
