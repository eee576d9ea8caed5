#include "httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/status.hpp>

#include "base/format.h"
#include "base/mutex.h"
#include "httpserver/request_reader.h"

namespace zelvane::httpserver {

namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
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

ConnectionInfo connectionInfo(int fd) {
  ConnectionInfo info;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) info.Local = endpointOf(ss);
  len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) info.Remote = endpointOf(ss);
  return info;
}

// Where a connection is between requests. Only the I/O thread reads or
// changes it.
enum class Phase {
  Idle,      // kept alive, no byte of the next request yet
  Header,    // reading a request head
  Body,      // reading a request body
  Serving,   // queued for a worker or running its handler
};

// Handler threads: started on demand up to the bound, kept until Stop.
class WorkerPool {
public:
  void start(std::size_t bound) { bound_ = bound; }

  void submit(std::function<void()> task) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    // The I/O thread may still hand over work while the server stops; it is
    // dropped, since no thread may start once stop has taken the workers.
    if (stopping_) return;
    queue_.push_back(std::move(task));
    // Every queued task beyond the idle workers gets a new one, up to the
    // bound, so a burst of requests starts at once.
    if (queue_.size() > idle_ && threads_.size() < bound_) {
      try {
        threads_.emplace_back([this] { run(); });
        return;
      } catch (const std::system_error&) {
        // No new thread now: the task waits for a running one.
      }
    }
    // Woken after the lock is let go, so the worker does not wake only to
    // wait for it while the I/O thread still holds it.
    lock.Unlock();
    cv_.NotifyOne();
  }

  // Runs what is queued, then joins every worker.
  void stop() EXCLUDES(mu_) {
    std::vector<std::thread> threads;
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.NotifyAll();
    for (auto& t : threads) t.join();
  }

private:
  void run() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    for (;;) {
      ++idle_;
      while (!stopping_ && queue_.empty()) cv_.Wait(mu_);
      --idle_;
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.Unlock();
      task();
      task = nullptr;
      lock.Lock();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  // Set by start, before the first submit.
  std::size_t bound_ = 1;
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace

namespace detail {

// One accepted connection. The I/O thread owns the socket, the buffer, the
// timers and the phase; while a handler runs, its worker writes to the
// descriptor and nothing else reads from it.
struct Conn {
  Conn(net::io_context& io, tcp::socket s) : sock(std::move(s)), timer(io), watch(io) {
    fd = sock.native_handle();
  }

  tcp::socket sock;
  int fd = -1;
  net::steady_timer timer;  // the header, idle or body limit
  net::steady_timer watch;  // while serving: a client that hung up
  std::uint64_t timerGeneration = 0;
  std::uint64_t watchGeneration = 0;
  ConnectionInfo info;
  Clock::time_point acceptedAt;
  Phase phase = Phase::Header;
  bool first = true;      // no request served yet
  bool gotBytes = false;  // a byte of the current request arrived
  std::vector<char> buf;
  std::size_t have = 0;
  std::unique_ptr<RequestReader> reader;

  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;  // the socket is closed (or about to be)
  bool cut GUARDED_BY(mu) = false;
  base::CancelFunc cancelRequest GUARDED_BY(mu);

  // Ends every blocking call on the socket; never closes it from here.
  void cutNow() EXCLUDES(mu) {
    base::MutexLock lock(mu);
    if (!closed && !cut) ::shutdown(fd, SHUT_RDWR);
    cut = true;
    if (cancelRequest) cancelRequest();
  }
  bool wasCut() EXCLUDES(mu) {
    base::MutexLock lock(mu);
    return cut;
  }
};

struct ServerCore {
  // Declared first so that it goes last: sockets and timers below use it.
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> acceptRetry;
  std::thread ioThread;
  WorkerPool pool;
  std::shared_ptr<Handler> handler;
  Options options;
  std::size_t bufferBytes = 0;

  // I/O thread only (and Shutdown once that thread has ended).
  std::unordered_set<std::shared_ptr<Conn>> conns;
  bool acceptPaused = false;

  base::Mutex mu;
  base::CondVar cv;
  bool serving GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  std::size_t active GUARDED_BY(mu) = 0;  // open connections
  std::atomic<bool> closing{false};
  std::unique_ptr<Listener> listener;

  // All of these run on the I/O thread.
  void doAccept();
  void acceptReady();
  bool addConn(tcp::socket sock);
  void startConn(const std::shared_ptr<Conn>& c);
  void startRequest(const std::shared_ptr<Conn>& c);
  void readMore(const std::shared_ptr<Conn>& c);
  void onRead(const std::shared_ptr<Conn>& c, const boost::system::error_code& ec, std::size_t n);
  void process(const std::shared_ptr<Conn>& c);
  void dispatch(const std::shared_ptr<Conn>& c);
  void afterHandler(const std::shared_ptr<Conn>& c, bool again);
  void armTimer(const std::shared_ptr<Conn>& c, Clock::time_point deadline);
  void stopTimer(Conn& c);
  void armWatch(const std::shared_ptr<Conn>& c);
  void closeConn(const std::shared_ptr<Conn>& c);
  void closeIdle();
  void cutAll();

  // On a worker.
  void serve(const std::shared_ptr<Conn>& c, const std::shared_ptr<Request>& req, bool keepAlive,
             const base::CancelFunc& cancel);
};

}  // namespace detail

using detail::Conn;
using detail::ServerCore;

namespace {

bool statusAllowsBody(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string sanitiseFieldText(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string reasonOf(int status) { return std::string(http::obsolete_reason(static_cast<http::status>(status))); }

// The bytes of one response, written by its handler's worker straight to
// the (non-blocking) socket.
class Response final : public ResponseWriter {
public:
  Response(Conn& conn, const Options& options, const Request& req, bool keepAlive, const std::atomic<bool>& closing)
      : conn_(conn),
        options_(options),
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

  void SetStallCheck(std::function<bool()> keepWaiting) override { stallCheck_ = std::move(keepWaiting); }

  void Abort() override {
    sent_ = true;
    if (!failed_) (void)failWith(ECONNABORTED);
  }

  base::IOResult Write(base::ByteView data) override {
    if (failed_) return {0, writeError()};
    std::string head;
    if (!sent_) head = buildHeader(false);
    if (data.empty() || !statusAllowsBody(status_) || head_) {
      if (!head.empty() && !send({{head.data(), head.size()}})) return {0, writeError()};
      if (data.empty()) return {};
      if (!statusAllowsBody(status_)) return {0, ErrBodyNotAllowed};
      return {data.size(), {}};
    }
    std::size_t n = data.size();
    if (contentLength_ >= 0) {
      std::int64_t room = contentLength_ - written_;
      if (room <= 0) {
        if (!head.empty()) (void)send({{head.data(), head.size()}});
        return {0, ErrContentLength};
      }
      if (static_cast<std::int64_t>(n) > room) n = static_cast<std::size_t>(room);
    }
    // The head, any chunk framing and the bytes leave in one call.
    std::vector<iovec> parts;
    if (!head.empty()) parts.push_back({head.data(), head.size()});
    char prefix[24];
    if (chunked_) {
      int len = std::snprintf(prefix, sizeof prefix, "%zx\r\n", n);
      parts.push_back({prefix, static_cast<std::size_t>(len)});
    }
    parts.push_back({const_cast<std::uint8_t*>(data.data()), n});
    char crlf[] = "\r\n";
    if (chunked_) parts.push_back({crlf, 2});
    if (!send(std::move(parts))) return {0, writeError()};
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
    if (!sent_) {
      std::string head = buildHeader(true);
      if (!send({{head.data(), head.size()}})) return false;
    }
    if (!failed_ && chunked_) {
      char last[] = "0\r\n\r\n";
      if (!send({{last, 5}})) return false;
    }
    if (failed_) return false;
    if (contentLength_ >= 0 && written_ < contentLength_ && !head_ && statusAllowsBody(status_)) {
      // The client was promised more than it got: only closing tells it so.
      return false;
    }
    return keepAlive_;
  }

private:
  // Writes every part; a write that makes no progress waits for the socket
  // and is cut once its limit has passed.
  bool send(std::vector<iovec> parts) {
    std::size_t first = 0;
    auto lastProgress = Clock::now();
    while (first < parts.size()) {
      msghdr msg{};
      msg.msg_iov = parts.data() + first;
      msg.msg_iovlen = parts.size() - first;
      ssize_t n = ::sendmsg(conn_.fd, &msg, MSG_NOSIGNAL);
      if (n > 0) {
        lastProgress = Clock::now();
        auto left = static_cast<std::size_t>(n);
        while (first < parts.size() && left >= parts[first].iov_len) {
          left -= parts[first].iov_len;
          ++first;
        }
        if (left > 0) {
          parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
          parts[first].iov_len -= left;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (waitWritable(lastProgress)) continue;
        return failWith(EPIPE);
      }
      return failWith(n < 0 ? errno : EPIPE);
    }
    return true;
  }

  bool waitWritable(Clock::time_point lastProgress) {
    const int interval = static_cast<int>(options_.WatchdogInterval.count());
    for (;;) {
      pollfd p{conn_.fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, interval);
      if (rc > 0) return true;  // writable, or an error the next send reports
      if (rc < 0 && errno != EINTR) return false;
      auto stalled = Clock::now() - lastProgress;
      if (stallCheck_) {
        if (stalled < options_.WatchdogInterval) continue;
        bool keep = false;
        try {
          keep = stallCheck_();
        } catch (...) {
          keep = false;
        }
        if (!keep) return false;
      } else if (stalled > options_.WriteStallTimeout) {
        return false;
      }
    }
  }

  bool failWith(int err) {
    failed_ = true;
    errno_ = err;
    keepAlive_ = false;
    conn_.cutNow();
    return false;
  }

  base::Error writeError() const { return base::SyscallErr("write", errno_ ? errno_ : EPIPE); }

  std::string buildHeader(bool final) {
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
    std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", status_, reasonOf(status_));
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
    return out;
  }

  Conn& conn_;
  const Options& options_;
  Headers headers_;
  int status_ = 0;
  bool sent_ = false;
  bool head_;
  bool http10_;
  bool keepAlive_;
  const std::atomic<bool>& closing_;
  std::function<bool()> stallCheck_;
  bool chunked_ = false;
  bool failed_ = false;
  int errno_ = 0;
  std::int64_t contentLength_ = -1;
  std::int64_t written_ = 0;
};

// A bare answer from the layer itself (bad request, header too large),
// small enough for the socket's buffer: one attempt, no waiting.
void replyPlain(int fd, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  std::string out = base::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: %d\r\nConnection: close\r\n\r\n",
      status, reasonOf(status), body.size());
  out += body;
  ssize_t n;
  do {
    n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

std::string_view statusText(int status) {
  switch (status) {
    case 413: return "413 Request Entity Too Large";
    case 431: return "431 Request Header Fields Too Large";
    default: return "400 Bad Request";
  }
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

void ServerCore::doAccept() {
  acceptor->async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
    if (!ec) acceptReady();
  });
}

// Takes every connection waiting in the backlog, up to the bound. The
// descriptors are close-on-exec from the start: children may be spawned on
// other threads at any moment.
void ServerCore::acceptReady() {
  if (closing.load()) return;
  const int lfd = acceptor->native_handle();
  const tcp protocol = acceptor->local_endpoint().protocol();
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return doAccept();
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: try again shortly, not in a loop.
        acceptRetry->expires_after(std::chrono::milliseconds(100));
        acceptRetry->async_wait([this](const boost::system::error_code& wec) {
          if (!wec && !closing.load()) doAccept();
        });
      }
      return;  // otherwise the listener is gone
    }
    boost::system::error_code ec;
    tcp::socket sock(io);
    sock.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    if (!addConn(std::move(sock))) return;  // at the bound: the rest wait in the backlog
  }
}

bool ServerCore::addConn(tcp::socket sock) {
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.non_blocking(true, ignored);
  auto c = std::make_shared<Conn>(io, std::move(sock));
  c->acceptedAt = Clock::now();
  c->info = connectionInfo(c->fd);
  conns.insert(c);
  bool full;
  {
    base::MutexLock lock(mu);
    full = ++active >= options.MaxConnections;
  }
  if (full) acceptPaused = true;
  startConn(c);
  return !full;
}

void ServerCore::startConn(const std::shared_ptr<Conn>& c) {
  // A new connection owes its first request head within the header limit,
  // counted from the accept: one that sends nothing is gone in seconds.
  armTimer(c, c->acceptedAt + options.HeaderTimeout);
  c->phase = Phase::Header;
  if (options.AcceptConnection) {
    // Asked here, before anything is read: a refused peer never reaches a
    // worker, and the check is a single query to the kernel.
    bool accepted = false;
    try {
      accepted = options.AcceptConnection(c->info);
    } catch (...) {
      accepted = false;
    }
    if (!accepted) return closeConn(c);
  }
  startRequest(c);
}

void ServerCore::armTimer(const std::shared_ptr<Conn>& c, Clock::time_point deadline) {
  const std::uint64_t generation = ++c->timerGeneration;
  c->timer.expires_at(deadline);
  c->timer.async_wait([c, generation](const boost::system::error_code& ec) {
    if (!ec && generation == c->timerGeneration) c->cutNow();
  });
}

void ServerCore::stopTimer(Conn& c) {
  ++c.timerGeneration;
  c.timer.cancel();
}

void ServerCore::startRequest(const std::shared_ptr<Conn>& c) {
  if (closing.load()) return closeConn(c);
  c->reader = std::make_unique<RequestReader>(options.MaxHeaderBytes, options.MaxBodyBytes);
  c->gotBytes = c->have > 0;
  if (c->first) {
    c->phase = Phase::Header;  // its timer runs from the accept
  } else if (c->gotBytes) {
    c->phase = Phase::Header;
    armTimer(c, Clock::now() + options.HeaderTimeout);
  } else {
    c->phase = Phase::Idle;
    armTimer(c, Clock::now() + options.IdleTimeout);
  }
  if (c->have > 0) return process(c);
  readMore(c);
}

void ServerCore::readMore(const std::shared_ptr<Conn>& c) {
  if (c->buf.size() < bufferBytes) c->buf.resize(bufferBytes);
  if (c->have == c->buf.size()) {
    // The reader refuses a head longer than the limit before the buffer
    // fills; a full buffer it did not consume is a request it cannot read.
    if (!c->wasCut()) replyPlain(c->fd, 431, statusText(431));
    return closeConn(c);
  }
  c->sock.async_read_some(net::buffer(c->buf.data() + c->have, c->buf.size() - c->have),
                          [this, c](const boost::system::error_code& ec, std::size_t n) { onRead(c, ec, n); });
}

void ServerCore::onRead(const std::shared_ptr<Conn>& c, const boost::system::error_code& ec, std::size_t n) {
  if (ec && ec != net::error::eof) return closeConn(c);
  if (ec) {
    c->reader->FeedEOF();
  } else {
    c->have += n;
    if (!c->gotBytes) {
      c->gotBytes = true;
      if (c->phase == Phase::Idle) {
        c->phase = Phase::Header;
        armTimer(c, Clock::now() + options.HeaderTimeout);
      }
    }
  }
  process(c);
}

void ServerCore::process(const std::shared_ptr<Conn>& c) {
  RequestReader& r = *c->reader;
  if (c->have > 0 && r.state() != RequestReader::State::Failed) {
    std::size_t used = r.Feed(std::string_view(c->buf.data(), c->have));
    if (used > 0) {
      std::memmove(c->buf.data(), c->buf.data() + used, c->have - used);
      c->have -= used;
    }
  }
  switch (r.state()) {
    case RequestReader::State::NeedMore:
      return readMore(c);
    case RequestReader::State::Header:
      if (c->phase != Phase::Body) {
        c->phase = Phase::Body;
        armTimer(c, Clock::now() + options.IdleTimeout);
      }
      return readMore(c);
    case RequestReader::State::Done:
      return dispatch(c);
    case RequestReader::State::Failed:
      if (r.FailureStatus() != 0 && !c->wasCut()) replyPlain(c->fd, r.FailureStatus(), statusText(r.FailureStatus()));
      return closeConn(c);
  }
}

void ServerCore::dispatch(const std::shared_ptr<Conn>& c) {
  stopTimer(*c);
  c->phase = Phase::Serving;
  auto req = std::make_shared<Request>(std::move(c->reader->request()));
  const bool keepAlive = c->reader->keepAlive() && !closing.load();
  c->reader.reset();
  req->Connection = c->info;
  // Not derived from a server-wide context: a long-lived parent would keep
  // a trace of every request it ever had. Cutting the connection (a forced
  // shutdown cuts them all) ends it instead.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  req->Context = ctx;
  {
    base::MutexLock lock(c->mu);
    c->cancelRequest = cancel;
    if (c->cut) cancel();
  }
  armWatch(c);
  pool.submit([this, c, req, keepAlive, cancel = cancel] { serve(c, req, keepAlive, cancel); });
}

void ServerCore::serve(const std::shared_ptr<Conn>& c, const std::shared_ptr<Request>& req, bool keepAlive,
                       const base::CancelFunc& cancel) {
  bool again = false;
  if (!c->wasCut()) {
    Response res(*c, options, *req, keepAlive, closing);
    try {
      handler->ServeHTTP(res, *req);
    } catch (...) {
      // A handler that throws ends its connection; whatever it sent stays sent.
      keepAlive = false;
      res.abandon();
    }
    again = res.finish() && keepAlive;
  }
  {
    base::MutexLock lock(c->mu);
    c->cancelRequest = nullptr;
  }
  cancel();
  net::post(io, [this, c, again] { afterHandler(c, again); });
}

void ServerCore::afterHandler(const std::shared_ptr<Conn>& c, bool again) {
  ++c->watchGeneration;
  c->watch.cancel();
  if (!again || closing.load() || c->wasCut()) return closeConn(c);
  c->first = false;
  startRequest(c);
}

void ServerCore::armWatch(const std::shared_ptr<Conn>& c) {
  const std::uint64_t generation = ++c->watchGeneration;
  c->watch.expires_after(options.WatchdogInterval);
  c->watch.async_wait([this, c, generation](const boost::system::error_code& ec) {
    if (ec || generation != c->watchGeneration) return;
    // A client that hung up ends its request's context.
    pollfd p{c->fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      base::MutexLock lock(c->mu);
      if (c->cancelRequest) c->cancelRequest();
      return;
    }
    armWatch(c);
  });
}

void ServerCore::closeConn(const std::shared_ptr<Conn>& c) {
  stopTimer(*c);
  ++c->watchGeneration;
  c->watch.cancel();
  {
    base::MutexLock lock(c->mu);
    c->closed = true;
  }
  boost::system::error_code ignored;
  c->sock.shutdown(tcp::socket::shutdown_both, ignored);
  c->sock.close(ignored);
  conns.erase(c);
  {
    base::MutexLock lock(mu);
    --active;
  }
  cv.NotifyAll();
  if (acceptPaused && !closing.load()) {
    acceptPaused = false;
    doAccept();
  }
}

void ServerCore::closeIdle() {
  boost::system::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  if (acceptRetry) acceptRetry->cancel();
  for (const auto& c : conns) {
    const bool waiting = c->phase == Phase::Idle || (c->phase == Phase::Header && !c->gotBytes);
    if (waiting) c->cutNow();
  }
}

void ServerCore::cutAll() {
  for (const auto& c : conns) c->cutNow();
}

Server::Server(std::shared_ptr<Handler> handler, Options options) : core_(std::make_shared<ServerCore>()) {
  core_->handler = std::move(handler);
  if (options.MaxConnections == 0) options.MaxConnections = 1;
  if (options.MaxWorkers == 0) options.MaxWorkers = 1;
  if (options.WatchdogInterval <= std::chrono::milliseconds(0)) options.WatchdogInterval = std::chrono::milliseconds(100);
  core_->bufferBytes = std::max<std::size_t>(options.MaxHeaderBytes + 1024, 8192);
  core_->options = std::move(options);
  core_->pool.start(core_->options.MaxWorkers);
}

Server::~Server() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  (void)Shutdown(ctx);
  cancel();
}

base::Status Server::Serve(std::unique_ptr<Listener> listener) {
  if (!listener) return base::NewError("http: no listener");
  auto& c = *core_;
  base::MutexLock lock(c.mu);
  if (c.serving || c.stopped) return base::NewError("http: Server closed");
  boost::system::error_code ec;
  c.acceptor.emplace(c.io);
  const tcp protocol = listener->Address().IPv6 ? tcp::v6() : tcp::v4();
  c.acceptor->assign(protocol, listener->fd_, ec);
  if (ec) return base::Errorf("http: %s", ec.message());
  listener->fd_ = -1;  // the acceptor owns the descriptor now
  c.acceptor->non_blocking(true, ec);
  c.listener = std::move(listener);
  c.acceptRetry.emplace(c.io);
  c.work.emplace(c.io.get_executor());
  c.serving = true;
  net::post(c.io, [core = &c] { core->doAccept(); });
  c.ioThread = std::thread([core = &c] { core->io.run(); });
  return base::Ok();
}

base::Status Server::Shutdown(const base::Context& ctx) {
  auto& c = *core_;
  {
    base::MutexLock lock(c.mu);
    if (c.stopped) return base::Ok();
    c.stopped = true;
    c.closing = true;
    if (!c.serving) return base::Ok();
  }
  net::post(c.io, [core = &c] { core->closeIdle(); });

  base::Status result;
  {
    base::MutexLock lock(c.mu);
    while (c.active > 0 && !ctx.Done()) c.cv.WaitFor(c.mu, std::chrono::milliseconds(20));
    if (c.active > 0) {
      result = ctx.Err();
      lock.Unlock();
      net::post(c.io, [core = &c] { core->cutAll(); });
      lock.Lock();
      // Cut connections end at their next socket call; wait briefly for them.
      const auto until = Clock::now() + std::chrono::seconds(1);
      while (c.active > 0 && c.cv.WaitUntil(c.mu, until)) {
      }
    }
  }
  // Handlers return once their contexts have ended; then nothing is left to
  // run on the I/O thread.
  c.pool.stop();
  c.work.reset();
  c.io.stop();
  if (c.ioThread.joinable()) c.ioThread.join();
  c.conns.clear();
  c.acceptor.reset();
  c.listener.reset();
  return result;
}

}  // namespace zelvane::httpserver
