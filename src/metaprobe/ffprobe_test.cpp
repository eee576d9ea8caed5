/*
 * Checks the ffprobe runner in two layers. ProbeTest points it at stub scripts that echo their
 * arguments, hang, flood or fail, so argument lists and error texts can be compared exactly
 * without FFmpeg. RealProbeTest builds on the same temporary folder, encodes small media with
 * ffmpeg and probes them with the installed ffprobe, and is skipped where either tool is missing.
 * Some of its tests also merge the probe result with the header inference, as an import does.
 */
#include "metaprobe/ffprobe.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/fs.h"
#include "childproc/childproc.h"
#include "metaprobe/infer.h"

namespace zelvane::metaprobe {
namespace {

using namespace std::chrono_literals;

std::string stub(const char* name) { return std::string(ZELVANE_TESTDATA) + "/" + name; }

// Gives a suite one temporary folder, made before its first test and deleted after its last. The
// tests of a suite share it, so each has to pick file names that do not clash. The derived
// RealProbeTest suite runs the same set-up again and gets a folder of its own.
class ProbeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the six X characters in place, which is why it needs a writable string
    // and not a literal.
    std::string t = "/tmp/metaprobe-test-XXXXXX";
    dir_ = ::mkdtemp(t.data());
    // Not real media: the stubs do not decode it, and the echo stub's test looks for the word
    // "hello" from it.
    std::ofstream(dir_ + "/note.mp4") << "hello\n";
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  static std::string dir_;
};
std::string ProbeTest::dir_;

TEST_F(ProbeTest, Construction) {
  EXPECT_TRUE(base::Is(NewFFprobe("/nonexistent/ffprobe", 0s).error(), ErrUnavailable));
  EXPECT_TRUE(base::Is(NewFFprobe(dir_, 0s).error(), ErrUnavailable));  // a folder
  EXPECT_TRUE(base::Is(NewFFprobe("bin/ffprobe", 0s).error(), ErrUnavailable));
  EXPECT_EQ(NewFFprobe("/nonexistent/ffprobe", 0s).error().Text(), "metaprobe: FFprobe is unavailable");
  // A negative time-out is replaced by the default, hence 15 s below, while 2 s is kept as given.
  auto p = NewFFprobe(stub("ffprobe_echo.sh"), -1s);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->timeout(), std::chrono::steady_clock::duration(15s));
  EXPECT_EQ(NewFFprobe(stub("ffprobe_echo.sh"), 2s)->timeout(), std::chrono::steady_clock::duration(2s));
  // Both outcomes are valid, depending on whether the machine has ffprobe, so the expectation
  // follows what LookPath finds.
  auto found = NewFFprobe("", 0s);
  if (childproc::LookPath("ffprobe").ok()) {
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->executable()[0], '/');
  } else {
    EXPECT_TRUE(base::Is(found.error(), ErrUnavailable));
  }
}

// The echo stub reports what it was given inside ordinary result fields: Container carries the
// arguments joined by "|", AudioCodec the text read from the input, and VideoCodec its PATH. The
// assertions read those fields in that sense.
TEST_F(ProbeTest, ArgumentsDescriptorAndEnvironment) {
  auto p = NewFFprobe(stub("ffprobe_echo.sh"), 5s);
  ASSERT_TRUE(p.ok());
  auto r = p->Probe(base::Context(), dir_ + "/note.mp4");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The medium arrives as descriptor 3 behind a private link that keeps its
  // extension; only demuxers of our own formats, only the file protocol.
  const std::string& args = r->Container;
  // Pins the exact order: the common arguments from runProbe, then the whitelists from
  // ProbeDescriptor, then "--", which ends the options. Adding a format to the whitelist means
  // changing this string too.
  std::string prefix =
      "|-v|error|-print_format|json|-show_format|-show_streams|-protocol_whitelist|file|-format_whitelist|"
      "mov,matroska,webm,avi,image2,jpeg_pipe,png_pipe,webp_pipe,gif,gif_pipe,bmp_pipe,tiff_pipe,mp3,aac,flac,wav,"
      "ogg,mpegts|--|";
  ASSERT_EQ(args.substr(0, prefix.size()), prefix);
  std::string link = args.substr(prefix.size());
  // "/in.mp4" is seven characters long; the folder in front of it differs from run to run and is
  // not compared.
  EXPECT_EQ(link.substr(link.size() - 7), "/in.mp4");
  EXPECT_EQ(r->AudioCodec, "hello");  // read through the link
  EXPECT_EQ(r->VideoCodec, std::string(ZELVANE_TESTDATA));  // PATH: the tool's folder only
  EXPECT_EQ(r->MIMEType, "video/mp4");
  // Both the link and the private folder around it must be gone, or each probe would leave
  // something behind.
  EXPECT_FALSE(base::Exists(link).value());  // removed after the run
  EXPECT_FALSE(base::Exists(base::DirName(link)).value());

  // A descriptor opened by the caller, named without a known extension.
  int fd = ::open((dir_ + "/note.mp4").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // "stream-token" has no extension, so the link is plain "/in" and no MIME type can be derived,
  // although the file behind the descriptor is the same note.mp4.
  r = p->ProbeDescriptor(base::Context(), fd, "stream-token");
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Container.substr(r->Container.size() - 3), "/in");
  EXPECT_EQ(r->MIMEType, "");

  // Loopback URLs only, with the http protocols only.
  r = p->Probe(base::Context(), "http://127.0.0.1:1/media/x.mkv");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_NE(r->Container.find("|-protocol_whitelist|http,tcp|"), std::string::npos) << r->Container;
  // The last 34 characters are "|--|" and the 30 of the URL, which shows that the URL is passed on
  // unchanged as the final argument. Its ".mkv" ending gives the MIME type.
  EXPECT_EQ(r->Container.substr(r->Container.size() - 34), "|--|http://127.0.0.1:1/media/x.mkv");
  EXPECT_EQ(r->MIMEType, "video/x-matroska");
  // A bracketed IPv6 address and an upper-case scheme must be recognised as loopback too.
  for (const char* ok : {"http://[::1]:8080/s/abc", "HTTP://localhost/a"}) {
    EXPECT_TRUE(p->Probe(base::Context(), ok).ok()) << ok;
  }
  for (const char* bad : {"http://example.com/a.mp4", "file:///etc/passwd", "http://127.0.0.1.evil/a",
                          "http://user@127.0.0.1/a", "concat:/a.mp4|/b.mp4", "relative/a.mp4"}) {
    auto refused = p->Probe(base::Context(), bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_TRUE(base::Is(refused.error(), ErrInputNotAllowed) ||
                refused.error().Text().rfind("metaprobe: FFprobe failed: ", 0) == 0)
        << bad << ": " << refused.error().Text();
  }
  // An empty input is reported as unavailable, not as an input that is not allowed.
  EXPECT_TRUE(base::Is(p->Probe(base::Context(), "").error(), ErrUnavailable));
}

TEST_F(ProbeTest, FailuresInTheirOrder) {
  std::string input = dir_ + "/note.mp4";
  // Dereferences the NewFFprobe result unchecked, so a script name passed here must exist among
  // the test data.
  auto probe = [&](const char* script, std::chrono::milliseconds timeout, const base::Context& ctx) {
    return NewFFprobe(stub(script), timeout)->Probe(ctx, input);
  };
  // The 5 s bound is far above the 300 ms time-out, to allow for a slow machine, yet still shows
  // that a hanging child is not waited for.
  auto start = std::chrono::steady_clock::now();
  auto r = probe("ffprobe_hang.sh", 300ms, base::Context());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "metaprobe: timeout: context deadline exceeded");
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));

  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancels after 150 ms, long before the 10 s time-out, so the failure can be put down to the
  // caller's context and not the deadline. The jthread joins itself at the end of the test, even
  // when an assertion returns early.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  r = probe("ffprobe_hang.sh", 10000ms, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::ErrCanceled);  // the cancellation itself, unwrapped

  r = probe("ffprobe_flood.sh", 10000ms, base::Context());
  EXPECT_EQ(r.error(), ErrOutputTooLarge);
  EXPECT_EQ(r.error().Text(), "metaprobe: FFprobe output too large");

  // Too much standard error uses the same limit error as standard output but wrapped as a general
  // failure, which is why the prefix appears twice in the text and plain equality must not hold.
  r = probe("ffprobe_flood_errors.sh", 10000ms, base::Context());
  EXPECT_EQ(r.error().Text(), "metaprobe: FFprobe failed: metaprobe: FFprobe output too large");
  EXPECT_NE(r.error(), ErrOutputTooLarge);

  r = probe("ffprobe_fail.sh", 10000ms, base::Context());
  EXPECT_EQ(r.error().Text(), "metaprobe: FFprobe failed: exit status 1");
  // The exit status must stay reachable through the wrapping, not just appear in the text.
  EXPECT_NE(base::As<childproc::ExitError>(r.error()), nullptr);

  // The file itself must be an openable regular file.
  auto p = NewFFprobe(stub("ffprobe_echo.sh"), 5s);
  // The errno of the failed open survives the wrapping, so callers can tell a missing file from
  // other failures.
  r = p->Probe(base::Context(), dir_ + "/missing.mp4");
  EXPECT_EQ(base::ErrnoOf(r.error()), ENOENT);
  EXPECT_EQ(r.error().Text().rfind("metaprobe: FFprobe failed: ", 0), 0u);
  r = p->Probe(base::Context(), dir_);
  EXPECT_FALSE(r.ok());
}

// Real ffprobe runs on media made by FFmpeg in the test.
class RealProbeTest : public ProbeTest {
protected:
  // A skip in SetUp keeps the test body from running, so the tests below can rely on both tools
  // being present.
  void SetUp() override {
    auto ffmpeg = childproc::LookPath("ffmpeg");
    auto ffprobe = childproc::LookPath("ffprobe");
    if (!ffmpeg.ok() || !ffprobe.ok()) GTEST_SKIP() << "ffmpeg/ffprobe are not installed (Debian package ffmpeg)";
    ffmpeg_ = *ffmpeg;
  }
  // Encodes one file into the shared folder and returns its path. The arguments hold inputs and
  // codecs; the output path is appended last, where ffmpeg expects it. A failed run is recorded
  // but the path is still returned, so a later probe may fail as well.
  std::string make(const std::string& name, std::vector<std::string> args) {
    // Rewritten on each call, so the subtitle input is there for any test whose arguments name it.
    std::ofstream(dir_ + "/subs.srt") << "1\n00:00:00,000 --> 00:00:00,300\nhi\n";
    childproc::Spec spec;
    spec.executable = ffmpeg_;
    spec.args = {"-nostdin", "-v", "error", "-y"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.args.push_back(dir_ + "/" + name);
    spec.env = childproc::MinimalEnvironment(ffmpeg_);
    spec.timeout = 30s;
    auto r = childproc::Run(base::Context(), spec);
    EXPECT_FALSE(r.err) << r.err.Text() << std::string(r.stderrData.begin(), r.stderrData.end());
    return dir_ + "/" + name;
  }
  std::string ffmpeg_;
};

TEST_F(RealProbeTest, Mp4AndMatroska) {
  const std::vector<std::string> sources = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5",
                                            "-f", "lavfi", "-i", "sine=duration=0.5:sample_rate=48000"};
  // Puts the two generated sources first, so the video is input 0 and the tone input 1 in any -map
  // that follows.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = sources;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  std::string mp4 = make("clip.mp4", with({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2"}));
  // The subtitle file becomes input 2, and the three -map options take the streams of each input.
  // The 10-bit pixel format is there to check BitDepth against the 8 of the MP4.
  std::string mkv = make("clip.mkv", with({"-i", dir_ + "/subs.srt", "-map", "0", "-map", "1", "-map", "2", "-c:v",
                                           "libx264", "-pix_fmt", "yuv420p10le", "-c:a", "flac", "-c:s", "srt"}));
  auto p = NewFFprobe("", 0s);
  ASSERT_TRUE(p.ok());

  auto r = p->Probe(base::Context(), mp4);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Container, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(r->MIMEType, "video/mp4");
  EXPECT_EQ(r->VideoCodec, "h264");
  EXPECT_EQ(r->AudioCodec, "aac");
  EXPECT_EQ(r->Width, 64u);
  EXPECT_EQ(r->Height, 48u);
  EXPECT_TRUE(r->FrameRateKnown);
  EXPECT_DOUBLE_EQ(r->FrameRate, 10.0);
  EXPECT_EQ(r->PixelFormat, "yuv420p");
  EXPECT_EQ(r->BitDepth, 8);
  EXPECT_TRUE(r->VideoProfileKnown);
  EXPECT_TRUE(r->VideoLevelKnown);
  EXPECT_EQ(r->AudioChannels, 2);
  EXPECT_EQ(r->AudioLayout, "stereo");
  EXPECT_TRUE(r->SubtitleCodecs.empty());
  // Encoders work in whole frames, so the length is not exact: at 48 kHz, 0.5 s is 24000 samples,
  // or about 23.4 AAC frames of 1024.
  EXPECT_NEAR(static_cast<double>(r->DurationMS), 500, 100);

  auto m = p->Probe(base::Context(), mkv);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->Container, "matroska,webm");
  EXPECT_EQ(m->MIMEType, "video/x-matroska");
  EXPECT_EQ(m->AudioCodec, "flac");
  EXPECT_EQ(m->PixelFormat, "yuv420p10le");
  EXPECT_EQ(m->BitDepth, 10);
  // "srt" names the encoder; ffprobe reports the codec as "subrip".
  EXPECT_EQ(m->SubtitleCodecs, std::vector<std::string>{"subrip"});

  // The import's order: infer first, then the probe result over it.
  auto inferred = InferFile(mkv);
  ASSERT_TRUE(inferred.ok());
  ProbeResult merged = Merge(*m, *inferred);
  EXPECT_EQ(merged.VideoCodec, "h264");
  EXPECT_EQ(merged.Container, "matroska,webm");
}

// Cover art is a one-frame video stream marked as an attached picture:
// an MP3 with a cover stays audio, and beside a real video the cover is
// never taken for it, whichever comes first in the file.
// An MPEG transport stream (.ts) is one of our formats: without its
// demuxer a .ts item could be neither probed nor converted.
TEST_F(RealProbeTest, TransportStream) {
  std::string ts = make("clip.ts", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5", "-f", "lavfi",
                                    "-i", "sine=duration=0.5:sample_rate=48000", "-c:v", "libx264", "-pix_fmt",
                                    "yuv420p", "-c:a", "aac", "-f", "mpegts"});
  auto p = NewFFprobe("", 0s);
  ASSERT_TRUE(p.ok());
  auto r = p->Probe(base::Context(), ts);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // This demuxer must be in kLocalFormats, or ffprobe would refuse the file.
  EXPECT_EQ(r->Container, "mpegts");
  EXPECT_EQ(r->VideoCodec, "h264");
  EXPECT_EQ(r->AudioCodec, "aac");
  EXPECT_EQ(r->Width, 64u);
}

TEST_F(RealProbeTest, CoverArtIsNoVideoStream) {
  const std::string cover = make("cover.png", {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=1", "-frames:v", "1"});
  const std::string tone = "sine=duration=0.5:sample_rate=44100";
  std::string mp3 = make("song.mp3", {"-f", "lavfi", "-i", tone, "-i", cover, "-map", "0", "-map", "1", "-c:a",
                                      "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic", "-id3v2_version",
                                      "3"});
  // The cover is mapped first, so it is video stream 0. Picking the first video stream would give
  // "png" and a width of 32 in place of "h264" and 64.
  std::string mp4 = make("covered.mp4", {"-i", cover, "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5",
                                         "-f", "lavfi", "-i", tone, "-map", "0", "-map", "1", "-map", "2", "-c:v:0",
                                         "png", "-disposition:v:0", "attached_pic", "-c:v:1", "libx264", "-pix_fmt",
                                         "yuv420p", "-c:a", "aac"});
  auto p = NewFFprobe("", 0s);
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string path, video, audio;
    // The MP3 expects no video codec and width 0, although its cover is 32 pixels wide.
    std::uint32_t width;
  } cases[] = {{mp3, "", "mp3", 0}, {mp4, "h264", "aac", 64}};
  for (const Case& c : cases) {
    auto r = p->Probe(base::Context(), c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Text();
    EXPECT_EQ(r->VideoCodec, c.video) << c.path;
    EXPECT_EQ(r->AudioCodec, c.audio) << c.path;
    EXPECT_EQ(r->Width, c.width) << c.path;
    EXPECT_TRUE(r->StreamsKnown);
    // The import's merge must not bring the cover back from the header
    // inference either.
    auto inferred = InferFile(c.path);
    ASSERT_TRUE(inferred.ok());
    EXPECT_EQ(Merge(*r, *inferred).VideoCodec, c.video) << c.path;
  }
}

TEST_F(RealProbeTest, PlaylistsAndOtherDemuxersAreRefused) {
  // The target has to exist and be valid media, so that a refusal below cannot be blamed on a
  // missing file.
  std::string mp4 = make("inner.mp4", {"-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=0.2"});
  // An HLS playlist and a concat list that point at another file, named as
  // media: ffprobe would otherwise open the file they name.
  std::string hls = dir_ + "/list.mp4";
  std::ofstream(hls) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" << mp4 << "\n#EXT-X-ENDLIST\n";
  std::string concat = dir_ + "/concat.mkv";
  std::ofstream(concat) << "ffconcat version 1.0\nfile '" << mp4 << "'\n";
  auto p = NewFFprobe("", 0s);
  ASSERT_TRUE(p.ok());
  for (const std::string& path : {hls, concat}) {
    auto r = p->Probe(base::Context(), path);
    // The message reads r->Container, which is fine because it is evaluated only when the probe
    // wrongly succeeded.
    ASSERT_FALSE(r.ok()) << path << " " << r->Container;
    EXPECT_EQ(r.error().Text().rfind("metaprobe: FFprobe failed: ", 0), 0u) << r.error().Text();
  }
  // An unknown extension still probes by content.
  std::string odd = dir_ + "/inner.data";
  std::ifstream in(mp4, std::ios::binary);
  std::ofstream(odd, std::ios::binary) << in.rdbuf();
  auto r = p->Probe(base::Context(), odd);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The demuxer is found from the bytes, while the MIME type comes from the name and so stays
  // empty.
  EXPECT_EQ(r->Container, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(r->MIMEType, "");
}

}  // namespace
}  // namespace zelvane::metaprobe
