// Who owns the other end of a local TCP connection. Tokens travel on child
// command lines that every local user can read, so the loopback server
// serves only connections whose client socket belongs to our own uid.
#pragma once

#include <sys/types.h>

#include "base/result.h"
#include "httpserver/server.h"

namespace zelvane::playback {

// The client socket was found, but no longer established (or in
// close-wait): it has no owner we could trust.
inline const base::Error ErrClientSocketNotOpen = base::NewError("playback: client socket is not open");

// The uid that owns the client socket of a connection accepted on
// conn.Local from conn.Remote: socket diagnostics over netlink, or the
// kernel's TCP tables in procfs where netlink is not available.
base::Result<uid_t> ClientSocketOwner(const httpserver::ConnectionInfo& conn);

// True only when the client socket is known to belong to our effective uid.
bool ClientIsOwnUser(const httpserver::ConnectionInfo& conn);

namespace detail {
base::Result<uid_t> ownerFromSockDiag(const httpserver::ConnectionInfo& conn);
base::Result<uid_t> ownerFromProcNet(const httpserver::ConnectionInfo& conn);
}  // namespace detail

}  // namespace zelvane::playback
