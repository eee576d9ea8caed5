// The LAN server's TLS listener beside nginx in one run, on loopback: one
// file (1 GiB by default) fetched whole over TLS from our split listener
// and from nginx on the same certificate and key, with one stream and with
// 8 at once, by the same client that pins the server's key. nginx runs as
// many workers as there are cores and is stopped by its pid. Prints each
// figure and the ratio of ours to nginx's (goal: at least 0.8 in both).
//
// Then the LAN API itself, behind the same listener settings and
// certificate, against nginx serving a small JSON file: sign-in on two
// keep-alive connections (each a login, then a logout, on a host whose
// password check is instant) and GET "/api/v1/auth/session" with a bearer
// token on 64 keep-alive connections, 10 s each (goal: at least 0.5 of
// nginx's requests per second); and, reported only, that route's p99 with
// a reconnect (a state-file save) every 50 ms beside it, against without;
// and GET "/api/v1/public/server" on 64 connections while the status is
// polled and a casting-settings save runs every 50 ms (goal: at least 0.5
// of nginx serving the same bytes).
//
// Run through run.sh, which installs nginx when it is missing. Environment:
// ZELVANE_BENCH_LANSERVER_MIB (file size, default 1024), ZELVANE_BENCH_NGINX
// (the nginx program, default /usr/sbin/nginx), ZELVANE_BENCH_LANSERVER_API
// ("only": the API figures alone), ZELVANE_BENCH_LANSERVER_SECONDS (each
// API figure's run, default 10).
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "common/nginx.h"
#include "crypto/x509.h"
#include "httpserver/pinned_client.h"
#include "httpserver/server.h"
#include "servermode/controller.h"
#include "servermode/state.h"

namespace fs = std::filesystem;
namespace zb = zelvane::base;
namespace zh = zelvane::httpserver;
namespace zs = zelvane::benchsupport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "lanserver bench: %s\n", why.c_str());
  zs::StopNginx();
  std::exit(1);
}

// Serves the one file with a Content-Length, in 256 KiB writes, as the
// stream endpoints do.
class FileHandler : public zh::Handler {
public:
  FileHandler(std::string path, std::int64_t size) : path_(std::move(path)), size_(size) {}
  void ServeHTTP(zh::ResponseWriter& w, const zh::Request& r) override {
    auto f = zb::File::Open(path_, O_RDONLY);
    if (!f.ok()) return zh::ReplyError(w, "missing", 404);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(size_));
    std::vector<std::uint8_t> buf(256 * 1024);
    for (std::int64_t off = 0; off < size_ && !r.Context.Done();) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size_ - off, buf.size()));
      auto got = f->ReadAt(zb::MutableByteView(buf.data(), want), off);
      if (got.n == 0) return w.Abort();
      if (w.Write(zb::ByteView(buf.data(), got.n)).err) return;
      off += static_cast<std::int64_t>(got.n);
    }
  }

private:
  std::string path_;
  std::int64_t size_;
};

// One whole GET over a pinned TLS connection: the bytes of the body, or -1.
std::int64_t fetch(std::uint16_t port, const std::vector<std::uint8_t>& pin, std::int64_t expect) {
  zh::testing::PinnedClient c(pin);
  if (c.Connect(port)) return -1;
  if (c.Write("GET /media.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return -1;
  std::vector<char> buf(256 * 1024);
  std::string head;
  std::int64_t body = 0;
  boost::system::error_code ec;
  while (body < expect) {
    const std::size_t n = c.ReadSome(buf.data(), buf.size(), ec, std::chrono::seconds(60));
    if (ec) return -1;
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      // Still in the head: find its end in what came.
      std::size_t i = 0;
      for (; i < n && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0); ++i) head += buf[i];
      body += static_cast<std::int64_t>(n - i);
      continue;
    }
    body += static_cast<std::int64_t>(n);
  }
  return head.rfind("HTTP/1.1 200", 0) == 0 ? body : -1;
}

// Bytes per second of `streams` whole fetches at once; the best of 3 runs.
double throughput(std::uint16_t port, const std::vector<std::uint8_t>& pin, std::int64_t size, int streams) {
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    std::atomic<bool> ok{true};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < streams; ++s) {
      threads.emplace_back([&] {
        if (fetch(port, pin, size) != size) ok = false;
      });
    }
    for (auto& t : threads) t.join();
    if (!ok) die("a fetch came back short");
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, static_cast<double>(size) * streams / secs);
  }
  return best;
}

// The HTTP layer alone, for comparison: a fixed small JSON answer.
class FixedHandler final : public zh::Handler {
public:
  void ServeHTTP(zh::ResponseWriter& w, const zh::Request&) override {
    static const std::string body = R"({"deviceId":"00000000000000000000000000000000","connected":true})" "\n";
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    (void)w.Write(zb::AsBytes(body));
  }
};

// The host of the API figures: unlocked under one epoch, an instant
// password check, no data.
class BenchHost final : public zelvane::servermode::Authority {
public:
  bool IsUnlocked(std::uint64_t epoch) override { return epoch == 1; }
  zb::Result<zelvane::servermode::MediaSource> OpenRemoteMedia(const zb::Context&, std::string_view,
                                                               std::uint64_t) override {
    return zelvane::servermode::ErrRefused;
  }
  void RecordRemoteDiagnostic(const std::string&, const std::string&, const zelvane::diagnostics::Fields&) override {}
  zb::Result<zelvane::servermode::CataloguePage> RemoteCatalogue(const zb::Context&, std::string_view, std::int64_t,
                                                                 std::int64_t, std::uint64_t) override {
    return zelvane::servermode::ErrRefused;
  }
  zb::Result<zelvane::servermode::RemoteMedia> RemoteMedia(const zb::Context&, std::string_view,
                                                           std::uint64_t) override {
    return zelvane::servermode::ErrRefused;
  }
  zb::Result<zelvane::servermode::ThumbnailSource> RemoteThumbnail(const zb::Context&, std::string_view,
                                                                   std::uint64_t) override {
    return zelvane::servermode::ErrRefused;
  }
  std::uint64_t SecurityEpoch() override { return 1; }
  zb::Status VerifyPassword(const zb::Context&, zb::ByteView password, std::uint64_t) override {
    if (zb::AsString(password) == "bench password") return zb::Ok();
    return zelvane::servermode::ErrAuthenticationFailed;
  }
};

namespace http = boost::beast::http;

// One keep-alive connection that sends requests one after another.
class KeepAlive {
public:
  KeepAlive(std::uint16_t port, const std::vector<std::uint8_t>& pin) : c_(pin) {
    if (c_.Connect(port)) die("a keep-alive connection does not open");
    host_ = "127.0.0.1:" + std::to_string(port);
  }
  // The status and body of one request, or status 0.
  std::pair<int, std::string> call(const std::string& method, const std::string& path, const std::string& extra = "",
                                   const std::string& body = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra;
    if (!body.empty()) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (c_.Write(req)) return {0, ""};
    http::response<http::string_body> res;
    if (c_.Read(res)) return {0, ""};
    return {static_cast<int>(res.result_int()), std::move(res.body())};
  }

private:
  zh::testing::PinnedClient c_;
  std::string host_;
};

std::string jsonString(const std::string& body, const std::string& key) {
  const std::string k = "\"" + key + "\":\"";
  const auto at = body.find(k);
  if (at == std::string::npos) return "";
  const auto end = body.find('"', at + k.size());
  return body.substr(at + k.size(), end - at - k.size());
}

std::string deviceID(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

struct RunFigures {
  double perSecond = 0;
  double p99Ms = 0;
};

// Runs work on each of `connections` keep-alive connections for `seconds`;
// work makes one round (one or more requests) and returns how many it made,
// 0 for a failure.
RunFigures hammer(std::uint16_t port, const std::vector<std::uint8_t>& pin, int connections, double seconds,
                  const std::function<int(KeepAlive&, int)>& work) {
  std::vector<std::unique_ptr<KeepAlive>> conns;
  for (int i = 0; i < connections; ++i) conns.push_back(std::make_unique<KeepAlive>(port, pin));
  std::atomic<bool> stop{false}, failed{false};
  std::vector<std::vector<double>> latencies(connections);
  std::vector<std::int64_t> counts(connections, 0);
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load(std::memory_order_relaxed)) {
        const auto start = Clock::now();
        const int n = work(*conns[i], i);
        if (n == 0) {
          failed = true;
          return;
        }
        latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n);
        counts[i] += n;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) die("a request failed during a run");
  std::vector<double> all;
  std::int64_t total = 0;
  for (int i = 0; i < connections; ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    total += counts[i];
  }
  std::sort(all.begin(), all.end());
  RunFigures out;
  out.perSecond = static_cast<double>(total) / secs;
  if (!all.empty()) out.p99Ms = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
  return out;
}

std::uint16_t freePort() {
  auto l = zh::Listener::Listen("127.0.0.1", 0);
  if (!l.ok()) die("no free port");
  return (*l)->Address().Port;
}

}  // namespace

int main() {
  zb::InitProcess();
  std::int64_t mib = 1024;
  if (const char* e = std::getenv("ZELVANE_BENCH_LANSERVER_MIB")) mib = std::max<std::int64_t>(8, std::atoll(e));
  const char* apiEnv = std::getenv("ZELVANE_BENCH_LANSERVER_API");
  const bool apiOnly = apiEnv != nullptr && std::string(apiEnv) == "only";
  if (apiOnly) mib = 8;
  double apiSeconds = 10;
  if (const char* e = std::getenv("ZELVANE_BENCH_LANSERVER_SECONDS")) apiSeconds = std::max(1.0, std::atof(e));
  const std::int64_t size = mib * kMiB;
  const fs::path dir = fs::temp_directory_path() / ("zelvane-lanserver-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // nginx's workers run as another user: the folder, the file (random
  // bytes) and the bench's own throw-away certificate are readable by all.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  const fs::path file = dir / "media.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(4 * kMiB);
    std::mt19937_64 rng(7);
    for (auto& c : block) c = static_cast<char>(rng());
    for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(size - done, block.size())));
      block[0]++;
    }
  }
  ::chmod(file.c_str(), 0644);

  auto key = zelvane::crypto::GenerateP256PKCS8(nullptr);
  zelvane::crypto::CertificateRequest req;
  req.CommonName = "bench";
  req.Organisation = "Zelvane local server";
  req.NotBeforeUnix = std::time(nullptr) - 300;
  req.NotAfterUnix = std::time(nullptr) + 86400;
  req.DNSNames = {"localhost"};
  req.IPAddresses = {zb::Bytes{127, 0, 0, 1}};
  auto cert = zelvane::crypto::IssueSelfSignedCertificate(key->view(), req);
  if (!cert.ok()) die("no certificate");
  const unsigned char* p = cert->data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->size()));
  const unsigned char* k = key->data();
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(key->size()));
  const auto pin = zh::testing::SPKIDigestOf(x);
  const fs::path certPem = dir / "cert.pem", keyPem = dir / "key.pem";
  FILE* cf = std::fopen(certPem.c_str(), "w");
  PEM_write_X509(cf, x);
  std::fclose(cf);
  FILE* kf = std::fopen(keyPem.c_str(), "w");
  PEM_write_PrivateKey(kf, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(kf);
  ::chmod(keyPem.c_str(), 0644);
  X509_free(x);
  EVP_PKEY_free(pkey);

  // Ours, with the LAN server's limits.
  zh::Options o;
  o.MaxConnections = 1024;
  o.MaxWorkers = 1024;
  o.ReadTimeout = std::chrono::seconds(15);
  o.IdleTimeout = std::chrono::seconds(45);
  auto tls = zh::TLSConfig::New(*cert, key->view());
  auto listener = zh::Listener::Listen("127.0.0.1", 0);
  if (!tls.ok() || !listener.ok()) die("our listener does not start");
  const std::uint16_t ours = (*listener)->Address().Port;
  zh::Server server(std::make_shared<FileHandler>(file.string(), size), o);
  if (!server.ServeSplit(std::move(*listener), *tls).ok()) die("our listener does not serve");

  // nginx on the same certificate.
  const std::string exe = zs::NginxProgram();
  if (exe.empty()) die("nginx is missing: run the bench through bench/lanserver/run.sh");
  const std::uint16_t theirs = freePort();
  zs::NginxSite site;
  site.home = dir / "nginx";
  site.root = dir;
  site.port = theirs;
  site.listenSuffix = " ssl";
  site.keepaliveRequests = 100000000;
  site.serverLines = "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " + certPem.string() +
                     ";\n    ssl_certificate_key " + keyPem.string() + ";\n";
  const std::string failed = zs::StartNginx(exe, site, [&] {
    zh::testing::PinnedClient probe(pin);
    return !probe.Connect(theirs, std::chrono::milliseconds(500));
  });
  if (!failed.empty()) die(failed);

  bool met = true;
  // Warm the page cache, then measure.
  if (!apiOnly) (void)fetch(ours, pin, size);
  if (!apiOnly) std::printf("lanserver bench: %lld MiB over TLS, best of 3\n", static_cast<long long>(mib));
  for (int streams : {1, 8}) {
    if (apiOnly) break;
    const double a = throughput(ours, pin, size, streams);
    const double b = throughput(theirs, pin, size, streams);
    const double ratio = a / b;
    met = met && ratio >= 0.8;
    std::printf("  %d stream%s: ours %.0f MiB/s, nginx %.0f MiB/s, ratio %.2f (goal >= 0.80)\n", streams,
                streams == 1 ? "" : "s", a / kMiB, b / kMiB, ratio);
  }

  // The LAN API, with the server's own settings, on the same certificate.
  namespace sm = zelvane::servermode;
  BenchHost host;
  fs::create_directories(dir / "state");
  auto controller = sm::NewController(&host, (dir / "state" / sm::kStateFileName).string());
  zb::SecretArray<32> stateKey;
  for (std::size_t i = 0; i < stateKey.size(); ++i) stateKey[i] = static_cast<std::uint8_t>(i * 7 + 1);
  if (!controller->Unlock("Bench Server", stateKey).ok()) die("the controller does not unlock");
  auto apiListener = zh::Listener::Listen("127.0.0.1", 0);
  if (!apiListener.ok()) die("no API listener");
  const std::uint16_t apiPort = (*apiListener)->Address().Port;
  if (!controller->commitRunning(apiPort).ok()) die("the API does not run");
  zh::Options ao = sm::Controller::ServerOptions();
  ao.MaxConnections = 1024;
  zh::Server api(std::shared_ptr<zh::Handler>(controller.get(), [](zh::Handler*) {}), ao);
  if (!api.ServeSplit(std::move(*apiListener), *tls).ok()) die("the API does not serve");
  {
    std::ofstream small(dir / "server.json");
    small << R"({"apiMajor":1,"serverId":"0123456789abcdef0123456789abcdef","friendlyName":"Bench Server",)"
          << R"("state":"Running","productVersion":"0.38.1-quarn42a","minimumClientVersion":"0.6.0-quarn6"})" << "\n";
  }
  ::chmod((dir / "server.json").c_str(), 0644);
  auto nginxGet = [](KeepAlive& c, int) { return c.call("GET", "/server.json").first == 200 ? 1 : 0; };
  auto loginBody = [](int i) {
    return R"({"password":"bench password","deviceId":")" + deviceID(i) +
           R"(","deviceName":"Bench","clientType":"desktop"})";
  };

  std::printf("lanserver bench: the LAN API against nginx's small JSON file, %.0f s each\n", apiSeconds);
  const RunFigures signIn = hammer(apiPort, pin, 2, apiSeconds, [&](KeepAlive& c, int i) {
    auto login = c.call("POST", "/api/v1/auth/login", "", loginBody(i));
    if (login.first != 200) return 0;
    const std::string token = jsonString(login.second, "accessToken");
    auto out = c.call("POST", "/api/v1/auth/logout", "Authorization: Bearer " + token + "\r\n", "{}");
    return out.first == 200 ? 2 : 0;
  });
  const RunFigures signInNginx = hammer(theirs, pin, 2, apiSeconds, nginxGet);
  met = met && signIn.perSecond / signInNginx.perSecond >= 0.5;
  std::printf("  sign-in (login + logout) on 2 connections: ours %.0f req/s, nginx %.0f req/s, ratio %.2f "
              "(goal >= 0.50)\n",
              signIn.perSecond, signInNginx.perSecond, signIn.perSecond / signInNginx.perSecond);

  // The same route with a reconnect every 50 ms beside it: each verifies a
  // trust credential and saves the state file (the session it would open is
  // refused once the 64 above fill the store; the save has happened by then).
  std::string credential;
  {
    KeepAlive c(apiPort, pin);
    auto login = c.call("POST", "/api/v1/auth/login", "",
                        R"({"password":"bench password","deviceId":")" + deviceID(999) +
                            R"(","deviceName":"Bench","clientType":"desktop","remember":true})");
    if (login.first != 200) die("the remembered login was refused");
    credential = jsonString(login.second, "trustCredential");
    (void)c.call("POST", "/api/v1/auth/logout", "Authorization: Bearer " + jsonString(login.second, "accessToken") + "\r\n",
                 "{}");
  }
  // One bearer session per connection, each its own device.
  std::vector<std::string> tokens(64);
  for (int i = 0; i < 64; ++i) {
    KeepAlive c(apiPort, pin);
    auto login = c.call("POST", "/api/v1/auth/login", "", loginBody(100 + i));
    if (login.first != 200) die("a session for the session figure was refused");
    tokens[i] = jsonString(login.second, "accessToken");
  }
  auto sessionGet = [&](KeepAlive& c, int i) {
    return c.call("GET", "/api/v1/auth/session", "Authorization: Bearer " + tokens[i] + "\r\n").first == 200 ? 1
                                                                                                            : 0;
  };
  const RunFigures session = hammer(apiPort, pin, 64, apiSeconds, sessionGet);
  const RunFigures sessionNginx = hammer(theirs, pin, 64, apiSeconds, nginxGet);
  met = met && session.perSecond / sessionNginx.perSecond >= 0.5;
  std::printf("  GET /api/v1/auth/session on 64 connections: ours %.0f req/s, nginx %.0f req/s, ratio %.2f "
              "(goal >= 0.50)\n",
              session.perSecond, sessionNginx.perSecond, session.perSecond / sessionNginx.perSecond);
  {
    // Reported only: what the HTTP layer itself does on the same settings.
    auto fixedListener = zh::Listener::Listen("127.0.0.1", 0);
    if (!fixedListener.ok()) die("no listener for the layer alone");
    const std::uint16_t fixedPort = (*fixedListener)->Address().Port;
    zh::Server fixed(std::make_shared<FixedHandler>(), ao);
    if (!fixed.ServeSplit(std::move(*fixedListener), *tls).ok()) die("the layer alone does not serve");
    const RunFigures layer2 = hammer(fixedPort, pin, 2, apiSeconds, nginxGet);
    const RunFigures layer = hammer(fixedPort, pin, 64, apiSeconds, nginxGet);
    std::printf("  the HTTP layer alone (a fixed answer): %.0f req/s on 2 connections (ratio to nginx %.2f), %.0f on "
                "64 (%.2f)\n",
                layer2.perSecond, layer2.perSecond / signInNginx.perSecond, layer.perSecond,
                layer.perSecond / sessionNginx.perSecond);
    auto [fctx, fcancel] = zb::WithTimeout(zb::Context::Background(), std::chrono::seconds(5));
    (void)fixed.Shutdown(fctx);
    fcancel();
  }

  std::atomic<bool> saving{true};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    KeepAlive c(apiPort, pin);
    const std::string body = R"({"deviceId":")" + deviceID(999) +
                             R"(","deviceName":"Bench","clientType":"desktop","trustCredential":")" + credential + "\"}";
    while (saving) {
      const auto next = Clock::now() + std::chrono::milliseconds(50);
      auto r = c.call("POST", "/api/v1/auth/refresh", "", body);
      if (r.first == 200 || r.first == 503) ++saves;
      std::this_thread::sleep_until(next);
    }
  });
  const RunFigures withSaves = hammer(apiPort, pin, 64, apiSeconds, sessionGet);
  saving = false;
  saver.join();
  std::printf("  its p99 per request: %.2f ms alone, %.2f ms with a save every 50 ms (%d saves; %.0f req/s)\n",
              session.p99Ms, withSaves.p99Ms, saves.load(), withSaves.perSecond);

  // The public description on 64 connections while the desktop polls the
  // status and a casting-settings save (a state-file write) runs every
  // 50 ms, against nginx serving the same bytes.
  {
    KeepAlive probe(apiPort, pin);
    auto described = probe.call("GET", "/api/v1/public/server");
    if (described.first != 200) die("the public description is refused");
    std::ofstream same(dir / "public.json", std::ios::trunc);
    same << described.second;
  }
  ::chmod((dir / "public.json").c_str(), 0644);
  std::atomic<bool> busy{true};
  std::atomic<int> polls{0}, castSaves{0};
  std::thread poller([&] {
    while (busy) {
      (void)controller->Status();
      ++polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::thread castSaver([&] {
    bool on = false;
    while (busy) {
      const auto next = Clock::now() + std::chrono::milliseconds(50);
      on = !on;
      if (controller->UpdateCastingSettings({on, false, false, ""}).ok()) ++castSaves;
      std::this_thread::sleep_until(next);
    }
  });
  const RunFigures described = hammer(apiPort, pin, 64, apiSeconds, [](KeepAlive& c, int) {
    return c.call("GET", "/api/v1/public/server").first == 200 ? 1 : 0;
  });
  busy = false;
  poller.join();
  castSaver.join();
  const RunFigures describedNginx = hammer(theirs, pin, 64, apiSeconds, [](KeepAlive& c, int) {
    return c.call("GET", "/public.json").first == 200 ? 1 : 0;
  });
  met = met && described.perSecond / describedNginx.perSecond >= 0.5;
  std::printf("  GET /api/v1/public/server on 64 connections, status polled and a save every 50 ms (%d polls, %d "
              "saves): ours %.0f req/s, nginx %.0f req/s, ratio %.2f (goal >= 0.50)\n",
              polls.load(), castSaves.load(), described.perSecond, describedNginx.perSecond,
              described.perSecond / describedNginx.perSecond);

  zs::StopNginx();
  auto [ctx, cancel] = zb::WithTimeout(zb::Context::Background(), std::chrono::seconds(5));
  (void)server.Shutdown(ctx);
  (void)api.Shutdown(ctx);
  cancel();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return met ? 0 : 2;
}
