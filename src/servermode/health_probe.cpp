#include "servermode/health_probe.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

namespace zelvane::servermode {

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

struct X509Holder {
  X509* x = nullptr;
  ~X509Holder() {
    if (x) X509_free(x);
  }
};

}  // namespace

base::Status ProbeApplicationHealth(const base::Context& ctx, const HealthTarget& target,
                                    const HealthTimeouts& limits) {
  X509Holder cert;
  const unsigned char* p = target.CertificateDER.data();
  cert.x = d2i_X509(nullptr, &p, static_cast<long>(target.CertificateDER.size()));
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

  asio::io_context io;
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  // The certificate must name the address itself.
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), target.Address.c_str()) != 1) {
    return ErrHealthRequestUnavailable;
  }
  std::string host = ip.is_v6() ? "[" + target.Address + "]" : target.Address;
  host += ":" + std::to_string(target.Port);
  http::request<http::empty_body> req{http::verb::get, "/api/v1/public/server", 11};
  req.set(http::field::host, host);
  req.set(http::field::connection, "close");

  if (ctx.Done()) return ErrHealthRequestFailed;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  base::Error result;
  bool done = false;
  auto finish = [&](base::Error e) {
    result = std::move(e);
    done = true;
  };
  auto& socket = beast::get_lowest_layer(stream);
  socket.expires_after(limits.Connect);
  socket.async_connect(tcp::endpoint(ip, static_cast<std::uint16_t>(target.Port)), [&](boost::system::error_code e) {
    if (e) return finish(ErrHealthRequestFailed);
    socket.expires_after(limits.Handshake);
    stream.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code e) {
      if (e) return finish(ErrHealthRequestFailed);
      socket.expires_never();
      http::async_write(stream, req, [&](boost::system::error_code e, std::size_t) {
        if (e) return finish(ErrHealthRequestFailed);
        http::async_read_header(stream, buf, parser, [&](boost::system::error_code e, std::size_t) {
          // A declared length past the limit ends the header read already.
          if (e == http::error::body_limit && parser.is_header_done()) {
            return finish(parser.get().result_int() != 200 ? ErrHealthResponseFailed : ErrHealthResponseInvalid);
          }
          if (e) return finish(ErrHealthRequestFailed);
          if (parser.get().result_int() != 200) return finish(ErrHealthResponseFailed);
          http::async_read(stream, buf, parser, [&](boost::system::error_code e, std::size_t) {
            if (e) return finish(ErrHealthResponseInvalid);
            auto body = nlohmann::json::parse(parser.get().body(), nullptr, false);
            if (!body.is_object() || !body.contains("serverId") || !body["serverId"].is_string() ||
                body["serverId"].get<std::string>() != target.ServerID || !body.contains("state") ||
                !body["state"].is_string() || body["state"].get<std::string>() != "Running") {
              return finish(ErrHealthIdentityMismatch);
            }
            finish({});
          });
        });
      });
    });
  });
  // The whole request is bounded, and the caller's context ends it too.
  const auto deadline = Steady::now() + limits.Request;
  bool stopped = false;
  while (!done) {
    io.run_for(std::chrono::milliseconds(20));
    if (!done && !stopped && (ctx.Done() || Steady::now() >= deadline)) {
      stopped = true;
      socket.cancel();
      socket.socket().close(ec);
    }
    if (io.stopped()) io.restart();
  }
  socket.socket().close(ec);
  return result;
}

}  // namespace zelvane::servermode
