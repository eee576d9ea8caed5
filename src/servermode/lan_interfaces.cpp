/*
 * Decides which of the machine's network interfaces count as local-network ones, and which IPv4
 * peers may be reached through them. inspectLANInterfaces does the central pass: it classifies
 * each listed interface, filters and masks its addresses, and builds both a per-interface
 * observation with a reason and a deduplicated list of eligible addresses. EligibleLANAddresses
 * hands out just that list. The peer check and the neighbour-table parser take the list as input,
 * so they depend on its networks being stored already masked. A lister failure travels in the
 * inspection's Err, which callers must test before using the lists.
 */
#include "servermode/lan_interfaces.h"

#include <algorithm>
#include <set>

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"

namespace zelvane::servermode {
namespace {

bool containsAny(const std::string& haystack, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (haystack.find(n) != std::string::npos) return true;
  }
  return false;
}

// A 16-byte mask of an IPv4-mapped address keeps its low four bytes.
std::optional<IPv4> maskToIPv4(std::span<const std::uint8_t> mask) {
  IPv4 out{};
  if (mask.size() == 4) {
    std::copy(mask.begin(), mask.end(), out.begin());
    return out;
  }
  if (mask.size() == 16) {
    std::copy(mask.begin() + 12, mask.end(), out.begin());
    return out;
  }
  return std::nullopt;
}

bool isLoopbackIPv4(const IPv4& ip) { return ip[0] == 127; }
bool isUnspecifiedIPv4(const IPv4& ip) { return ip == IPv4{}; }

bool usableIPv4(const IPv4& ip) { return isPrivateIPv4(ip) && !isLoopbackIPv4(ip) && !isUnspecifiedIPv4(ip); }

std::optional<int> contiguousPrefix(const IPv4& mask) {
  int ones = 0;
  bool zero = false;
  for (std::uint8_t b : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      bool one = (b >> bit) & 1;
      if (one && zero) return std::nullopt;
      if (one) {
        ++ones;
      } else {
        zero = true;
      }
    }
  }
  return ones;
}

}  // namespace

// Accepts four raw bytes or the IPv4-mapped IPv6 form: ten zero bytes, two 0xff bytes, then the
// IPv4 address. Other IPv6 addresses and other lengths give nullopt.
std::optional<IPv4> toIPv4(std::span<const std::uint8_t> ip) {
  IPv4 out{};
  if (ip.size() == 4) {
    std::copy(ip.begin(), ip.end(), out.begin());
    return out;
  }
  if (ip.size() != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  std::copy(ip.begin() + 12, ip.end(), out.begin());
  return out;
}

bool IPv4Network::Contains(const IPv4& ip) const {
  for (int i = 0; i < 4; ++i) {
    if ((ip[i] & Mask[i]) != IP[i]) return false;
  }
  return true;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the output.
nlohmann::ordered_json InterfaceObservation::toJson() const {
  nlohmann::ordered_json j;
  j["index"] = Index;
  j["name"] = Name;
  j["kind"] = Kind;
  j["selected"] = Selected;
  j["reason"] = Reason;
  j["addresses"] = Addresses;
  j["discoveryDestinations"] = DiscoveryDestinations;
  return j;
}

InterfaceKind platformInterfaceKind(platform::InterfaceHardwareKind kind) {
  switch (kind) {
    case platform::InterfaceHardwareKind::Ethernet:
      return std::string(kKindEthernet);
    case platform::InterfaceHardwareKind::WiFi:
      return std::string(kKindWiFi);
    case platform::InterfaceHardwareKind::Tunnel:
      return std::string(kKindVPN);
    case platform::InterfaceHardwareKind::Virtual:
      return std::string(kKindVirtual);
    case platform::InterfaceHardwareKind::Loopback:
      return std::string(kKindLoopback);
    case platform::InterfaceHardwareKind::Unknown:
    case platform::InterfaceHardwareKind::Other:
      break;
  }
  return std::string(kKindOther);
}

// The tests run from exclusion to acceptance, and the first match wins. Names are lowercased
// first, so the needles must be lowercase too. A name hit can override the platform's kind: an
// adapter reported as Ethernet but named "OpenVPN" is still excluded.
InterfaceClassification classifyInterface(bool up, bool loopback, std::string_view name,
                                          std::string_view platformKind) {
  if (!up) return {std::string(kKindOther), false, "not-up"};
  if (loopback || platformKind == kKindLoopback) return {std::string(kKindLoopback), false, "loopback"};
  const std::string n = base::SimpleLower(name);
  if (containsAny(n, {"wireguard", "wintun", "openvpn", "nordlynx", "hamachi", "protonvpn", "mullvad",
                      "tap-windows", "vpn", " tunnel", "tun0", "tap0"}) ||
      platformKind == kKindVPN) {
    return {std::string(kKindVPN), false, "vpn-or-tunnel"};
  }
  // Must come before the Ethernet test, because "vethernet" contains "ethernet" and would
  // otherwise be selected as a physical adapter.
  if (containsAny(n, {"vethernet", "hyper-v", "vmware", "virtualbox", "docker", "wsl", "loopback pseudo", "npcap",
                      "host-only", "virtual adapter"}) ||
      platformKind == kKindVirtual) {
    return {std::string(kKindVirtual), false, "virtual-adapter"};
  }
  if (platformKind == kKindWiFi || containsAny(n, {"wi-fi", "wifi", "wireless", "wlan"})) {
    return {std::string(kKindWiFi), true, "eligible-physical-lan"};
  }
  if (platformKind == kKindEthernet || containsAny(n, {"ethernet"})) {
    return {std::string(kKindEthernet), true, "eligible-physical-lan"};
  }
  // An interface that is up and matches nothing stays selected, so unfamiliar adapter names are
  // not lost.
  return {std::string(kKindOther), true, "eligible-unclassified-lan"};
}

// Takes only four-byte masks; unlike maskToIPv4, a 16-byte mask gives "unknown", as does a
// non-contiguous one.
std::string prefixSize(std::span<const std::uint8_t> mask) {
  if (mask.size() != 4) return "unknown";
  IPv4 m{};
  std::copy(mask.begin(), mask.end(), m.begin());
  std::optional<int> n = contiguousPrefix(m);
  return n ? std::to_string(*n) : "unknown";
}

bool isPrivateIPv4(const IPv4& ip) {
  // The 0xF0 mask covers second octets 16 to 31: 20 & 0xF0 is 16 and passes, 32 & 0xF0 is 32 and
  // does not.
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

std::string ipText(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::optional<IPv4> directedBroadcastAddress(const IPv4Network& network) {
  IPv4 out{};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(network.IP[i] | ~network.Mask[i]);
  return out;
}

bool peerOnEligibleSubnet(const IPv4& ip, std::span<const LANAddress> eligible) {
  // Checked before the subnets because an eligible network with a zero mask contains every
  // address, public ones included.
  if (!usableIPv4(ip)) return false;
  return std::any_of(eligible.begin(), eligible.end(), [&](const LANAddress& a) { return a.Network.Contains(ip); });
}

bool peerOnEligibleSubnet(std::span<const std::uint8_t> ip, std::span<const LANAddress> eligible) {
  std::optional<IPv4> v4 = toIPv4(ip);
  return v4 && peerOnEligibleSubnet(*v4, eligible);
}

LANInspection inspectLANInterfaces() { return inspectLANInterfaces(platform::SystemInterfaceLister()); }

LANInspection inspectLANInterfaces(const platform::InterfaceLister& lister) {
  LANInspection out;
  auto listed = lister();
  if (!listed.ok()) {
    out.Err = base::Errorf("server mode: list interfaces: %w", listed.error());
    return out;
  }
  // Shared across all interfaces, so an address seen on two of them enters out.Addresses once,
  // under the interface listed first. Both observations still show it.
  std::set<IPv4> taken;
  for (const platform::NetworkInterface& iface : *listed) {
    InterfaceClassification c =
        classifyInterface(iface.Up, iface.Loopback, iface.Name, platformInterfaceKind(iface.Kind));
    InterfaceObservation obs;
    obs.Index = iface.Index;
    obs.Name = iface.Name;
    obs.Kind = c.Kind;
    obs.Selected = c.Selected;
    obs.Reason = c.Reason;
    // Replaces whatever reason classification gave, but keeps the kind. The failure is confined to
    // this interface; the loop goes on with the rest.
    if (iface.AddressError) {
      obs.Selected = false;
      obs.Reason = "address-enumeration-failed";
      out.Observations.push_back(std::move(obs));
      continue;
    }
    bool gotAddress = false;
    for (const platform::InterfaceAddress& a : iface.Addresses) {
      std::optional<IPv4> ip = toIPv4(a.IP);
      if (!ip || !usableIPv4(*ip)) continue;
      std::optional<IPv4> mask = maskToIPv4(a.Mask);
      if (!mask) continue;  // no mask: not a CIDR form, so it does not parse
      IPv4Network network;
      network.Mask = *mask;
      for (int i = 0; i < 4; ++i) network.IP[i] = static_cast<std::uint8_t>((*ip)[i] & (*mask)[i]);
      std::optional<int> prefix = contiguousPrefix(*mask);
      // A non-contiguous mask is stored as length 0, the same as a real zero-length prefix; only
      // the observation text tells them apart, by "unknown".
      network.PrefixLength = prefix.value_or(0);
      obs.Addresses.push_back(ipText(*ip) + "/" + (prefix ? std::to_string(*prefix) : std::string("unknown")));
      // Addresses of unselected interfaces are still recorded for the report, but yield no
      // discovery destinations and no eligible address.
      if (!obs.Selected) continue;
      gotAddress = true;
      obs.DiscoveryDestinations.push_back("mdns://224.0.0.251:5353@" + ipText(*ip));
      obs.DiscoveryDestinations.push_back("broadcast://" + ipText(*directedBroadcastAddress(network)) + ":" +
                                          std::to_string(kDiscoveryPort) + "@" + ipText(*ip));
      if (taken.insert(*ip).second) {
        out.Addresses.push_back(LANAddress{*ip, network, iface.Name, iface.Index, c.Kind});
      }
    }
    std::sort(obs.Addresses.begin(), obs.Addresses.end());
    std::sort(obs.DiscoveryDestinations.begin(), obs.DiscoveryDestinations.end());
    // An otherwise eligible interface is deselected when none of its addresses was private IPv4
    // with a usable mask, so Selected implies at least one discovery destination pair.
    if (obs.Selected && !gotAddress) {
      obs.Selected = false;
      obs.Reason = "no-private-ipv4";
    }
    out.Observations.push_back(std::move(obs));
  }
  // Sorting by index, then address, makes the result independent of the lister's order. IPv4
  // arrays compare byte by byte, which is numeric order.
  std::stable_sort(out.Addresses.begin(), out.Addresses.end(), [](const LANAddress& a, const LANAddress& b) {
    if (a.Index != b.Index) return a.Index < b.Index;
    return a.IP < b.IP;
  });
  std::stable_sort(out.Observations.begin(), out.Observations.end(),
                   [](const InterfaceObservation& a, const InterfaceObservation& b) {
                     if (a.Index != b.Index) return a.Index < b.Index;
                     return a.Name < b.Name;
                   });
  return out;
}

base::Result<std::vector<LANAddress>> EligibleLANAddresses() {
  return EligibleLANAddresses(platform::SystemInterfaceLister());
}

base::Result<std::vector<LANAddress>> EligibleLANAddresses(const platform::InterfaceLister& lister) {
  LANInspection inspection = inspectLANInterfaces(lister);
  if (inspection.Err) return inspection.Err;
  return std::move(inspection.Addresses);
}

// Splits the text on whitespace and keeps every field that parses as an address on an eligible
// subnet, so it needs no knowledge of the table's columns. Headers, hardware addresses and
// interface names drop out because they fail to parse.
std::vector<std::string> neighborCandidatesFromText(std::string_view text, std::span<const LANAddress> eligible,
                                                    int limit) {
  // Out-of-range limits become the maximum instead of an error: 0 and 50 both mean 32.
  if (limit < 1 || limit > 32) limit = 32;
  std::set<std::string> kept;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  auto trimmed = [](char c) { return c == '(' || c == ')' || c == '[' || c == ']' || c == ',' || c == ':'; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    std::string_view field = text.substr(start, i - start);
    while (!field.empty() && trimmed(field.front())) field.remove_prefix(1);
    while (!field.empty() && trimmed(field.back())) field.remove_suffix(1);
    // An empty field arises from trailing whitespace or from punctuation alone. INET6_ADDRSTRLEN
    // counts the terminating null, so a field of that length cannot be a valid address.
    if (field.empty() || field.size() >= INET6_ADDRSTRLEN) continue;
    // inet_pton needs a null-terminated string, which a view into the text does not provide.
    const std::string f(field);
    std::array<std::uint8_t, 16> buf{};
    std::optional<IPv4> ip;
    if (::inet_pton(AF_INET, f.c_str(), buf.data()) == 1) {
      ip = toIPv4(std::span<const std::uint8_t>(buf.data(), 4));
    } else if (::inet_pton(AF_INET6, f.c_str(), buf.data()) == 1) {
      ip = toIPv4(buf);
    }
    if (!ip || !peerOnEligibleSubnet(*ip, eligible)) continue;
    // The machine's own addresses and the subnet broadcast addresses lie within the eligible
    // subnets but are not neighbours, so they are dropped.
    bool own = std::any_of(eligible.begin(), eligible.end(), [&](const LANAddress& a) {
      return a.IP == *ip || directedBroadcastAddress(a.Network) == *ip;
    });
    if (!own) kept.insert(ipText(*ip));
  }
  std::vector<std::string> out(kept.begin(), kept.end());
  if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

base::Result<std::vector<std::string>> NeighborCandidates(const base::Context& ctx, int limit) {
  return NeighborCandidates(ctx, limit, platform::SystemInterfaceLister(), platform::DefaultInterfaceRoots());
}

base::Result<std::vector<std::string>> NeighborCandidates(const base::Context& ctx, int limit,
                                                          const platform::InterfaceLister& lister,
                                                          const platform::InterfaceRoots& roots) {
  LANInspection inspection = inspectLANInterfaces(lister);
  if (inspection.Err) return inspection.Err;
  // Checked between the two system queries, so an ended context stops the work before the
  // neighbour table is read.
  if (base::Error err = ctx.Err()) return err;
  auto table = platform::ReadNeighbourTable(roots);
  if (!table.ok()) return table.error();
  return neighborCandidatesFromText(*table, inspection.Addresses, limit);
}

base::Status enableSocketBroadcast(int fd) { return platform::EnableSocketBroadcast(fd); }

}  // namespace zelvane::servermode
