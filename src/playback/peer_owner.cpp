#include "playback/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/file.h"
#include "base/format.h"

namespace zelvane::playback {
namespace detail {

namespace {

const base::Error ErrOwnerNotFound = base::NewError("playback: client socket not found");

// The kernel's TCP states (include/net/tcp_states.h) in which a client
// socket still belongs to a live process. A socket in TIME-WAIT (or any
// other closing state) is no longer owned by anyone and reports uid 0,
// which must never pass for the owner.
constexpr unsigned kTCPEstablished = 1;
constexpr unsigned kTCPCloseWait = 8;

bool openState(unsigned state) { return state == kTCPEstablished || state == kTCPCloseWait; }

}  // namespace

base::Result<uid_t> ownerFromSockDiag(const httpserver::ConnectionInfo& conn) {
  base::Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock.valid()) return base::SyscallErr("socket", errno);
  timeval tv{1, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = conn.Remote.IPv6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = (1u << kTCPEstablished) | (1u << kTCPCloseWait);
  // The client's socket: its source is our peer, its destination is us.
  msg.req.id.idiag_sport = htons(conn.Remote.Port);
  msg.req.id.idiag_dport = htons(conn.Local.Port);
  std::memcpy(msg.req.id.idiag_src, conn.Remote.Address.data(), conn.Remote.IPv6 ? 16 : 4);
  std::memcpy(msg.req.id.idiag_dst, conn.Local.Address.data(), conn.Local.IPv6 ? 16 : 4);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::SyscallErr("sendto", errno);
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SyscallErr("recv", errno);
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(len)); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == -ENOENT) return ErrOwnerNotFound;
        return base::SyscallErr("sock_diag", -e->error);
      }
      if (h->nlmsg_type == NLMSG_DONE) return ErrOwnerNotFound;
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(d->id.idiag_sport) != conn.Remote.Port || ntohs(d->id.idiag_dport) != conn.Local.Port) continue;
        // An exact lookup ignores the state filter: test the state here.
        if (!openState(d->idiag_state)) return ErrClientSocketNotOpen;
        return static_cast<uid_t>(d->idiag_uid);
      }
    }
    if (n == 0) return ErrOwnerNotFound;
  }
}

namespace {

// An address and port as the kernel prints them in net/tcp: each 32-bit
// word of the address as stored, in hexadecimal, then the port.
std::string procAddress(const httpserver::Endpoint& e) {
  std::string out;
  int words = e.IPv6 ? 4 : 1;
  for (int i = 0; i < words; ++i) {
    std::uint32_t w;
    std::memcpy(&w, e.Address.data() + 4 * i, 4);
    out += base::Sprintf("%08X", w);
  }
  out += base::Sprintf(":%04X", e.Port);
  return out;
}

}  // namespace

base::Result<uid_t> ownerFromProcNet(const httpserver::ConnectionInfo& conn) {
  const std::string path = conn.Remote.IPv6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  auto data = base::ReadFileBounded(path, 64u << 20);
  if (!data.ok()) return data.error();
  const std::string local = procAddress(conn.Remote);
  const std::string remote = procAddress(conn.Local);
  std::istringstream in(std::string(base::AsString(*data)));
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, loc, rem, st, queues, timer, retransmits, uid;
    if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retransmits >> uid)) continue;
    if (loc != local || rem != remote) continue;
    // The "st" column in hexadecimal: 01 established, 08 close-wait.
    if (st != "01" && st != "08") return ErrClientSocketNotOpen;
    uid_t value = 0;
    for (char c : uid) {
      if (c < '0' || c > '9') return base::NewError("playback: malformed uid in " + path);
      value = value * 10 + static_cast<uid_t>(c - '0');
    }
    return value;
  }
  return ErrOwnerNotFound;
}

}  // namespace detail

base::Result<uid_t> ClientSocketOwner(const httpserver::ConnectionInfo& conn) {
  auto viaNetlink = detail::ownerFromSockDiag(conn);
  // A socket that netlink found closing is refused, not asked again.
  if (viaNetlink.ok() || base::Is(viaNetlink.error(), ErrClientSocketNotOpen)) return viaNetlink;
  return detail::ownerFromProcNet(conn);
}

bool ClientIsOwnUser(const httpserver::ConnectionInfo& conn) {
  auto owner = ClientSocketOwner(conn);
  return owner.ok() && *owner == ::geteuid();
}

}  // namespace zelvane::playback
