/*
 * Does IPv4 subnet arithmetic on four-byte addresses and turns on broadcast sending for a socket.
 */
#include "discovery/lan_interim.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace zelvane::servermode {

bool IPv4Network::Contains(const IPv4& ip) const {
  for (int i = 0; i < 4; ++i) {
    if ((ip[i] & Mask[i]) != IP[i]) return false;
  }
  return true;
}

bool isPrivateIPv4(const IPv4& ip) {
  // The mask accepts 172.16 to 172.31: 31 & 0xF0 is 16, 32 & 0xF0 is 32.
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
  if (!isPrivateIPv4(ip)) return false;
  return std::any_of(eligible.begin(), eligible.end(), [&](const LANAddress& a) { return a.Network.Contains(ip); });
}

base::Status enableSocketBroadcast(int fd) {
  if (fd < 0) return base::SyscallErr("setsockopt", EINVAL);
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) return base::SyscallErr("setsockopt", errno);
  return base::Ok();
}

base::Result<std::vector<LANAddress>> EligibleLANAddresses() {
  return base::NewError("server mode: list interfaces: not available in this build");
}

}  // namespace zelvane::servermode
