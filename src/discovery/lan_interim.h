// Stand-in for the LAN inspection's declarations until that package lands
// in this tree: the same names and fields, so the code using them does
// not change when this file goes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelvane::servermode {

using IPv4 = std::array<std::uint8_t, 4>;

struct IPv4Network {
  IPv4 IP{};
  IPv4 Mask{};
  int PrefixLength = 0;
  bool operator==(const IPv4Network&) const = default;
  bool Contains(const IPv4& ip) const;
};

using InterfaceKind = std::string;

struct LANAddress {
  IPv4 IP{};
  IPv4Network Network;
  std::string Interface;
  int Index = 0;
  InterfaceKind Kind;
  bool operator==(const LANAddress&) const = default;
};

bool isPrivateIPv4(const IPv4& ip);
std::string ipText(const IPv4& ip);
std::optional<IPv4> directedBroadcastAddress(const IPv4Network& network);
bool peerOnEligibleSubnet(const IPv4& ip, std::span<const LANAddress> eligible);
base::Status enableSocketBroadcast(int fd);
base::Result<std::vector<LANAddress>> EligibleLANAddresses();

}  // namespace zelvane::servermode
