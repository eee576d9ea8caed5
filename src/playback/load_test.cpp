// Load on the loopback server: many kept-alive clients making range requests
// over a protected container while idle connections stay open. Bounded in
// time; the client side is a few poll loops, not a thread per connection.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/test_client.h"
#include "playback/server.h"
#include "playback/test_container.h"
#include "testsupport/sanitizers.h"

namespace zelvane::playback {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace tc = httpserver::testing;

// The clients are divided evenly, 50 to each of the 4 threads. The count must stay a multiple of
// kClientThreads, or the integer division leaves the remainder unconnected.
constexpr int kClients = 200;
constexpr int kClientThreads = 4;
constexpr int kIdle = 100;
constexpr auto kLoadTime = 20s;
// A response that makes no progress for this long counts as failed.
constexpr auto kStuck = 15s;
constexpr std::uint32_t kChunk = 4u << 20;
// The odd 12345 bytes make the seventh chunk a short one, so ranges also reach a partial last
// chunk.
constexpr std::size_t kSize = 6 * kChunk + 12345;
// A range is smaller than a chunk, so it touches one chunk or two neighbours.
constexpr std::int64_t kMaxRange = 1 << 20;

// The address sanitizer holds freed memory in quarantine, so resident memory
// says nothing about the server there.
using testsupport::kAddressSanitizer;

// The first two fields of statm are the total and the resident size, both in pages. If the file
// cannot be read both stay 0 and the result is 0.
std::int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Shared by all client threads. The counters are atomic; firstFailure is written under the lock by
// the one thread whose increment found 0, and is read after the threads are joined.
struct Tally {
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::mutex mu;
  std::string firstFailure;

  void fail(const std::string& why) {
    if (failed.fetch_add(1) == 0) {
      std::lock_guard lock(mu);
      firstFailure = why;
    }
  }
};

// One kept-alive client: sends a random range, checks the head and every
// body byte against the plaintext as they arrive, then sends the next.
struct Conn {
  int fd = -1;
  // The part of the request not yet sent; empty once the server has all of it.
  std::string out;
  // Collects input until the blank line, and may then also hold the first body bytes.
  std::string head;
  // got counts the body bytes already checked; the answer is complete when it equals length.
  std::int64_t start = 0, length = 0, got = 0;
  bool inBody = false;
  Clock::time_point lastProgress;
  int served = 0;
};

// Drives the connections of one thread with a single poll loop. Call connect, then run, and ask
// starved once run has returned. The plaintext and the tally are held by reference and must
// outlive the client.
class LoadClient {
public:
  LoadClient(std::uint16_t port, std::string path, const base::Bytes& plain, Tally& tally, unsigned seed)
      : port_(port), path_(std::move(path)), plain_(plain), tally_(tally), rng_(seed) {}

  bool connect(int n) {
    for (int i = 0; i < n; ++i) {
      Conn c;
      c.fd = tc::Connect(port_);
      if (c.fd < 0) return false;
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      conns_.push_back(std::move(c));
    }
    return true;
  }

  // Each connection has one request under way. Once until has passed, a connection that completes
  // its answer is closed instead of asking again, and the loop ends when none is open.
  void run(Clock::time_point until) {
    for (Conn& c : conns_) next(c);
    std::vector<pollfd> fds(conns_.size());
    std::vector<char> buf(256 * 1024);
    for (;;) {
      std::size_t open = 0;
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        // Writability is asked for only while request bytes remain; a socket is nearly always
        // writable, so asking all the time would make the loop spin. A closed connection keeps its
        // place with descriptor -1, which poll ignores.
        fds[i] = {c.fd, static_cast<short>(c.fd < 0 ? 0 : c.out.empty() ? POLLIN : POLLIN | POLLOUT), 0};
        open += c.fd >= 0;
      }
      if (open == 0) return;
      ::poll(fds.data(), fds.size(), 100);
      // The poll wakes after 100 ms at the latest, so stalled connections are noticed even when no
      // socket moves.
      const auto now = Clock::now();
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd < 0) continue;
        if (fds[i].revents & POLLOUT) {
          // A send may take only part of the request, and the rest waits for the next pass.
          // MSG_NOSIGNAL turns a closed peer into an error instead of a signal that would end the
          // test process.
          ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
          if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
        }
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
          // A result of 0 is the server closing, which is a failure here. EAGAIN only means that
          // there is nothing to read yet.
          if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
            drop(c, "the server closed a kept-alive connection");
            continue;
          }
          // When consume returns false it has already dropped the connection, so this pass must
          // not go on to use it.
          if (n > 0 && !consume(c, buf.data(), static_cast<std::size_t>(n))) continue;
          c.lastProgress = now;
          if (c.inBody && c.got == c.length) {
            tally_.ok.fetch_add(1);
            ++c.served;
            if (now >= until) {
              finish(c);
            } else {
              next(c);
            }
          }
        } else if (now - c.lastProgress > kStuck) {
          // The time starts when a request is built, so one that is never answered ends here as
          // well.
          drop(c, "a response made no progress for 15 s");
        }
      }
    }
  }

  // Clients that never got an answer.
  int starved() const {
    int n = 0;
    for (const Conn& c : conns_) n += c.served == 0;
    return n;
  }

private:
  void next(Conn& c) {
    // The length is 1 to 1048576 and the start at most kSize - length, so a range always fits.
    // With the longest length the last start is 24129593, and its final byte is 25178168, the last
    // of the file.
    c.length = 1 + static_cast<std::int64_t>(rng_() % kMaxRange);
    c.start = static_cast<std::int64_t>(rng_() % (kSize - static_cast<std::uint64_t>(c.length) + 1));
    // The end of a byte range is inclusive: start 10 and length 5 ask for 10-14.
    c.out = "GET " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nRange: bytes=" +
            std::to_string(c.start) + "-" + std::to_string(c.start + c.length - 1) + "\r\n\r\n";
    c.head.clear();
    c.got = 0;
    c.inBody = false;
    c.lastProgress = Clock::now();
  }

  // Takes the bytes of one receive and returns false if they made it drop the connection. Body
  // bytes that arrive with the end of the head are passed on by one further call, which goes
  // straight to the body part as inBody is set.
  bool consume(Conn& c, const char* p, std::size_t n) {
    if (!c.inBody) {
      c.head.append(p, n);
      const std::size_t end = c.head.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      const std::string want = "bytes " + std::to_string(c.start) + "-" + std::to_string(c.start + c.length - 1) + "/" +
                               std::to_string(kSize);
      // A header that is missing gives npos, which is greater than end, so one comparison covers
      // both absence and a match that lies in the body.
      if (c.head.compare(0, 13, "HTTP/1.1 206 ") != 0 || c.head.find("Content-Range: " + want + "\r\n") > end) {
        drop(c, "unexpected answer: " + c.head.substr(0, end));
        return false;
      }
      c.inBody = true;
      std::string rest = c.head.substr(end + 4);
      return rest.empty() || consume(c, rest.data(), rest.size());
    }
    // Checked before the comparison, which would otherwise read plaintext past the range and
    // perhaps past its end.
    if (static_cast<std::int64_t>(n) > c.length - c.got) {
      drop(c, "more bytes than the range");
      return false;
    }
    if (std::memcmp(p, plain_.data() + c.start + c.got, n) != 0) {
      drop(c, "a body differs from the plaintext at " + std::to_string(c.start + c.got));
      return false;
    }
    c.got += static_cast<std::int64_t>(n);
    return true;
  }

  void drop(Conn& c, const std::string& why) {
    tally_.fail(why);
    finish(c);
  }
  void finish(Conn& c) {
    ::close(c.fd);
    c.fd = -1;
  }

  std::uint16_t port_;
  std::string path_;
  const base::Bytes& plain_;
  Tally& tally_;
  std::mt19937_64 rng_;
  std::vector<Conn> conns_;
};

// The idle connections are opened first, stay silent during the load and must answer again
// afterwards.
TEST(Load, KeptAliveRangeClientsBesideIdleConnections) {
  testing::Container c(kSize, kChunk);
  auto manager = std::make_shared<Manager>();
  Server server(manager);
  ASSERT_TRUE(server.Start().ok());
  std::shared_ptr<cryptofile::File> file = c.open();
  ASSERT_TRUE(file);
  auto token = manager->Create("asset-load", file, static_cast<std::int64_t>(kSize), "video/mp4", {});
  ASSERT_TRUE(token.ok());
  const std::string path = "/play/" + *token;
  const std::uint16_t port = server.Port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto rangeRequest = [&](const char* range) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nRange: bytes=" + range + "\r\n\r\n";
  };

  // Idle connections: each answered once, then kept open without a word.
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = tc::Connect(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
    // One answered request shows that the server has really taken up the connection, not merely
    // queued it.
    ASSERT_TRUE(tc::SendAll(fd, rangeRequest("0-0")));
    tc::Reader reader(fd);
    ASSERT_EQ(reader.Read().status, 206);
  }

  Tally tally;
  std::vector<std::unique_ptr<LoadClient>> clients;
  for (int i = 0; i < kClientThreads; ++i) {
    // Seeds 39 to 42 give each thread its own repeatable series of ranges.
    clients.push_back(std::make_unique<LoadClient>(port, path, c.plain, tally, 39u + static_cast<unsigned>(i)));
    ASSERT_TRUE(clients.back()->connect(kClients / kClientThreads));
  }
  // Taken after all connections are open, so their fixed cost is not counted as growth under load.
  const std::int64_t before = residentBytes();
  const auto until = Clock::now() + kLoadTime;
  std::vector<std::thread> threads;
  // The client pointer is captured by value, because cl refers to another element on the next
  // turn.
  for (auto& cl : clients) threads.emplace_back([&, p = cl.get()] { p->run(until); });
  for (auto& th : threads) th.join();
  const std::int64_t after = residentBytes();

  EXPECT_EQ(tally.failed.load(), 0) << tally.firstFailure;
  int starved = 0;
  for (auto& cl : clients) starved += cl->starved();
  // A client can stay unserved without being the one that reported the first failure, so fairness
  // is checked separately.
  EXPECT_EQ(starved, 0);
  // The server holds at most a copy buffer per handler and a bounded set of
  // chunk buffers; keeping one chunk buffer per request would break this
  // bound within about a hundred requests.
  if (!kAddressSanitizer) {
    EXPECT_LT(after - before, std::int64_t{400} << 20) << "resident " << (before >> 20) << " -> " << (after >> 20)
                                                       << " MiB";
  }
  std::printf("load: %d ranges in %lld s, resident %lld -> %lld MiB, %llu chunk reads\n", tally.ok.load(),
              static_cast<long long>(kLoadTime.count()), static_cast<long long>(before >> 20),
              static_cast<long long>(after >> 20), static_cast<unsigned long long>(file->ChunkReads()));

  // The idle connections stayed open through the load and still answer.
  for (int fd : idle) {
    ASSERT_TRUE(tc::SendAll(fd, rangeRequest("1-2")));
    tc::Reader reader(fd);
    auto r = reader.Read();
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, std::string(reinterpret_cast<const char*>(c.plain.data()) + 1, 2));
    ::close(fd);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  EXPECT_TRUE(server.Close(ctx).ok());
  cancel();
}

}  // namespace
}  // namespace zelvane::playback
