// The split listener under the LAN server's load, on loopback: 200
// keep-alive TLS clients making short requests beside 300 idle TLS
// connections, 100 silent ones, 50 stalled handshakes and 200 held streams,
// all within the LAN server's bound of 1024 connections and 1024 workers.
// Nothing fails, memory stays bounded, the silent and stalled ones are gone
// after about 5 s and every short request is answered within 100 ms.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <poll.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "base/mutex.h"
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

class LoadHandler : public Handler {
public:
  void ServeHTTP(ResponseWriter& w, const Request& r) override {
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
  Server server(std::make_shared<LoadHandler>(), o);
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

  std::atomic<int> failures{0};
  std::atomic<long> slowestMicros{0};
  base::Mutex latencyMu;
  std::vector<long> latencies;
  // The keep-alive clients connect first, then all make their requests
  // at once: the latency is the requests', not the handshakes' queue.
  std::latch connected(200);
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; ++i) {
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
      for (int k = 0; k < 10; ++k) {
        // Clients as phones are: a request now and then, not a flood.
        if (k > 0) std::this_thread::sleep_for(20ms);
        const auto start = Clock::now();
        boost::beast::http::response<boost::beast::http::string_body> res;
        if (c.Write(get("/short")) || c.Read(res) || res.body() != "ok") {
          ++failures;
          return;
        }
        const long took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        {
          base::MutexLock lock(latencyMu);
          latencies.push_back(took);
        }
        long seen = slowestMicros.load();
        while (took > seen && !slowestMicros.compare_exchange_weak(seen, took)) {
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    std::printf("short requests: %zu, median %ld us, 99th %ld us, slowest %ld us\n", latencies.size(),
                latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], latencies.back());
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LT(slowestMicros.load(), 100000) << "slowest short request in microseconds";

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
