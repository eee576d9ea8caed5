/*
 * Exercises the HTTP server end to end over loopback sockets: raw request bytes go in through the
 * test client, and the checks look at the answer, the close of the connection or what the handler
 * recorded. A helper wraps a lambda as the handler, starts a server on a free port and hands both
 * back; most tests build their request text and wait for handler progress through two more
 * helpers. Handlers run on the server's threads, so state they share with the test body is atomic
 * or guarded by a mutex. That state is declared before the server, which is therefore destroyed
 * first and waits for its handlers while what they captured still exists.
 */
#include "httpserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "httpserver/test_client.h"

namespace zelvane::httpserver {
namespace {

using namespace std::chrono_literals;
namespace tc = testing;

// Adapts a callable to the handler interface so that each test can state its behaviour inline.
// Several workers may be inside the callable at once, so whatever it captures must stand
// concurrent use.
class FuncHandler : public Handler {
public:
  explicit FuncHandler(std::function<void(ResponseWriter&, const Request&)> f) : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, const Request& r) override { f_(w, r); }

private:
  std::function<void(ResponseWriter&, const Request&)> f_;
};

// Owns the server for the length of a test: leaving the scope runs the server's destructor, which
// forces open connections and waits for handlers. The port is kept apart because the listener that
// knew it has been moved into the server.
struct Running {
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
};

// Listens on port 0 so that the system picks a free port and tests do not collide on a fixed one.
// The server is already accepting in the background when this returns.
Running start(std::function<void(ResponseWriter&, const Request&)> f, Options o = {}) {
  Running r;
  auto l = Listener::Listen("127.0.0.1", 0);
  EXPECT_TRUE(l.ok());
  // Read before Serve takes the listener over, since the pointer is empty after the move.
  r.port = (*l)->Address().Port;
  r.server = std::make_unique<Server>(std::make_shared<FuncHandler>(std::move(f)), std::move(o));
  EXPECT_TRUE(r.server->Serve(std::move(*l)).ok());
  return r;
}

// Builds a GET request. The extra text must be whole header lines, each with its own CRLF, because
// the last CRLF added here is the blank line that ends the head.
std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Four requests share one connection, so an answer framed wrongly would spoil the next read rather
// than go unnoticed.
TEST(Server, RequestFieldsKeepAliveChunkedAndHead) {
  auto s = start([](ResponseWriter& w, const Request& r) {
    if (r.Path == "/chunked") {
      (void)w.Write(base::AsBytes("ab"));
      (void)w.Write(base::AsBytes("cd"));
      return;
    }
    std::string body = r.Method + " " + r.Path + " " + r.RawQuery + " " + r.Host + " " + r.Header.Get("x-test") +
                       " " + r.Connection.Remote.Host();
    // Declaring the length keeps this answer unchunked. For the HEAD request the same code runs:
    // the length still reaches the client while the body bytes are dropped.
    w.Header().Set("Content-Length", std::to_string(body.size()));
    (void)w.Write(base::AsBytes(body));
  });
  int fd = tc::Connect(s.port);
  ASSERT_GE(fd, 0);
  tc::Reader reader(fd);
  // The path arrives decoded, "/a%20b" as "/a b", while the query stays "q=%41" as sent. The
  // header is sent as "X-Test" and looked up as "x-test", which also covers matching without
  // regard to case.
  ASSERT_TRUE(tc::SendAll(fd, get("/a%20b?q=%41", "X-Test: yes\r\n")));
  auto r1 = reader.Read();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "GET /a b q=%41 127.0.0.1 yes 127.0.0.1");
  // Same connection: chunked body without a length.
  ASSERT_TRUE(tc::SendAll(fd, get("/chunked")));
  auto r2 = reader.Read();
  EXPECT_EQ(r2.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r2.body, "abcd");
  ASSERT_TRUE(tc::SendAll(fd, "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  // A HEAD answer declares a length that no body bytes follow, so the reader has to be told or it
  // would wait for them.
  auto r3 = reader.Read(true);
  EXPECT_EQ(r3.status, 200);
  EXPECT_FALSE(r3.header("content-length").empty());
  // Still usable after HEAD: nothing stray was sent.
  ASSERT_TRUE(tc::SendAll(fd, get("/y", "Connection: close\r\n")));
  auto r4 = reader.Read();
  EXPECT_EQ(r4.body.substr(0, 6), "GET /y");
  EXPECT_TRUE(reader.WaitClosed());
  ::close(fd);
}

TEST(Server, ErrorsAndLimits) {
  Options o;
  o.MaxHeaderBytes = 1024;
  auto s = start(
      [](ResponseWriter& w, const Request& r) {
        // Thrown before anything is written, so the client gets no status at all, just a closed
        // connection. The requests after it show that the server outlives the exception.
        if (r.Path == "/throw") throw std::runtime_error("handler bug");
        // Promises ten bytes and delivers five, so the layer cannot complete the answer and has to
        // cut the connection.
        w.Header().Set("Content-Length", "10");
        (void)w.Write(base::AsBytes("12345"));  // cut short
      },
      o);
  // The 4000-byte header value alone exceeds the 1024-byte head limit set above.
  auto big = tc::Fetch(s.port, get("/", "X-Big: " + std::string(4000, 'a') + "\r\n"));
  EXPECT_EQ(big.status, 431);
  // "%zz" is no valid percent escape. The handler would have answered 200, so the 400 shows that
  // the layer refused the target itself.
  auto bad = tc::Fetch(s.port, "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "400 Bad Request\n");
  // This listener serves plain HTTP without classifying the first byte, so garbage gets a 400
  // here; on a split listener the same bytes would be closed without an answer.
  auto garbage = tc::Fetch(s.port, "\x01\x02 nonsense\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
  auto thrown = tc::Fetch(s.port, get("/throw"));
  // Status 0 is what the client reports when no answer arrived.
  EXPECT_EQ(thrown.status, 0);
  EXPECT_TRUE(thrown.closed);

  int fd = tc::Connect(s.port);
  tc::Reader reader(fd);
  ASSERT_TRUE(tc::SendAll(fd, get("/")));
  auto cut = reader.Read();
  EXPECT_EQ(cut.status, 200);
  // Five of ten declared bytes came before the close, which is how a client tells a truncated body
  // from a whole one.
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.body, "12345");
  EXPECT_TRUE(cut.closed);
  ::close(fd);
}

TEST(Server, ReplyErrorShape) {
  auto s = start([](ResponseWriter& w, const Request&) { ReplyError(w, "nope", 418); });
  auto r = tc::Fetch(s.port, get("/"));
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "nope\n");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
}

// The two limits are set far apart so that the measured time tells which one fired: under 1 s it
// was the 200 ms header limit, from 1400 ms on the idle limit.
TEST(Server, HeaderAndIdleTimeoutsCloseConnections) {
  Options o;
  o.HeaderTimeout = 200ms;
  o.IdleTimeout = 1500ms;
  o.WatchdogInterval = 20ms;
  auto s = start([](ResponseWriter& w, const Request&) { (void)w.Write(base::AsBytes("ok")); }, o);
  // Measures from a moment the caller took before connecting or after the last answer until the
  // server closes. In the first two cases the clock starts before the accept, so a correct cut
  // cannot measure less than the limit.
  auto timeToClose = [](int fd, std::chrono::steady_clock::time_point from) {
    tc::Reader reader(fd);
    EXPECT_TRUE(reader.WaitClosed());
    return std::chrono::steady_clock::now() - from;
  };

  // A header that never ends.
  auto t0 = std::chrono::steady_clock::now();
  int slow = tc::Connect(s.port);
  // The head stops inside a header name and its blank line never comes, so the request stays
  // incomplete until the timer ends it.
  ASSERT_TRUE(tc::SendAll(slow, "GET / HTTP/1.1\r\nHost"));
  auto headerCut = timeToClose(slow, t0);
  EXPECT_GE(headerCut, 200ms);
  EXPECT_LT(headerCut, 1s);
  ::close(slow);

  // A connection that never sends its first request is held no longer
  // than a header, not for the idle limit.
  t0 = std::chrono::steady_clock::now();
  int silent = tc::Connect(s.port);
  auto silentCut = timeToClose(silent, t0);
  EXPECT_GE(silentCut, 200ms);
  EXPECT_LT(silentCut, 1s);
  ::close(silent);

  // Between requests of a kept-alive connection the idle limit applies.
  int kept = tc::Connect(s.port);
  tc::Reader keptReader(kept);
  ASSERT_TRUE(tc::SendAll(kept, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = keptReader.Read();
  EXPECT_EQ(first.status, 200);
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(keptReader.WaitClosed());
  auto idleCut = std::chrono::steady_clock::now() - t0;
  // The server's idle clock may start slightly before the client has read the answer and taken its
  // time, hence 100 ms of slack below the 1500 ms limit.
  EXPECT_GE(idleCut, 1400ms);
  EXPECT_LT(idleCut, 3s);
  ::close(kept);
}

// A handler streaming far more than socket buffers hold to a client that
// does not read.
struct Streamer {
  std::atomic<bool> keepWaiting{true};
  // Chooses whether a stall check is installed; it must be set before the request is sent, as the
  // handler reads it once at its start.
  std::atomic<bool> useCheck{false};
  std::atomic<int> finished{0};
  std::atomic<bool> failed{false};

  // Declares 256 KiB times 4096, which is 1 GiB, so the socket buffers fill and a write blocks
  // long before the end. The stall check captures this object, which must outlive the handler.
  void serve(ResponseWriter& w) {
    if (useCheck) w.SetStallCheck([this] { return keepWaiting.load(); });
    std::string chunk(256 * 1024, 'x');
    w.Header().Set("Content-Length", std::to_string(chunk.size() * 4096));
    for (int i = 0; i < 4096; ++i) {
      // Once the connection is cut the blocked write returns an error, and leaving the loop lets
      // the handler return its worker.
      if (w.Write(base::AsBytes(chunk)).err) {
        failed = true;
        break;
      }
    }
    // Raised last, after the failure flag, so a test that sees the count can read the flag without
    // a race.
    ++finished;
  }
};

// Polls every 10 ms and returns as soon as the condition holds. The check after the loop catches a
// condition that came true during the last sleep.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(Server, StalledWriteCutAfterTimeoutWithoutCheck) {
  Options o;
  o.WriteStallTimeout = 300ms;
  o.WatchdogInterval = 20ms;
  Streamer st;
  auto s = start([&](ResponseWriter& w, const Request&) { st.serve(w); }, o);
  int fd = tc::Connect(s.port);
  ASSERT_TRUE(tc::SendAll(fd, get("/")));
  // The client never reads, so the handler can finish this early only through the 300 ms stall
  // limit; the 5 s merely leave room for a slow machine.
  EXPECT_TRUE(waitFor([&] { return st.finished.load() == 1; }, 5s));
  EXPECT_TRUE(st.failed);
  ::close(fd);
}

TEST(Server, StalledWriteKeptWhileCheckSaysSo) {
  Options o;
  o.WriteStallTimeout = 100ms;
  o.WatchdogInterval = 20ms;
  Streamer st;
  st.useCheck = true;
  auto s = start([&](ResponseWriter& w, const Request&) { st.serve(w); }, o);
  int fd = tc::Connect(s.port);
  ASSERT_TRUE(tc::SendAll(fd, get("/")));
  // Six times the 100 ms stall limit: if that limit still applied despite the check, the handler
  // would have finished by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(st.finished.load(), 0);  // well past the plain stall limit
  // The watchdog asks again about every 20 ms, so the blocked write soon gets false, fails and
  // ends the handler.
  st.keepWaiting = false;
  EXPECT_TRUE(waitFor([&] { return st.finished.load() == 1; }, 5s));
  EXPECT_TRUE(st.failed);
  ::close(fd);
}

TEST(Server, ClientHangUpEndsRequestContext) {
  std::atomic<bool> sawEnd{false};
  std::atomic<bool> entered{false};
  auto s = start([&](ResponseWriter&, const Request& r) {
    entered = true;
    sawEnd = r.Context.WaitFor(5s);
  });
  int fd = tc::Connect(s.port);
  ASSERT_TRUE(tc::SendAll(fd, get("/")));
  // Closing before the handler is inside would test a hang-up during dispatch instead of one
  // during the request.
  ASSERT_TRUE(waitFor([&] { return entered.load(); }, 2s));
  ::close(fd);
  // The 2 s here are shorter than the handler's own 5 s wait, so a wait that merely ran out cannot
  // pass the test.
  EXPECT_TRUE(waitFor([&] { return sawEnd.load(); }, 2s));
}

// A client that reads its whole answer and hangs up while the handler is
// still inside (a handler preempted between its write and its next look at
// the context) has not gone away from it: the context lives on, so the
// handler can count the answer delivered. Held requests on fresh
// connections, which the I/O threads take in turn, put one beside it on
// every thread; once each of theirs ended, a sweep has polled its hang-up.
TEST(Server, HangUpAfterTheWholeAnswerLeavesTheRequestContext) {
  Options o;
  o.WatchdogInterval = 20ms;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> held{0}, heldEnded{0};
  // -1 until the handler has looked at its context, then 0 for still live or 1 for ended.
  std::atomic<int> answeredEnded{-1};
  auto s = start(
      [&](ResponseWriter& w, const Request& r) {
        if (r.Path == "/hold") {
          ++held;
          // Counts contexts that really ended; a wait that ran out after 10 s is left out.
          if (r.Context.WaitFor(10s)) ++heldEnded;
          return;
        }
        // With a declared length, "ok" is the whole answer and its last byte is handed over inside
        // the handler. A chunked body would still owe its final chunk, and the hang-up would then
        // count as going away early.
        w.Header().Set("Content-Length", "2");
        (void)w.Write(base::AsBytes("ok"));
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, 10s, [&] { return release; });
        answeredEnded = r.Context.Done() ? 1 : 0;
      },
      o);
  int answered = tc::Connect(s.port);
  tc::Reader reader(answered);
  ASSERT_TRUE(tc::SendAll(answered, get("/answer")));
  // The answer must be read in full before the close, since that order is the case under test.
  auto got = reader.Read();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "ok");
  std::vector<int> holds;
  for (int i = 0; i < 4; ++i) {  // at most 4 I/O threads
    holds.push_back(tc::Connect(s.port));
    ASSERT_TRUE(tc::SendAll(holds.back(), get("/hold")));
  }
  ASSERT_TRUE(waitFor([&] { return held.load() == 4; }, 5s));
  ::close(answered);
  // Closed after the answered connection, so a sweep that notices one of these hang-ups had the
  // earlier one before it as well.
  for (int fd : holds) ::close(fd);
  ASSERT_TRUE(waitFor([&] { return heldEnded.load() == 4; }, 5s));
  {
    std::lock_guard<std::mutex> lock(mu);
    // Released once the held contexts have ended, so the handler looks at its context after the
    // sweeps had their chance to end it wrongly.
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(waitFor([&] { return answeredEnded.load() >= 0; }, 5s));
  EXPECT_EQ(answeredEnded.load(), 0);
}

TEST(Server, RequestsBeyondTheWorkersWaitInAQueue) {
  Options o;
  o.MaxWorkers = 1;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  auto s = start(
      [&](ResponseWriter& w, const Request& r) {
        // Counted before any waiting, so the number shows how many requests reached a handler and
        // not how many were answered.
        ++entered;
        if (r.Path == "/slow") {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait_for(lock, 5s, [&] { return release; });
        }
        (void)w.Write(base::AsBytes(r.Path));
      },
      o);
  int slow = tc::Connect(s.port);
  ASSERT_TRUE(tc::SendAll(slow, get("/slow")));
  ASSERT_TRUE(waitFor([&] { return entered.load() == 1; }, 2s));
  // The only worker is busy: the next request is read and waits its turn.
  int next = tc::Connect(s.port, 300);
  ASSERT_GE(next, 0);
  // Both requests go out in one send. The second must be kept while the first waits and runs, then
  // be answered after it on the same connection.
  ASSERT_TRUE(tc::SendAll(next, get("/next") + get("/pipelined")));
  tc::Reader nextReader(next);
  // The client's short receive timeout passes without an answer, which reads as status 0; together
  // with the unchanged count it shows that the request is queued and not running.
  EXPECT_EQ(nextReader.Read().status, 0);
  EXPECT_EQ(entered.load(), 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  // Answers are expected from here on, so the short receive timeout that proved the silence is
  // replaced by 5 s.
  timeval tv{5, 0};
  ::setsockopt(next, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(nextReader.Read().body, "/next");
  EXPECT_EQ(nextReader.Read().body, "/pipelined");
  tc::Reader slowReader(slow);
  EXPECT_EQ(slowReader.Read().body, "/slow");
  ::close(slow);
  ::close(next);
}

// With every worker held by long requests, a short one runs on the
// reserve at once, while a further long one waits its turn.
TEST(Server, ShortRequestsRunOnTheReserveWhileLongOnesHoldTheWorkers) {
  Options o;
  // Two workers and one reserved handler: "/long1" and "/long2" fill the workers, "/long3" has to
  // wait and "/short" may take the reserve.
  o.MaxWorkers = 2;
  o.ReservedShortWorkers = 1;
  o.LongRequest = [](const Request& r) { return r.Path.starts_with("/long"); };
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> longEntered{0};
  auto s = start(
      [&](ResponseWriter& w, const Request& r) {
        if (r.Path.starts_with("/long")) {
          ++longEntered;
          std::unique_lock<std::mutex> lock(mu);
          cv.wait_for(lock, 5s, [&] { return release; });
        }
        (void)w.Write(base::AsBytes(r.Path));
      },
      o);
  std::vector<int> held;
  for (const char* path : {"/long1", "/long2"}) {
    held.push_back(tc::Connect(s.port));
    ASSERT_TRUE(tc::SendAll(held.back(), get(path)));
  }
  // Both workers must be occupied first, or the third long request would simply get a free one.
  ASSERT_TRUE(waitFor([&] { return longEntered.load() == 2; }, 2s));
  int third = tc::Connect(s.port, 300);
  ASSERT_TRUE(tc::SendAll(third, get("/long3")));
  tc::Reader thirdReader(third);
  EXPECT_EQ(thirdReader.Read().status, 0) << "a long request took the reserve";
  // The second round shows that the reserved handler becomes free again after serving a short
  // request.
  for (int i = 0; i < 2; ++i) {
    int quick = tc::Connect(s.port, 2000);
    ASSERT_TRUE(tc::SendAll(quick, get("/short", "Connection: close\r\n")));
    tc::Reader quickReader(quick);
    EXPECT_EQ(quickReader.Read().body, "/short") << i;
    ::close(quick);
  }
  // The third long request stayed queued while two short ones overtook it.
  EXPECT_EQ(longEntered.load(), 2);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  timeval tv{5, 0};
  ::setsockopt(third, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Once the workers are released, the waiting long request is served by one of them.
  EXPECT_EQ(thirdReader.Read().body, "/long3");
  for (int fd : held) {
    tc::Reader r(fd);
    EXPECT_EQ(r.Read().body.substr(0, 5), "/long");
    ::close(fd);
  }
  ::close(third);
}

TEST(Server, AcceptFilterRefusesSilently) {
  Options o;
  // A connected client has a nonzero port, so this filter refuses each connection.
  o.AcceptConnection = [](const ConnectionInfo& c) { return c.Remote.Port == 0; };
  auto s = start([](ResponseWriter& w, const Request&) { (void)w.Write(base::AsBytes("ok")); }, o);
  auto r = tc::Fetch(s.port, get("/"));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.closed);
}

TEST(Server, ShutdownLetsRunningRequestsFinishThenForces) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Shared by the three servers below and never reset, which is why the later waits expect 2 and
  // then 3.
  std::atomic<int> entered{0};
  std::atomic<int> ended{0};
  auto s = start([&](ResponseWriter& w, const Request& r) {
    ++entered;
    if (r.Path == "/quick") {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, 5s, [&] { return release; });
      (void)w.Write(base::AsBytes("done"));
    } else {
      r.Context.WaitFor(10s);  // only a forced shutdown ends this one
      if (r.Context.Done()) ++ended;
    }
  });
  int quick = tc::Connect(s.port);
  ASSERT_TRUE(tc::SendAll(quick, get("/quick")));
  ASSERT_TRUE(waitFor([&] { return entered.load() == 1; }, 2s));
  // Shutdown blocks the test's own thread, so another one must release the handler. The 100 ms
  // delay gives Shutdown time to start while the request is still running.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  EXPECT_TRUE(s.server->Shutdown(ctx).ok());
  cancel();
  releaser.join();
  tc::Reader quickReader(quick);
  // The answer was written during Shutdown and is read afterwards from the socket; it announces
  // the close because the connection will not be kept.
  auto r = quickReader.Read();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.header("connection"), "close");
  ::close(quick);
  // No new connections after shutdown.
  EXPECT_LT(tc::Connect(s.port, 300), 0);

  auto s2 = start([&](ResponseWriter& w, const Request& r) {
    ++entered;
    r.Context.WaitFor(10s);
    if (r.Context.Done()) ++ended;
    (void)w;
  });
  int stuck = tc::Connect(s2.port);
  ASSERT_TRUE(tc::SendAll(stuck, get("/stuck")));
  ASSERT_TRUE(waitFor([&] { return entered.load() == 2; }, 2s));
  auto t0 = std::chrono::steady_clock::now();
  auto [short_, cancel2] = base::WithTimeout(base::Context::Background(), 200ms);
  // The context ends after 200 ms with the handler still waiting, so Shutdown cuts the connection
  // and passes on the context's error.
  EXPECT_EQ(s2.server->Shutdown(short_).error(), base::ErrDeadlineExceeded);
  cancel2();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The quick request never touches this counter, so 1 means that the forced cut ended the stuck
  // request's context.
  EXPECT_TRUE(waitFor([&] { return ended.load() == 1; }, 2s));
  ::close(stuck);

  // A handler that does not heed its context holds Shutdown back for a
  // second after ctx at most; the destructor waits for it.
  std::atomic<bool> letGo{false}, returned{false};
  auto s3 = start([&](ResponseWriter&, const Request&) {
    ++entered;
    while (!letGo) std::this_thread::sleep_for(5ms);
    returned = true;
  });
  int deaf = tc::Connect(s3.port);
  ASSERT_TRUE(tc::SendAll(deaf, get("/deaf")));
  ASSERT_TRUE(waitFor([&] { return entered.load() == 3; }, 2s));
  t0 = std::chrono::steady_clock::now();
  auto [bounded, cancel3] = base::WithTimeout(base::Context::Background(), 200ms);
  EXPECT_EQ(s3.server->Shutdown(bounded).error(), base::ErrDeadlineExceeded);
  cancel3();
  // 200 ms of context and at most one more second of waiting make about 1.2 s; the rest is margin.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(returned);
  // The destructor below blocks this thread until the handler returns, so the handler has to be
  // let go from another one.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    letGo = true;
  });
  s3.server.reset();
  EXPECT_TRUE(returned);
  later.join();
  ::close(deaf);
}

TEST(Server, OversizedBodyReachesTheHandlerMarked) {
  Options o;
  o.MaxBodyBytes = 10;
  o.PassOversizedBodies = true;
  auto s = start(
      [](ResponseWriter& w, const Request& r) {
        // For an oversized body the handler sees the first limit plus one bytes, here 10 + 1,
        // hence the "large 11" expected below.
        std::string body = (r.BodyTooLarge ? "large " : "fits ") + std::to_string(r.Body.size());
        w.Header().Set("Content-Length", std::to_string(body.size()));
        (void)w.Write(base::AsBytes(body));
      },
      o);
  // Frames the body either by a declared length or as one chunk followed by the terminating zero
  // chunk. Chunk sizes are hexadecimal, so 4000 bytes go out as "fa0".
  auto post = [](const std::string& body, bool chunked) {
    std::string head = "POST /p HTTP/1.1\r\nHost: h\r\n";
    if (!chunked) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  struct Case {
    std::string body;
    bool chunked;
    std::string answer;
    bool closed;
  };
  // Ten bytes sit exactly at the limit and still fit. The 4000-byte body is tried in both framings
  // because a chunked one does not announce its full size up front.
  for (const auto& c : std::vector<Case>{{"0123456789", false, "fits 10", false},
                                         {std::string(4000, 'x'), false, "large 11", true},
                                         {std::string(4000, 'x'), true, "large 11", true}}) {
    SCOPED_TRACE(c.answer + (c.chunked ? " chunked" : ""));
    int fd = tc::Connect(s.port);
    ASSERT_GE(fd, 0);
    tc::Reader reader(fd);
    ASSERT_TRUE(tc::SendAll(fd, post(c.body, c.chunked)));
    auto r = reader.Read();
    EXPECT_EQ(r.body, c.answer);
    // Compares two truth values: the answer must announce a close exactly when the body was
    // oversized, and leave the connection open otherwise.
    EXPECT_EQ(r.header("connection") == "close", c.closed);
    ::close(fd);
  }
}

TEST(Server, SeveralListenersAndOneThatFails) {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> failed;
  Options o;
  // Runs on an I/O thread while the test thread reads the list, hence the lock around the append.
  o.ListenerFailed = [&](const Endpoint& at, const base::Error& err) {
    base::MutexLock lock(mu);
    failed.push_back(at.Text() + " " + (err ? "error" : "none"));
    cv.NotifyAll();
  };
  // Built directly rather than through the helper, which gives a server a single listener.
  // Answering with the local port shows which listener took the connection.
  Server server(std::make_shared<FuncHandler>([](ResponseWriter& w, const Request& r) {
                  std::string body = std::to_string(r.Connection.Local.Port);
                  w.Header().Set("Content-Length", std::to_string(body.size()));
                  (void)w.Write(base::AsBytes(body));
                }),
                o);
  auto a = Listener::Listen("127.0.0.1", 0);
  auto b = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::uint16_t pa = (*a)->Address().Port, pb = (*b)->Address().Port;
  // Noted before the move so that the socket can be shut down behind the server's back.
  const int fdA = (*a)->fd();
  ASSERT_TRUE(server.Serve(std::move(*a)).ok());
  ASSERT_TRUE(server.Serve(std::move(*b)).ok());
  EXPECT_EQ(tc::Fetch(pa, get("/")).body, std::to_string(pa));
  EXPECT_EQ(tc::Fetch(pb, get("/")).body, std::to_string(pb));
  // A listening socket shut down under the server fails its accepts.
  ::shutdown(fdA, SHUT_RDWR);
  {
    base::MutexLock lock(mu);
    const auto until = std::chrono::steady_clock::now() + 5s;
    // The list is checked again after each wake-up, so a spurious one does no harm, and the fixed
    // deadline bounds the whole wait.
    while (failed.empty() && cv.WaitUntil(mu, until)) {
    }
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], "127.0.0.1:" + std::to_string(pa) + " error");
  }
  // The other listener must still answer after the first one has failed.
  EXPECT_EQ(tc::Fetch(pb, get("/")).body, std::to_string(pb));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  EXPECT_TRUE(server.Shutdown(ctx).ok());
  cancel();
  base::MutexLock lock(mu);
  // Shutdown has stopped the second listener by now, and the list still holds just the earlier
  // failure.
  EXPECT_EQ(failed.size(), 1u) << "a Shutdown is no failure";
}

TEST(Server, ShutdownFreesThePortBeforeItReturns) {
  // A shutdown right after the listener is handed over races the I/O
  // thread picking it up; either way the port is free once Shutdown returns,
  // while the server object still exists.
  for (int i = 0; i < 200; ++i) {
    auto r = start([](ResponseWriter&, const Request&) {});
    // Odd rounds complete a request first, so the listener is certainly in service; even rounds
    // shut down at once and meet the race. The handler writes nothing, which still yields a 200.
    if (i % 2 == 1) {
      EXPECT_EQ(tc::Fetch(r.port, get("/")).status, 200);
    }
    ASSERT_TRUE(r.server->Shutdown(base::Context::Background()).ok());
    // Listening again on the same port fails if the old socket is still open. The new listener is
    // a temporary that closes at the end of the statement, so the rounds do not pile up sockets.
    ASSERT_TRUE(Listener::Listen("127.0.0.1", r.port).ok()) << "round " << i;
  }
}

}  // namespace
}  // namespace zelvane::httpserver
