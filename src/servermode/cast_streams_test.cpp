// The casting endpoints on the seam: the plain-HTTP streams over loopback
// (grants made in the store for a receiver at 127.0.0.1), the settings and
// cast-list endpoints and the creation endpoint's checks before a
// receiver is needed, over real TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "cast/grants.h"
#include "servermode/api.h"
#include "servermode/cast_glue.h"
#include "servermode/controller.h"
#include "servermode/seam_test_support.h"

namespace zelvane::servermode {
namespace {

using namespace std::chrono_literals;
namespace tc = httpserver::testing;

const bool kProcessSetUp = [] {
  base::InitProcess();
  return true;
}();

const std::string kItem = "0123456789abcdef0123456789abcdef";
const std::string kFamilyItem = "44444444444444444444444444444444";

// A reader of a fixed text that can be held at an offset until released.
class gatedReader final : public base::ReaderAt, public base::Closer {
public:
  explicit gatedReader(std::string data) : data_(std::make_shared<const std::string>(std::move(data))) {}
  explicit gatedReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    if (off >= static_cast<std::int64_t>(data_->size())) return {0, base::ErrEOF};
    const std::size_t n = std::min(buf.size(), data_->size() - static_cast<std::size_t>(off));
    std::memcpy(buf.data(), data_->data() + off, n);
    return {n, n < buf.size() ? base::ErrEOF : base::Error()};
  }
  base::Status Close() override {
    ++closed;
    return {};
  }
  std::atomic<int> closed{0};

private:
  std::shared_ptr<const std::string> data_;
};

// A live conversion that writes its text slowly, then ends.
class slowConversion final : public base::Reader, public base::Closer {
public:
  explicit slowConversion(std::string text, std::chrono::milliseconds step) : text_(std::move(text)), step_(step) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (off_ >= text_.size()) return {0, base::ErrEOF};
    std::this_thread::sleep_for(step_);
    const std::size_t n = std::min<std::size_t>({buf.size(), text_.size() - off_, 100});
    std::memcpy(buf.data(), text_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }
  base::Status Close() override {
    if (closes_ != nullptr) ++*closes_;
    return {};
  }
  void countClosesIn(std::atomic<int>* closes) { closes_ = closes; }

private:
  std::string text_;
  std::size_t off_ = 0;
  std::chrono::milliseconds step_;
  std::atomic<int>* closes_ = nullptr;
};

class streamHost final : public Authority, public CompatibilityAuthority, public CompatibleReplayStorage {
public:
  explicit streamHost(std::string folder) : folder_(std::move(folder)) {}
  bool IsUnlocked(std::uint64_t e) override { return unlocked && e == 7; }
  std::uint64_t SecurityEpoch() override { return 7; }
  void RecordRemoteDiagnostic(const std::string& category, const std::string& name,
                              const diagnostics::Fields&) override {
    std::lock_guard l(mu);
    events.push_back(category + "/" + name);
  }
  base::Status VerifyPassword(const base::Context&, base::ByteView password, std::uint64_t) override {
    return base::AsString(password) == "pw" ? base::Ok() : ErrAuthenticationFailed;
  }
  base::Result<MediaSource> OpenRemoteMedia(const base::Context& ctx, std::string_view id, std::uint64_t) override {
    if (id == kFamilyItem && LibraryScopeFromContext(ctx) != std::optional<std::string>(kScopeFamily)) {
      return ErrRefused;
    }
    auto r = shared ? std::make_shared<gatedReader>(shared) : std::make_shared<gatedReader>(content);
    {
      // Many handlers open at once: the last one's reader is kept under
      // the lock, so no two threads write one shared_ptr together.
      std::lock_guard l(mu);
      last = r;
    }
    const std::size_t size = shared ? shared->size() : content.size();
    return MediaSource{r, r, static_cast<std::int64_t>(size), mime};
  }
  base::Result<CataloguePage> RemoteCatalogue(const base::Context&, std::string_view, std::int64_t offset,
                                              std::int64_t limit, std::uint64_t) override {
    CataloguePage p;
    p.Items = std::vector<servermode::RemoteMedia>{};
    p.Offset = offset;
    p.Limit = limit;
    return p;
  }
  base::Result<servermode::RemoteMedia> RemoteMedia(const base::Context&, std::string_view id,
                                                    std::uint64_t) override {
    servermode::RemoteMedia m;
    m.ID = std::string(id);
    m.MIMEType = "video/mp4";
    m.Available = true;
    return m;
  }
  base::Result<ThumbnailSource> RemoteThumbnail(const base::Context&, std::string_view, std::uint64_t) override {
    return ErrRefused;
  }
  base::Result<CompatibleMediaSource> OpenRemoteCompatibleMedia(const base::Context&, std::string_view,
                                                                std::uint64_t, const mediacompat::Plan&) override {
    ++conversions;
    auto c = std::make_shared<slowConversion>(converted, conversionStep);
    c->countClosesIn(&conversionCloses);
    CompatibleMediaSource s;
    s.Reader = c;
    s.Closer = c;
    s.MIMEType = "video/mp4";
    s.JobID = "job1";
    return s;
  }
  std::string CompatibleReplayDirectory() override { return folder_; }

  std::atomic<bool> unlocked{true};
  std::string content = std::string(1000, 'd');
  // When set, every stream reads this one body (many streams of a big one).
  std::shared_ptr<const std::string> shared;
  std::string mime = "Video/MP4; codecs=avc1";
  std::string converted = std::string(3000, 'c');
  std::chrono::milliseconds conversionStep{1};
  std::atomic<int> conversions{0};
  std::atomic<int> conversionCloses{0};
  std::shared_ptr<gatedReader> lastOpened() {
    std::lock_guard l(mu);
    return last;
  }
  std::shared_ptr<gatedReader> last;  // guarded by mu
  std::mutex mu;
  std::vector<std::string> events;
  std::size_t count(const std::string& event) {
    std::lock_guard l(mu);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }

private:
  std::string folder_;
};

struct rawAnswer {
  std::string raw;
  tc::Response r;
};

class Seam {
public:
  AccessSession session(int device, const std::string& scope = kScopeFull) {
    return core.Session(device, "desktop", "", nullptr, 7, scope);
  }
  cast::CastGrant grant(const AccessSession& who, const std::string& kind = "DIRECT_PLAY",
                        const std::string& item = kItem) {
    const auto owner = castOwnerOf(who);
    const std::uint8_t tv[4] = {127, 0, 0, 1};
    cast::CastMedia m;
    m.ID = item;
    m.MIMEType = "video/mp4";
    m.Available = true;
    m.Size = 1000;
    mediacompat::Plan p;
    p.Kind = kind;
    p.Target.Container = "mp4";
    m.CompatibilityPlan = p;
    auto contract = cast::representationContract("rep1", m.MIMEType, m.Size, p);
    auto g = c->casts().CreateRepresentation(&owner, tv, "cast-attempt-test", m, contract, {});
    EXPECT_TRUE(g.ok());
    return *g;
  }
  // One plain-HTTP request from the given loopback address.
  rawAnswer plain(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
                  const std::string& from = "127.0.0.1", std::size_t keep = SIZE_MAX) const {
    rawAnswer out;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_port = htons(seam.port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return out;
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    tc::SendAll(fd, req);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.raw.append(buf, static_cast<std::size_t>(n));
      if (out.raw.size() >= keep) break;
    }
    ::close(fd);
    std::string copy = out.raw;
    std::size_t at = 0;
    tc::Reader reader([&](char* b, std::size_t n) -> long {
      const std::size_t k = std::min(n, copy.size() - at);
      std::memcpy(b, copy.data() + at, k);
      at += k;
      return static_cast<long>(k);
    });
    out.r = reader.Read(method == "HEAD");
    return out;
  }
  tc::Response call(const std::string& method, const std::string& path, const AccessSession* s,
                    const std::string& body = "", const testing::Headers& headers = {}) const {
    return seam.Call(method, path, s != nullptr ? s->Token.text() : std::string_view(), body, headers);
  }
  std::string path(const cast::CastGrant& g) const { return std::string(g.RequestPath.text()); }

  testing::SeamFolder folder{"caststreams"};
  std::string& dir = folder.path;
  std::unique_ptr<streamHost> host = std::make_unique<streamHost>(dir);
  testing::SeamController core{host.get(), dir, "Cast Server", testing::SeamKey(0)};
  base::FakeClock& clock = core.clock;
  std::unique_ptr<Controller>& c = core.c;
  testing::SeamServer& seam = core.seam;
};

TEST(CastStreams, AdmissionRefusalsAreTheBare404) {
  Seam s;
  auto phone = s.session(1);
  auto g = s.grant(phone);
  const std::string p = s.path(g);
  std::string upper = p;
  for (std::size_t i = 6; i < 70; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  struct row {
    const char* name;
    std::string method, path, from;
  };
  const std::vector<row> rows = {
      {"a POST", "POST", p, "127.0.0.1"},
      {"a query string", "GET", p + "?x=1", "127.0.0.1"},
      {"the token in capitals", "GET", upper, "127.0.0.1"},
      {"another extension", "GET", p.substr(0, p.rfind('.')) + ".mkv", "127.0.0.1"},
      {"a short token", "GET", "/cast/abc/video.mp4", "127.0.0.1"},
      {"an extra part", "GET", p + "/x", "127.0.0.1"},
      {"another receiver", "GET", p, "127.0.0.2"},
      {"not a cast path", "GET", "/api/v1/server", "127.0.0.1"},
  };
  for (const auto& r : rows) {
    auto got = s.plain(r.method, r.path, {}, r.from);
    EXPECT_EQ(got.r.status, 404) << r.name;
    EXPECT_EQ(got.r.body, "") << r.name;
    EXPECT_EQ(got.r.header("content-length"), "0") << r.name;
    EXPECT_FALSE(got.r.has("date")) << r.name;
    EXPECT_EQ(got.r.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0") << r.name;
  }
  // The grant keeps serving its own receiver.
  EXPECT_EQ(s.plain("GET", p).r.status, 200);
  // Locked library, then a stopped grant.
  s.host->unlocked = false;
  EXPECT_EQ(s.plain("GET", p).r.status, 404);
  s.host->unlocked = true;
  s.c->casts().Stop(g.ID);
  EXPECT_EQ(s.plain("GET", p).r.status, 404);
}

TEST(CastStreams, DirectRangesHeadAndDLNAHeaders) {
  Seam s;
  auto phone = s.session(1);
  auto g = s.grant(phone);
  const std::string p = s.path(g);
  auto first = s.plain("GET", p, {"Range: bytes=0-99", "transferMode.dlna.org: Streaming",
                                  "getcontentFeatures.dlna.org: 1"});
  EXPECT_EQ(first.r.status, 206);
  EXPECT_EQ(first.r.header("content-range"), "bytes 0-99/1000");
  EXPECT_EQ(first.r.body, std::string(100, 'd'));
  // Spelt as receivers expect, not canonicalised.
  EXPECT_NE(first.raw.find("\r\ncontentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                           "DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n"),
            std::string::npos)
      << first.raw;
  EXPECT_NE(first.raw.find("\r\ntransferMode.dlna.org: Streaming\r\n"), std::string::npos);
  EXPECT_EQ(first.r.header("access-control-allow-origin"), "*");
  // The MIME type compares normalised: the host's "Video/MP4; codecs=..."
  // is the grant's "video/mp4".
  EXPECT_EQ(first.r.header("content-type"), "video/mp4");
  auto past = s.plain("GET", p, {"Range: bytes=1000-"});
  EXPECT_EQ(past.r.status, 416);
  EXPECT_EQ(past.r.header("content-range"), "bytes */1000");
  EXPECT_EQ(past.r.body, "");
  auto head = s.plain("HEAD", p);
  EXPECT_EQ(head.r.status, 200);
  EXPECT_EQ(head.r.header("content-length"), "1000");
  EXPECT_EQ(head.raw.find("dddd"), std::string::npos);
  // Without the request headers, no DLNA headers.
  EXPECT_EQ(head.raw.find("dlna.org"), std::string::npos);
  // Each request's reader is closed when it ends.
  EXPECT_EQ(s.host->lastOpened()->closed.load(), 1);
}

TEST(CastStreams, ProgressiveReplayReconnectAndLimit) {
  Seam s;
  auto phone = s.session(1);
  auto g = s.grant(phone, "REMUX");
  const std::string p = s.path(g);
  // A HEAD before any GET: 200 without a length, and nothing started.
  auto head = s.plain("HEAD", p, {"getcontentFeatures.dlna.org: 1"});
  EXPECT_EQ(head.r.status, 200);
  EXPECT_FALSE(head.r.has("content-length"));
  EXPECT_NE(head.raw.find("DLNA.ORG_OP=00;DLNA.ORG_CI=1;"), std::string::npos);
  EXPECT_EQ(s.host->conversions.load(), 0);
  // While growing: from byte 0, chunked, no length, the Range ignored.
  s.host->conversionStep = 20ms;
  auto growing = s.plain("GET", p, {"Range: bytes=500-"});
  EXPECT_EQ(growing.r.status, 200);
  EXPECT_EQ(growing.r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(growing.r.body, s.host->converted);
  EXPECT_EQ(s.host->conversions.load(), 1);
  // Complete: exact ranges from the replay, the same conversion.
  auto range = s.plain("GET", p, {"Range: bytes=2990-", "getcontentFeatures.dlna.org: 1"});
  EXPECT_EQ(range.r.status, 206);
  EXPECT_EQ(range.r.body, std::string(10, 'c'));
  EXPECT_NE(range.raw.find("DLNA.ORG_OP=01;DLNA.ORG_CI=1;"), std::string::npos);
  EXPECT_EQ(s.plain("GET", p, {"Range: bytes=3000-"}).r.status, 416);
  EXPECT_EQ(s.host->conversions.load(), 1);
  // Four replays at most: a fifth grant's first GET is refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.plain("GET", s.path(s.grant(phone, "REMUX"))).r.status, 200);
  auto fifth = s.plain("GET", s.path(s.grant(phone, "REMUX")));
  EXPECT_EQ(fifth.r.status, 503);
  EXPECT_NE(fifth.r.body.find("server_unavailable"), std::string::npos);
}

// A TV connection that sent its request and reads nothing more, as a TV
// that stopped reading or vanished without a FIN leaves it.
class silentTV {
public:
  silentTV(std::uint16_t port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small window, so the server's writes stall at once.
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    tc::SendAll(fd_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  ~silentTV() { ::close(fd_); }
  void hangUp() {
    ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

// A body bigger than what one connection's socket buffers take, so a
// stream's write stalls and holds its handler. Built once and read in place
// by every stream: a copy for each request faults in its pages on the
// handler's thread, which under the sanitizers on a loaded machine took
// longer than the waits for the stream to register.
std::shared_ptr<const std::string> stallingBody() {
  static const auto body = std::make_shared<const std::string>(std::string(16 << 20, 'x'));
  return body;
}

// Waits up to limit for done, polling.
template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A lock ends a direct stream in the middle, and the grant is gone after.
TEST(CastStreams, ALockEndsAStreamMidway) {
  Seam s;
  s.host->shared = stallingBody();
  auto phone = s.session(1);
  auto g = s.grant(phone);
  const std::string p = s.path(g);
  // A TV that has its first bytes and reads no more: the stream stays
  // held (a reader that went on would finish or hang up on its own time).
  silentTV tv(s.seam.port, p);
  // The store counts the request's reader once it streams.
  ASSERT_TRUE(within(10000ms, [&] { return !s.c->casts().ActiveDevices(7).empty(); }));
  EXPECT_TRUE(s.c->Lock(base::Context()).ok());
  // The handler returns, its stalled write cut.
  EXPECT_TRUE(within(10000ms, [&] { return s.host->count("Casting/StreamRange") == 1; }));
  EXPECT_TRUE(g.Context.Done());
  EXPECT_EQ(s.plain("GET", p).r.status, 404);
}

// The sender's session ending after it made its grant ends that cast: a
// TV's held stream is cut and the stream then answers the bare 404, while
// another sender's cast serves on. The sender's connection going away
// alone (every call here closes its own) leaves its grant serving.
TEST(CastStreams, ASendersSessionEndingEndsItsCastsOnly) {
  Seam s;
  s.host->shared = stallingBody();
  auto phone = s.session(1);
  auto other = s.session(2);
  auto g = s.grant(phone);
  auto kept = s.grant(other);
  const std::string p = s.path(g);
  EXPECT_EQ(s.call("GET", "/api/v1/cast/sessions", &phone).status, 200);
  EXPECT_EQ(s.plain("GET", p, {"Range: bytes=0-9"}).r.status, 206);
  silentTV tv(s.seam.port, p);
  ASSERT_TRUE(within(10000ms, [&] { return s.c->casts().ActiveDevices(7).size() == 1; }));
  auto out = s.call("POST", "/api/v1/auth/logout", &phone, "{}");
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_TRUE(g.Context.Done());
  // The held stream's handler returns, its stalled write cut.
  EXPECT_TRUE(within(10000ms, [&] { return s.host->count("Casting/StreamRange") == 2; }));
  const auto refused = s.plain("GET", p);
  EXPECT_EQ(refused.r.status, 404);
  EXPECT_FALSE(kept.Context.Done());
  const auto served = s.plain("GET", s.path(kept), {"Range: bytes=0-9"});
  EXPECT_EQ(served.r.status, 206);
  EXPECT_EQ(served.r.body, std::string(10, 'x'));
}

// TVs that go away hold nothing: the stream's reader is closed, its
// handler returns, the grant and its replay are gone and its delivery is
// "CANCELLED". One stops reading and its cast is stopped (DELETE); one
// vanishes without a word and its cast passes its 2 h; one hangs up in the
// middle of a progressive stream and its cast passes the idle limit.
TEST(CastStreams, TVsGoingAwayHoldNothing) {
  struct row {
    const char* name;
    const char* kind;
  };
  const std::vector<row> rows = {{"stops reading, DELETE", "DIRECT_PLAY"},
                                 {"vanishes, 2 h", "DIRECT_PLAY"},
                                 {"hangs up mid progressive stream, idle", "REMUX"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Seam s;
    auto replays = [&] {
      std::size_t n = 0;
      for (const auto& e : std::filesystem::directory_iterator(s.dir)) {
        n += e.path().filename().string().starts_with(cast::kReplayPrefix);
      }
      return n;
    };
    s.host->shared = stallingBody();
    s.host->converted = std::string(1 << 20, 'c');
    s.host->conversionStep = 2ms;
    auto phone = s.session(1);
    auto g = s.grant(phone, r.kind);
    const std::string direct = "Casting/StreamRange";
    auto tv = std::make_unique<silentTV>(s.seam.port, s.path(g));
    ASSERT_TRUE(within(5000ms, [&] { return !s.c->casts().ActiveDevices(7).empty(); }));
    ASSERT_EQ(s.c->casts().size(), 1u);

    if (std::string(r.kind) == "REMUX") {
      // The conversion keeps going into the replay after the hang-up; only
      // the idle limit, counted once no reader is left, ends the cast.
      ASSERT_EQ(replays(), 1u);
      tv->hangUp();
      ASSERT_TRUE(within(5000ms, [&] { return s.c->casts().ActiveDevices(7).empty(); }));
      s.clock.Advance(cast::CastStore::kIdle - 1s);
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(s.c->casts().size(), 1u) << "inside the idle limit";
      s.clock.Advance(2s);
    } else if (std::string(r.name).starts_with("stops")) {
      EXPECT_EQ(s.call("DELETE", "/api/v1/cast/sessions/" + g.ID, &phone).status, 200);
    } else {
      s.clock.Advance(cast::CastStore::kMax - 1s);
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(s.host->count(direct), 0u) << "held while the grant lives";
      s.clock.Advance(2s);
    }
    EXPECT_TRUE(within(3000ms, [&] { return s.c->casts().size() == 0; }));
    EXPECT_TRUE(g.Context.Done());
    EXPECT_EQ(g.Delivery->Snapshot().State, cast::StateCancelled);
    if (std::string(r.kind) == "REMUX") {
      EXPECT_TRUE(within(3000ms, [&] { return s.host->conversionCloses.load() >= 1; }));
      EXPECT_TRUE(s.c->casts().WaitTasks(base::Context()));
      EXPECT_EQ(replays(), 0u) << "the replay file is gone";
    } else {
      // The stalled write is cut within a second of the grant's end.
      EXPECT_TRUE(within(1000ms, [&] { return s.host->count(direct) == 1; }));
      EXPECT_EQ(s.host->lastOpened()->closed.load(), 1);
    }
    EXPECT_TRUE(s.c->casts().ActiveDevices(7).empty());
  }
}

// 32 TVs waiting for commands and 96 held streams on 32 grants must leave
// the API free: a sign-in and a catalogue page answer at once. Held plain
// streams on the API's handlers once left a sign-in unanswered for 10 s.
TEST(CastStreams, WaitingTVsAndHeldStreamsStarveNothing) {
  Seam s;
  s.host->shared = stallingBody();
  auto phone = s.session(100);
  // A TV signs in with its decode report.
  DecodeCapabilities report;
  report.Containers = {"mp4"};
  VideoDecodeCapability video;
  video.Codec = "h264";
  video.MIMEType = "video/avc";
  video.MaxWidth = 1920;
  video.MaxHeight = 1080;
  video.Levels = {4096};
  video.HardwareAccelerated = true;
  report.VideoDecoders = {video};
  AudioDecodeCapability audio;
  audio.Codec = "aac";
  audio.MIMEType = "audio/mp4a-latm";
  report.AudioDecoders = {audio};
  const auto reported = std::make_shared<const DecodeCapabilities>(report);
  std::vector<AccessSession> tvs;
  for (int i = 0; i < 32; ++i) {
    char dev[33];
    std::snprintf(dev, sizeof dev, "%032x", i + 1);
    auto tv = s.c->sessions().CreateClientScopedSource(dev, "TV", "tv", "127.0.0.1", reported, 7, kScopeFull, "LOCAL");
    ASSERT_TRUE(tv.ok()) << i << ": " << tv.error().Text();
    tvs.push_back(*tv);
  }
  std::vector<std::future<tc::Response>> polls;
  for (int i = 0; i < 32; ++i) {
    polls.push_back(std::async(std::launch::async, [&, i] {
      return s.call("GET", "/api/v1/cast/commands?waitSeconds=30", &tvs[i]);
    }));
  }
  ASSERT_TRUE(within(20000ms, [&] { return s.c->receivers().size() == 32; }));
  std::vector<std::unique_ptr<silentTV>> streams;
  for (int i = 0; i < 32; ++i) {
    auto g = s.grant(phone);
    for (int k = 0; k < 3; ++k) streams.push_back(std::make_unique<silentTV>(s.seam.port, s.path(g)));
  }
  // The plain side streams to every one of them on handlers of its own.
  const std::size_t streaming = std::min<std::size_t>(96, Controller::ServerOptions().MaxPlainWorkers);
  ASSERT_TRUE(within(20000ms, [&] {
    return s.c->casts().size() == 32 && s.host->count("Casting/StreamRequest") == streaming;
  })) << s.c->casts().size() << " grants, " << s.host->count("Casting/StreamRequest") << " streams";
  const std::string login = R"({"password":"pw","deviceId":"00112233445566778899aabbccddeeff","deviceName":"Phone",)"
                            R"("clientType":"desktop","remember":false})";
  struct row {
    const char* name;
    std::string method, path, body;
    const AccessSession* who;
  };
  const std::vector<row> rows = {{"sign-in", "POST", "/api/v1/auth/login", login, nullptr},
                                 {"catalogue page", "GET", "/api/v1/media?limit=10", "", &phone}};
  for (const auto& r : rows) {
    const auto start = std::chrono::steady_clock::now();
    auto got = s.call(r.method, r.path, r.who, r.body);
    EXPECT_EQ(got.status, 200) << r.name << ": " << got.body;
    // Starved, it would wait for a poll's 30 s, on a clock only the test
    // moves after this loop, or for a stream's end, which comes only when
    // the test lets go of its TVs: neither ever comes while it waits. So
    // the bound separates a starved call from a served one and leaves the
    // rest to the machine: on two cores shared with another test, one
    // TLS sign-in beside 128 held connections took 259 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << r.name;
  }
  s.clock.Advance(30s);
  for (auto& p : polls) EXPECT_EQ(p.get().status, 204);
}

TEST(CastSettingsEndpoints, ReadChangeListAndStop) {
  Seam s;
  auto phone = s.session(1);
  auto other = s.session(2);
  auto family = s.session(3, kScopeFamily);
  const std::string on = R"({"enabled":true,"consentGranted":true,"sendRealTitle":true,"lastReceiver":"Den TV"})";
  auto set = s.call("POST", "/api/v1/cast/settings", &phone, on);
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{\"enabled\":true,\"consentGranted\":true,\"sendRealTitle\":true,\"lastReceiver\":\"Den TV\"}\n");
  EXPECT_EQ(s.call("GET", "/api/v1/cast/settings", &other).body, set.body);
  struct row {
    const char* name;
    const AccessSession* who;
    std::string body;
    int status;
  };
  const std::vector<row> rows = {
      {"unclean receiver", &phone, R"({"enabled":true,"consentGranted":true,"sendRealTitle":false,"lastReceiver":" Den"})", 400},
      {"unknown member", &phone, R"({"enabled":true,"extra":1})", 400},
      {"not JSON", &phone, "enabled", 400},
      {"family", &family, on, 403},
      {"family, bad body first", &family, "{", 400},
  };
  for (const auto& r : rows) EXPECT_EQ(s.call("POST", "/api/v1/cast/settings", r.who, r.body).status, r.status) << r.name;
  EXPECT_EQ(nlohmann::json::parse(s.call("GET", "/api/v1/cast/settings", &phone).body)["lastReceiver"], "Den TV");

  // Casts of every device are listed; only the owner stops its own.
  auto mine = s.grant(phone);
  auto theirs = s.grant(other);
  auto list = nlohmann::json::parse(s.call("GET", "/api/v1/cast/sessions", &phone).body);
  EXPECT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(s.call("DELETE", "/api/v1/cast/sessions/" + theirs.ID, &phone).status, 404);
  EXPECT_FALSE(theirs.Context.Done());
  std::string upper = mine.ID;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(s.call("DELETE", "/api/v1/cast/sessions/" + upper, &phone).status, 404);
  EXPECT_EQ(s.call("DELETE", "/api/v1/cast/sessions/" + mine.ID, &phone, "{}").status, 400);
  auto stopped = s.call("DELETE", "/api/v1/cast/sessions/" + mine.ID, &phone);
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "{\"stopped\":true}\n");
  EXPECT_TRUE(mine.Context.Done());

  // Off with consent asked: consent reads false and every cast stops.
  auto off = s.call("POST", "/api/v1/cast/settings", &phone,
                    R"({"enabled":false,"consentGranted":true,"sendRealTitle":false,"lastReceiver":""})");
  EXPECT_EQ(nlohmann::json::parse(off.body)["consentGranted"], false);
  EXPECT_TRUE(theirs.Context.Done());
}

// The creation checks in their order, up to the receiver (the seam has no
// LAN address, so every receiver is off its subnets).
TEST(CastCreateEndpoint, ChecksInOrder) {
  Seam s;
  auto phone = s.session(1);
  const std::string body = R"({"mediaId":")" + kItem + R"(","receiverIp":"10.0.0.9"})";
  struct row {
    const char* name;
    const AccessSession* who;
    std::string body;
    testing::Headers headers;
    int status;
  };
  const std::string hex32(32, 'a');
  const std::vector<row> rows = {
      {"client id with capitals, no session", nullptr, body,
       {{"X-Zelvane-Client-Request-ID", "clientreq-" + std::string(31, 'a') + "A"}}, 400},
      {"8-byte attempt id", &phone, body, {{"X-Zelvane-Cast-Attempt-ID", "cast-abc"}}, 400},
      {"no session", nullptr, body, {}, 401},
      {"attempt ids differ", &phone,
       R"({"mediaId":")" + kItem + R"(","receiverIp":"10.0.0.9","castAttemptId":"cast-aaaaaaa"})",
       {{"X-Zelvane-Cast-Attempt-ID", "cast-bbbbbbb"}}, 400},
      {"bad media id", &phone, R"({"mediaId":"xyz","receiverIp":"10.0.0.9"})", {}, 400},
      {"provider with a dot", &phone, R"({"mediaId":")" + kItem + R"(","receiverIp":"10.0.0.9","provider":"a.b"})", {}, 400},
      {"evidence too long", &phone,
       R"({"mediaId":")" + kItem + R"(","receiverIp":"10.0.0.9","evidence":"ABCDEFGHIJKLMNOPQ"})", {}, 400},
      {"unknown member", &phone, R"({"mediaId":")" + kItem + R"(","x":1})", {}, 400},
      {"receiver off every subnet", &phone, body,
       {{"X-Zelvane-Cast-Attempt-ID", "cast-" + std::string(7, 'q')},
        {"X-Zelvane-Client-Request-ID", "clientreq-" + hex32}}, 400},
  };
  for (const auto& r : rows) {
    auto got = s.call("POST", "/api/v1/cast/sessions", r.who, r.body, r.headers);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.body;
    EXPECT_TRUE(got.header("x-zelvane-request-id").starts_with("castreq-")) << r.name;
  }
}

TEST(CastCreateEndpoint, ReceiverHostAndCorrelationForms) {
  auto lan = [](std::array<std::uint8_t, 4> ip, std::array<std::uint8_t, 4> mask) {
    LANAddress a;
    a.IP = ip;
    for (std::size_t i = 0; i < 4; ++i) {
      a.Network.IP[i] = ip[i] & mask[i];
      a.Network.Mask[i] = mask[i];
    }
    return a;
  };
  const std::vector<LANAddress> eligible = {lan({10, 0, 0, 5}, {255, 255, 255, 0}),
                                            lan({192, 168, 1, 7}, {255, 255, 255, 0})};
  const std::uint8_t tv[4] = {192, 168, 1, 20};
  EXPECT_EQ(castHostForReceiver(tv, eligible), std::optional<std::string>("192.168.1.7"));
  std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20};
  EXPECT_EQ(castHostForReceiver(mapped, eligible), std::optional<std::string>("192.168.1.7"));
  for (const auto& bad : std::vector<std::array<std::uint8_t, 4>>{
           {127, 0, 0, 1}, {224, 0, 0, 1}, {0, 0, 0, 0}, {192, 168, 1, 7}, {172, 16, 0, 1}}) {
    EXPECT_EQ(castHostForReceiver(bad, eligible), std::nullopt) << int(bad[0]) << "." << int(bad[3]);
  }
  std::uint8_t v6[16] = {0xfe, 0x80};
  EXPECT_EQ(castHostForReceiver(v6, eligible), std::nullopt);

  EXPECT_FALSE(validCastAttemptID("cast-abc"));
  EXPECT_TRUE(validCastAttemptID("cast-" + std::string(7, 'a')));
  EXPECT_TRUE(validCastAttemptID("cast-" + std::string(59, '-')));
  EXPECT_FALSE(validCastAttemptID("cast-" + std::string(60, 'a')));
  EXPECT_FALSE(validCastAttemptID("cast-ABCDEFG"));
  EXPECT_TRUE(validClientRequestID("clientreq-" + std::string(32, 'f')));
  EXPECT_FALSE(validClientRequestID("clientreq-" + std::string(31, 'f') + "F"));
  EXPECT_TRUE(castStreamPathShape("/cast/" + std::string(64, 'a') + "/video.mp4"));
  EXPECT_FALSE(castStreamPathShape("/cast/" + std::string(64, 'A') + "/video.mp4"));
  EXPECT_FALSE(castStreamPathShape("/cast/" + std::string(64, 'a') + "/audio.mp4"));
}

}  // namespace
}  // namespace zelvane::servermode
