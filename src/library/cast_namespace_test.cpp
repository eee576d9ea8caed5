// Casting end to end in a private LAN: the real Service and its server on
// 10.77.0.1, protected items made by FFmpeg, a sender signed in over TLS
// and a simulated TV at 10.77.0.2 fetching the plain-HTTP streams with
// curl. The converter is the real FFmpeg behind a wrapper that counts its
// starts.
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/process.h"
#include "library/cast_finalised_test_access.h"
#include "library/playback_test_support.h"
#include "library/server_mode.h"
#include "httpserver/tool_runner.h"
#include "servermode/controller.h"
#include "testsupport/lan_namespace.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;
namespace tc = httpserver::testing;
using namespace std::chrono_literals;

// One test drives three ways of serving a protected item to a TV: the MP4 as it is, a conversion
// streamed while it runs, and a finished converted file. The fixture wraps the tools and makes the
// clips; start then brings up the server, signs in and turns casting on. Later requests go through
// call, which uses the pin and bearer that start stored. The FFmpeg wrapper adds a line to a file
// at each run, and the test compares that count around requests. InitProcess runs during static
// initialisation, ahead of the test body.
const bool kProcessSetUp = [] {
  base::InitProcess();
  return true;
}();

// curl reports the code 000 when no response came, so a status of 0 means there was no HTTP
// answer.
struct answer {
  int status = 0;
  std::string head;  // the raw response head, as curl saw it
  std::string body;
};

class CastNamespaceTest : public PlaybackFixture {
protected:
  void SetUp() override {
    PlaybackFixture::SetUp();
    ffmpeg = findProgram("ffmpeg");
    ffprobe = findProgram("ffprobe");
    curl = findProgram("curl");
  }
  bool tools() const { return !ffmpeg.empty() && !ffprobe.empty() && !curl.empty(); }

  // The managed tools as the Service finds them: a folder holding an FFmpeg
  // wrapper that counts starts, and FFprobe beside it.
  void wrapTools() {
    fs::create_directories(dir.file("tools"));
    auto script = [&](const std::string& name, const std::string& body) {
      const std::string path = dir.file("tools/" + name);
      // The temporary stream is flushed and closed at the end of this statement, so the script is
      // complete before it becomes executable.
      std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
      ::chmod(path.c_str(), 0700);
      return path;
    };
    // The line is written before exec, so a conversion that fails still counts as a start. exec
    // then replaces the shell, and FFmpeg gets the arguments and signals directly. clip runs the
    // unwrapped program, so making the test clips adds nothing to the count.
    castFinalisedTestAccess::setExecutable(
        *s, script("ffmpeg", "echo x >> '" + dir.file("starts") + "'\nexec '" + ffmpeg + "' \"$@\""));
    script("ffprobe", "exec '" + ffprobe + "' \"$@\"");
  }
  // Gives 0 while the file doesn't exist yet, that is, before the wrapper's first run.
  int starts() {
    std::ifstream f(dir.file("starts"));
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }

  // Returns empty bytes when FFmpeg fails, which the test takes as a missing encoder and skips.
  // The test picture has no end of its own, so -t is what bounds the clip. codecs must follow the
  // inputs to count as output options.
  base::Bytes clip(const std::string& name, const std::vector<std::string>& codecs, const std::string& seconds) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=" + seconds, "-t", seconds, "-pix_fmt", "yuv420p"};
    args.insert(args.end(), codecs.begin(), codecs.end());
    args.push_back(dir.file(name));
    if (runProgram(ffmpeg, args) != 0) return {};
    return readAll(dir.file(name));
  }
  std::string secure(const std::string& rel, base::ByteView bytes, const std::string& mime, std::uint64_t ms) {
    return secureIndexed(rel, bytes, mime, "video", ms);
  }

  // One curl request; from: the source address (the TV's side).
  answer call(const std::vector<std::string>& extra, const std::string& url, const std::string& from = "") {
    const std::string head = dir.file("head.txt"), body = dir.file("body.bin");
    // Both files are reused by every request. Without the removal, a request that writes no head
    // or body could hand back the previous answer's.
    fs::remove(head);
    fs::remove(body);
    // -k drops the certificate chain check, but the pinned key still makes curl refuse a TLS
    // server with another key. On the plain-HTTP stream URLs neither option matters.
    std::vector<std::string> argv = {curl, "-sS", "-k", "--pinnedpubkey", pin, "-D", head, "-o", body,
                                     "-w", "%{http_code}"};
    // The token goes only to https URLs, so the simulated TV's stream requests carry no sign-in.
    // The login itself goes out without one, as bearer is still empty then.
    if (!bearer.empty() && url.starts_with("https")) {
      argv.insert(argv.end(), {"-H", "Authorization: Bearer " + bearer});
    }
    if (!from.empty()) argv.insert(argv.end(), {"--interface", from});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    auto r = tc::RunTool(argv, "", "", 60s);
    answer a;
    // The code is the last thing wanted from the output, so only its final three characters are
    // parsed: with 15 characters ending in 206, parsing starts at offset 12. Shorter output is
    // parsed from its beginning.
    a.status = std::atoi(r.output.c_str() + (r.output.size() >= 3 ? r.output.size() - 3 : 0));
    const base::Bytes h = readAll(head), b = readAll(body);
    a.head.assign(h.begin(), h.end());
    a.body.assign(b.begin(), b.end());
    return a;
  }
  answer api(const std::string& method, const std::string& path, const std::string& json = "",
             std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-X", method});
    if (!json.empty()) extra.insert(extra.end(), {"-H", "Content-Type: application/json", "--data", json});
    return call(extra, base + path);
  }
  // The order matters: base and pin must be set before the first api call, and bearer before the
  // settings call. A failed ASSERT leaves only this function, so the caller wraps it in
  // ASSERT_NO_FATAL_FAILURE.
  void start(const testsupport::LANNamespace& lan) {
    auto started = s->StartServerMode(base::Context(), 0);
    ASSERT_FALSE(started.err) << started.err.Text();
    port = started.status.Port;
    base = "https://" + lan.LANAddress() + ":" + std::to_string(port);
    std::string hex = ServiceTestAccess::remote(*s).IdentityFingerprint();
    hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
    auto spki = base::HexDecode(hex);
    ASSERT_TRUE(spki.ok());
    // EVP_EncodeBlock writes 4 characters for each 3 bytes, then a NUL that its result doesn't
    // count. A 32-byte SHA-256 digest gives 44 characters, so 64 leaves room and the resize cuts
    // the string to 44.
    std::string b64(64, '\0');
    b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), spki->data(),
                                                        static_cast<int>(spki->size()))));
    pin = "sha256//" + b64;
    auto login = api("POST", "/api/v1/auth/login",
                     R"({"password":")" + std::string(kTestPassword) +
                         R"(","deviceId":"0000000000000000000000000000beef","deviceName":"Phone","clientType":"desktop"})");
    ASSERT_EQ(login.status, 200) << login.body;
    bearer = nlohmann::json::parse(login.body).value("accessToken", "");
    auto settings = api("POST", "/api/v1/cast/settings",
                        R"({"enabled":true,"consentGranted":true,"sendRealTitle":false,"lastReceiver":""})");
    ASSERT_EQ(settings.status, 200) << settings.body;
  }
  // extraFields is pasted into the JSON object after receiverIp, so it must be empty or begin with
  // a comma, as samsung does below. Without an attempt no attempt header is sent.
  answer cast(const std::string& mediaID, const std::string& extraFields = "", const std::string& attempt = "") {
    std::vector<std::string> extra;
    if (!attempt.empty()) extra = {"-H", "X-Zelvane-Cast-Attempt-ID: " + attempt};
    return api("POST", "/api/v1/cast/sessions",
               R"({"mediaId":")" + mediaID + R"(","receiverIp":"10.77.0.2")" + extraFields + "}", extra);
  }

  std::string ffmpeg, ffprobe, curl, base, pin, bearer;
  std::uint16_t port = 0;
};

TEST_F(CastNamespaceTest, ATVPlaysDirectProgressiveAndFinishedCasts) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  if (!tools()) GTEST_SKIP() << "ffmpeg, ffprobe and curl are needed";
  // A second address on the peer's interface, so that a request can come from a LAN host other
  // than the cast's receiver.
  ASSERT_TRUE(lan.Ip({"addr", "add", "10.77.0.3/24", "dev", testsupport::kPeerInterfaceName}).ok());
  wrapTools();
  const base::Bytes mp4 = clip("direct.mp4", {"-c:v", "libx264", "-c:a", "aac", "-movflags", "+faststart"}, "2");
  // Opus in Matroska is the item expected not to play directly; both the progressive and the
  // finished cast use it.
  const base::Bytes mkv = clip("opus.mkv", {"-c:v", "libx264", "-c:a", "libopus"}, "2");
  if (mp4.empty() || mkv.empty()) GTEST_SKIP() << "ffmpeg lacks libx264, aac or libopus";
  const std::string direct = secure("direct.mp4", mp4, "video/mp4", 2000);
  const std::string opus = secure("opus.mkv", mkv, "video/x-matroska", 2000);
  ASSERT_NO_FATAL_FAILURE(start(lan));

  // Direct to a basic TV: the plaintext, by ranges, with the DLNA headers
  // as spelt.
  auto made = cast(direct);
  ASSERT_EQ(made.status, 201) << made.body;
  auto body = nlohmann::json::parse(made.body);
  EXPECT_EQ(body["compatibilityPlan"], "DIRECT_PLAY");
  // The size is that of the plaintext clip, not of the protected item as stored.
  EXPECT_EQ(body["size"], mp4.size());
  const std::string url = body["streamUrl"];
  EXPECT_TRUE(url.starts_with("http://10.77.0.1:" + std::to_string(port) + "/cast/")) << url;
  const std::vector<std::string> dlna = {"-H", "transferMode.dlna.org: Streaming", "-H",
                                         "getcontentFeatures.dlna.org: 1"};
  std::vector<std::string> headArgs = dlna;
  headArgs.push_back("-I");
  auto head = call(headArgs, url, testsupport::kPeerAddress);
  EXPECT_EQ(head.status, 200) << head.head;
  EXPECT_NE(head.head.find("\r\ncontentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                           "DLNA.ORG_FLAGS=01700000000000000000000000000000\r\n"),
            std::string::npos)
      << head.head;
  EXPECT_NE(head.head.find("\r\ntransferMode.dlna.org: Streaming\r\n"), std::string::npos) << head.head;
  EXPECT_NE(head.head.find("Content-Length: " + std::to_string(mp4.size())), std::string::npos);
  std::vector<std::string> getAll = dlna;
  getAll.insert(getAll.end(), {"-H", "Range: bytes=0-"});
  // The open range covers the whole file, yet the answer is 206 because a Range was sent.
  auto whole = call(getAll, url, testsupport::kPeerAddress);
  EXPECT_EQ(whole.status, 206);
  EXPECT_TRUE(whole.body == std::string(mp4.begin(), mp4.end()));
  // Both ends of an HTTP range are inclusive: 100-199 is 100 bytes, matching the half-open
  // iterators +100 to +200.
  auto seek = call({"-H", "Range: bytes=100-199"}, url, testsupport::kPeerAddress);
  EXPECT_EQ(seek.status, 206);
  EXPECT_TRUE(seek.body == std::string(mp4.begin() + 100, mp4.begin() + 200));
  // The last valid offset is size - 1, so a range starting at size can't be met, and the 416 names
  // the real length.
  auto past = call({"-H", "Range: bytes=" + std::to_string(mp4.size()) + "-"}, url, testsupport::kPeerAddress);
  EXPECT_EQ(past.status, 416);
  EXPECT_NE(past.head.find("Content-Range: bytes */" + std::to_string(mp4.size())), std::string::npos);
  // Another address on the LAN gets the bare 404.
  auto stranger = call({}, url, "10.77.0.3");
  EXPECT_EQ(stranger.status, 404);
  EXPECT_NE(stranger.head.find("Content-Length: 0"), std::string::npos);
  EXPECT_EQ(stranger.head.find("Date:"), std::string::npos);
  EXPECT_EQ(stranger.body, "");

  // Progressive: a HEAD first starts nothing; the GET starts one FFmpeg and
  // every reconnect reads the same replay.
  auto progressive = cast(opus);
  ASSERT_EQ(progressive.status, 201) << progressive.body;
  auto pbody = nlohmann::json::parse(progressive.body);
  EXPECT_NE(pbody["compatibilityPlan"], "DIRECT_PLAY");
  EXPECT_EQ(pbody["size"], 0);
  EXPECT_EQ(pbody["seekable"], false);
  const std::string purl = pbody["streamUrl"];
  // Read after the cast was made, so that only starts caused by the HEAD and the GETs are
  // measured.
  const int before = starts();
  auto phead = call({"-I"}, purl, testsupport::kPeerAddress);
  EXPECT_EQ(phead.status, 200);
  EXPECT_EQ(phead.head.find("\nContent-Length:"), std::string::npos) << phead.head;
  EXPECT_EQ(starts(), before);
  auto first = call({"-H", "Range: bytes=0-"}, purl, testsupport::kPeerAddress);
  EXPECT_EQ(first.status, 200);
  EXPECT_GT(first.body.size(), 1000u);
  // An MP4 file opens with a four-byte box length followed by the box type, hence offset 4.
  EXPECT_EQ(first.body.substr(4, 4), "ftyp");
  // The same open range as the first GET, now with the DLNA headers and after the first body was
  // read to its end: 206 instead of 200. Equal bytes and a count of before + 1 show that no second
  // conversion ran.
  auto again = call(getAll, purl, testsupport::kPeerAddress);
  EXPECT_EQ(again.status, 206);
  EXPECT_TRUE(again.body == first.body);
  EXPECT_NE(again.head.find("DLNA.ORG_OP=01;DLNA.ORG_CI=1;"), std::string::npos) << again.head;
  EXPECT_EQ(starts(), before + 1);

  // Finished for a Samsung AllShare 1.0 TV, with the conversion slot held
  // elsewhere: 202 after 1.5 s, a repeat 202 at once, 201 once done.
  const std::string samsung = R"(,"receiverManufacturer":"Samsung","targetClass":"SamsungModel_AllShare-10")";
  // Taken before the cast so that its conversion can't begin. Up to the release the checks are
  // EXPECTs, so a failed one doesn't leave the test with the slot still held.
  ASSERT_THAT(castFinalisedTestAccess::slots(*s).acquire(ctx), base::IsOk());
  const auto t0 = std::chrono::steady_clock::now();
  auto pending = cast(opus, samsung, "cast-allshare-attempt");
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(pending.status, 202) << pending.body;
  EXPECT_GE(waited, 1500ms);
  EXPECT_NE(pending.head.find("Retry-After: 5"), std::string::npos);
  EXPECT_NE(pending.body.find("cast_preparation_pending"), std::string::npos);
  // The repeat joins the same preparation rather than starting another; how
  // long a request takes under load says nothing, so the header shows it.
  auto header = [](std::string head, std::string name) {
    for (auto* t : {&head, &name})
      for (char& c : *t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = head.find(name + ": ");
    return at == std::string::npos ? std::string() : head.substr(at, head.find('\r', at) - at);
  };
  auto repeatPending = cast(opus, samsung, "cast-allshare-attempt");
  EXPECT_EQ(repeatPending.status, 202);
  // Needed beside the comparison below, since two absent headers would compare equal.
  EXPECT_FALSE(header(pending.head, "X-Zelvane-Cast-Preparation-ID").empty());
  EXPECT_EQ(header(repeatPending.head, "X-Zelvane-Cast-Preparation-ID"),
            header(pending.head, "X-Zelvane-Cast-Preparation-ID"));
  castFinalisedTestAccess::slots(*s).release();
  answer done;
  // Polls with the same attempt ID, sleeping up to 60 s in total besides the requests' own time.
  // Any status but 202 ends the loop, so a failure shows at once in the ASSERT.
  for (int i = 0; i < 600; ++i) {
    done = cast(opus, samsung, "cast-allshare-attempt");
    if (done.status != 202) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(done.status, 201) << done.body;
  auto fbody = nlohmann::json::parse(done.body);
  EXPECT_EQ(fbody["seekable"], true);
  EXPECT_EQ(fbody["representation"]["finalised"], true);
  const std::int64_t size = fbody["size"];
  EXPECT_GT(size, 0);
  const std::string furl = fbody["streamUrl"];
  auto fhead = call(headArgs, furl, testsupport::kPeerAddress);
  EXPECT_NE(fhead.head.find("Content-Length: " + std::to_string(size)), std::string::npos) << fhead.head;
  // With a size of 5000 this asks for 4990 to 4999, the last 10 bytes; the next request starts at
  // 5000 and must get 416.
  auto tail = call({"-H", "Range: bytes=" + std::to_string(size - 10) + "-"}, furl, testsupport::kPeerAddress);
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body.size(), 10u);
  EXPECT_EQ(call({"-H", "Range: bytes=" + std::to_string(size) + "-"}, furl, testsupport::kPeerAddress).status, 416);
  // The same grant for a later repeat.
  auto repeat = cast(opus, samsung, "cast-allshare-attempt");
  ASSERT_EQ(repeat.status, 201);
  EXPECT_EQ(nlohmann::json::parse(repeat.body)["id"], fbody["id"]);

  // The list shows them; the sender stops one of its own; its stream ends.
  auto list = nlohmann::json::parse(api("GET", "/api/v1/cast/sessions").body);
  // Direct, progressive and finished make three; the repeats under one attempt ID added none.
  EXPECT_EQ(list["items"].size(), 3u);
  EXPECT_EQ(api("DELETE", "/api/v1/cast/sessions/" + std::string(body["id"])).status, 200);
  EXPECT_EQ(call({}, url, testsupport::kPeerAddress).status, 404);
}

}  // namespace
}  // namespace zelvane::library
