// The split listener under the LAN server's load, on loopback: 200
// keep-alive TLS clients making short requests beside 300 idle TLS
// connections, 100 silent ones, 50 stalled handshakes and 200 held streams,
// all within the LAN server's bound of 1024 connections and 1024 workers.
// Nothing fails, memory stays bounded, the silent and stalled ones are gone
// after about 5 s and the short requests are answered promptly.
//
// What a request's wall time measures on a machine with more runnable
// threads than cores (this test alone runs about 600, beside whatever else
// the machine runs) is mostly the scheduler's: each request crosses four
// threads, any of which may stand in the run queue for tens of
// milliseconds, and a thread the scheduler sets aside while it holds a
// lock (the C library's, OpenSSL's, the kernel's memory map) stops the
// others that want it. So each request's time is also taken less what the
// threads carrying it spent in the run queue (the kernel's schedstat): what
// is left is what our code made it wait, and a wait that our code imposes
// on requests (a lock they queue on, an I/O thread busy with other work)
// delays most of them, not a few. The bounds: nine requests in ten within
// 50 ms of that time; the median within 50 ms of wall time; none beyond
// 2 s of wall time, which no scheduling on a busy machine comes near, so a
// request left waiting (a lost wake-up, a worker never given) still fails.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <poll.h>

#include <atomic>
#include <array>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "base/process.h"
#include "crypto/x509.h"
#include "httpserver/pinned_client.h"
#include "httpserver/server.h"
#include "httpserver/test_client.h"
#include "testsupport/sanitizers.h"

namespace zelvane::httpserver {
namespace {

using namespace std::chrono_literals;
namespace tc = testing;
using Clock = std::chrono::steady_clock;

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The time a thread has stood runnable in the kernel's run queue, waiting
// for a core, in nanoseconds (0 where the kernel keeps no schedstat).
long long runQueueWait(const std::string& schedstat) {
  std::ifstream f(schedstat);
  long long onCPU = 0, waited = 0;
  f >> onCPU >> waited;
  return waited;
}
long long ownRunQueueWait() { return runQueueWait("/proc/thread-self/schedstat"); }

// The server's I/O threads, found by name.
std::vector<std::string> ioThreadStats() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "http-io") out.push_back((e.path() / "schedstat").string());
  }
  return out;
}

constexpr int kClients = 200;
constexpr int kRequestsEach = 10;
constexpr std::size_t kMaxIOThreads = 4;

// The time one short request spent with a thread that carried it in the
// run queue: its client's while it was out, its worker's from the end of
// that worker's previous handler (before which it slept) to the end of
// this one, and the most any I/O thread spent there between the sending
// and the handler.
struct Waits {
  std::array<std::atomic<long long>, kMaxIOThreads> ioAtSend{}, ioAtHandler{};
  std::atomic<long long> client{0}, worker{0};
  long long total(std::size_t ioThreads) const {
    long long io = 0;
    for (std::size_t i = 0; i < ioThreads; ++i) io = std::max(io, ioAtHandler[i].load() - ioAtSend[i].load());
    return client.load() + worker.load() + io;
  }
};

class LoadHandler : public Handler {
public:
  LoadHandler() : waits(kClients * kRequestsEach) {}
  // Set before the first short request.
  std::atomic<const std::vector<std::string>*> ioThreads{nullptr};
  std::vector<Waits> waits;

  void ServeHTTP(ResponseWriter& w, const Request& r) override {
    thread_local long long lastEnd = 0;  // a new worker: since it started
    Waits* mine = r.Path.rfind("/short/", 0) == 0 ? &waits.at(std::stoul(r.Path.substr(7))) : nullptr;
    if (mine != nullptr) {
      const auto& io = *ioThreads.load();
      for (std::size_t i = 0; i < io.size(); ++i) mine->ioAtHandler[i] = runQueueWait(io[i]);
    }
    serve(w, r);
    const long long end = ownRunQueueWait();
    if (mine != nullptr) mine->worker = end - lastEnd;
    lastEnd = end;
  }

private:
  static void serve(ResponseWriter& w, const Request& r) {
    if (r.Path == "/stream") {
      // A paused player: the stream waits on its client as long as the
      // request lives.
      w.SetStallCheck([ctx = r.Context] { return !ctx.Done(); });
      w.Header().Set("Content-Length", std::to_string(1 << 30));
      std::string chunk(64 * 1024, 's');
      for (int i = 0; i < 16 && !r.Context.Done(); ++i) {
        if (w.Write(base::AsBytes(chunk)).err) return;
      }
      while (!r.Context.WaitFor(1s)) {
      }
      return;
    }
    std::string body = "ok";
    w.Header().Set("Content-Length", std::to_string(body.size()));
    (void)w.Write(base::AsBytes(body));
  }
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

TEST(Load, SplitListenerAtTheLANServersBounds) {
  base::InitProcess();
  auto key = crypto::GenerateP256PKCS8(nullptr);
  crypto::CertificateRequest req;
  req.CommonName = "load";
  req.NotBeforeUnix = std::time(nullptr) - 300;
  req.NotAfterUnix = std::time(nullptr) + 86400;
  req.IPAddresses = {base::Bytes{127, 0, 0, 1}};
  auto cert = crypto::IssueSelfSignedCertificate(key->view(), req);
  ASSERT_TRUE(cert.ok());
  const unsigned char* p = cert->data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->size()));
  const auto pin = tc::SPKIDigestOf(x);
  X509_free(x);
  auto tls = TLSConfig::New(*cert, key->view());
  ASSERT_TRUE(tls.ok());

  Options o;
  o.MaxConnections = 1024;
  o.MaxWorkers = 1024;
  o.ClassifyTimeout = 5s;
  o.HandshakeTimeout = 5s;
  o.HeaderTimeout = 5s;
  o.ReadTimeout = 15s;
  o.IdleTimeout = 45s;
  o.MaxHeaderBytes = 16384;
  auto listener = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  const std::uint16_t port = (*listener)->Address().Port;
  auto handler = std::make_shared<LoadHandler>();
  Server server(handler, o);
  ASSERT_TRUE(server.ServeSplit(std::move(*listener), *tls).ok());
  const long rssBefore = rssKiB();

  std::vector<std::unique_ptr<tc::PinnedClient>> held, idle;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<tc::PinnedClient>(pin);
    ASSERT_FALSE(c->Connect(port)) << "held stream " << i;
    ASSERT_FALSE(c->Write(get("/stream")));
    char first[1024];
    boost::system::error_code ec;
    ASSERT_GT(c->ReadSome(first, sizeof first, ec), 0u);
    held.push_back(std::move(c));
  }
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<tc::PinnedClient>(pin);
    ASSERT_FALSE(c->Connect(port)) << "idle " << i;
    ASSERT_FALSE(c->Write(get("/idle")));
    boost::beast::http::response<boost::beast::http::string_body> res;
    ASSERT_FALSE(c->Read(res));
    idle.push_back(std::move(c));
  }
  // Silent connections and handshakes that stop after their first record
  // header: the split and the handshake limit end them.
  const auto quietSince = Clock::now();
  std::vector<int> quiet;
  for (int i = 0; i < 150; ++i) {
    int fd = tc::Connect(port, 15000);
    ASSERT_GE(fd, 0);
    if (i >= 100) {
      ASSERT_TRUE(tc::SendAll(fd, std::string("\x16\x03\x01", 3)));
    }
    quiet.push_back(fd);
  }

  // Watches the quiet ones close while the clients run.
  Clock::duration firstClosed{}, lastClosed{};
  std::size_t closedCount = 0;
  std::thread watcher([&] {
    std::vector<pollfd> fds;
    for (int fd : quiet) fds.push_back({fd, POLLIN | POLLRDHUP, 0});
    while (closedCount < fds.size() && Clock::now() < quietSince + 10s) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (auto& f : fds) {
        if (f.fd >= 0 && f.revents != 0) {
          const auto at = Clock::now() - quietSince;
          if (closedCount == 0) firstClosed = at;
          lastClosed = at;
          ++closedCount;
          f.fd = -1;  // poll skips it from now on
        }
      }
    }
  });

  const std::vector<std::string> ioStats = ioThreadStats();
  ASSERT_LE(ioStats.size(), kMaxIOThreads);
  handler->ioThreads = &ioStats;
  const std::size_t ioThreads = ioStats.size();
  std::atomic<int> failures{0};
  // Each request's wall time, and that time less what the threads carrying
  // it spent in the run queue: the part our code decides.
  std::vector<long> wall(kClients * kRequestsEach, 0), ours(kClients * kRequestsEach, 0);
  // The keep-alive clients connect first, then all make their requests
  // at once: the latency is the requests', not the handshakes' queue.
  std::latch connected(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      tc::PinnedClient c(pin);
      const bool failed = static_cast<bool>(c.Connect(port));
      connected.arrive_and_wait();
      // Spread over the pause, as independent clients are, not in step.
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 20));
      if (failed) {
        ++failures;
        return;
      }
      for (int k = 0; k < kRequestsEach; ++k) {
        // Clients as phones are: a request now and then, not a flood.
        if (k > 0) std::this_thread::sleep_for(20ms);
        const std::size_t id = static_cast<std::size_t>(i * kRequestsEach + k);
        Waits& waits = handler->waits[id];
        for (std::size_t t = 0; t < ioThreads; ++t) waits.ioAtSend[t] = runQueueWait(ioStats[t]);
        const long long queuedBefore = ownRunQueueWait();
        const auto start = Clock::now();
        boost::beast::http::response<boost::beast::http::string_body> res;
        if (c.Write(get("/short/" + std::to_string(id))) || c.Read(res) || res.body() != "ok") {
          ++failures;
          return;
        }
        const long took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        waits.client = ownRunQueueWait() - queuedBefore;
        wall[id] = took;
        ours[id] = std::max(0L, took - static_cast<long>(waits.total(ioThreads) / 1000));
      }
    });
  }
  for (auto& t : clients) t.join();
  auto sortedCopy = [](std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<long> wallSorted = sortedCopy(wall), oursSorted = sortedCopy(ours);
  auto summary = [](const std::vector<long>& v) {
    return "median " + std::to_string(v[v.size() / 2]) + " us, 90th " + std::to_string(v[v.size() * 9 / 10]) +
           " us, 99th " + std::to_string(v[v.size() * 99 / 100]) + " us, slowest " + std::to_string(v.back()) + " us";
  };
  std::printf("short requests: %zu\n  wall: %s\n  less the run queue: %s\n", wall.size(), summary(wallSorted).c_str(),
              summary(oursSorted).c_str());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LT(oursSorted[oursSorted.size() * 9 / 10], 50000)
      << "90th percentile short request less its threads' run-queue time, in microseconds";
  EXPECT_LT(wallSorted[wallSorted.size() / 2], 50000) << "median short request in microseconds";
  EXPECT_LT(wallSorted.back(), 2000000) << "slowest short request in microseconds";

  watcher.join();
  EXPECT_EQ(closedCount, quiet.size());
  EXPECT_GE(firstClosed, 4500ms);
  EXPECT_LE(lastClosed, 7s);
  for (int fd : quiet) ::close(fd);
  const long rssGrowth = rssKiB() - rssBefore;
  if (!testsupport::kAddressSanitizer) {
    EXPECT_LT(rssGrowth, 256 * 1024) << "KiB for the clients and the server together";
  }

  // The idle ones are still served; the held streams still held.
  for (int i = 0; i < 300; i += 50) {
    boost::beast::http::response<boost::beast::http::string_body> res;
    ASSERT_FALSE(idle[static_cast<std::size_t>(i)]->Write(get("/again")));
    ASSERT_FALSE(idle[static_cast<std::size_t>(i)]->Read(res));
    EXPECT_EQ(res.body(), "ok");
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  EXPECT_TRUE(base::Is(server.Shutdown(ctx).error(), base::ErrDeadlineExceeded)) << "the held streams were cut";
  cancel();
}

}  // namespace
}  // namespace zelvane::httpserver
