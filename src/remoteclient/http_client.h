// The pinned HTTPS client: every connection goes over IPv4 to one dial
// address, whatever host a request's URL names, speaks HTTP/1.1 only, and
// is accepted only after verifyConnection has checked the finished
// handshake (one self-signed P-256 certificate, valid now and for the
// server name, and, with a pin, the pinned public key). No TLS session is
// ever resumed, so every new connection meets the pin.
//
// Each connection does its socket I/O asynchronously on its own io_context,
// run by the thread that waits for it in 20 ms slices: between slices the
// request's contexts and its time-out are checked, and once one has ended
// the socket is shut down (SHUT_RDWR), so no read or write outlives a
// cancelled caller, a lock or a stopped session by more than a slice.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace zelvane::remoteclient {

struct HTTPRequest {
  std::string Method = "GET";
  // An absolute "https://host:port/path?query" URL: its authority becomes
  // the Host header, its path and query the request target.
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Header;
  // Borrowed for the call; the caller owns (and wipes) what it points at.
  base::ByteView Body;
};

// What the connection that carried a response showed.
struct ConnectionFacts {
  int PeerCertificates = 0;
  std::string SPKIFingerprint;
  std::string CertificateFingerprint;
  std::string LocalAddress;
  std::string RemoteAddress;
};

class HTTPResponse : public base::Reader {
public:
  ~HTTPResponse() override;
  int Status() const;
  // The first value of a header, "" when absent (names without regard to
  // case).
  std::string Header(std::string_view name) const;
  const ConnectionFacts& Connection() const;
  // The body as it arrives; ErrEOF at its end. A failure, or an ended
  // context of the request, ends it with an error.
  base::IOResult Read(base::MutableByteView buf) override;
  // Reads and drops up to limit bytes; true when the body ended within it.
  bool Drain(std::size_t limit);

  struct Impl;
  explicit HTTPResponse(std::unique_ptr<Impl> impl);

private:
  std::unique_ptr<Impl> impl_;
};

// The time-outs of one client; tests may shorten them.
struct ClientTimeouts {
  std::chrono::milliseconds Connect{5000};
  std::chrono::milliseconds Handshake{5000};
  std::chrono::milliseconds ResponseHeader{10000};
  std::chrono::milliseconds IdleConnection{30000};
};

class HTTPClient {
public:
  virtual ~HTTPClient() = default;
  // Sends one request. It lives as long as every context in ctxs (the first
  // is the caller's): once one ends, the request and its body are cut.
  // ErrServerIdentity when verifyConnection refused the server; any other
  // failure is a transport error (wrapping the context's error when a
  // context ended).
  virtual base::Result<std::unique_ptr<HTTPResponse>> Do(std::vector<base::Context> ctxs, const HTTPRequest& req) = 0;
  base::Result<std::unique_ptr<HTTPResponse>> Do(const base::Context& ctx, const HTTPRequest& req) {
    return Do(std::vector<base::Context>{ctx}, req);
  }
  // Closes the idle kept-alive connections.
  virtual void CloseIdleConnections() = 0;
};

// dialAddress "a.b.c.d:port"; pin a fingerprint, or "" to accept any key
// that passes the other checks (only the probe does).
std::shared_ptr<HTTPClient> newHTTPClient(std::string dialAddress, std::string serverName, std::string pin,
                                          ClientTimeouts timeouts = {});

// The checks of a finished handshake, in order; the first that fails gives
// ErrServerIdentity. ssl is the connection's SSL*.
base::Error verifyConnection(std::string_view serverName, std::string_view pin,
                             std::chrono::system_clock::time_point now, void* ssl);

}  // namespace zelvane::remoteclient
