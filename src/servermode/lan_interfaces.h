// Which interfaces and addresses the LAN server may use: only private IPv4
// addresses of physical local networks qualify. Every interface's verdict
// is kept with its reason for the desktop's diagnostics.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/netif.h"

namespace zelvane::servermode {

using IPv4 = std::array<std::uint8_t, 4>;

// An IPv4 subnet: the address masked by its mask, and the mask.
struct IPv4Network {
  IPv4 IP{};
  IPv4 Mask{};
  int PrefixLength = 0;

  bool operator==(const IPv4Network&) const = default;
  bool Contains(const IPv4& ip) const;
};

// "ethernet", "wifi", "vpn", "virtual", "loopback", "other".
using InterfaceKind = std::string;
inline constexpr std::string_view kKindEthernet = "ethernet";
inline constexpr std::string_view kKindWiFi = "wifi";
inline constexpr std::string_view kKindVPN = "vpn";
inline constexpr std::string_view kKindVirtual = "virtual";
inline constexpr std::string_view kKindLoopback = "loopback";
inline constexpr std::string_view kKindOther = "other";

// How a client reached the server: "LOCAL" (both ends loopback), "LAN",
// "APPROVED_PROVIDER", "UNKNOWN".
using ConnectionSource = std::string;
inline constexpr std::string_view kSourceLocal = "LOCAL";
inline constexpr std::string_view kSourceLAN = "LAN";
inline constexpr std::string_view kSourceApprovedProvider = "APPROVED_PROVIDER";
inline constexpr std::string_view kSourceUnknown = "UNKNOWN";

// The discovery port the broadcast destinations name.
inline constexpr int kDiscoveryPort = 43722;

// One eligible address.
struct LANAddress {
  IPv4 IP{};
  IPv4Network Network;
  std::string Interface;
  int Index = 0;
  InterfaceKind Kind;

  bool operator==(const LANAddress&) const = default;
};

// What inspection saw of one interface.
struct InterfaceObservation {
  int Index = 0;
  std::string Name;
  InterfaceKind Kind;
  bool Selected = false;
  std::string Reason;
  // "192.168.1.20/24" (or "/unknown" for a mask that is not contiguous),
  // sorted as text.
  std::vector<std::string> Addresses;
  // Only for selected interfaces: "mdns://224.0.0.251:5353@<ip>" and
  // "broadcast://<directed broadcast>:43722@<ip>" per address, sorted.
  std::vector<std::string> DiscoveryDestinations;

  nlohmann::ordered_json toJson() const;
};

struct InterfaceClassification {
  InterfaceKind Kind;
  bool Selected = false;
  std::string Reason;
};

// The kind the platform reports, in this system's terms ("other" for an
// interface it has no entry for).
InterfaceKind platformInterfaceKind(platform::InterfaceHardwareKind kind);

// The classification rule: up, loopback, VPN and tunnel markers, virtual
// markers, Wi-Fi, Ethernet, else an unclassified LAN.
InterfaceClassification classifyInterface(bool up, bool loopback, std::string_view name,
                                          std::string_view platformKind);

// The prefix length of a 4-byte contiguous mask in decimal, else "unknown".
std::string prefixSize(std::span<const std::uint8_t> mask);

bool isPrivateIPv4(const IPv4& ip);
// The 4-byte form of a 4-byte address or of an IPv4-mapped 16-byte one.
std::optional<IPv4> toIPv4(std::span<const std::uint8_t> ip);
std::string ipText(const IPv4& ip);

// The subnet's address with every host bit set (192.168.1.0/24 ->
// 192.168.1.255). Every IPv4Network has a 4-byte mask, so there is always
// one; optional so that callers can treat a missing one alike everywhere.
std::optional<IPv4> directedBroadcastAddress(const IPv4Network& network);

// The IP (4 bytes, or 16 with an IPv4-mapped form) is IPv4, private,
// neither loopback nor unspecified, and inside the subnet of one of the
// addresses.
bool peerOnEligibleSubnet(std::span<const std::uint8_t> ip, std::span<const LANAddress> eligible);
bool peerOnEligibleSubnet(const IPv4& ip, std::span<const LANAddress> eligible);

struct LANInspection {
  // Sorted by index, then name.
  std::vector<InterfaceObservation> Observations;
  // Sorted by index, then IP bytes.
  std::vector<LANAddress> Addresses;
  // Only when the interfaces could not be listed at all:
  // "server mode: list interfaces: %w".
  base::Error Err;
};

// Inspects every interface the lister gives (the system's by default).
LANInspection inspectLANInterfaces();
LANInspection inspectLANInterfaces(const platform::InterfaceLister& lister);

// The addresses of the inspection alone; an empty list when there are none.
base::Result<std::vector<LANAddress>> EligibleLANAddresses();
base::Result<std::vector<LANAddress>> EligibleLANAddresses(const platform::InterfaceLister& lister);

// The neighbour table's private IPv4 addresses on an eligible subnet, not
// our own and not a subnet's broadcast address; distinct, sorted as text,
// at most limit (1..32, else 32) of them.
std::vector<std::string> neighborCandidatesFromText(std::string_view text, std::span<const LANAddress> eligible,
                                                    int limit);
// Inspects the interfaces and reads the kernel's neighbour table.
base::Result<std::vector<std::string>> NeighborCandidates(const base::Context& ctx, int limit);
base::Result<std::vector<std::string>> NeighborCandidates(const base::Context& ctx, int limit,
                                                          const platform::InterfaceLister& lister,
                                                          const platform::InterfaceRoots& roots);

// Lets a UDP socket send to broadcast addresses.
base::Status enableSocketBroadcast(int fd);

}  // namespace zelvane::servermode
