// A TLS client for tests that trusts exactly one server key: the SHA-256 of
// the certificate's SubjectPublicKeyInfo, as the LAN server's clients pin
// it, never a certificate authority. Boost.Beast over Asio's OpenSSL
// stream; every call runs the client's own io_context for a bounded time,
// so no test waits without bound.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace zelvane::httpserver::testing {

inline std::vector<std::uint8_t> SPKIDigestOf(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::vector<std::uint8_t> digest(32);
  unsigned int len = 0;
  if (n > 0) EVP_Digest(der, static_cast<std::size_t>(n), digest.data(), &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return digest;
}

class PinnedClient {
public:
  using error_code = boost::system::error_code;

  // alpn empty: no ALPN extension at all.
  explicit PinnedClient(std::vector<std::uint8_t> spkiSHA256, std::string alpn = "http/1.1")
      : pin_(std::move(spkiSHA256)), alpn_(std::move(alpn)) {}

  error_code Connect(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    ctx_.set_verify_mode(boost::asio::ssl::verify_peer);
    ctx_.set_verify_callback([this](bool, boost::asio::ssl::verify_context& v) {
      X509_STORE_CTX* store = v.native_handle();
      // The chain is the one self-signed certificate: its key decides.
      if (X509_STORE_CTX_get_error_depth(store) != 0) return false;
      X509* cert = X509_STORE_CTX_get_current_cert(store);
      return cert != nullptr && SPKIDigestOf(cert) == pin_;
    });
    stream_.emplace(io_, ctx_);
    if (!alpn_.empty()) {
      std::string wire(1, static_cast<char>(alpn_.size()));
      wire += alpn_;
      SSL_set_alpn_protos(stream_->native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
    auto ec = run([&](auto done) { boost::beast::get_lowest_layer(*stream_).async_connect(at, done); }, limit);
    if (ec) return ec;
    return run([&](auto done) { stream_->async_handshake(boost::asio::ssl::stream_base::client, done); }, limit);
  }

  error_code Write(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return run([&](auto done) { boost::asio::async_write(*stream_, boost::asio::buffer(bytes), done); }, limit);
  }

  error_code Read(boost::beast::http::response<boost::beast::http::string_body>& res,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return run([&](auto done) { boost::beast::http::async_read(*stream_, buf_, res, done); }, limit);
  }

  // Raw bytes as they come: 0 with the error at the end.
  std::size_t ReadSome(char* out, std::size_t size, error_code& ec,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (buf_.size() > 0) {
      const std::size_t n = boost::asio::buffer_copy(boost::asio::buffer(out, size), buf_.data());
      buf_.consume(n);
      ec = {};
      return n;
    }
    std::size_t got = 0;
    ec = run(
        [&](auto done) {
          stream_->async_read_some(boost::asio::buffer(out, size), [&got, done](error_code e, std::size_t n) {
            got = n;
            done(e, n);
          });
        },
        limit);
    return got;
  }

  // How the server ended the connection: boost::asio::error::eof after its
  // close_notify, boost::asio::ssl::error::stream_truncated without one.
  error_code ReadToEnd(std::string& into, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    char tmp[16384];
    for (;;) {
      error_code ec;
      const std::size_t n = ReadSome(tmp, sizeof tmp, ec, limit);
      into.append(tmp, n);
      if (ec) return ec;
    }
  }

  std::string NegotiatedALPN() {
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }

private:
  template <typename Start>
  error_code run(Start start, std::chrono::milliseconds limit) {
    error_code result = boost::asio::error::timed_out;
    bool finished = false;
    start([&](error_code ec, auto&&...) {
      result = ec;
      finished = true;
    });
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished && io_.run_one_until(deadline) > 0) {
    }
    if (!finished) {
      boost::beast::get_lowest_layer(*stream_).socket().close();
      io_.restart();
      io_.run_for(std::chrono::seconds(1));
      return boost::asio::error::timed_out;
    }
    return result;
  }

  std::vector<std::uint8_t> pin_;
  std::string alpn_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_client};
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> stream_;
  boost::beast::flat_buffer buf_;
};

}  // namespace zelvane::httpserver::testing
