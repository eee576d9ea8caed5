// Connectivity providers: sources of listen addresses beyond the physical
// LAN. This build has one, the ZeroTier demonstration provider configured by
// an environment variable. Only construction exists so far; asking a
// provider for its status and bindings comes with the LAN server.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace zelvane::servermode {

using IPv4 = std::array<std::uint8_t, 4>;

// An IPv4 subnet: the address masked by its mask, and the mask.
struct IPv4Network {
  IPv4 IP{};
  IPv4 Mask{};
  int PrefixLength = 0;

  bool operator==(const IPv4Network&) const = default;
};

inline const base::Error ErrInvalidZeroTierDemoAddress =
    base::NewError("server mode: invalid ZeroTier demo address");
inline const base::Error ErrZeroTierDemoSubnetTooBroad =
    base::NewError("server mode: ZeroTier demo subnet is too broad");

class ConnectivityProvider {
public:
  virtual ~ConnectivityProvider() = default;
  // The provider's id, as it appears in bindings and statuses.
  virtual std::string Name() const = 0;
};

inline constexpr std::string_view kZeroTierDemoProviderID = "zerotier-demo";

class ZeroTierDemoProvider final : public ConnectivityProvider {
public:
  ZeroTierDemoProvider(IPv4 ip, IPv4Network network) : ip_(ip), network_(network) {}
  std::string Name() const override { return std::string(kZeroTierDemoProviderID); }
  // The configured address and its subnet.
  const IPv4& IP() const { return ip_; }
  const IPv4Network& Network() const { return network_; }

private:
  IPv4 ip_;
  IPv4Network network_;
};

// Parses an address with its prefix length ("10.147.17.5/24"). The address
// must be dotted IPv4, private (10/8, 172.16/12, 192.168/16) and not
// loopback, and the text must parse as a whole with a prefix of 0 to 32,
// else ErrInvalidZeroTierDemoAddress; a prefix below 8 bits is
// ErrZeroTierDemoSubnetTooBroad.
base::Result<std::shared_ptr<ZeroTierDemoProvider>> NewZeroTierDemoProvider(std::string_view cidr);

}  // namespace zelvane::servermode
