// The self-probe against a TLS server on loopback that answers the public
// endpoint as the test tells it.
#include "servermode/health_probe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "base/process.h"
#include "crypto/x509.h"
#include "httpserver/server.h"

namespace zelvane::servermode {
namespace {

using namespace httpserver;

// A namespace-scope initialiser, so the process is set up before main runs a test.
const bool kProcessSetUp = [] {
  base::InitProcess();
  return true;
}();

struct Identity {
  base::SecretBuffer key;
  base::Bytes cert;
};

Identity makeIdentity() {
  Identity i;
  i.key = std::move(*crypto::GenerateP256PKCS8(nullptr));
  crypto::CertificateRequest req;
  req.CommonName = "probe";
  req.Organisation = "Zelvane local server";
  req.NotBeforeUnix = std::time(nullptr) - 300;
  req.NotAfterUnix = std::time(nullptr) + 86400;
  req.IPAddresses = {base::Bytes{127, 0, 0, 1}};
  i.cert = *crypto::IssueSelfSignedCertificate(i.key.view(), req);
  return i;
}

// Replies with whatever status and body the test has stored, and notes the path and Host it was
// asked for. The mutex guards these fields between the test and the server's calls.
class Answer : public Handler {
public:
  void ServeHTTP(ResponseWriter& w, const Request& r) override {
    std::lock_guard<std::mutex> held(mu);
    seenPath = r.Path;
    seenHost = r.Host;
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    (void)w.Write(base::AsBytes(body));
  }
  std::mutex mu;
  int status = 200;
  std::string body;
  std::string seenPath, seenHost;
};

TEST(HealthProbe, Answers) {
  auto id = makeIdentity();
  auto answer = std::make_shared<Answer>();
  // Port 0 lets the kernel pick a free port, which is read back for the target and for the
  // expected Host.
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  int port = (*l)->Address().Port;
  auto tls = TLSConfig::New(id.cert, id.key.view());
  ASSERT_TRUE(tls.ok());
  Server server(answer, Options{});
  ASSERT_TRUE(server.ServeSplit(std::move(*l), *tls).ok());

  const std::string ok = R"({"serverId":"srv-1","state":"Running","name":"Study"})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    base::Error want;
  };
  // The valid answer is 53 characters long, so 16331 spaces bring it to 16384, the largest body
  // accepted, and one more makes it 16385. JSON allows trailing spaces, so only the length
  // separates the last two cases.
  std::vector<Case> cases = {
      {"healthy", 200, ok, {}},
      {"locked", 423, R"({"error":"locked"})", ErrHealthResponseFailed},
      {"another server", 200, R"({"serverId":"srv-2","state":"Running"})", ErrHealthIdentityMismatch},
      {"not running", 200, R"({"serverId":"srv-1","state":"Stopping"})", ErrHealthIdentityMismatch},
      {"not JSON", 200, "<html>", ErrHealthIdentityMismatch},
      {"largest body", 200, ok + std::string(16384 - ok.size(), ' '), {}},
      {"body too long", 200, ok + std::string(16385 - ok.size(), ' '), ErrHealthResponseInvalid},
  };
  HealthTarget target{id.cert, "127.0.0.1", port, "srv-1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Held only while the answer is changed. ServeHTTP takes the same mutex, so keeping it
      // during the probe would block the answer until the probe timed out.
      std::lock_guard<std::mutex> held(answer->mu);
      answer->status = c.status;
      answer->body = c.body;
    }
    auto got = ProbeApplicationHealth(base::Context::Background(), target);
    EXPECT_EQ(got.error(), c.want) << got.error().Text();
  }
  EXPECT_EQ(answer->seenPath, "/api/v1/public/server");
  EXPECT_EQ(answer->seenHost, "127.0.0.1:" + std::to_string(port));

  // Another certificate is refused, as is a name the certificate lacks.
  auto foreign = makeIdentity();
  // Both certificates have the same subject and address and differ in their keys, so it is the
  // trust in one exact certificate that is tested here.
  EXPECT_EQ(ProbeApplicationHealth(base::Context::Background(), {foreign.cert, "127.0.0.1", port, "srv-1"}).error(),
            ErrHealthRequestFailed);
  // Cancelled before the call, so the probe gives up before it connects, although the server is
  // still listening.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(ProbeApplicationHealth(ctx, target).error(), ErrHealthRequestFailed);
  EXPECT_EQ(ProbeApplicationHealth(base::Context::Background(), {base::Bytes{1, 2}, "127.0.0.1", port, "srv-1"})
                .error(),
            ErrHealthIdentityUnavailable);
  // The certificate is good here, so the probe gets past its identity check and fails on parsing
  // the address.
  EXPECT_EQ(ProbeApplicationHealth(base::Context::Background(), {id.cert, "not-an-address", port, "srv-1"}).error(),
            ErrHealthRequestUnavailable);
  (void)server.Shutdown(base::Context::Background());
}

TEST(HealthProbe, BoundedWhenNothingAnswers) {
  // A listener that accepts nothing past the kernel backlog and never
  // speaks TLS: the handshake time-out ends the probe.
  auto id = makeIdentity();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // The bind left the port at zero, so the address is read back to learn which one the kernel
  // chose.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto start = std::chrono::steady_clock::now();
  // The kernel completes the connect from the backlog without an accept, so the wait falls in the
  // handshake, limited to 200 ms within 300 ms for the whole request. The 2 second bound below
  // leaves room for a slow machine.
  HealthTimeouts quick{std::chrono::milliseconds(200), std::chrono::milliseconds(200), std::chrono::milliseconds(300)};
  auto got = ProbeApplicationHealth(base::Context::Background(), {id.cert, "127.0.0.1", ntohs(a.sin_port), "x"}, quick);
  EXPECT_EQ(got.error(), ErrHealthRequestFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ::close(fd);
}

}  // namespace
}  // namespace zelvane::servermode
