/*
 * Carries vault requests to one host as HTTP calls and builds the host record that holds such a
 * transport. ProbeVaultHost discovers an endpoint, probedHost makes a pinned client for it and
 * wraps that client, and the finished ProbedHost carries the transport along with the copied
 * identity fields. Afterwards each Do call sends one request and reads at most a caller-given
 * number of body bytes. A failure at any step is returned before a later step runs.
 */
#include "vaultprotocol/pinned_transport.h"

#include "servermode/errors.h"

namespace zelvane::vaultprotocol {

namespace {

class pinnedTransport final : public VaultTransport {
public:
  pinnedTransport(std::shared_ptr<remoteclient::HTTPClient> client, std::string baseURL)
      : client_(std::move(client)), base_(std::move(baseURL)) {
    // Paths are appended as they are, so a base ending in "/" and a path starting with "/" would
    // otherwise meet as "//".
    if (base_.ends_with("/")) base_.pop_back();
  }

  base::Result<TransportAnswer> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                                   base::ByteView body, std::size_t maxAnswer) override {
    remoteclient::HTTPRequest req;
    req.Method = std::string(method);
    req.URL = base_ + std::string(path);
    if (method != "GET") {
      req.Header.emplace_back("Content-Type", "application/json");
      req.Body = body;
    }
    auto sent = client_->Do(ctx, req);
    if (!sent.ok()) return sent.error();
    std::unique_ptr<remoteclient::HTTPResponse> res = std::move(*sent);
    TransportAnswer answer;
    answer.Status = res->Status();
    if (answer.Status != 200) return answer;
    // One byte beyond the limit tells an answer that is too large.
    base::SecretBuffer buf(maxAnswer + 1);
    std::size_t filled = 0;
    for (;;) {
      // With maxAnswer 10 the buffer holds 11: a body of 10 bytes ends at EOF with filled 10,
      // while a longer one stops here at 11, its rest unread.
      if (filled == buf.size()) break;
      auto r = res->Read(buf.span().subspan(filled));
      // Counted before the error is looked at, because a read may deliver its last bytes together
      // with EOF.
      filled += r.n;
      if (base::Is(r.err, base::ErrEOF)) break;
      if (r.err) return servermode::ErrInvalidRequest;
    }
    answer.TooLarge = filled > maxAnswer;
    // The extra byte is cut off again, so Body stays within maxAnswer even when TooLarge is set.
    buf.Shrink(std::min(filled, maxAnswer));
    answer.Body = std::move(buf);
    return answer;
  }

  void CloseIdle() override { client_->CloseIdleConnections(); }

private:
  std::shared_ptr<remoteclient::HTTPClient> client_;
  std::string base_;
};

}  // namespace

std::shared_ptr<VaultTransport> NewPinnedTransport(std::shared_ptr<remoteclient::HTTPClient> client,
                                                   std::string baseURL) {
  return std::make_shared<pinnedTransport>(std::move(client), std::move(baseURL));
}

ProbedHost describeEndpoint(const remoteclient::Endpoint& e) {
  ProbedHost p;
  p.ServerID = e.ServerID;
  p.FriendlyName = e.FriendlyName;
  p.BaseURL = e.BaseURL;
  p.SPKIFingerprint = e.SPKIFingerprint;
  p.SharedVault = e.SharedVault;
  p.SharedVaultAccepting = e.SharedVaultAccepting;
  p.SharedVaultExpiresMS = e.SharedVaultExpiresMS;
  p.SharedVaultProtocol = e.SharedVaultProtocol;
  return p;
}

base::Result<ProbedHost> probedHost(const remoteclient::Endpoint& e, remoteclient::ClientTimeouts timeouts) {
  auto client = remoteclient::NewPinnedHTTPClient(e, timeouts);
  if (!client.ok()) return client.error();
  ProbedHost p = describeEndpoint(e);
  // The client and the base URL come from the same endpoint, so the pin belongs to the host being
  // addressed.
  p.Client = NewPinnedTransport(std::move(*client), e.BaseURL);
  return p;
}

base::Result<ProbedHost> ProbeVaultHost(const base::Context& ctx, std::string_view address,
                                        const remoteclient::ProbeOptions& options) {
  auto e = remoteclient::Probe(ctx, address, options);
  if (!e.ok()) return e.error();
  return probedHost(*e, options.timeouts);
}

}  // namespace zelvane::vaultprotocol
