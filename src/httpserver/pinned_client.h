// A TLS client for tests that trusts exactly one server key: the SHA-256 of
// the certificate's SubjectPublicKeyInfo, as the LAN server's clients pin
// it, never a certificate authority. Boost.Beast over Asio's OpenSSL
// stream; every call runs the client's own io_context for a bounded time,
// so no test waits without bound.
//
// The stream and its asynchronous operations live in pinned_client.cpp
// alone: instantiating them costs a minute of compile time, and every test
// source that talks TLS would pay it again.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

namespace zelvane::httpserver::testing {

std::vector<std::uint8_t> SPKIDigestOf(X509* cert);

class PinnedClient {
public:
  using error_code = boost::system::error_code;

  // alpn empty: no ALPN extension at all.
  explicit PinnedClient(std::vector<std::uint8_t> spkiSHA256, std::string alpn = "http/1.1");
  ~PinnedClient();
  PinnedClient(const PinnedClient&) = delete;
  PinnedClient& operator=(const PinnedClient&) = delete;

  error_code Connect(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));
  error_code Write(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(5));
  error_code Read(boost::beast::http::response<boost::beast::http::string_body>& res,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Raw bytes as they come: 0 with the error at the end.
  std::size_t ReadSome(char* out, std::size_t size, error_code& ec,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

  // How the server ended the connection: boost::asio::error::eof after its
  // close_notify, boost::asio::ssl::error::stream_truncated without one.
  error_code ReadToEnd(std::string& into, std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::string NegotiatedALPN();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvane::httpserver::testing
