/*
 * Finds servers by directed broadcast and answers such queries. On the asking side,
 * DiscoverBroadcast picks the target subnets, runs one thread per target, and merges the replies
 * by server id before it calls back. On the answering side, startBroadcastResponder sets up a
 * broadcastResponder and starts its thread last; serve passes what it reads to
 * broadcastAnswerer::Answer, which checks the datagram and builds the reply. The correlation id
 * joins the two sides: the responder echoes it, and the asker drops a reply that carries another
 * one.
 */
#include "discovery/broadcast.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "discovery/dnssd.h"
#include "discovery/task_queue.h"
#include "mdns/socket.h"
#include "platform/context_wake.h"
#include "servermode/errors.h"
#include "servermode/friendly_name.h"
#include "servermode/identifiers.h"
#include "servermode/strict_json.h"

namespace zelvane::discovery {
namespace {

using servermode::IPv4;
using servermode::LANAddress;

// The view borrows the datagram's bytes, so it must not outlive the buffer they were read into.
std::string_view asText(std::span<const std::uint8_t> d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

// find_first_not_of finds nothing in an empty string either, so it is the length test that rejects
// one.
bool isHexID16(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string encodeBroadcastRequest(const broadcastRequest& r) {
  // ordered_json keeps the order of insertion, where the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["protocol"] = r.Protocol;
  j["version"] = r.Version;
  j["correlationId"] = r.CorrelationID;
  // An indent of -1 puts everything on one line without spaces. The replace handler writes U+FFFD
  // for invalid UTF-8, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encodeBroadcastResponse(const broadcastResponse& r) {
  nlohmann::ordered_json j;
  j["protocol"] = r.Protocol;
  j["version"] = r.Version;
  j["correlationId"] = r.CorrelationID;
  j["serverId"] = r.ServerID;
  j["friendlyName"] = r.FriendlyName;
  j["port"] = r.Port;
  j["apiMajor"] = r.APIMajor;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The lambda's false for an unknown key fails the whole object. A key that is absent leaves its
// default behind, and the checks after reading then reject it: the protocol is empty, the version
// 0 and the id has no digits.
std::optional<broadcastRequest> decodeBroadcastRequest(std::string_view data) {
  broadcastRequest r;
  servermode::StrictReader in(data);
  const bool ok = in.Object([&](std::string_view key) {
    if (key == "protocol") return in.String(r.Protocol);
    if (key == "version") return in.Int64(r.Version);
    if (key == "correlationId") return in.String(r.CorrelationID);
    return false;
  }) && in.End();
  if (!ok || r.Protocol != kBroadcastProtocol || r.Version != 1 || !isHexID16(r.CorrelationID)) return std::nullopt;
  return r;
}

std::optional<broadcastResponse> decodeBroadcastResponse(std::string_view data, std::string_view correlationID) {
  broadcastResponse r;
  servermode::StrictReader in(data);
  const bool ok = in.Object([&](std::string_view key) {
    if (key == "protocol") return in.String(r.Protocol);
    if (key == "version") return in.Int64(r.Version);
    if (key == "correlationId") return in.String(r.CorrelationID);
    if (key == "serverId") return in.String(r.ServerID);
    if (key == "friendlyName") return in.String(r.FriendlyName);
    if (key == "port") return in.Int64(r.Port);
    if (key == "apiMajor") return in.Int64(r.APIMajor);
    return false;
  }) && in.End();
  // The correlation id is compared byte for byte, so the same hex digits in another case do not
  // match. A friendly name passes only if cleaning would leave it as it is. The bounds on port and
  // apiMajor also mean that the caller's casts to int lose nothing.
  if (!ok || r.Protocol != kBroadcastProtocol || r.Version != 1 || r.CorrelationID != correlationID ||
      !isHexID16(r.ServerID) || servermode::CleanFriendlyName(r.FriendlyName) != r.FriendlyName || r.Port < 1 ||
      r.Port > 65535 || r.APIMajor != 1) {
    return std::nullopt;
  }
  return r;
}

bool broadcastRateTable::Allow(const std::string& source, base::SteadyTime now) {
  using namespace std::chrono;
  auto it = last_.find(source);
  // The 250 ms run from the last answer, because a refusal does not touch the stored time. A
  // source that asks every 100 ms is answered at 0, refused at 100 and 200, and answered again at
  // 300.
  if (it != last_.end() && now - it->second < milliseconds(250)) return false;
  // Only a new source that meets a full table triggers the sweep, so a known one is never refused
  // for lack of room. If nothing is older than 60 s the newcomer is refused; dropping a recent
  // entry instead would lift that source's 250 ms limit.
  if (it == last_.end() && last_.size() >= 256) {
    std::erase_if(last_, [&](const auto& e) { return now - e.second > seconds(60); });
    if (last_.size() >= 256) return false;
  }
  last_[source] = now;
  return true;
}

std::optional<std::string> broadcastAnswerer::Answer(std::span<const std::uint8_t> datagram, const IPv4& source,
                                                     base::SteadyTime now) {
  if (datagram.size() > kMaxBroadcastDatagram) return std::nullopt;
  if (!servermode::peerOnEligibleSubnet(source, Addresses)) return std::nullopt;
  auto request = decodeBroadcastRequest(asText(datagram));
  if (!request) return std::nullopt;
  // The table comes after the other checks, so an invalid datagram neither uses up its source's
  // 250 ms nor takes one of the 256 places.
  if (!Rates.Allow(servermode::ipText(source), now)) return std::nullopt;
  std::string out = encodeBroadcastResponse(
      broadcastResponse{kBroadcastProtocol, 1, request->CorrelationID, ServerID, FriendlyName, Port, 1});
  // A long friendly name can push the reply over the limit. The asking side discards anything
  // larger, so nothing is sent, though the source's turn in the rate table is already spent.
  if (out.size() > kMaxBroadcastDatagram) return std::nullopt;
  return out;
}

base::Result<std::unique_ptr<servermode::advertiser>> startBroadcastResponder(
    const servermode::ServerIdentity& identity, int port, const std::vector<LANAddress>& addresses,
    const BroadcastResponderOptions& options) {
  if (!isHexID16(identity.ID) || servermode::CleanFriendlyName(identity.FriendlyName) != identity.FriendlyName ||
      port < 1 || port > 65535 || addresses.empty()) {
    return servermode::ErrInvalidRequest;
  }
  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not. From here on an early return destroys a half-built responder, so Shutdown also runs when
  // wake_ is not yet set or no thread was started.
  std::unique_ptr<broadcastResponder> r(new broadcastResponder());
  r->sock_ = base::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!r->sock_.valid()) return base::SyscallErr("socket", errno);
  const sockaddr_in any = mdns::SockAddr(IPv4{}, options.port);
  if (::bind(r->sock_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    return base::SyscallErr("bind", errno);
  }
  const int size = kBroadcastReceiveBuffer;
  if (::setsockopt(r->sock_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
    return base::SyscallErr("setsockopt SO_RCVBUF", errno);
  }
  r->wake_ = base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!r->wake_.valid()) return base::SyscallErr("eventfd", errno);
  r->answerer_.ServerID = identity.ID;
  r->answerer_.FriendlyName = identity.FriendlyName;
  r->answerer_.Port = port;
  r->answerer_.Addresses = addresses;
  r->clock_ = options.clock != nullptr ? options.clock : &base::SystemClock();
  r->readFault_ = options.readFault;
  // The thread starts last because serve reads the members set above without a lock. The raw
  // pointer stays good when the unique_ptr is moved, and the destructor joins the thread before
  // the members go.
  r->thread_ = std::thread([p = r.get()] { p->serve(); });
  return std::unique_ptr<servermode::advertiser>(std::move(r));
}

// Without the join in Shutdown, destroying a std::thread that is still running would terminate the
// process.
broadcastResponder::~broadcastResponder() { (void)Shutdown(); }

std::uint16_t broadcastResponder::port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

base::Status broadcastResponder::Shutdown() {
  // A second caller waits in call_once until the first has finished, then gets the same stored
  // result.
  std::call_once(once_, [this] {
    // The thread has to end before the close. Otherwise it could go on to poll or read a
    // descriptor number that the system has since given to something else.
    mdns::WakeAndJoin(wake_.get(), thread_);
    if (sock_.valid() && ::close(sock_.release()) != 0 && errno != EBADF) result_ = base::SyscallErr("close", errno);
  });
  return result_;
}

// A read error never ends the answering: only Shutdown does, so the status
// never names a responder that has quietly died. EINTR is retried at once,
// anything else after a pause that doubles from 10 ms to 1 s.
void broadcastResponder::serve() {
  // The spare byte exposes oversized datagrams. recvfrom silently cuts a datagram to the buffer,
  // so with 512 bytes one of 600 would look like a full-sized valid one; here it reads as 513 and
  // Answer drops it.
  std::uint8_t buf[kMaxBroadcastDatagram + 1];
  mdns::ErrorBackoff backoff;
  int pauseMs = 0;
  for (;;) {
    const bool paused = pauseMs > 0;
    // During a pause the socket is replaced by -1, so waiting data cannot end the pause early,
    // while the wake descriptor still can.
    const int ready = mdns::WaitReadable(paused ? -1 : sock_.get(), wake_.get(), paused ? pauseMs : -1);
    pauseMs = 0;
    if (ready == 2) return;
    if (ready == -1) {
      if (errno != EINTR) pauseMs = backoff.Next();
      continue;
    }
    // The end of a pause lands here. pauseMs is already 0, so the next round waits on the socket
    // again.
    if (ready != 1) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    const int fault = readFault_ ? readFault_() : 0;
    // An injected fault takes the place of the read, so the datagram stays queued and the socket
    // stays readable.
    if (fault != 0) errno = fault;
    const ssize_t n = fault != 0 ? -1
                                 : ::recvfrom(sock_.get(), buf, sizeof(buf), MSG_DONTWAIT,
                                              reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      // EAGAIN means there was nothing to read after all, which needs no pause since the next wait
      // blocks until data comes.
      if (errno != EINTR && errno != EAGAIN) pauseMs = backoff.Next();
      continue;
    }
    backoff.Reset();
    if (fromLen < sizeof(from) || from.sin_family != AF_INET) continue;
    auto answer = answerer_.Answer(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)),
                                   mdns::AddrOf(from), clock_->SteadyNow());
    // A reply that cannot be sent is dropped, and MSG_DONTWAIT keeps a full send buffer from
    // holding up the thread.
    if (!answer) continue;
    (void)::sendto(sock_.get(), answer->data(), answer->size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&from), sizeof(from));
  }
}

std::vector<LANAddress> uniqueBroadcastTargets(const std::vector<LANAddress>& addresses) {
  std::vector<LANAddress> out;
  std::set<std::string> keys;
  for (const LANAddress& a : addresses) {
    if (a.Network.Mask == IPv4{} && a.Network.IP == IPv4{}) continue;  // no network
    const std::string prefix = servermode::prefixSize(a.Network.Mask);
    // "unknown" is tested first because std::stoi would throw on it. Prefixes 31 and 32 leave no
    // address for a directed broadcast.
    if (prefix == "unknown" || std::stoi(prefix) < 8 || std::stoi(prefix) > 30) continue;
    const std::string key = a.Interface + "|" + servermode::ipText(a.Network.IP) + "/" + prefix;
    if (!keys.insert(key).second) continue;
    out.push_back(a);
    if (out.size() == 16) break;
  }
  return out;
}

// Start from these options to change only the clock or the port: in a default-made
// DiscoverBroadcastOptions, inspect and correlationID are empty, and calling an empty
// std::function throws.
DiscoverBroadcastOptions DefaultDiscoverBroadcastOptions() {
  DiscoverBroadcastOptions o;
  o.inspect = [] { return servermode::EligibleLANAddresses(); };
  o.correlationID = [] { return servermode::GenerateOpaqueID(nullptr); };
  o.clock = &base::SystemClock();
  return o;
}

namespace {

// Runs on a thread of its own until the context ends, which is its normal finish and returns Ok
// even if nobody replied. The reference parameters must outlive that thread.
base::Status queryBroadcastTarget(const base::Context& ctx, const std::string& request, const std::string& correlation,
                                  TaskQueue<DiscoveredServer>& results, const LANAddress& target, std::uint16_t port,
                                  base::Clock& clock) {
  base::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return base::SyscallErr("socket", errno);
  // Port 0 lets the system choose a port. Binding to the interface's own address does not hinder
  // reading, since the responder sends its replies straight to this address and port.
  const sockaddr_in local = mdns::SockAddr(target.IP, 0);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return base::SyscallErr("bind", errno);
  }
  // Linux refuses a send to a broadcast address until the socket has SO_BROADCAST, so this must
  // come before the first send.
  ZV_TRY(servermode::enableSocketBroadcast(sock.get()));
  // The context's end wakes the reads below.
  platform::ContextWake wake(ctx);
  if (!wake.valid()) return base::SyscallErr("eventfd", errno);
  auto destination = servermode::directedBroadcastAddress(target.Network);
  if (!destination) return base::NewError("server mode: invalid directed-broadcast subnet");
  const sockaddr_in to = mdns::SockAddr(*destination, port);
  auto send = [&]() -> base::Status {
    for (;;) {
      if (::sendto(sock.get(), request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                   sizeof(to)) >= 0) {
        return base::Ok();
      }
      if (errno != EINTR) return base::SyscallErr("sendto", errno);
    }
  };
  ZV_TRY(send());
  // The second request makes up for a lost first one. A responder that did answer the first
  // refuses a repeat arriving 200 ms later, as that is within its 250 ms.
  auto secondSend = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  bool sentTwice = false;
  std::uint8_t buf[kMaxBroadcastDatagram + 1];
  for (;;) {
    int timeoutMs = -1;
    if (!sentTwice) {
      // The wait is worked out anew each round because a reply may cut it short: one after 50 ms
      // leaves 150. The floor of 0 matters, as poll takes a negative timeout to mean no limit.
      // Once both requests are out, only a reply or the context ends the wait.
      const auto left = secondSend - std::chrono::steady_clock::now();
      timeoutMs = std::max<int>(0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    }
    const int ready = mdns::WaitReadable(sock.get(), wake.fd(), timeoutMs);
    if (ready == 2 || ctx.Done()) return base::Ok();
    if (ready == 0) {
      if (!sentTwice) {
        sentTwice = true;
        ZV_TRY(send());
      }
      continue;
    }
    if (ready == -1) {
      if (errno == EINTR) continue;
      return base::SyscallErr("poll", errno);
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n =
        ::recvfrom(sock.get(), buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::SyscallErr("recvfrom", errno);
    }
    if (static_cast<std::size_t>(n) > kMaxBroadcastDatagram || fromLen < sizeof(from) || from.sin_family != AF_INET) {
      continue;
    }
    const IPv4 sender = mdns::AddrOf(from);
    if (!target.Network.Contains(sender)) continue;
    auto response = decodeBroadcastResponse(std::string_view(reinterpret_cast<const char*>(buf), n), correlation);
    if (!response) continue;
    DiscoveredServer s;
    s.ServerID = response->ServerID;
    s.FriendlyName = response->FriendlyName;
    // The address comes from the datagram's source, since the reply itself carries none.
    s.Addresses = {servermode::ipText(sender)};
    s.Port = static_cast<int>(response->Port);
    s.APIMajor = static_cast<int>(response->APIMajor);
    s.LastSeen = clock.WallNow();
    s.Methods = {kMethodBroadcast};
    if (!results.Push(ctx, std::move(s))) return base::Ok();
  }
}

}  // namespace

base::Status DiscoverBroadcast(const base::Context& ctx, std::chrono::nanoseconds timeout,
                               const std::function<void(const DiscoveredServer&)>& callback) {
  return DiscoverBroadcast(ctx, timeout, callback, DefaultDiscoverBroadcastOptions());
}

base::Status DiscoverBroadcast(const base::Context& ctx, std::chrono::nanoseconds timeout,
                               const std::function<void(const DiscoveredServer&)>& callback,
                               const DiscoverBroadcastOptions& options) {
  using namespace std::chrono;
  if (!callback) return servermode::ErrInvalidRequest;
  if (ctx.Done()) return ctx.Err();
  auto addresses = options.inspect();
  if (!addresses.ok()) return addresses.error();
  const std::vector<LANAddress> targets = uniqueBroadcastTargets(*addresses);
  if (targets.empty()) return base::NewError("server mode: no eligible directed-broadcast interface");
  auto correlation = options.correlationID();
  if (!correlation.ok()) return correlation.error();
  const std::string request = encodeBroadcastRequest(broadcastRequest{kBroadcastProtocol, 1, *correlation});
  // The correlation id comes from a caller's function and may have any length, so the finished
  // request is measured before it is sent.
  if (request.size() > kMaxBroadcastDatagram) return servermode::ErrInvalidRequest;
  if (timeout <= nanoseconds::zero() || timeout > seconds(10)) timeout = seconds(1);
  auto [child, cancel] = base::WithTimeout(ctx, duration_cast<steady_clock::duration>(timeout));
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::SystemClock();

  const int n = static_cast<int>(targets.size());
  TaskQueue<DiscoveredServer> results(4 * static_cast<std::size_t>(n), n);
  std::vector<std::jthread> tasks;
  for (const LANAddress& target : targets) {
    // target and the child context are copied, as the loop variable is gone by the next round. The
    // rest is captured by reference and stays valid because tasks.clear() joins the threads before
    // this function returns.
    tasks.emplace_back([&, target, c = child] {
      results.Report(queryBroadcastTarget(c, request, *correlation, results, target, options.port, clock).error());
    });
  }
  std::map<std::string, DiscoveredServer> found;
  auto take = [&](DiscoveredServer& s) { mergeDiscoveredServer(found, s); };
  results.Gather(child, take);
  // The order matters: cancel ends the waits in the workers, clear then joins them, and only after
  // that can Drain pick up the last results with nobody left to push more.
  cancel();
  tasks.clear();
  // This asks the caller's context, not the child. The child running out is the normal end of a
  // search, while the caller's own end gives an error and no callback.
  if (ctx.Done()) return ctx.Err();
  results.Drain(take);
  for (const auto& [id, server] : found) callback(server);
  // An error is returned only if no target succeeded and no server was found.
  if (results.successes() > 0 || !found.empty()) return base::Ok();
  return results.firstError();
}

}  // namespace zelvane::discovery
