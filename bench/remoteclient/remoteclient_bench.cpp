// 1 GiB from a TLS server on 127.0.0.1 (the program's own HTTP layer, a
// test-made certificate), read once directly over the pinned client and
// once through the loopback bridge by a plain local reader, one run each:
// the bridge's rate over the direct one (goal at least 0.85). Beside them,
// for reference, the same client fetching the same bytes from nginx with
// TLS (a file it serves by sendfile), when nginx is installed.
//
//   remoteclient_bench [MiB]
//
// ZELVANE_BENCH_NGINX names the nginx program (/usr/sbin/nginx if unset).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/nginx.h"
#include "httpserver/server.h"
#include "remoteclient/client.h"
#include "remoteclient/probe.h"
#include "remoteclient/testing/scripted_server.h"

using namespace zelvane;
using Clock = std::chrono::steady_clock;

namespace {

// Sent by the client at sign-in and returned by the scripted login reply, so both sides name the
// same device.
const std::string kDevice = "00112233445566778899aabbccddeeff";
const std::string kID(64, '5');

// Works in fractional seconds: 1 GiB in half a second gives 1024 / 0.5 = 2048 MiB/s.
double mibPerSecond(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t total = mib * 1024 * 1024;
  std::vector<std::uint8_t> chunk(1 << 20);
  // Byte values wrap at 256, giving 7, 138, 13 and so on. This one chunk is repeated for the
  // scripted stream and for nginx's file, so both serve the same bytes. The readers check only
  // lengths.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + 7);

  // Answers login and playback creation with fixed JSON and any other path with the full stream.
  // The handler holds chunk and total by reference, so they are declared before the server and
  // outlive it.
  remoteclient::testing::ScriptedServer server([&](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    if (r.Path == "/api/v1/auth/login") {
      remoteclient::testing::ReplyJSON(w, 200, R"({"accessToken":")" + std::string(64, 'a') + R"(","csrfToken":")" +
                                                   std::string(64, 'c') + R"(","deviceId":")" + kDevice + R"("})");
      return;
    }
    if (r.Path == "/api/v1/playback-sessions") {
      remoteclient::testing::ReplyJSON(w, 200, R"({"playbackId":")" + kID + R"(","streamPath":"/api/v1/playback-sessions/)" +
                                                   kID + R"(/stream"})");
      return;
    }
    w.Header().Set("Content-Length", std::to_string(total));
    w.Header().Set("Content-Type", "video/mp4");
    w.WriteHeader(200);
    for (std::uint64_t sent = 0; sent < total;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
      // A failed write means the reader can take no more, so the handler stops instead of going
      // through the rest of the total.
      if (w.Write(base::ByteView(chunk.data(), n)).err) return;
      sent += n;
    }
  });
  const remoteclient::Endpoint e = server.Probed();
  auto c = remoteclient::Client::ConnectPassword(base::Context(), e, kDevice, "Bench", base::AsBytes("pw"), false);
  if (!c.ok()) {
    std::fprintf(stderr, "sign-in: %s\n", c.error().Text().c_str());
    return 1;
  }

  // A whole GET over a new pinned client for the endpoint; the bytes read.
  std::vector<std::uint8_t> buf(256 * 1024);
  // Each call makes its own client, so connection set-up falls within the caller's timing.
  // Failures before the body return 0 and the response status is not examined; callers notice
  // trouble by comparing the count with total.
  auto pinnedFetch = [&](const remoteclient::Endpoint& to, const std::string& path, bool bearer) -> std::uint64_t {
    auto http = remoteclient::NewPinnedHTTPClient(to);
    if (!http.ok()) return 0;
    remoteclient::HTTPRequest req;
    req.URL = to.BaseURL + path;
    if (bearer) req.Header.emplace_back("Authorization", "Bearer " + std::string(64, 'a'));
    auto res = (*http)->Do(base::Context(), req);
    if (!res.ok()) return 0;
    std::uint64_t got = 0;
    for (;;) {
      auto r = (*res)->Read(base::MutableByteView(buf.data(), buf.size()));
      // Bytes are added before the error is looked at, since a read may bring data together with
      // the end. End of body and a broken transfer both leave the loop; only the count tells them
      // apart.
      got += r.n;
      if (r.err) break;
    }
    return got;
  };

  // Direct: the pinned client alone.
  auto start = Clock::now();
  const std::uint64_t got = pinnedFetch(e, "/api/v1/playback-sessions/" + kID + "/stream", true);
  const double direct = mibPerSecond(got, Clock::now() - start);
  if (got != total) {
    std::fprintf(stderr, "direct: %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(total));
    return 1;
  }

  // Through the bridge, read by a plain local socket as a player would.
  auto p = c->client->StartPlayback(base::Context(), "0123456789abcdef0123456789abcdef");
  if (!p.ok()) {
    std::fprintf(stderr, "playback: %s\n", p.error().Text().c_str());
    return 1;
  }
  const auto colon = p->URL.find(':', 7);
  const auto slash = p->URL.find('/', colon);
  const int port = std::stoi(p->URL.substr(colon + 1, slash - colon - 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The clock starts before the connect, so connection set-up counts here as it does for the
  // direct fetch.
  start = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 1;
  // "Connection: close" asks the bridge to end the connection after the body. The loop below does
  // not parse the response and relies on that end to stop.
  const std::string get = "GET " + p->URL.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  std::uint64_t bridged = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    bridged += static_cast<std::uint64_t>(n);
  }
  // The raw socket count includes the response head, so a full transfer comes out slightly above
  // total.
  const double viaBridge = mibPerSecond(bridged, Clock::now() - start);
  ::close(fd);
  // A bridge at 1700 MiB/s beside a direct 2000 gives 0.85, just meeting the goal. The ratio is
  // only printed and does not affect the exit code.
  std::printf("%llu MiB: direct pinned %.0f MiB/s, bridge %.0f MiB/s (%llu bytes with the head), ratio %.2f (goal >= 0.85)\n",
              static_cast<unsigned long long>(mib), direct, viaBridge, static_cast<unsigned long long>(bridged),
              viaBridge / direct);
  c->client->clearAuthority();

  // nginx with TLS 1.3 and a test-made P-256 certificate, serving the same
  // bytes as a file, read by the same pinned client.
  const std::string exe = benchsupport::NginxProgram();
  // The nginx figure is only a reference, so its absence still ends the run with success.
  if (exe.empty()) {
    std::printf("nginx TLS: not measured (nginx is not installed)\n");
    return 0;
  }
  namespace fs = std::filesystem;
  // The process ID keeps the folders of simultaneous runs apart.
  const fs::path dir = fs::temp_directory_path() / ("zelvane-remoteclient-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct cleanup {
    fs::path dir;
    // Runs on every return from here on. nginx is stopped before the folder it serves from is
    // removed, and the error_code form keeps a failed removal from throwing out of the destructor.
    ~cleanup() {
      benchsupport::StopNginx();
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleaned{dir};
  {
    std::ofstream f(dir / "media.bin", std::ios::binary);
    for (std::uint64_t written = 0; written < total;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - written));
      f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
      written += n;
    }
    // A stream stays failed after a bad write, so one check after the loop covers every pass.
    if (!f) {
      std::fprintf(stderr, "nginx: cannot write the served file\n");
      return 1;
    }
  }
  const auto cert = remoteclient::testing::MakeCertificate();
  const fs::path certPem = dir / "cert.pem", keyPem = dir / "key.pem";
  if (FILE* cf = std::fopen(certPem.c_str(), "w")) {
    PEM_write_X509(cf, static_cast<X509*>(cert.cert));
    std::fclose(cf);
  }
  if (FILE* kf = std::fopen(keyPem.c_str(), "w")) {
    // With no cipher and no passphrase given, the key is written unencrypted, so nginx can load it
    // without a prompt.
    PEM_write_PrivateKey(kf, static_cast<EVP_PKEY*>(cert.key), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(kf);
  }
  // Port 0 lets the system pick a free port. The listener is dropped once the number is known,
  // because nginx has to bind that same port.
  auto l = httpserver::Listener::Listen("127.0.0.1", 0);
  if (!l.ok()) return 1;
  const std::uint16_t nginxPort = (*l)->Address().Port;
  l->reset();
  benchsupport::NginxSite site;
  site.home = dir / "nginx";
  site.root = dir;
  site.port = nginxPort;
  site.listenSuffix = " ssl";
  site.serverLines = "    ssl_protocols TLSv1.3;\n    ssl_certificate " + certPem.string() + ";\n    ssl_certificate_key " +
                     keyPem.string() + ";\n";
  // The callback reports whether nginx accepts a TCP connection yet; it does no TLS. An empty
  // string from StartNginx means success, anything else is the reason it failed.
  const std::string failed = benchsupport::StartNginx(exe, site, [&] {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(nginxPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(probe);
    return up;
  });
  if (!failed.empty()) {
    std::fprintf(stderr, "nginx: %s\n", failed.c_str());
    return 1;
  }
  // Starts from the scripted server's endpoint and replaces the address and the pin. nginx
  // presents its own certificate, so the earlier fingerprint would not match it.
  remoteclient::Endpoint toNginx = e;
  toNginx.BaseURL = "https://127.0.0.1:" + std::to_string(nginxPort);
  toNginx.DialAddress = "127.0.0.1:" + std::to_string(nginxPort);
  toNginx.SPKIFingerprint = cert.SPKIFingerprint();
  start = Clock::now();
  // No bearer is sent, since nginx serves the file without a sign-in.
  const std::uint64_t fromNginx = pinnedFetch(toNginx, "/media.bin", false);
  const double nginxRate = mibPerSecond(fromNginx, Clock::now() - start);
  // A short count would make the rate meaningless, so it is reported as a failure before any ratio
  // is printed.
  if (fromNginx != total) {
    std::fprintf(stderr, "nginx: %llu of %llu bytes\n", static_cast<unsigned long long>(fromNginx),
                 static_cast<unsigned long long>(total));
    return 1;
  }
  std::printf("nginx TLS over the pinned client %.0f MiB/s; bridge over nginx %.2f, direct over nginx %.2f\n",
              nginxRate, viaBridge / nginxRate, direct / nginxRate);
  return 0;
}
