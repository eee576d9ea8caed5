// A TLS handshake against our own listener that trusts exactly our
// certificate: the store holds only it, and the peer must present it for
// the IP it was reached at. The start checks each listener with it, and the
// server's health probe reuses it.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"

namespace zelvane::servermode {

inline const base::Error ErrTLSIdentityUnavailable = base::NewError("server mode: TLS identity unavailable");
inline const base::Error ErrTLSCertificateUnavailable = base::NewError("server mode: TLS certificate unavailable");
inline const base::Error ErrTLSListenerUnavailable = base::NewError("server mode: TLS listener unavailable");

// Connects over IPv4 to address ("host:port", host a dotted IPv4 literal)
// within 2 s, then completes a TLS 1.2+ handshake within 2 s more that
// verifies the peer against certificateDER alone and the host as its IP.
// ErrTLSCertificateUnavailable for a DER that does not parse,
// ErrTLSListenerUnavailable for a bad address, a failed connection or a
// failed handshake; an ended context ends the wait.
base::Status pinnedTLSHandshake(const base::Context& ctx, const std::string& address,
                                base::ByteView certificateDER);

}  // namespace zelvane::servermode
