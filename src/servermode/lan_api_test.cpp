// The LAN API over real TLS on loopback: the gate, the authentication
// matrix of the route table, sign-in and its concurrency, the browser road
// with curl's cookie jar, pairing end to end, and a save held mid-way, all
// against a scripted host that records every call.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "base/bytes.h"
#include "base/fs.h"
#include "base/process.h"
#include "httpserver/pinned_client.h"
#include "httpserver/test_client.h"
#include "httpserver/tool_runner.h"
#include "servermode/api.h"
#include "servermode/controller.h"
#include "testsupport/lan_namespace.h"

namespace zelvane::servermode {
namespace {

using namespace std::chrono_literals;
namespace tc = httpserver::testing;
using SteadyClock = std::chrono::steady_clock;

// Initialised before the tests below are registered, so the process set-up is done before any of
// them can start a server.
const bool kProcessSetUp = [] {
  base::InitProcess();
  return true;
}();

// login() splices this text into the request body unparsed, so it has to remain a complete JSON
// object.
const char* kHeadsetReport =
    R"({"containers":["mp4"],"videoDecoders":[{"codec":"h264","mimeType":"video/avc","hardwareAccelerated":true}]})";

// Builds a device id of 32 lower-case hex digits: device(1) is 31 zeros and a 1, device(10) ends
// in a. The buffer has 33 places because snprintf also writes the closing zero byte.
std::string device(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// A gate the test opens: a check waits on it until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  // Number of checks inside pass() right now, guarded by mu like open. A check is counted even
  // when the gate is open, for the moment it takes to go through.
  int waiting = 0;
  void close() {
    std::lock_guard l(mu);
    open = false;
  }
  void release() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    // Notified after the lock is given up, so the woken threads do not run straight into a mutex
    // that is still held.
    cv.notify_all();
  }
  void pass() {
    std::unique_lock l(mu);
    ++waiting;
    // Wakes waitFor(), which sleeps on the same condition variable. Checks wait for open and the
    // test waits for a count, so notify_all is needed; notify_one could wake the wrong kind of
    // waiter.
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --waiting;
    cv.notify_all();
  }
  // Returns false when the limit runs out first. The count only proves that n checks are being
  // held while the gate is closed, so close() has to come before the requests are sent.
  bool waitFor(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return waiting >= n; });
  }
};

// Stands in for both authorities the controller asks. Passwords are compared with two fixed ones,
// while the media calls record themselves and refuse. Server threads and the test use the object
// at the same time, so the switches are atomic and the records lie behind mu.
class ScriptedHost final : public Authority, public ScopedPasswordAuthority {
public:
  std::atomic<std::uint64_t> epoch{7};
  std::atomic<bool> unlocked{true};
  std::atomic<bool> throwOnUnlocked{false};
  Gate checks;

  // Throws before the call is noted, so a scripted failure leaves no trace in names. Otherwise
  // both conditions must hold: unlocked, and the caller's epoch equal to the current one.
  bool IsUnlocked(std::uint64_t e) override {
    if (throwOnUnlocked) throw std::runtime_error("scripted");
    note("IsUnlocked");
    return unlocked && e == epoch;
  }
  // The true passed to note() marks a data operation. dataCalls() counts these, and the
  // authentication tests use the count to show that a refused request got no further than the
  // gate.
  base::Result<MediaSource> OpenRemoteMedia(const base::Context&, std::string_view, std::uint64_t) override {
    note("OpenRemoteMedia", true);
    return ErrRefused;
  }
  void RecordRemoteDiagnostic(const std::string& category, const std::string& name,
                              const diagnostics::Fields& fields) override {
    std::lock_guard l(mu);
    events.push_back({category, name, fields});
  }
  base::Result<CataloguePage> RemoteCatalogue(const base::Context&, std::string_view, std::int64_t, std::int64_t,
                                              std::uint64_t) override {
    note("RemoteCatalogue", true);
    return ErrRefused;
  }
  base::Result<servermode::RemoteMedia> RemoteMedia(const base::Context&, std::string_view, std::uint64_t) override {
    note("RemoteMedia", true);
    return ErrRefused;
  }
  base::Result<ThumbnailSource> RemoteThumbnail(const base::Context&, std::string_view, std::uint64_t) override {
    note("RemoteThumbnail", true);
    return ErrRefused;
  }
  // A locked host reports 0 in place of its epoch, so no caller can go on working with the value 7
  // it had before.
  std::uint64_t SecurityEpoch() override { return unlocked ? epoch.load() : 0; }
  base::Status VerifyPassword(const base::Context&, base::ByteView, std::uint64_t) override {
    note("VerifyPassword");
    return ErrRefused;
  }
  base::Result<LibraryScope> AuthenticateLibraryScope(const base::Context&, base::ByteView password,
                                                      std::uint64_t e) override {
    note("AuthenticateLibraryScope");
    // The call is noted before the gate, so calls() includes a check that is still held. Lock and
    // epoch are read after the gate: if the host is locked while a check waits, even the right
    // password ends in ErrUnavailable.
    checks.pass();
    if (!unlocked || e != epoch) return ErrUnavailable;
    const std::string_view p = base::AsString(password);
    if (p == "correct horse") return LibraryScope(kScopeFull);
    if (p == "family") return LibraryScope(kScopeFamily);
    return ErrAuthenticationFailed;
  }

  int dataCalls() {
    std::lock_guard l(mu);
    return data;
  }
  int calls(const std::string& name) {
    std::lock_guard l(mu);
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
  // The fields of the last event of that name, once it is there.
  std::optional<diagnostics::Fields> awaitEvent(const std::string& category, const std::string& name,
                                                std::chrono::milliseconds limit = 5s) {
    // Events arrive from server threads and nothing signals their arrival, so this polls every 5
    // ms. The lock is taken anew in each round and dropped before the sleep; holding it throughout
    // would keep the recorder out and the event would never come.
    const auto until = SteadyClock::now() + limit;
    while (SteadyClock::now() < until) {
      {
        std::lock_guard l(mu);
        // Searched from the newest backwards, so a repeated event yields its latest fields.
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
          if (it->category == category && it->name == name) return it->fields;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  void clearEvents() {
    std::lock_guard l(mu);
    events.clear();
  }

private:
  struct event {
    std::string category, name;
    diagnostics::Fields fields;
  };
  void note(const std::string& n, bool isData = false) {
    std::lock_guard l(mu);
    names.push_back(n);
    if (isData) ++data;
  }
  // Guards names, events and data, which server threads append to while the test reads them.
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<event> events;
  int data = 0;
};

// What a test sees of an answer. status stays 0 when connecting or writing fails, so such a call
// fails its status check instead of passing for a real answer.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::vector<std::string> cookies;
  std::string body;
  // Parsing with exceptions turned off gives a discarded value for a body that is not JSON, and
  // this becomes null. An empty body, as after HEAD, therefore reads as null too.
  nlohmann::json json() const {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }
  // Gives an empty string when the body is no object or has no code, so a successful answer
  // compares equal to "".
  std::string code() const {
    auto j = json();
    return j.is_object() && j.contains("code") ? j["code"].get<std::string>() : "";
  }
};

// A list and not a map: the headers go out in the order given, and a name may occur twice.
struct Headers : std::vector<std::pair<std::string, std::string>> {
  using std::vector<std::pair<std::string, std::string>>::vector;
};

// A complete server on loopback for one test: scripted host, fake clock, temporary folder,
// controller and TLS listener. The constructor brings it to the running state and the destructor
// takes it down; in between, tests lock the host, move the clock or stop the controller through
// the public members.
class LanServer {
public:
  explicit LanServer(std::chrono::milliseconds authTimeout = 10s)
      : clock(base::WallTime(std::chrono::system_clock::now())) {
    // mkdtemp overwrites the six X in place and creates the folder, so the template has to be a
    // writable array. Each server thus gets a state file of its own, and tests do not see each
    // other's trusted devices.
    char tmpl[] = "/tmp/zelvane-lanapi-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ControllerOptions o;
    o.Clock = &clock;
    o.HostName = [] { return std::string("zelvane-test"); };
    o.AuthTimeout = authTimeout;
    c = NewController(&host, dir + "/" + kStateFileName, o);
    base::SecretArray<32> key;
    for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
    EXPECT_TRUE(c->Unlock("Test Server", key).ok());
    // Port 0 lets the system pick a free port. The listener has to exist first, since
    // commitRunning() is given the real number and the tests build their Host and Origin values
    // from it.
    auto l = httpserver::Listener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    port = (*l)->Address().Port;
    auto tls = c->commitRunning(port);
    EXPECT_TRUE(tls.ok());
    // The shared_ptr gets a deleter that does nothing, because c owns the controller and only
    // lends it here. The server must therefore be destroyed before c.
    server = std::make_unique<httpserver::Server>(std::shared_ptr<httpserver::Handler>(c.get(), [](auto*) {}),
                                                  Controller::ServerOptions());
    EXPECT_TRUE(server->ServeSplit(std::move(*l), *tls).ok());
    std::string hex = c->IdentityFingerprint();
    // The fingerprint is text with colons between the bytes; without them it decodes to the raw
    // pin. The client of call() checks the server with it, and the browser test hands the same
    // bytes to curl as its public key pin.
    hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
    auto pinBytes = base::HexDecode(hex);
    EXPECT_TRUE(pinBytes.ok());
    pin.assign(pinBytes->begin(), pinBytes->end());
  }
  ~LanServer() {
    // A check still held at the gate would keep its thread inside the host, so the gate opens
    // before the shutdown, which gets at most 5 seconds.
    host.checks.release();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    (void)server->Shutdown(ctx);
    cancel();
    // Order matters: the server calls into the controller, so it goes first, and the folder is
    // removed once the controller that keeps its state file there is gone.
    server.reset();
    c.reset();
    std::filesystem::remove_all(dir);
  }

  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(port); }
  std::string origin() const { return "https://" + hostHeader(); }
  std::uint64_t epoch() const { return c->runningSnapshot()->Epoch; }

  std::string request(const std::string& method, const std::string& path, const std::string& body,
                      const Headers& headers, bool json = true) const {
    std::string req = method + " " + path + " HTTP/1.1\r\n";
    bool host = false;
    // A Host passed by the caller replaces the default, which is how the gate test sends wrong
    // ones. The name is compared in exact case, so "host" would be sent in addition to the
    // default.
    for (const auto& [k, v] : headers) host = host || k == "Host";
    if (!host) req += "Host: " + hostHeader() + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (json && !body.empty()) req += "Content-Type: application/json\r\n";
    // The length is sent even when it is 0, and the connection is closed after one answer, since
    // call() opens a new one each time.
    req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return req;
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const Headers& headers = {}, bool json = true) const {
    tc::PinnedClient client(pin);
    Reply out;
    if (client.Connect(port)) return out;
    if (client.Write(request(method, path, body, headers, json))) return out;
    // Returns the bytes read, 0 at the end of the stream and -1 on any other error. Data that
    // arrives together with an error is delivered first. A stream that ends without the TLS
    // closing message counts as a normal end.
    tc::Reader reader([&](char* buf, std::size_t n) -> long {
      boost::system::error_code ec;
      const std::size_t got = client.ReadSome(buf, n, ec);
      if (got > 0) return static_cast<long>(got);
      return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated ? 0 : -1;
    });
    // A HEAD answer may announce a Content-Length and still carry no body, so the reader has to be
    // told not to wait for one.
    auto r = reader.Read(method == "HEAD");
    out.status = r.status;
    out.headers = r.headers;
    out.body = r.body;
    return out;
  }

  // A login's answer; the body names the device and client.
  Reply login(const std::string& password, const std::string& dev, const std::string& type = "desktop",
              bool remember = false, const Headers& headers = {}) const {
    nlohmann::ordered_json body;
    body["password"] = password;
    body["deviceId"] = dev;
    body["deviceName"] = "Test Device";
    body["clientType"] = type;
    body["remember"] = remember;
    std::string text = body.dump();
    // The report is added as raw text: the closing brace is popped, the new member appended and a
    // brace put back, so a body ending in "remember":false} ends in
    // "remember":false,"decodeCapabilities":{...}} instead.
    if (type == "headset" || type == "tv") {
      text.pop_back();
      text += std::string(",\"decodeCapabilities\":") + kHeadsetReport + "}";
    }
    return call("POST", "/api/v1/auth/login", text, headers);
  }

  // Empty when the answer has no accessToken. The body has to be a JSON object, because value()
  // throws on any other kind, null included.
  std::string token(const Reply& r) const { return r.json().value("accessToken", ""); }

  // A session made in the store, as a sign-in would.
  AccessSession session(const std::string& dev, const std::string& type, std::uint64_t epochValue) {
    // Goes straight to the store and not through the login route, so no password is needed and the
    // epoch can be chosen freely. The matrix passes the running epoch minus 1 to get a stale
    // session.
    auto s = c->sessions().CreateClientScopedSource(dev, "", type, "127.0.0.1", nullptr, epochValue, kScopeFull,
                                                    "LOCAL");
    EXPECT_TRUE(s.ok());
    return *s;
  }

  // Declared before c, as is the clock, because the controller is given pointers to both; members
  // are destroyed in reverse order, so the two outlive it.
  ScriptedHost host;
  base::FakeClock clock;
  std::string dir;
  std::unique_ptr<Controller> c;
  std::unique_ptr<httpserver::Server> server;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> pin;
};

TEST(LanGate, PlainSideGetsTheBare404) {
  LanServer s;
  // Sent without TLS to the port that also serves TLS. A cast path with an unknown token and an
  // ordinary API path must look the same from this side.
  for (const std::string& path : std::vector<std::string>{"/cast/" + std::string(64, 'a') + "/video.mp4", "/api/v1/server"}) {
    auto r = tc::Fetch(s.port, "GET " + path + " HTTP/1.1\r\nHost: " + s.hostHeader() + "\r\n\r\n");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("content-length"), "0");
    EXPECT_FALSE(r.has("date")) << path;
    // Comparing the whole set of names makes the test fail on any header added later, where checks
    // on single headers would let it through.
    std::set<std::string> names;
    for (const auto& [k, v] : r.headers) names.insert(k);
    EXPECT_EQ(names, (std::set<std::string>{"cache-control", "content-length", "x-content-type-options"})) << path;
  }
}

TEST(LanGate, AnswersInTheGatesOrder) {
  LanServer s;
  const std::string media = "/api/v1/media/0123456789abcdef0123456789abcdef";
  // Empty strings have a meaning: no host sends the correct default, no code skips the check of
  // the code, as HEAD needs for lack of a body, and no allow requires that the answer names no
  // methods.
  struct Case {
    const char* name;
    std::string method, path, host;
    int status;
    std::string code, allow;
  };
  const std::string port = std::to_string(s.port);
  // The rows pin which check answers first. No request carries a session, yet a wrong method gets
  // 405 and not 401, so the method is judged before authentication. PUT on the malformed id xyz
  // gets 405 and not 404, so it is also judged before the id. A wrong Host gets 503 even for the
  // public document.
  const std::vector<Case> cases = {
      {"public document", "GET", "/api/v1/public/server", "", 200, "", ""},
      {"Host without port", "GET", "/api/v1/public/server", "127.0.0.1", 503, "server_unavailable", ""},
      {"Host with another port", "GET", "/api/v1/public/server", "127.0.0.1:1", 503, "server_unavailable", ""},
      {"another address", "GET", "/api/v1/public/server", "192.168.1.7:" + port, 503, "server_unavailable", ""},
      {"localhost on loopback", "GET", "/api/v1/public/server", "localhost:" + port, 200, "", ""},
      {"own name, upper case, one dot", "GET", "/api/v1/public/server", "ZELVANE-TEST.LOCAL.:" + port, 200, "", ""},
      {"GET login", "GET", "/api/v1/auth/login", "", 405, "request_failed", "POST"},
      {"GET pin recovery", "GET", "/api/v1/auth/pin-recovery", "", 405, "request_failed", "POST"},
      {"HEAD media", "HEAD", "/api/v1/media", "", 405, "", "GET"},
      {"PUT cast sessions", "PUT", "/api/v1/cast/sessions", "", 405, "request_failed", "GET, POST"},
      {"PUT rebuild", "PUT", media + "/thumbnail/rebuild", "", 405, "request_failed", "POST"},
      {"PUT bad media id", "PUT", "/api/v1/media/xyz", "", 405, "request_failed", "GET"},
      {"unknown API path", "GET", "/api/v1/nothing", "", 404, "not_found", ""},
      {"letters after /api/v1", "GET", "/api/v1x", "", 404, "not_found", ""},
      {"upper-case playback id", "DELETE", "/api/v1/playback-sessions/" + std::string(64, 'A'), "", 404, "not_found",
       ""},
      {"not a web client file", "GET", "/index.htm", "", 404, "not_found", ""},
  };
  for (const auto& c : cases) {
    Headers h;
    if (!c.host.empty()) h.push_back({"Host", c.host});
    auto r = s.call(c.method, c.path, "", h);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(r.code(), c.code) << c.name;
    }
    EXPECT_EQ(r.headers["allow"], c.allow) << c.name;
    EXPECT_FALSE(r.headers["date"].empty()) << c.name;
    EXPECT_EQ(r.headers["x-frame-options"], "DENY") << c.name;
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer") << c.name;
  }
  auto pub = s.call("GET", "/api/v1/public/server").json();
  EXPECT_EQ(pub["serverIdentityFingerprint"], s.c->IdentityFingerprint());
  EXPECT_EQ(pub["sharedVaultStatus"]["acceptingDevice"], false);
  EXPECT_EQ(pub["friendlyName"], "Test Server");

  // An oversized body is the handler's 400, never the layer's 413.
  auto big = s.call("POST", "/api/v1/auth/login", "{\"password\":\"" + std::string(70000, 'x') + "\"}");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.code(), "invalid_request");

  // Locked: the web client's page is refused like the rest.
  s.host.unlocked = false;
  // Only the scripted host changes and nobody tells the controller, so this answer depends on the
  // host being asked again for the request.
  EXPECT_EQ(s.call("GET", "/index.html").code(), "server_locked");
  s.host.unlocked = true;

  // Not running: 503 on TLS whatever the path.
  s.c->stopRunning();
  // Stopping ends the running state but not the listener, so a client still gets a TLS connection
  // and can read the refusal.
  EXPECT_EQ(s.call("GET", "/api/v1/public/server").status, 503);
}

TEST(LanGate, AThrowingHandlerGets500) {
  LanServer s;
  // IsUnlocked() now throws in the middle of a request. The exception has to end as a 500 with the
  // usual headers, and the last request shows that later ones are served as before.
  s.host.throwOnUnlocked = true;
  auto r = s.call("GET", "/api/v1/public/server");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.code(), "internal_error");
  EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  s.host.throwOnUnlocked = false;
  EXPECT_EQ(s.call("GET", "/api/v1/public/server").status, 200) << "the server goes on";
}

// Every row of the route table under each kind of credential: none, a
// bearer session, a browser cookie without and with Origin and CSRF, a
// session of an older epoch, and a locked host.
TEST(LanGate, AuthenticationMatrix) {
  LanServer s;
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string pb(64, 'b');
  struct Row {
    int n;
    std::string method, path;
    char kind;  // S, M, N (none), L (login), O (own, body refused), P (pin), V (vault)
    int ok;     // the answer once authenticated
  };
  // For sessions and mutations ok is often an error on purpose: the bodies are {} and the ids
  // exist nowhere, so 400, 404 or 501 shows that the request got past authentication. Row 42
  // differs, as its 403 is the answer to an authenticated session that is no TV.
  const std::vector<Row> rows = {
      {1, "POST", "/api/v1/auth/login", 'L', 400},
      {2, "GET", "/api/v1/public/server", 'N', 200},
      {3, "POST", "/api/v1/auth/pairing", 'O', 400},
      {4, "POST", "/api/v1/auth/pairing/status", 'O', 400},
      {5, "POST", "/api/v1/auth/refresh", 'O', 400},
      {6, "POST", "/api/v1/auth/pin-recovery", 'P', 401},
      {7, "POST", "/api/v1/auth/logout", 'M', 200},
      {8, "GET", "/api/v1/auth/session", 'S', 200},
      {9, "GET", "/api/v1/vault/offer", 'V', 404},
      {10, "POST", "/api/v1/vault/bind", 'V', 404},
      {11, "POST", "/api/v1/vault/confirm", 'V', 404},
      {12, "POST", "/api/v1/vault/status", 'V', 404},
      {13, "POST", "/api/v1/vault/complete", 'V', 404},
      {14, "POST", "/api/v1/vault/authenticate", 'V', 404},
      {15, "POST", "/api/v1/vault/merge", 'V', 404},
      {16, "GET", "/api/v1/server", 'S', 200},
      {17, "GET", "/api/v1/library", 'S', 503},
      {18, "GET", "/api/v1/media", 'S', 503},
      {19, "GET", "/api/v1/folders", 'S', 404},
      {20, "GET", "/api/v1/playlists", 'S', 404},
      {21, "PATCH", "/api/v1/media/" + id + "/rating", 'M', 404},
      {22, "GET", "/api/v1/media/" + id + "/thumbnails/2", 'S', 404},
      {23, "POST", "/api/v1/media/" + id + "/thumbnail/rebuild", 'M', 404},
      {24, "GET", "/api/v1/media/" + id + "/content", 'S', 404},
      {25, "DELETE", "/api/v1/media/" + id + "/markers/" + id, 'M', 404},
      {26, "POST", "/api/v1/media/" + id + "/playback/start", 'M', 501},
      {27, "POST", "/api/v1/media/" + id + "/playback/checkpoint", 'M', 501},
      {28, "GET", "/api/v1/media/" + id + "/subtitles", 'S', 404},
      {29, "GET", "/api/v1/media/" + id + "/thumbnails/5", 'S', 404},
      {30, "POST", "/api/v1/playback-sessions", 'M', 400},
      {31, "DELETE", "/api/v1/playback-sessions/" + pb, 'M', 400},
      {32, "POST", "/api/v1/playback-sessions/" + pb + "/heartbeat", 'M', 404},
      {33, "GET", "/api/v1/playback-sessions/" + pb + "/stream", 'S', 404},
      {34, "GET", "/api/v1/playback-sessions/" + pb + "/subtitles/" + id, 'S', 404},
      {35, "GET", "/api/v1/cast/settings", 'S', 200},
      {36, "POST", "/api/v1/cast/settings", 'M', 200},
      {37, "POST", "/api/v1/cast/sessions", 'M', 400},
      {38, "GET", "/api/v1/cast/sessions", 'S', 200},
      {39, "DELETE", "/api/v1/cast/sessions/" + std::string("0123456789ABCDEF0123456789ABCDEF"), 'M', 400},
      {40, "GET", "/api/v1/cast/receivers", 'S', 200},
      {41, "POST", "/api/v1/cast/play", 'M', 400},
      {42, "GET", "/api/v1/cast/commands", 'S', 403},
  };
  enum Credential { None, Bearer, Cookie, CookieCSRF, Stale, Locked };
  const char* names[] = {"none", "bearer", "cookie", "cookie+Origin+CSRF", "stale epoch", "locked host"};
  // Derives the answer from the row's kind and the credential instead of listing 42 times 6
  // results. The lock comes first and gives 423, except for login, whose body {} is refused with
  // 400 even on a locked host.
  auto expected = [](const Row& row, Credential c) {
    if (c == Locked) return row.kind == 'L' ? 400 : 423;
    switch (row.kind) {
      case 'L':
      case 'O': return row.ok;
      case 'N':
      case 'V': return row.ok;
      // Even the live bearer session gets 401 here, while the enrolment in the pin recovery test,
      // sent after a real login, gets 200. A cookie without Origin and CSRF is refused earlier,
      // with 403.
      case 'P': return c == Cookie ? 403 : 401;
      case 'S': return c == None || c == Stale ? 401 : row.ok;
      // Mutations differ from reads only in the bare cookie: a browser that sends no Origin and
      // CSRF header gets 403 here, while the same cookie is enough for a read.
      default: return c == None || c == Stale ? 401 : c == Cookie ? 403 : row.ok;
    }
  };
  for (const auto& row : rows) {
    for (Credential c : {None, Bearer, Cookie, CookieCSRF, Stale, Locked}) {
      // Each round starts with no sessions and an empty limiter. All 252 requests come from one
      // address, and failures left over from earlier rounds could turn a later answer into 429.
      s.c->sessions().StopAll();
      s.c->authLimiter().Reset();
      const std::uint64_t epoch = s.epoch();
      const bool browser = c == Cookie || c == CookieCSRF;
      // The session is made for None as well, but no header presents it, so the 401 comes from the
      // missing credential and not from an empty store.
      AccessSession session = s.session(device(row.n), browser ? "browser" : "desktop", c == Stale ? epoch - 1 : epoch);
      Headers h;
      // Locked sends a valid bearer of the current epoch, so the lock is the only reason left for
      // its 423.
      if (c == Bearer || c == Stale || c == Locked) h.push_back({"Authorization", "Bearer " + std::string(session.Token.text())});
      if (browser) h.push_back({"Cookie", std::string(kSessionCookie) + "=" + std::string(session.Token.text())});
      if (c == CookieCSRF) {
        h.push_back({"Origin", s.origin()});
        h.push_back({kCSRFHeader, std::string(session.CSRFToken.text())});
      }
      // Pin recovery gets a well-formed enrolment, so that its refusal concerns the credential and
      // not the shape of the body. The other rows send {}, and GET sends nothing.
      const std::string body = row.kind == 'P' ? R"({"action":"enrol","key":")" + std::string(64, 'a') + "\"}" : "{}";
      // The host is locked after the session was made and unlocked right after the call, so each
      // round prepares its epoch and session on an unlocked host.
      if (c == Locked) s.host.unlocked = false;
      const int before = s.host.dataCalls();
      auto r = s.call(row.method, row.path, row.method == "GET" ? "" : body, h);
      s.host.unlocked = true;
      EXPECT_EQ(r.status, expected(row, c)) << "row " << row.n << " " << row.method << " " << row.path << " with "
                                             << names[c] << ": " << r.body;
      const int want = expected(row, c);
      if (want == 401 || want == 403 || want == 423) {
        EXPECT_EQ(s.host.dataCalls(), before) << "row " << row.n << ": no data operation before authentication";
      }
    }
  }
}

// A browser mutation refused for its Origin or CSRF header names the
// invalid request; the plain 403 of another refusal (a session that is no
// TV asking for cast commands) keeps the generic code.
TEST(LanGate, BrowserMutationRefusalsCarryTheirCode) {
  LanServer s;
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    bool browser;
    std::string origin;  // "-": no Origin header
    std::string csrf;    // "-": no CSRF header; "=": the session's token
    int status;
    const char* code;
  };
  const std::string own = s.origin();
  // Each of the first five rows has one thing wrong, so the refusal can be put down to it. The
  // http origin, for instance, has the right host and port and differs in the scheme alone. The
  // last row is a read with a bearer and is refused for another reason.
  const std::vector<Case> cases = {
      {"foreign origin", "POST", "/api/v1/cast/settings", true, "https://192.0.2.9:43721", "=", 403, "invalid_request"},
      {"http origin", "POST", "/api/v1/cast/settings", true, "http://" + s.hostHeader(), "=", 403, "invalid_request"},
      {"no origin", "POST", "/api/v1/cast/settings", true, "-", "=", 403, "invalid_request"},
      {"no CSRF header", "POST", "/api/v1/cast/settings", true, own, "-", 403, "invalid_request"},
      {"wrong CSRF header", "POST", "/api/v1/cast/settings", true, own, std::string(64, 'f'), 403, "invalid_request"},
      {"both right", "POST", "/api/v1/cast/settings", true, own, "=", 200, ""},
      {"cast commands for a desktop", "GET", "/api/v1/cast/commands", false, "-", "-", 403, "request_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.c->sessions().StopAll();
    AccessSession session = s.session(device(1), c.browser ? "browser" : "desktop", s.epoch());
    Headers h;
    if (c.browser) {
      h.push_back({"Cookie", std::string(kSessionCookie) + "=" + std::string(session.Token.text())});
    } else {
      h.push_back({"Authorization", "Bearer " + std::string(session.Token.text())});
    }
    if (c.origin != "-") h.push_back({"Origin", c.origin});
    // The session and its token are made anew for each case, after the table was built, so the
    // table holds "=" and the real token is filled in here.
    if (c.csrf != "-") h.push_back({kCSRFHeader, c.csrf == "=" ? std::string(session.CSRFToken.text()) : c.csrf});
    auto r = s.call(c.method, c.path, std::string(c.method) == "GET" ? "" : "{}", h);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.code(), c.code);
      // Both kinds of 403 carry the same error text, so a client can tell them apart by the code
      // alone.
      EXPECT_EQ(r.json()["error"], "request failed");
    }
  }
}

TEST(LanSignIn, LoginSessionLogoutAndReconnect) {
  LanServer s;
  auto bad = s.login("wrong", device(1));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.code(), "invalid_credentials");
  EXPECT_FALSE(bad.headers["x-zelvane-request-id"].empty());

  // The scripted host answers this password with the family scope, and the last argument asks for
  // a trust credential along with the session.
  auto ok = s.login("family", device(1), "desktop", true);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = ok.json();
  EXPECT_EQ(j["libraryScope"], "FAMILY");
  EXPECT_EQ(j["expiresInSeconds"], 900);
  const std::string token = j["accessToken"];
  const std::string credential = j["trustCredential"];
  ASSERT_EQ(credential.size(), 64u);
  const Headers bearer{{"Authorization", "Bearer " + token}};
  auto session = s.call("GET", "/api/v1/auth/session", "", bearer).json();
  EXPECT_EQ(session["trusted"], true);
  EXPECT_EQ(session["libraryScope"], "FAMILY");
  EXPECT_EQ(s.call("GET", "/api/v1/server", "", bearer).json()["connectedDeviceCount"], 1);

  // A wrong-length bearer falls back to the cookie; without one, 401.
  EXPECT_EQ(s.call("GET", "/api/v1/auth/session", "", {{"Authorization", "Bearer " + token + "0"}}).code(),
            "session_expired");
  // A non-browser token in the cookie is refused.
  EXPECT_EQ(s.call("GET", "/api/v1/auth/session", "", {{"Cookie", std::string(kSessionCookie) + "=" + token}}).status,
            401);

  // Logout ends the session but not the trust: the token gets 401 afterwards, while the reconnect
  // below signs in with the credential and without a password.
  auto out = s.call("POST", "/api/v1/auth/logout", "{}", bearer);
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(out.json()["trustRetained"], true);
  EXPECT_EQ(s.call("GET", "/api/v1/auth/session", "", bearer).status, 401);

  nlohmann::ordered_json reconnect;
  reconnect["deviceId"] = device(1);
  reconnect["deviceName"] = "Renamed";
  reconnect["clientType"] = "desktop";
  reconnect["trustCredential"] = credential;
  auto again = s.call("POST", "/api/v1/auth/refresh", reconnect.dump());
  ASSERT_EQ(again.status, 200) << again.body;
  // A reconnect hands out no new credential, so the client has to keep the one from its login.
  EXPECT_FALSE(again.json().contains("trustCredential"));
  auto renamed = s.call("GET", "/api/v1/auth/session", "", {{"Authorization", "Bearer " + s.token(again)}}).json();
  EXPECT_EQ(renamed["deviceName"], "Renamed");
  // The reconnect body names no scope, so FAMILY has to come from what the server kept with the
  // trust; the device name, in contrast, is taken from the body.
  EXPECT_EQ(renamed["libraryScope"], "FAMILY");

  // A remembered login again replaces the credential: the old one is dead.
  ASSERT_EQ(s.login("correct horse", device(1), "desktop", true).status, 200);
  EXPECT_EQ(s.call("POST", "/api/v1/auth/refresh", reconnect.dump()).code(), "trust_rejected");

  // Schema 2 and a headset without a report are refused; a headset with one
  // is served.
  auto schema = s.call("POST", "/api/v1/auth/login",
                       R"({"password":"x","deviceId":")" + device(3) + R"(","clientType":"desktop","schemaVersion":2})");
  // The password x is wrong as well, yet the answer is 400 and not 401: the body is judged before
  // the password. The same holds for the headset that sends null for its report.
  EXPECT_EQ(schema.status, 400);
  auto noReport = s.call("POST", "/api/v1/auth/login",
                         R"({"password":"x","deviceId":")" + device(3) +
                             R"(","clientType":"headset","decodeCapabilities":null})");
  EXPECT_EQ(noReport.status, 400);
  EXPECT_EQ(s.login("correct horse", device(3), "headset").status, 200);
  // None of the logins, reconnects and session reads above touched the library.
  EXPECT_EQ(s.host.dataCalls(), 0);
}

TEST(LanSignIn, LockedLoginForgetsTheSourcesFailures) {
  LanServer s;
  // Four failures are one below the limit; the fifth would fill the window and have the next login
  // refused with 429.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(s.login("wrong", device(1)).status, 401);
  s.host.unlocked = false;
  const int before = s.host.calls("AuthenticateLibraryScope");
  EXPECT_EQ(s.login("correct horse", device(1)).status, 423);
  EXPECT_EQ(s.host.calls("AuthenticateLibraryScope"), before) << "no password check while locked";
  s.host.unlocked = true;
  // Were the first four failures still counted, the second round here would be the sixth attempt
  // and get 429. Four more 401 answers show that the login on the locked host cleared the count.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.login("wrong", device(1)).status, 401) << i;
}

TEST(LanSignIn, ThrottleOnTheSteadyClock) {
  LanServer s;
  // Five failures fill the window. The right password is then refused as well, so the throttle
  // decides before the password is looked at.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(s.login("wrong", device(1)).status, 401);
  EXPECT_EQ(s.login("correct horse", device(1)).status, 429);
  // Moving the wall clock forward by two hours leaves the throttle in place; advancing the fake
  // clock by 60 seconds ends it. A change of the system time can therefore neither shorten nor
  // lengthen the wait.
  s.clock.SetWall(s.clock.WallNow() + 2h);
  EXPECT_EQ(s.login("correct horse", device(1)).status, 429) << "a wall step ends no window";
  s.clock.Advance(60s);
  EXPECT_EQ(s.login("correct horse", device(1)).status, 200);
}

TEST(LanSignIn, TwoChecksAtOnceTheThirdIsRefused) {
  LanServer s;
  s.host.checks.close();
  std::vector<std::future<Reply>> logins;
  // i is captured by value because the loop changes it while the threads are starting. Each login
  // names another device, so the refusal cannot come from two logins sharing one.
  for (int i = 0; i < 3; ++i) logins.push_back(std::async(std::launch::async, [&s, i] { return s.login("correct horse", device(i)); }));
  // Two checks are now inside the host and stay there. The third cannot be awaited here, as a
  // refused login never reaches the gate.
  ASSERT_TRUE(s.host.checks.waitFor(2));
  // The third came while both slots were held.
  std::vector<int> statuses;
  // Which login is refused depends on timing, so all three futures are polled, for about 5 seconds
  // at most. get() leaves a future invalid, and valid() later picks out the two that are still
  // open.
  for (int i = 0; i < 500 && statuses.empty(); ++i) {
    for (auto& f : logins) {
      if (f.valid() && f.wait_for(0s) == std::future_status::ready) statuses.push_back(f.get().status);
    }
    if (statuses.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(statuses, std::vector<int>{429});
  // Gives a wrong early answer time to show: the two held logins have to be pending still, because
  // nobody has opened the gate.
  std::this_thread::sleep_for(50ms);
  for (auto& f : logins) EXPECT_TRUE(!f.valid() || f.wait_for(0s) == std::future_status::timeout);
  s.host.checks.release();
  // The futures already read were moved out; the other two finish now.
  int done = 0;
  for (auto& f : logins) {
    if (f.valid()) {
      EXPECT_EQ(f.get().status, 200);
      ++done;
    }
  }
  EXPECT_EQ(done, 2);
  // The refusal counted no failure: five wrong passwords are still needed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.login("wrong", device(9)).status, 401) << i;
  EXPECT_EQ(s.login("wrong", device(9)).status, 429);
}

TEST(LanSignIn, AHungCheckTimesOutAndKeepsItsSlot) {
  // The short limit replaces the fixture's 10 seconds so that the test can wait for it twice. The
  // host's check cannot be interrupted, so at 300 ms the client gets its 503 while the check stays
  // blocked in pass().
  LanServer s(300ms);
  s.host.checks.close();
  auto first = s.login("correct horse", device(1));
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.code(), "authentication_timeout");
  EXPECT_EQ(s.login("correct horse", device(2)).code(), "authentication_timeout");
  // Both clients have their answers already, but two checks are still running. The slots belong to
  // the checks and not to the requests, which keeps hung checks from piling up beyond two.
  EXPECT_EQ(s.c->runningChecks(), 2);
  EXPECT_EQ(s.login("correct horse", device(3)).status, 429) << "both slots are still held";
  s.host.checks.release();
  // release() merely wakes the checks, and a slot comes free when its check has returned. The loop
  // waits up to 2 seconds for that; without it the last login could still find both slots taken.
  for (int i = 0; i < 200 && s.c->runningChecks() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.c->runningChecks(), 0);
  EXPECT_EQ(s.login("correct horse", device(3)).status, 200);
}

TEST(LanSignIn, AClientThatLeavesIsCancelled) {
  LanServer s;
  s.host.checks.close();
  {
    // call() would wait for the answer, so the request is written on a client of its own. Leaving
    // the block destroys that client and drops the connection while the check is held.
    tc::PinnedClient client(s.pin);
    ASSERT_FALSE(client.Connect(s.port));
    const std::string body = R"({"password":"correct horse","deviceId":")" + device(1) + R"(","clientType":"desktop"})";
    ASSERT_FALSE(client.Write(s.request("POST", "/api/v1/auth/login", body, {})));
    ASSERT_TRUE(s.host.checks.waitFor(1));
  }  // the client goes away
  // No reply can report the outcome, so the test waits for the diagnostic event. The gate is still
  // closed, so the event must stem from the lost connection and not from the result of the check.
  auto failed = s.host.awaitEvent("Authentication", "Failed");
  ASSERT_TRUE(failed);
  ASSERT_NE((*failed)["errorCategory"].text(), nullptr);
  EXPECT_EQ(*(*failed)["errorCategory"].text(), "Cancelled");
  EXPECT_EQ(s.c->runningChecks(), 1) << "the check holds its slot until the host returns";
  s.host.checks.release();
}

TEST(LanSignIn, BrowserRoadWithCurlsCookieJar) {
  LanServer s;
  const std::string jar = s.dir + "/jar.txt";
  const std::string base = "https://" + s.hostHeader();
  // curl takes the pin as sha256// and base64, so the raw bytes are encoded here, three bytes to
  // four characters. A SHA-256 pin of 32 bytes makes ten full groups and one of two bytes: 44
  // characters, the last of them a single =.
  const std::string pin = "sha256//" + [&] {
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    const auto& p = s.pin;
    for (std::size_t i = 0; i < p.size(); i += 3) {
      std::uint32_t v = p[i] << 16 | (i + 1 < p.size() ? p[i + 1] << 8 : 0) | (i + 2 < p.size() ? p[i + 2] : 0);
      // Shifts bind tighter than &, so this takes the top six of the 24 bits, and the next lines
      // take the lower groups.
      out += b64[v >> 18 & 63];
      out += b64[v >> 12 & 63];
      out += i + 1 < p.size() ? b64[v >> 6 & 63] : '=';
      out += i + 2 < p.size() ? b64[v & 63] : '=';
    }
    return out;
  }();
  auto curl = [&](std::vector<std::string> args) {
    // -b reads the jar and -c writes it back, so cookies pass from one curl process to the next as
    // they would between a browser's requests. -k drops the check against known authorities and
    // leaves the pin to identify the server. -i puts the headers into the output that is searched
    // below.
    std::vector<std::string> argv = {"curl", "-sS", "-i", "-k", "--pinnedpubkey", pin, "-b", jar, "-c", jar};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tc::RunTool(argv);
    EXPECT_TRUE(r.started) << "curl is missing";
    return r.output;
  };
  const std::string json = "Content-Type: application/json";
  const std::string originHeader = "Origin: " + s.origin();
  const std::string login = curl({"-X", "POST", "-H", json, "-H", originHeader, "--data",
                                  R"({"password":"correct horse","deviceId":")" + device(1) +
                                      R"(","deviceName":"Browser","clientType":"browser","remember":true})",
                                  base + "/api/v1/auth/login"});
  ASSERT_NE(login.find("HTTP/1.1 200"), std::string::npos) << login;
  // The session cookie has neither Expires nor Max-Age, so it ends with the browser, while trust
  // and device cookies last 31536000 seconds, or 365 days. Browsers accept the __Host- prefix only
  // with Secure, Path=/ and no Domain, so the patterns match the attributes in full, and the
  // closing \r allows nothing after them.
  const std::regex session(R"(Set-Cookie: __Host-zelvane_session=[0-9a-f]{64}; Path=/; HttpOnly; Secure; SameSite=Strict\r)");
  const std::regex trust(R"(Set-Cookie: __Host-zelvane_trust=[0-9a-f]{64}; Path=/; Expires=[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT; Max-Age=31536000; HttpOnly; Secure; SameSite=Strict\r)");
  const std::regex deviceCookie("Set-Cookie: __Host-zelvane_device=" + device(1) +
                                R"(; Path=/; Expires=[^;]+ GMT; Max-Age=31536000; HttpOnly; Secure; SameSite=Strict\r)");
  EXPECT_TRUE(std::regex_search(login, session)) << login;
  EXPECT_TRUE(std::regex_search(login, trust)) << login;
  EXPECT_TRUE(std::regex_search(login, deviceCookie)) << login;
  // A browser's token and credential travel in HttpOnly cookies; in the body they would be
  // readable by the page's scripts.
  EXPECT_EQ(login.find("accessToken"), std::string::npos);
  EXPECT_EQ(login.find("trustCredential"), std::string::npos);

  // A mutation without the CSRF header is refused; a read is served.
  const std::string noCSRF =
      curl({"-X", "POST", "-H", json, "-H", originHeader, "--data", "{}", base + "/api/v1/auth/logout"});
  EXPECT_NE(noCSRF.find("HTTP/1.1 403"), std::string::npos) << noCSRF;
  const std::string read = curl({base + "/api/v1/auth/session"});
  ASSERT_NE(read.find("HTTP/1.1 200"), std::string::npos) << read;
  // The output holds headers and body; the first empty line parts them, and + 4 skips its \r\n\r\n
  // so that only the JSON is parsed.
  const std::string csrf = nlohmann::json::parse(read.substr(read.find("\r\n\r\n") + 4))["csrfToken"];

  // Refresh by cookie: the three cookies again, the body's device id replaced.
  const std::string refresh = curl({"-X", "POST", "-H", json, "-H", originHeader, "--data",
                                    R"({"deviceId":")" + device(2) + R"(","deviceName":"","clientType":"browser"})",
                                    base + "/api/v1/auth/refresh"});
  ASSERT_NE(refresh.find("HTTP/1.1 200"), std::string::npos) << refresh;
  EXPECT_TRUE(std::regex_search(refresh, trust)) << refresh;
  EXPECT_NE(refresh.find("\"deviceId\":\"" + device(1) + "\""), std::string::npos) << refresh;
  const std::string csrf2 = nlohmann::json::parse(refresh.substr(refresh.find("\r\n\r\n") + 4))["csrfToken"];

  // The refresh made a new session, so the logout sends the CSRF token from its answer and not the
  // one read before it.
  const std::string logout = curl({"-X", "POST", "-H", json, "-H", originHeader, "-H", std::string(kCSRFHeader) + ": " + csrf2,
                                   "--data", "{}", base + "/api/v1/auth/logout"});
  ASSERT_NE(logout.find("HTTP/1.1 200"), std::string::npos) << logout;
  // An empty value with Max-Age=0 and a date in the past makes a client drop the cookie at once.
  // The jar read below confirms it: the session is gone from the file and the trust cookie
  // remains.
  EXPECT_NE(logout.find("Set-Cookie: __Host-zelvane_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0"),
            std::string::npos)
      << logout;
  EXPECT_NE(logout.find("\"trustRetained\":true"), std::string::npos);
  std::ifstream in(jar);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(kept.find("__Host-zelvane_trust"), std::string::npos) << "logout keeps trust";
  EXPECT_EQ(kept.find("__Host-zelvane_session"), std::string::npos) << kept;
  (void)csrf;
}

TEST(LanPairing, EndToEndOnFakeClocks) {
  LanServer s;
  const std::string start = R"({"deviceId":")" + device(1) + R"(","deviceName":"Quest","clientType":"headset",)" +
                            R"("decodeCapabilities":)" + kHeadsetReport + "}";
  auto started = s.call("POST", "/api/v1/auth/pairing", start);
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string id = started.json()["pairingId"];
  EXPECT_EQ(started.json()["deviceCode"].get<std::string>().size(), 6u);
  // The same body sent twice leads to one pairing, so a device that lost the first answer can ask
  // again without adding a second entry; the list of pending pairings below has one.
  EXPECT_EQ(s.call("POST", "/api/v1/auth/pairing", start).json()["pairingId"], id) << "a repeat gets the same";
  const std::string poll = R"({"pairingId":")" + id + R"(","deviceId":")" + device(1) + "\"}";
  EXPECT_EQ(s.call("POST", "/api/v1/auth/pairing/status", poll).status, 202);
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // Upper-casing changes the letters a to f, of which a random id of this length is practically
  // certain to have some. The id is refused as malformed with 400 and not matched regardless of
  // case.
  EXPECT_EQ(s.call("POST", "/api/v1/auth/pairing/status",
                   R"({"pairingId":")" + upper + R"(","deviceId":")" + device(1) + "\"}")
                .status,
            400);
  ASSERT_EQ(s.c->PendingPairings().size(), 1u);
  ASSERT_TRUE(s.c->ApprovePairing(id).ok());
  auto claimed = s.call("POST", "/api/v1/auth/pairing/status", poll);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const std::string credential = claimed.json()["trustCredential"];
  EXPECT_EQ(s.call("GET", "/api/v1/auth/session", "", {{"Authorization", "Bearer " + s.token(claimed)}}).status, 200);
  // An approved pairing can be claimed once: the poll that got the token and the credential is
  // answered with pairing_expired when it is repeated.
  EXPECT_EQ(s.call("POST", "/api/v1/auth/pairing/status", poll).code(), "pairing_expired");
  auto reconnect = s.call("POST", "/api/v1/auth/refresh",
                          R"({"deviceId":")" + device(1) + R"(","deviceName":"Quest","clientType":"headset",)" +
                              R"("trustCredential":")" + credential + R"(","decodeCapabilities":)" + kHeadsetReport + "}");
  EXPECT_EQ(reconnect.status, 200) << reconnect.body;

  // Expiry: a wall step of an hour moves nothing, 300 steady seconds do.
  const std::string start2 = R"({"deviceId":")" + device(2) + R"(","deviceName":"Quest","clientType":"headset",)" +
                             R"("decodeCapabilities":)" + kHeadsetReport + "}";
  const std::string id2 = s.call("POST", "/api/v1/auth/pairing", start2).json()["pairingId"];
  const std::string poll2 = R"({"pairingId":")" + id2 + R"(","deviceId":")" + device(2) + "\"}";
  s.clock.SetWall(s.clock.WallNow() - 1h);
  EXPECT_EQ(s.call("POST", "/api/v1/auth/pairing/status", poll2).status, 202);
  s.clock.Advance(300s);
  // Expiry counts for both sides: the pairing can no longer be approved here, and the device reads
  // 410 instead of 202.
  EXPECT_FALSE(s.c->ApprovePairing(id2).ok());
  auto expired = s.call("POST", "/api/v1/auth/pairing/status", poll2);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.code(), "pairing_expired");

  // Denied.
  const std::string id3 = s.call("POST", "/api/v1/auth/pairing", start2).json()["pairingId"];
  // The start body of the expired pairing was accepted again and gave this id. The refusal then
  // reaches the device as a code of its own, so it can tell a denial from an expiry.
  ASSERT_TRUE(s.c->RejectPairing(id3).ok());
  EXPECT_EQ(s.call("POST", "/api/v1/auth/pairing/status",
                   R"({"pairingId":")" + id3 + R"(","deviceId":")" + device(2) + "\"}")
                .code(),
            "pairing_denied");
}

TEST(LanPinRecovery, OverTheWire) {
  LanServer s;
  auto login = s.login("correct horse", device(1));
  ASSERT_EQ(login.status, 200);
  const Headers bearer{{"Authorization", "Bearer " + s.token(login)}};
  const std::string key(64, '7');
  // Enrolment is the one step that sends the bearer token. The id, credential and anchor it
  // returns have to be kept, as the later steps are made with them.
  auto enrol = s.call("POST", "/api/v1/auth/pin-recovery", R"({"action":"enrol","key":")" + key + "\"}", bearer);
  ASSERT_EQ(enrol.status, 200) << enrol.body;
  const std::string id = enrol.json()["id"], credential = enrol.json()["credential"], anchor = enrol.json()["anchor"];
  const std::string op(64, 'o');
  // Sent without a bearer header; id and credential from the enrolment name the caller. The answer
  // carries the challenge from which the proof is made.
  auto lock = s.call("POST", "/api/v1/auth/pin-recovery",
                     R"({"action":"lock","id":")" + id + R"(","credential":")" + credential + R"(","anchor":")" +
                         anchor + R"(","operation":")" + op + "\"}");
  ASSERT_EQ(lock.status, 200) << lock.body;
  auto keyBytes = base::HexDecode(key);
  // The proof binds the decoded key to the id, the operation and the challenge of this lock, so
  // the key itself is not sent again after the enrolment.
  const std::string proof = base::HexEncode(pinProof(*keyBytes, id, op, lock.json()["challenge"].get<std::string>()));
  auto wrong = s.call("POST", "/api/v1/auth/pin-recovery",
                      R"({"action":"recover","id":")" + id + R"(","credential":")" + credential +
                          R"(","operation":")" + op + R"(","proof":")" + std::string(64, '0') + "\"}");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.json()["error"], "PIN recovery was not accepted");
  s.clock.Advance(1s);
  // This proof was computed before the wrong attempt and is still accepted, so one failed try does
  // not use up the challenge.
  auto recovered = s.call("POST", "/api/v1/auth/pin-recovery",
                          R"({"action":"recover","id":")" + id + R"(","credential":")" + credential +
                              R"(","operation":")" + op + R"(","proof":")" + proof + "\"}");
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  // Recovery returns the session of the first login and opens no new one, and no trust credential
  // is handed out with it.
  EXPECT_EQ(recovered.json()["session"]["accessToken"], s.token(login));
  EXPECT_FALSE(recovered.json()["session"].contains("trustCredential"));
  auto disable = s.call("POST", "/api/v1/auth/pin-recovery",
                        R"({"action":"disable","id":")" + id + R"(","credential":")" + credential + "\"}");
  EXPECT_EQ(disable.status, 200);
  EXPECT_EQ(disable.body, "{}\n");
}

// A save held mid-way (its new file written, not yet renamed) holds no
// reader: the session and the public document answer at once.
std::mutex gHookMu;
std::condition_variable gHookCv;
// The hook is a free function, so its state lives here, behind gHookMu. The test sets armed, the
// hook answers with held once a save has stopped, and the test ends the wait with release.
bool gHookArmed = false, gHookHeld = false, gHookRelease = false;

// Runs on the thread that saves. It stops at one step only and only while armed, so other saves
// and steps go through. The wait gives up gHookMu, which lets the test take it and set the
// release.
void holdingHook(const char* step) {
  std::unique_lock l(gHookMu);
  if (!gHookArmed || std::string_view(step) != "new-written") return;
  gHookHeld = true;
  gHookCv.notify_all();
  gHookCv.wait(l, [] { return gHookRelease; });
}

TEST(LanSignIn, AHeldSaveHoldsNoReader) {
  LanServer s;
  auto remembered = s.login("correct horse", device(1), "desktop", true);
  ASSERT_EQ(remembered.status, 200);
  const Headers bearer{{"Authorization", "Bearer " + s.token(remembered)}};
  const std::string credential = remembered.json()["trustCredential"];
  // Installed after the remembered login, whose own save must run through; the one to be held is
  // that of the reconnect below.
  base::SetStateFileStepHook(holdingHook);
  {
    std::lock_guard l(gHookMu);
    gHookArmed = true;
  }
  // Needs a thread of its own, because the call returns only after the test has released the save.
  auto reconnect = std::async(std::launch::async, [&] {
    return s.call("POST", "/api/v1/auth/refresh",
                  R"({"deviceId":")" + device(1) + R"(","deviceName":"","clientType":"desktop","trustCredential":")" +
                      credential + "\"}");
  });
  {
    std::unique_lock l(gHookMu);
    ASSERT_TRUE(gHookCv.wait_for(l, 5s, [] { return gHookHeld; }));
  }
  // If a reader needed something that the held save keeps locked, these calls would hang, since
  // the release comes after them. The limit of 2 seconds also catches a reader that gets through
  // late.
  const auto begin = SteadyClock::now();
  EXPECT_EQ(s.call("GET", "/api/v1/auth/session", "", bearer).status, 200);
  EXPECT_EQ(s.call("GET", "/api/v1/public/server").status, 200);
  EXPECT_LT(SteadyClock::now() - begin, 2s);
  EXPECT_EQ(reconnect.wait_for(0s), std::future_status::timeout) << "the reconnect still waits on its save";
  {
    std::lock_guard l(gHookMu);
    gHookRelease = true;
    gHookArmed = false;
  }
  gHookCv.notify_all();
  EXPECT_EQ(reconnect.get().status, 200);
  // Removed after the reconnect has finished, when its save has left the hook. Left in place, it
  // would also be called for saves in the tests that follow.
  base::SetStateFileStepHook(nullptr);
}

// The browser client's files through the gate, in a namespace of its own
// on its loopback address: the table's paths byte for byte with exact
// headers, and the same 404 for everything outside it.
TEST(LanGate, BrowserClientFiles) {
  // Has to come before the server is made, so that its listener and the client's connections
  // belong to the namespace.
  ZELVANE_IN_LAN_NAMESPACE(lan);
  LanServer s;
  // The source tree's web folder: testdata's folder is src/servermode.
  const std::string web =
      std::filesystem::path(ZELVANE_TESTDATA).parent_path().parent_path().parent_path().string() + "/web/";
  // Opened in binary mode because bodies are compared byte for byte and lengths with
  // Content-Length. A file that cannot be opened reads as an empty string.
  auto file = [&](const std::string& name) {
    std::ifstream in(web + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string page = file("index.html");
  // Guards against a wrong folder: expected contents that are all empty would say nothing about
  // the files served.
  ASSERT_FALSE(page.empty());
  struct Case {
    const char* name;
    std::string method, path;
    int status;
    std::string file, type;  // the file served and its content type, for 200
  };
  const std::string html = "text/html; charset=utf-8", js = "text/javascript; charset=utf-8";
  // Paths are matched exactly once the query is cut off: escapes are not decoded, dot segments not
  // resolved and case not folded. %61 is the letter a, so /%61pp.js would be the script if it were
  // decoded, but it gets 404. A wrong method gets 404 here too, where the API answers 405.
  const std::vector<Case> cases = {
      {"root", "GET", "/", 200, "index.html", html},
      {"page", "GET", "/index.html", 200, "index.html", html},
      {"styles", "GET", "/app.css", 200, "app.css", "text/css; charset=utf-8"},
      {"script", "GET", "/app.js", 200, "app.js", js},
      {"query ignored", "GET", "/app.js?v=2", 200, "app.js", js},
      {"runtime", "GET", "/localisation.js", 200, "localisation.js", js},
      {"English table", "GET", "/english.js", 200, "english.js", js},
      {"icon", "GET", "/brand/zelvane-mark-gradient-16.png", 200, "brand/zelvane-mark-gradient-16.png", "image/png"},
      {"mark 24", "GET", "/brand/zelvane-mark-gradient-24.png", 200, "brand/zelvane-mark-gradient-24.png", "image/png"},
      {"mark 64", "GET", "/brand/zelvane-mark-gradient-64.png", 200, "brand/zelvane-mark-gradient-64.png", "image/png"},
      {"HEAD has no body", "HEAD", "/app.js", 200, "app.js", js},
      {"POST page", "POST", "/", 404, "", ""},
      {"DELETE script", "DELETE", "/app.js", 404, "", ""},
      {"favicon", "GET", "/favicon.ico", 404, "", ""},
      {"brand folder", "GET", "/brand/", 404, "", ""},
      {"escaped letter", "GET", "/%61pp.js", 404, "", ""},
      {"escaped slash", "GET", "/brand%2Fzelvane-mark-gradient-16.png", 404, "", ""},
      {"dot segments", "GET", "/brand/../app.js", 404, "", ""},
      {"source file", "GET", "/page-texts.json", 404, "", ""},
      {"upper case", "GET", "/APP.JS", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto r = s.call(c.method, c.path, "", {}, false);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The first 20 characters are just this directive with its semicolon and space. substr(0, 20)
    // accepts an empty string as well, so a missing header fails the comparison instead of
    // throwing.
    EXPECT_EQ(r.headers["content-security-policy"].substr(0, 20), "default-src 'self'; ") << c.name;
    EXPECT_EQ(r.headers["x-frame-options"], "DENY") << c.name;
    if (c.status != 200) {
      EXPECT_EQ(r.code(), "not_found") << c.name;
      EXPECT_EQ(r.json()["error"], "request failed") << c.name;
      continue;
    }
    const std::string want = file(c.file);
    EXPECT_EQ(r.headers["content-type"], c.type) << c.name;
    EXPECT_EQ(r.headers["cache-control"], "no-store, private, max-age=0") << c.name;
    // For HEAD this is still the size of the whole file, although the body checked next has to be
    // empty.
    EXPECT_EQ(r.headers["content-length"], std::to_string(want.size())) << c.name;
    EXPECT_EQ(r.body, c.method == "HEAD" ? "" : want) << c.name;
  }
  EXPECT_EQ(s.call("GET", "/").body, s.call("GET", "/index.html").body);

  // Locked: the page is refused with 423 like the API.
  s.host.unlocked = false;
  auto locked = s.call("GET", "/");
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(locked.code(), "server_locked");
  s.host.unlocked = true;
  EXPECT_EQ(s.call("GET", "/").status, 200);
}

}  // namespace
}  // namespace zelvane::servermode
