// A protected item streamed to a signed-in device over the LAN server's TLS,
// beside nginx with TLS serving the plain file and the loopback playback
// server serving its own protected ranges of the same file, in one run, on
// 127.0.0.1, with the same client for all three.
//
// Ours: the controller's handler behind its own listener settings and TLS
// identity (the seam the server's tests use), a desktop session's bearer, a
// playback grant, and a host that opens the cryptofile container and its
// decrypting reader whenever the server asks, as the library's Secure road
// does (the server asks once for a grant, whose requests share it).
// nginx: its own configuration, a P-256 certificate, TLS 1.3 only and no
// kernel TLS (nothing here enables it), as many workers as cores, stopped
// by its pid. The loopback server: plain HTTP on loopback, one decrypting
// reader for its session, as the desktop player is served.
//
// Figures, each the median of 3 runs after one unmeasured warm-up run:
//   sequential 1 GiB GET: ours against nginx (goal at least 0.70);
//   640 random 1 MiB ranges, 64 in flight on kept-alive connections: ours
//   against the loopback server's protected ranges (goal within 1.2 times),
//   nginx's printed beside.
// Also printed: the times to first byte, the negotiated protocol and suite
// of both TLS servers, the chunk-authentication bound, the process's CPU
// per range and how long the host's open (the library's lock in the real
// host) takes per range, and the load average before and after.
//
// Run through run.sh (nice -n -20; installs nginx when it is missing).
// Environment: ZELVANE_BENCH_REMOTE_MIB (file size, default 1024),
// ZELVANE_BENCH_NGINX (the nginx program), ZELVANE_BENCH_REMOTE_PROFILE
// ("ranges" or "sequential": only our side of that figure, 10 times, for a
// profiler).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/process.h"
#include "base/random.h"
#include "common/nginx.h"
#include "common/secure_media.h"
#include "crypto/x509.h"
#include "cryptofile/reader.h"
#include "cryptofile/writer.h"
#include "httpserver/pinned_client.h"
#include "playback/manager.h"
#include "playback/server.h"
#include "playback/source.h"
#include "servermode/controller.h"
#include "servermode/media_check.h"
#include "servermode/seam_test_support.h"
#include "servermode/sessions.h"

namespace fs = std::filesystem;
namespace zb = zelvane::base;
namespace zc = zelvane::cryptofile;
namespace zh = zelvane::httpserver;
namespace zp = zelvane::playback;
namespace sm = zelvane::servermode;
namespace zs = zelvane::benchsupport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr int kRanges = 640;
constexpr int kInFlight = 64;
constexpr int kRuns = 3;
constexpr int kReadAhead = 262144;
const std::string kMediaID(32, 'a');

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

fs::path scratchMade;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "remote stream bench: %s\n", why.c_str());
  zs::StopNginx();
  std::error_code ec;
  if (!scratchMade.empty()) fs::remove_all(scratchMade, ec);
  std::_Exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Where a request goes: TLS pinned to a key, or plain.
struct Target {
  std::string name;
  std::uint16_t port = 0;
  std::string path;
  std::string extraHeaders;        // e.g. the bearer
  std::vector<std::uint8_t> pin;   // empty: plain HTTP
};

SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // The pin is checked after the handshake, on the key alone.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

// One kept-alive connection: blocking reads into one 1 MiB buffer.
class Client {
public:
  explicit Client(const Target& t) : t_(t) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(t.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot connect to " + t.name);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!t.pin.empty()) {
      ssl_ = SSL_new(clientContext());
      // Records are read through a 256 KiB buffer in front of the socket, as
      // a browser's or a phone's TLS stack reads them: one read for many
      // records, not two for each (its five-byte header, then its body).
      // OpenSSL's own read-ahead would do it in its record buffer, but moves
      // what is left there down to the buffer's start before every record,
      // so a large read-ahead buffer costs more copying than decrypting.
      BIO* sock = BIO_new_socket(fd_, BIO_NOCLOSE);
      BIO* ahead = BIO_new(BIO_f_buffer());
      BIO* out = BIO_new_socket(fd_, BIO_NOCLOSE);
      if (ssl_ == nullptr || sock == nullptr || ahead == nullptr || out == nullptr ||
          BIO_set_read_buffer_size(ahead, kReadAhead) != 1) {
        die("no TLS for " + t.name);
      }
      SSL_set_bio(ssl_, BIO_push(ahead, sock), out);
      static const unsigned char alpn[] = "\x08http/1.1";
      SSL_set_alpn_protos(ssl_, alpn, sizeof alpn - 1);
      if (SSL_connect(ssl_) != 1) die("no TLS handshake with " + t.name);
      X509* peer = SSL_get1_peer_certificate(ssl_);
      const bool pinned = peer != nullptr && zh::testing::SPKIDigestOf(peer) == t.pin;
      X509_free(peer);
      if (!pinned) die(t.name + " presents another key");
    }
    buf_.resize(static_cast<std::size_t>(kMiB));
  }
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string suite() const {
    if (ssl_ == nullptr) return "plain";
    return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_) + " (" +
           std::to_string(SSL_get_cipher_bits(ssl_, nullptr)) + " bits)";
  }

  // GET of the target (one range when length > 0): the body's length, or
  // -1 for any other answer; ttfb gets the time to the first body byte.
  std::int64_t get(std::int64_t start, std::int64_t length, double* ttfb = nullptr) {
    std::string req = "GET " + t_.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t_.port) + "\r\n" +
                      t_.extraHeaders;
    if (length > 0) req += "Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1) + "\r\n";
    req += "\r\n";
    const auto t0 = Clock::now();
    if (!send(req)) return -1;
    std::string head;
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const long n = recv(buf_.data(), 16384);
      if (n <= 0) return -1;
      head.append(buf_.data(), static_cast<std::size_t>(n));
    }
    const bool ok = head.compare(0, 12, length > 0 ? "HTTP/1.1 206" : "HTTP/1.1 200") == 0;
    auto cl = head.find("Content-Length: ");
    if (cl == std::string::npos) cl = head.find("content-length: ");
    if (!ok || cl == std::string::npos) return -1;
    const std::int64_t want = std::atoll(head.c_str() + cl + 16);
    std::int64_t got = static_cast<std::int64_t>(head.size() - end - 4);
    if (got == 0 && want > 0) {
      const long n = recv(buf_.data(), std::min<std::int64_t>(static_cast<std::int64_t>(buf_.size()), want));
      if (n <= 0) return -1;
      got += n;
    }
    if (ttfb != nullptr) *ttfb = seconds(Clock::now() - t0);
    while (got < want) {
      const long n = recv(buf_.data(), std::min<std::int64_t>(static_cast<std::int64_t>(buf_.size()), want - got));
      if (n <= 0) return -1;
      got += n;
    }
    return got;
  }

private:
  bool send(const std::string& s) {
    if (ssl_ != nullptr) return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  long recv(char* out, std::int64_t n) {
    if (ssl_ != nullptr) return SSL_read(ssl_, out, static_cast<int>(n));
    return static_cast<long>(::recv(fd_, out, static_cast<std::size_t>(n), 0));
  }

  Target t_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::vector<char> buf_;
};

// The host of our server: unlocked under epoch 1, one Secure item whose
// container is opened whenever the server asks for it, and whose check
// (what a grant's later requests ask before the shared source serves
// them) takes the host's lock as the library's check takes its own.
class BenchHost final : public sm::Authority, public sm::RemoteMediaCheckAuthority {
public:
  BenchHost(fs::path container, std::int64_t size, const zc::Key& key)
      : container_(std::move(container)), size_(size), key_(key.Clone()) {}

  bool IsUnlocked(std::uint64_t epoch) override { return epoch == 1; }
  std::uint64_t SecurityEpoch() override { return 1; }
  void RecordRemoteDiagnostic(const std::string&, const std::string&, const zelvane::diagnostics::Fields&) override {}
  zb::Status VerifyPassword(const zb::Context&, zb::ByteView, std::uint64_t) override { return sm::ErrRefused; }
  zb::Result<sm::CataloguePage> RemoteCatalogue(const zb::Context&, std::string_view, std::int64_t, std::int64_t,
                                                std::uint64_t) override {
    return sm::ErrRefused;
  }
  zb::Result<sm::ThumbnailSource> RemoteThumbnail(const zb::Context&, std::string_view, std::uint64_t) override {
    return sm::ErrRefused;
  }
  zb::Result<sm::RemoteMedia> RemoteMedia(const zb::Context&, std::string_view id, std::uint64_t) override {
    if (id != kMediaID) return sm::ErrRefused;
    sm::RemoteMedia m;
    m.ID = kMediaID;
    m.Name = "Bench";
    m.MediaType = "video";
    m.MIMEType = "video/mp4";
    m.Container = "mov,mp4,m4a,3gp,3g2,mj2";
    m.VideoCodec = "h264";
    m.AudioCodec = "aac";
    m.Width = 1920;
    m.Height = 1080;
    m.Size = static_cast<std::uint64_t>(size_);
    m.Available = true;
    m.DirectPlay = true;
    return m;
  }

  // The container file and its decrypting reader, kept as long as the
  // reader is held (the reader reads through the raw file).
  struct owned final : zb::Closer {
    std::shared_ptr<zb::File> raw;
    std::shared_ptr<zc::File> plain;
    zb::Status Close() override { return zb::Ok(); }
  };

  zb::Result<sm::MediaSource> OpenRemoteMedia(const zb::Context&, std::string_view id, std::uint64_t) override {
    const auto t0 = Clock::now();
    if (id != kMediaID) return sm::ErrRefused;
    auto f = zb::File::Open(container_.string(), O_RDONLY);
    if (!f.ok()) return f.error();
    auto raw = std::make_shared<zb::File>(std::move(*f));
    auto rawSize = raw->Size();
    if (!rawSize.ok()) return rawSize.error();
    auto opened = zc::Open(raw.get(), *rawSize, key_);
    if (!opened.ok()) return opened.error();
    auto closer = std::make_shared<owned>();
    closer->raw = raw;
    closer->plain = std::shared_ptr<zc::File>(std::move(*opened));
    {
      std::lock_guard<std::mutex> held(mu_);
      readers_.push_back(closer->plain);
    }
    sm::MediaSource s;
    s.Reader = std::shared_ptr<const zb::ReaderAt>(closer, closer->plain.get());
    s.Closer = closer;
    s.Size = size_;
    s.MIMEType = "video/mp4";
    opens.fetch_add(1);
    openNanos.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    return s;
  }

  zb::Status CheckRemoteMedia(const zb::Context&, std::string_view id, std::uint64_t epoch) override {
    bool known;
    {
      std::lock_guard<std::mutex> held(mu_);
      known = id == kMediaID && epoch == 1;
    }
    checks.fetch_add(1);
    return known ? zb::Ok() : sm::ErrRefused;
  }

  std::atomic<std::int64_t> opens{0}, openNanos{0}, checks{0};
  // Chunks authenticated so far by every reader opened.
  std::int64_t chunkReads() {
    std::lock_guard<std::mutex> held(mu_);
    std::int64_t n = 0;
    for (const auto& r : readers_) n += static_cast<std::int64_t>(r->ChunkReads());
    return n;
  }

private:
  std::mutex mu_;
  std::vector<std::shared_ptr<zc::File>> readers_;
  fs::path container_;
  std::int64_t size_;
  zc::Key key_;
};

struct Fixture {
  fs::path dir, plainFile, container;
  std::int64_t size = 0;
  zc::Key key;
  // The loopback playback server.
  std::shared_ptr<zp::Manager> manager = std::make_shared<zp::Manager>();
  std::unique_ptr<zp::Server> loopback;
  std::vector<std::shared_ptr<zb::Closer>> closers;
  std::shared_ptr<zc::File> decrypting;
  // Ours.
  std::unique_ptr<BenchHost> host;
  std::unique_ptr<sm::Controller> controller;
  sm::testing::SeamServer seam;
  Target ours, local, nginx;

  Fixture() {
    std::int64_t mib = 1024;
    if (const char* e = std::getenv("ZELVANE_BENCH_REMOTE_MIB")) mib = std::max<std::int64_t>(16, std::atoll(e));
    size = mib * kMiB;
    dir = fs::temp_directory_path() / ("zelvane-remotestream-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    scratchMade = dir;
    // nginx's workers run as another user: the folder, the plaintext
    // (random bytes) and the throw-away certificate are readable by all.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    plainFile = dir / "media.bin";
    container = dir / "media.zvc";
    writePlain();
    encrypt();
    startLoopback();
    startOurs();
    startNginx();
  }

  ~Fixture() {
    zs::StopNginx();
    seam.Stop();
    controller.reset();
    auto [ctx, cancel] = zb::WithTimeout(zb::Context::Background(), std::chrono::seconds(5));
    (void)loopback->Close(ctx);
    cancel();
    decrypting.reset();
    (void)zp::CloseAll(closers);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void writePlain() {
    if (auto failed = zs::WriteRandomFile(plainFile, size); !failed.empty()) die(failed);
  }

  void encrypt() {
    if (auto failed = zs::EncryptFile(plainFile, container, size, key); !failed.empty()) die(failed);
  }


  void startLoopback() {
    loopback = std::make_unique<zp::Server>(manager);
    if (!loopback->Start().ok()) die("the loopback server does not start");
    auto f = zb::File::Open(container.string(), O_RDONLY);
    if (!f.ok()) die("cannot open the container");
    auto raw = std::make_shared<zb::File>(std::move(*f));
    auto rawSize = raw->Size();
    if (!rawSize.ok()) die("cannot stat the container");
    auto opened = zc::Open(raw.get(), *rawSize, key);
    if (!opened.ok()) die("cannot open the container");
    decrypting = std::move(*opened);
    zp::SessionOptions o;
    o.IdleTimeout = std::chrono::hours(1);
    o.AbsoluteTimeout = std::chrono::hours(4);
    auto prepared = zp::PrepareSource({decrypting, size, "video/mp4", {decrypting, raw}}, o);
    if (!prepared.ok()) die("cannot prepare the loopback source");
    auto token = manager->Create("bench", prepared->Reader, prepared->Size, prepared->MimeType, o);
    if (!token.ok()) die("cannot create the loopback session");
    closers.insert(closers.end(), prepared->Closers.begin(), prepared->Closers.end());
    local = {"the loopback server", loopback->Port(), "/play/" + *token, "", {}};
  }

  void startOurs() {
    host = std::make_unique<BenchHost>(container, size, key);
    fs::create_directories(dir / "state");
    controller = sm::NewController(host.get(), (dir / "state" / sm::kStateFileName).string());
    zb::SecretArray<32> stateKey;
    for (std::size_t i = 0; i < stateKey.size(); ++i) stateKey[i] = static_cast<std::uint8_t>(i * 5 + 3);
    if (!controller->Unlock("Bench Server", stateKey).ok()) die("the controller does not unlock");
    if (!seam.Start(*controller)) die("our server does not start");
    auto session = controller->sessions().CreateClientScopedSource(
        std::string(32, 'b'), "Bench", "desktop", "127.0.0.1", nullptr, controller->runningSnapshot()->Epoch,
        sm::kScopeFull, "LOCAL");
    if (!session.ok()) die("no session: " + session.error().Text());
    const std::string token(session->Token.text());
    auto created = seam.Call("POST", "/api/v1/playback-sessions", token, R"({"mediaId":")" + kMediaID + "\"}");
    if (created.status != 201) die("no playback grant: " + std::to_string(created.status) + " " + created.body);
    const std::string id = nlohmann::json::parse(created.body).value("playbackId", "");
    ours = {"our LAN server", seam.port, "/api/v1/playback-sessions/" + id + "/stream",
            "Authorization: Bearer " + token + "\r\n", seam.pin};
  }

  void startNginx() {
    const std::string exe = zs::NginxProgram();
    if (exe.empty()) die("nginx is missing: run the bench through bench/remotestream/run.sh");
    auto pkcs8 = zelvane::crypto::GenerateP256PKCS8(nullptr);
    if (!pkcs8.ok()) die("no key");
    zelvane::crypto::CertificateRequest req;
    req.CommonName = "bench";
    req.Organisation = "Zelvane local server";
    req.NotBeforeUnix = std::time(nullptr) - 300;
    req.NotAfterUnix = std::time(nullptr) + 86400;
    req.IPAddresses = {zb::Bytes{127, 0, 0, 1}};
    auto cert = zelvane::crypto::IssueSelfSignedCertificate(pkcs8->view(), req);
    if (!cert.ok()) die("no certificate");
    const unsigned char* p = cert->data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->size()));
    const unsigned char* k = pkcs8->data();
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(pkcs8->size()));
    if (x == nullptr || pkey == nullptr) die("cannot read the bench certificate");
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

    auto l = zh::Listener::Listen("127.0.0.1", 0);
    if (!l.ok()) die("no free port");
    const std::uint16_t port = (*l)->Address().Port;
    l->reset();
    zs::NginxSite site;
    site.home = dir / "nginx";
    site.root = dir;
    site.port = port;
    site.listenSuffix = " ssl";
    site.keepaliveRequests = 100000000;
    site.serverLines = "    ssl_protocols TLSv1.3;\n    ssl_certificate " + certPem.string() +
                       ";\n    ssl_certificate_key " + keyPem.string() + ";\n";
    nginx = {"nginx", port, "/media.bin", "", pin};
    const std::string failed = zs::StartNginx(exe, site, [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return up && Client(nginx).get(0, 1) == 1;
    });
    if (!failed.empty()) die(failed);
  }
};

struct SequentialResult {
  double rate = 0;  // bytes per second
  double ttfb = 0;  // seconds
};

// One whole GET on a fresh connection.
SequentialResult sequentialOnce(const Fixture& f, const Target& t) {
  Client c(t);
  double ttfb = 0;
  const auto t0 = Clock::now();
  if (c.get(0, 0, &ttfb) != f.size) die("a sequential GET from " + t.name + " came back short");
  return {static_cast<double>(f.size) / seconds(Clock::now() - t0), ttfb};
}

SequentialResult sequential(const Fixture& f, const Target& t) {
  (void)sequentialOnce(f, t);
  std::vector<double> rates, ttfbs;
  for (int i = 0; i < kRuns; ++i) {
    const auto r = sequentialOnce(f, t);
    rates.push_back(r.rate);
    ttfbs.push_back(r.ttfb);
  }
  return {median(rates), median(ttfbs)};
}

struct RangesResult {
  double total = 0;           // seconds for all ranges
  double p50 = 0, p99 = 0;    // per range
  double ttfb50 = 0;          // time to first byte, median
  double cpuPerRange = 0;     // seconds of this process
  std::string suite;
};

RangesResult rangesOnce(const Fixture& f, const Target& t) {
  std::mt19937_64 rng(42);
  std::vector<std::int64_t> starts(kRanges);
  for (auto& s : starts) s = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(f.size - kMiB));
  std::vector<double> latency(kRanges), ttfb(kRanges);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kInFlight; ++i) clients.push_back(std::make_unique<Client>(t));
  std::vector<std::thread> threads;
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < kInFlight; ++i) {
    threads.emplace_back([&, i] {
      for (int k; (k = next++) < kRanges;) {
        const auto r0 = Clock::now();
        if (clients[i]->get(starts[k], kMiB, &ttfb[k]) != kMiB) failed = true;
        latency[k] = seconds(Clock::now() - r0);
      }
    });
  }
  for (auto& th : threads) th.join();
  RangesResult r;
  r.total = seconds(Clock::now() - t0);
  r.cpuPerRange = (cpuSeconds() - cpu0) / kRanges;
  if (failed) die("a range from " + t.name + " came back wrong");
  std::sort(latency.begin(), latency.end());
  r.p50 = latency[kRanges / 2];
  r.p99 = latency[kRanges * 99 / 100];
  r.ttfb50 = median(ttfb);
  r.suite = clients[0]->suite();
  return r;
}

// The run with the median total of kRuns, after one warm-up.
RangesResult ranges(const Fixture& f, const Target& t) {
  (void)rangesOnce(f, t);
  std::vector<RangesResult> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(rangesOnce(f, t));
  std::sort(runs.begin(), runs.end(), [](const RangesResult& a, const RangesResult& b) { return a.total < b.total; });
  return runs[runs.size() / 2];
}

// The median time to authenticate one whole 4 MiB chunk through the
// decrypting reader, from the page cache.
double chunkAuthentication(const Fixture& f) {
  const std::int64_t chunk = 4 * kMiB;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(chunk));
  std::vector<double> times;
  for (std::int64_t off = 0; off + chunk <= f.size && times.size() < 64; off += chunk) {
    const auto t0 = Clock::now();
    auto r = f.decrypting->ReadAt(zb::MutableByteView(buf.data(), buf.size()), off);
    times.push_back(seconds(Clock::now() - t0));
    if (r.err && !zb::Is(r.err, zb::ErrEOF)) die("cannot read the container");
  }
  return median(times);
}

}  // namespace

int main() {
  zb::InitProcess();
  signal(SIGPIPE, SIG_IGN);
  const std::string loadBefore = loadAverage();
  auto* f = new Fixture();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  if (const char* e = std::getenv("ZELVANE_BENCH_REMOTE_PROFILE")) {
    const std::string what = e;
    for (int i = 0; i < 10; ++i) {
      if (what == "sequential") {
        const auto r = sequentialOnce(*f, f->ours);
        std::printf("ours sequential: %.0f MiB/s\n", r.rate / kMiB);
      } else {
        const auto r = rangesOnce(*f, f->ours);
        std::printf("ours ranges: %.1f ms, CPU %.2f ms per range\n", r.total * 1e3, r.cpuPerRange * 1e3);
      }
    }
    delete f;
    return 0;
  }

  const SequentialResult nginxSeq = sequential(*f, f->nginx);
  const SequentialResult oursSeq = sequential(*f, f->ours);
  const SequentialResult localSeq = sequential(*f, f->local);
  const double chunk = chunkAuthentication(*f);
  const double bound = chunk * kRanges / cores;
  const RangesResult nginxRanges = ranges(*f, f->nginx);
  const std::uint64_t localChunks0 = f->decrypting->ChunkReads();
  const RangesResult localRanges = ranges(*f, f->local);
  const double localChunks = static_cast<double>(f->decrypting->ChunkReads() - localChunks0) / ((kRuns + 1) * kRanges);
  const std::int64_t opens0 = f->host->opens.load(), openNanos0 = f->host->openNanos.load();
  const std::int64_t checks0 = f->host->checks.load();
  const std::int64_t oursChunks0 = f->host->chunkReads();
  const RangesResult oursRanges = ranges(*f, f->ours);
  const double oursChunks = static_cast<double>(f->host->chunkReads() - oursChunks0) / ((kRuns + 1) * kRanges);
  const double openPerRange =
      static_cast<double>(f->host->openNanos.load() - openNanos0) / 1e9 /
      static_cast<double>(std::max<std::int64_t>(1, f->host->opens.load() - opens0));

  const double checksPerRange =
      static_cast<double>(f->host->checks.load() - checks0) / ((kRuns + 1) * kRanges);
  const double seqRatio = oursSeq.rate / nginxSeq.rate;
  const double rangeRatio = oursRanges.total / localRanges.total;
  std::printf("remote stream bench: %lld MiB of random bytes, page-cached; ours: the cryptofile container (4 MiB "
              "chunks) opened once for the grant, shared by its requests, behind our TLS; nginx: the plaintext over TLS, %u workers; the loopback "
              "server: the same container over plain HTTP; median of %d runs after a warm-up\n",
              static_cast<long long>(f->size / kMiB), cores, kRuns);
  std::printf("load average before: %s\n", loadBefore.c_str());
  std::printf("suites: ours %s; nginx %s\n", oursRanges.suite.c_str(), nginxRanges.suite.c_str());
  std::printf("sequential GET: nginx %.0f MiB/s (first byte %.2f ms); ours %.0f MiB/s (first byte %.2f ms), ratio "
              "%.2f (goal >= 0.70)%s; the loopback server %.0f MiB/s (first byte %.2f ms)\n",
              nginxSeq.rate / kMiB, nginxSeq.ttfb * 1e3, oursSeq.rate / kMiB, oursSeq.ttfb * 1e3, seqRatio,
              seqRatio >= 0.70 ? "" : " MISSED", localSeq.rate / kMiB, localSeq.ttfb * 1e3);
  auto line = [](const char* name, const RangesResult& r) {
    std::printf("  %s: %.1f ms (p50 %.2f ms, p99 %.2f ms, first byte p50 %.2f ms), CPU of this process %.2f ms per "
                "range\n",
                name, r.total * 1e3, r.p50 * 1e3, r.p99 * 1e3, r.ttfb50 * 1e3, r.cpuPerRange * 1e3);
  };
  std::printf("%d random 1 MiB ranges, %d in flight:\n", kRanges, kInFlight);
  line("ours", oursRanges);
  line("the loopback server", localRanges);
  line("nginx", nginxRanges);
  std::printf("  ours at %.2f times the loopback server's (goal <= 1.20)%s; %.2f times nginx's\n", rangeRatio,
              rangeRatio <= 1.20 ? "" : " MISSED", oursRanges.total / nginxRanges.total);
  std::printf("chunk-authentication bound: %.3f ms per 4 MiB chunk x %d ranges / %u cores = %.1f ms; ours at %.2f "
              "times it, the loopback server at %.2f\n",
              chunk * 1e3, kRanges, cores, bound * 1e3, oursRanges.total / bound, localRanges.total / bound);
  std::printf("chunks authenticated per range: ours %.2f (one reader for its grant), the loopback server %.2f "
              "(one reader for its session)\n",
              oursChunks, localChunks);
  std::printf("the host's open, when asked (what holds the library's lock in the real host): %.3f ms\n",
              openPerRange * 1e3);
  std::printf("the item's check before a shared source serves a range: %.2f per range\n", checksPerRange);
  std::printf("load average after: %s\n", loadAverage().c_str());
  delete f;
  return seqRatio >= 0.70 && rangeRatio <= 1.20 ? 0 : 2;
}
