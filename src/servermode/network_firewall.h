// The firewall operations as the desktop reaches them: the check completed
// with the VPN adapters, the server's state and listeners and the path
// classes, the repair and the verified switch, each recording its
// developer diagnostics. The LAN inspection is handed in as a function so
// that the switch can inspect afresh for its verification.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "diagnostics/value.h"
#include "servermode/errors.h"
#include "servermode/firewall.h"

namespace zelvane::servermode {

inline const base::Error ErrTrustedNetworkChanged =
    base::NewError("library: trusted physical network changed during verification");

struct NetworkFirewallContext {
  firewall::Environment Env;
  std::function<LANInspection()> Inspect;
  // The server's lifecycle state and listening addresses.
  std::function<void(std::string& state, std::vector<std::string>& listeners)> Server;
  std::function<void(const std::string& category, const std::string& name, const diagnostics::Fields& fields)>
      Record;
};

firewall::Outcome CheckNetworkFirewall(const base::Context& ctx, const NetworkFirewallContext& nc, int apiPort);
firewall::Outcome RepairNetworkFirewall(const base::Context& ctx, const NetworkFirewallContext& nc, int apiPort);
firewall::Outcome SetTrustedNetworkPrivate(const base::Context& ctx, const NetworkFirewallContext& nc, int apiPort,
                                           int interfaceIndex);

}  // namespace zelvane::servermode
