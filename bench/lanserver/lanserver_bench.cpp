// The LAN server's TLS listener beside nginx in one run, on loopback: one
// file (1 GiB by default) fetched whole over TLS from our split listener
// and from nginx on the same certificate and key, with one stream and with
// 8 at once, by the same client that pins the server's key. nginx runs as
// many workers as there are cores and is stopped by its pid. Prints each
// figure and the ratio of ours to nginx's (goal: at least 0.8 in both).
//
// Run through run.sh, which installs nginx when it is missing. Environment:
// ZELVANE_BENCH_LANSERVER_MIB (file size, default 1024), ZELVANE_BENCH_NGINX
// (the nginx program, default /usr/sbin/nginx).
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
#include "crypto/x509.h"
#include "httpserver/pinned_client.h"
#include "httpserver/server.h"

namespace fs = std::filesystem;
namespace zb = zelvane::base;
namespace zh = zelvane::httpserver;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "lanserver bench: %s\n", why.c_str());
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
  const char* exeEnv = std::getenv("ZELVANE_BENCH_NGINX");
  const std::string exe = exeEnv ? exeEnv : "/usr/sbin/nginx";
  if (::access(exe.c_str(), X_OK) != 0) die(exe + " is missing: run the bench through bench/lanserver/run.sh");
  const std::uint16_t theirs = freePort();
  const fs::path home = dir / "nginx";
  fs::create_directories(home / "logs");
  fs::create_directories(home / "temp");
  const fs::path conf = home / "nginx.conf";
  {
    std::ofstream c(conf);
    c << "daemon off;\nworker_processes " << std::max(1u, std::thread::hardware_concurrency()) << ";\n"
      << "pid " << (home / "nginx.pid").string() << ";\nerror_log " << (home / "logs" / "error.log").string()
      << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile on;\n"
      << "  keepalive_requests 100000;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      c << "  " << t << "_temp_path " << (home / "temp" / t).string() << ";\n";
    }
    c << "  server {\n    listen 127.0.0.1:" << theirs << " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n"
      << "    ssl_certificate " << certPem.string() << ";\n    ssl_certificate_key " << keyPem.string() << ";\n"
      << "    root " << dir.string() << ";\n  }\n}\n";
  }
  std::vector<std::string> args{exe, "-p", home.string() + "/", "-c", conf.string(), "-e",
                                (home / "logs" / "error.log").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t nginxPid = -1;
  const int rc = posix_spawn(&nginxPid, exe.c_str(), &fa, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("nginx does not start");
  auto stopNginx = [&] {
    ::kill(nginxPid, SIGTERM);
    ::waitpid(nginxPid, nullptr, 0);
  };
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    zh::testing::PinnedClient probe(pin);
    up = !probe.Connect(theirs, std::chrono::milliseconds(500));
  }
  if (!up) {
    stopNginx();
    die("nginx does not answer");
  }

  // Warm the page cache, then measure.
  (void)fetch(ours, pin, size);
  std::printf("lanserver bench: %lld MiB over TLS, best of 3\n", static_cast<long long>(mib));
  bool met = true;
  for (int streams : {1, 8}) {
    const double a = throughput(ours, pin, size, streams);
    const double b = throughput(theirs, pin, size, streams);
    const double ratio = a / b;
    met = met && ratio >= 0.8;
    std::printf("  %d stream%s: ours %.0f MiB/s, nginx %.0f MiB/s, ratio %.2f (goal >= 0.80)\n", streams,
                streams == 1 ? "" : "s", a / kMiB, b / kMiB, ratio);
  }
  stopNginx();
  auto [ctx, cancel] = zb::WithTimeout(zb::Context::Background(), std::chrono::seconds(5));
  (void)server.Shutdown(ctx);
  cancel();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return met ? 0 : 2;
}
