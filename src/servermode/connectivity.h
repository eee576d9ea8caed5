// Connectivity providers: sources of listen addresses beyond the physical
// LAN. This build has one, the ZeroTier demonstration provider configured by
// an environment variable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/netif.h"
#include "servermode/lan_interfaces.h"

namespace zelvane::servermode {

inline const base::Error ErrInvalidZeroTierDemoAddress =
    base::NewError("server mode: invalid ZeroTier demo address");
inline const base::Error ErrZeroTierDemoSubnetTooBroad =
    base::NewError("server mode: ZeroTier demo subnet is too broad");

// An address the server may listen on. Source is "LAN" or
// "APPROVED_PROVIDER"; ProviderID is empty for LAN bindings.
struct ApprovedBinding {
  LANAddress Address;
  ConnectionSource Source;
  std::string ProviderID;

  bool operator==(const ApprovedBinding&) const = default;
};

// "CONNECTED", "UNAVAILABLE" or "ERROR"; only "CONNECTED" leads to bindings.
using ProviderConnectionState = std::string;
inline constexpr std::string_view kProviderConnected = "CONNECTED";
inline constexpr std::string_view kProviderUnavailable = "UNAVAILABLE";
inline constexpr std::string_view kProviderError = "ERROR";

struct ConnectivityProviderStatus {
  std::string ID;
  bool Enabled = false;
  bool Installed = false;
  ProviderConnectionState State;
  std::vector<std::string> Addresses;
  int InterfaceIndex = 0;      // left out of the JSON when 0
  std::string DiagnosticCode;  // left out of the JSON when empty

  bool operator==(const ConnectivityProviderStatus&) const = default;
  // {"id", "enabled", "installed", "state", "addresses", "interfaceIndex",
  // "diagnosticCode"}
  nlohmann::ordered_json toJson() const;
};

class ConnectivityProvider {
public:
  virtual ~ConnectivityProvider() = default;
  // The provider's id, as it appears in bindings and statuses.
  virtual std::string Name() const = 0;
  // The addresses the provider offers now; each carries the source
  // "APPROVED_PROVIDER" and the provider's id.
  virtual base::Result<std::vector<ApprovedBinding>> ApprovedBindings(const base::Context& ctx) = 0;
  // The provider's state, asked first on every plan.
  virtual ConnectivityProviderStatus Status(const base::Context& ctx) = 0;
};

inline constexpr std::string_view kZeroTierDemoProviderID = "zerotier-demo";

inline const base::Error ErrZeroTierDemoInterfaceUnavailable =
    base::NewError("server mode: configured ZeroTier demo interface is unavailable");

// Offers the configured address while an up interface holds it whose name
// marks it as ZeroTier's: the name holds "zerotier" (its Windows adapter) or
// begins with "zt" (its Linux devices, "zt" and the network's hash), in any
// letter case. The interface is looked for afresh on every call.
class ZeroTierDemoProvider final : public ConnectivityProvider {
public:
  ZeroTierDemoProvider(IPv4 ip, IPv4Network network, platform::InterfaceLister lister = {})
      : ip_(ip), network_(network), lister_(std::move(lister)) {}
  std::string Name() const override { return std::string(kZeroTierDemoProviderID); }
  base::Result<std::vector<ApprovedBinding>> ApprovedBindings(const base::Context& ctx) override;
  ConnectivityProviderStatus Status(const base::Context& ctx) override;
  // The configured address and its subnet.
  const IPv4& IP() const { return ip_; }
  const IPv4Network& Network() const { return network_; }

private:
  std::optional<LANAddress> currentAddress() const;

  IPv4 ip_;
  IPv4Network network_;
  platform::InterfaceLister lister_;  // empty: the system's
};

// Whether an interface name marks a ZeroTier interface.
bool zeroTierInterfaceName(std::string_view name);

// Parses an address with its prefix length ("10.147.17.5/24"). The address
// must be dotted IPv4, private (10/8, 172.16/12, 192.168/16) and not
// loopback, and the text must parse as a whole with a prefix of 0 to 32,
// else ErrInvalidZeroTierDemoAddress; a prefix below 8 bits is
// ErrZeroTierDemoSubnetTooBroad.
base::Result<std::shared_ptr<ZeroTierDemoProvider>> NewZeroTierDemoProvider(std::string_view cidr,
                                                                          platform::InterfaceLister lister = {});

}  // namespace zelvane::servermode
