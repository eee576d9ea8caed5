// The joiner's connection to a host over the LAN: the remote client's
// pinned HTTPS client (every new connection meets the pin on the host's
// SPKI, never a certificate authority) behind VaultTransport, and the probe
// that learns the host's identity and capabilities.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "remoteclient/endpoint.h"
#include "remoteclient/http_client.h"
#include "remoteclient/probe.h"
#include "vaultprotocol/join.h"

namespace zelvane::vaultprotocol {

// Every call goes to baseURL (one trailing "/" dropped) + path through
// client. A POST carries "Content-Type: application/json"; an answer other
// than 200 is returned by its status alone, its body unread.
std::shared_ptr<VaultTransport> NewPinnedTransport(std::shared_ptr<remoteclient::HTTPClient> client,
                                                   std::string baseURL);

// The endpoint's identity and Shared Vault state, with no transport.
ProbedHost describeEndpoint(const remoteclient::Endpoint& e);

// describeEndpoint with a transport pinned to the endpoint;
// ErrServerIdentity when it cannot be pinned.
base::Result<ProbedHost> probedHost(const remoteclient::Endpoint& e, remoteclient::ClientTimeouts timeouts = {});

// The remote client's probe of address, then probedHost.
base::Result<ProbedHost> ProbeVaultHost(const base::Context& ctx, std::string_view address,
                                        const remoteclient::ProbeOptions& options = {});

}  // namespace zelvane::vaultprotocol
