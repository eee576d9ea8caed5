/*
 * Asks one link for the instances of a service and joins the scattered answers into whole entries.
 * Query sends a PTR question, then loops: a received datagram is decoded and fed to
 * QueryState::Add, TakeComplete hands back what has just become whole, and Missing names what to
 * ask for again. The tables in QueryState are linked by the text from key(): an instance's name
 * finds its SRV and TXT, and the SRV's host finds the addresses.
 */
#include "mdns/querier.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "mdns/socket.h"
#include "platform/context_wake.h"

namespace zelvane::mdns {

// Ends each lower-cased label with a zero byte, so {"ab", "c"} and {"a", "bc"} give different keys
// while names differing only in case share one.
std::string QueryState::key(const Name& n) {
  std::string k;
  for (const std::string& label : n) {
    k += base::LowerASCII(label);
    k += '\0';
  }
  return k;
}

void QueryState::Add(const Message& m) {
  if (!m.isResponse() || !m.isStandard()) return;
  // Answers come from anyone on the link: what one query remembers is
  // bounded, so a flood of made-up names cannot grow it without end.
  auto room = [](const auto& table, const std::string& k) {
    // A full table still takes news about a name it already holds; only new names are refused.
    return table.size() < kMaxRemembered || table.find(k) != table.end();
  };
  for (const auto* list : {&m.answers, &m.additionals}) {
    for (const Record& r : *list) {
      if (r.rrclass != kClassIN) continue;
      if (r.type == kTypePTR && SameName(r.name, service_)) {
        // An instance's full name is the service name with one more label.
        if (r.target.size() != service_.size() + 1 ||
            !SameName(Name(r.target.begin() + 1, r.target.end()), service_)) {
          continue;
        }
        // A goodbye removes only the instance. Its SRV, TXT and addresses stay, and so do its
        // marks in delivered_, so an instance that returns at the same address is not handed out
        // again.
        if (r.ttl == 0) {
          instances_.erase(key(r.target));
        } else if (room(instances_, key(r.target))) {
          instances_.emplace(key(r.target), r.target);
        }
      } else if (r.type == kTypeSRV && r.ttl > 0 && room(data_, key(r.name))) {
        // Stored even when no PTR has named this instance yet, since records may come in any
        // order. A later SRV overwrites host and port.
        Instance& in = data_[key(r.name)];
        in.haveSrv = true;
        in.host = r.target;
        in.port = r.port;
      } else if (r.type == kTypeTXT && r.ttl > 0 && room(data_, key(r.name))) {
        Instance& in = data_[key(r.name)];
        in.haveTxt = true;
        in.txt = r.txt;
      } else if (r.type == kTypeA && r.ttl > 0 && room(hosts_, key(r.name))) {
        auto& addrs = hosts_[key(r.name)];
        if (addrs.size() < kMaxRemembered && std::find(addrs.begin(), addrs.end(), r.a) == addrs.end()) {
          addrs.push_back(r.a);
        }
      }
    }
  }
}

std::vector<ServiceEntry> QueryState::TakeComplete() {
  std::vector<ServiceEntry> out;
  for (const auto& [k, name] : instances_) {
    auto d = data_.find(k);
    if (d == data_.end() || !d->second.haveSrv || !d->second.haveTxt) continue;
    auto h = hosts_.find(key(d->second.host));
    if (h == hosts_.end()) continue;
    for (const IPv4& a : h->second) {
      // The mark is instance plus address, so a host with two addresses gives two entries, and
      // repeated answers give none.
      std::string mark = k + '\x01' + std::string(a.begin(), a.end());
      if (!delivered_.insert(mark).second) continue;
      out.push_back(ServiceEntry{NameText(name), NameText(d->second.host), a, d->second.port, d->second.txt});
    }
  }
  return out;
}

std::vector<Question> QueryState::Missing() const {
  std::vector<Question> out;
  for (const auto& [k, name] : instances_) {
    auto d = data_.find(k);
    if (d == data_.end() || !d->second.haveSrv) out.push_back({name, kTypeSRV, kClassIN, true});
    if (d == data_.end() || !d->second.haveTxt) out.push_back({name, kTypeTXT, kClassIN, true});
    // The A question has to wait for the SRV, which is what names the host.
    if (d != data_.end() && d->second.haveSrv && hosts_.find(key(d->second.host)) == hosts_.end()) {
      out.push_back({d->second.host, kTypeA, kClassIN, true});
    }
  }
  return out;
}

namespace {

base::Result<base::Fd> openQuerySocket(const QueryParams& p) {
  base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::SyscallErr("socket", errno);
  ip_mreqn mreq{};
  std::memcpy(&mreq.imr_address, p.interfaceAddress.data(), 4);
  mreq.imr_ifindex = p.ifindex;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof(mreq)) != 0) {
    return base::SyscallErr("setsockopt IP_MULTICAST_IF", errno);
  }
  const int ttl = 255;
  const int loop = 1;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
      ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
    return base::SyscallErr("setsockopt", errno);
  }
  // Port 0 lets the kernel pick a free port.
  const sockaddr_in local = SockAddr(p.interfaceAddress, 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return base::SyscallErr("bind", errno);
  }
  return fd;
}

}  // namespace

base::Status Query(const base::Context& ctx, const QueryParams& params,
                   const std::function<bool(const ServiceEntry&)>& deliver) {
  using namespace std::chrono;
  auto service = ParseName(params.service + "." + params.domain);
  if (!service || service->empty()) return base::NewError("mdns: invalid service name");
  auto sock = openQuerySocket(params);
  if (!sock.ok()) return sock.error();
  platform::ContextWake wake(ctx);
  if (!wake.valid()) return base::SyscallErr("eventfd", errno);

  const sockaddr_in group = SockAddr(kGroup, kPort);
  // In messages of at most 32 questions, each well inside a datagram.
  auto ask = [&](std::vector<Question> questions) -> base::Status {
    // Seventy questions go out as messages of 32, 32 and 6.
    for (std::size_t from = 0; from < questions.size(); from += 32) {
      Message q;
      const std::size_t to = std::min(questions.size(), from + 32);
      q.questions.assign(questions.begin() + static_cast<std::ptrdiff_t>(from),
                         questions.begin() + static_cast<std::ptrdiff_t>(to));
      auto bytes = Encode(q);
      if (!bytes.ok()) return bytes.error();
      ZV_TRY(SendFrom(sock->get(), params.ifindex, params.interfaceAddress, group, *bytes));
    }
    return base::Ok();
  };
  ZV_TRY(ask({Question{*service, kTypePTR, kClassIN, true}}));

  QueryState state(*service);
  std::vector<std::uint8_t> buf(kMaxDatagram);
  const auto deadline = steady_clock::now() + params.timeout;
  auto lastAsk = steady_clock::now();
  ErrorBackoff backoff;
  for (;;) {
    const auto now = steady_clock::now();
    if (now >= deadline || ctx.Done()) return base::Ok();
    auto missing = state.Missing();
    auto wait = deadline - now;
    if (!missing.empty()) {
      if (now - lastAsk >= params.reaskAfter) {
        // Set before sending, and the result is dropped: a failed repeat waits out reaskAfter like
        // a sent one, instead of being retried at once.
        lastAsk = now;
        (void)ask(std::move(missing));
        continue;
      }
      // Wakes for whichever comes first, the deadline or the next repeat. With reaskAfter at 200
      // ms and 150 ms gone, that is at most 50 ms.
      wait = std::min<steady_clock::duration>(wait, params.reaskAfter - (now - lastAsk));
    }
    // The cast rounds down, so 0.4 ms left would become a wait of 0 and the loop would spin until
    // the time came. The added millisecond prevents that.
    const int ms = static_cast<int>(duration_cast<milliseconds>(wait).count()) + 1;
    const int ready = WaitReadable(sock->get(), wake.fd(), ms);
    if (ready == 2) return base::Ok();
    if (ready == -1) {
      // An interrupted wait is simply repeated. Other errors pause first, so one that persists
      // does not keep the loop busy.
      if (errno != EINTR) ctx.WaitFor(milliseconds(backoff.Next()));
      continue;
    }
    if (ready == 0) continue;
    auto d = Receive(sock->get(), buf);
    if (!d.ok()) {
      const int err = base::ErrnoOf(d.error());
      if (err != EINTR && err != EAGAIN) ctx.WaitFor(milliseconds(backoff.Next()));
      continue;
    }
    backoff.Reset();
    if (d->truncated) continue;
    auto m = Decode(std::span<const std::uint8_t>(buf.data(), d->size));
    if (!m) continue;
    state.Add(*m);
    // One datagram can complete several entries, for example when it brings the A record of a host
    // that several instances share.
    for (const ServiceEntry& e : state.TakeComplete()) {
      if (!deliver(e)) return base::Ok();
    }
  }
}

}  // namespace zelvane::mdns
