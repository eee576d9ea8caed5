/*
 * Announces one service on one interface and answers questions about it from a thread of its own.
 * Start opens the socket and starts serve(), which sends two announcements and then waits for
 * queries; handle() picks the records and decides between a direct reply and one to the group.
 * Shutdown wakes and joins the thread, then sends the goodbye on the same socket. The socket and
 * the limiter are used without a lock, which holds only because the thread has ended before
 * Shutdown touches the socket.
 */
#include "mdns/responder.h"

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelvane::mdns {
namespace {

base::Status setInt(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) return base::SyscallErr(what, errno);
  return base::Ok();
}

base::Result<base::Fd> openResponderSocket(int ifindex, const IPv4& address) {
  base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::SyscallErr("socket", errno);
  const int s = fd.get();
  // Both reuse options must be set before bind, or the port could not be shared with another mDNS
  // program on the machine.
  ZV_TRY(setInt(s, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt SO_REUSEADDR"));
  ZV_TRY(setInt(s, SOL_SOCKET, SO_REUSEPORT, 1, "setsockopt SO_REUSEPORT"));
  // Without this a socket receives every group any socket on the machine
  // joined, from every interface.
  ZV_TRY(setInt(s, IPPROTO_IP, IP_MULTICAST_ALL, 0, "setsockopt IP_MULTICAST_ALL"));
  // Makes the kernel report the arrival interface of each datagram, which serve() compares with
  // its own.
  ZV_TRY(setInt(s, IPPROTO_IP, IP_PKTINFO, 1, "setsockopt IP_PKTINFO"));
  ZV_TRY(setInt(s, IPPROTO_IP, IP_MULTICAST_TTL, 255, "setsockopt IP_MULTICAST_TTL"));
  ZV_TRY(setInt(s, IPPROTO_IP, IP_MULTICAST_LOOP, 1, "setsockopt IP_MULTICAST_LOOP"));
  ip_mreqn mreq{};
  std::memcpy(&mreq.imr_multiaddr, kGroup.data(), 4);
  std::memcpy(&mreq.imr_address, address.data(), 4);
  mreq.imr_ifindex = ifindex;
  if (::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof(mreq)) != 0) {
    return base::SyscallErr("setsockopt IP_MULTICAST_IF", errno);
  }
  const sockaddr_in group = SockAddr(kGroup, kPort);
  // Bound to the group's address, so on Linux the socket takes only datagrams sent to the group,
  // not those sent to the machine's own address.
  if (::bind(s, reinterpret_cast<const sockaddr*>(&group), sizeof(group)) != 0) return base::SyscallErr("bind", errno);
  if (::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
    return base::SyscallErr("setsockopt IP_ADD_MEMBERSHIP", errno);
  }
  return fd;
}

std::vector<std::size_t> allRecords(const ServiceRecords& set) {
  std::vector<std::size_t> out(set.records.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
}

}  // namespace

// The limiter's size is read from config_, as the parameter has been moved from by then. This
// needs config_ to be declared before limiter_.
Responder::Responder(ResponderConfig config)
    : config_(std::move(config)), buf_(kMaxDatagram), limiter_(config_.records.records.size()) {}

base::Result<std::unique_ptr<Responder>> Responder::Start(ResponderConfig config) {
  if (config.subnets.empty() || config.records.records.empty() || config.ifindex <= 0) {
    return base::NewError("mdns: responder needs an interface, an address and records");
  }
  if (config.clock == nullptr) config.clock = &base::SystemClock();
  std::unique_ptr<Responder> r(new Responder(std::move(config)));
  auto sock = openResponderSocket(r->config_.ifindex, r->config_.subnets.front().address);
  if (!sock.ok()) return sock.error();
  r->sock_ = std::move(*sock);
  r->wake_ = base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!r->wake_.valid()) return base::SyscallErr("eventfd", errno);
  // Started last, so the thread finds sock_ and wake_ in place. The raw pointer stays good when
  // the unique_ptr is moved, because the object itself does not move.
  r->thread_ = std::thread([p = r.get()] { p->serve(); });
  return r;
}

Responder::~Responder() { (void)Shutdown(); }

// The work runs once, whether called directly or by the destructor; later calls return the stored
// result.
base::Status Responder::Shutdown() {
  std::call_once(once_, [this] {
    WakeAndJoin(wake_.get(), thread_);
    if (sock_.valid()) {
      // The thread has ended, so the socket is ours alone for the goodbye.
      const auto all = allRecords(config_.records);
      multicast(MakeResponse(config_.records, all, {}, ReplyKind::Multicast, nullptr, 0));
      // release() gives up ownership, so the descriptor is not closed a second time, and the
      // result of close can be reported.
      if (::close(sock_.release()) != 0) result_ = base::SyscallErr("close", errno);
    }
  });
  return result_;
}

void Responder::multicast(const Message& m) {
  auto bytes = Encode(m);
  if (!bytes.ok()) return;
  (void)SendFrom(sock_.get(), config_.ifindex, config_.subnets.front().address, SockAddr(kGroup, kPort), *bytes);
}

void Responder::serve() {
  using namespace std::chrono;
  const auto all = allRecords(config_.records);
  int announcementsLeft = 2;
  auto nextAnnouncement = config_.clock->SteadyNow();
  ErrorBackoff backoff;
  int pauseMs = 0;
  for (;;) {
    const auto now = config_.clock->SteadyNow();
    if (announcementsLeft > 0 && now >= nextAnnouncement) {
      multicast(MakeResponse(config_.records, all, {}, ReplyKind::Multicast, nullptr));
      // Announcing counts as sending: a query in the following second gets no multicast answer,
      // since the records have just gone out.
      limiter_.Stamp(all, now);
      --announcementsLeft;
      nextAnnouncement = now + config_.announceGap;
    }
    int timeoutMs = -1;
    if (announcementsLeft > 0) {
      // Rounded up by one, so the wait does not end just before the announcement is due and spin.
      timeoutMs = static_cast<int>(duration_cast<milliseconds>(nextAnnouncement - now).count()) + 1;
    }
    if (pauseMs > 0) timeoutMs = timeoutMs < 0 ? pauseMs : std::min(timeoutMs, pauseMs);
    const bool paused = pauseMs > 0;
    // During a pause the socket is left out, since one that stays readable or in error would end
    // the wait at once. The wake descriptor is still watched, so Shutdown need not wait for the
    // pause to end.
    const int ready = WaitReadable(paused ? -1 : sock_.get(), wake_.get(), timeoutMs);
    if (ready == 2) return;
    if (ready == -1 && errno != EINTR) pauseMs = backoff.Next();
    if (paused) {
      pauseMs = 0;
      continue;
    }
    if (ready != 1) continue;
    auto d = Receive(sock_.get(), buf_);
    if (!d.ok()) {
      const int err = base::ErrnoOf(d.error());
      if (err != EINTR && err != EAGAIN) pauseMs = backoff.Next();
      continue;
    }
    backoff.Reset();
    // A query that came in on another interface is not for this responder, whose records hold this
    // interface's addresses.
    if (d->truncated || d->ifindex != config_.ifindex) continue;
    handle(*d, std::span<const std::uint8_t>(buf_.data(), d->size));
  }
}

void Responder::handle(const Datagram& d, std::span<const std::uint8_t> bytes) {
  auto query = Decode(bytes);
  if (!query || query->isResponse() || !query->isStandard()) return;
  std::vector<std::size_t> answers;
  for (const Question& q : query->questions) {
    for (std::size_t i : AnswersFor(config_.records, q)) {
      // Two questions can pick the same record: SRV and ANY for the instance give 1 and then 1, 2,
      // which become 1, 2.
      if (std::find(answers.begin(), answers.end(), i) == answers.end()) answers.push_back(i);
    }
  }
  if (answers.empty()) return;
  std::vector<std::size_t> additionals = AdditionalsFor(config_.records, answers);
  const std::uint16_t port = ntohs(d.from.sin_port);
  const ReplyKind kind = ReplyKindFor(*query, port);
  const IPv4 from = AddrOf(d.from);
  // Direct replies skip the limiter, but go only to a sender within one of the interface's
  // subnets.
  if (kind != ReplyKind::Multicast) {
    bool onSubnet = false;
    for (const Subnet& s : config_.subnets) onSubnet = onSubnet || s.Contains(from);
    if (!onSubnet || port == 0) return;
    auto out = Encode(MakeResponse(config_.records, answers, additionals, kind, &*query));
    if (out.ok()) (void)SendFrom(sock_.get(), config_.ifindex, config_.subnets.front().address, d.from, *out);
    return;
  }
  const auto now = config_.clock->SteadyNow();
  answers = limiter_.Admit(answers, now);
  // Additionals alone are not worth a message, so nothing is sent or stamped when every answer
  // went out within the last second.
  if (answers.empty()) return;
  additionals = limiter_.Admit(additionals, now);
  limiter_.Stamp(answers, now);
  limiter_.Stamp(additionals, now);
  multicast(MakeResponse(config_.records, answers, additionals, ReplyKind::Multicast, nullptr));
}

}  // namespace zelvane::mdns
