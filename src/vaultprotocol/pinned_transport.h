// The joiner's connection to a host over the LAN: TLS pinned to the SHA-256
// of the host's SubjectPublicKeyInfo (never a certificate authority), one
// request at a time over Boost.Beast, every step bounded. Built on the same
// pattern as the LAN server's own pinned client; the remote client's
// verified connection can take its place behind VaultTransport.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "vaultprotocol/join.h"

namespace zelvane::vaultprotocol {

inline const base::Error ErrInvalidAddress = base::NewError("remote client: invalid private server address");

struct HostAddress {
  std::string Host;  // an IP address literal
  std::uint16_t Port = 0;
};
// "a.b.c.d:port" or "[v6]:port", with an optional "https://" in front and
// one "/" at the end; the port defaults to 43721. Names are refused: the
// joiner dials what the user or the discovery gave, never a resolver.
base::Result<HostAddress> parseHostAddress(std::string_view address);

struct PinnedTimeouts {
  std::chrono::milliseconds Connect{5000};
  std::chrono::milliseconds Request{10000};
};

// A transport pinned to spkiSHA256 (32 bytes).
std::shared_ptr<VaultTransport> NewPinnedTransport(const HostAddress& at, base::Bytes spkiSHA256,
                                                   PinnedTimeouts limits = {});

// Reads the host's public server record, learning the SPKI the host shows
// (the ceremony's transcript binds it, and the users compare the code), and
// returns what the joiner needs with a transport pinned to that SPKI.
base::Result<ProbedHost> ProbeVaultHost(const base::Context& ctx, std::string_view address,
                                        PinnedTimeouts limits = {});

}  // namespace zelvane::vaultprotocol
