// One DNS-SD service as records, and what a responder answers from them.
// Pure: the responder's sockets and clock sit around these functions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "mdns/message.h"

namespace zelvane::mdns {

using IPv4 = std::array<std::uint8_t, 4>;

inline constexpr std::uint32_t kHostTTL = 120;      // SRV and A (RFC 6762 §10)
inline constexpr std::uint32_t kServiceTTL = 4500;  // PTR and TXT
inline constexpr std::uint32_t kLegacyTTL = 10;     // unicast answers to a port other than 5353 (§6.7)

struct ServiceSpec {
  std::string instance;  // one label, raw bytes
  std::string service;   // "_zelvane._tcp"
  std::string domain;    // "local."
  std::string host;      // "name.local."
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  std::vector<IPv4> addresses;  // the announced interface's own addresses
};

// The records of one service: PTR, SRV, TXT, then one A per address. SRV,
// TXT and A carry the cache-flush bit.
struct ServiceRecords {
  Name serviceName;   // _zelvane._tcp.local
  Name instanceName;  // <instance>._zelvane._tcp.local
  Name hostName;
  std::vector<Record> records;
};

// Fails, and never cuts anything to fit, when the instance is empty or over
// 63 bytes, a name is over 255 bytes or has an empty label, the port is 0,
// there is no address, or a TXT string is over 255 bytes.
base::Result<ServiceRecords> BuildServiceRecords(const ServiceSpec& spec);

// The indexes into records of the answers to one question (RFC 6762 §6):
// PTR for the service name; SRV and TXT for the instance; A for the host;
// ANY gives everything under the name asked.
std::vector<std::size_t> AnswersFor(const ServiceRecords& set, const Question& q);

// The additionals that go with the answers (RFC 6763 §12): a PTR answer
// brings SRV, TXT and A; an SRV answer brings A. Never one already among
// the answers.
std::vector<std::size_t> AdditionalsFor(const ServiceRecords& set, const std::vector<std::size_t>& answers);

// How a query is answered (RFC 6762 §5.4, §6.7).
enum class ReplyKind {
  // To the group on the arrival interface, id 0, no question.
  Multicast,
  // To the asker's address and port 5353, full TTLs.
  Unicast,
  // The asker used another port: its id and questions echoed, TTLs at most
  // 10 s and no cache-flush bit, to its address and port.
  Legacy,
};
ReplyKind ReplyKindFor(const Message& query, std::uint16_t sourcePort);

// Makes the response message from chosen records. Legacy answers copy the
// query's id and questions and cap the TTLs; ttlOverride (goodbyes: 0)
// replaces every TTL when set.
Message MakeResponse(const ServiceRecords& set, const std::vector<std::size_t>& answers,
                     const std::vector<std::size_t>& additionals, ReplyKind kind, const Message* query,
                     std::optional<std::uint32_t> ttlOverride = std::nullopt);

// A record goes out by multicast on one interface at most once a second,
// however many ask (RFC 6762 §6): the limiter drops those sent less than
// a second ago and stamps the rest.
class MulticastLimiter {
public:
  explicit MulticastLimiter(std::size_t records) : last_(records) {}
  std::vector<std::size_t> Admit(const std::vector<std::size_t>& wanted, std::chrono::steady_clock::time_point now);
  void Stamp(const std::vector<std::size_t>& sent, std::chrono::steady_clock::time_point now);

private:
  std::vector<std::optional<std::chrono::steady_clock::time_point>> last_;
};

}  // namespace zelvane::mdns
