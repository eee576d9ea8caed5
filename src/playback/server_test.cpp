/*
 * Drives the loopback server over real sockets and checks both what a client receives and what the
 * observer is told. The ServerTest fixture runs a server on a manager with a fake clock and a
 * settable epoch, so that expiry and locking happen on demand, and collects observed events under
 * a mutex. Tests create a session, fetch its URL and usually await RangeServed before judging
 * progress, because the delivery is recorded after the body has gone out. One test spawns this
 * same binary as another user, and a static initializer takes over that run before main.
 */
#include "playback/server.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "httpserver/test_client.h"
#include "playback/adaptive_buffer.h"
#include "playback/source.h"
#include "playback/test_container.h"
#include "rangehttp/copy.h"
#include "playback/test_readers.h"

extern char** environ;

namespace zelvane::playback {
namespace {

using namespace std::chrono_literals;
namespace tc = httpserver::testing;
using testing::PatternByte;
using testing::PatternReader;

// Run as a spawned helper: drop to nobody, then fetch a URL from the server
// of the parent test. The exit code tells what came back.
constexpr const char* kHelperEnv = "ZELVANE_PLAYBACK_UID_HELPER";
// The values start at 10, apart from the 0 and 1 that an ordinary test run exits with.
enum HelperExit { kGot200 = 10, kClosedUnanswered = 11, kOtherStatus = 12, kNoConnect = 13, kNoDrop = 14 };

// Runs during static initialization. Without the variable it returns false and the tests go on as
// usual; with it, every path ends in _exit, so main is never reached and no destructors or exit
// handlers run in the helper.
[[maybe_unused]] const bool helperMode = [] {
  const char* helperArgs = std::getenv(kHelperEnv);
  if (!helperArgs) return false;
  unsigned port = 0;
  char token[65] = {};
  // Reads at most 64 characters, which leaves the last of the 65 bytes for the terminator.
  if (std::sscanf(helperArgs, "%u %64s", &port, token) != 2) _exit(kNoDrop);
  // The order matters: groups and gid must change while the process is still root, since after
  // setuid it may no longer change them.
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(kNoDrop);
  int fd = tc::Connect(static_cast<std::uint16_t>(port), 3000);
  if (fd < 0) _exit(kNoConnect);
  std::string req = "GET /play/" + std::string(token) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n";
  tc::SendAll(fd, req);
  tc::Reader reader(fd);
  auto r = reader.Read();
  // Status 0 means the connection ended without a response, which is what a refused user should
  // see.
  _exit(r.status == 200 ? kGot200 : r.status == 0 ? kClosedUnanswered : kOtherStatus);
}();

struct Event {
  std::string name;
  Fields fields;
};

// Asks for the exact stored type, so reading an unsigned counter as std::int64_t fails. A missing
// or mistyped field marks the test failed and yields T{}, which lets the remaining checks run.
template <typename T>
T field(const Event& e, const std::string& name) {
  auto it = e.fields.find(name);
  if (it == e.fields.end()) {
    ADD_FAILURE() << e.name << " has no field " << name;
    return T{};
  }
  const T* v = std::get_if<T>(&it->second);
  if (!v) {
    ADD_FAILURE() << e.name << "." << name << " has another type";
    return T{};
  }
  return *v;
}

// Measures real time, not the fixture's fake clock. The last call of cond catches a condition that
// came true during the final sleep.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class ServerTest : public ::testing::Test {
protected:
  // The clock and epoch come before the manager, which refers to both: members are destroyed in
  // reverse order, so they outlive it.
  base::FakeClock clock;
  std::atomic<std::uint64_t> epoch{1};
  std::shared_ptr<Manager> manager =
      std::make_shared<Manager>(ManagerOptions{&clock, nullptr, [this] { return epoch.load(); }});
  Server server{manager};
  std::mutex mu;
  std::vector<Event> events;

  void SetUp() override {
    ASSERT_TRUE(server.Start().ok());
    // Called from request threads, possibly several at once, hence the lock around events.
    server.SetObserver([this](std::string_view category, std::string_view name, const Fields& f) {
      EXPECT_EQ(category, "Range");
      std::lock_guard<std::mutex> lock(mu);
      events.push_back({std::string(name), f});
    });
  }
  // Closes the server while mu and events still exist. Both are declared after it and so destroyed
  // before it, yet the observer writes to them.
  void TearDown() override {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    EXPECT_TRUE(server.Close(ctx).ok());
    cancel();
  }

  std::uint16_t port() const { return server.Port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  // Returns an empty token when Create fails; the test is already marked failed by then.
  std::string session(std::shared_ptr<const base::ReaderAt> r, std::int64_t size, SessionOptions o = {},
                      std::string mime = "video/mp4") {
    auto t = manager->Create("asset-7", std::move(r), size, mime, o);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::string();
  }
  std::string digits(SessionOptions o = {}) {
    return session(std::make_shared<testing::MemoryReader>(base::ToBytes("0123456789")), 10, o);
  }

  // Header lines in extra must each end in CRLF, because the closing lines are appended straight
  // after them. An empty hostHeader stands for the server's real host.
  std::string request(const std::string& method, const std::string& path, const std::string& extra = "",
                      const std::string& hostHeader = "") {
    std::string h = hostHeader.empty() ? host() : hostHeader;
    return method + " " + path + " HTTP/1.1\r\nHost: " + h + "\r\n" + extra + "Connection: close\r\n\r\n";
  }
  // A HEAD response announces a length but carries no body, so the client is told not to wait for
  // one.
  tc::Response fetch(const std::string& method, const std::string& path, const std::string& extra = "") {
    return tc::Fetch(port(), request(method, path, extra), method == "HEAD");
  }

  int count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const auto& e : events) n += e.name == name;
    return n;
  }
  // The server observes a response's end after its last byte went out:
  // wait until the n-th such event has arrived.
  Event await(const std::string& name, int n) {
    // Returns the newest event of that name, which is the n-th only if no later one has arrived. A
    // timeout is a non-fatal failure, so the lookup still runs.
    EXPECT_TRUE(waitFor([&] { return count(name) >= n; }, 5s)) << name << " #" << n;
    return last(name);
  }
  // Searches from the back, so the most recent match wins; a copy is returned because events may
  // grow once the lock is released.
  Event last(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->name == name) return *it;
    }
    ADD_FAILURE() << "no " << name;
    return {};
  }
};

// Expected on refusals as well as on served media.
void expectPrivateHeaders(const tc::Response& r) {
  EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate, private, max-age=0");
  EXPECT_EQ(r.header("pragma"), "no-cache");
  EXPECT_EQ(r.header("clear-site-data"), "\"cache\"");
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
}

TEST_F(ServerTest, WholeBodyAndSingleRanges) {
  std::string t = digits();
  auto whole = fetch("GET", "/play/" + t);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("content-length"), "10");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("content-type"), "video/mp4");
  EXPECT_FALSE(whole.has("content-range"));
  EXPECT_FALSE(whole.has("access-control-allow-origin"));
  expectPrivateHeaders(whole);
  await("RangeServed", 1);

  struct Case {
    const char* range;
    const char* body;
    const char* contentRange;
    const char* kind;
  };
  // Against ten bytes: a suffix of 3 starts at 10 - 3 = 7, and an end of 100 is clamped to the
  // last byte, 9.
  const Case cases[] = {
      {"bytes=2-", "23456789", "bytes 2-9/10", "open_ended"},
      {"bytes=-3", "789", "bytes 7-9/10", "suffix"},
      {"bytes=1-3", "123", "bytes 1-3/10", "bounded"},
      {"bytes=8-100", "89", "bytes 8-9/10", "bounded"},
  };
  // Starts at 1 because the whole-body fetch has already reported its own event. Waiting for the
  // next one each time ties the event to the case at hand.
  int served_ = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = fetch("GET", "/play/" + t, std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-range"), c.contentRange);
    Event served = await("RangeServed", ++served_);
    EXPECT_EQ(field<std::string>(served, "rangeKind"), c.kind);
    EXPECT_EQ(field<std::int64_t>(served, "status"), 206);
    EXPECT_EQ(field<bool>(served, "cancelled"), false);
  }
}

TEST_F(ServerTest, HeadAndDeliveryProgress) {
  std::string t = session(std::make_shared<PatternReader>(1000), 1000);
  // The headers promise one byte but none is delivered, so the progress must stay at -1 and no
  // activity may appear.
  auto head = fetch("HEAD", "/play/" + t, "Range: bytes=0-0\r\n");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("content-length"), "1");
  await("RangeServed", 1);
  EXPECT_EQ(manager->Progress(t)->MaxServedEnd, -1);
  EXPECT_FALSE(manager->HasRecentActivity(90s));
  Event headServed = last("RangeServed");
  EXPECT_EQ(field<std::int64_t>(headServed, "byteCount"), 1);
  EXPECT_EQ(field<std::string>(headServed, "contentRange"), "bytes 0-0/1000");

  // A hundred bytes from 0 end at offset 99, which is then the highest end served. The HEAD before
  // it adds nothing to the read counts.
  auto r = fetch("GET", "/play/" + t, "Range: bytes=0-99\r\n");
  ASSERT_EQ(r.body.size(), 100u);
  EXPECT_EQ(static_cast<std::uint8_t>(r.body[99]), PatternByte(99));
  await("RangeServed", 2);
  auto p = manager->Progress(t);
  EXPECT_EQ(p->MaxServedEnd, 99);
  EXPECT_EQ(p->ActivityReads, 1u);
  EXPECT_EQ(p->ProgressReads, 1u);
  EXPECT_TRUE(manager->HasRecentActivity(90s));

  Event received = last("RequestReceived");
  EXPECT_EQ(field<std::string>(received, "assetId"), "asset-7");
  EXPECT_EQ(field<std::string>(received, "rangeHeader"), "bytes=0-99");
  EXPECT_EQ(field<std::int64_t>(received, "totalSize"), 1000);
  EXPECT_EQ(field<std::int64_t>(last("FirstResponseByte"), "servedStart"), 0);
  EXPECT_EQ(field<std::int64_t>(last("DeliveryActivity"), "maxServedEnd"), 99);
  EXPECT_EQ(field<std::int64_t>(last("ActivityRead"), "byteCount"), 100);
  EXPECT_EQ(field<std::uint64_t>(last("ProgressRead"), "progressReads"), 1u);
  Event served = last("RangeServed");
  EXPECT_EQ(field<std::int64_t>(served, "servedEnd"), 99);
  EXPECT_EQ(field<std::int64_t>(served, "requestedEnd"), 99);
  EXPECT_EQ(field<std::string>(served, "contentLength"), "100");
  // A shared sequence number is what links the events of one request.
  EXPECT_EQ(field<std::uint64_t>(served, "requestSequence"), field<std::uint64_t>(received, "requestSequence"));
}

// A player can read a response whole and exit before its handler records
// the delivery: the settled progress waits for the responses under way, and
// past its bound answers with what is recorded.
TEST_F(ServerTest, SettledProgressWaitsForTheResponsesUnderWay) {
  // The hook opens entered once the handler is inside a read and holds it there until release
  // opens; its empty error then lets the read go on.
  testing::Gate entered, release;
  auto hooked = std::make_shared<testing::HookReader>(std::make_shared<PatternReader>(1000), [&](std::int64_t) {
    entered.Open();
    release.Wait(10s);
    return base::Error();
  });
  std::string t = session(hooked, 1000);
  tc::Response r;
  std::thread client([&] { r = fetch("GET", "/play/" + t); });
  ASSERT_TRUE(entered.Wait(5s));

  // The response is stuck in its read, so the 50 ms bound runs out and the answer is what is
  // recorded so far: no reads, but no error either.
  auto early = manager->SettledProgress(t, 50ms);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(early->ProgressReads, 0u);

  std::atomic<bool> answered{false};
  // Starts as an error, so a waiter that never stored its answer would fail the check below.
  base::Result<ProgressSnapshot> settled = ErrSessionUnavailable;
  std::thread waiter([&] {
    settled = manager->SettledProgress(t, 10s);
    answered = true;
  });
  // Gives the waiter time to answer too early, if it were going to.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(answered.load()) << "answered while a response was under way";
  release.Open();
  waiter.join();
  client.join();
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(settled.ok());
  EXPECT_EQ(settled->ProgressReads, 1u);
  // A thousand bytes delivered whole end at offset 999.
  EXPECT_EQ(settled->MaxServedEnd, 999);

  // A stopped session gives an error, not its last progress.
  manager->Stop(t);
  EXPECT_FALSE(manager->SettledProgress(t, 10s).ok());
}

TEST_F(ServerTest, RefusedRangesAndMethods) {
  std::string t = digits();
  // Several ranges in one header are not served as multipart; they are refused like a range
  // outside the source.
  auto multi = fetch("GET", "/play/" + t, "Range: bytes=0-1,4-5\r\n");
  EXPECT_EQ(multi.status, 416);
  EXPECT_EQ(multi.header("content-range"), "bytes */10");
  EXPECT_EQ(multi.body, "range not satisfiable\n");
  EXPECT_EQ(multi.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(multi.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(field<std::string>(last("RangeRejected"), "errorCategory"), "UnsatisfiableRange");

  // An empty source has no byte to point at, so even "bytes=0-" is refused, while a request
  // without a range gets 200 and an empty body.
  std::string empty = session(std::make_shared<testing::MemoryReader>(base::Bytes{}), 0);
  auto emptyRange = fetch("GET", "/play/" + empty, "Range: bytes=0-\r\n");
  EXPECT_EQ(emptyRange.status, 416);
  EXPECT_EQ(emptyRange.header("content-range"), "bytes */0");
  auto emptyWhole = fetch("GET", "/play/" + empty);
  EXPECT_EQ(emptyWhole.status, 200);
  EXPECT_EQ(emptyWhole.header("content-length"), "0");

  auto post = fetch("POST", "/play/" + t);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
  EXPECT_EQ(post.body, "method not allowed\n");
  expectPrivateHeaders(post);
  // Methods are compared by case, so "get" is not GET.
  EXPECT_EQ(fetch("get", "/play/" + t).status, 405);
}

TEST_F(ServerTest, NotFoundAnswers) {
  std::string t = digits();
  // Tokens one byte short and one byte long, a trailing slash, a wrong prefix, no prefix, no token
  // and a trailing fragment: each fails the shape check before any session lookup.
  const std::string paths[] = {"/play/" + t.substr(1), "/play/" + t + "0", "/play/" + t + "/", "/other/" + t, "/" + t,
                               "/play/", "/play/" + t + "#x"};
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    auto r = fetch("GET", p);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    expectPrivateHeaders(r);
  }
  // Another name for this host, even with a live token.
  for (const std::string& h : {std::string("localhost:") + std::to_string(port()), std::string("127.0.0.1"),
                              std::string("evil.example:") + std::to_string(port())}) {
    SCOPED_TRACE(h);
    auto r = tc::Fetch(port(), request("GET", "/play/" + t, "", h));
    EXPECT_EQ(r.status, 404);
  }
  // HTTP/1.0 may leave Host out, so this request reaches the handler, where the missing name does
  // not match the expected host.
  auto noHost = tc::Fetch(port(), "GET /play/" + t + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(noHost.status, 404);
  // These refusals are silent: nothing is observed until a well-formed token is looked up.
  EXPECT_EQ(count("SessionUnavailable"), 0);
  EXPECT_EQ(count("RequestReceived"), 0);

  // Has the right length and no slash, so it gets as far as the lookup and is observed there.
  auto unknown = fetch("GET", "/play/" + std::string(64, 'e'));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(field<std::string>(last("SessionUnavailable"), "errorCategory"), "SessionRevoked");

  // Moves the fake clock past the idle limit without waiting.
  clock.Advance(121s);
  EXPECT_EQ(fetch("GET", "/play/" + t).status, 404);
  EXPECT_EQ(field<std::string>(last("SessionUnavailable"), "errorCategory"), "IdleExpired");

  std::string beforeLock = digits();
  // Sessions created under the earlier epoch value stop being valid once it changes.
  epoch = 2;  // the library locked
  EXPECT_EQ(fetch("GET", "/play/" + beforeLock).status, 404);
  EXPECT_EQ(field<std::string>(last("SessionUnavailable"), "errorCategory"), "SessionRevoked");
}

// Two layers answer here. Malformed requests, with Host repeated or missing from HTTP/1.1, get
// 400, while well-formed ones that name another host, or none in HTTP/1.0, get the same 404 as an
// unknown token.
TEST_F(ServerTest, HostRules) {
  std::string t = digits();
  const std::string path = "/play/" + t;
  const std::string us = host();
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"Host naming us", "GET " + path + " HTTP/1.1\r\nHost: " + us + "\r\n", 200},
      {"absolute form naming us", "GET http://" + us + path + " HTTP/1.1\r\nHost: " + us + "\r\n", 200},
      // The target's authority is the host that counts, whatever Host says.
      {"absolute form naming another host", "GET http://evil.example" + path + " HTTP/1.1\r\nHost: " + us + "\r\n",
       404},
      {"absolute form naming another host, HTTP/1.0", "GET http://evil.example" + path + " HTTP/1.0\r\nHost: " + us + "\r\n",
       404},
      {"Host naming us, absolute form naming us behind user info",
       "GET http://" + us + "@evil.example" + path + " HTTP/1.1\r\nHost: " + us + "\r\n", 404},
      {"two Host fields", "GET " + path + " HTTP/1.1\r\nHost: " + us + "\r\nHost: " + us + "\r\n", 400},
      {"two Host fields, HTTP/1.0", "GET " + path + " HTTP/1.0\r\nHost: " + us + "\r\nHost: " + us + "\r\n", 400},
      {"HTTP/1.1 without Host", "GET " + path + " HTTP/1.1\r\n", 400},
      {"HTTP/1.1 absolute form without Host", "GET http://" + us + path + " HTTP/1.1\r\n", 400},
      {"HTTP/1.0 without Host", "GET " + path + " HTTP/1.0\r\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The heads above stop short of the blank line that ends a request; it is added here.
    auto r = tc::Fetch(port(), c.head + "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "0123456789");
    }
  }
}

// Connections waiting for a request hold no thread: neither kept-alive
// players nor connections that never send anything delay a new request.
TEST_F(ServerTest, IdleAndSilentConnectionsDoNotDelayANewRequest) {
  std::string t = digits();
  // Leaves out "Connection: close", so the connection stays open and idle after its response.
  const std::string ranged = "GET /play/" + t + " HTTP/1.1\r\nHost: " + host() + "\r\nRange: bytes=0-3\r\n\r\n";
  std::vector<int> fds;
  // Each of these has finished one response in full before it goes idle, so the server is waiting
  // for its next request.
  for (int i = 0; i < 64; ++i) {
    int fd = tc::Connect(port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(tc::SendAll(fd, ranged));
    tc::Reader reader(fd);
    auto r = reader.Read();
    ASSERT_EQ(r.status, 206);
    ASSERT_TRUE(r.complete);
  }
  // Connections that never send a byte; with the 64 above, 134 are waiting when the timing starts.
  for (int i = 0; i < 70; ++i) {
    int fd = tc::Connect(port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);  // every connection accepted and checked
  // The fastest of three fresh requests counts: a busy test machine can
  // stall any one of them, while a server that spends a thread on each
  // waiting connection delays all three by seconds.
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The clock starts before connecting, so a delay in accepting the connection or checking its
    // owner counts too.
    auto t0 = std::chrono::steady_clock::now();
    int fd = tc::Connect(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tc::SendAll(fd, ranged));
    tc::Reader reader(fd);
    auto r = reader.Read();
    fastest = std::min(fastest, std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "0123");
    ::close(fd);
  }
  EXPECT_LT(fastest, 100ms);
  for (int f : fds) ::close(f);
}

TEST_F(ServerTest, CanvasReadableHeaders) {
  SessionOptions canvas;
  canvas.CanvasReadable = true;
  std::string t = digits(canvas);
  auto ranged = fetch("GET", "/play/" + t, "Range: bytes=0-1\r\n");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.header("access-control-allow-origin"), "*");
  EXPECT_EQ(ranged.header("cross-origin-resource-policy"), "cross-origin");
  // The source has ten bytes, so offset 20 is refused. The session is known at that point, so the
  // 416 still carries the cross-origin header.
  auto refused = fetch("GET", "/play/" + t, "Range: bytes=20-\r\n");
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "*");
  // The delivery is recorded after the last byte went out: moving the
  // clock before that would count the first read as fresh activity.
  await("RangeServed", 1);
  clock.Advance(121s);
  auto expired = fetch("GET", "/play/" + t);
  EXPECT_EQ(expired.status, 404);
  // An expired session yields no settings to apply, so the 404 carries no cross-origin header.
  EXPECT_FALSE(expired.has("access-control-allow-origin"));
}

TEST_F(ServerTest, URLAndRestart) {
  // URL checks the token's length and not whether a session exists, so this made-up one gets an
  // address that then answers 404.
  std::string never(64, 'c');
  auto url = server.URL(never);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(port()) + "/play/" + never);
  EXPECT_EQ(fetch("GET", "/play/" + never).status, 404);
  EXPECT_EQ(server.URL(never.substr(1)).error(), ErrSessionUnavailable);

  std::uint16_t before = port();
  // A second Start while listening changes nothing, so addresses already handed out keep working.
  EXPECT_TRUE(server.Start().ok());
  EXPECT_EQ(port(), before);

  std::string t = digits();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  EXPECT_TRUE(server.Close(ctx).ok());
  cancel();
  EXPECT_EQ(server.URL(t).error(), ErrSessionUnavailable);
  EXPECT_FALSE(manager->Check(t).ok());  // Close stopped every session
  // The same object can listen again after Close, but it needs new sessions, since the old ones
  // were stopped.
  ASSERT_TRUE(server.Start().ok());
  EXPECT_EQ(fetch("GET", "/play/" + digits()).status, 200);
}

TEST_F(ServerTest, ParallelRangeReadersOnOneSession) {
  const std::int64_t size = 8 << 20;
  std::string t = session(std::make_shared<PatternReader>(size), size);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      // A fixed seed per thread makes the ranges the same on every run.
      std::mt19937 rng(i);
      for (int k = 0; k < 8; ++k) {
        std::int64_t start = rng() % (size - 1);
        // At most the bytes left after start, and never above 700000, so the range never needs
        // clamping and the body length must match exactly.
        std::int64_t len = 1 + rng() % std::min<std::int64_t>(size - start, 700000);
        auto r = fetch("GET", "/play/" + t,
                       "Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + len - 1) + "\r\n");
        if (r.status != 206 || static_cast<std::int64_t>(r.body.size()) != len) {
          ++bad;
          continue;
        }
        // Samples the body instead of checking every byte. The odd stride lands on a different
        // offset within each 4096-byte block, so data shifted by whole blocks or mixed between
        // ranges has many chances to show.
        for (std::int64_t j = 0; j < len; j += 4099) {
          if (static_cast<std::uint8_t>(r.body[j]) != PatternByte(start + j)) ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Six threads with eight requests each make 48, and the progress must count every one.
  await("RangeServed", 48);
  EXPECT_EQ(manager->Progress(t)->ProgressReads, 48u);
}

// A whole-file GET copies through buffers far smaller than a chunk, yet
// each chunk record of the container is read (and authenticated) once.
TEST_F(ServerTest, WholeFileReadsEachContainerChunkOnce) {
  constexpr std::uint32_t kChunk = 1 << 20;
  // Makes each chunk span at least four copy buffers; otherwise reading a chunk again for every
  // buffer could go unnoticed.
  static_assert(kChunk >= 4 * rangehttp::kCopyBufferSize);
  // Five whole chunks and a partial one, which gives the six chunk reads expected below.
  constexpr std::size_t kSize = 5 * kChunk + kChunk / 2 + 3;
  testing::Container c(kSize, kChunk);
  std::shared_ptr<cryptofile::File> file = c.open();
  ASSERT_TRUE(file);
  std::string t = session(file, static_cast<std::int64_t>(kSize));

  auto r = fetch("GET", "/play/" + t);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), kSize);
  EXPECT_EQ(std::memcmp(r.body.data(), c.plain.data(), kSize), 0);
  await("RangeServed", 1);
  EXPECT_EQ(file->ChunkReads(), 6u);
}

// Parallel ranges on one protected session, more at once than the reader
// keeps chunks, each copied in pieces far smaller than a chunk: every range
// authenticates each chunk it crosses at most once. The session's reader is
// prepared as the library prepares it (behind its owner).
TEST_F(ServerTest, ParallelRangesAuthenticateEachChunkOncePerRange) {
  constexpr std::uint32_t kChunk = 1 << 20;
  static_assert(kChunk >= 4 * rangehttp::kCopyBufferSize);
  constexpr std::size_t kSize = 12 * kChunk + 5;
  testing::Container c(kSize, kChunk);
  std::shared_ptr<cryptofile::File> file = c.open();
  ASSERT_TRUE(file);
  // The file is passed as the reader and again in the list of things to close, which comes back as
  // Closers and is closed at the end of the test.
  auto prepared = PrepareSource({file, static_cast<std::int64_t>(kSize), "video/mp4", {file}}, {});
  ASSERT_TRUE(prepared.ok());
  std::string t = session(prepared->Reader, static_cast<std::int64_t>(kSize));
  std::atomic<int> bad{0};
  std::atomic<std::uint64_t> crossed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(i);
      for (int k = 0; k < 4; ++k) {
        const std::size_t start = rng() % (kSize - 1);
        // Up to one and a half chunks, cut at the end of the source, so a range touches at most
        // three chunks.
        const std::size_t len = std::min<std::size_t>(1 + rng() % (3 * kChunk / 2), kSize - start);
        // Counts the chunks a range touches, both ends included: start 1000000 with 100000 bytes
        // ends at 1099999, which lies in chunk 1, so 1 - 0 + 1 = 2.
        crossed += (start + len - 1) / kChunk - start / kChunk + 1;
        auto r = fetch("GET", "/play/" + t,
                       "Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + len - 1) + "\r\n");
        if (r.status != 206 || r.body.size() != len || std::memcmp(r.body.data(), c.plain.data() + start, len) != 0) {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  await("RangeServed", 48);
  // An upper bound and not an exact count, because ranges running together may share a chunk that
  // is already loaded.
  EXPECT_LE(file->ChunkReads(), crossed.load());
  EXPECT_TRUE(CloseAll(prepared->Closers).ok());
}

TEST_F(ServerTest, ClientHangingUpMidBody) {
  // A gigabyte is far more than the socket buffers hold, so the server is still writing when the
  // client leaves.
  std::string t = session(std::make_shared<PatternReader>(1LL << 30), 1LL << 30);
  int fd = tc::Connect(port());
  ASSERT_TRUE(tc::SendAll(fd, request("GET", "/play/" + t)));
  tc::Reader reader(fd);
  // Stops after about a megabyte, leaving the rest of the body unread.
  auto partial = reader.Read(false, 1 << 20);
  EXPECT_EQ(partial.status, 200);
  ::close(fd);
  ASSERT_TRUE(waitFor([&] { return count("RangeServed") == 1; }, 5s));
  Event served = last("RangeServed");
  EXPECT_TRUE(field<bool>(served, "cancelled"));
  EXPECT_EQ(field<std::string>(served, "errorCategory"), "ClientCancellationOrWriteError");
  // What went out before the hang-up is still counted.
  EXPECT_GT(field<std::int64_t>(served, "byteCount"), 0);
  // Losing one connection does not end the session; the player may come back with another range.
  EXPECT_EQ(fetch("GET", "/play/" + t, "Range: bytes=0-9\r\n").status, 206);
}

TEST_F(ServerTest, PausedReaderKeptWhileSessionLivesThenCut) {
  std::string t = session(std::make_shared<PatternReader>(1LL << 30), 1LL << 30);
  int fd = tc::Connect(port(), 5000);
  ASSERT_TRUE(tc::SendAll(fd, request("GET", "/play/" + t)));
  tc::Reader reader(fd);
  auto first = reader.Read(false, 65536);
  EXPECT_EQ(first.status, 200);
  // The player pauses: the server's write blocks, well past any plain
  // stall limit of the watchdog's ticks.
  std::this_thread::sleep_for(800ms);
  // No RangeServed yet means the handler is still inside its copy, held by the blocked write.
  EXPECT_EQ(count("RangeServed"), 0);
  EXPECT_TRUE(manager->Check(t).ok());
  // Makes Check fail for this session, so the stall check on the blocked write stops allowing it
  // to wait.
  clock.Advance(121s);  // the session idles out
  ASSERT_TRUE(waitFor([&] { return count("RangeServed") == 1; }, 5s));
  EXPECT_TRUE(field<bool>(last("RangeServed"), "cancelled"));
  EXPECT_TRUE(reader.WaitClosed());
  ::close(fd);
}

TEST_F(ServerTest, StoppedSessionEndsItsStream) {
  std::string t = session(std::make_shared<PatternReader>(1LL << 30), 1LL << 30);
  int fd = tc::Connect(port(), 5000);
  ASSERT_TRUE(tc::SendAll(fd, request("GET", "/play/" + t)));
  std::thread stopper([&] {
    // Waits until delivery is under way, so the stop arrives in the middle of the body and not
    // before the response.
    waitFor([&] { return manager->Progress(t).ok() && count("DeliveryActivity") > 0; }, 5s);
    manager->Stop(t);
  });
  tc::Reader reader(fd);
  auto r = reader.Read();
  stopper.join();
  EXPECT_EQ(r.status, 200);
  // The status had already gone out as 200, so the client can tell the cut only by the body ending
  // short of its announced length.
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(r.closed);
  EXPECT_LT(r.body.size(), std::size_t(1) << 30);
  ::close(fd);
}

// A lock arriving while a response is inside its reader's read: the
// session is stopped and its creator lets go of the reader, which stays
// alive until the response is done with it.
TEST_F(ServerTest, LockWhileInsideARead) {
  testing::Gate entered, release;
  std::atomic<bool> destroyed{false};
  auto hooked = std::make_shared<testing::HookReader>(std::make_shared<PatternReader>(1 << 20), [&](std::int64_t) {
    entered.Open();
    release.Wait(5s);
    return base::Error();
  });
  hooked->onDestroy = [&] { destroyed = true; };
  std::string t = session(hooked, 1 << 20);
  tc::Response r;
  std::thread client([&] { r = fetch("GET", "/play/" + t); });
  ASSERT_TRUE(entered.Wait(5s));
  // The handler is inside the reader at this moment, so stopping the session must not free the
  // reader beneath it.
  manager->StopAll();
  // Drops the test's own reference. What keeps the reader alive from here on is the response still
  // using it.
  hooked.reset();
  EXPECT_FALSE(destroyed.load());
  release.Open();
  client.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.complete);
  // The client can see the end of the connection slightly before the handler lets go of the
  // reader, hence the wait.
  EXPECT_TRUE(waitFor([&] { return destroyed.load(); }, 2s));
}

TEST_F(ServerTest, CloseWithRequestsInFlight) {
  std::string t = session(std::make_shared<PatternReader>(1LL << 30), 1LL << 30);
  // One client that stops reading and one that reads all the time, so Close meets both a blocked
  // write and a moving one.
  int paused = tc::Connect(port(), 5000);
  ASSERT_TRUE(tc::SendAll(paused, request("GET", "/play/" + t)));
  tc::Reader pausedReader(paused);
  EXPECT_EQ(pausedReader.Read(false, 1000).status, 200);
  tc::Response streaming;
  std::thread client([&] { streaming = fetch("GET", "/play/" + t); });
  // Both responses have sent body bytes by now, so neither is merely queued when Close is called.
  ASSERT_TRUE(waitFor([&] { return count("FirstResponseByte") == 2; }, 5s));
  auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  EXPECT_TRUE(server.Close(ctx).ok());
  cancel();
  // Under the three seconds that ctx allows, which shows that stopping the sessions ended the
  // streams and not the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  client.join();
  EXPECT_FALSE(streaming.complete);
  EXPECT_TRUE(pausedReader.WaitClosed());
  ::close(paused);
  ASSERT_TRUE(server.Start().ok());  // for TearDown
}

TEST_F(ServerTest, BufferStateObserved) {
  // Offsets 5000 to 5999 all lie between 4096 and 8191, the second block of 4096 bytes, so the
  // request costs one miss and leaves 4096 bytes cached.
  auto buffer = AdaptiveBufferedReaderAt::New(std::make_shared<PatternReader>(100000), 100000, {4096, 0, 65536, 0});
  ASSERT_TRUE(buffer.ok());
  std::string t = session(*buffer, 100000);
  auto r = fetch("GET", "/play/" + t, "Range: bytes=5000-5999\r\n");
  ASSERT_EQ(r.body.size(), 1000u);
  await("RangeServed", 1);
  Event before = last("BufferStateAtRequest");
  EXPECT_EQ(field<std::int64_t>(before, "requestedStart"), 5000);
  // Taken before the copy, when nothing had been read yet.
  EXPECT_EQ(field<bool>(before, "requestStartReady"), false);
  Event served = last("RangeServed");
  EXPECT_EQ(field<std::uint64_t>(served, "bufferDemandMisses"), 1u);
  EXPECT_EQ(field<std::int64_t>(served, "bufferCachedBytes"), 4096);
  manager->Stop(t);
  (void)(*buffer)->Close();
}

TEST_F(ServerTest, ConnectionFromAnotherUserRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a helper as another user";
  std::string t = digits();
  EXPECT_EQ(fetch("GET", "/play/" + t).status, 200);  // our own uid is served
  const char* self = std::getenv("ZELVANE_TEST_BINARY");
  std::string path = self ? self : "/proc/self/exe";
  std::string helperArgs = std::string(kHelperEnv) + "=" + std::to_string(port()) + " " + t;
  // The filter excludes every test, so if helper mode did not take over, the child would run
  // nothing and its exit code would match none of the helper's.
  char* argv[] = {path.data(), const_cast<char*>("--gtest_filter=-*"), nullptr};
  // The child's whole environment is this one variable, holding the port and token that the helper
  // parses.
  char* envp[] = {helperArgs.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp), 0);
  int status = 0;
  // Polls instead of blocking, so a hung helper cannot hang the test; after ten seconds it is
  // killed and reaped before the failure is reported.
  bool exited = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(exited);
  ASSERT_TRUE(WIFEXITED(status));
  // The helper did connect, but the connection was closed without any response, not even an error
  // status.
  EXPECT_EQ(WEXITSTATUS(status), kClosedUnanswered);
  EXPECT_EQ(count("RequestReceived"), 1);  // only our own request got in
}

}  // namespace
}  // namespace zelvane::playback
