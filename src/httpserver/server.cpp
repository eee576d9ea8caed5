#include "httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

// GCC's flow analysis under the sanitizers reports the parser's optional
// length fields as maybe uninitialised where they are inlined into this
// file; a false positive of the compiler, not of the parser.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "httpserver/target.h"

namespace zelvane::httpserver {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

std::string Endpoint::Host() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(IPv6 ? AF_INET6 : AF_INET, Address.data(), text, sizeof text);
  return text;
}

std::string Endpoint::Text() const {
  std::string host = Host();
  if (IPv6) return "[" + host + "]:" + std::to_string(Port);
  return host + ":" + std::to_string(Port);
}

namespace {

Endpoint endpointOf(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.IPv6 = true;
    std::memcpy(e.Address.data(), &a->sin6_addr, 16);
    e.Port = ntohs(a->sin6_port);
  } else if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(e.Address.data(), &a->sin_addr, 4);
    e.Port = ntohs(a->sin_port);
  }
  return e;
}

// A blocking socket as Beast's synchronous parser reads it.
class FdStream {
public:
  explicit FdStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) {
          ec = {};
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

private:
  int fd_;
};

enum class Phase { Idle, Header, Body, Handling };

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

namespace detail {

// One accepted connection, shared between its thread and the watchdog.
struct Conn {
  std::mutex mu;
  int fd = -1;  // guarded by mu; -1 once the connection thread closed it
  Phase phase = Phase::Idle;
  Clock::time_point phaseStart;
  base::CancelFunc cancelRequest;
  std::function<bool()> stallCheck;
  bool cut = false;
  std::atomic<bool> writing{false};
  std::atomic<std::int64_t> lastProgress{0};

  void setPhase(Phase p) {
    std::lock_guard<std::mutex> lock(mu);
    phase = p;
    phaseStart = Clock::now();
  }
  // Ends every blocking call on the socket; never closes it from here.
  void cutLocked() {
    if (fd >= 0 && !cut) ::shutdown(fd, SHUT_RDWR);
    cut = true;
    if (cancelRequest) cancelRequest();
  }
  void cutNow() {
    std::lock_guard<std::mutex> lock(mu);
    cutLocked();
  }
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  std::shared_ptr<Handler> handler;
  Options options;

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool closing = false;
  std::atomic<bool> closingFlag{false};
  bool stopped = false;
  std::size_t active = 0;
  std::list<std::shared_ptr<Conn>> conns;
  std::unique_ptr<Listener> listener;
  std::thread acceptor;
  std::thread watchdog;
  bool watchdogStop = false;

  base::Context baseCtx;
  base::CancelFunc cancelBase;

  void acceptLoop();
  void watchdogLoop();
  void serveConn(std::shared_ptr<Conn> conn);
  void checkConn(const std::shared_ptr<Conn>& c, Clock::time_point now);
};

}  // namespace detail

using detail::Conn;
using detail::ServerCore;

namespace {

bool sendAll(Conn& conn, int fd, const char* data, std::size_t size, int& err) {
  conn.lastProgress.store(ticks(Clock::now()));
  conn.writing.store(true);
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      conn.writing.store(false);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    conn.lastProgress.store(ticks(Clock::now()));
  }
  conn.writing.store(false);
  return true;
}

bool statusAllowsBody(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string sanitiseFieldText(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

class Response final : public ResponseWriter {
public:
  Response(Conn& conn, int fd, const Request& req, bool keepAlive, const std::atomic<bool>& closing)
      : conn_(conn),
        fd_(fd),
        head_(req.Method == "HEAD"),
        http10_(req.Version == 10),
        keepAlive_(keepAlive),
        closing_(closing) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || sent_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }

  void SetStallCheck(std::function<bool()> keepWaiting) override {
    std::lock_guard<std::mutex> lock(conn_.mu);
    conn_.stallCheck = std::move(keepWaiting);
  }

  base::IOResult Write(base::ByteView data) override {
    if (!sent_ && !sendHeader(false)) return {0, writeError()};
    if (failed_) return {0, writeError()};
    if (data.empty()) return {};
    if (!statusAllowsBody(status_)) return {0, ErrBodyNotAllowed};
    if (head_) return {data.size(), {}};
    std::size_t n = data.size();
    if (contentLength_ >= 0) {
      std::int64_t room = contentLength_ - written_;
      if (room <= 0) return {0, ErrContentLength};
      if (static_cast<std::int64_t>(n) > room) n = static_cast<std::size_t>(room);
    }
    bool ok;
    if (chunked_) {
      char prefix[24];
      int len = std::snprintf(prefix, sizeof prefix, "%zx\r\n", n);
      ok = send(prefix, static_cast<std::size_t>(len)) &&
           send(reinterpret_cast<const char*>(data.data()), n) && send("\r\n", 2);
    } else {
      ok = send(reinterpret_cast<const char*>(data.data()), n);
    }
    if (!ok) return {0, writeError()};
    written_ += static_cast<std::int64_t>(n);
    if (n < data.size()) return {n, ErrContentLength};
    return {n, {}};
  }

  // A handler that failed before sending anything gets no answer at all.
  void abandon() {
    if (!sent_) {
      sent_ = true;
      failed_ = true;
    }
  }

  // Completes the response after the handler returned; false when the
  // connection must not be reused.
  bool finish() {
    if (!sent_) sendHeader(true);
    if (!failed_ && chunked_) {
      if (!send("0\r\n\r\n", 5)) return false;
    }
    if (failed_) return false;
    if (contentLength_ >= 0 && written_ < contentLength_ && !head_ && statusAllowsBody(status_)) {
      // The client was promised more than it got: only closing tells it so.
      return false;
    }
    return keepAlive_;
  }

private:
  bool send(const char* data, std::size_t size) {
    int err = 0;
    if (!sendAll(conn_, fd_, data, size, err)) {
      failed_ = true;
      errno_ = err;
      keepAlive_ = false;
      conn_.cutNow();
      return false;
    }
    return true;
  }

  base::Error writeError() const { return base::SyscallErr("write", errno_ ? errno_ : EPIPE); }

  bool sendHeader(bool final) {
    sent_ = true;
    if (status_ == 0) status_ = 200;
    if (closing_.load()) keepAlive_ = false;  // a server going down tells its clients
    std::string cl = headers_.Get("Content-Length");
    if (!cl.empty()) {
      std::int64_t v = 0;
      bool okNumber = true;
      for (char c : cl) {
        if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) {
          okNumber = false;
          break;
        }
        v = v * 10 + (c - '0');
      }
      if (okNumber) {
        contentLength_ = v;
      } else {
        headers_.Del("Content-Length");
      }
    }
    headers_.Del("Transfer-Encoding");
    if (!statusAllowsBody(status_)) {
      headers_.Del("Content-Length");
      contentLength_ = -1;
    } else if (contentLength_ < 0 && !head_) {
      if (final) {
        headers_.Set("Content-Length", "0");
        contentLength_ = 0;
      } else if (http10_) {
        keepAlive_ = false;  // the body ends where the connection does
      } else {
        headers_.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      }
    }
    std::string reason(http::obsolete_reason(static_cast<http::status>(status_)));
    std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", status_, reason);
    for (const auto& f : headers_.Fields()) {
      if (f.first == "Connection") continue;
      out += sanitiseFieldText(f.first);
      out += ": ";
      out += sanitiseFieldText(f.second);
      out += "\r\n";
    }
    if (!keepAlive_) {
      out += "Connection: close\r\n";
    } else if (http10_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return send(out.data(), out.size());
  }

  Conn& conn_;
  int fd_;
  Headers headers_;
  int status_ = 0;
  bool sent_ = false;
  bool head_;
  bool http10_;
  bool keepAlive_;
  const std::atomic<bool>& closing_;
  bool chunked_ = false;
  bool failed_ = false;
  int errno_ = 0;
  std::int64_t contentLength_ = -1;
  std::int64_t written_ = 0;
};

// A bare answer from the layer itself (bad request, header too large).
void replyPlain(Conn& conn, int fd, int status, std::string_view text) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  std::string body = std::string(text) + "\n";
  std::string out = base::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: %d\r\nConnection: close\r\n\r\n",
      status, reason, body.size());
  out += body;
  int err = 0;
  sendAll(conn, fd, out.data(), out.size(), err);
}

}  // namespace

void ReplyError(ResponseWriter& w, std::string_view text, int status) {
  std::string body(text);
  body.push_back('\n');
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(base::AsBytes(body));
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address, std::uint16_t port) {
  std::string addr(address);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return base::Errorf("listen tcp %s:%d: invalid address", addr, port);
  }
  std::string where = family == AF_INET6 ? base::Sprintf("[%s]:%d", addr, port) : base::Sprintf("%s:%d", addr, port);
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("listen tcp %s: %w", where, base::SyscallErr("socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("listen tcp %s: %w", where, base::SyscallErr("bind", e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("listen tcp %s: %w", where, base::SyscallErr("listen", e));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  return std::unique_ptr<Listener>(new Listener(fd, endpointOf(bound)));
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

void ServerCore::acceptLoop() {
  const int lfd = listener->fd();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu);
      // Beyond the bound, new connections wait in the kernel's backlog.
      cv.wait(lock, [&] { return closing || active < options.MaxConnections; });
      if (closing) return;
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (closing) return;
      }
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return;  // the listener is gone
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    conn->phase = Phase::Header;
    conn->phaseStart = Clock::now();
    std::list<std::shared_ptr<Conn>>::iterator it;
    {
      std::lock_guard<std::mutex> lock(mu);
      ++active;
      it = conns.insert(conns.end(), conn);
    }
    try {
      std::thread([self = shared_from_this(), conn] { self->serveConn(conn); }).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard<std::mutex> lock(mu);
        --active;
        conns.erase(it);
      }
      std::lock_guard<std::mutex> lock(conn->mu);
      ::close(conn->fd);
      conn->fd = -1;
      cv.notify_all();
    }
  }
}

void ServerCore::serveConn(std::shared_ptr<Conn> conn) {
  const int fd = conn->fd;
  ConnectionInfo info;
  {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) info.Local = endpointOf(ss);
    len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) info.Remote = endpointOf(ss);
  }

  bool accepted = true;
  if (options.AcceptConnection) {
    try {
      accepted = options.AcceptConnection(info);
    } catch (...) {
      accepted = false;
    }
  }

  if (accepted) {
    FdStream stream(fd);
    beast::flat_buffer buffer;
    // A new connection owes its first request header within the header
    // time-out, counted from the accept: a client that connects and sends
    // nothing must not hold a slot for the idle limit. The idle limit only
    // applies between requests of a kept-alive connection.
    bool first = true;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (closing) break;
      }
      if (!first) conn->setPhase(Phase::Idle);
      if (buffer.size() == 0) {
        pollfd p{fd, POLLIN, 0};
        int rc;
        do {
          rc = ::poll(&p, 1, -1);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0 || (p.revents & (POLLERR | POLLNVAL))) break;
        {
          std::lock_guard<std::mutex> lock(conn->mu);
          if (conn->cut) break;
        }
      }
      if (!first) conn->setPhase(Phase::Header);
      first = false;
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.MaxHeaderBytes));
      parser.body_limit(options.MaxBodyBytes);
      boost::system::error_code ec;
      http::read_header(stream, buffer, parser, ec);
      if (ec) {
        bool wasCut;
        {
          std::lock_guard<std::mutex> lock(conn->mu);
          wasCut = conn->cut;
        }
        if (!wasCut) {
          if (ec == http::error::header_limit) {
            replyPlain(*conn, fd, 431, "431 Request Header Fields Too Large");
          } else if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
                     ec.category() == http::make_error_code(http::error::bad_target).category()) {
            replyPlain(*conn, fd, 400, "400 Bad Request");
          }
        }
        break;
      }
      if (!parser.is_done()) {
        conn->setPhase(Phase::Body);
        http::read(stream, buffer, parser, ec);
        if (ec) {
          bool wasCut;
          {
            std::lock_guard<std::mutex> lock(conn->mu);
            wasCut = conn->cut;
          }
          if (!wasCut && ec == http::error::body_limit) replyPlain(*conn, fd, 413, "413 Request Entity Too Large");
          break;
        }
      }
      auto& msg = parser.get();
      auto target = ParseTarget(std::string_view(msg.target().data(), msg.target().size()));
      if (!target) {
        replyPlain(*conn, fd, 400, "400 Bad Request");
        break;
      }

      Request req;
      req.Method = std::string(msg.method_string());
      req.Path = std::move(target->Path);
      req.RawQuery = std::move(target->RawQuery);
      req.Version = msg.version() == 10 ? 10 : 11;
      for (const auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
      req.Host = req.Header.Get("Host");
      req.Body = std::move(msg.body());
      req.Connection = info;
      auto [ctx, cancel] = base::WithCancel(baseCtx);
      req.Context = ctx;
      bool keepAlive = msg.keep_alive();
      {
        std::lock_guard<std::mutex> lock(conn->mu);
        conn->cancelRequest = cancel;
        conn->stallCheck = nullptr;
        conn->phase = Phase::Handling;
        conn->phaseStart = Clock::now();
        if (conn->cut) cancel();
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        if (closing) keepAlive = false;
      }
      Response res(*conn, fd, req, keepAlive, closingFlag);
      try {
        handler->ServeHTTP(res, req);
      } catch (...) {
        // A handler that throws ends its connection; whatever it sent stays sent.
        keepAlive = false;
        res.abandon();
      }
      bool again = res.finish() && keepAlive;
      {
        std::lock_guard<std::mutex> lock(conn->mu);
        conn->cancelRequest = nullptr;
        conn->stallCheck = nullptr;
      }
      cancel();
      if (!again) break;
    }
  }

  {
    std::lock_guard<std::mutex> lock(conn->mu);
    ::shutdown(conn->fd, SHUT_RDWR);
    ::close(conn->fd);
    conn->fd = -1;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    conns.remove(conn);
    --active;
  }
  cv.notify_all();
}

void ServerCore::checkConn(const std::shared_ptr<Conn>& c, Clock::time_point now) {
  std::function<bool()> check;
  {
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->fd < 0 || c->cut) return;
    auto age = now - c->phaseStart;
    switch (c->phase) {
      case Phase::Idle:
        if (age > options.IdleTimeout) c->cutLocked();
        return;
      case Phase::Header:
        if (age > options.HeaderTimeout) c->cutLocked();
        return;
      case Phase::Body:
        if (age > options.IdleTimeout) c->cutLocked();
        return;
      case Phase::Handling:
        break;
    }
    // A client that hung up ends its request's context.
    pollfd p{c->fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      if (c->cancelRequest) c->cancelRequest();
    }
    if (!c->writing.load()) return;
    auto stalled = now - Clock::time_point(Clock::duration(c->lastProgress.load()));
    if (stalled < options.WatchdogInterval) return;
    if (!c->stallCheck) {
      if (stalled > options.WriteStallTimeout) c->cutLocked();
      return;
    }
    check = c->stallCheck;
  }
  bool keep = false;
  try {
    keep = check();
  } catch (...) {
    keep = false;
  }
  if (!keep) {
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->writing.load()) c->cutLocked();
  }
}

void ServerCore::watchdogLoop() {
  for (;;) {
    std::vector<std::shared_ptr<Conn>> snapshot;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, options.WatchdogInterval, [&] { return watchdogStop; });
      if (watchdogStop) return;
      snapshot.assign(conns.begin(), conns.end());
    }
    auto now = Clock::now();
    for (const auto& c : snapshot) checkConn(c, now);
  }
}

Server::Server(std::shared_ptr<Handler> handler, Options options) : core_(std::make_shared<ServerCore>()) {
  core_->handler = std::move(handler);
  if (options.MaxConnections == 0) options.MaxConnections = 1;
  if (options.WatchdogInterval <= std::chrono::milliseconds(0)) options.WatchdogInterval = std::chrono::milliseconds(100);
  core_->options = std::move(options);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  core_->baseCtx = ctx;
  core_->cancelBase = cancel;
}

Server::~Server() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  (void)Shutdown(ctx);
  cancel();
}

base::Status Server::Serve(std::unique_ptr<Listener> listener) {
  if (!listener) return base::NewError("http: no listener");
  std::lock_guard<std::mutex> lock(core_->mu);
  if (core_->serving || core_->closing) return base::NewError("http: Server closed");
  core_->serving = true;
  core_->listener = std::move(listener);
  core_->acceptor = std::thread([c = core_.get()] { c->acceptLoop(); });
  core_->watchdog = std::thread([c = core_.get()] { c->watchdogLoop(); });
  return base::Ok();
}

base::Status Server::Shutdown(const base::Context& ctx) {
  auto& c = *core_;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.stopped) return base::Ok();
    c.closing = true;
    c.closingFlag = true;
    c.stopped = true;
  }
  c.cv.notify_all();
  if (c.listener) ::shutdown(c.listener->fd(), SHUT_RDWR);  // wakes accept()
  if (c.acceptor.joinable()) c.acceptor.join();
  c.listener.reset();

  base::Status result;
  for (;;) {
    std::vector<std::shared_ptr<Conn>> snapshot;
    {
      std::lock_guard<std::mutex> lock(c.mu);
      if (c.active == 0) break;
      snapshot.assign(c.conns.begin(), c.conns.end());
    }
    bool force = ctx.Done();
    for (const auto& conn : snapshot) {
      std::lock_guard<std::mutex> lock(conn->mu);
      if (force || conn->phase == Phase::Idle) conn->cutLocked();
    }
    if (force) {
      result = ctx.Err();
      c.cancelBase();
      // Cut connections end at their next socket call; wait briefly for them.
      std::unique_lock<std::mutex> lock(c.mu);
      c.cv.wait_for(lock, std::chrono::seconds(1), [&] { return c.active == 0; });
      break;
    }
    std::unique_lock<std::mutex> lock(c.mu);
    c.cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return c.active == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.watchdogStop = true;
  }
  c.cv.notify_all();
  if (c.watchdog.joinable()) c.watchdog.join();
  return result;
}

}  // namespace zelvane::httpserver
