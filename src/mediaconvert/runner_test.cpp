/*
 * Runs the conversion entry points Stream and FinaliseReader against three kinds of FFmpeg: a stub
 * script from the test data, a script written on the spot, and the real program. The first tests
 * read back the arguments that the child received and check which inputs are refused. The
 * RealFFmpeg fixture makes its clips once for the suite, and its tests convert them, save the
 * output to disk where needed and inspect it by probe or by raw bytes. Files live in a Dir, whose
 * destructor deletes them, so a path from it is of no use once the Dir is gone.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/io.h"
#include "childproc/childproc.h"
#include "mediaconvert/ffmpeg.h"
#include "mediaconvert/test_support.h"
#include "metaprobe/ffprobe.h"

namespace zelvane::mediaconvert {
namespace {

using namespace std::chrono_literals;

// 64 hexadecimal digits. The refusal test below swaps two of them for letters outside that
// alphabet while keeping the length.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// A fresh temporary directory that lives as long as the object. It sits under /tmp, so the paths
// built from it are absolute, which the conversion calls require of file names.
class Dir {
public:
  Dir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer rather than a
    // literal.
    std::string t = "/tmp/mediaconvert-test-XXXXXX";
    path_ = ::mkdtemp(t.data());
  }
  ~Dir() {
    // With an error_code, remove_all reports trouble here instead of throwing filesystem_error out
    // of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Serves as an output that discards its bytes and as a counter of launches. The counter is atomic,
// so an increment made on another thread than the test's is still well defined.
class Observed final : public base::Writer, public ProcessObserver {
public:
  // Claims the full length with no error, so the caller sees a complete write and carries on.
  base::IOResult Write(base::ByteView buf) override { return {buf.size(), {}}; }
  void ProcessLaunched() override { ++launched; }
  std::atomic<int> launched{0};
};

TEST(Runner, StubSeesTheLinkAndTheListedEncoder) {
  Dir dir;
  std::ofstream(dir / "clip.mp4") << "data";
  const std::string stub = std::string(ZELVANE_TESTDATA) + "/ffmpeg_stub.sh";
  base::BytesWriter out;
  ASSERT_TRUE(Stream(base::Context(), stub, dir / "clip.mp4", testPlan("TRANSCODE_VIDEO", "mp4"), &out, nullptr).ok());
  // The output is read as the child's arguments, one to a line. Searching with a newline on both
  // sides therefore matches whole arguments in sequence, not parts of longer ones.
  std::string args = text(out.bytes());
  EXPECT_NE(args.find("\n-c:v\nlibopenh264\n-profile:v\n"), std::string::npos) << args;
  // The preset is an option for libx264, so it must not appear when libopenh264 was chosen.
  EXPECT_EQ(args.find("-preset"), std::string::npos);
  // The child gets a private link that names the extension, never the path.
  EXPECT_EQ(args.find(dir / "clip.mp4"), std::string::npos);
  // The four characters of the match are skipped to reach the value. With the match at 10 and the
  // value "/x/in.mp4", the value starts at 14, the next newline is at 23, and the length is 23 -
  // 10 - 4 = 9.
  std::size_t i = args.find("\n-i\n");
  ASSERT_NE(i, std::string::npos);
  std::string link = args.substr(i + 4, args.find('\n', i + 4) - i - 4);
  EXPECT_EQ(link.substr(link.size() - 7), "/in.mp4");
  struct stat st;
  // lstat looks at the link itself, so a link left behind would be found even if its target had
  // gone.
  EXPECT_NE(::lstat(link.c_str(), &st), 0);  // removed after the run

  Observed observer;
  // An empty source is enough here: the stub stands in for FFmpeg, and what is checked is that the
  // run succeeds and reports exactly one launch.
  base::BytesReader source(base::ByteView{});
  ASSERT_TRUE(FinaliseReader(base::Context(), stub, &source, dir / "out.mp4", testPlan("REMUX", "mp4"), &observer).ok());
  EXPECT_EQ(observer.launched, 1);
}

TEST(Runner, ASlowEncoderListingIsWaitedFor) {
  // FFmpeg that is slow to list its encoders (a loaded machine) and has
  // only libx264: the conversion uses libx264, not a guess it lacks.
  Dir dir;
  // The script answers in two ways. When its second argument is -encoders it sleeps four seconds
  // and then lists libx264 alone; otherwise it prints its arguments one to a line, which is what
  // the final check reads.
  const std::string slow = dir / "ffmpeg";
  // The temporary stream closes at the end of this statement. That matters because Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(slow) << "#!/bin/sh\n"
                         "if [ \"$2\" = \"-encoders\" ]; then /bin/sleep 4; "
                         "printf ' V....D libx264              libx264 H.264\\n'; exit 0; fi\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";
  // A file created by ofstream has no execute permission, so it must be added before the script
  // can be run.
  ASSERT_EQ(::chmod(slow.c_str(), 0755), 0);
  std::ofstream(dir / "clip.mp4") << "data";
  base::BytesWriter out;
  ASSERT_TRUE(Stream(base::Context(), slow, dir / "clip.mp4", testPlan("TRANSCODE_VIDEO", "mp4"), &out, nullptr).ok());
  EXPECT_NE(text(out.bytes()).find("\n-c:v\nlibx264\n"), std::string::npos) << text(out.bytes());
}

TEST(Runner, BadInputIsRefusedBeforeAnythingStarts) {
  Dir dir;
  std::ofstream(dir / "real.mp4") << "data";
  // The link points at a file that exists, so a refusal is due to it being a link and not to a
  // missing target.
  ASSERT_EQ(::symlink((dir / "real.mp4").c_str(), (dir / "link.mp4").c_str()), 0);
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang. The two second
  // limit in the loop would expose that.
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  const std::string stub = std::string(ZELVANE_TESTDATA) + "/ffmpeg_stub.sh";
  // Besides the link and the FIFO, the list holds a URL with a user name, one with a different
  // loopback host, one whose token has the right length but ends in "zz", a relative path and a
  // file URL. They must all end in the same error.
  for (const std::string& input :
       {dir / "link.mp4", dir / "pipe.mp4", "http://u@127.0.0.1:8080/play/" + kToken,
        "http://127.0.0.2:8080/play/" + kToken, "http://127.0.0.1:8080/play/" + kToken.substr(2) + "zz",
        std::string("relative.mp4"), std::string("file://") + dir / "real.mp4"}) {
    auto start = std::chrono::steady_clock::now();
    base::BytesWriter out;
    base::Status s = Stream(base::Context(), stub, input, testPlan("REMUX", "mp4"), &out, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << input;
    ASSERT_FALSE(s.ok()) << input;
    EXPECT_TRUE(base::Is(s.error(), ErrInputNotAllowed)) << input << ": " << s.error().Text();
    EXPECT_TRUE(out.bytes().empty()) << input;  // no child ran
  }
  // From here on one argument at a time is wrong, and each case expects its own error: first a
  // missing reader, then a relative output path with a usable reader.
  EXPECT_EQ(FinaliseReader(base::Context(), stub, nullptr, dir / "o.mp4", testPlan("REMUX", "mp4"), nullptr).error(),
            ErrReaderUnavailable);
  base::BytesReader source(base::ByteView{});
  EXPECT_EQ(FinaliseReader(base::Context(), stub, &source, "o.mp4", testPlan("REMUX", "mp4"), nullptr).error(),
            ErrOutputNotAbsolute);
  // A bare program name is refused, not searched for on PATH. The input is an existing absolute
  // file, so the input checks have no cause to object first.
  EXPECT_EQ(Stream(base::Context(), "ffmpeg", dir / "real.mp4", testPlan("REMUX", "mp4"), nullptr, nullptr).error(),
            childproc::ErrRelativePath);
}

// Real FFmpeg on short, small lavfi clips.
class RealFFmpeg : public ::testing::Test {
protected:
  // Runs once before the suite. Order matters: make() uses both ffmpeg_ and dir_, so they are set
  // before the clips are built. If no ffmpeg is found, everything stays empty and SetUp skips the
  // tests.
  static void SetUpTestSuite() {
    auto found = childproc::LookPath("ffmpeg");
    if (!found.ok()) return;
    ffmpeg_ = *found;
    dir_ = new Dir();
    // One second of 160x120 video at 25 frames per second with a 440 Hz tone, as H.264 and AAC.
    // The remux cases can copy these streams, and the size is the starting point for the scaling
    // check.
    clip_ = make("clip.mkv", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                              "sine=frequency=440:duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                              "aac", "-shortest"});
    // This clip has no audio stream at all, which is what the generated silence test needs.
    silent_ = make("silent.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1", "-c:v", "libx264",
                                  "-preset", "ultrafast"});
  }
  // Deleting removes the directory with all clips. When ffmpeg was not found the pointer is still
  // null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A skip raised in SetUp also keeps the test body from running, so the bodies can rely on the
  // clips and dir_.
  void SetUp() override {
    if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it)";
  }

  // Runs ffmpeg with the given arguments and returns the path of the new file in the shared
  // directory. The path goes last because FFmpeg applies options to the file that follows them. A
  // failed run is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value, and the path is returned all the same.
  static std::string make(const char* name, std::vector<std::string> args) {
    std::string out = *dir_ / name;
    childproc::Spec spec;
    spec.executable = ffmpeg_;
    spec.args = {"-hide_banner", "-loglevel", "error", "-y"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.args.push_back(out);
    spec.env = childproc::MinimalEnvironment(ffmpeg_);
    spec.timeout = 60s;
    childproc::RunResult r = childproc::Run(base::Context(), spec);
    EXPECT_FALSE(r.err) << text(r.stderrData);
    return out;
  }

  // Puts captured output on disk so that it can be probed by path. The temporary stream is closed
  // on return, so the file is complete; an earlier file of the same name is replaced.
  static std::string save(const base::Bytes& data, const char* name) {
    std::string path = *dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
    return path;
  }

  // A failed probe is recorded and yields a default result, so callers can compare fields without
  // a check of their own.
  static metaprobe::ProbeResult probe(const std::string& path) {
    auto p = metaprobe::NewFFprobe("", 0s);
    EXPECT_TRUE(p.ok());
    auto r = p->Probe(base::Context(), path);
    EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().Text());
    return r.ok() ? *r : metaprobe::ProbeResult{};
  }

  static std::string ffmpeg_;
  // A pointer lets the directory be created and removed with the suite instead of at program start
  // and exit.
  static Dir* dir_;
  static std::string clip_, silent_;
};
std::string RealFFmpeg::ffmpeg_;
Dir* RealFFmpeg::dir_ = nullptr;
std::string RealFFmpeg::clip_, RealFFmpeg::silent_;

TEST_F(RealFFmpeg, StreamsFragmentedMP4AndTS) {
  // Shared by all the cases, so it gathers their text, and the progress check after the loop is
  // met if one of them reported.
  base::BytesWriter err;
  struct Case {
    const char* kind;
    const char* container;
  } cases[] = {{"REMUX", "mp4"}, {"TRANSCODE_FULL", "mp4"}, {"REMUX", "webm"}};
  // The limits are set for the remux cases too, but profile, level and size are checked for the
  // full transcode alone.
  for (const Case& c : cases) {
    mediacompat::Plan p = testPlan(c.kind, c.container);
    p.Target.VideoProfile = "main";
    p.Target.MaximumVideoLevel = 31;
    p.Target.MaximumWidth = 128;
    p.Target.MaximumHeight = 128;
    p.Target.MaximumFrameRate = 25;
    p.Target.AudioChannels = 2;
    base::BytesWriter out;
    base::Status s = Stream(base::Context(), ffmpeg_, clip_, p, &out, &err);
    ASSERT_TRUE(s.ok()) << c.kind << " " << c.container << ": " << s.error().Text() << text(err.bytes());
    metaprobe::ProbeResult r = probe(save(out.bytes(), "streamed.mp4"));
    // The webm case expects the MP4 family as well: its H.264 and AAC streams still come out in an
    // MP4 container.
    EXPECT_EQ(r.Container, "mov,mp4,m4a,3gp,3g2,mj2") << c.container;
    EXPECT_EQ(r.VideoCodec, "h264");
    EXPECT_EQ(r.AudioCodec, "aac");
    if (std::string(c.kind) == "TRANSCODE_FULL") {
      EXPECT_EQ(r.VideoProfile, "Main");
      EXPECT_EQ(r.VideoLevel, 31);
      // 160x120 must fit in 128x128. The tighter ratio is 128/160 = 0.8, which gives 128 by 120 *
      // 0.8 = 96.
      EXPECT_EQ(r.Width, 128u);  // scaled down, aspect kept, even
      EXPECT_EQ(r.Height, 96u);
    }
  }
  // Progress reports reach the error writer.
  EXPECT_NE(text(err.bytes()).find("progress="), std::string::npos);

  base::BytesWriter ts;
  ASSERT_TRUE(Stream(base::Context(), ffmpeg_, clip_, testPlan("REMUX", "ts"), &ts, nullptr).ok());
  // 376 is two packets of 188 bytes, so the index 188 read below is within the data.
  ASSERT_GT(ts.bytes().size(), 376u);
  EXPECT_EQ(ts.bytes()[0], 0x47);  // MPEG-TS sync bytes every 188
  EXPECT_EQ(ts.bytes()[188], 0x47);
}

TEST_F(RealFFmpeg, SilentAudioEndsWithTheVideo) {
  mediacompat::Plan p = testPlan("TRANSCODE_AUDIO", "mp4");
  p.GenerateSilentAudio = true;
  base::BytesWriter out, err;
  ASSERT_TRUE(Stream(base::Context(), ffmpeg_, silent_, p, &out, &err).ok()) << text(err.bytes());
  metaprobe::ProbeResult r = probe(save(out.bytes(), "silent-out.mp4"));
  EXPECT_EQ(r.AudioCodec, "aac");
  EXPECT_EQ(r.VideoCodec, "h264");
  // The video lasts one second. The range allows for container and audio frame rounding, while
  // silence running on past the picture would break the upper bound.
  EXPECT_GT(r.DurationMS, 800u);
  EXPECT_LT(r.DurationMS, 1300u);
}

TEST_F(RealFFmpeg, FinalisedMP4HasItsIndexFirst) {
  std::ifstream in(clip_, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string data = buf.str();
  // The view points into data, which stays alive in this scope for the whole run. The conversion
  // gets the clip's bytes, not its path.
  base::BytesReader source(base::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  Observed observer;
  std::string out = *dir_ / "final.mp4";
  ASSERT_TRUE(FinaliseReader(base::Context(), ffmpeg_, &source, out, testPlan("REMUX", "mp4"), &observer).ok());
  EXPECT_EQ(observer.launched, 1);
  std::ifstream f(out, std::ios::binary);
  std::string mp4((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Compares where the two box names first occur. With moov, the index, ahead of mdat, the media
  // data, a player can start before it has the whole file.
  std::size_t moov = mp4.find("moov"), mdat = mp4.find("mdat");
  ASSERT_NE(moov, std::string::npos);
  ASSERT_NE(mdat, std::string::npos);
  EXPECT_LT(moov, mdat);
}

TEST_F(RealFFmpeg, AnHLSPlaylistCannotReadTheFileItNames) {
  // A secret H.264 segment (x264 writes its version into the stream, so a
  // copy of the stream carries that text), then a playlist named like media
  // that points at it. Without the format whitelist FFmpeg plays the
  // playlist and copies the segment.
  std::string secret = make("secret.ts", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=0.4", "-c:v",
                                          "libx264", "-preset", "ultrafast", "-f", "mpegts"});
  const std::string marker = "x264 - core";
  std::ifstream in(secret, std::ios::binary);
  std::string secretBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Proves that the marker can be found in the segment. Without this, its absence from the output
  // at the end would prove nothing.
  ASSERT_NE(secretBytes.find(marker), std::string::npos);
  std::string hls = *dir_ / "x.mp4";
  std::ofstream(hls) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" << secret << "\n#EXT-X-ENDLIST\n";
  base::BytesWriter out;
  base::Status s = Stream(base::Context(), ffmpeg_, hls, testPlan("REMUX", "mp4"), &out, nullptr);
  // The run must fail, and the output is searched separately because bytes could be written before
  // a failure.
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(text(out.bytes()).find(marker), std::string::npos);
}

// The ffmpeg child of this process, by a walk of /proc.
pid_t childFFmpeg() {
  // Returns the pid of a direct child named ffmpeg, or 0 if there is none; with several, the last
  // one listed wins.
  DIR* d = ::opendir("/proc");
  pid_t found = 0;
  while (dirent* e = ::readdir(d)) {
    // atoi gives 0 for names that are not numbers, such as "self", so those entries are skipped.
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself contain spaces or brackets, so fields are counted from
    // the last ")". In "4321 (ffmpeg) S 1200" it is at 12, and reading from 14 gives state S and
    // parent 1200. A process that has gone leaves an empty line, which is skipped here.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(ffmpeg)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid()) found = pid;
  }
  ::closedir(d);
  return found;
}

TEST_F(RealFFmpeg, CancellationLeavesNoProcessOfTheGroup) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancels the run from inside its own output path, at a moment when the child is known to have
  // started. Writes keep succeeding afterwards, so the run ends by cancellation and not by a write
  // error.
  struct Canceller final : base::Writer {
    base::CancelFunc cancel;
    pid_t pgid = 0;
    base::IOResult Write(base::ByteView buf) override {
      // If the walk finds no child, pgid stays 0 and the next write tries again.
      if (pgid == 0) {
        pgid = childFFmpeg();
        cancel();
      }
      return {buf.size(), {}};
    }
  } writer;
  // A local class cannot use the local variables of its function, so the cancel function is handed
  // over as a field.
  writer.cancel = cancel;
  // The clip made below has 20 * 25 = 500 frames to encode again. FFmpeg must still be at work
  // when the first write cancels it.
  mediacompat::Plan p = testPlan("TRANSCODE_FULL", "mp4");
  // An endless input keeps FFmpeg busy until it is cancelled.
  std::string endless = make("long.mkv", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=20", "-c:v",
                                          "libx264", "-preset", "ultrafast"});
  base::Status s = Stream(ctx, ffmpeg_, endless, p, &writer, nullptr);
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled)) << (s.ok() ? "ok" : s.error().Text());
  // Must come before kill: with 0, kill would address the test's own process group and succeed.
  ASSERT_GT(writer.pgid, 0);
  // Signal 0 delivers nothing and just tests for existence, and a negative pid means the whole
  // group. A dead child that had not been waited for would still be found.
  EXPECT_EQ(::kill(-writer.pgid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace zelvane::mediaconvert
