// The TV receiver endpoints over real TLS on loopback: simulated TVs
// (sessions of client type "tv") long-poll for commands that phones send,
// on a controller clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "cast/trace.h"
#include "servermode/api.h"
#include "servermode/cast_glue.h"
#include "servermode/controller.h"
#include "servermode/seam_test_support.h"
#include "testsupport/sanitizers.h"

namespace zelvane::servermode {
namespace {

using namespace std::chrono_literals;
namespace tc = httpserver::testing;

// Initialising a namespace-scope constant runs the process setup before the tests of this file
// start. The value itself is not used.
const bool kProcessSetUp = [] {
  base::InitProcess();
  return true;
}();

// The item IDs select the behaviour of castHost::RemoteMedia below. Each is 32 hex digits, because
// the play endpoint checks that form before it looks an item up.
const std::string kDirect = "0123456789abcdef0123456789abcdef";
const std::string kConverting = "11111111111111111111111111111111";
const std::string kUnavailable = "22222222222222222222222222222222";
const std::string kAdultsOnly = "33333333333333333333333333333333";

// Stands in for the desktop side of the controller. It knows one epoch, 7, which is also the epoch
// the test sessions are made with; operations these tests do not need are refused.
class castHost final : public Authority {
public:
  bool IsUnlocked(std::uint64_t e) override { return e == 7; }
  std::uint64_t SecurityEpoch() override { return 7; }
  void RecordRemoteDiagnostic(const std::string& category, const std::string& name,
                              const diagnostics::Fields&) override {
    // The server's threads report events while the test thread reads the list, so both sides take
    // the mutex.
    std::lock_guard l(mu);
    events.push_back(category + "/" + name);
  }
  base::Status VerifyPassword(const base::Context&, base::ByteView, std::uint64_t) override { return ErrRefused; }
  base::Result<MediaSource> OpenRemoteMedia(const base::Context&, std::string_view, std::uint64_t) override {
    return ErrRefused;
  }
  base::Result<CataloguePage> RemoteCatalogue(const base::Context&, std::string_view, std::int64_t offset,
                                              std::int64_t limit, std::uint64_t) override {
    CataloguePage p;
    p.Items = std::vector<servermode::RemoteMedia>{};
    p.Offset = offset;
    p.Limit = limit;
    return p;
  }
  base::Result<servermode::RemoteMedia> RemoteMedia(const base::Context& ctx, std::string_view id,
                                                    std::uint64_t e) override {
    if (e != 7) return ErrRefused;
    // A context without any scope is refused too, because an empty optional differs from the full
    // scope. The test therefore also shows that the endpoint passes the session's scope along.
    if (id == kAdultsOnly && LibraryScopeFromContext(ctx) != std::optional<std::string>(kScopeFull)) return ErrRefused;
    servermode::RemoteMedia m;
    m.ID = std::string(id);
    m.MIMEType = "video/mp4";
    // Any other ID gives a playable item, so a test can single out one property: kUnavailable
    // fails on Available, kConverting on DirectPlay.
    m.Available = id != kUnavailable;
    m.DirectPlay = id != kConverting;
    return m;
  }
  base::Result<ThumbnailSource> RemoteThumbnail(const base::Context&, std::string_view, std::uint64_t) override {
    return ErrRefused;
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// A TV signs in with its decode report.
std::shared_ptr<const DecodeCapabilities> tvReport() {
  DecodeCapabilities r;
  r.Containers = {"mp4"};
  VideoDecodeCapability v;
  v.Codec = "h264";
  v.MIMEType = "video/avc";
  v.HardwareAccelerated = true;
  v.MaxWidth = 1920;
  v.MaxHeight = 1080;
  v.Levels = {4096};
  r.VideoDecoders = {v};
  AudioDecodeCapability a;
  a.Codec = "aac";
  a.MIMEType = "audio/mp4a-latm";
  r.AudioDecoders = {a};
  return std::make_shared<const DecodeCapabilities>(r);
}

// One controller with its server on loopback, plus shorthands for sessions and requests. Each test
// makes its own, so registered receivers and the clock do not carry over from one test to the
// next.
class Seam {
public:
  AccessSession session(const std::string& type, int device, const std::string& name = "",
                        const std::string& scope = kScopeFull) {
    // Only TVs get a decode report. The device number keeps sessions apart: tests use a different
    // one for each device they simulate.
    return core.Session(device, type, name, type == "tv" ? tvReport() : nullptr, 7, scope);
  }
  tc::Response call(const std::string& method, const std::string& path, const AccessSession& s,
                    const std::string& body = "") const {
    // The client gives up after 40 s of real time, longer than the 30 s a poll may ask for, so a
    // poll that ends properly is not cut off by the client.
    return seam.Call(method, path, s.Token.text(), body, {}, 40s);
  }
  tc::Response poll(const AccessSession& tv, const std::string& query = "?waitSeconds=30") const {
    return call("GET", "/api/v1/cast/commands" + query, tv);
  }
  tc::Response play(const AccessSession& phone, const AccessSession& tv, const std::string& asset = kDirect,
                    std::uint64_t position = 5000) const {
    return call("POST", "/api/v1/cast/play", phone,
                R"({"receiverId":")" + tv.DeviceID + R"(","assetId":")" + asset + R"(","positionMs":)" +
                    std::to_string(position) + "}");
  }
  // Waits (real time, bounded) until n receivers are registered.
  bool registered(std::size_t n) {
    // Up to 5000 rounds of 2 ms, about 10 s at least. A poll runs on another thread, so a test has
    // to see the TV registered before it sends a command or moves the clock.
    for (int i = 0; i < 5000; ++i) {
      if (c->receivers().size() == n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // The order of these members matters. The controller takes the address of host and the folder's
  // path, so both must be built before core and destroyed after it; clock, c and seam are
  // references into core and have to follow it.
  castHost host;
  testing::SeamFolder folder{"cast"};
  std::string& dir = folder.path;
  testing::SeamController core{&host, dir, "Cast Server", testing::SeamKey(0x40)};
  base::FakeClock& clock = core.clock;
  std::unique_ptr<Controller>& c = core.c;
  testing::SeamServer& seam = core.seam;
};

TEST(CastReceivers, APlayWakesTheWaitingTVAtOnce) {
  Seam s;
  auto tv = s.session("tv", 1, "Living Room");
  auto phone = s.session("desktop", 2);
  // The poll blocks, so it runs on its own thread and notes the time of its return there, not when
  // the test thread gets round to collecting it.
  auto waiting = std::async(std::launch::async, [&] {
    auto r = s.poll(tv);
    return std::make_pair(r, std::chrono::steady_clock::now());
  });
  // Without this wait the play could arrive before the TV is registered and be answered 503.
  ASSERT_TRUE(s.registered(1));
  auto played = s.play(phone, tv);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(played.status, 202);
  EXPECT_EQ(played.body, "{\"accepted\":true}\n");
  auto [r, at] = waiting.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"assetId\":\"" + kDirect + "\",\"positionMs\":5000}\n");
  // The controller clock is never moved in this test, so the poll cannot have ended by timeout.
  // The 100 ms bound is real time and shows that the command itself woke it.
  EXPECT_LT(at - answered, 100ms);
  std::lock_guard l(s.host.mu);
  EXPECT_NE(std::find(s.host.events.begin(), s.host.events.end(), "Casting/SecureCommandRelayed"),
            s.host.events.end());
}

TEST(CastReceivers, EdgeCases) {
  Seam s;
  auto tv = s.session("tv", 1, "Bedroom");
  auto phone = s.session("desktop", 2);
  auto family = s.session("desktop", 3, "", kScopeFamily);

  // A zero wait registers and answers at once.
  auto first = s.poll(tv, "?waitSeconds=0");
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(first.header("cache-control"), "no-store");
  // Two commands before the poll: only the second.
  EXPECT_EQ(s.play(phone, tv, kDirect, 1).status, 202);
  // The positions 1 and 2 tell the two commands apart. The poll returns position 2, so the later
  // command replaced the earlier one, and the next poll gets 204, so a command is handed out once.
  EXPECT_EQ(s.play(phone, tv, kDirect, 2).status, 202);
  auto got = s.poll(tv, "?waitSeconds=0");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"assetId\":\"" + kDirect + "\",\"positionMs\":2}\n");
  EXPECT_EQ(s.poll(tv, "?waitSeconds=0").status, 204);

  // One request with the status it must get. An empty code skips the look into the body, which the
  // accepted plays use.
  struct row {
    const char* name;
    std::function<tc::Response()> call;
    int status;
    std::string code;
  };
  // The rows run in order against the same server. The position limit is tested on both sides: 7
  // days are 7 x 24 x 3600 x 1000 = 604800000 ms and accepted, one more is a 400. The kAdultsOnly
  // item is tried from both scopes, 404 for the family and 202 for the full one.
  const std::vector<row> rows = {
      {"31 s", [&] { return s.poll(tv, "?waitSeconds=31"); }, 400, "invalid_request"},
      {"-1 s", [&] { return s.poll(tv, "?waitSeconds=-1"); }, 400, "invalid_request"},
      {"abc", [&] { return s.poll(tv, "?waitSeconds=abc"); }, 400, "invalid_request"},
      {"+5", [&] { return s.poll(tv, "?waitSeconds=+5"); }, 400, "invalid_request"},
      {"not a TV", [&] { return s.poll(phone, "?waitSeconds=0"); }, 403, "request_failed"},
      {"converting item", [&] { return s.play(phone, tv, kConverting); }, 404, "not_found"},
      {"unavailable item", [&] { return s.play(phone, tv, kUnavailable); }, 404, "not_found"},
      {"hidden from the family", [&] { return s.play(family, tv, kAdultsOnly); }, 404, "not_found"},
      {"seen by the full scope", [&] { return s.play(phone, tv, kAdultsOnly); }, 202, ""},
      {"over 7 days", [&] { return s.play(phone, tv, kDirect, 604800001); }, 400, "invalid_request"},
      {"7 days", [&] { return s.play(phone, tv, kDirect, 604800000); }, 202, ""},
      {"unknown receiver", [&] { return s.play(phone, phone); }, 503, "server_unavailable"},
      {"bad receiver id",
       [&] {
         return s.call("POST", "/api/v1/cast/play", phone,
                       R"({"receiverId":"xyz","assetId":")" + kDirect + R"(","positionMs":1})");
       },
       400, "invalid_request"},
      {"unknown member",
       [&] {
         return s.call("POST", "/api/v1/cast/play", phone,
                       R"({"receiverId":")" + tv.DeviceID + R"(","assetId":")" + kDirect +
                           R"(","positionMs":1,"extra":1})");
       },
       400, "invalid_request"},
  };
  for (const auto& r : rows) {
    auto got = r.call();
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    if (!r.code.empty()) {
      EXPECT_NE(got.body.find("\"code\":\"" + r.code + "\""), std::string::npos) << r.name;
    }
  }

  // Absent waitSeconds: 20 s on the controller's clock.
  // The poll registers the TV and takes its deadline under one lock: with
  // the registration gone first, its return shows the deadline is set
  // before the clock moves.
  s.c->receivers().StopDevice(tv.DeviceID);
  auto twenty = std::async(std::launch::async, [&] { return s.poll(tv, ""); });
  EXPECT_TRUE(s.registered(1));
  // After 19 s on the controller's clock the poll must still be open, which the short real wait
  // checks; one more second completes the 20 and it ends with 204.
  s.clock.Advance(19s);
  EXPECT_EQ(twenty.wait_for(100ms), std::future_status::timeout);
  s.clock.Advance(1s);
  EXPECT_EQ(twenty.get().status, 204);
}

TEST(CastReceivers, TableLimitListingAndPruning) {
  Seam s;
  auto phone = s.session("desktop", 100);
  std::vector<AccessSession> tvs;
  for (int i = 0; i < 32; ++i) {
    char name[16];
    // Names run against the order of arrival: the first TV is TV 31, the last TV 00. The listing
    // can then be seen to sort by name, with tvs[31] in first place.
    std::snprintf(name, sizeof name, "TV %02d", 31 - i);
    tvs.push_back(s.session("tv", i + 1, name));
    EXPECT_EQ(s.poll(tvs.back(), "?waitSeconds=0").status, 204);
  }
  auto extra = s.session("tv", 99, "TV extra");
  // With 32 receivers registered the 33rd is turned away, even for a zero wait.
  EXPECT_EQ(s.poll(extra, "?waitSeconds=0").status, 503);
  auto list = nlohmann::json::parse(s.call("GET", "/api/v1/cast/receivers", phone).body);
  ASSERT_EQ(list["items"].size(), 32u);
  EXPECT_EQ(list["items"][0]["name"], "TV 00");
  EXPECT_EQ(list["items"][31]["name"], "TV 31");
  EXPECT_EQ(list["items"][0]["deviceType"], "NVIDIA Shield");
  EXPECT_EQ(list["items"][0]["security"], "Secure");
  EXPECT_EQ(list["items"][0]["id"], tvs[31].DeviceID);
  // One TV logs out: its place is free.
  EXPECT_EQ(s.call("POST", "/api/v1/auth/logout", tvs[0], "{}").status, 200);
  EXPECT_EQ(s.poll(extra, "?waitSeconds=0").status, 204);
  // Seen within 45 s stays; longer goes.
  s.clock.Advance(45s);
  // This poll renews tvs[1] at second 45. The others were last seen at second 0 and are still
  // listed, as 45 s is within the limit: 30 untouched TVs, tvs[1] and the extra one make 32.
  EXPECT_EQ(s.poll(tvs[1], "?waitSeconds=0").status, 204);
  EXPECT_EQ(nlohmann::json::parse(s.call("GET", "/api/v1/cast/receivers", phone).body)["items"].size(), 32u);
  // At second 46 the others are 46 s old and dropped, while tvs[1] was seen 1 s ago and stays.
  s.clock.Advance(1s);
  list = nlohmann::json::parse(s.call("GET", "/api/v1/cast/receivers", phone).body);
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["id"], tvs[1].DeviceID);
}

TEST(CastReceivers, LogoutEndsAWaitAndRefusesPlays) {
  Seam s;
  auto tv = s.session("tv", 1, "Den");
  auto phone = s.session("desktop", 2);
  auto waiting = std::async(std::launch::async, [&] { return s.poll(tv); });
  ASSERT_TRUE(s.registered(1));
  EXPECT_EQ(s.call("POST", "/api/v1/auth/logout", tv, "{}").status, 200);
  // A logout ends the wait with an error and not as a timeout, so the answer is 503 where an
  // expired wait gives 204. The receiver is gone as well, which is why the play that follows
  // fails.
  EXPECT_EQ(waiting.get().status, 503);
  EXPECT_EQ(s.play(phone, tv).status, 503);
}

// A long poll holds a worker: 32 of them leave the rest of the API free.
TEST(CastReceivers, ThirtyTwoWaitingTVsStarveNothing) {
  Seam s;
  auto phone = s.session("desktop", 100);
  std::vector<AccessSession> tvs;
  std::vector<std::future<tc::Response>> polls;
  for (int i = 0; i < 32; ++i) tvs.push_back(s.session("tv", i + 1, "TV"));
  // The index is captured by value, since the loop variable changes while the threads start. The
  // sessions are complete before the first thread runs, so the vector does not move under them.
  for (int i = 0; i < 32; ++i) polls.push_back(std::async(std::launch::async, [&, i] { return s.poll(tvs[i]); }));
  // The timing below means something only when all 32 polls are really being held.
  ASSERT_TRUE(s.registered(32));
  for (const std::string path : {"/api/v1/server", "/api/v1/media?limit=10"}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = s.call("GET", path, phone);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    // Starved, it would wait for a TV's poll to end (30 s on a clock only
    // the test moves); the sanitizers slow each new TLS connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kAddressSanitizer ? 1000ms : 100ms) << path;
  }
  // Ends every poll at once by moving the controller's clock past the 30 s they asked for; without
  // it the futures would not finish in time.
  s.clock.Advance(30s);
  for (auto& p : polls) EXPECT_EQ(p.get().status, 204);
}

// The controller's hooks end cast grants: the stop-cast operation, the
// status list, device revocation, casting switched off, logout, the
// once-a-second sweep on the controller's clock and the server's stop.
TEST(CastHooks, TheControllerEndsCastGrants) {
  Seam s;
  auto phone = s.session("desktop", 2, "", kScopeFamily);
  // The receiver as 4 raw bytes, the IPv4 form the cast store is given.
  const std::uint8_t tv[4] = {192, 168, 0, 20};
  cast::CastMedia m;
  m.ID = kDirect;
  m.MIMEType = "video/mp4";
  m.Available = true;
  // Makes the grant in the store directly, past the create handler and its settings and consent
  // checks. That is why grants can still be made below after casting has been switched off.
  auto make = [&](const AccessSession& who) {
    const auto owner = castOwnerOf(who);
    auto g = s.c->casts().CreateRepresentation(&owner, tv, "cast-attempt-hooks", m, {}, {});
    EXPECT_TRUE(g.ok());
    return *g;
  };
  auto g = make(phone);
  // The session was made with the family scope, so this shows that castOwnerOf carries the scope
  // through to the context a grant's work uses.
  EXPECT_EQ(LibraryScopeFromContext(g.Context), std::optional<std::string>(kScopeFamily));
  auto status = s.c->Status();
  ASSERT_EQ(status.ActiveCastSessions.size(), 1u);
  EXPECT_EQ(status.ActiveCastSessions[0]["id"], g.ID);
  EXPECT_EQ(status.ActiveCastSessions[0]["receiverClass"], "Basic TV");
  EXPECT_TRUE(s.c->StopCastSession(g.ID).ok());
  // A grant's own context is how its work learns of the end. Each block below triggers a different
  // hook and then checks that this context is done.
  EXPECT_TRUE(g.Context.Done());
  EXPECT_TRUE(s.c->Status().ActiveCastSessions.empty());

  auto byDevice = make(phone);
  EXPECT_TRUE(s.c->RevokeDevice(phone.DeviceID).ok());
  EXPECT_TRUE(byDevice.Context.Done());

  // The first phone's device was revoked, so the next blocks use a session of another device.
  auto other = s.session("desktop", 3);
  auto bySettings = make(other);
  EXPECT_TRUE(s.c->UpdateCastingSettings({false, false, false, ""}).ok());
  EXPECT_TRUE(bySettings.Context.Done());

  auto byLogout = make(other);
  EXPECT_EQ(s.call("POST", "/api/v1/auth/logout", other, "{}").status, 200);
  EXPECT_TRUE(byLogout.Context.Done());

  auto third = s.session("desktop", 4);
  auto idle = make(third);
  // Moves the clock by exactly the idle limit, after which a grant nobody has used is due to be
  // swept.
  s.clock.Advance(cast::CastStore::kIdle);
  bool swept = false;
  // The sweep runs on a thread of its own, so its effect is polled for, at most 200 times with 10
  // ms between, roughly 2 s of real time.
  for (int i = 0; i < 200 && !swept; ++i) {
    swept = idle.Context.Done();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(swept);

  // The grants above did not go through the create handler, so no number has been taken and the
  // first one is 1. Each call takes the next number, including the calls made by these checks.
  EXPECT_EQ(cast::castRequestID(s.c->nextCastSequence()), "castreq-0000000000000001");
  EXPECT_EQ(s.c->nextCastSequence(), 2u);
  auto byStop = make(third);
  // The listening server is stopped first, then the controller's running state. The grant's
  // context must be done and the store empty afterwards.
  s.seam.Stop();
  s.c->stopRunning();
  EXPECT_TRUE(byStop.Context.Done());
  EXPECT_EQ(s.c->casts().size(), 0u);
  // The numbering goes on across a stop and a start of the same controller.
  ASSERT_TRUE(s.seam.Start(*s.c));
  EXPECT_EQ(s.c->nextCastSequence(), 3u);
}

TEST(CastReceivers, WaitSecondsParsing) {
  // Besides the range ends 0 and 30, the rows cover a leading zero (07 is 7), a sign before zero,
  // an exponent, a number too large for int and a repeated key, where the first value is used and
  // the out-of-range 40 is ignored.
  const std::vector<std::pair<std::string, std::optional<int>>> rows = {
      {"", 20},           {"waitSeconds=", 20}, {"waitSeconds=0", 0},   {"waitSeconds=30", 30},
      {"waitSeconds=31", std::nullopt},         {"waitSeconds=-0", std::nullopt},
      {"waitSeconds=1e1", std::nullopt},        {"waitSeconds=07", 7}, {"a=1&waitSeconds=5&waitSeconds=40", 5},
      {"waitSeconds=99999999999999999999", std::nullopt}};
  for (const auto& [q, want] : rows) EXPECT_EQ(castWaitSeconds(q), want) << q;
}

}  // namespace
}  // namespace zelvane::servermode
