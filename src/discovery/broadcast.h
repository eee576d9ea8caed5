// Broadcast discovery: a small JSON request to each private subnet's
// directed-broadcast address, port 43722, and the responder that answers
// it. Both datagrams go through the server's strict JSON reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/result.h"
#include "discovery/discovered_server.h"
#include "discovery/lan.h"
#include "servermode/advertiser.h"
#include "servermode/state.h"

namespace zelvane::discovery {

inline constexpr std::uint16_t kBroadcastPort = 43722;
inline constexpr char kBroadcastProtocol[] = "zelvane-lan";
inline constexpr std::size_t kMaxBroadcastDatagram = 512;
inline constexpr int kBroadcastReceiveBuffer = 16384;

struct broadcastRequest {
  std::string Protocol;
  std::int64_t Version = 0;
  std::string CorrelationID;
};

struct broadcastResponse {
  std::string Protocol;
  std::int64_t Version = 0;
  std::string CorrelationID;
  std::string ServerID;
  std::string FriendlyName;
  std::int64_t Port = 0;
  std::int64_t APIMajor = 0;
};

// Compact JSON, keys in the record's order.
std::string encodeBroadcastRequest(const broadcastRequest& r);
std::string encodeBroadcastResponse(const broadcastResponse& r);

// Exactly one object with only the record's keys, nothing after it but
// white space; then the rules of each datagram. nullopt: not valid.
std::optional<broadcastRequest> decodeBroadcastRequest(std::string_view data);
std::optional<broadcastResponse> decodeBroadcastResponse(std::string_view data, std::string_view correlationID);

// 32 hex digits in either case: 16 bytes.
bool isHexID16(std::string_view s);

// The responder's memory of whom it answered: at most one answer per
// source address per 250 ms, at most 256 addresses, those older than 60 s
// dropped when room is needed. Owned by the answering thread alone.
class broadcastRateTable {
public:
  bool Allow(const std::string& source, base::SteadyTime now);

private:
  std::map<std::string, base::SteadyTime> last_;
};

// What the responder answers (the datagram, nullopt for none): drops an
// oversized datagram, one from a source off every eligible subnet, one
// that is no valid request, and one the rate table refuses.
struct broadcastAnswerer {
  std::string ServerID;
  std::string FriendlyName;
  int Port = 0;
  std::vector<servermode::LANAddress> Addresses;
  broadcastRateTable Rates;
  std::optional<std::string> Answer(std::span<const std::uint8_t> datagram, const servermode::IPv4& source,
                                    base::SteadyTime now);
};

struct BroadcastResponderOptions {
  std::uint16_t port = kBroadcastPort;
  base::Clock* clock = nullptr;
  // A test's stand-in for a failing read: called before each read, a
  // nonzero errno makes that read fail with it.
  std::function<int()> readFault;
};

class broadcastResponder final : public servermode::advertiser {
public:
  ~broadcastResponder() override;
  // Ends the answering thread and closes the socket, once; the thread has
  // ended when it returns.
  base::Status Shutdown() override;
  // The port it is bound to (the given one, or the system's choice for 0).
  std::uint16_t port() const;

private:
  friend base::Result<std::unique_ptr<servermode::advertiser>> startBroadcastResponder(
      const servermode::ServerIdentity&, int, const std::vector<servermode::LANAddress>&,
      const BroadcastResponderOptions&);
  broadcastResponder() = default;
  void serve();

  base::Fd sock_;
  base::Fd wake_;
  broadcastAnswerer answerer_;
  base::Clock* clock_ = nullptr;
  std::function<int()> readFault_;
  std::thread thread_;
  std::once_flag once_;
  base::Status result_;
};

// Binds 0.0.0.0 (a socket bound to a unicast address receives no
// broadcasts on Linux). Invalid identity, port or no address:
// ErrInvalidRequest.
base::Result<std::unique_ptr<servermode::advertiser>> startBroadcastResponder(
    const servermode::ServerIdentity& identity, int port, const std::vector<servermode::LANAddress>& addresses,
    const BroadcastResponderOptions& options = {});

// The subnets queried: IPv4 with a contiguous mask of prefix 8 to 30, one
// per interface and network, at most 16, in the given order.
std::vector<servermode::LANAddress> uniqueBroadcastTargets(const std::vector<servermode::LANAddress>& addresses);

struct DiscoverBroadcastOptions {
  std::function<base::Result<std::vector<servermode::LANAddress>>()> inspect;
  std::function<base::Result<std::string>()> correlationID;
  base::Clock* clock = nullptr;
  std::uint16_t port = kBroadcastPort;
};
DiscoverBroadcastOptions DefaultDiscoverBroadcastOptions();

// Asks every target subnet twice, 200 ms apart, for about the timeout (0
// or less, or over 10 s, is 1 s), then calls callback once per server in
// ascending order of server id. No callback when the caller's context
// ends first; its error is returned.
base::Status DiscoverBroadcast(const base::Context& ctx, std::chrono::nanoseconds timeout,
                               const std::function<void(const DiscoveredServer&)>& callback);
base::Status DiscoverBroadcast(const base::Context& ctx, std::chrono::nanoseconds timeout,
                               const std::function<void(const DiscoveredServer&)>& callback,
                               const DiscoverBroadcastOptions& options);

}  // namespace zelvane::discovery
