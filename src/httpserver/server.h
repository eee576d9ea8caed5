// The one small HTTP/1.1 server layer behind every endpoint of the program
// that speaks HTTP, plain or over TLS. A connection waiting for a request
// holds no thread: a few I/O threads, each keeping the connections handed
// to it at accept, classify new connections, drive TLS handshakes, read
// request heads as they arrive and enforce the limits with timers. A
// complete request runs its handler, which is plain blocking code, on a
// bounded pool of workers; requests beyond the bound wait in a queue (never
// in the listen backlog). A handler's writes
// go straight to the socket from its worker, which cuts a write that makes
// no progress once its limit has passed. A connection is cut by shutting
// its socket down, never by closing it from another thread. Handlers see
// the small request and response types below and never the parser behind
// them. Nothing here logs a request target: targets carry tokens.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "httpserver/headers.h"

namespace zelvane::httpserver {

// A socket address: IPv4 addresses fill the first four bytes.
struct Endpoint {
  bool IPv6 = false;
  std::array<std::uint8_t, 16> Address{};
  std::uint16_t Port = 0;

  // "127.0.0.1:8080", "[::1]:8080".
  std::string Text() const;
  // The address alone: "127.0.0.1", "::1".
  std::string Host() const;
};

struct ConnectionInfo {
  Endpoint Local;
  Endpoint Remote;
  // The request came over TLS.
  bool TLS = false;
};

struct Request {
  std::string Method;    // exactly as sent
  std::string Path;      // percent-decoded, without the query
  std::string RawPath;   // the path as sent, escapes kept, without the query
  std::string RawQuery;  // undecoded text after "?"
  // The host the request is for: the authority of an absolute-form target,
  // else the "Host" header (empty for an HTTP/1.0 request without one).
  std::string Host;
  unsigned Version = 11; // 10 or 11
  Headers Header;
  std::string Body;      // bounded by Options::MaxBodyBytes
  // With Options::PassOversizedBodies: the body went beyond the limit; Body
  // holds its first MaxBodyBytes + 1 bytes and the connection is closed
  // after the answer.
  bool BodyTooLarge = false;
  ConnectionInfo Connection;
  // Ends when the client goes away before the last byte of its answer is
  // handed to the socket, when the connection is cut and when the server is
  // forced down. A hang-up after that is the client's end after reading the
  // answer, so a handler that then finds its context live may count the
  // answer as delivered.
  base::Context Context;
};

// Written to by a handler. Headers may change until the first body write
// (or the end of the handler), which sends them with the status.
class ResponseWriter : public base::Writer {
public:
  virtual Headers& Header() = 0;
  // Records the status; a second call is ignored. 200 when never called.
  virtual void WriteHeader(int status) = 0;
  // Body bytes. Without a Content-Length the body is sent chunked. Writes
  // beyond a declared Content-Length fail; bytes for a HEAD request are
  // dropped.
  base::IOResult Write(base::ByteView data) override = 0;
  // The test the watchdog runs while a write of this response makes no
  // progress: true keeps waiting (a paused player may hold its stream as
  // long as its session lives), false cuts the connection. Without one, a
  // write stalled for Options::WriteStallTimeout is cut. Called on the
  // handler's own thread, every Options::WatchdogInterval while a write
  // waits.
  virtual void SetStallCheck(std::function<bool()> keepWaiting) = 0;
  // Ends the response where it stands by cutting the connection: no final
  // chunk follows, so a body that failed part-way never reads as complete.
  virtual void Abort() {}
};

class Handler {
public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
};

// IMF-fixdate in UTC with English names whatever the locale, as the Date
// header and cookie expiries carry it: "Thu, 01 Jan 1970 00:00:01 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);

// The standard plain-text error answer: "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status and the text with a final
// line feed.
void ReplyError(ResponseWriter& w, std::string_view text, int status);

// "errors" written by the layer itself.
inline const base::Error ErrContentLength = base::NewError("http: wrote more than the declared Content-Length");
inline const base::Error ErrBodyNotAllowed = base::NewError("http: request method or response status code does not allow body");

struct Options {
  // From the accept to the end of the first request's header; on a
  // kept-alive connection, from the first byte of a later request to the
  // end of its header.
  std::chrono::milliseconds HeaderTimeout{5000};
  // Waiting for the next request on a kept-alive connection, and for a
  // request body.
  std::chrono::milliseconds IdleTimeout{30000};
  // From the start of a request head to the end of its body; 0 for none.
  std::chrono::milliseconds ReadTimeout{0};
  // Split listeners: the first byte must arrive within ClassifyTimeout of
  // the accept, and a TLS handshake end within HandshakeTimeout of that
  // byte; the header limit then counts from the end of either.
  std::chrono::milliseconds ClassifyTimeout{5000};
  std::chrono::milliseconds HandshakeTimeout{5000};
  // A write without progress is cut after this long, unless the response
  // set a stall check.
  std::chrono::milliseconds WriteStallTimeout{30000};
  std::size_t MaxHeaderBytes = 16384;
  std::size_t MaxBodyBytes = 1 << 20;
  // false: a body beyond MaxBodyBytes is answered 413 by the layer. true:
  // the request reaches its handler marked Request::BodyTooLarge, so the
  // handler answers in its own form.
  bool PassOversizedBodies = false;
  // Every handler's answer carries a Date header (IMF-fixdate, UTC) unless
  // the handler set one itself; a Date set to "" means none at all.
  bool AddDate = false;
  // Request bodies, and the connection's read buffer as it is consumed, are
  // overwritten with zeros once used: for servers whose requests carry
  // passwords and tokens.
  bool WipeRequests = false;
  // Open connections on all listeners, idle, unclassified and handshaking
  // ones included; beyond it new ones wait in the listen backlog. Each costs a descriptor and a small buffer, no thread.
  std::size_t MaxConnections = 4096;
  // Handlers running at once; further complete requests wait in a queue.
  std::size_t MaxWorkers = 64;
  // Above 0: plain (not TLS) connections of split listeners run on a pool
  // of their own, this big, so long-held plain answers (streams a TV reads
  // for hours, say) never take the handlers the TLS requests need. 0: one
  // pool for both.
  std::size_t MaxPlainWorkers = 0;
  // Above 0: handlers held back for requests that LongRequest does not
  // claim, used once the MaxWorkers handlers are all busy, so answers held
  // for long (a paused player's stream, a long poll) never leave sign-ins
  // and browsing waiting behind them. Only requests of the pool MaxWorkers
  // bounds use them; a request served on one leaves its connection's next
  // request to the usual dispatch.
  std::size_t ReservedShortWorkers = 0;
  // Tells, from a complete request, that its answer may be held for long;
  // null: none is.
  std::function<bool(const Request&)> LongRequest;
  // How often a request being served is checked for a client that hung up,
  // and a stalled write for its limits.
  std::chrono::milliseconds WatchdogInterval{100};
  // Asked once per accepted connection, on an I/O thread (several may ask
  // at once), before anything is read: false closes it without an answer.
  // Must be quick (a query to the kernel, say): the connections of its
  // thread wait for it.
  std::function<bool(const ConnectionInfo&)> AcceptConnection;
  // A listener that stopped accepting for another reason than Shutdown
  // (its descriptor failed): called once for it, on an I/O thread, with
  // its address and the error. The other listeners go on.
  std::function<void(const Endpoint&, const base::Error&)> ListenerFailed;
};

// The server side of TLS: one certificate with its private key, TLS 1.2 and
// later, ALPN "http/1.1" only (a client offering only other protocols is
// refused with no_application_protocol; one offering none is served), no
// renegotiation, no client certificates.
class TLSConfig {
public:
  static base::Result<std::shared_ptr<const TLSConfig>> New(base::ByteView certificateDER,
                                                            base::ByteView privateKeyPKCS8);
  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;
  // The OpenSSL context, for the layer's own code.
  void* native() const { return ctx_; }

private:
  explicit TLSConfig(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

namespace detail {
struct ServerCore;
}

class Listener {
public:
  // Listens on an IPv4 or IPv6 literal address; port 0 picks a free one.
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view address, std::uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const Endpoint& Address() const { return address_; }
  int fd() const { return fd_; }

private:
  friend class Server;
  Listener(int fd, Endpoint address) : fd_(fd), address_(address) {}
  int fd_;
  Endpoint address_;
};

class Server {
public:
  Server(std::shared_ptr<Handler> handler, Options options = {});
  // Shuts down, forcing connections that are still open, and waits for
  // every handler to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves plain HTTP on the listener from background threads until
  // Shutdown. One server serves any number of listeners; a call after
  // Shutdown fails.
  base::Status Serve(std::unique_ptr<Listener> listener);
  // Serves TLS and plain HTTP on one listener, told apart by the first
  // byte each connection sends: 0x16 (a TLS handshake record) goes to TLS,
  // an upper-case letter (an HTTP method) to plain HTTP, anything else and
  // silence are closed without an answer. Each connection is classified on
  // its own, so silent ones hold back no one.
  base::Status ServeSplit(std::unique_ptr<Listener> listener, std::shared_ptr<const TLSConfig> tls);

  // Stops accepting, closes idle connections, lets running requests finish
  // until ctx ends, then cuts what is left and returns ctx's error. Waits
  // for the handlers of cut requests (their contexts have ended) for at most
  // a second more, so it must not be called from a handler; a handler still
  // running then is waited for by the destructor, and the handler object
  // must stay alive until the server is destroyed.
  base::Status Shutdown(const base::Context& ctx);

private:
  std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace zelvane::httpserver
