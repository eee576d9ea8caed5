/*
 * Drives a real server that takes TLS and plain HTTP on one port, using curl, openssl s_client,
 * raw sockets and a client that pins the server's key. A single self-signed identity is built on
 * first use and shared by the tests, while startSplit gives each test its own server on its own
 * port. Handlers run on server threads, so what they share with a test is atomic or only read
 * while requests run. Bodies follow a counting pattern that both ends compute from the offset,
 * which exposes lost, repeated or reordered data.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "crypto/x509.h"
#include "httpserver/pinned_client.h"
#include "httpserver/server.h"
#include "httpserver/test_client.h"
#include "httpserver/tool_runner.h"
#include "testsupport/sanitizers.h"

namespace zelvane::httpserver {
namespace {

using namespace std::chrono_literals;
namespace tc = testing;
using Clock = std::chrono::steady_clock;

// As the program does: connections cost descriptors.
const bool kProcessSetUp = [] {
  base::InitProcess();
  return true;
}();

// The same certificate in the forms the clients need: DER for the server, the public key digest
// for the pinning client and a PEM file for curl and openssl.
struct Identity {
  base::SecretBuffer key;
  base::Bytes cert;
  std::vector<std::uint8_t> spkiDigest;
  std::string pemPath;
};

const Identity& identity() {
  // A function-local static is initialised once, even with concurrent callers, so the servers and
  // clients of one process agree on the key.
  static const Identity id = [] {
    Identity i;
    i.key = std::move(*crypto::GenerateP256PKCS8(nullptr));
    crypto::CertificateRequest req;
    req.CommonName = "test server";
    req.Organisation = "Zelvane local server";
    // Valid from five minutes ago until a day from now, which leaves room for small clock
    // differences.
    req.NotBeforeUnix = std::time(nullptr) - 300;
    req.NotAfterUnix = std::time(nullptr) + 86400;
    req.DNSNames = {"localhost"};
    req.IPAddresses = {base::Bytes{127, 0, 0, 1}};
    i.cert = *crypto::IssueSelfSignedCertificate(i.key.view(), req);
    // d2i_X509 advances the pointer it is given, so it gets a separate one.
    const unsigned char* p = i.cert.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(i.cert.size()));
    i.spkiDigest = tc::SPKIDigestOf(x);
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    i.pemPath = (std::filesystem::temp_directory_path() / ("zelvane-tls-test-" + std::to_string(::getpid()) + ".pem")).string();
    FILE* f = std::fopen(i.pemPath.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    X509_free(x);
    return i;
  }();
  return id;
}

class FuncHandler : public Handler {
public:
  explicit FuncHandler(std::function<void(ResponseWriter&, const Request&)> f) : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, const Request& r) override { f_(w, r); }

private:
  std::function<void(ResponseWriter&, const Request&)> f_;
};

void reply(ResponseWriter& w, const std::string& body) {
  // Announcing the length gives a plain body; a handler that leaves it out has its body chunked,
  // as the "/chunked" case further down shows.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  (void)w.Write(base::AsBytes(body));
}

// Answers "served-tls" or "served-plain"; "/abort" sends part of a body and
// aborts; "/big" sends 64 MiB of a counting pattern.
void standardHandler(ResponseWriter& w, const Request& r) {
  if (r.Path == "/abort") {
    // Announces 100 bytes but writes 7, so the client can tell that the body was cut short.
    w.Header().Set("Content-Length", "100");
    (void)w.Write(base::AsBytes("partial"));
    w.Abort();
    return;
  }
  if (r.Path == "/big") {
    constexpr std::size_t kTotal = 64u << 20;
    w.Header().Set("Content-Length", std::to_string(kTotal));
    std::vector<std::uint8_t> chunk(256 * 1024);
    for (std::size_t off = 0; off < kTotal; off += chunk.size()) {
      // 251 does not divide the power-of-two sizes of blocks and records: a lost 16384-byte record
      // would shift the pattern by 16384 % 251 = 69 and show up as a mismatch.
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((off + i) % 251);
      // Once the client has gone, further writes are pointless; 64 MiB would otherwise take 256 of
      // them.
      if (w.Write(chunk).err) return;
    }
    return;
  }
  reply(w, std::string("served-") + (r.Connection.TLS ? "tls" : "plain") + " " + r.Path);
}

struct Running {
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
};

// Starts a server for one test. The checks are EXPECT because gtest's ASSERT macros need a
// function that returns void.
Running startSplit(Options o = {}, std::function<void(ResponseWriter&, const Request&)> f = standardHandler) {
  Running r;
  auto l = Listener::Listen("127.0.0.1", 0);
  EXPECT_TRUE(l.ok());
  // Port 0 lets the system choose a free port, so the real one must be read before the listener is
  // moved into the server.
  r.port = (*l)->Address().Port;
  auto tls = TLSConfig::New(identity().cert, identity().key.view());
  EXPECT_TRUE(tls.ok()) << tls.error().Text();
  r.server = std::make_unique<Server>(std::make_shared<FuncHandler>(std::move(f)), std::move(o));
  EXPECT_TRUE(r.server->ServeSplit(std::move(*l), *tls).ok());
  return r;
}

std::string request(const std::string& path, bool close) {
  // Without "Connection: close" the connection stays open for another request, so a client reading
  // to the end would wait for a server time limit.
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

TEST(TLS, CurlVerifiesTheAddressWithoutInsecureAndBothSidesServe) {
  auto s = startSplit();
  const std::string port = std::to_string(s.port);
  // --cacert makes the self-signed certificate the trust anchor, so curl succeeds only if the
  // chain and the address both verify.
  auto https = tc::RunTool({"curl", "-sS", "--cacert", identity().pemPath, "https://127.0.0.1:" + port + "/a"});
  ASSERT_TRUE(https.started) << "curl is missing";
  EXPECT_EQ(https.exitCode, 0) << https.output;
  EXPECT_EQ(https.output, "served-tls /a");
  auto plain = tc::RunTool({"curl", "-sS", "http://127.0.0.1:" + port + "/b"});
  EXPECT_EQ(plain.output, "served-plain /b");
  // A name the certificate does not carry fails verification.
  auto other = tc::RunTool({"curl", "-sS", "--cacert", identity().pemPath, "--resolve",
                            "elsewhere.example:" + port + ":127.0.0.1", "https://elsewhere.example:" + port + "/"});
  // --resolve sends the made-up name to the same server with the same trusted certificate, which
  // leaves the name as the difference that makes curl fail.
  EXPECT_NE(other.exitCode, 0);
  EXPECT_EQ(other.output.find("served-"), std::string::npos);
}

// Each row starts its own s_client process against one shared server. A row passes when its
// expected texts appear in the output and the handler's answer is present or absent as answered
// says.
TEST(TLS, OpenSSLClientTable) {
  auto s = startSplit();
  const std::string connect = "127.0.0.1:" + std::to_string(s.port);
  // Bare newlines, because the -crlf option given to s_client turns them into CRLF.
  const std::string getLine = "GET /s HTTP/1.1\nHost: 127.0.0.1\nConnection: close\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<tc::ToolStep> input;
    std::vector<std::string> expect;
    bool answered;
  };
  // A step pairs the text to send with the text to look for in the output.
  const std::vector<tc::ToolStep> get = {{getLine, "served-tls /s"}};
  const std::vector<Case> cases = {
      {"TLS 1.1 is refused", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, get, {}, false},
      {"ALPN h2 alone is refused", {"-alpn", "h2"}, get, {"no application protocol"}, false},
      {"ALPN http/1.1 is chosen", {"-alpn", "h2,http/1.1"}, get, {"ALPN protocol: http/1.1"}, true},
      {"no ALPN is served", {}, get, {"No ALPN negotiated"}, true},
      {"TLS 1.2 is served", {"-tls1_2"}, get, {"Protocol  : TLSv1.2"}, true},
      {"the address verifies", {"-CAfile", identity().pemPath, "-verify_ip", "127.0.0.1", "-verify_return_error"},
       get, {"Verify return code: 0 (ok)"}, true},
      {"localhost verifies", {"-CAfile", identity().pemPath, "-verify_hostname", "localhost", "-verify_return_error"},
       get, {"Verify return code: 0 (ok)"}, true},
      {"another name does not",
       {"-CAfile", identity().pemPath, "-verify_hostname", "elsewhere.example", "-verify_return_error"}, get, {},
       false},
      // s_client takes one command per read: the request follows once the
      // key update went out.
      {"a key update, then a request", {"-tls1_3"}, {{"K\n", "KEYUPDATE"}, {getLine, "served-tls /s"}}, {"KEYUPDATE"},
       true},
  };
  // TLS 1.2 serves forward-secret AEAD suites only: each other group is
  // refused on its own, each AEAD suite is chosen when it is all offered.
  std::vector<Case> suites;
  for (const char* refused : {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES128-SHA256",
                              "ECDHE-ECDSA-AES256-SHA384", "ECDHE-ECDSA-AES128-CCM", "ECDHE-ECDSA-AES256-CCM8",
                              "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES128-SHA",
                              "ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES128-GCM-SHA256",
                              "ECDHE-ECDSA-NULL-SHA:ECDHE-ECDSA-RC4-SHA:ECDHE-ECDSA-DES-CBC3-SHA"}) {
    // Security level 0 keeps the client from dropping a suite because of its own level, so the
    // offer can reach the server and be turned down there.
    suites.push_back({refused, {"-tls1_2", "-cipher", std::string(refused) + "@SECLEVEL=0"}, get, {}, false});
  }
  for (const char* served :
       {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
    // "Cipher is" comes from s_client's session summary, so the row checks the negotiated suite,
    // not just that an answer came.
    suites.push_back({served, {"-tls1_2", "-cipher", served}, get, {std::string("Cipher is ") + served}, true});
  }
  suites.push_back({"TLS 1.3 keeps its suites",
                    {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
                    get,
                    {"Cipher is TLS_AES_128_GCM_SHA256"},
                    true});
  std::vector<Case> all = cases;
  all.insert(all.end(), suites.begin(), suites.end());
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", connect, "-crlf"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto r = tc::RunToolSteps(argv, c.input);
    ASSERT_TRUE(r.started) << "openssl is missing";
    for (const auto& e : c.expect) EXPECT_NE(r.output.find(e), std::string::npos) << r.output;
    // One comparison covers both directions: a refused row fails if the answer appears, a served
    // row if it does not.
    EXPECT_EQ(r.output.find("served-tls /s") != std::string::npos, c.answered) << r.output;
  }
}

// Checks that a client can tell a finished response from a cut one by how the TLS stream ends.
TEST(TLS, CloseNotifyEndsACleanCloseButNotAnAbort) {
  auto s = startSplit();
  {
    tc::PinnedClient client(identity().spkiDigest);
    // Connect and Write return an error code, so false means success.
    ASSERT_FALSE(client.Connect(s.port));
    EXPECT_EQ(client.NegotiatedALPN(), "http/1.1");
    ASSERT_FALSE(client.Write(request("/c", true)));
    std::string got;
    // Plain eof means that the server sent close_notify before closing.
    EXPECT_EQ(client.ReadToEnd(got), boost::asio::error::eof);
    EXPECT_NE(got.find("served-tls /c"), std::string::npos);
  }
  {
    tc::PinnedClient client(identity().spkiDigest);
    ASSERT_FALSE(client.Connect(s.port));
    // The request does not ask for a close, so the end of the stream comes from the handler's
    // Abort.
    ASSERT_FALSE(client.Write(request("/abort", false)));
    std::string got;
    // The TCP stream ended without close_notify; "partial" must still have arrived before that.
    EXPECT_EQ(client.ReadToEnd(got), boost::asio::ssl::error::stream_truncated);
    EXPECT_NE(got.find("partial"), std::string::npos);
  }
  // A client pinning another key refuses the server.
  auto wrong = identity().spkiDigest;
  // Flipping one bit is enough to make the pinned digest differ from the server's.
  wrong[0] ^= 1;
  tc::PinnedClient stranger(wrong);
  EXPECT_TRUE(stranger.Connect(s.port));
}

// A library user need not ignore SIGPIPE: a TLS record written to a
// connection that was cut (or whose client has gone) fails the write, and
// the process goes on.
TEST(TLS, WritesToACutConnectionFailWithoutASignal) {
  struct sigaction was {};
  struct sigaction fallback {};
  // Under the default action SIGPIPE would kill the test process, so merely reaching the end
  // proves that no write raised it. The previous action is kept in was and restored last.
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &fallback, &was), 0);
  // Declared before the server, so they outlive the handler that holds references to them.
  std::atomic<bool> writing{false}, failed{false};
  auto s = startSplit({}, [&](ResponseWriter& w, const Request&) {
    // Announces 1 GiB while the loop writes at most 2000 blocks of 16 KiB, about 31 MiB, so the
    // response cannot finish normally.
    w.Header().Set("Content-Length", std::to_string(1 << 30));
    const std::string block(16 * 1024, 'x');
    for (int i = 0; i < 2000 && !failed; ++i) {
      if (w.Write(base::AsBytes(block)).err) failed = true;
      // Set after the first write, so the shutdown below starts only when a response is under way.
      writing = true;
      std::this_thread::sleep_for(1ms);
    }
  });
  tc::PinnedClient client(identity().spkiDigest);
  ASSERT_FALSE(client.Connect(s.port));
  ASSERT_FALSE(client.Write(request("/stream", false)));
  const auto until = Clock::now() + 5s;
  while (!writing && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(writing);
  // The forced end cuts the connection under the handler's writes.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  (void)s.server->Shutdown(ctx);
  // With a 1 ms sleep per block, the handler would need over 2 s to run out, so the 50 ms limit
  // expires while it is still writing.
  cancel();
  EXPECT_TRUE(failed);
  // The server is destroyed while SIGPIPE still has its default action, so its teardown is covered
  // too.
  s.server.reset();
  ::sigaction(SIGPIPE, &was, nullptr);
}

TEST(TLS, PipelinedRequestsAndAWholeBodyToASlowReader) {
  auto s = startSplit();
  tc::PinnedClient client(identity().spkiDigest);
  ASSERT_FALSE(client.Connect(s.port));
  // Three requests in one write: the later ones wait decrypted inside
  // OpenSSL while the first is served, with nothing left on the socket.
  ASSERT_FALSE(client.Write(request("/1", false) + request("/2", false) + request("/3", false)));
  // Responses on one connection come in request order, so each body must name the path at the same
  // position.
  for (const char* path : {"/1", "/2", "/3"}) {
    boost::beast::http::response<boost::beast::http::string_body> res;
    ASSERT_FALSE(client.Read(res));
    EXPECT_EQ(res.body(), std::string("served-tls ") + path);
  }
  ASSERT_FALSE(client.Write(request("/big", false)));
  std::string head;
  char buf[65536];
  std::size_t body = 0;
  bool patternOK = true;
  int reads = 0;
  boost::system::error_code ec;
  // A read may return the end of the head together with the first body bytes; these are checked
  // separately before the loop goes on.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = client.ReadSome(buf, sizeof buf, ec);
    ASSERT_FALSE(ec);
    head.append(buf, n);
  }
  auto bodyStart = head.find("\r\n\r\n") + 4;
  // body is the offset of p[0] within the whole body, so it may only advance after the block has
  // been compared.
  auto check = [&](const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (static_cast<std::uint8_t>(p[i]) != (body + i) % 251) patternOK = false;
    }
    body += n;
  };
  check(head.data() + bodyStart, head.size() - bodyStart);
  while (body < (64u << 20)) {
    // The first reads are slow, so the server's writes meet a full socket
    // and wait on it between records.
    if (++reads < 200) std::this_thread::sleep_for(2ms);
    const std::size_t n = client.ReadSome(buf, sizeof buf, ec);
    ASSERT_FALSE(ec) << ec.message() << " after " << body;
    check(buf, n);
  }
  // Guards against extra bytes, since the loop stops at or beyond 64 MiB.
  EXPECT_EQ(body, 64u << 20);
  EXPECT_TRUE(patternOK);
  // The connection is still usable.
  ASSERT_FALSE(client.Write(request("/after", false)));
  boost::beast::http::response<boost::beast::http::string_body> res;
  ASSERT_FALSE(client.Read(res));
  EXPECT_EQ(res.body(), "served-tls /after");
}

// Records are cut from the head, the chunk framing and the handler's
// writes as one stream and leave several to a send: writes of sizes around
// a record's and beyond a send's arrive whole and in order, with a length
// and chunked, on one connection.
TEST(TLS, BodiesOfEveryWriteSizeArriveWhole) {
  // 16384 bytes is the largest plaintext a TLS record carries, so the sizes fall just below, on
  // and above it, with tiny writes between and two that span many records. Together they make
  // 611311 bytes.
  const std::vector<std::size_t> sizes = {1, 16383, 16384, 16385, 5, 300000, 16 * 16384 + 7, 2};
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  auto s = startSplit({}, [&](ResponseWriter& w, const Request& r) {
    // Only "/chunked" omits the length, so one handler exercises both framings.
    if (r.Path != "/chunked") w.Header().Set("Content-Length", std::to_string(total));
    std::size_t off = 0;
    for (std::size_t n : sizes) {
      std::vector<std::uint8_t> part(n);
      for (std::size_t i = 0; i < n; ++i) part[i] = static_cast<std::uint8_t>((off + i) % 251);
      if (w.Write(part).err) return;
      off += n;
    }
  });
  std::string want(total, '\0');
  for (std::size_t i = 0; i < total; ++i) want[i] = static_cast<char>(i % 251);
  tc::PinnedClient client(identity().spkiDigest);
  ASSERT_FALSE(client.Connect(s.port));
  // Going back to "/length" after the chunked response shows that the chunk framing ended exactly,
  // with no stray bytes ahead of the next head.
  for (const char* path : {"/length", "/chunked", "/length"}) {
    ASSERT_FALSE(client.Write(request(path, false)));
    boost::beast::http::response<boost::beast::http::string_body> res;
    ASSERT_FALSE(client.Read(res)) << path;
    EXPECT_EQ(res.chunked(), std::string(path) == "/chunked");
    EXPECT_TRUE(res.body() == want) << path << ": " << res.body().size() << " bytes of " << total;
  }
}

// Waits for at most the socket's receive time-out, which counts as not closed, as does a received
// byte. A reset counts as closed, because closing a socket with unread input can send one instead
// of an orderly end.
bool closedWithoutAnswer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(Split, FirstByteTable) {
  Options o;
  // Well below the 5 s receive time-out of the test sockets, so the silent client sees the
  // server's close and not its own time-out.
  o.ClassifyTimeout = 300ms;
  auto s = startSplit(o);
  {
    tc::PinnedClient client(identity().spkiDigest);
    EXPECT_FALSE(client.Connect(s.port)) << "0x16 goes to TLS";
  }
  EXPECT_EQ(tc::Fetch(s.port, request("/g", true)).body, "served-plain /g");
  // A lower-case letter, a space and a line break: none of them starts a request the server will
  // serve, so the connection closes without even an error response.
  for (const char* first : {"get / HTTP/1.1\r\nHost: x\r\n\r\n", " GET / HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n"}) {
    SCOPED_TRACE(first);
    int fd = tc::Connect(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tc::SendAll(fd, first));
    EXPECT_TRUE(closedWithoutAnswer(fd));
    ::close(fd);
  }
  // Silence: closed once the classification limit passes, not before.
  int fd = tc::Connect(s.port);
  ASSERT_GE(fd, 0);
  const auto start = Clock::now();
  EXPECT_TRUE(closedWithoutAnswer(fd));
  const auto took = Clock::now() - start;
  // The server's timer may start before start is taken, so the lower bound allows 50 ms less than
  // the limit.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  ::close(fd);
}

TEST(Split, SilentClientsHoldBackNoOne) {
  auto s = startSplit();
  std::vector<int> silent;
  // These connections send nothing and stay open until the end, so all 100 are still unclassified
  // when the real client arrives.
  for (int i = 0; i < 100; ++i) {
    int fd = tc::Connect(s.port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // Taken after the silent clients connected, so only the handshake and one request are measured.
  const auto start = Clock::now();
  tc::PinnedClient client(identity().spkiDigest);
  ASSERT_FALSE(client.Connect(s.port));
  ASSERT_FALSE(client.Write(request("/quick", false)));
  boost::beast::http::response<boost::beast::http::string_body> res;
  ASSERT_FALSE(client.Read(res));
  EXPECT_EQ(res.body(), "served-tls /quick");
  // Held back by a silent client, it would wait its 5 s; well under that is
  // enough to tell, on a loaded machine and under the sanitizers too.
  EXPECT_LT(Clock::now() - start, testsupport::kAddressSanitizer ? 2500ms : 1000ms);
  for (int fd : silent) ::close(fd);
}

TEST(TLS, TimeLimitsAndTheLayersOwnAnswers) {
  Options o;
  o.HandshakeTimeout = 300ms;
  o.HeaderTimeout = 300ms;
  // Twice the header limit, so the elapsed time tells the two apart. The idle limit of 5 s lies
  // beyond the latest close accepted below, 600 ms + 2 s, and so cannot pass for either.
  o.ReadTimeout = 600ms;
  o.IdleTimeout = 5s;
  auto s = startSplit(o);
  // Times wait and requires it to end near atLeast: up to 50 ms early for timers that started
  // before the clock was read, up to 2 s late for a loaded machine.
  auto closedWithin = [](auto&& wait, std::chrono::milliseconds atLeast) {
    const auto start = Clock::now();
    wait();
    const auto took = Clock::now() - start;
    EXPECT_GE(took, atLeast - 50ms);
    EXPECT_LT(took, atLeast + 2s);
  };
  {
    SCOPED_TRACE("a handshake that stops after its first byte");
    int fd = tc::Connect(s.port);
    // 0x16 is the content type of a TLS handshake record, so this byte alone selects TLS and the
    // handshake limit then applies.
    ASSERT_TRUE(tc::SendAll(fd, "\x16"));
    closedWithin([&] { EXPECT_TRUE(closedWithoutAnswer(fd)); }, 300ms);
    ::close(fd);
  }
  {
    SCOPED_TRACE("no head after the handshake");
    tc::PinnedClient client(identity().spkiDigest);
    ASSERT_FALSE(client.Connect(s.port));
    std::string got;
    // Whatever error ends the read is accepted; what counts is when it comes and that no bytes
    // preceded it.
    closedWithin([&] { EXPECT_TRUE(client.ReadToEnd(got)); }, 300ms);
    EXPECT_TRUE(got.empty());
  }
  {
    SCOPED_TRACE("a body that trickles past the read limit");
    tc::PinnedClient client(identity().spkiDigest);
    ASSERT_FALSE(client.Connect(s.port));
    // Announces 10 body bytes and sends 2. The head is complete, so the read limit applies here
    // and not the header limit.
    ASSERT_FALSE(client.Write("POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nab"));
    std::string got;
    closedWithin([&] { EXPECT_TRUE(client.ReadToEnd(got)); }, 600ms);
    EXPECT_TRUE(got.empty());
  }
  {
    SCOPED_TRACE("a bad request is answered through TLS");
    tc::PinnedClient client(identity().spkiDigest);
    ASSERT_FALSE(client.Connect(s.port));
    // HTTP/1.1 requires a Host header, so this well-formed head without one is a bad request.
    ASSERT_FALSE(client.Write("GET / HTTP/1.1\r\n\r\n"));
    std::string got;
    EXPECT_EQ(client.ReadToEnd(got), boost::asio::error::eof);
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
  }
  {
    SCOPED_TRACE("a head beyond the limit is answered through TLS");
    tc::PinnedClient client(identity().spkiDigest);
    ASSERT_FALSE(client.Connect(s.port));
    ASSERT_FALSE(client.Write("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"));
    std::string got;
    // How the stream ends is left unchecked: the server may close with part of the long head
    // unread, and that can end in a reset.
    client.ReadToEnd(got);
    EXPECT_EQ(got.rfind("HTTP/1.1 431 ", 0), 0u) << got.substr(0, 40);
  }
}

}  // namespace
}  // namespace zelvane::httpserver
