// The pure parts of the LAN API: decode reports, the request helpers and
// path parsers, the session and pairing stores and PIN recovery, all on a
// fake clock.
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <random>

#include "base/bytes.h"
#include "httpserver/server.h"
#include "servermode/api.h"
#include "servermode/decode_capabilities.h"
#include "servermode/pairing.h"
#include "servermode/sessions.h"

namespace zelvane::servermode {
namespace {

using namespace std::chrono_literals;

// Drives the request checks and the in-memory stores directly, without a controller or a socket.
// The first tests are mostly tables that feed one input per row to a helper and name the row on
// failure. The store tests build on a fixture whose session and pairing stores share one fake
// clock, so steady time passes only when a test advances it, while wall time can be stepped
// separately. The PIN fixture adds a signed-in owner and keeps the id, anchor and credential from
// its last enrolment, so its calls depend on their order.
const std::string kDevice = "00112233445566778899aabbccddeeff";

// Pads the number in hex to the 32 digits a device id needs, so device(10) is 31 zeros and an "a".
// The buffer has one more byte for the terminator.
std::string device(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

const char* kHeadsetReport =
    R"({"containers":["mp4"],"videoDecoders":[{"codec":"avc1","mimeType":"video/avc","hardwareAccelerated":true,)"
    R"("maxWidth":4096,"maxHeight":2176,"supportedSizes":[{"width":1920,"height":1080,"maxFrameRate":60}]}],)"
    R"("audioDecoders":[{"codec":"aac","mimeType":"audio/mp4a-latm"}]})";

// A null report and an unreadable one both come back as nullopt; only the ok flag tells them
// apart. End() makes trailing text after the report count as unreadable.
std::optional<DecodeCapabilities> readReport(const std::string& text, bool* ok = nullptr) {
  StrictReader r(text);
  std::optional<DecodeCapabilities> out;
  const bool read = readDecodeCapabilities(r, out) && r.End();
  if (ok != nullptr) *ok = read;
  if (!read) return std::nullopt;
  return out;
}

// Dereferences without a check, so kHeadsetReport must stay readable; the first row of the
// validity table guards that.
std::shared_ptr<const DecodeCapabilities> headsetReport() {
  return std::make_shared<const DecodeCapabilities>(*readReport(kHeadsetReport));
}

TEST(DecodeCapabilities, ValidityTable) {
  struct Case {
    const char* name;
    std::string json;
    // Whether the strict reader takes the whole text. Unknown keys fail at this stage, while bad
    // values get through it.
    bool readable;
    // Whether validDecodeCapabilities then accepts what was read; an unreadable row has no report
    // and so is false here as well.
    bool valid;
  };
  // Wraps the decoders in a report that is otherwise acceptable, so the decoder detail alone
  // decides the row.
  auto video = [](const std::string& decoders) {
    return R"({"containers":["mp4"],"videoDecoders":[)" + decoders + "]}";
  };
  const std::string hw = R"("hardwareAccelerated":true)";
  // Builds the tokens "c0" to "c32", all different, so the row is refused for its count and not
  // for a repeated token.
  std::string thirtyThree = R"({"containers":[)";
  for (int i = 0; i < 33; ++i) thirtyThree += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
  thirtyThree += "]}";
  // Several rows depend on normalising first: "MP4" and " mp4 " are one token, and avc1 and h264
  // are one codec, so they clash on the same MIME type but pass on two. A size repeats when width
  // and height match, even if the frame rate differs. The limits are probed just past the edge:
  // 1000.5 against 1000 frames, and 1099511627777, which is 2^40 + 1.
  const std::vector<Case> cases = {
      {"headset report", kHeadsetReport, true, true},
      {"null is absent", "null", true, false},
      {"no containers", R"({"containers":[]})", true, false},
      {"33 containers", thirtyThree, true, false},
      {"same token twice", R"({"containers":["MP4"," mp4 "]})", true, false},
      {"software decoder", video(R"({"codec":"h264","mimeType":"video/avc","hardwareAccelerated":true},)"
                                 R"({"codec":"vp9","mimeType":"video/x-vnd.on2.vp9"})"),
       true, false},
      {"mime with parameters", video(R"({"codec":"h264","mimeType":"video/mp4; codecs=avc1",)" + hw + "}"), true,
       false},
      {"avc1 and h264 on one mime", video(R"({"codec":"avc1","mimeType":"video/mp4",)" + hw +
                                          R"(},{"codec":"h264","mimeType":"video/mp4",)" + hw + "}"),
       true, false},
      {"two pairs", video(R"({"codec":"avc1","mimeType":"video/avc",)" + hw + R"(},{"codec":"h264","mimeType":"video/mp4",)" +
                          hw + "}"),
       true, true},
      {"frame rate 1000", video(R"({"codec":"h264","mimeType":"video/avc",)" + hw +
                                R"(,"supportedSizes":[{"width":1,"height":1,"maxFrameRate":1000}]})"),
       true, true},
      {"frame rate 1000.5", video(R"({"codec":"h264","mimeType":"video/avc",)" + hw +
                                  R"(,"supportedSizes":[{"width":1,"height":1,"maxFrameRate":1000.5}]})"),
       true, false},
      {"width 16385", video(R"({"codec":"h264","mimeType":"video/avc",)" + hw +
                            R"(,"supportedSizes":[{"width":16385,"height":1}]})"),
       true, false},
      {"same size twice", video(R"({"codec":"h264","mimeType":"video/avc",)" + hw +
                                R"(,"supportedSizes":[{"width":2,"height":2},{"width":2,"height":2,"maxFrameRate":30}]})"),
       true, false},
      {"negative level", video(R"({"codec":"h264","mimeType":"video/avc",)" + hw + R"(,"levels":[-1]})"), true, false},
      {"alignment 257", video(R"({"codec":"h264","mimeType":"video/avc",)" + hw + R"(,"widthAlignment":257})"), true,
       false},
      {"bitrate past 2^40", video(R"({"codec":"h264","mimeType":"video/avc",)" + hw + R"(,"maxBitrate":1099511627777})"),
       true, false},
      {"audio without audio mime", R"({"containers":["mp4"],"audioDecoders":[{"codec":"aac","mimeType":"video/mp4"}]})",
       true, false},
      {"unknown key in a decoder", video(R"({"codec":"h264","mimeType":"video/avc",)" + hw + R"(,"colour":1})"), false,
       false},
      {"unknown key in a size", video(R"({"codec":"h264","mimeType":"video/avc",)" + hw +
                                      R"(,"supportedSizes":[{"width":2,"height":2,"depth":8}]})"),
       false, false},
      {"unknown top-level key", R"({"containers":["mp4"],"extra":true})", false, false},
  };
  for (const auto& c : cases) {
    bool read = false;
    auto report = readReport(c.json, &read);
    EXPECT_EQ(read, c.readable) << c.name;
    EXPECT_EQ(validDecodeCapabilities(report), c.valid) << c.name;
  }
}

// Codec names are trimmed and lowercased before aliases are mapped, and a name without an alias
// passes through. A token with a byte outside ASCII or with more than 64 characters becomes empty
// instead of being cut short.
TEST(DecodeCapabilities, TokensAndCodecs) {
  EXPECT_EQ(normalCodec("HEV1"), "hevc");
  EXPECT_EQ(normalCodec(" avc1 "), "h264");
  EXPECT_EQ(normalCodec("vp09"), "vp9");
  EXPECT_EQ(normalCodec("opus"), "opus");
  EXPECT_EQ(normalCapabilityToken("Video/MP4"), "video/mp4");
  EXPECT_EQ(normalCapabilityToken("mp4\xc3\xa9"), "");
  EXPECT_EQ(normalCapabilityToken(std::string(65, 'a')), "");
  EXPECT_EQ(normalCapabilityToken(std::string(64, 'a')), std::string(64, 'a'));
}

TEST(Api, AllowedMethodsAndRowsParsers) {
  // Mixed case on purpose: media, marker and cast ids take hex digits in either case, while the
  // playback id below is 64 characters and is refused in capitals.
  const std::string id = "0123456789abcdef0123456789ABCDEF";
  const std::string pb(64, 'a');
  // The expected text is compared whole, so the order of the methods matters. A path whose id or
  // frame number does not parse, such as thumbnails/5, falls back to the plain "GET" of the media
  // prefix rather than to nothing. The row "/api/v1x" shows that the prefix must end at a slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v1/auth/login", "POST"},
      {"/api/v1/auth/pin-recovery", "POST"},
      {"/api/v1/media", "GET"},
      {"/api/v1/cast/sessions", "GET, POST"},
      {"/api/v1/media/" + id + "/thumbnail/rebuild", "POST"},
      {"/api/v1/media/not-an-id/thumbnail/rebuild", "GET"},
      {"/api/v1/media/" + id + "/subtitles", "GET"},
      {"/api/v1/media/" + id + "/thumbnails/4", "GET, HEAD"},
      {"/api/v1/media/" + id + "/thumbnails/5", "GET"},
      {"/api/v1/media/" + id + "/rating", "PATCH"},
      {"/api/v1/media/" + id + "/moments", "GET"},
      {"/api/v1/media/" + id + "/markers", "POST"},
      {"/api/v1/media/" + id + "/markers/" + id, "PATCH, DELETE"},
      {"/api/v1/playback-sessions/" + pb, "DELETE"},
      {"/api/v1/playback-sessions/" + std::string(64, 'A'), ""},
      {"/api/v1/playback-sessions/" + pb + "/heartbeat", "POST"},
      {"/api/v1/playback-sessions/" + pb + "/stream", "GET, HEAD"},
      {"/api/v1/playback-sessions/" + pb + "/subtitles/" + id, "GET, HEAD"},
      {"/api/v1/cast/sessions/" + id, "DELETE"},
      {"/api/v1/nothing", ""},
      {"/api/v1x", ""},
  };
  for (const auto& [path, allow] : cases) EXPECT_EQ(allowedMethods(path), allow) << path;
  EXPECT_FALSE(mediaThumbnailPath("/api/v1/media/" + id + "/thumbnails/5"));
  EXPECT_EQ(mediaThumbnailPath("/api/v1/media/" + id + "/thumbnails/3")->Frame, 3);
  EXPECT_TRUE(isCastSessionPath("/api/v1/cast/sessions/" + id));
  EXPECT_FALSE(isCastSessionPath("/api/v1/cast/sessions/" + id + "/"));
}

TEST(Api, PaginationTable) {
  // Each limit is tried on both sides: 100 passes and 101 fails, offset 1000000 passes and 1000001
  // fails, a query of 256 characters passes and one of 257 fails. Repeated and unknown keys are
  // refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},          {"offset=&limit=", true}, {"limit=0", false},       {"limit=101", false},
      {"offset=-1", false}, {"offset=1000001", false}, {"offset=1&offset=2", false}, {"sort=name", false},
      {"q=" + std::string(257, 'a'), false}, {"q=" + std::string(256, 'a') + "&limit=100&offset=1000000", true},
  };
  for (const auto& [query, ok] : cases) EXPECT_EQ(pagination(query).has_value(), ok) << query;
  // Empty values count as absent and give the defaults, where a limit of 0 is an error.
  auto page = pagination("offset=&limit=");
  EXPECT_EQ(page->Offset, 0);
  EXPECT_EQ(page->Limit, 50);
}

httpserver::Request jsonRequest(std::string body, std::string type = "application/json") {
  httpserver::Request r;
  r.Header.Set("Content-Type", type);
  r.Body = std::move(body);
  return r;
}

TEST(Api, DecodeJSONTable) {
  // Returns false for any key but "a", which is what makes the extra member fail; decodeJSON
  // leaves the choice of keys to its callback.
  auto readA = [](StrictReader& j) {
    std::string a;
    return j.Object([&](std::string_view key) { return key == "a" && j.String(a); });
  };
  struct Case {
    const char* name;
    httpserver::Request r;
    bool ok;
  };
  // The wrapping {"a":" and "} take 8 bytes, so filling with 65537 - 8 lands exactly one byte past
  // 65536. The assertion below keeps that sum honest if the wrapper changes.
  httpserver::Request big = jsonRequest("{\"a\":\"" + std::string(65537 - 8, 'x') + "\"}");
  ASSERT_EQ(big.Body.size(), 65537u);
  std::vector<Case> cases;
  cases.push_back({"plain", jsonRequest(R"({"a":"b"})"), true});
  cases.push_back({"trailing space and newline", jsonRequest("{\"a\":\"b\"}  \n"), true});
  // The content type has to match exactly, so neither a parameter nor another letter case is let
  // through.
  cases.push_back({"charset", jsonRequest(R"({"a":"b"})", "application/json; charset=utf-8"), false});
  cases.push_back({"upper case type", jsonRequest(R"({"a":"b"})", "Application/JSON"), false});
  cases.push_back({"65537 bytes", big, false});
  cases.push_back({"extra member", jsonRequest(R"({"a":"b","c":1})"), false});
  // Blanks after the object are fine, as an earlier row shows, but a second value is not.
  cases.push_back({"second object", jsonRequest(R"({"a":"b"}{"a":"b"})"), false});
  for (const auto& c : cases) EXPECT_EQ(decodeJSON(c.r, readA), c.ok) << c.name;
}

TEST(Api, HostRuleTable) {
  httpserver::Endpoint loop;
  loop.Address = {127, 0, 0, 1};
  httpserver::Endpoint lan;
  lan.Address = {192, 168, 1, 5};
  struct Case {
    std::string host;
    const httpserver::Endpoint* local;
    bool ok;
  };
  // An address in the Host header must be the one the connection arrived on, with the port spelled
  // exactly, so a leading zero fails. An IPv4 address mapped into IPv6 counts as the same address.
  // "localhost" works on loopback only. The computer's own name may differ in case, carry ".local"
  // and end in one dot, but not two.
  const std::vector<Case> cases = {
      {"127.0.0.1:43721", &loop, true},
      {"127.0.0.1", &loop, false},
      {"127.0.0.1:43722", &loop, false},
      {"127.0.0.1:043721", &loop, false},
      {"192.168.1.5:43721", &loop, false},
      {"[::ffff:192.168.1.5]:43721", &lan, true},
      {"localhost:43721", &loop, true},
      {"localhost:43721", &lan, false},
      {"STUDY-PC.LOCAL.:43721", &lan, true},
      {"study-pc:43721", &lan, true},
      {"study-pc..:43721", &lan, false},
      {"other-pc:43721", &lan, false},
  };
  for (const auto& c : cases) {
    httpserver::Request r;
    r.Host = c.host;
    // The configured name has blanks, capitals and a final dot of its own, so this also shows that
    // it is normalised before the comparison.
    EXPECT_EQ(validRequestHost(r, *c.local, 43721, " Study-PC. "), c.ok) << c.host;
  }
  // With no configured name, a host name that would otherwise match is refused.
  httpserver::Request r;
  r.Host = "study-pc:43721";
  EXPECT_FALSE(validRequestHost(r, lan, 43721, ""));
}

TEST(Api, BrowserMutationTable) {
  const std::string csrf(64, 'c');
  // Differs from the right token in the last character only, so a comparison that stopped early
  // would let it pass.
  std::string wrongLast = csrf;
  wrongLast.back() = 'd';
  struct Case {
    const char* origin;
    std::string token;
    bool ok;
  };
  // The origin must be https and name the same host and port as the Host header, with letter case
  // ignored in the host.
  const std::vector<Case> cases = {
      {"https://Study-PC:43721", csrf, true},   {"http://study-pc:43721", csrf, false},
      {"https://other:43721", csrf, false},     {"https://study-pc:43722", csrf, false},
      {"https://study-pc:43721", wrongLast, false}, {"https://study-pc:43721", "", false},
      {"", csrf, false},
  };
  for (const auto& c : cases) {
    httpserver::Request r;
    r.Host = "study-pc:43721";
    // An empty entry leaves the header out altogether instead of sending it empty.
    if (*c.origin) r.Header.Set("Origin", c.origin);
    if (!c.token.empty()) r.Header.Set(kCSRFHeader, c.token);
    EXPECT_EQ(validBrowserMutation(r, csrf), c.ok) << c.origin << " " << c.token;
  }
  httpserver::Request r;
  r.Host = "study-pc:43721";
  r.Header.Set("Origin", "https://study-pc:43721");
  // When the session's token is empty, no token header is needed and the matching origin decides.
  EXPECT_TRUE(validBrowserMutation(r, ""));
}

// Hex digits may be in either case and the name may be empty, but the id must have exactly 32
// digits, the name may not start with a blank, and the client type is case-sensitive.
TEST(Api, ValidClientTable) {
  EXPECT_TRUE(validClient(kDevice, "Quest 3", "headset"));
  EXPECT_TRUE(validClient("00112233445566778899AABBCCDDEEFF", "", "tv"));
  EXPECT_FALSE(validClient(kDevice.substr(1), "Quest", "headset"));
  EXPECT_FALSE(validClient(kDevice + "0", "Quest", "headset"));
  EXPECT_FALSE(validClient(kDevice, " Quest", "headset"));
  EXPECT_FALSE(validClient(kDevice, "Quest", "Headset"));
}

TEST(Api, CookieDatesAreEnglishWhateverTheLocale) {
  // One second past the epoch also shows that single-digit days and times are padded with zeros.
  EXPECT_EQ(httpDate(base::WallTime(std::chrono::seconds(1))), "Thu, 01 Jan 1970 00:00:01 GMT");
  EXPECT_EQ(httpDate(base::WallTime(std::chrono::seconds(1700000000))), "Tue, 14 Nov 2023 22:13:20 GMT");
}

// The clock is declared first because both stores hold its address; it is built before them and
// destroyed after them.
struct Stores {
  base::FakeClock clock;
  SessionStore sessions{&clock};
  PairingStore pairings{&clock};

  // Headsets get a report because the store refuses them without one. A failure is only recorded,
  // and an empty session returned, since a gtest ASSERT cannot be used in a function that returns
  // a value.
  AccessSession create(const std::string& dev, std::uint64_t epoch = 1, std::string type = "desktop") {
    auto s = sessions.CreateClientScopedSource(dev, "Phone", type, "127.0.0.1",
                                               type == "headset" ? headsetReport() : nullptr, epoch, kScopeFull,
                                               "LOCAL");
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Text());
    return s.ok() ? *s : AccessSession{};
  }
};

TEST(Sessions, LimitsAndIdleSweep) {
  Stores st;
  std::vector<AccessSession> four;
  for (int i = 0; i < 4; ++i) four.push_back(st.create(kDevice));
  // Four live sessions are the most one device may hold, so the fifth is refused and none of the
  // older ones is pushed out.
  auto fifth = st.sessions.CreateClientScopedSource(kDevice, "Phone", "desktop", "", nullptr, 1, kScopeFull, "LOCAL");
  EXPECT_TRUE(base::Is(fifth.error(), ErrRefused));
  // Three stay in use; the fourth idles past 15 minutes and makes room.
  st.clock.Advance(10min);
  // Authenticating restarts the idle time. When the clock reaches 15 minutes and 1 second, these
  // three have been idle for 5 minutes and 1 second, the fourth for the whole time.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(st.sessions.Authenticate(four[i].Token.text(), 1).ok());
  st.clock.Advance(5min + 1s);
  // Passing the limit does not end a session by itself; the sweep runs inside the next create.
  EXPECT_TRUE(four[3].Context.Done() == false);
  st.create(kDevice);
  EXPECT_TRUE(four[3].Context.Done()) << "the swept session's context ends";
  EXPECT_FALSE(st.sessions.Authenticate(four[3].Token.text(), 1).ok());

  Stores many;
  // Each session has a device of its own, so the limit per device stays out of the way and the
  // 65th is refused for the total of 64.
  for (int i = 0; i < 64; ++i) many.create(device(i));
  auto extra = many.sessions.CreateClientScopedSource(device(99), "", "desktop", "", nullptr, 1, kScopeFull, "LAN");
  EXPECT_TRUE(base::Is(extra.error(), ErrRefused));
}

TEST(Sessions, AbsoluteLimitEpochAndWallClockSteps) {
  Stores st;
  auto s = st.create(kDevice);
  // A wall-clock step either way moves no limit.
  st.clock.SetWall(st.clock.WallNow() + 1h);
  st.clock.SetWall(st.clock.WallNow() - 2h);
  // 72 steps of 10 minutes make 12 hours. No step reaches the 15-minute idle limit, so only the
  // absolute one can end the session: exactly 12 hours still passes and one second more does not.
  for (int i = 0; i < 12 * 6; ++i) {
    st.clock.Advance(10min);
    ASSERT_TRUE(st.sessions.Authenticate(s.Token.text(), 1).ok()) << i;
  }
  st.clock.Advance(1s);
  EXPECT_TRUE(base::Is(st.sessions.Authenticate(s.Token.text(), 1).error(), ErrUnauthorised));

  auto old = st.create(device(2), 1);
  // A token from epoch 1 is worth nothing in epoch 2, and by the end of these calls its context
  // has ended too, so work tied to it can stop.
  EXPECT_FALSE(st.sessions.Authenticate(old.Token.text(), 2).ok());
  EXPECT_TRUE(st.sessions.Snapshot(2).empty());
  EXPECT_TRUE(old.Context.Done());
  EXPECT_FALSE(st.sessions.Authenticate("", 1).ok());
}

TEST(Sessions, CreationRefusals) {
  Stores st;
  struct Case {
    const char* name;
    std::string dev, name_, type;
    std::shared_ptr<const DecodeCapabilities> caps;
    std::uint64_t epoch;
    std::string scope, source;
  };
  // Each row breaks a single rule and keeps the rest valid; the empty names are allowed, so they
  // are not what gets refused. Scope and source must match their capital spellings exactly.
  const std::vector<Case> cases = {
      {"short id", kDevice.substr(2), "", "desktop", nullptr, 1, "FULL", "LAN"},
      {"unclean name", kDevice, "a/b", "desktop", nullptr, 1, "FULL", "LAN"},
      {"zero epoch", kDevice, "", "desktop", nullptr, 0, "FULL", "LAN"},
      {"client type", kDevice, "", "phone", nullptr, 1, "FULL", "LAN"},
      {"headset without report", kDevice, "", "headset", nullptr, 1, "FULL", "LAN"},
      {"scope", kDevice, "", "desktop", nullptr, 1, "full", "LAN"},
      {"source", kDevice, "", "desktop", nullptr, 1, "FULL", "WAN"},
  };
  for (const auto& c : cases) {
    auto s = st.sessions.CreateClientScopedSource(c.dev, c.name_, c.type, "", c.caps, c.epoch, c.scope, c.source);
    EXPECT_TRUE(!s.ok() && base::Is(s.error(), ErrInvalidRequest)) << c.name;
  }
  // A refused creation must leave nothing behind in the store.
  EXPECT_TRUE(st.sessions.Snapshot(1).empty());
}

TEST(Pairing, RepeatIntoFullStoreAndLimits) {
  Stores st;
  auto first = st.pairings.Create(kDevice, "Quest", "headset", "10.0.0.1", headsetReport(), 1);
  ASSERT_TRUE(first.ok());
  // Together with the first request this fills the store's 16 places. Every request comes from its
  // own address, so the limit per address is not what trips below.
  for (int i = 1; i < 16; ++i) {
    ASSERT_TRUE(st.pairings.Create(device(i), "Quest", "headset", "10.0.1." + std::to_string(i), headsetReport(), 1).ok());
  }
  // A repeat is matched to the request already stored before the limit is applied, so a device
  // that asks twice keeps the code it may already be showing.
  auto again = st.pairings.Create(kDevice, "Quest", "headset", "10.0.0.1", headsetReport(), 1);
  ASSERT_TRUE(again.ok()) << "the repeat gets its code, not a refusal";
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->Code, first->Code);
  EXPECT_TRUE(base::Is(st.pairings.Create(device(50), "", "headset", "10.0.2.1", headsetReport(), 1).error(),
                       ErrRefused));

  Stores per;
  // Four requests from one address are the limit. The first is approved on the way, which shows
  // that an approved but unclaimed request still takes a place.
  for (int i = 0; i < 4; ++i) {
    auto r = per.pairings.Create(device(i), "", "headset", "10.0.0.9", headsetReport(), 1);
    ASSERT_TRUE(r.ok());
    if (i == 0) {
      ASSERT_TRUE(per.pairings.Approve(r->ID, 1).ok());
    }
  }
  EXPECT_TRUE(base::Is(per.pairings.Create(device(9), "", "headset", "10.0.0.9", headsetReport(), 1).error(),
                       ErrRefused));
  // The new address keeps the limit out of play, so this refusal is for the client type: only
  // headsets pair.
  EXPECT_TRUE(base::Is(per.pairings.Create(device(9), "", "tv", "10.0.0.8", headsetReport(), 1).error(),
                       ErrInvalidRequest));
}

TEST(Pairing, DecisionsClaimsAndExpiry) {
  Stores st;
  auto r = st.pairings.Create(kDevice, "Quest", "headset", "10.0.0.1", headsetReport(), 1);
  ASSERT_TRUE(r.ok());
  // Asking too early does not use the request up. Nor does a claim from another device, which gets
  // the same error as a spent request; the approval that follows still succeeds.
  EXPECT_TRUE(base::Is(st.pairings.Claim(r->ID, kDevice, 1).error(), ErrPairingPending));
  EXPECT_TRUE(base::Is(st.pairings.Claim(r->ID, device(7), 1).error(), ErrPairingConsumed));
  ASSERT_TRUE(st.pairings.Approve(r->ID, 1).ok());
  // The first decision is final; it can be neither repeated nor reversed.
  EXPECT_FALSE(st.pairings.Approve(r->ID, 1).ok());
  EXPECT_FALSE(st.pairings.Reject(r->ID, 1).ok());
  ASSERT_EQ(st.pairings.Snapshot(1).size(), 1u);
  EXPECT_EQ(st.pairings.Snapshot(1)[0]["status"], "approved");
  // An approved request can be claimed once, and the next claim finds it gone.
  EXPECT_TRUE(st.pairings.Claim(r->ID, kDevice, 1).ok());
  EXPECT_TRUE(base::Is(st.pairings.Claim(r->ID, kDevice, 1).error(), ErrPairingConsumed));

  auto late = st.pairings.Create(device(3), "", "headset", "10.0.0.3", headsetReport(), 1);
  ASSERT_TRUE(late.ok());
  // Wall steps move nothing; the steady clock decides.
  st.clock.SetWall(st.clock.WallNow() + 1h);
  // At 299 seconds the request is still pending; one second later, at exactly 300, it has expired.
  st.clock.Advance(299s);
  EXPECT_TRUE(base::Is(st.pairings.Claim(late->ID, device(3), 1).error(), ErrPairingPending));
  st.clock.SetWall(st.clock.WallNow() - 2h);
  st.clock.Advance(1s);
  // The failed approval leaves the expired request in place, so the next claim can still report
  // the expiry. That claim removes it, and the one after sees it as consumed.
  EXPECT_FALSE(st.pairings.Approve(late->ID, 1).ok());
  EXPECT_TRUE(base::Is(st.pairings.Claim(late->ID, device(3), 1).error(), ErrPairingExpired));
  EXPECT_TRUE(base::Is(st.pairings.Claim(late->ID, device(3), 1).error(), ErrPairingConsumed));
}

TEST(PinRecovery, ProofIsPinnedAndMatchesOpenSSL) {
  base::Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  // A fixed key, 1 to 32, and fixed texts pin the result, so a change to the message layout shows
  // up even if both sides of the comparison below changed together. The letter "o" is not a hex
  // digit: the texts are hashed as they stand.
  const auto golden = pinProof(key, std::string(64, 'a'), std::string(64, 'o'), std::string(64, 'c'));
  EXPECT_EQ(base::HexEncode(golden), "2943b232468035b4bf3613da6f30d0757e55f3f0de2b2984ba02afaf93530ff3");
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(53);
  for (int round = 0; round < 50; ++round) {
    std::string id(64, 0), op(64, 0), ch(64, 0);
    for (auto* s : {&id, &op, &ch}) {
      for (char& c : *s) c = "0123456789abcdef"[rng() % 16];
    }
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    // The message is 7 bytes of tag, then id, operation and challenge of 64 characters each with a
    // bar between them, 201 bytes in all. The tag's length is given, so a zero byte would not cut
    // it short.
    const std::string msg = std::string(kPinProofTag, 7) + id + "|" + op + "|" + ch;
    unsigned char want[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), want, &len);
    const auto got = pinProof(key, id, op, ch);
    EXPECT_EQ(base::HexEncode(got), base::HexEncode(base::ByteView(want, 32)));
  }
}

// Models one client through enrolment, locking and recovery. The owner is created by a member
// initialiser, which works because the stores belong to the base and are built first.
struct Pin : Stores {
  base::Bytes key = base::Bytes(32, 7);
  AccessSession owner = [this] {
    auto s = create(kDevice);
    // The mark is set in the store through the token; without it the owner would be refused at
    // enrolment, as the device with a plain session is.
    sessions.markFullAuthentication(s.Token.text());
    return s;
  }();
  std::string id, anchor;
  SecretBytes credential;
  const std::string op = std::string(64, 'p');

  // Sends the stored id, credential and key with every action. An empty anchor or operation means
  // the fixture's current one, so passing an empty string here does not test a missing field.
  base::Result<PinRecoveryResponse> call(const AccessSession* caller, std::string action, std::string proof = "",
                                         std::string anchorText = "", std::string operation = "") {
    PinRecoveryFields f;
    f.Action = std::move(action);
    f.ID = id;
    f.Credential = credential;
    f.Key = base::HexEncode(key);
    f.Anchor = anchorText.empty() ? anchor : anchorText;
    f.Operation = operation.empty() ? op : operation;
    f.Proof = std::move(proof);
    return sessions.pinRequest(caller, 1, f);
  }
  // Returns void because ASSERT needs it. The three values it keeps are what later calls must
  // present, and a second call overwrites them.
  void enrol() {
    auto r = call(&owner, "enrol");
    ASSERT_TRUE(r.ok());
    id = r->ID;
    anchor = r->Anchor;
    credential = r->Credential;
  }
  // Uses the fixture's own operation, so it fits only a lock that was made with the default one.
  std::string proofFor(const std::string& challenge) { return base::HexEncode(pinProof(key, id, op, challenge)); }
};

// Compares by error text, so a mismatch prints the code that came back instead of a bare false.
std::string codeOf(const base::Result<PinRecoveryResponse>& r) { return r.ok() ? "ok" : r.error().Text(); }

TEST(PinRecovery, EnrolOnlyAfterAPasswordSignIn) {
  Pin p;
  // This session was never marked as a password sign-in. The browser session is marked and is
  // still refused, so both the mark and the client type count.
  auto trusted = p.create(device(5));
  AccessSession browser = p.create(device(6), 1, "browser");
  p.sessions.markFullAuthentication(browser.Token.text());
  EXPECT_TRUE(base::Is(p.call(&trusted, "enrol").error(), ErrUnauthorised));
  EXPECT_TRUE(base::Is(p.call(&browser, "enrol").error(), ErrUnauthorised));
  EXPECT_TRUE(base::Is(p.call(nullptr, "enrol").error(), ErrUnauthorised));
  p.key.resize(31);
  EXPECT_TRUE(base::Is(p.call(&p.owner, "enrol").error(), ErrInvalidRequest));
  // Growing back to 32 bytes adds a zero at the end, so the key differs from the first one, but
  // only its length matters here.
  p.key.resize(32);
  p.enrol();
  const std::string first = p.id;
  auto firstCredential = p.credential;
  p.enrol();
  // Puts back the id and credential of the first enrolment to show that they no longer work.
  p.id = first;
  p.credential = firstCredential;
  EXPECT_EQ(codeOf(p.call(nullptr, "lock")), "pin_recovery_revoked") << "a second enrol replaces the first";
}

TEST(PinRecovery, LockWindowsAndWrongProofs) {
  Pin p;
  p.enrol();
  // An anchor older than 60 seconds locks nothing; the previous one still
  // works within 60 seconds of its own issue.
  p.clock.Advance(61s);
  EXPECT_EQ(codeOf(p.call(nullptr, "lock")), "pin_recovery_expired");
  const std::string oldAnchor = p.anchor;
  auto fresh = p.call(&p.owner, "anchor");
  ASSERT_TRUE(fresh.ok());
  p.anchor = fresh->Anchor;
  p.clock.Advance(30s);
  auto locked = p.call(nullptr, "lock");
  ASSERT_TRUE(locked.ok());
  p.clock.Advance(1s);
  // Locking again with the same operation returns the first lock instead of starting a new one:
  // the challenge is unchanged and the time left keeps running down, so a lost answer can simply
  // be asked for again.
  auto again = p.call(nullptr, "lock");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Challenge, locked->Challenge);
  EXPECT_LT(again->RemainingMs, locked->RemainingMs);
  EXPECT_EQ(codeOf(p.call(nullptr, "lock", "", "", std::string(64, 'q'))), "pin_recovery_expired");
  EXPECT_EQ(codeOf(p.call(nullptr, "lock", "", oldAnchor, std::string(64, 'q'))), "pin_recovery_expired")
      << "another operation cannot be locked with either anchor";

  struct Step {
    std::chrono::seconds wait;
    std::string want;
  };
  const std::string wrong(64, '0');
  // The wait after a wrong proof doubles: 1, 2, 4, then 8 seconds. A try that comes too early
  // neither counts nor prolongs the wait, which is why 7 seconds is refused and one more is
  // enough. The fifth counted failure ends the attempts.
  const std::vector<Step> steps = {{0s, "pin_rejected"},  {0s, "pin_rate_limited"}, {1s, "pin_rejected"},
                                   {2s, "pin_rejected"},  {4s, "pin_rejected"},     {7s, "pin_rate_limited"},
                                   {1s, "pin_attempt_limit"}};
  for (const auto& s : steps) {
    p.clock.Advance(s.wait);
    EXPECT_EQ(codeOf(p.call(nullptr, "recover", wrong)), s.want);
  }
  p.clock.Advance(10s);
  // Even the right proof is refused once the limit is reached, however long the client waits.
  EXPECT_EQ(codeOf(p.call(nullptr, "recover", p.proofFor(locked->Challenge))), "pin_attempt_limit");
  EXPECT_TRUE(base::Is(p.call(&p.owner, "anchor").error(), ErrUnauthorised)) << "locked: the client must disable";
  // The same unknown action gives two different errors: with a good credential it is expired, with
  // a wrong one revoked. The credential is therefore checked before the action.
  EXPECT_EQ(codeOf(p.call(nullptr, "bogus")), "pin_recovery_expired");
  p.credential = SecretBytes::Of(std::string(64, 'f'));
  EXPECT_EQ(codeOf(p.call(nullptr, "bogus")), "pin_recovery_revoked");
}

TEST(PinRecovery, RecoverAcknowledgeAndRepeat) {
  Pin p;
  p.enrol();
  auto locked = p.call(nullptr, "lock");
  ASSERT_TRUE(locked.ok());
  // Wall steps either way move no window.
  p.clock.SetWall(p.clock.WallNow() + 1h);
  auto relocked = p.call(nullptr, "lock");
  ASSERT_TRUE(relocked.ok());
  EXPECT_EQ(relocked->RemainingMs, locked->RemainingMs);
  p.clock.SetWall(p.clock.WallNow() - 2h);
  const std::string proof = p.proofFor(locked->Challenge);
  auto same = p.call(nullptr, "recover", proof);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->Session->Token.text(), p.owner.Token.text()) << "within its idle limit, the same session";
  // A repeated proof returns the same session, so a client that lost the answer can ask again. A
  // different proof at this point is not counted as a wrong guess but answered as expired.
  auto repeat = p.call(nullptr, "recover", proof);
  ASSERT_TRUE(repeat.ok());
  EXPECT_EQ(repeat->Session->ID, same->Session->ID);
  EXPECT_EQ(codeOf(p.call(nullptr, "recover", std::string(64, '1'))), "pin_recovery_expired");

  auto ack = p.call(&*same->Session, "ack");
  ASSERT_TRUE(ack.ok());
  const SecretBytes oldCredential = p.credential;
  // The fixture still sends the credential from before the first acknowledgement. For a short time
  // that is accepted and yields the same replacement; 31 seconds later it is revoked.
  auto ackAgain = p.call(&*same->Session, "ack");
  ASSERT_TRUE(ackAgain.ok()) << codeOf(ackAgain);
  EXPECT_EQ(ackAgain->Credential.text(), ack->Credential.text());
  p.clock.Advance(31s);
  EXPECT_EQ(codeOf(p.call(&*same->Session, "ack")), "pin_recovery_revoked");

  // After the idle limit a new session with new tokens, whose absolute end
  // still counts from the first sign-in.
  p.credential = ack->Credential;
  p.anchor = ack->Anchor;
  auto relock = p.call(nullptr, "lock");
  ASSERT_TRUE(relock.ok()) << codeOf(relock);
  // 16 minutes is past the idle limit of 15 but still inside the lock's own window, so recovery
  // works and has to open a new session.
  p.clock.Advance(16min);
  auto fresh = p.call(nullptr, "recover", p.proofFor(relock->Challenge));
  ASSERT_TRUE(fresh.ok()) << codeOf(fresh);
  EXPECT_NE(fresh->Session->Token.text(), p.owner.Token.text());
  EXPECT_EQ(fresh->Session->CreatedSteady, p.owner.CreatedSteady);
  // Recovery does not count as a password sign-in, so this session could not enrol again.
  EXPECT_FALSE(fresh->Session->FullAuthentication);
  EXPECT_TRUE(p.sessions.Authenticate(fresh->Session->Token.text(), 1).ok());
  EXPECT_TRUE(p.owner.Context.Done());

  // Revoking by the owner's original id reaches the session that replaced it, and the returned
  // token is that of the live session, not of the one that ended.
  auto revoked = p.sessions.RevokeSession(p.owner.ID);
  EXPECT_TRUE(revoked.second) << "the root id still names the chain";
  EXPECT_EQ(revoked.first, fresh->Session->Token.text());
  EXPECT_FALSE(p.sessions.Authenticate(fresh->Session->Token.text(), 1).ok());
}

// Disabling needs no signed-in caller, only the id and credential, and afterwards the enrolment is
// gone for later calls.
TEST(PinRecovery, DisableAnswersEmpty) {
  Pin p;
  p.enrol();
  auto r = p.call(nullptr, "disable");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ID.empty() && r->Anchor.empty() && !r->Session);
  EXPECT_EQ(codeOf(p.call(nullptr, "lock")), "pin_recovery_revoked");
}

}  // namespace
}  // namespace zelvane::servermode
