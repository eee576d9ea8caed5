// The loopback bridge between a local player and a scripted remote server
// over real TLS: what crosses it, what it refuses, and how a refusal or a
// stop ends the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "remoteclient/client.h"
#include "remoteclient/errors.h"
#include "remoteclient/testing/scripted_server.h"

namespace zelvane::remoteclient {
namespace {

using testing::ReplyJSON;
using testing::ScriptedServer;

const std::string kDevice = "00112233445566778899aabbccddeeff";
const std::string kToken(64, 'a');
const std::string kMedia = "0123456789abcdef0123456789abcdef";

std::string sourceBytes() {
  std::string s(300000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// A remote server that signs in, opens playback sessions with ids 0…, 1…
// and streams the source with Range; streamStatus overrides the stream's
// answer when not 0, and hold keeps a stream open after its head.
// refusalBodyAfter, when not 0, sends an overriding answer's head at once
// and its body only once the relay has hung up or that many milliseconds
// have passed: the order in which a relay that reacts to the head before
// it has the body loses the body.
struct remote {
  std::atomic<int> sessions{0};
  std::atomic<int> streamStatus{0};
  std::atomic<int> refusalBodyAfter{0};
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};
  std::string source = sourceBytes();
  std::unique_ptr<ScriptedServer> server;

  remote() {
    server = std::make_unique<ScriptedServer>([this](httpserver::ResponseWriter& w, const httpserver::Request& r) {
      if (r.Path == "/api/v1/auth/login") {
        ReplyJSON(w, 200, R"({"accessToken":")" + kToken + R"(","csrfToken":")" + std::string(64, 'c') +
                              R"(","deviceId":")" + kDevice + R"(","expiresInSeconds":60})");
        return;
      }
      if (r.Path == "/api/v1/playback-sessions") {
        const std::string id(64, static_cast<char>('0' + sessions.fetch_add(1)));
        ReplyJSON(w, 200, R"({"playbackId":")" + id + R"(","streamPath":"/api/v1/playback-sessions/)" + id +
                              R"(/stream","mimeType":"video/mp4"})");
        return;
      }
      if (r.Path.size() > 7 && r.Path.substr(r.Path.size() - 7) == "/stream") {
        if (r.Header.Get("Authorization") != "Bearer " + kToken) {
          w.WriteHeader(401);
          return;
        }
        if (const int s = streamStatus.load(); s != 0) {
          if (const int after = refusalBodyAfter.load(); after != 0) {
            const std::string body = R"({"code":"forbidden"})";
            w.Header().Set("Content-Type", "application/json");
            w.Header().Set("Content-Length", std::to_string(body.size()));
            w.WriteHeader(s);
            (void)w.Write({});  // the head alone
            r.Context.WaitFor(std::chrono::milliseconds(after));
            (void)w.Write(base::AsBytes(body));
            return;
          }
          ReplyJSON(w, s, R"({"code":"forbidden"})");
          return;
        }
        std::size_t start = 0;
        const std::string range = r.Header.Get("Range");
        if (range.rfind("bytes=", 0) == 0) start = std::stoul(range.substr(6));
        w.Header().Set("Content-Type", "video/mp4");
        w.Header().Set("Accept-Ranges", "bytes");
        w.Header().Set("X-Secret", "never relayed");
        w.Header().Set("Content-Length", std::to_string(source.size() - start));
        if (!range.empty()) {
          w.Header().Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                              std::to_string(source.size() - 1) + "/" + std::to_string(source.size()));
        }
        w.WriteHeader(range.empty() ? 200 : 206);
        if (r.Method == "HEAD") return;
        if (hold.load()) {
          (void)w.Write(base::AsBytes(std::string_view(source).substr(start, 1000)));
          held.fetch_add(1);
          r.Context.WaitFor(std::chrono::seconds(30));
          return;
        }
        (void)w.Write(base::AsBytes(std::string_view(source).substr(start)));
        return;
      }
      w.WriteHeader(204);
    });
  }
};

// One plain request to the bridge, read to its end (the request asks the
// bridge to close), bounded in time. `received`, when given, follows how
// many bytes have arrived so far.
std::string plainExchange(std::uint16_t port, const std::string& request, std::chrono::seconds limit = std::chrono::seconds(20),
                          std::atomic<std::size_t>* received = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (received != nullptr) received->store(out.size());
  }
  ::close(fd);
  return out;
}

struct parsedURL {
  std::uint16_t port = 0;
  std::string path;
};

parsedURL parse(const std::string& url) {
  std::smatch m;
  std::regex re("http://127\\.0\\.0\\.1:([0-9]+)(/remote/[0-9a-f]{64})");
  EXPECT_TRUE(std::regex_match(url, m, re)) << url;
  return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

std::string get(const parsedURL& u, const std::string& method = "GET", const std::string& extra = "",
                std::string path = "") {
  if (path.empty()) path = u.path;
  return plainExchange(u.port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(u.port) +
                              "\r\nConnection: close\r\n" + extra + "\r\n");
}

std::string bodyOf(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

struct connected {
  remote r;
  std::unique_ptr<Client> client;
  explicit connected(ClientOptions o = {}) {
    auto c = Client::ConnectPassword(base::Context(), r.server->Probed(), kDevice, "Desk", base::AsBytes("pw"), false,
                                     std::move(o));
    EXPECT_TRUE(c.ok());
    if (c.ok()) client = std::move(c->client);
  }
  parsedURL start() {
    auto p = client->StartPlayback(base::Context(), kMedia);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
    return p.ok() ? parse(p->URL) : parsedURL{};
  }
};

// Waits, within a bound, until the client has dropped its connection.
bool clearedSoon(Client& c) {
  for (int i = 0; i < 500; ++i) {
    if (!c.IsConnected() && c.bridgeForTest() == nullptr) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Bridge, RelaysRangesAndOnlyTheFourHeaders) {
  connected c;
  auto u = c.start();
  const std::string whole = get(u);
  EXPECT_EQ(whole.rfind("HTTP/1.1 200", 0), 0u) << whole.substr(0, 200);
  EXPECT_EQ(bodyOf(whole), c.r.source);

  const std::string part = get(u, "GET", "Range: bytes=100-\r\n");
  EXPECT_EQ(part.rfind("HTTP/1.1 206", 0), 0u);
  EXPECT_NE(part.find("Content-Range: bytes 100-299999/300000"), std::string::npos);
  EXPECT_NE(part.find("Content-Length: 299900"), std::string::npos);
  EXPECT_NE(part.find("Accept-Ranges: bytes"), std::string::npos);
  EXPECT_NE(part.find("Content-Type: video/mp4"), std::string::npos);
  EXPECT_NE(part.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_EQ(part.find("X-Secret"), std::string::npos);
  EXPECT_EQ(bodyOf(part), c.r.source.substr(100));
  auto seen = c.r.server->Seen();
  EXPECT_EQ(seen.back().Range, "bytes=100-");
  EXPECT_EQ(seen.back().Authorization, "Bearer " + kToken);

  const std::string head = get(u, "HEAD");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(head.find("Content-Length: 300000"), std::string::npos);
  EXPECT_EQ(bodyOf(head), "");
  EXPECT_TRUE(c.client->IsConnected());
}

TEST(Bridge, AnswersWhatItDecidesItselfWith404) {
  connected c;
  auto u = c.start();
  const std::string token = u.path.substr(8);
  std::string upper = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string post = get(u, "POST", "Content-Length: 0\r\n");
  EXPECT_EQ(post.rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_NE(post.find("Allow: GET, HEAD"), std::string::npos);
  EXPECT_EQ(bodyOf(post), "404 page not found\n");
  for (const std::string& path : {u.path + "/x", "/remote/" + token.substr(1), "/remote/" + upper, "/" + token}) {
    SCOPED_TRACE(path);
    const std::string a = get(u, "GET", "", path);
    EXPECT_EQ(a.rfind("HTTP/1.1 404", 0), 0u);
  }
  // Another Host, as a page reaching the port by a name of its own would
  // send.
  const std::string rebound = plainExchange(u.port, "GET " + u.path + " HTTP/1.1\r\nHost: evil.test:" +
                                                   std::to_string(u.port) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(rebound.rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_TRUE(c.client->IsConnected());
}

TEST(Bridge, RefusesConnectionsItsOwnerCheckRefuses) {
  std::atomic<int> asked{0};
  ClientOptions o;
  o.bridge.AcceptConnection = [&](const httpserver::ConnectionInfo&) {
    asked.fetch_add(1);
    return false;
  };
  connected c(o);
  auto u = c.start();
  EXPECT_EQ(get(u), "");
  EXPECT_EQ(asked.load(), 1);
}

// A process of another user on this computer (root here can become one)
// is refused without an answer; this user's own is served.
TEST(Bridge, AnotherUsersProcessGetsNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  connected c;
  auto u = c.start();
  const std::string req =
      "GET " + u.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(u.port) + "\r\nConnection: close\r\n\r\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here: 2 when the switch fails, 1
    // when any byte came back, 0 when the bridge closed without a word.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(u.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(3);
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::_exit(n > 0 ? 1 : 0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no second user can be taken on here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's process got an answer";
  EXPECT_EQ(bodyOf(get(u)), c.r.source);
}

TEST(Bridge, SessionsAreCappedAndReplaced) {
  auto bridge = std::make_shared<Bridge>(newHTTPClient("127.0.0.1:1", "127.0.0.1", "AA"), "https://127.0.0.1:1",
                                         [] { return base::SecretBuffer::CopyOf(base::AsBytes(kToken)); }, nullptr);
  auto path = [](char c) { return "/api/v1/playback-sessions/" + std::string(64, c) + "/stream"; };
  EXPECT_EQ(bridge->Create(std::string(64, '0'), path('0')).error(), ErrRemoteServerUnavailable);  // not listening
  ASSERT_TRUE(bridge->Start().ok());
  std::vector<std::string> urls;
  for (char c = '0'; c < '8'; ++c) {
    auto url = bridge->Create(std::string(64, c), path(c));
    ASSERT_TRUE(url.ok());
    urls.push_back(*url);
  }
  EXPECT_EQ(bridge->Create(std::string(64, '8'), path('8')).error(), ErrRemoteServerUnavailable);
  auto again = bridge->Create(std::string(64, '0'), path('0'));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, urls[0]);
  EXPECT_EQ(bridge->sessionCount(), 8u);
  EXPECT_EQ(get(parse(urls[0])).rfind("HTTP/1.1 404", 0), 0u);
  bridge->Stop(std::string(64, '1'));
  EXPECT_TRUE(bridge->Create(std::string(64, '8'), path('8')).ok());
  EXPECT_EQ(bridge->Create(std::string(64, '9'), path('8')).error(), ErrRemoteServerUnavailable);
  EXPECT_TRUE(bridge->Close(base::Context()).ok());
}

TEST(Bridge, AnUpstreamRefusalReachesThePlayerAndDropsTheConnection) {
  connected c;
  auto u = c.start();
  c.r.streamStatus = 403;
  const std::string a = get(u);
  EXPECT_EQ(a.rfind("HTTP/1.1 403", 0), 0u) << a;
  EXPECT_TRUE(clearedSoon(*c.client));
  // The bridge serves nothing more: the connection is refused, or (while
  // its close is still shutting the listener) closed unanswered.
  const std::string after = get(u);
  EXPECT_TRUE(after == "connect failed" || after.empty()) << after;
}

TEST(Bridge, AnUnreachableServerAnswers404AndDropsTheConnection) {
  connected c;
  auto u = c.start();
  c.r.server.reset();
  const std::string a = get(u);
  EXPECT_EQ(a.rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_TRUE(clearedSoon(*c.client));
}

// A relay in flight ends by its session's Stop, by the client's clearing,
// or by another relay's upstream refusal, whose clearing closes the bridge
// while this relay still writes to its player.
TEST(Bridge, StopClearAndARefusalCutARelayInFlight) {
  enum class cut { stop, clear, refusal };
  for (cut how : {cut::stop, cut::clear, cut::refusal}) {
    SCOPED_TRACE(how == cut::stop ? "Stop" : how == cut::clear ? "clearAuthority" : "another relay's 403");
    connected c;
    c.r.hold = true;
    auto p = c.client->StartPlayback(base::Context(), kMedia);
    auto other = c.client->StartPlayback(base::Context(), kMedia);
    ASSERT_TRUE(p.ok() && other.ok());
    auto u = parse(p->URL);
    std::string answer;
    std::atomic<std::size_t> received{0};
    std::thread player([&] {
      answer = plainExchange(u.port, "GET " + u.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(u.port) +
                                         "\r\nConnection: close\r\n\r\n",
                             std::chrono::seconds(20), &received);
    });
    // The far side holds the stream after its head and first 1,000 bytes;
    // the cut comes once the player has them, so what it saw began as a
    // whole answer and ended short.
    for (int i = 0; i < 1000 && (c.r.held.load() == 0 || received.load() <= 1000); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(c.r.held.load(), 1);
    ASSERT_GT(received.load(), 1000u);
    const auto start = std::chrono::steady_clock::now();
    switch (how) {
      case cut::stop:
        EXPECT_TRUE(c.client->StopPlayback(base::Context(), p->ID).ok());
        break;
      case cut::clear:
        c.client->clearAuthority();
        break;
      case cut::refusal: {
        // The refusal's body comes a while after its head, so a clearing
        // begun on the head alone would cut the relay before the player
        // had a byte of it.
        c.r.refusalBodyAfter = 300;
        c.r.streamStatus = 403;
        const std::string refused = get(parse(other->URL));
        EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << "the other relay got: " << refused;
        EXPECT_EQ(bodyOf(refused), R"({"code":"forbidden"})");
        EXPECT_TRUE(clearedSoon(*c.client));
        break;
      }
    }
    player.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_LT(bodyOf(answer).size(), c.r.source.size());
  }
}

}  // namespace
}  // namespace zelvane::remoteclient
