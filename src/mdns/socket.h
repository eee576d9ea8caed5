// The socket work that the responder and the querier share: an owned UDP
// descriptor, sends that choose the interface and source address, and
// reads into the one fixed buffer that tell an oversized datagram.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/result.h"
#include "mdns/records.h"

namespace zelvane::mdns {

inline constexpr IPv4 kGroup{224, 0, 0, 251};
inline constexpr std::uint16_t kPort = 5353;

struct Subnet {
  IPv4 address{};
  IPv4 mask{};
  bool Contains(const IPv4& ip) const {
    for (int i = 0; i < 4; ++i) {
      if ((ip[i] & mask[i]) != (address[i] & mask[i])) return false;
    }
    return true;
  }
};

sockaddr_in SockAddr(const IPv4& ip, std::uint16_t port);
IPv4 AddrOf(const sockaddr_in& sa);

// Sends one datagram out of interface ifindex with source address source
// (IP_PKTINFO), so a host with several interfaces answers from the right
// one. EINTR is retried.
base::Status SendFrom(int fd, int ifindex, const IPv4& source, const sockaddr_in& to, std::span<const std::uint8_t> data);

struct Datagram {
  std::size_t size = 0;
  sockaddr_in from{};
  int ifindex = 0;  // the arrival interface, when IP_PKTINFO is on
  bool truncated = false;
};
// One recvmsg into buf; the error carries errno (EAGAIN when nothing waits).
base::Result<Datagram> Receive(int fd, std::span<std::uint8_t> buf);

// Waits until fd is readable, wake is readable or the time passes. Returns
// 1 for fd, 2 for wake, 0 for the time, -1 with errno on failure.
int WaitReadable(int fd, int wake, int timeoutMs);

// Ends a serving thread that polls on the eventfd wake: signals it and
// waits for it (a thread never started is left alone).
void WakeAndJoin(int wake, std::thread& thread);

// The pause after a read error that is not EINTR: 10 ms doubling to 1 s,
// so a lasting fault (ENOBUFS, ENOMEM, a broken descriptor) never spins.
class ErrorBackoff {
public:
  int Next() {
    const int d = next_;
    next_ = next_ >= 500 ? 1000 : next_ * 2;
    return d;
  }
  void Reset() { next_ = 10; }

private:
  int next_ = 10;
};

}  // namespace zelvane::mdns
