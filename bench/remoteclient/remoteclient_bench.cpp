// 1 GiB from a TLS server on 127.0.0.1 (the program's own HTTP layer, a
// test-made certificate), read once directly over the pinned client and
// once through the loopback bridge by a plain local reader, one run each:
// the bridge's rate over the direct one (goal at least 0.85).
//
//   remoteclient_bench [MiB]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "remoteclient/client.h"
#include "remoteclient/testing/scripted_server.h"

using namespace zelvane;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kDevice = "00112233445566778899aabbccddeeff";
const std::string kID(64, '5');

double mibPerSecond(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t total = mib * 1024 * 1024;
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + 7);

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

  // Direct: the pinned client alone.
  auto http = remoteclient::NewPinnedHTTPClient(e);
  remoteclient::HTTPRequest req;
  req.URL = e.BaseURL + "/api/v1/playback-sessions/" + kID + "/stream";
  req.Header.emplace_back("Authorization", "Bearer " + std::string(64, 'a'));
  std::vector<std::uint8_t> buf(256 * 1024);
  auto start = Clock::now();
  auto res = (*http)->Do(base::Context(), req);
  std::uint64_t got = 0;
  for (;;) {
    auto r = (*res)->Read(base::MutableByteView(buf.data(), buf.size()));
    got += r.n;
    if (r.err) break;
  }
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
  start = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 1;
  const std::string get = "GET " + p->URL.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  std::uint64_t bridged = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    bridged += static_cast<std::uint64_t>(n);
  }
  const double viaBridge = mibPerSecond(bridged, Clock::now() - start);
  ::close(fd);
  std::printf("%llu MiB: direct pinned %.0f MiB/s, bridge %.0f MiB/s (%llu bytes with the head), ratio %.2f (goal >= 0.85)\n",
              static_cast<unsigned long long>(mib), direct, viaBridge, static_cast<unsigned long long>(bridged),
              viaBridge / direct);
  return 0;
}
