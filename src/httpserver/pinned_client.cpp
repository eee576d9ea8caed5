/*
 * Turns Asio's asynchronous TLS operations into blocking calls with a time limit. Connect must
 * come first, because it creates the stream that the other calls dereference. It runs the TCP
 * connect and then the handshake, whose verify callback compares the peer's key digest with the
 * pin. Connect, Write and the reads all go through Impl::run, which drives one operation at a
 * time. Read and ReadSome share one buffer, so bytes read past a parsed response are not lost.
 */
#include "httpserver/pinned_client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace zelvane::httpserver::testing {

// Hashes the DER form of the public key alone, so a certificate reissued with the same key gives
// the same digest. OpenSSL allocates der because it starts as null, and the caller must free it.
std::vector<std::uint8_t> SPKIDigestOf(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::vector<std::uint8_t> digest(32);
  unsigned int len = 0;
  if (n > 0) EVP_Digest(der, static_cast<std::size_t>(n), digest.data(), &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return digest;
}

struct PinnedClient::Impl {
  Impl(std::vector<std::uint8_t> p, std::string a) : pin(std::move(p)), alpn(std::move(a)) {}

  // Starts one operation and turns the io_context until its handler has run or the limit has
  // passed. The handler takes any further arguments, since a connect or handshake reports only an
  // error while reads and writes add a byte count.
  template <typename Start>
  error_code run(Start start, std::chrono::milliseconds limit) {
    error_code result = boost::asio::error::timed_out;
    bool finished = false;
    start([&](error_code ec, auto&&...) {
      result = ec;
      finished = true;
    });
    // The previous run may have left the context stopped for lack of work, and a stopped context
    // would run nothing.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished && io.run_one_until(deadline) > 0) {
    }
    if (!finished) {
      // The pending handler refers to this function's locals and to the caller's buffers. Closing
      // the socket aborts the operation, and the short run lets its handler finish while they
      // still exist.
      boost::beast::get_lowest_layer(*stream).socket().close();
      io.restart();
      io.run_for(std::chrono::seconds(1));
      return boost::asio::error::timed_out;
    }
    return result;
  }

  std::vector<std::uint8_t> pin;
  std::string alpn;
  boost::asio::io_context io;
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
  // Built only in Connect, after ctx is configured. Declared after io and ctx, so it is destroyed
  // before them.
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> stream;
  boost::beast::flat_buffer buf;
};

PinnedClient::PinnedClient(std::vector<std::uint8_t> spkiSHA256, std::string alpn)
    : impl_(std::make_unique<Impl>(std::move(spkiSHA256), std::move(alpn))) {}

PinnedClient::~PinnedClient() = default;

PinnedClient::error_code PinnedClient::Connect(std::uint16_t port, std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  m.ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  // The flag with OpenSSL's own verdict is ignored: no authority is loaded, so a self-signed
  // certificate would fail it.
  m.ctx.set_verify_callback([&m](bool, boost::asio::ssl::verify_context& v) {
    X509_STORE_CTX* store = v.native_handle();
    // The chain is the one self-signed certificate: its key decides.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return false;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    return cert != nullptr && SPKIDigestOf(cert) == m.pin;
  });
  // A TLS stream takes its verify settings from the context when it is created, so they must be
  // set before this.
  m.stream.emplace(m.io, m.ctx);
  if (!m.alpn.empty()) {
    // ALPN lists put a length byte before each name: "http/1.1" becomes the byte 8 and eight
    // characters, nine bytes in all. A name must therefore fit in 255 bytes.
    std::string wire(1, static_cast<char>(m.alpn.size()));
    wire += m.alpn;
    SSL_set_alpn_protos(m.stream->native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
  // The limit applies to each step separately, so 5 seconds allows up to 5 for the connect and 5
  // more for the handshake.
  auto ec = m.run([&](auto done) { boost::beast::get_lowest_layer(*m.stream).async_connect(at, done); }, limit);
  if (ec) return ec;
  return m.run([&](auto done) { m.stream->async_handshake(boost::asio::ssl::stream_base::client, done); }, limit);
}

PinnedClient::error_code PinnedClient::Write(const std::string& bytes, std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  return m.run([&](auto done) { boost::asio::async_write(*m.stream, boost::asio::buffer(bytes), done); }, limit);
}

PinnedClient::error_code PinnedClient::Read(boost::beast::http::response<boost::beast::http::string_body>& res,
                                            std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  return m.run([&](auto done) { boost::beast::http::async_read(*m.stream, m.buf, res, done); }, limit);
}

std::size_t PinnedClient::ReadSome(char* out, std::size_t size, error_code& ec, std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  // Read may have buffered bytes beyond its response, and these come first. With 10 buffered and
  // room for 4, this returns 4 and keeps 6, without touching the socket.
  if (m.buf.size() > 0) {
    const std::size_t n = boost::asio::buffer_copy(boost::asio::buffer(out, size), m.buf.data());
    m.buf.consume(n);
    ec = {};
    return n;
  }
  std::size_t got = 0;
  ec = m.run(
      [&](auto done) {
        m.stream->async_read_some(boost::asio::buffer(out, size), [&got, done](error_code e, std::size_t n) {
          got = n;
          done(e, n);
        });
      },
      limit);
  return got;
}

// Ends only on an error, a timeout included, so it never returns success. The limit restarts with
// each read, and bytes are appended before the error is checked.
PinnedClient::error_code PinnedClient::ReadToEnd(std::string& into, std::chrono::milliseconds limit) {
  char tmp[16384];
  for (;;) {
    error_code ec;
    const std::size_t n = ReadSome(tmp, sizeof tmp, ec, limit);
    into.append(tmp, n);
    if (ec) return ec;
  }
}

std::string PinnedClient::NegotiatedALPN() {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  // The name stays owned by the TLS session and has no terminating zero, so it is copied by
  // length. Empty when no protocol was agreed.
  SSL_get0_alpn_selected(impl_->stream->native_handle(), &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace zelvane::httpserver::testing
