/*
 * Parses the expected certificate, makes it the sole trust root of a fresh TLS context, sends one
 * GET and judges the answer. The steps run in a fixed order and the first that fails decides the
 * error, so the error tells how far the probe got. No state outlives a call: certificate, TLS
 * context, connection and buffers are locals.
 */
#include "servermode/health_probe.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "httpserver/polled_stream.h"

namespace zelvane::servermode {

// The first two are returned before a connection is tried. ErrHealthRequestFailed also covers a
// context that has already ended.
const base::Error ErrHealthIdentityUnavailable =
    base::NewError("server mode: application health identity unavailable");
const base::Error ErrHealthRequestUnavailable = base::NewError("server mode: application health request unavailable");
const base::Error ErrHealthRequestFailed = base::NewError("server mode: application health request failed");
const base::Error ErrHealthResponseFailed = base::NewError("server mode: application health response failed");
const base::Error ErrHealthResponseInvalid = base::NewError("server mode: application health response invalid");
const base::Error ErrHealthIdentityMismatch = base::NewError("server mode: application health identity mismatch");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kBodyLimit = 16384;

// Frees the certificate on each return path. X509_STORE_add_cert takes a reference of its own, so
// the store and this holder do not depend on each other.
struct X509Holder {
  X509* x = nullptr;
  ~X509Holder() {
    if (x) X509_free(x);
  }
};

using error_code = boost::system::error_code;

// The probe's connection: the connect and the handshake have limits of
// their own; the whole request has one, and the caller's context ends it
// too.
using probeStream = httpserver::PolledStream<asio::ssl::stream<tcp::socket>>;
constexpr std::chrono::milliseconds kProbeSlice{20};

}  // namespace

base::Status ProbeApplicationHealth(const base::Context& ctx, const HealthTarget& target,
                                    const HealthTimeouts& limits) {
  X509Holder cert;
  const unsigned char* p = target.CertificateDER.data();
  cert.x = d2i_X509(nullptr, &p, static_cast<long>(target.CertificateDER.size()));
  // d2i_X509 moves p past the bytes it has read. Unless p ends exactly at the end of the buffer,
  // bytes follow the certificate and the identity is refused.
  if (!cert.x || p != target.CertificateDER.data() + target.CertificateDER.size()) {
    return ErrHealthIdentityUnavailable;
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(target.Address, ec);
  if (ec || target.Port <= 0 || target.Port > 65535) return ErrHealthRequestUnavailable;

  asio::ssl::context tls(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  // The server's own certificate is the only root; no system store.
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(tls.native_handle()), cert.x) != 1) {
    return ErrHealthIdentityUnavailable;
  }
  tls.set_verify_mode(asio::ssl::verify_peer);

  // The whole request is bounded, from the connect on.
  probeStream stream(ctx, Steady::now() + limits.Request, kProbeSlice, tls);
  // The certificate must name the address itself.
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.stream().native_handle()), target.Address.c_str()) != 1) {
    return ErrHealthRequestUnavailable;
  }
  // An IPv6 literal needs brackets to keep its colons apart from the port's: ::1 with port 8443
  // gives [::1]:8443.
  std::string host = ip.is_v6() ? "[" + target.Address + "]" : target.Address;
  host += ":" + std::to_string(target.Port);
  const std::string request = "GET /api/v1/public/server HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (ctx.Done()) return ErrHealthRequestFailed;
  if (stream.connect(tcp::endpoint(ip, static_cast<std::uint16_t>(target.Port)), Steady::now() + limits.Connect)) {
    return ErrHealthRequestFailed;
  }
  // The handshake reports only an error code, while done also takes a byte count, hence the 0.
  const auto handshake = [&](auto done) {
    stream.stream().async_handshake(asio::ssl::stream_base::client, [done](error_code e) { done(e, 0); });
  };
  if (stream.run(handshake, Steady::now() + limits.Handshake)) return ErrHealthRequestFailed;
  if (stream.write(request)) return ErrHealthRequestFailed;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  // The header is read by itself so that the status is judged before the body: a 423 is
  // ErrHealthResponseFailed whatever its body holds.
  http::read_header(stream, buf, parser, ec);
  // A declared length past the limit ends the header read already.
  if (ec == http::error::body_limit && parser.is_header_done()) {
    return parser.get().result_int() != 200 ? ErrHealthResponseFailed : ErrHealthResponseInvalid;
  }
  if (ec) return ErrHealthRequestFailed;
  if (parser.get().result_int() != 200) return ErrHealthResponseFailed;
  http::read(stream, buf, parser, ec);
  if (ec) return ErrHealthResponseInvalid;
  // With exceptions turned off, bad JSON gives a discarded value. It is not an object, so it ends
  // below as an identity mismatch.
  auto body = nlohmann::json::parse(parser.get().body(), nullptr, false);
  // The order matters: each key's presence and type are tested before get, which would throw on a
  // value that is not a string.
  if (!body.is_object() || !body.contains("serverId") || !body["serverId"].is_string() ||
      body["serverId"].get<std::string>() != target.ServerID || !body.contains("state") ||
      !body["state"].is_string() || body["state"].get<std::string>() != "Running") {
    return ErrHealthIdentityMismatch;
  }
  return {};
}

}  // namespace zelvane::servermode
