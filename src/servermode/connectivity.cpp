/*
 * Turns a configured "address/prefix" text into a provider that offers that address for listening
 * while a matching interface holds it. The text is parsed strictly and reduced to an address, a
 * mask and a network base once, when the provider is made. Status and ApprovedBindings both go
 * through currentAddress, which lists the interfaces anew, so two calls in a row can disagree if
 * an interface comes or goes between them.
 */
#include "servermode/connectivity.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace zelvane::servermode {
namespace {

// A decimal number of 1 to maxDigits digits without a leading zero (the
// literal "0" aside), as address and prefix texts are written.
std::optional<int> parseSmallDecimal(std::string_view s, std::size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::optional<IPv4> parseIPv4(std::string_view s) {
  IPv4 ip{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t dot = s.find('.');
    // The fourth part takes all that remains, so "10.0.0.1.2" leaves "1.2", whose dot fails the
    // digit test.
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    std::optional<int> n = parseSmallDecimal(part, 3);
    if (!n || *n > 255) return std::nullopt;
    ip[i] = static_cast<std::uint8_t>(*n);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return ip;
}

bool isLoopbackIPv4(const IPv4& ip) { return ip[0] == 127; }

IPv4 maskOf(int prefix) {
  IPv4 mask{};
  for (int i = 0; i < 4; ++i) {
    int bits = prefix - 8 * i;
    if (bits >= 8) {
      mask[i] = 0xFF;
    } else if (bits > 0) {
      // For a /20 the third byte has 20 - 16 = 4 bits left: 0xFF << 4 is 0xFF0, and the cast keeps
      // 0xF0, or 240. The fourth byte comes to -4 bits and stays 0.
      mask[i] = static_cast<std::uint8_t>(0xFF << (8 - bits));
    }
  }
  return mask;
}

}  // namespace

base::Result<std::shared_ptr<ZeroTierDemoProvider>> NewZeroTierDemoProvider(std::string_view cidr,
                                                                          platform::InterfaceLister lister) {
  std::size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return ErrInvalidZeroTierDemoAddress;
  std::optional<IPv4> ip = parseIPv4(cidr.substr(0, slash));
  std::optional<int> prefix = parseSmallDecimal(cidr.substr(slash + 1), 2);
  if (!ip || !prefix || *prefix > 32) return ErrInvalidZeroTierDemoAddress;
  if (!isPrivateIPv4(*ip) || isLoopbackIPv4(*ip)) return ErrInvalidZeroTierDemoAddress;
  if (*prefix < 8) return ErrZeroTierDemoSubnetTooBroad;

  IPv4Network network;
  network.Mask = maskOf(*prefix);
  network.PrefixLength = *prefix;
  for (int i = 0; i < 4; ++i) network.IP[i] = static_cast<std::uint8_t>((*ip)[i] & network.Mask[i]);
  return std::make_shared<ZeroTierDemoProvider>(*ip, network, std::move(lister));
}

nlohmann::ordered_json ConnectivityProviderStatus::toJson() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["enabled"] = Enabled;
  j["installed"] = Installed;
  j["state"] = State;
  j["addresses"] = Addresses;
  if (InterfaceIndex != 0) j["interfaceIndex"] = InterfaceIndex;
  if (!DiagnosticCode.empty()) j["diagnosticCode"] = DiagnosticCode;
  return j;
}

bool zeroTierInterfaceName(std::string_view name) {
  const std::string n = base::SimpleLower(name);
  return n.find("zerotier") != std::string::npos || n.starts_with("zt");
}

// The first match in listing order wins. A failed listing gives the same empty result as an absent
// interface, so Status reports "UNAVAILABLE" for both and never "ERROR".
std::optional<LANAddress> ZeroTierDemoProvider::currentAddress() const {
  auto listed = lister_ ? lister_() : platform::SystemInterfaceLister()();
  if (!listed.ok()) return std::nullopt;
  for (const platform::NetworkInterface& iface : *listed) {
    if (!iface.Up || !zeroTierInterfaceName(iface.Name) || iface.AddressError) continue;
    for (const platform::InterfaceAddress& a : iface.Addresses) {
      // The length is compared first: a 16-byte IPv6 address would make std::equal read past the
      // four bytes of ip_.
      if (a.IP.size() == 4 && std::equal(a.IP.begin(), a.IP.end(), ip_.begin())) {
        return LANAddress{ip_, network_, iface.Name, iface.Index, std::string(kKindVirtual)};
      }
    }
  }
  return std::nullopt;
}

ConnectivityProviderStatus ZeroTierDemoProvider::Status(const base::Context&) {
  // Installed, Addresses and InterfaceIndex keep their defaults unless the address is found, so a
  // stopped adapter also reads as not installed.
  ConnectivityProviderStatus s;
  s.ID = std::string(kZeroTierDemoProviderID);
  s.Enabled = true;
  s.State = std::string(kProviderUnavailable);
  if (std::optional<LANAddress> a = currentAddress()) {
    s.Installed = true;
    s.State = std::string(kProviderConnected);
    s.Addresses = {ipText(a->IP)};
    s.InterfaceIndex = a->Index;
  }
  return s;
}

base::Result<std::vector<ApprovedBinding>> ZeroTierDemoProvider::ApprovedBindings(const base::Context&) {
  std::optional<LANAddress> a = currentAddress();
  if (!a) return ErrZeroTierDemoInterfaceUnavailable;
  return std::vector<ApprovedBinding>{
      ApprovedBinding{*a, std::string(kSourceApprovedProvider), std::string(kZeroTierDemoProviderID)}};
}

}  // namespace zelvane::servermode
