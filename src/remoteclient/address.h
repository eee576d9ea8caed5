// Turning a typed or discovered address into where a client may go: a
// normalised https base URL, the one private or loopback IPv4 address it
// dials, and the name TLS checks the certificate against.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelvane::remoteclient {

// Resolves a host name (never an IP literal: those are parsed here and
// reach no resolver) to addresses in the resolver's order, as text
// ("10.0.0.4", or an IPv6 form such as "::ffff:10.0.0.4"). An ended
// context ends the wait with its error.
using Resolver = std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string&)>;

// IPv4 only, through glibc's asynchronous getaddrinfo_a: the waiter leaves
// as soon as its context ends, and the lookup's memory is freed by its own
// completion, never by the waiter, so nothing glibc may still write is
// freed or cancelled under it.
Resolver SystemResolver();
// Lookups started by SystemResolver whose completion has not yet come (for
// tests that must see every one finish).
int pendingSystemLookups();

struct NormalisedAddress {
  std::string BaseURL;
  std::string DialAddress;
  std::string ServerName;
};

inline constexpr char kDefaultServerPort[] = "43721";

// ErrInvalidAddress for a malformed address, another scheme, user
// information, a query or fragment, a path other than "/", a bad port or
// no private or loopback IPv4 address; ErrRemoteServerUnavailable when the
// host does not resolve to an IPv4 address. resolver null: SystemResolver.
base::Result<NormalisedAddress> normaliseAddress(const base::Context& ctx, std::string_view address,
                                                 const Resolver& resolver = nullptr);

// 10/8, 172.16/12, 192.168/16 or 127/8; an IPv4-mapped IPv6 text counts as
// its IPv4 address. out gets the dotted form.
bool privateOrLoopbackIPv4(std::string_view address, std::string* dotted);

}  // namespace zelvane::remoteclient
