#include "httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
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
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/buffer_pool.h"
#include "base/bytes.h"
#include "base/format.h"
#include "base/large_buffer.h"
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

// The largest plaintext of one TLS record.
constexpr std::size_t kTLSRecordBytes = 16384;

// Where a response's writer collects the records of one write before they
// go to the socket together: one send for several records instead of one
// for each. Set on the writer's own thread for its connection's descriptor
// while it writes; OpenSSL's writes on any other thread or descriptor go
// straight to the socket. It holds ciphertext only.
struct RecordGather {
  int fd = -1;
  char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t used = 0;
};
thread_local RecordGather* tGather = nullptr;
// Up to sixteen records of one response write go out in one send: a
// 256 KiB write of a media copy leaves in one. Room for a record's framing
// and tag comes with each.
constexpr std::size_t kGatherRecords = 16;
constexpr std::size_t kGatherBytes = kGatherRecords * (kTLSRecordBytes + 256);

// Gathering buffers between writes. Workers live until the server stops,
// so none keeps one of its own: a write takes one and gives it back, and
// a few idle ones are kept so that busy workers reuse warm memory instead
// of asking the kernel for more at every write. They hold ciphertext only,
// so nothing is wiped.
constexpr std::size_t kKeptGatherBuffers = 16;

base::BufferPool& gatherBuffers() {
  static base::BufferPool* pool = new base::BufferPool(kKeptGatherBuffers, kKeptGatherBuffers * kGatherBytes,
                                                       base::BufferPool::Contents::nothingSecret);
  return *pool;
}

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
  Classify,   // a split listener's connection before its first byte
  Handshake,  // a TLS handshake
  Idle,      // kept alive, no byte of the next request yet
  Header,    // reading a request head
  Body,      // reading a request body
  Serving,   // queued for a worker or running its handler
};

// Handler threads: started on demand up to the bound, kept until Stop.
// Handing a task over never waits on another thread: each task posts a
// semaphore that one idle worker waits on. (A condition variable's signal
// can wait, inside the C library, for workers woken before to be given a
// core, so on a busy machine the I/O thread, and every connection it
// reads, stood still behind the scheduling of other threads.) Workers are
// started one at a time by a thread of the pool's own, only while tasks
// wait that no idle worker will take, never by the I/O thread nor under
// the pool's lock: starting a thread takes the process's memory map for
// writing and can take milliseconds, and a burst of short requests, which
// the running workers clear in moments, must not start one thread each.
class WorkerPool {
public:
  WorkerPool() {
    ::sem_init(&tasks_, 0, 0);
    ::sem_init(&startWake_, 0, 0);
  }
  ~WorkerPool() {
    ::sem_destroy(&tasks_);
    ::sem_destroy(&startWake_);
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void start(std::size_t bound) { bound_ = bound; }

  void submit(std::function<void()> task) EXCLUDES(mu_) {
    bool wantMore = false;
    {
      base::MutexLock lock(mu_);
      // The I/O thread may still hand over work while the server stops; it
      // is dropped, since no thread may start once stop has taken the
      // workers.
      if (stopping_) return;
      queue_.push_back(std::move(task));
      if (needsWorker() && !starter_.joinable()) {
        try {
          starter_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "http-starter");
            startWorkers();
          });
        } catch (const std::system_error&) {
          // No new thread now: the task waits for a running one.
        }
      }
      wantMore = needsWorker() && starter_.joinable();
    }
    ::sem_post(&tasks_);
    if (wantMore) ::sem_post(&startWake_);
  }

  // A worker may wait a moment for more work of its own: nothing is queued
  // and a new task would find a worker idle or one yet to start.
  bool hasRoom() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return queue_.empty() && (idle_ + starting_ > 0 || running_ < bound_);
  }

  // Runs what is queued, then waits for every worker to end until `until`:
  // true when all did (and are joined); the rest are left to join().
  bool stop(Clock::time_point until) EXCLUDES(mu_) {
    std::size_t workers = 0;
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
      workers = running_;
    }
    // One wake-up for each worker, which ends once the queue is empty.
    for (std::size_t i = 0; i < workers; ++i) ::sem_post(&tasks_);
    ::sem_post(&startWake_);
    // A task queued with no worker to take it still gets one; once the
    // starter has ended, no thread is added.
    joinStarter();
    {
      base::MutexLock lock(mu_);
      if (until == Clock::time_point::max()) {
        while (running_ > 0) ended_.Wait(mu_);
      }
      while (running_ > 0 && ended_.WaitUntil(mu_, until)) {
      }
      if (running_ > 0) return false;
    }
    join();
    return true;
  }

  // Waits for every worker, however long their handlers take.
  void join() EXCLUDES(mu_) {
    joinStarter();
    std::vector<std::thread> threads;
    {
      base::MutexLock lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

private:
  static void wait(sem_t* s) {
    while (::sem_wait(s) != 0 && errno == EINTR) {
    }
  }

  // Queued tasks beyond the idle workers and the one being started, with
  // room under the bound.
  bool needsWorker() REQUIRES(mu_) { return queue_.size() > idle_ + starting_ && running_ < bound_; }

  // The starter: a worker whenever one is needed, each started with the
  // lock let go, until the pool stops and none is.
  void startWorkers() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    for (;;) {
      while (!stopping_ && !needsWorker()) {
        lock.Unlock();
        wait(&startWake_);
        lock.Lock();
      }
      if (!needsWorker()) return;
      ++starting_;
      ++running_;
      lock.Unlock();
      std::thread t;
      try {
        t = std::thread([this] {
          pthread_setname_np(pthread_self(), "http-worker");
          run();
        });
      } catch (const std::system_error&) {
        // No new thread now: the task waits for a running one.
      }
      lock.Lock();
      if (t.joinable()) {
        threads_.push_back(std::move(t));
        // Started after stop counted its wake-ups: one of its own, so it
        // cannot wait for a task that another worker took.
        if (stopping_) ::sem_post(&tasks_);
        continue;
      }
      --starting_;
      --running_;
      ended_.NotifyAll();
      if (stopping_) return;
      // Tried again at the next task.
      lock.Unlock();
      wait(&startWake_);
      lock.Lock();
    }
  }

  void joinStarter() EXCLUDES(mu_) {
    std::thread starter;
    {
      base::MutexLock lock(mu_);
      if (!stopping_) return;  // it runs until stop
      starter.swap(starter_);
    }
    if (starter.joinable()) starter.join();
  }

  void run() EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      --starting_;
    }
    for (;;) {
      {
        base::MutexLock lock(mu_);
        if (stopping_ && queue_.empty()) {
          --running_;
          ended_.NotifyAll();
          return;
        }
        ++idle_;
      }
      wait(&tasks_);
      std::function<void()> task;
      {
        base::MutexLock lock(mu_);
        --idle_;
        // Empty only after a stop's wake-up: a task is queued before its
        // post, and each task taken follows a wait of its own.
        if (queue_.empty()) continue;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  base::Mutex mu_;
  sem_t tasks_;      // posted once for each task, and once for each worker at stop
  sem_t startWake_;  // a worker may be needed, or the pool stops
  base::CondVar ended_;  // a worker ended
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::thread starter_ GUARDED_BY(mu_);
  // Set by start, before the first submit.
  std::size_t bound_ = 1;
  std::size_t starting_ GUARDED_BY(mu_) = 0;  // started, not yet running
  std::size_t idle_ GUARDED_BY(mu_) = 0;      // waiting for a task, or woken and not yet holding one
  std::size_t running_ GUARDED_BY(mu_) = 0;   // workers started and not yet ended
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace

namespace detail {

struct Conn;

// One of the server's I/O threads and what only it touches: its
// connections and the sweep that checks the ones being served for a client
// that hung up.
struct IOThread {
  IOThread() : sweep(io) {}
  // Declared first so that it goes last: sockets and timers use it.
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  net::steady_timer sweep;
  bool sweeping = false;
  std::size_t serving = 0;  // connections in Phase::Serving
};

// One accepted connection. Its I/O thread owns the socket, the buffer, the
// timer and the phase; while a handler runs, its worker writes to the
// descriptor and nothing else reads from it.
//
// Over TLS, one thread at a time works on the connection's SSL (and its
// buffer): the I/O thread during the handshake and while reading heads and
// bodies, the worker while its handler runs and while it waits for the
// next request. The hand-overs go through the pool's and the I/O thread's
// queues, which order the two. OpenSSL's error queue is per
// thread, so every SSL call clears it first and reads SSL_get_error at
// once on the same thread.
struct Conn {
  Conn(IOThread& t, tcp::socket s) : home(t), sock(std::move(s)), timer(t.io) { fd = sock.native_handle(); }
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  IOThread& home;
  tcp::socket sock;
  int fd = -1;
  // The header, idle or body limit: the connection is cut once `deadline`
  // passes. The timer is moved only when the deadline comes before its
  // pending wait; a wait that fires early waits again for the deadline, so
  // a kept-alive connection costs no timer operation per request.
  net::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point timerAt = Clock::time_point::max();  // the pending wait's end
  ConnectionInfo info;
  Clock::time_point acceptedAt;
  Phase phase = Phase::Header;
  bool first = true;      // no request served yet
  bool gotBytes = false;  // a byte of the current request arrived
  std::vector<char> buf;
  std::size_t have = 0;
  std::unique_ptr<RequestReader> reader;
  // The end of the current request's head-and-body limit.
  Clock::time_point readDeadline = Clock::time_point::max();

  std::shared_ptr<const TLSConfig> tls;  // set for a split listener's connection
  SSL* ssl = nullptr;                    // once classified as TLS
  bool tlsBroken = false;                // a fatal TLS error: say nothing more
  bool cleanEnd = false;                 // ends after a complete answer: close_notify
  bool closedByIO = false;               // closeConn ran

  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;  // the socket is closed (or about to be)
  bool cut GUARDED_BY(mu) = false;
  base::CancelFunc cancelRequest GUARDED_BY(mu);
  bool hungUp GUARDED_BY(mu) = false;  // the sweep found the client gone while serving
  // The current answer's last byte is handed to the socket (marked just
  // before the send, so no client can have read it earlier): a hang-up from
  // then on is the client's ordinary end after reading it, not a departure
  // mid-answer, and leaves the request's context alone.
  bool answered GUARDED_BY(mu) = false;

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
  void markAnswered() EXCLUDES(mu) {
    base::MutexLock lock(mu);
    answered = true;
  }
};

// One listening socket of the server.
struct ListenerState {
  ListenerState(net::io_context& io, std::shared_ptr<const TLSConfig> t) : acceptor(io), retry(io), tls(std::move(t)) {}
  // The listeners live on the first I/O thread; only it touches these.
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::shared_ptr<const TLSConfig> tls;  // null: plain HTTP only
  Endpoint address;
  bool paused = false;  // at the connection bound
  bool failed = false;
};

// Connections are spread over several I/O threads, each with its own
// context: TLS records, reads and handshakes of many connections run at
// once. The listeners accept on the first one and hand each connection to
// the next thread in turn, which keeps it to its end.
struct ServerCore {
  // Declared first so that they go last: sockets and timers below use them.
  std::vector<std::unique_ptr<IOThread>> ioThreads;
  WorkerPool pool;
  // Plain connections' handlers, when Options::MaxPlainWorkers asks for a
  // pool of their own.
  WorkerPool plainPool;
  // Short requests' handlers once every one of pool's is busy, when
  // Options::ReservedShortWorkers asks for them.
  WorkerPool shortPool;
  std::shared_ptr<Handler> handler;
  Options options;
  std::size_t bufferBytes = 0;

  // The first I/O thread only (and Shutdown once the threads have ended).
  std::vector<std::shared_ptr<ListenerState>> listeners;
  std::size_t nextThread = 0;

  base::Mutex mu;
  base::CondVar cv;
  bool serving GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  bool listenersClosed GUARDED_BY(mu) = false;
  std::size_t active GUARDED_BY(mu) = 0;  // open connections, counted from the accept
  bool listenersPaused GUARDED_BY(mu) = false;  // a listener waits for a free slot
  std::atomic<bool> closing{false};

  IOThread& acceptThread() { return *ioThreads.front(); }

  base::Status addListener(int fd, Endpoint address, std::shared_ptr<const TLSConfig> tls) EXCLUDES(mu);

  // All of these run on the I/O thread.
  void doAccept(const std::shared_ptr<ListenerState>& ls);
  void acceptReady(const std::shared_ptr<ListenerState>& ls);
  void listenerFailed(ListenerState& ls, const base::Error& err);
  bool reserve() EXCLUDES(mu);
  void release() EXCLUDES(mu);
  void resumeListeners();
  void addConn(IOThread& t, std::shared_ptr<const TLSConfig> tls, int fd, bool IPv6, Clock::time_point acceptedAt);
  void startConn(const std::shared_ptr<Conn>& c);
  void classify(const std::shared_ptr<Conn>& c);
  void handshake(const std::shared_ptr<Conn>& c);
  void headStarted(const std::shared_ptr<Conn>& c, Clock::time_point from);
  void tlsRead(const std::shared_ptr<Conn>& c);
  void awaitSocket(const std::shared_ptr<Conn>& c, tcp::socket::wait_type what,
                   void (ServerCore::*next)(const std::shared_ptr<Conn>&));
  void replyPlain(Conn& c, int status);
  void startRequest(const std::shared_ptr<Conn>& c);
  void readMore(const std::shared_ptr<Conn>& c);
  void onRead(const std::shared_ptr<Conn>& c, const boost::system::error_code& ec, std::size_t n);
  void process(const std::shared_ptr<Conn>& c);
  void dispatch(const std::shared_ptr<Conn>& c);
  WorkerPool& poolFor(const Conn& c) {
    return options.MaxPlainWorkers > 0 && !c.info.TLS ? plainPool : pool;
  }
  // A request the main pool cannot start at once goes to the reserve,
  // unless it may be held for long.
  bool takesReserve(const Conn& c, const Request& r) {
    if (options.ReservedShortWorkers == 0 || &poolFor(c) != &pool || pool.hasRoom()) return false;
    return !(options.LongRequest && options.LongRequest(r));
  }
  void afterHandler(const std::shared_ptr<Conn>& c, bool again, bool complete);
  void armTimer(const std::shared_ptr<Conn>& c, Clock::time_point deadline);
  void waitTimer(const std::shared_ptr<Conn>& c, Clock::time_point at);
  void stopTimer(Conn& c);
  void startSweep(IOThread& t);
  void sweepServing(IOThread& t);
  void closeConn(const std::shared_ptr<Conn>& c);
  void closeIdle(IOThread& t);
  void cutAll(IOThread& t);

  // A complete request on its way to a handler.
  struct Pending {
    std::shared_ptr<Request> req;
    bool keepAlive = false;
    base::CancelFunc cancel;
  };
  Pending takeRequest(const std::shared_ptr<Conn>& c, RequestReader& reader);

  // On a worker.
  enum class Next { Serve, Wait, Close };
  // How long a worker waits for the next request on a connection it served.
  static constexpr int kLingerMillis = 2;
  void serve(const std::shared_ptr<Conn>& c, Pending p, bool reserved);
  Next nextRequest(const std::shared_ptr<Conn>& c, Pending& out);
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
      if (!head.empty() && (head_ || !statusAllowsBody(status_) || contentLength_ == 0)) conn_.markAnswered();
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
    if (contentLength_ >= 0 && written_ + static_cast<std::int64_t>(n) == contentLength_) conn_.markAnswered();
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
    complete_ = true;
    return keepAlive_;
  }

  // The whole answer went out: the connection may end in an orderly way.
  bool complete() const { return complete_; }

private:
  // Writes every part; a write that makes no progress waits for the socket
  // and is cut once its limit has passed.
  bool send(std::vector<iovec> parts) {
    if (conn_.ssl != nullptr) return sendTLS(parts);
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

  // The parts leave as one stream of full records, one record per
  // SSL_write_ex: head, framing and data share records, and a record that spans
  // parts is gathered in a small buffer while the others are encrypted
  // straight from the caller's bytes. The records themselves are collected
  // (RecordGather) and sent a buffer at a time, the last one as soon as the
  // write's last record is in it, so the kernel takes a few large sends per
  // write instead of one per record; partial writes are on, so the stall
  // limits apply between sends, as for a plain socket. A write may want to
  // read first (a key update): what is gathered goes out before it waits.
  bool sendTLS(const std::vector<iovec>& parts) {
    std::size_t len = 0;
    for (const auto& part : parts) len += part.iov_len;
    std::array<char, kTLSRecordBytes> spanning;
    struct Scope {
      explicit Scope(RecordGather* g) : buffer(gatherBuffers().Take(kGatherBytes)) {
        g->data = reinterpret_cast<char*>(buffer.data());
        tGather = g;
      }
      ~Scope() {
        tGather = nullptr;
        gatherBuffers().Give(std::move(buffer));
      }
      Scope(const Scope&) = delete;
      Scope& operator=(const Scope&) = delete;
      base::LargeBuffer buffer;
    };
    RecordGather gather{conn_.fd, nullptr, kGatherBytes, 0};
    Scope scope(&gather);
    std::size_t off = 0;   // in the whole stream
    std::size_t part = 0;  // the part holding byte `off`
    std::size_t partStart = 0;
    auto lastProgress = Clock::now();
    while (off < len) {
      while (off - partStart >= parts[part].iov_len) partStart += parts[part++].iov_len;
      // A call covers the rest of the part, of which OpenSSL writes one
      // record (partial writes), so its write buffer is kept until the
      // part's last record instead of being released after each one.
      std::size_t want = parts[part].iov_len - (off - partStart);
      const char* data = static_cast<const char*>(parts[part].iov_base) + (off - partStart);
      if (want < std::min(kTLSRecordBytes, len - off)) {
        want = std::min(kTLSRecordBytes, len - off);
        // The same bytes are gathered again on a retry, which the
        // moving-buffer mode allows.
        std::size_t at = 0, p = part, inPart = off - partStart;
        while (at < want) {
          const std::size_t take = std::min(want - at, parts[p].iov_len - inPart);
          std::memcpy(spanning.data() + at, static_cast<const char*>(parts[p].iov_base) + inPart, take);
          at += take;
          ++p;
          inPart = 0;
        }
        data = spanning.data();
      }
      std::size_t n = 0;
      ERR_clear_error();
      const int rc = SSL_write_ex(conn_.ssl, data, want, &n);
      const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(conn_.ssl, rc);
      if (rc == 1) {
        off += n;
        continue;
      }
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        // A full gather asks for room the same way a full socket does.
        if (gather.used > 0) {
          if (!sendGathered(gather, true, lastProgress)) return false;
          continue;
        }
        if (waitWritable(lastProgress, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) continue;
        return failWith(EPIPE);
      }
      conn_.tlsBroken = true;
      return failWith(err == SSL_ERROR_SYSCALL && errno != 0 ? errno : EPIPE);
    }
    return gather.used == 0 || sendGathered(gather, false, lastProgress);
  }

  // Sends the gathered records; more: further records of the same write
  // follow, so the kernel may hold a part segment back for them.
  bool sendGathered(RecordGather& g, bool more, Clock::time_point& lastProgress) {
    std::size_t sent = 0;
    while (sent < g.used) {
      const ssize_t n = ::send(g.fd, g.data + sent, g.used - sent, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        lastProgress = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      const bool full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      const int why = full || n == 0 ? EPIPE : errno;
      if (full && waitWritable(lastProgress)) continue;
      // Records OpenSSL counts as sent are lost: the TLS can no longer end
      // in order.
      conn_.tlsBroken = true;
      return failWith(why);
    }
    g.used = 0;
    return true;
  }

  bool waitWritable(Clock::time_point lastProgress, short events = POLLOUT) {
    const int interval = static_cast<int>(options_.WatchdogInterval.count());
    for (;;) {
      pollfd p{conn_.fd, events, 0};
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
    if (options_.AddDate) {
      if (!headers_.Has("Date")) {
        headers_.Set("Date", HTTPDate(std::chrono::system_clock::now()));
      } else if (headers_.Get("Date").empty()) {
        headers_.Del("Date");
      }
    }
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
  bool complete_ = false;
  int errno_ = 0;
  std::int64_t contentLength_ = -1;
  std::int64_t written_ = 0;
};

std::string_view statusText(int status) {
  switch (status) {
    case 413: return "413 Request Entity Too Large";
    case 431: return "431 Request Header Fields Too Large";
    default: return "400 Bad Request";
  }
}

std::string plainAnswer(int status) {
  std::string body = std::string(statusText(status)) + "\n";
  std::string out = base::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: %d\r\nConnection: close\r\n\r\n",
      status, reasonOf(status), body.size());
  out += body;
  return out;
}

}  // namespace

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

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

namespace {

// ALPN as the server speaks it: "http/1.1" or nothing. The client's list is
// scanned here, since SSL_select_next_proto answers even when the lists
// share nothing.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static constexpr unsigned char kHTTP11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned int i = 0;
  while (i < inlen) {
    const unsigned int len = in[i++];
    if (len > inlen - i) break;
    if (len == sizeof kHTTP11 && std::memcmp(in + i, kHTTP11, sizeof kHTTP11) == 0) {
      *out = in + i;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += len;
  }
  // Sends the no_application_protocol alert.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The socket under a connection's TLS: send(2) with MSG_NOSIGNAL, so a
// record written to a client that has gone away fails with EPIPE instead
// of raising SIGPIPE in a process that left the signal at its default
// (OpenSSL's own socket BIO writes with write(2)). The descriptor stays the
// connection's own.
// While a response's writer gathers, a record is added to its buffer; one
// that does not fit asks for a retry, which the writer answers by sending
// what it gathered first.
int socketWrite(BIO* b, const char* data, std::size_t len, std::size_t* written) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  if (RecordGather* g = tGather; g != nullptr && g->fd == fd) {
    if (len <= g->capacity - g->used) {
      std::memcpy(g->data + g->used, data, len);
      g->used += len;
      *written = len;
      return 1;
    }
    if (g->used > 0) {
      BIO_set_retry_write(b);
      return 0;
    }
  }
  ssize_t n;
  do {
    n = ::send(fd, data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
  return 0;
}

int socketRead(BIO* b, char* data, std::size_t len, std::size_t* read) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  ssize_t n;
  do {
    n = ::recv(fd, data, len, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *read = static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0) {
    // What BIO_eof reports: the peer's end of stream, which
    // SSL_OP_IGNORE_UNEXPECTED_EOF turns into an ordinary end.
    BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_read(b);
  }
  return 0;
}

long socketCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD: {
      const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
      if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    default:
      return 0;
  }
}

int socketCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "zelvane socket");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, socketWrite);
    BIO_meth_set_read_ex(m, socketRead);
    BIO_meth_set_ctrl(m, socketCtrl);
    BIO_meth_set_create(m, socketCreate);
    return m;
  }();
  return method;
}

base::Error tlsError(const char* what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char text[256] = {};
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  return base::Errorf("http: TLS %s: %s", what, e != 0 ? text : "failed");
}

}  // namespace

base::Result<std::shared_ptr<const TLSConfig>> TLSConfig::New(base::ByteView certificateDER,
                                                              base::ByteView privateKeyPKCS8) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return tlsError("context");
  std::shared_ptr<const TLSConfig> config(new TLSConfig(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // TLS 1.2 offers forward-secret AEAD suites only (the key is P-256, so
  // ECDHE-ECDSA); TLS 1.3's suites are all of that kind and stay as they are.
  if (SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                   "ECDHE-ECDSA-CHACHA20-POLY1305") != 1) {
    return tlsError("cipher list");
  }
  // No renegotiation; plaintext buffers wiped once used; a client's EOF
  // without close_notify ends the connection like any end of stream.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CLEANSE_PLAINTEXT | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes with a buffer that may move between retries, so a
  // worker's write waits on the socket between records; idle connections
  // give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // A record's header and body come in one read, not two. What is read
  // ahead stays in the SSL: every read asks it before the socket.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(certificateDER.size()), certificateDER.data()) != 1) {
    return tlsError("certificate");
  }
  const unsigned char* p = privateKeyPKCS8.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(privateKeyPKCS8.size()));
  if (key == nullptr) return tlsError("private key");
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) return tlsError("private key");
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
  return config;
}

TLSConfig::~TLSConfig() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

void ServerCore::doAccept(const std::shared_ptr<ListenerState>& ls) {
  ls->acceptor.async_wait(tcp::acceptor::wait_read, [this, ls](const boost::system::error_code& ec) {
    if (!ec) return acceptReady(ls);
    if (ec != net::error::operation_aborted && !closing.load()) {
      listenerFailed(*ls, base::Errorf("http: accept %s: %s", ls->address.Text(), ec.message()));
    }
  });
}

// Takes a slot for a connection about to be accepted; false at the bound,
// which marks the listeners paused until a slot frees up.
bool ServerCore::reserve() {
  base::MutexLock lock(mu);
  if (active >= options.MaxConnections) {
    listenersPaused = true;
    return false;
  }
  ++active;
  return true;
}

// Gives a slot back, from any I/O thread; paused listeners accept again.
void ServerCore::release() {
  bool resume;
  {
    base::MutexLock lock(mu);
    --active;
    resume = listenersPaused;
    listenersPaused = false;
  }
  cv.NotifyAll();
  if (resume && !closing.load()) net::post(acceptThread().io, [this] { resumeListeners(); });
}

void ServerCore::resumeListeners() {
  if (closing.load()) return;
  for (const auto& ls : listeners) {
    if (ls->paused && !ls->failed) {
      ls->paused = false;
      doAccept(ls);
    }
  }
}

// Takes every connection waiting in the backlog, up to the bound. The
// descriptors are close-on-exec from the start: children may be spawned on
// other threads at any moment.
void ServerCore::acceptReady(const std::shared_ptr<ListenerState>& ls) {
  if (closing.load() || ls->failed) return;
  const int lfd = ls->acceptor.native_handle();
  for (;;) {
    if (!reserve()) {
      ls->paused = true;  // the rest wait in the backlog until one closes
      return;
    }
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int e = errno;
      release();
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return doAccept(ls);
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: try again shortly, not in a loop.
        ls->retry.expires_after(std::chrono::milliseconds(100));
        ls->retry.async_wait([this, ls](const boost::system::error_code& wec) {
          if (!wec && !closing.load()) doAccept(ls);
        });
        return;
      }
      return listenerFailed(*ls, base::Errorf("http: accept %s: %w", ls->address.Text(), base::SyscallErr("accept4", e)));
    }
    const auto acceptedAt = Clock::now();
    IOThread& t = *ioThreads[nextThread++ % ioThreads.size()];
    if (&t == &acceptThread()) {
      addConn(t, ls->tls, fd, ls->address.IPv6, acceptedAt);
      continue;
    }
    // The descriptor travels to its thread in an owner that closes it (and
    // gives its slot back) should the thread never run the hand-over.
    struct Handed {
      Handed(ServerCore* c, int f) : core(c), fd(f) {}
      Handed(const Handed&) = delete;
      Handed& operator=(const Handed&) = delete;
      ServerCore* core;
      int fd;
      ~Handed() {
        if (fd >= 0) {
          ::close(fd);
          core->release();
        }
      }
    };
    auto handed = std::make_shared<Handed>(this, fd);
    net::post(t.io, [this, &t, handed, tls = ls->tls, IPv6 = ls->address.IPv6, acceptedAt] {
      const int fd = std::exchange(handed->fd, -1);
      addConn(t, tls, fd, IPv6, acceptedAt);
    });
  }
}

void ServerCore::listenerFailed(ListenerState& ls, const base::Error& err) {
  if (ls.failed) return;
  ls.failed = true;
  boost::system::error_code ignored;
  ls.acceptor.close(ignored);
  if (!options.ListenerFailed) return;
  try {
    options.ListenerFailed(ls.address, err);
  } catch (...) {
    // The report is all the layer owes; a throwing callback changes nothing.
  }
}

// On the connection's own I/O thread; its slot is already counted.
void ServerCore::addConn(IOThread& t, std::shared_ptr<const TLSConfig> tls, int fd, bool IPv6,
                         Clock::time_point acceptedAt) {
  boost::system::error_code ec;
  tcp::socket sock(t.io);
  sock.assign(IPv6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return release();
  }
  sock.set_option(tcp::no_delay(true), ec);
  sock.non_blocking(true, ec);
  auto c = std::make_shared<Conn>(t, std::move(sock));
  c->acceptedAt = acceptedAt;
  c->info = connectionInfo(c->fd);
  c->tls = std::move(tls);
  t.conns.insert(c);
  // A connection handed over while the server began to stop: this
  // thread's idle connections were closed already.
  if (closing.load()) return closeConn(c);
  startConn(c);
}

void ServerCore::startConn(const std::shared_ptr<Conn>& c) {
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
  if (c->tls) {
    // Each connection waits for its own first byte on its own timer, so a
    // silent client holds back no one.
    c->phase = Phase::Classify;
    armTimer(c, c->acceptedAt + options.ClassifyTimeout);
    return classify(c);
  }
  // A new connection owes its first request head within the header limit,
  // counted from the accept: one that sends nothing is gone in seconds.
  headStarted(c, c->acceptedAt);
  startRequest(c);
}

void ServerCore::awaitSocket(const std::shared_ptr<Conn>& c, tcp::socket::wait_type what,
                             void (ServerCore::*next)(const std::shared_ptr<Conn>&)) {
  c->sock.async_wait(what, [this, c, next](const boost::system::error_code& ec) {
    if (ec) return closeConn(c);
    (this->*next)(c);
  });
}

// The first byte is peeked, not read, so the TLS side gets it intact.
void ServerCore::classify(const std::shared_ptr<Conn>& c) {
  unsigned char first = 0;
  ssize_t n;
  do {
    n = ::recv(c->fd, &first, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return awaitSocket(c, tcp::socket::wait_read, &ServerCore::classify);
  }
  if (n != 1) return closeConn(c);
  if (first == 0x16) {
    c->phase = Phase::Handshake;
    armTimer(c, Clock::now() + options.HandshakeTimeout);
    ERR_clear_error();
    c->ssl = SSL_new(static_cast<SSL_CTX*>(const_cast<void*>(c->tls->native())));
    BIO* bio = c->ssl != nullptr && socketMethod() != nullptr ? BIO_new(socketMethod()) : nullptr;
    if (bio == nullptr) {
      ERR_clear_error();
      c->tlsBroken = true;
      return closeConn(c);
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(c->fd)));
    SSL_set_bio(c->ssl, bio, bio);  // one reference, for both directions
    SSL_set_accept_state(c->ssl);
    return handshake(c);
  }
  if (first >= 'A' && first <= 'Z') {
    headStarted(c, Clock::now());
    return startRequest(c);
  }
  closeConn(c);
}

void ServerCore::handshake(const std::shared_ptr<Conn>& c) {
  ERR_clear_error();
  const int rc = SSL_do_handshake(c->ssl);
  const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, rc);
  if (rc == 1) {
    c->info.TLS = true;
    headStarted(c, Clock::now());
    return startRequest(c);
  }
  if (err == SSL_ERROR_WANT_READ) return awaitSocket(c, tcp::socket::wait_read, &ServerCore::handshake);
  if (err == SSL_ERROR_WANT_WRITE) return awaitSocket(c, tcp::socket::wait_write, &ServerCore::handshake);
  ERR_clear_error();
  c->tlsBroken = true;
  closeConn(c);
}

// The head (and body) limits of a request whose first byte is due or
// arrived at from.
void ServerCore::headStarted(const std::shared_ptr<Conn>& c, Clock::time_point from) {
  c->phase = Phase::Header;
  c->readDeadline = options.ReadTimeout.count() > 0 ? from + options.ReadTimeout : Clock::time_point::max();
  armTimer(c, std::min(from + options.HeaderTimeout, c->readDeadline));
}

void ServerCore::armTimer(const std::shared_ptr<Conn>& c, Clock::time_point deadline) {
  c->deadline = deadline;
  if (deadline < c->timerAt) waitTimer(c, deadline);
}

void ServerCore::waitTimer(const std::shared_ptr<Conn>& c, Clock::time_point at) {
  // Moving the expiry ends the pending wait, whose handler sees the abort.
  c->timerAt = at;
  c->timer.expires_at(at);
  c->timer.async_wait([this, c](const boost::system::error_code& ec) {
    if (ec || c->closedByIO) return;
    // This wait fired; one that fired just before a move of the expiry
    // lands here too, and the deadline check below holds for both.
    c->timerAt = Clock::time_point::max();
    if (c->deadline == Clock::time_point::max()) return;
    if (Clock::now() >= c->deadline) return c->cutNow();
    waitTimer(c, c->deadline);
  });
}

// No limit while a handler runs: a pending wait that fires finds none.
void ServerCore::stopTimer(Conn& c) { c.deadline = Clock::time_point::max(); }

void ServerCore::startRequest(const std::shared_ptr<Conn>& c) {
  if (closing.load()) return closeConn(c);
  c->reader = std::make_unique<RequestReader>(options.MaxHeaderBytes, options.MaxBodyBytes, options.PassOversizedBodies);
  c->gotBytes = c->have > 0;
  if (c->first) {
    c->phase = Phase::Header;  // its limits run from the accept, classification or handshake
  } else if (c->gotBytes) {
    headStarted(c, Clock::now());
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
    if (!c->wasCut()) replyPlain(*c, 431);
    return closeConn(c);
  }
  if (c->ssl != nullptr) return tlsRead(c);
  c->sock.async_read_some(net::buffer(c->buf.data() + c->have, c->buf.size() - c->have),
                          [this, c](const boost::system::error_code& ec, std::size_t n) { onRead(c, ec, n); });
}

// Reads what OpenSSL holds before waiting on the descriptor: a pipelined
// request may sit decrypted in its buffer with nothing left on the socket.
void ServerCore::tlsRead(const std::shared_ptr<Conn>& c) {
  std::size_t n = 0;
  ERR_clear_error();
  const int rc = SSL_read_ex(c->ssl, c->buf.data() + c->have, c->buf.size() - c->have, &n);
  const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, rc);
  if (rc == 1) return onRead(c, {}, n);
  if (err == SSL_ERROR_WANT_READ) return awaitSocket(c, tcp::socket::wait_read, &ServerCore::tlsRead);
  // A read may want to write first (a key update's answer).
  if (err == SSL_ERROR_WANT_WRITE) return awaitSocket(c, tcp::socket::wait_write, &ServerCore::tlsRead);
  if (err == SSL_ERROR_ZERO_RETURN) return onRead(c, net::error::eof, 0);
  ERR_clear_error();
  c->tlsBroken = true;
  closeConn(c);
}

void ServerCore::onRead(const std::shared_ptr<Conn>& c, const boost::system::error_code& ec, std::size_t n) {
  if (ec && ec != net::error::eof) return closeConn(c);
  if (ec) {
    c->reader->FeedEOF();
  } else {
    c->have += n;
    if (!c->gotBytes) {
      c->gotBytes = true;
      if (c->phase == Phase::Idle) headStarted(c, Clock::now());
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
      // The consumed bytes' last copy is the tail the move left behind.
      if (options.WipeRequests) base::Wipe(c->buf.data() + c->have, used);
    }
  }
  switch (r.state()) {
    case RequestReader::State::NeedMore:
      return readMore(c);
    case RequestReader::State::Header:
      if (c->phase != Phase::Body) {
        c->phase = Phase::Body;
        armTimer(c, std::min(Clock::now() + options.IdleTimeout, c->readDeadline));
      }
      return readMore(c);
    case RequestReader::State::Done:
      return dispatch(c);
    case RequestReader::State::Failed:
      if (r.FailureStatus() != 0 && !c->wasCut()) replyPlain(*c, r.FailureStatus());
      return closeConn(c);
  }
}

// A bare answer from the layer itself (bad request, header too large),
// small enough for the socket's buffer: one attempt, no waiting. Over TLS
// it goes through the connection's SSL like any answer.
void ServerCore::replyPlain(Conn& c, int status) {
  const std::string out = plainAnswer(status);
  if (c.ssl != nullptr) {
    std::size_t n = 0;
    ERR_clear_error();
    const int rc = SSL_write_ex(c.ssl, out.data(), out.size(), &n);
    const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, rc);
    if (rc == 1 && n == out.size()) {
      c.cleanEnd = true;
    } else if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
      c.tlsBroken = true;
    }
    ERR_clear_error();
    return;
  }
  ssize_t n;
  do {
    n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

ServerCore::Pending ServerCore::takeRequest(const std::shared_ptr<Conn>& c, RequestReader& reader) {
  Pending p;
  p.req = std::make_shared<Request>(std::move(reader.request()));
  p.keepAlive = reader.keepAlive() && !closing.load();
  p.req->Connection = c->info;
  // Not derived from a server-wide context: a long-lived parent would keep
  // a trace of every request it ever had. Cutting the connection (a forced
  // shutdown cuts them all) ends it instead.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  p.req->Context = ctx;
  p.cancel = cancel;
  base::MutexLock lock(c->mu);
  c->cancelRequest = cancel;
  c->hungUp = false;
  c->answered = false;
  if (c->cut) cancel();
  return p;
}

void ServerCore::dispatch(const std::shared_ptr<Conn>& c) {
  stopTimer(*c);
  c->phase = Phase::Serving;
  Pending p = takeRequest(c, *c->reader);
  c->reader.reset();
  ++c->home.serving;
  startSweep(c->home);
  if (takesReserve(*c, *p.req)) {
    shortPool.submit([this, c, p = std::move(p)]() mutable { serve(c, std::move(p), true); });
    return;
  }
  poolFor(*c).submit([this, c, p = std::move(p)]() mutable { serve(c, std::move(p), false); });
}

// Runs the request's handler, then, while the answers keep the connection
// open and the pool has room, the requests that follow on it: each one
// that arrives within the linger is served on this worker, with no trip
// through the I/O thread. The connection stays Serving to its I/O thread
// until the worker hands it back.
void ServerCore::serve(const std::shared_ptr<Conn>& c, Pending p, bool reserved) {
  for (;;) {
    bool again = false;
    bool complete = false;
    if (!c->wasCut()) {
      Response res(*c, options, *p.req, p.keepAlive, closing);
      try {
        handler->ServeHTTP(res, *p.req);
      } catch (...) {
        // A handler that throws ends its connection; whatever it sent stays sent.
        p.keepAlive = false;
        res.abandon();
      }
      again = res.finish() && p.keepAlive;
      complete = res.complete();
    }
    if (options.WipeRequests) base::Wipe(p.req->Body);
    {
      base::MutexLock lock(c->mu);
      c->cancelRequest = nullptr;
    }
    p.cancel();
    p = Pending{};
    Next next = Next::Wait;
    // A reserved handler serves one request: the next, long or short,
    // is dispatched as any other.
    if (again && !reserved && !closing.load() && !c->wasCut() && poolFor(*c).hasRoom()) next = nextRequest(c, p);
    if (next == Next::Serve) continue;
    if (next == Next::Close) again = complete = false;
    net::post(c->home.io, [this, c, again, complete] { afterHandler(c, again, complete); });
    return;
  }
}

// On the worker that served the connection's last request: the next one,
// when it is whole within the linger. Anything else (nothing yet, a part of
// a head, a malformed request) is left in the buffer for the I/O thread,
// which reads it from the start as it would have.
ServerCore::Next ServerCore::nextRequest(const std::shared_ptr<Conn>& c, Pending& out) {
  if (c->have == 0) {
    const bool buffered = c->ssl != nullptr && SSL_has_pending(c->ssl) == 1;
    if (!buffered) {
      pollfd pfd{c->fd, POLLIN, 0};
      int rc;
      do {
        rc = ::poll(&pfd, 1, kLingerMillis);
      } while (rc < 0 && errno == EINTR);
      if (rc <= 0) return Next::Wait;
    }
    if (c->buf.size() < bufferBytes) c->buf.resize(bufferBytes);
    char* into = c->buf.data() + c->have;
    const std::size_t room = c->buf.size() - c->have;
    if (c->ssl != nullptr) {
      std::size_t n = 0;
      ERR_clear_error();
      const int rc = SSL_read_ex(c->ssl, into, room, &n);
      const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl, rc);
      if (rc != 1) {
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return Next::Wait;
        ERR_clear_error();
        if (err != SSL_ERROR_ZERO_RETURN) c->tlsBroken = true;
        return Next::Close;
      }
      c->have += n;
    } else {
      ssize_t n;
      do {
        n = ::recv(c->fd, into, room, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::Wait;
      if (n <= 0) return Next::Close;
      c->have += static_cast<std::size_t>(n);
    }
  }
  RequestReader reader(options.MaxHeaderBytes, options.MaxBodyBytes, options.PassOversizedBodies);
  const std::size_t used = reader.Feed(std::string_view(c->buf.data(), c->have));
  if (reader.state() != RequestReader::State::Done) {
    if (options.WipeRequests) base::Wipe(reader.request().Body);
    return Next::Wait;
  }
  std::memmove(c->buf.data(), c->buf.data() + used, c->have - used);
  c->have -= used;
  if (options.WipeRequests) base::Wipe(c->buf.data() + c->have, used);
  out = takeRequest(c, reader);
  return Next::Serve;
}

void ServerCore::afterHandler(const std::shared_ptr<Conn>& c, bool again, bool complete) {
  --c->home.serving;
  c->phase = Phase::Idle;  // until startRequest says more; the sweep passes it by
  if (!again || closing.load() || c->wasCut()) {
    // A whole answer on a connection that ends here: an orderly end.
    c->cleanEnd = complete;
    return closeConn(c);
  }
  c->first = false;
  startRequest(c);
}

// While any of a thread's connections is being served, every
// WatchdogInterval one poll asks the kernel which of them hung up; a client
// that did before its whole answer went out ends its request's context.
void ServerCore::startSweep(IOThread& t) {
  if (t.sweeping) return;
  t.sweeping = true;
  t.sweep.expires_after(options.WatchdogInterval);
  t.sweep.async_wait([this, &t](const boost::system::error_code& ec) {
    t.sweeping = false;
    if (ec) return;
    sweepServing(t);
    if (t.serving > 0) startSweep(t);
  });
}

void ServerCore::sweepServing(IOThread& t) {
  std::vector<pollfd> fds;
  std::vector<Conn*> which;
  for (const auto& c : t.conns) {
    if (c->phase != Phase::Serving) continue;
    {
      base::MutexLock lock(c->mu);
      if (c->hungUp || c->answered || !c->cancelRequest) continue;
    }
    fds.push_back({c->fd, POLLRDHUP, 0});
    which.push_back(c.get());
  }
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
    Conn& c = *which[i];
    base::MutexLock lock(c.mu);
    // Answered since the poll: its client may have read the answer whole.
    if (c.answered) continue;
    c.hungUp = true;
    if (c.cancelRequest) c.cancelRequest();
  }
}

void ServerCore::closeConn(const std::shared_ptr<Conn>& c) {
  // A wait cancelled by the close below comes back here.
  if (c->closedByIO) return;
  c->closedByIO = true;
  stopTimer(*c);
  c->timer.cancel();
  bool cut;
  {
    base::MutexLock lock(c->mu);
    c->closed = true;
    cut = c->cut;
  }
  if (c->ssl != nullptr && c->cleanEnd && !c->tlsBroken && !cut) {
    // close_notify on an orderly end only (never after an Abort or a cut,
    // so a cut body never reads as complete), in one attempt: nothing
    // waits for the client's own.
    ERR_clear_error();
    (void)SSL_shutdown(c->ssl);
    ERR_clear_error();
  }
  boost::system::error_code ignored;
  c->sock.shutdown(tcp::socket::shutdown_both, ignored);
  c->sock.close(ignored);
  c->home.conns.erase(c);
  release();
}

void ServerCore::closeIdle(IOThread& t) {
  if (&t == &acceptThread()) {
    boost::system::error_code ignored;
    for (const auto& ls : listeners) {
      ls->acceptor.close(ignored);
      ls->retry.cancel();
    }
    base::MutexLock lock(mu);
    listenersClosed = true;
    cv.NotifyAll();
  }
  for (const auto& c : t.conns) {
    const bool waiting = c->phase == Phase::Classify || c->phase == Phase::Handshake || c->phase == Phase::Idle ||
                         (c->phase == Phase::Header && !c->gotBytes);
    if (waiting) c->cutNow();
  }
}

void ServerCore::cutAll(IOThread& t) {
  for (const auto& c : t.conns) c->cutNow();
}

base::Status ServerCore::addListener(int fd, Endpoint address, std::shared_ptr<const TLSConfig> tls) {
  base::MutexLock lock(mu);
  if (stopped) {
    ::close(fd);
    return base::NewError("http: Server closed");
  }
  auto ls = std::make_shared<ListenerState>(acceptThread().io, std::move(tls));
  ls->address = address;
  boost::system::error_code ec;
  ls->acceptor.assign(address.IPv6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Errorf("http: %s", ec.message());
  }
  ls->acceptor.non_blocking(true, ec);
  net::post(acceptThread().io, [this, ls] {
    if (closing.load()) {
      boost::system::error_code ignored;
      ls->acceptor.close(ignored);
      return;
    }
    listeners.push_back(ls);
    doAccept(ls);
  });
  if (!serving) {
    serving = true;
    for (auto& t : ioThreads) {
      t->work.emplace(t->io.get_executor());
      t->thread = std::thread([io = &t->io] {
        pthread_setname_np(pthread_self(), "http-io");
        io->run();
      });
    }
  }
  return base::Ok();
}

Server::Server(std::shared_ptr<Handler> handler, Options options) : core_(std::make_shared<ServerCore>()) {
  core_->handler = std::move(handler);
  if (options.MaxConnections == 0) options.MaxConnections = 1;
  if (options.MaxWorkers == 0) options.MaxWorkers = 1;
  if (options.WatchdogInterval <= std::chrono::milliseconds(0)) options.WatchdogInterval = std::chrono::milliseconds(100);
  core_->bufferBytes = std::max<std::size_t>(options.MaxHeaderBytes + 1024, 8192);
  core_->options = std::move(options);
  core_->pool.start(core_->options.MaxWorkers);
  core_->plainPool.start(core_->options.MaxPlainWorkers);
  core_->shortPool.start(core_->options.ReservedShortWorkers);
  // A few I/O threads: a kept-alive client that answers quickly is read by
  // the worker that served it, so the I/O threads carry the handshakes, the
  // slower clients and the waiting; one per four cores, two at least.
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 2, 4);
  for (std::size_t i = 0; i < threads; ++i) core_->ioThreads.push_back(std::make_unique<detail::IOThread>());
}

Server::~Server() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  (void)Shutdown(ctx);
  cancel();
  // A handler that outlived Shutdown's bound still uses the server's state.
  core_->pool.join();
  core_->plainPool.join();
  core_->shortPool.join();
}

base::Status Server::Serve(std::unique_ptr<Listener> listener) {
  if (!listener) return base::NewError("http: no listener");
  const int fd = listener->fd_;
  listener->fd_ = -1;  // the server owns the descriptor now
  return core_->addListener(fd, listener->Address(), nullptr);
}

base::Status Server::ServeSplit(std::unique_ptr<Listener> listener, std::shared_ptr<const TLSConfig> tls) {
  if (!listener) return base::NewError("http: no listener");
  if (!tls) return base::NewError("http: no TLS configuration");
  const int fd = listener->fd_;
  listener->fd_ = -1;
  return core_->addListener(fd, listener->Address(), std::move(tls));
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
  for (auto& t : c.ioThreads) net::post(t->io, [core = &c, t = t.get()] { core->closeIdle(*t); });

  base::Status result;
  // The bound on the wait for cut requests' handlers: a second after ctx.
  auto until = Clock::time_point::max();
  {
    base::MutexLock lock(c.mu);
    // The listeners are closed before anything else: a stopped I/O context
    // would otherwise keep them, with their pending accepts, until the
    // server itself is destroyed, and a caller could not bind the port again.
    while (!c.listenersClosed) c.cv.WaitFor(c.mu, std::chrono::milliseconds(20));
    while (c.active > 0 && !ctx.Done()) c.cv.WaitFor(c.mu, std::chrono::milliseconds(20));
    if (c.active > 0) {
      result = ctx.Err();
      lock.Unlock();
      for (auto& t : c.ioThreads) net::post(t->io, [core = &c, t = t.get()] { core->cutAll(*t); });
      lock.Lock();
      // Cut connections end at their next socket call; wait briefly for them.
      until = Clock::now() + std::chrono::seconds(1);
      while (c.active > 0 && c.cv.WaitUntil(c.mu, until)) {
      }
    }
  }
  // Handlers return once their contexts have ended; one that does not by
  // the bound is left to the destructor, which waits for it (the handler
  // object must outlive it). The I/O threads end either way: what such a
  // handler hands back to them is never run.
  const bool poolEnded = c.pool.stop(until);
  const bool plainPoolEnded = c.plainPool.stop(until);
  const bool shortPoolEnded = c.shortPool.stop(until);
  if (!(poolEnded && plainPoolEnded && shortPoolEnded) && result.ok()) result = ctx.Err();
  for (auto& t : c.ioThreads) {
    t->work.reset();
    t->io.stop();
  }
  for (auto& t : c.ioThreads) {
    if (t->thread.joinable()) t->thread.join();
  }
  // What the threads left queued runs here, on this thread alone: a
  // connection handed over but never started closes and gives its slot
  // back, a returned handler's connection closes.
  for (auto& t : c.ioThreads) {
    t->io.restart();
    t->io.poll();
  }
  for (auto& t : c.ioThreads) t->conns.clear();
  c.listeners.clear();
  return result;
}

}  // namespace zelvane::httpserver
