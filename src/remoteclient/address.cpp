/*
 * Checks and splits an address given as text, resolves its host when that is a name, and picks the
 * first private or loopback IPv4 address to dial. The base URL and server name keep the host as it
 * was given, while the dial address holds the picked IPv4 address. System lookups run
 * asynchronously: systemLookup waits on a shared result that lookupDone fills from another thread,
 * and a counter follows the lookups still under way.
 */
#include "remoteclient/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/format.h"
#include "base/text.h"
#include "remoteclient/errors.h"

namespace zelvane::remoteclient {

namespace {

std::atomic<int> pendingLookups{0};

// What the waiter and the completion share; the completion may outlive the
// waiter.
struct lookupResult {
  // Guards the three values below; the waiter holds it while it reads them.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  std::vector<std::string> addresses;
};

// One block for everything glibc reads or writes during the lookup, freed
// only by the completion notification.
struct lookupBlock {
  // Holds pointers into hints and name, so the block must neither move nor go away before the
  // completion has run.
  gaicb cb{};
  addrinfo hints{};
  std::string name;
  std::shared_ptr<lookupResult> result;
};

// Runs on a thread started by glibc, perhaps after the waiter has left. The addresses are copied
// out before the list is freed, and done is set together with the rest under the lock, so a waiter
// never sees half a result.
void lookupDone(sigval value) {
  auto* block = static_cast<lookupBlock*>(value.sival_ptr);
  std::vector<std::string> addresses;
  const int status = gai_error(&block->cb);
  if (status == 0) {
    for (addrinfo* ai = block->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
    }
  }
  if (block->cb.ar_result != nullptr) freeaddrinfo(block->cb.ar_result);
  // Takes over the block's reference before the delete; if the waiter has left, it is the last one
  // keeping the result alive.
  std::shared_ptr<lookupResult> result = std::move(block->result);
  delete block;
  {
    std::lock_guard lock(result->mu);
    result->status = status;
    result->addresses = std::move(addresses);
    result->done = true;
  }
  result->cv.notify_all();
  // Comes last, so a count of zero means that each queued lookup has freed its block and published
  // its result.
  pendingLookups.fetch_sub(1);
}

base::Result<std::vector<std::string>> systemLookup(const base::Context& ctx, const std::string& name) {
  if (auto err = ctx.Err()) return err;
  auto result = std::make_shared<lookupResult>();
  auto* block = new lookupBlock;
  block->name = name;
  block->hints.ai_family = AF_INET;
  // With one socket type, getaddrinfo does not list the same address again for each type.
  block->hints.ai_socktype = SOCK_STREAM;
  block->cb.ar_name = block->name.c_str();
  block->cb.ar_request = &block->hints;
  block->result = result;
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = lookupDone;
  sev.sigev_value.sival_ptr = block;
  gaicb* list[1] = {&block->cb};
  // Counted before queuing, as the completion may run before getaddrinfo_a returns and would
  // otherwise take the count below zero.
  pendingLookups.fetch_add(1);
  if (const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
    // Nothing was queued, so nothing will complete: the block is ours.
    pendingLookups.fetch_sub(1);
    delete block;
    return base::Errorf("remote client: resolve: %s", gai_strerror(rc));
  }
  std::unique_lock lock(result->mu);
  while (!result->done) {
    if (auto err = ctx.Err()) return err;
    // Nothing here signals cv when the context ends, so the wait wakes at least every 20 ms to
    // look at it again.
    result->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (result->status != 0) return base::Errorf("remote client: resolve: %s", gai_strerror(result->status));
  return std::move(result->addresses);
}

bool parseIPv4(std::string_view text, std::array<std::uint8_t, 4>& out) {
  const std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  // in_addr is in network byte order, so out[0] is the first number of the dotted form on every
  // machine.
  std::memcpy(out.data(), &a, 4);
  return true;
}

// The IPv4 address a text names: dotted IPv4, or IPv6 mapping one.
// false for IPv6 that maps none and for what is not an address.
bool ipv4Of(std::string_view text, std::array<std::uint8_t, 4>& out) {
  if (parseIPv4(text, out)) return true;
  const std::string s(text);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, kMapped, 12) != 0) return false;
  std::memcpy(out.data(), a6.s6_addr + 12, 4);
  return true;
}

bool isIPLiteral(std::string_view text) {
  const std::string s(text);
  in_addr a{};
  in6_addr a6{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

bool privateBytes(const std::array<std::uint8_t, 4>& a) {
  // The mask keeps the second byte's upper half, so 16 to 31 match: 172.31 gives 16 and passes,
  // 172.32 gives 32 and does not.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) || a[0] == 127;
}

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

bool hostCharacter(char c, bool bracketed) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Loose on letters, since normaliseAddress later refuses bracketed text that is not an IP
  // literal.
  if (bracketed) return c == ':' || c == '.';
  return c == '-' || c == '.' || c == '_';
}

}  // namespace

Resolver SystemResolver() { return systemLookup; }

int pendingSystemLookups() { return pendingLookups.load(); }

bool privateOrLoopbackIPv4(std::string_view address, std::string* out) {
  std::array<std::uint8_t, 4> a{};
  if (!ipv4Of(address, a) || !privateBytes(a)) return false;
  if (out != nullptr) *out = dotted(a);
  return true;
}

base::Result<NormalisedAddress> normaliseAddress(const base::Context& ctx, std::string_view address,
                                                 const Resolver& resolver) {
  std::string text(base::TrimSpace(address));
  // Outer white space is already trimmed, so this refuses tabs and line breaks inside the address.
  if (text.empty() || text.find_first_of("\r\n\t") != std::string::npos) return ErrInvalidAddress;
  if (text.find("://") == std::string::npos) text = "https://" + text;

  const std::size_t schemeEnd = text.find("://");
  const std::string scheme = base::LowerASCII(std::string_view(text).substr(0, schemeEnd));
  if (scheme != "https") return ErrInvalidAddress;
  const std::string rest = text.substr(schemeEnd + 3);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, authorityEnd);
  const std::string tail = authorityEnd == std::string::npos ? "" : rest.substr(authorityEnd);
  // No query, no fragment (not even empty ones), and no path but "/".
  if (!tail.empty() && tail != "/") return ErrInvalidAddress;
  if (authority.find('@') != std::string::npos) return ErrInvalidAddress;

  std::string host;
  std::string port;
  bool bracketed = false;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return ErrInvalidAddress;
    host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return ErrInvalidAddress;
      port = after.substr(1);
    }
    bracketed = true;
  } else {
    // Only one colon is allowed outside brackets, so IPv6 without brackets, such as "::1", is
    // refused here.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.find(':') != std::string::npos) return ErrInvalidAddress;
    }
  }
  // 253 characters is the longest a DNS name can be in text form.
  if (host.empty() || host.size() > 253) return ErrInvalidAddress;
  for (char c : host) {
    if (!hostCharacter(c, bracketed)) return ErrInvalidAddress;
  }
  // Also covers a colon with nothing after it, as in "host:".
  if (port.empty()) port = kDefaultServerPort;
  unsigned portNumber = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // from_chars stops without an error at the first non-digit, so the end check is what refuses
  // "8a".
  if (ec != std::errc() || end != port.data() + port.size() || portNumber < 1 || portNumber > 65535) {
    return ErrInvalidAddress;
  }

  std::vector<std::string> addresses;
  if (isIPLiteral(host)) {
    addresses.push_back(host);
    std::array<std::uint8_t, 4> a{};
    // An IPv6 literal that maps no IPv4 address counts as unavailable, not as malformed.
    if (!ipv4Of(host, a)) return ErrRemoteServerUnavailable;
  } else if (bracketed) {
    return ErrInvalidAddress;
  } else {
    auto resolved = (resolver ? resolver : SystemResolver())(ctx, host);
    // The resolver's own error is dropped, so an ended context and an unknown name look the same
    // to the caller.
    if (!resolved.ok()) return ErrRemoteServerUnavailable;
    addresses = std::move(*resolved);
  }
  std::string dial;
  // Tells two failures apart: no IPv4 address at all is unavailable, while only public ones make
  // the address invalid.
  bool anyIPv4 = false;
  for (const auto& a : addresses) {
    std::array<std::uint8_t, 4> bytes{};
    if (!ipv4Of(a, bytes)) continue;
    anyIPv4 = true;
    if (privateBytes(bytes)) {
      dial = dotted(bytes);
      break;
    }
  }
  if (!anyIPv4) return ErrRemoteServerUnavailable;
  if (dial.empty()) return ErrInvalidAddress;

  NormalisedAddress out;
  const bool hostHasColon = host.find(':') != std::string::npos;
  // The brackets were stripped when the host was split off, and a URL needs them back around a
  // host with colons.
  out.BaseURL = "https://" + (hostHasColon ? "[" + host + "]" : host) + ":" + port;
  out.DialAddress = dial + ":" + port;
  out.ServerName = host;
  return out;
}

}  // namespace zelvane::remoteclient
