#include "vaultprotocol/pinned_transport.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <charconv>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "crypto/crypto.h"
#include "servermode/vault_records.h"
#include "vaultprotocol/identity.h"

namespace zelvane::vaultprotocol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

base::Bytes spkiDigest(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  base::Bytes digest(32);
  unsigned int len = 0;
  if (n <= 0 || EVP_Digest(der, static_cast<std::size_t>(n), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    digest.clear();
  }
  OPENSSL_free(der);
  return digest;
}

base::Bytes spkiDER(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  base::Bytes out;
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

// One TLS connection; pin empty: learn the SPKI the server shows.
class connection {
public:
  connection(HostAddress at, base::Bytes pin, PinnedTimeouts limits)
      : at_(std::move(at)), pin_(std::move(pin)), limits_(limits) {}

  base::Status open(const base::Context& ctx) {
    ctx_.set_verify_mode(asio::ssl::verify_peer);
    ctx_.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    ctx_.set_verify_callback([this](bool, asio::ssl::verify_context& v) {
      X509_STORE_CTX* store = v.native_handle();
      // The chain is the one self-signed certificate: its key decides.
      if (X509_STORE_CTX_get_error_depth(store) != 0) return false;
      X509* cert = X509_STORE_CTX_get_current_cert(store);
      if (cert == nullptr) return false;
      const base::Bytes seen = spkiDigest(cert);
      if (pin_.empty()) {
        learned_ = seen;
        learnedSPKI_ = spkiDER(cert);
        return !seen.empty();
      }
      return seen.size() == 32 && crypto::ConstantTimeEqual(seen, pin_);
    });
    stream_.emplace(io_, ctx_);
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(stream_->native_handle(), alpn, sizeof alpn);
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(at_.Host, ec);
    if (ec) return ErrInvalidAddress;
    asio::ip::tcp::endpoint ep(addr, at_.Port);
    if (auto e = run(ctx, [&](auto done) { beast::get_lowest_layer(*stream_).async_connect(ep, done); },
                     limits_.Connect)) {
      return base::Errorf("remote client: connect: %s", e.message());
    }
    if (auto e = run(ctx, [&](auto done) { stream_->async_handshake(asio::ssl::stream_base::client, done); },
                     limits_.Connect)) {
      return base::NewError("remote client: server identity could not be verified");
    }
    return {};
  }

  base::Result<TransportAnswer> request(const base::Context& ctx, std::string_view method, std::string_view path,
                                        base::ByteView body, std::size_t maxAnswer) {
    http::request<http::string_body> req;
    req.method(method == "GET" ? http::verb::get : http::verb::post);
    req.target(std::string(path));
    req.version(11);
    const std::string hostHeader =
        (at_.Host.find(':') != std::string::npos ? "[" + at_.Host + "]" : at_.Host) + ":" + std::to_string(at_.Port);
    req.set(http::field::host, hostHeader);
    req.set(http::field::connection, "close");
    if (method != "GET") {
      req.set(http::field::content_type, "application/json");
      req.body().assign(reinterpret_cast<const char*>(body.data()), body.size());
    }
    req.prepare_payload();
    auto e = run(ctx, [&](auto done) { http::async_write(*stream_, req, done); }, limits_.Request);
    base::Wipe(req.body());
    if (e) return base::Errorf("remote client: request: %s", e.message());
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxAnswer + 1);
    beast::flat_buffer buf;
    e = run(ctx, [&](auto done) { http::async_read(*stream_, buf, parser, done); }, limits_.Request);
    TransportAnswer answer;
    if (e == http::error::body_limit) {
      answer.Status = static_cast<int>(parser.get().result_int());
      answer.TooLarge = true;
      return answer;
    }
    if (e) return base::Errorf("remote client: response: %s", e.message());
    auto& res = parser.get();
    answer.Status = static_cast<int>(res.result_int());
    answer.TooLarge = res.body().size() > maxAnswer;
    answer.Body = base::SecretBuffer::CopyOf(base::AsBytes(std::string_view(res.body()).substr(0, maxAnswer)));
    base::Wipe(res.body());
    return answer;
  }

  void close() {
    if (!stream_) return;
    boost::system::error_code ec;
    beast::get_lowest_layer(*stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*stream_).socket().close(ec);
  }

  const base::Bytes& learned() const { return learned_; }
  const base::Bytes& learnedSPKI() const { return learnedSPKI_; }

private:
  // Runs one asynchronous step on this connection's own io_context until it
  // ends, the limit passes or the context ends.
  template <typename Start>
  boost::system::error_code run(const base::Context& ctx, Start start, std::chrono::milliseconds limit) {
    boost::system::error_code result = asio::error::timed_out;
    bool finished = false;
    start([&](boost::system::error_code ec, auto&&...) {
      result = ec;
      finished = true;
    });
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < deadline && !ctx.Done()) {
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    if (!finished) {
      close();
      io_.restart();
      io_.run_for(std::chrono::milliseconds(500));
      return ctx.Done() ? asio::error::operation_aborted : asio::error::timed_out;
    }
    return result;
  }

  HostAddress at_;
  base::Bytes pin_;
  PinnedTimeouts limits_;
  asio::io_context io_;
  asio::ssl::context ctx_{asio::ssl::context::tls_client};
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream_;
  base::Bytes learned_;
  base::Bytes learnedSPKI_;
};

class pinnedTransport final : public VaultTransport {
public:
  pinnedTransport(HostAddress at, base::Bytes pin, PinnedTimeouts limits)
      : at_(std::move(at)), pin_(std::move(pin)), limits_(limits) {}
  base::Result<TransportAnswer> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                                   base::ByteView body, std::size_t maxAnswer) override {
    // A new connection per call: the ceremony makes a handful of calls
    // minutes apart, and no idle connection is left to close.
    connection c(at_, pin_, limits_);
    ZV_TRY(c.open(ctx));
    auto answer = c.request(ctx, method, path, body, maxAnswer);
    c.close();
    return answer;
  }
  void CloseIdle() override {}

private:
  HostAddress at_;
  base::Bytes pin_;
  PinnedTimeouts limits_;
};

}  // namespace

base::Result<HostAddress> parseHostAddress(std::string_view address) {
  std::string_view a = address;
  if (a.starts_with("https://")) a.remove_prefix(8);
  if (a.ends_with("/")) a.remove_suffix(1);
  HostAddress out;
  out.Port = 43721;
  std::string_view host = a, port;
  if (a.starts_with("[")) {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return ErrInvalidAddress;
    host = a.substr(1, close - 1);
    const std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return ErrInvalidAddress;
      port = rest.substr(1);
    }
  } else if (const auto colon = a.rfind(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return ErrInvalidAddress;
    }
    out.Port = static_cast<std::uint16_t>(value);
  }
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(host), ec);
  if (ec || host.empty()) return ErrInvalidAddress;
  out.Host = std::string(host);
  return out;
}

std::shared_ptr<VaultTransport> NewPinnedTransport(const HostAddress& at, base::Bytes spkiSHA256,
                                                   PinnedTimeouts limits) {
  return std::make_shared<pinnedTransport>(at, std::move(spkiSHA256), limits);
}

base::Result<ProbedHost> ProbeVaultHost(const base::Context& ctx, std::string_view address, PinnedTimeouts limits) {
  auto at = parseHostAddress(address);
  if (!at.ok()) return at.error();
  connection c(*at, {}, limits);
  ZV_TRY(c.open(ctx));
  auto answer = c.request(ctx, "GET", "/api/v1/public/server", {}, 65536);
  c.close();
  if (!answer.ok()) return answer.error();
  if (answer->Status != 200 || answer->TooLarge) return base::NewError("remote client: server unavailable");
  const std::string_view text(reinterpret_cast<const char*>(answer->Body.data()), answer->Body.size());
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return base::NewError("remote client: invalid server response");
  ProbedHost p;
  auto str = [&](const char* k) {
    auto it = doc.find(k);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  p.ServerID = str("serverId");
  p.FriendlyName = str("friendlyName");
  p.SPKIFingerprint = str("serverIdentityFingerprint");
  // The record's fingerprint must name the key the handshake showed.
  if (!sameVaultFingerprint(p.SPKIFingerprint, vaultFingerprint(c.learnedSPKI()))) {
    return base::NewError("remote client: server identity could not be verified");
  }
  if (auto caps = doc.find("capabilities"); caps != doc.end() && caps->is_object()) {
    auto sv = caps->find("sharedVault");
    p.SharedVault = sv != caps->end() && sv->is_boolean() && sv->get<bool>();
  }
  if (auto st = doc.find("sharedVaultStatus"); st != doc.end() && st->is_object()) {
    auto accepting = st->find("acceptingDevice");
    p.SharedVaultAccepting = accepting != st->end() && accepting->is_boolean() && accepting->get<bool>();
    auto exp = st->find("expiresUnixMs");
    if (exp != st->end() && exp->is_number_integer()) p.SharedVaultExpiresMS = exp->get<std::int64_t>();
    auto proto = st->find("protocol");
    if (proto != st->end() && proto->is_string()) p.SharedVaultProtocol = proto->get<std::string>();
  }
  const std::string hostText = at->Host.find(':') != std::string::npos ? "[" + at->Host + "]" : at->Host;
  p.BaseURL = "https://" + hostText + ":" + std::to_string(at->Port);
  p.Client = NewPinnedTransport(*at, c.learned(), limits);
  return p;
}

}  // namespace zelvane::vaultprotocol
