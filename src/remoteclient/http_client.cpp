/*
 * Sends HTTP/1.1 requests over TLS to one fixed dial address and streams the answers back. Do
 * checks the request and builds its head; attemptOnce takes an idle connection from the pool or
 * dials a new one, writes the request and reads the response header. The HTTPResponse then owns
 * the connection, and its destructor returns it to the pool only after a fully read body.
 * Connects, handshakes, writes and reads run through drive, which watches contexts and deadlines.
 * The client and its live responses share the pool, guarded by its mutex. A new connection must
 * pass verifyConnection before a request is written to it.
 */
#include "remoteclient/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "base/mutex.h"
#include "remoteclient/endpoint.h"
#include "remoteclient/errors.h"

namespace zelvane::remoteclient {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

constexpr auto kSlice = std::chrono::milliseconds(20);
// After a cut, how long the pending operation may take to see it before
// the socket is closed under it.
constexpr auto kCutGrace = std::chrono::seconds(2);
// Counted per client, as each has its own pool: putting back a third connection drops the oldest.
constexpr std::size_t kMaxIdle = 2;
constexpr std::size_t kMaxResponseHeader = 64 * 1024;

bool hostIsIPLiteral(const std::string& s) {
  in_addr a{};
  in6_addr a6{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// Fingerprints the DER form of the public key info (spki) or of the whole certificate; a
// certificate reissued for the same key keeps the first and changes the second. OpenSSL allocates
// der because it starts null, so it is freed here. A failed encoding gives "", which
// verifyConnection refuses.
std::string derFingerprint(X509* cert, bool spki) {
  unsigned char* der = nullptr;
  const int n = spki ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der) : i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::string out = fingerprint(base::ByteView(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return out;
}

std::string endpointText(const tcp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

struct parsedURL {
  std::string authority;
  std::string target;
};

bool parseURL(const std::string& url, parsedURL& out) {
  static constexpr std::string_view kScheme = "https://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
  const std::size_t slash = url.find('/', kScheme.size());
  out.authority = url.substr(kScheme.size(), slash == std::string::npos ? std::string::npos : slash - kScheme.size());
  out.target = slash == std::string::npos ? "/" : url.substr(slash);
  return !out.authority.empty();
}

// The head is built by plain joining, so a CR or LF in a value would start another header line or
// end the head early.
bool headerSafe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos; }

struct connection {
  explicit connection(asio::ssl::context& tls) : stream(io, tls) {}
  // Declared before stream, which is built on it and has to be destroyed first.
  asio::io_context io;
  asio::ssl::stream<tcp::socket> stream;
  boost::beast::flat_buffer buffer;
  ConnectionFacts facts;
  Clock::time_point idleSince;
  bool reused = false;

  void cut() {
    auto& s = stream.lowest_layer();
    // Shutting down makes the pending operation complete while its descriptor stays valid; drive
    // closes the socket only if that does not work in time.
    if (s.is_open()) ::shutdown(s.native_handle(), SHUT_RDWR);
  }
  void close() {
    error_code ignored;
    stream.lowest_layer().close(ignored);
  }
};

// Why a drive ended early.
struct driveEnd {
  base::Error contextErr;  // a context ended
  bool timedOut = false;
};

// Runs c's io_context until the operation started by start has completed.
// Between slices the contexts and the deadline are checked; once one has
// ended the socket is shut down, and if the operation still has not seen
// it after a grace the socket is closed.
template <class Start>
error_code drive(connection& c, const std::vector<base::Context>& ctxs, Clock::time_point deadline, driveEnd& end,
                 std::size_t* transferred, Start start) {
  // The completion handler writes to these locals by reference, so the loop may be left only once
  // finished is set, even after a cut.
  bool finished = false;
  error_code result;
  start([&](error_code ec, std::size_t n = 0) {
    result = ec;
    if (transferred != nullptr) *transferred = n;
    finished = true;
  });
  // An io_context stops when it runs out of work, as it does after an earlier operation, and would
  // run nothing more without a restart.
  c.io.restart();
  std::optional<Clock::time_point> cutAt;
  bool closed = false;
  while (!finished) {
    c.io.run_one_for(kSlice);
    if (finished) break;
    const auto now = Clock::now();
    if (!cutAt) {
      for (const auto& ctx : ctxs) {
        if (auto err = ctx.Err()) {
          end.contextErr = err;
          break;
        }
      }
      // A context's error wins over a deadline reached in the same slice. A deadline of
      // time_point::max() never comes, which leaves only the contexts to end the operation.
      if (!end.contextErr && now >= deadline) end.timedOut = true;
      if (end.contextErr || end.timedOut) {
        c.cut();
        cutAt = now;
      }
    } else if (!closed && now - *cutAt > kCutGrace) {
      c.close();
      closed = true;
    }
  }
  return result;
}

Clock::time_point after(std::chrono::milliseconds d) { return Clock::now() + d; }

// The cause in end is looked at before ec, since after a cut ec shows merely a broken connection.
// Context and deadline errors are wrapped, so base::Is finds them; ec gives only its text.
base::Error transportError(const driveEnd& end, const error_code& ec, std::string_view step) {
  if (end.contextErr) return base::Errorf("remote client: %s: %w", std::string(step), end.contextErr);
  if (end.timedOut) return base::Errorf("remote client: %s: %w", std::string(step), base::ErrDeadlineExceeded);
  return base::Errorf("remote client: %s: %s", std::string(step), ec.message());
}

struct pool;

}  // namespace

// State of a response whose header has been read. ctxs is kept so that later body reads are still
// cut when a context ends, and owner keeps the pool alive should the response outlive its client.
struct HTTPResponse::Impl {
  std::unique_ptr<connection> conn;
  std::shared_ptr<pool> owner;
  std::vector<base::Context> ctxs;
  http::response_parser<http::buffer_body> parser;
  bool failed = false;
};

namespace {

struct pool {
  base::Mutex mu;
  std::deque<std::unique_ptr<connection>> idle GUARDED_BY(mu);

  void put(std::unique_ptr<connection> c) EXCLUDES(mu) {
    c->idleSince = Clock::now();
    c->reused = true;
    // Declared before the lock and so destroyed after it: the dropped socket closes outside the
    // mutex.
    std::unique_ptr<connection> dropped;
    base::MutexLock lock(mu);
    idle.push_back(std::move(c));
    if (idle.size() > kMaxIdle) {
      dropped = std::move(idle.front());
      idle.pop_front();
    }
  }

  // Hands out the connection put back last if it is still under idleLimit, or null. With the
  // default 30 s, one idle for 29 s is reused, while one idle for 30 s is moved to stale and
  // closed after the unlock.
  std::unique_ptr<connection> take(std::chrono::milliseconds idleLimit) EXCLUDES(mu) {
    std::vector<std::unique_ptr<connection>> stale;
    std::unique_ptr<connection> out;
    {
      base::MutexLock lock(mu);
      while (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        if (Clock::now() - c->idleSince < idleLimit) {
          out = std::move(c);
          break;
        }
        stale.push_back(std::move(c));
      }
    }
    return out;
  }

  void closeAll() EXCLUDES(mu) {
    std::deque<std::unique_ptr<connection>> all;
    {
      base::MutexLock lock(mu);
      all.swap(idle);
    }
  }
};

class pinnedClient final : public HTTPClient {
public:
  pinnedClient(std::string dial, std::string serverName, std::string pin, ClientTimeouts timeouts)
      : dial_(std::move(dial)), serverName_(std::move(serverName)), pin_(std::move(pin)), timeouts_(timeouts),
        pool_(std::make_shared<pool>()) {
    SSL_CTX* ctx = tls_.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Without renegotiation, the certificate checked after the handshake holds for the
    // connection's whole life.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    // ALPN names carry their length in front: 8 for "http/1.1".
    static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof kALPN);
    // The chain is not validated against any authority: verifyConnection
    // decides after the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }

  // A live response may still hold the pool, so dropping the client's own reference would not be
  // enough to close the idle connections.
  ~pinnedClient() override { pool_->closeAll(); }

  base::Result<std::unique_ptr<HTTPResponse>> Do(std::vector<base::Context> ctxs, const HTTPRequest& req) override {
    parsedURL url;
    // The URL is checked whole, as its parts go into both the request line and the Host header.
    if (!parseURL(req.URL, url) || !headerSafe(req.URL) || !headerSafe(req.Method) || req.Method.empty()) {
      return base::NewError("remote client: invalid request");
    }
    std::string head = req.Method + " " + url.target + " HTTP/1.1\r\nHost: " + url.authority + "\r\n";
    for (const auto& [name, value] : req.Header) {
      if (!headerSafe(name) || !headerSafe(value) || name.empty()) return base::NewError("remote client: invalid request");
      head += name + ": " + value + "\r\n";
    }
    // A POST or PUT with no body still announces "Content-Length: 0"; a GET without one sends no
    // such header.
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT") {
      head += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
    }
    head += "\r\n";

    // Makes at most two attempts. The first may use an idle connection that the server has
    // meanwhile closed; the second always dials. The head is wiped after each, so a retry has to
    // build it again.
    for (int attempt = 0;; ++attempt) {
      bool retryable = false;
      auto res = attemptOnce(ctxs, req, head, attempt == 0, retryable);
      base::Wipe(head);
      if (res.ok() || !retryable || attempt > 0) return res;
      head = rebuild(req, url);
    }
  }

  void CloseIdleConnections() override { pool_->closeAll(); }

private:
  // Must give the same bytes as the head built in Do. It needs no headerSafe calls, because Do has
  // already checked the same request.
  std::string rebuild(const HTTPRequest& req, const parsedURL& url) {
    std::string head = req.Method + " " + url.target + " HTTP/1.1\r\nHost: " + url.authority + "\r\n";
    for (const auto& [name, value] : req.Header) head += name + ": " + value + "\r\n";
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT") {
      head += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
    }
    head += "\r\n";
    return head;
  }

  base::Result<std::unique_ptr<connection>> dial(const std::vector<base::Context>& ctxs) {
    auto c = std::make_unique<connection>(tls_);
    std::string host;
    std::uint16_t port = 0;
    error_code ec;
    const bool split = splitDialAddress(dial_, &host, &port);
    // Accepts a dotted IPv4 literal only, so no name lookup happens here.
    const auto address = asio::ip::make_address_v4(host, ec);
    if (!split || ec) return base::NewError("remote client: invalid dial address");
    const tcp::endpoint to(address, port);
    driveEnd end;
    ec = drive(*c, ctxs, after(timeouts_.Connect), end, nullptr,
               [&](auto done) { c->stream.lowest_layer().async_connect(to, [done](error_code e) { done(e); }); });
    if (ec || end.contextErr || end.timedOut) return transportError(end, ec, "connect");
    auto& sock = c->stream.lowest_layer();
    const int fd = sock.native_handle();
    int one = 1;
    // In seconds: the first keep-alive probe goes out after 30 s of silence, and unanswered ones
    // follow 30 s apart.
    int period = 30;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = c->stream.native_handle();
    // SNI carries host names, not IP addresses.
    if (!hostIsIPLiteral(serverName_)) SSL_set_tlsext_host_name(ssl, serverName_.c_str());
    ec = drive(*c, ctxs, after(timeouts_.Handshake), end, nullptr, [&](auto done) {
      c->stream.async_handshake(asio::ssl::stream_base::client, [done](error_code e) { done(e); });
    });
    if (ec || end.contextErr || end.timedOut) return transportError(end, ec, "handshake");
    // Runs before the connection is handed out, so a refused server gets no request. It also
    // guarantees the one certificate that is read from the chain next.
    if (verifyConnection(serverName_, pin_, std::chrono::system_clock::now(), ssl)) return ErrServerIdentity;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    X509* cert = sk_X509_value(chain, 0);
    c->facts.PeerCertificates = sk_X509_num(chain);
    c->facts.SPKIFingerprint = derFingerprint(cert, true);
    c->facts.CertificateFingerprint = derFingerprint(cert, false);
    c->facts.LocalAddress = endpointText(sock.local_endpoint(ec));
    c->facts.RemoteAddress = endpointText(sock.remote_endpoint(ec));
    return c;
  }

  base::Result<std::unique_ptr<HTTPResponse>> attemptOnce(const std::vector<base::Context>& ctxs,
                                                          const HTTPRequest& req, const std::string& head,
                                                          bool mayReuse, bool& retryable) {
    std::unique_ptr<connection> c = mayReuse ? pool_->take(timeouts_.IdleConnection) : nullptr;
    if (!c) {
      auto dialled = dial(ctxs);
      if (!dialled.ok()) return dialled.error();
      c = std::move(*dialled);
    }
    const bool reused = c->reused;
    driveEnd end;
    std::vector<asio::const_buffer> out{asio::buffer(head)};
    if (!req.Body.empty()) out.push_back(asio::buffer(req.Body.data(), req.Body.size()));
    // Writing has no deadline, since a large body may take long; only an ended context cuts it.
    // That is why timedOut is not tested below.
    error_code ec = drive(*c, ctxs, Clock::time_point::max(), end, nullptr,
                          [&](auto done) { asio::async_write(c->stream, out, done); });
    if (ec || end.contextErr) {
      // Only a pooled connection earns a retry, as it may have gone stale while idle; a failed
      // write on a fresh one is final.
      retryable = reused && !end.contextErr;
      return transportError(end, ec, "write");
    }
    auto impl = std::make_unique<HTTPResponse::Impl>();
    impl->parser.header_limit(kMaxResponseHeader);
    // The parser sets no size limit, so whoever reads the body must bound it, as decodeBounded
    // does.
    impl->parser.body_limit(boost::none);
    // An answer to HEAD may state a Content-Length with no body after it; without skip the parser
    // would wait for those bytes.
    if (req.Method == "HEAD") impl->parser.skip(true);
    std::size_t got = 0;
    ec = drive(*c, ctxs, after(timeouts_.ResponseHeader), end, &got,
               [&](auto done) { http::async_read_header(c->stream, c->buffer, impl->parser, done); });
    if (ec || end.contextErr || end.timedOut) {
      // Once the request is written, a retry also needs the peer to have closed or reset the
      // connection with no response bytes counted. A time-out or a partial header is final.
      retryable = reused && !end.contextErr && !end.timedOut && got == 0 &&
                  (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
                   ec == asio::ssl::error::stream_truncated);
      return transportError(end, ec, "read response");
    }
    impl->conn = std::move(c);
    impl->owner = pool_;
    impl->ctxs = ctxs;
    return std::make_unique<HTTPResponse>(std::move(impl));
  }

  std::string dial_;
  std::string serverName_;
  std::string pin_;
  ClientTimeouts timeouts_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  std::shared_ptr<pool> pool_;
};

}  // namespace

HTTPResponse::HTTPResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HTTPResponse::~HTTPResponse() {
  if (!impl_ || !impl_->conn) return;
  // With body bytes still unread, the next response on this connection would start in the wrong
  // place. A connection not put back here is closed when impl_ is destroyed, so callers who want
  // reuse read to the end or call Drain.
  if (!impl_->failed && impl_->parser.is_done() && impl_->parser.keep_alive()) {
    impl_->owner->put(std::move(impl_->conn));
  }
}

// result_int keeps the number of a status code that Beast has no name for.
int HTTPResponse::Status() const { return static_cast<int>(impl_->parser.get().result_int()); }

std::string HTTPResponse::Header(std::string_view name) const {
  const auto& h = impl_->parser.get();
  auto it = h.find(boost::beast::string_view(name.data(), name.size()));
  if (it == h.end()) return {};
  return std::string(it->value());
}

// The reference points into the connection, which the response gives up on destruction; copy what
// must live longer.
const ConnectionFacts& HTTPResponse::Connection() const { return impl_->conn->facts; }

namespace {
// Whether bytes are already buffered or readable without waiting.
bool moreWaiting(connection& c) {
  // Bytes can wait in three places: read but not yet parsed, decrypted inside OpenSSL, or still in
  // the socket. The last may be just part of a TLS record, so the next read can still have to wait
  // for the rest.
  if (c.buffer.size() > 0 || SSL_pending(c.stream.native_handle()) > 0) return true;
  error_code ec;
  return c.stream.lowest_layer().available(ec) > 0 && !ec;
}
}  // namespace

base::IOResult HTTPResponse::Read(base::MutableByteView buf) {
  auto& p = impl_->parser;
  if (impl_->failed) return {0, base::NewError("remote client: body read after a failure")};
  if (p.is_done()) return {0, base::ErrEOF};
  if (buf.empty()) return {0, {}};
  // Each TLS record completes a read on its own; keep filling the caller's
  // buffer while more is already here, so a relay writes large pieces
  // instead of one per record.
  std::size_t total = 0;
  for (;;) {
    // Each pass fills what is left of buf. With 16384 bytes, a first pass of 4000 leaves the
    // second to write at offset 4000 with room for 12384; if 2384 stay unused, total is 14000.
    p.get().body().data = buf.data() + total;
    p.get().body().size = buf.size() - total;
    p.get().body().more = true;
    driveEnd end;
    error_code ec = drive(*impl_->conn, impl_->ctxs, Clock::time_point::max(), end, nullptr,
                          [&](auto done) { http::async_read_some(impl_->conn->stream, impl_->conn->buffer, p, done); });
    // need_buffer only says that the space given to the parser is used up, which is a normal end
    // of a pass.
    if (ec == http::error::need_buffer) ec = {};
    total = buf.size() - p.get().body().size;
    if (end.contextErr || end.timedOut || ec) {
      // Sticky: later reads are refused and the destructor does not pool the connection. Bytes
      // already gathered go out together with the error, so callers must use n before looking at
      // err.
      impl_->failed = true;
      return {total, transportError(end, ec, "read body")};
    }
    // A pass may consume only chunk framing and give no body bytes. Looping on hides that from the
    // caller, who would otherwise get an empty read without an error.
    if (total == 0) {
      if (p.is_done()) return {0, base::ErrEOF};
      continue;
    }
    if (total == buf.size() || p.is_done() || !moreWaiting(*impl_->conn)) return {total, {}};
  }
}

bool HTTPResponse::Drain(std::size_t limit) {
  std::uint8_t tmp[4096];
  std::size_t total = 0;
  // The limit is inclusive, so a body of exactly limit bytes gets one more read to find its end.
  // With a limit of 4096, a body of 4096 gives true and one of 4097 gives false. Success leaves
  // the parser done, which lets the destructor reuse the connection.
  while (total <= limit) {
    auto r = Read(base::MutableByteView(tmp, sizeof tmp));
    total += r.n;
    if (base::Is(r.err, base::ErrEOF)) return total <= limit;
    if (r.err) return false;
  }
  return false;
}

std::shared_ptr<HTTPClient> newHTTPClient(std::string dialAddress, std::string serverName, std::string pin,
                                          ClientTimeouts timeouts) {
  return std::make_shared<pinnedClient>(std::move(dialAddress), std::move(serverName), std::move(pin), timeouts);
}

base::Error verifyConnection(std::string_view serverName, std::string_view pin,
                             std::chrono::system_clock::time_point now, void* sslp) {
  SSL* ssl = static_cast<SSL*>(sslp);
  if (ssl == nullptr) return ErrServerIdentity;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  // On the client side this chain includes the server's own certificate, so a count of 1 means
  // that it came without any issuer.
  if (chain == nullptr || sk_X509_num(chain) != 1) return ErrServerIdentity;
  if (SSL_version(ssl) < TLS1_2_VERSION) return ErrServerIdentity;
  X509* cert = sk_X509_value(chain, 0);
  time_t t = std::chrono::system_clock::to_time_t(now);
  // X509_cmp_time gives -1 for earlier or equal, 1 for later and 0 on error, so comparing with the
  // one wanted value refuses an unreadable date too. A certificate is accepted in the second it
  // starts and refused in the second it ends.
  if (X509_cmp_time(X509_get0_notBefore(cert), &t) != -1) return ErrServerIdentity;
  if (X509_cmp_time(X509_get0_notAfter(cert), &t) != 1) return ErrServerIdentity;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // Checking the signature with the certificate's own key is what shows it to be self-signed.
  if (key == nullptr || X509_verify(cert, key) != 1) return ErrServerIdentity;
  const std::string name(serverName);
  if (name.empty() || name.find('\0') != std::string::npos) return ErrServerIdentity;
  // Only subject alternative names count for a host, not the common name, and a wildcard must fill
  // a whole label. The checks return 1 for a match and 0 or a negative value otherwise, hence the
  // comparison with 1.
  if (hostIsIPLiteral(name)) {
    if (X509_check_ip_asc(cert, name.c_str(), 0) != 1) return ErrServerIdentity;
  } else if (X509_check_host(cert, name.data(), name.size(),
                             X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                             nullptr) != 1) {
    return ErrServerIdentity;
  }
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return ErrServerIdentity;
  char group[64] = {};
  std::size_t groupLen = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &groupLen) != 1 ||
      std::strcmp(group, SN_X9_62_prime256v1) != 0) {
    return ErrServerIdentity;
  }
  const std::string observed = derFingerprint(cert, true);
  if (observed.empty()) return ErrServerIdentity;
  // An empty pin skips only this comparison; the checks above have still been met.
  if (!pin.empty() && !sameFingerprint(pin, observed)) return ErrServerIdentity;
  return {};
}

}  // namespace zelvane::remoteclient
