// The server probe: a typed or discovered address to a verified Endpoint,
// by reading the server's public description over TLS with no pin, and
// the bounded strict JSON decoding every response body of the client goes
// through.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "remoteclient/address.h"
#include "remoteclient/endpoint.h"
#include "remoteclient/http_client.h"

namespace zelvane::remoteclient {

class HTTPResponse;

}  // namespace zelvane::remoteclient

namespace zelvane::servermode {
class StrictReader;
}

namespace zelvane::remoteclient {

// The largest JSON body read: 2 MiB.
inline constexpr std::size_t kMaxJSONBody = 2 * 1024 * 1024;

// Reads at most kMaxJSONBody bytes (one more is refused) and hands them to
// read, which must read exactly one value with the strict reader; only
// white space may follow. Every failure is ErrRemoteServerUnavailable. The
// bytes read are wiped before they are freed.
base::Error decodeBounded(base::Reader& body, const std::function<bool(servermode::StrictReader&)>& read);

struct ProbeOptions {
  Resolver resolver;  // null: the system resolver
  ClientTimeouts timeouts;
};

// The zero Endpoint accompanies every error.
base::Result<Endpoint> Probe(const base::Context& ctx, std::string_view address, const ProbeOptions& options = {});

// The pinned client for an endpoint: ErrServerIdentity unless it passes
// validateEndpoint.
base::Result<std::shared_ptr<HTTPClient>> NewPinnedHTTPClient(const Endpoint& e, ClientTimeouts timeouts = {});

struct ResponseFingerprints {
  std::string SPKI;
  std::string Certificate;
};
// ErrServerIdentity unless the response's connection showed exactly one
// certificate.
base::Result<ResponseFingerprints> responseFingerprints(const HTTPResponse& res);

}  // namespace zelvane::remoteclient
