/*
 * Exchanges IPv4 datagrams with IP_PKTINFO control data and lets a serving thread be stopped while
 * it waits. WaitReadable does the blocking and Receive never blocks, so a readiness that proves
 * false comes back as an error, not a hang. WakeAndJoin writes to the descriptor that WaitReadable
 * watches as wake, which ends the wait before the join.
 */
#include "mdns/socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelvane::mdns {

sockaddr_in SockAddr(const IPv4& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, ip.data(), 4);
  return sa;
}

IPv4 AddrOf(const sockaddr_in& sa) {
  IPv4 ip{};
  std::memcpy(ip.data(), &sa.sin_addr, 4);
  return ip;
}

base::Status SendFrom(int fd, int ifindex, const IPv4& source, const sockaddr_in& to,
                      std::span<const std::uint8_t> data) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&to);
  msg.msg_namelen = sizeof(to);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = ifindex;
  // On sending, the kernel takes the source address from ipi_spec_dst.
  std::memcpy(&info.ipi_spec_dst, source.data(), 4);
  std::memcpy(CMSG_DATA(c), &info, sizeof(info));
  for (;;) {
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0) return base::Ok();
    if (errno != EINTR) return base::SyscallErr("sendmsg", errno);
  }
}

base::Result<Datagram> Receive(int fd, std::span<std::uint8_t> buf) {
  Datagram d;
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + 64] = {};
  msghdr msg{};
  msg.msg_name = &d.from;
  msg.msg_namelen = sizeof(d.from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return base::SyscallErr("recvmsg", errno);
  d.size = static_cast<std::size_t>(n);
  // The datagram was longer than buf: its tail is lost and size counts only the bytes kept.
  d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      d.ifindex = info.ipi_ifindex;
    }
  }
  if (msg.msg_namelen < sizeof(sockaddr_in) || d.from.sin_family != AF_INET) d.from = sockaddr_in{};
  return d;
}

void WakeAndJoin(int wake, std::thread& thread) {
  // A thread already joined is not joinable either, so a second call does nothing.
  if (!thread.joinable()) return;
  const std::uint64_t one = 1;
  // An eventfd write fails only when its counter would overflow, and then
  // the thread is woken already.
  ssize_t ignored = ::write(wake, &one, sizeof(one));
  (void)ignored;
  thread.join();
}

int WaitReadable(int fd, int wake, int timeoutMs) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  const int n = ::poll(p, wake >= 0 ? 2 : 1, timeoutMs);
  if (n < 0) return -1;
  if (n == 0) return 0;
  // Wake is tested first, so a stop wins over a datagram waiting at the same moment.
  if (wake >= 0 && (p[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) return 2;
  // An error or hangup on fd also ends here; the read that follows can report it.
  return 1;
}

}  // namespace zelvane::mdns
