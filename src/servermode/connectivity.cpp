#include "servermode/connectivity.h"

#include <optional>

namespace zelvane::servermode {
namespace {

// A decimal number of 1 to maxDigits digits without a leading zero (the
// literal "0" aside), as address and prefix texts are written.
std::optional<int> parseDecimal(std::string_view s, std::size_t maxDigits) {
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
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    std::optional<int> n = parseDecimal(part, 3);
    if (!n || *n > 255) return std::nullopt;
    ip[i] = static_cast<std::uint8_t>(*n);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return ip;
}

bool isPrivate(const IPv4& ip) {
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

bool isLoopback(const IPv4& ip) { return ip[0] == 127; }

IPv4 maskOf(int prefix) {
  IPv4 mask{};
  for (int i = 0; i < 4; ++i) {
    int bits = prefix - 8 * i;
    if (bits >= 8) {
      mask[i] = 0xFF;
    } else if (bits > 0) {
      mask[i] = static_cast<std::uint8_t>(0xFF << (8 - bits));
    }
  }
  return mask;
}

}  // namespace

base::Result<std::shared_ptr<ZeroTierDemoProvider>> NewZeroTierDemoProvider(std::string_view cidr) {
  std::size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return ErrInvalidZeroTierDemoAddress;
  std::optional<IPv4> ip = parseIPv4(cidr.substr(0, slash));
  std::optional<int> prefix = parseDecimal(cidr.substr(slash + 1), 2);
  if (!ip || !prefix || *prefix > 32) return ErrInvalidZeroTierDemoAddress;
  if (!isPrivate(*ip) || isLoopback(*ip)) return ErrInvalidZeroTierDemoAddress;
  if (*prefix < 8) return ErrZeroTierDemoSubnetTooBroad;

  IPv4Network network;
  network.Mask = maskOf(*prefix);
  network.PrefixLength = *prefix;
  for (int i = 0; i < 4; ++i) network.IP[i] = static_cast<std::uint8_t>((*ip)[i] & network.Mask[i]);
  return std::make_shared<ZeroTierDemoProvider>(*ip, network);
}

}  // namespace zelvane::servermode
