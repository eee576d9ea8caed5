// The server's network state of a Service: the bus of firewalld and
// NetworkManager the firewall operations use, and the last operational
// transition recorded.
#pragma once

#include <memory>
#include <string>

#include "platform/firewalld.h"
#include "servermode/browser_trust.h"
#include "servermode/firewall.h"
#include "servermode/network_firewall.h"
#include "servermode/operational.h"

namespace zelvane::library {

struct serverNetworkState {
  explicit serverNetworkState(const std::string& busAddress)
      : bus(platform::NewFirewallBus(busAddress)), env(servermode::firewall::SystemEnvironment(bus.get())) {}

  const std::unique_ptr<platform::FirewallBus> bus;
  const servermode::firewall::Environment env;
  servermode::OperationalTransitions transitions;
};

}  // namespace zelvane::library
