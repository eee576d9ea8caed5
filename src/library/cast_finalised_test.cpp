// Finished-file conversions: the progress capture, the pure rules of the
// job table, and the jobs over a real Service with stand-in converters
// (shell scripts that count their starts) and the real FFmpeg.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "cast/preparations.h"
#include "cast/replay.h"
#include "library/cast_finalised.h"
#include "library/cast_finalised_test_access.h"
#include "library/cast_temp.h"
#include "library/compatible_stream.h"
#include "library/errors.h"
#include "library/playback_test_support.h"
#include "servermode/errors.h"
#include "servermode/host.h"
#include "testsupport/matchers.h"

namespace zelvane::library {

namespace {

namespace fs = std::filesystem;
using castAccess = castFinalisedTestAccess;
constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kMiB = 1ULL << 20;

std::pair<std::uint64_t, std::uint64_t> usage(std::uint64_t used, std::uint64_t reserved) { return {used, reserved}; }

mediacompat::Plan plan(std::string_view kind = mediacompat::KindRemux, bool finalised = true) {
  mediacompat::Plan p;
  p.Kind = std::string(kind);
  p.Target.Container = "mp4";
  p.Target.VideoCodec = "h264";
  p.Target.AudioCodec = "aac";
  p.TargetClass = "samsungtv";
  p.FinalisedOutput = finalised;
  return p;
}

// Feeds text in the given pieces; the summaries handed out.
struct sinkRun {
  std::vector<diagnostics::Fields> summaries;
  std::unique_ptr<castConversionDiagnostic> sink;
  base::FakeClock clock;
  sinkRun() {
    sink = std::make_unique<castConversionDiagnostic>(
        nullptr, [this](const diagnostics::Fields& f) { summaries.push_back(f); }, &clock);
  }
  void feed(std::string_view s) {
    const auto got = sink->Write(base::AsBytes(s));
    EXPECT_EQ(got.n, s.size());
    EXPECT_FALSE(got.err);
  }
};

TEST(CastConversionDiagnostic, LinesProgressAndActivity) {
  sinkRun r;
  const auto start = r.sink->lastActivity();
  r.clock.Advance(std::chrono::seconds(1));
  // A key split inside its name is one value; an unknown key is text and
  // no sign of life.
  r.feed("fra");
  EXPECT_EQ(r.sink->lastActivity(), start);
  r.feed("me=12\nbitrate=900kbits/s\n");
  const auto afterFrame = r.sink->lastActivity();
  EXPECT_GT(afterFrame, start);
  r.clock.Advance(std::chrono::seconds(1));
  r.feed("bitrate=1000kbits/s\n\n  Stream mapping:  \n");
  EXPECT_EQ(r.sink->lastActivity(), afterFrame);
  EXPECT_EQ(r.sink->String(), "bitrate=900kbits/s\nbitrate=1000kbits/s\nStream mapping:\n");
  // The first progress line hands out a summary whatever its value; the
  // next within 15 s nothing, unless it is "end".
  r.feed("fps=25.0\nout_time=00:00:01.000000\nspeed=2.5x\ntotal_size=4096\nprogress=continue\n");
  ASSERT_EQ(r.summaries.size(), 1u);
  EXPECT_EQ(r.summaries[0].at("progressState"), diagnostics::Value("continue"));
  EXPECT_EQ(r.summaries[0].at("frame"), diagnostics::Value("12"));
  EXPECT_EQ(r.summaries[0].at("outputBytes"), diagnostics::Value(std::int64_t{4096}));
  r.clock.Advance(std::chrono::seconds(14));
  r.feed("progress=continue\n");
  EXPECT_EQ(r.summaries.size(), 1u);
  r.feed("total_size=N/A\nprogress=end\n");
  ASSERT_EQ(r.summaries.size(), 2u);
  EXPECT_EQ(r.summaries[1].count("outputBytes"), 0u);
  r.clock.Advance(std::chrono::seconds(15));
  r.feed("total_size=-5\nprogress=continue\n");
  ASSERT_EQ(r.summaries.size(), 3u);
  EXPECT_EQ(r.summaries[2].count("outputBytes"), 0u);
  // A last fragment without a line feed is neither text nor a value.
  r.feed("frame=99");
  EXPECT_EQ(r.sink->String().find("frame=99"), std::string::npos);
}

TEST(CastConversionDiagnostic, CaptureAndOpenLineAreBounded) {
  sinkRun r;
  const std::string line(1000, 'x');
  for (int i = 0; i < 20; ++i) r.feed(line + "\n");
  EXPECT_EQ(r.sink->String().size(), 8192u);
  // A line with no end is not kept without bound: at 64 KiB it becomes
  // text (already over the capture's limit here) and is dropped.
  sinkRun open;
  const std::string big(castConversionDiagnostic::kPartialLimit + 1, 'y');
  open.feed(big);
  open.feed("\nprogress=end\n");
  ASSERT_EQ(open.summaries.size(), 1u);
  EXPECT_EQ(open.sink->String().size(), 8192u);
}

// Random splits of one report give the same values and the same capture.
TEST(CastConversionDiagnostic, RandomSplitsChangeNothing) {
  const std::string report =
      "frame=1\nfps=0.0\nbitrate=N/A\ntotal_size=48\nout_time=00:00:00.0\nspeed=N/A\nprogress=continue\n"
      "[mp4 @ 0x1] warning text\nframe=50\ntotal_size=9000\nprogress=end\n";
  sinkRun whole;
  whole.feed(report);
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    sinkRun split;
    for (std::size_t at = 0; at < report.size();) {
      const std::size_t n = std::min<std::size_t>(report.size() - at, 1 + rng() % 9);
      split.feed(std::string_view(report).substr(at, n));
      at += n;
    }
    EXPECT_EQ(split.sink->String(), whole.sink->String());
    // One write with two progress lines hands out only the last summary;
    // pieces may hand out both. The last is the same either way.
    ASSERT_FALSE(split.summaries.empty());
    EXPECT_EQ(split.summaries.back(), whole.summaries.back());
    EXPECT_EQ(split.summaries.back().at("outputBytes"), diagnostics::Value(std::int64_t{9000}));
  }
}

TEST(CastFinalisedRules, EstimateWorkIDAndDiagnosticText) {
  mediacompat::Plan p = plan(mediacompat::KindTranscodeFull);
  p.Target.MaximumVideoBitrate = 4'000'000;
  EXPECT_EQ(castOutputEstimate(90'000, 0, p), 63'144'304u);
  EXPECT_EQ(castOutputEstimate(0, 10 * kMiB, p), 64 * kMiB);
  EXPECT_EQ(castOutputEstimate(0, 100 * kMiB, p), 232 * kMiB);
  EXPECT_EQ(castOutputEstimate(1000, 0, p), 16 * kMiB);
  p.Target.MaximumVideoBitrate = 0;
  p.Target.AudioCodec.clear();
  // The product saturates instead of wrapping, before the division.
  EXPECT_EQ(castOutputEstimate(UINT64_MAX, 0, p), UINT64_MAX / 8000 * 5 / 4 + 4'194'304);
  EXPECT_EQ(castOutputEstimate(0, UINT64_MAX, p), UINT64_MAX);

  const std::string a = finalisedCastWorkID("m", 3, p);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, finalisedCastWorkID("m", 3, p));
  EXPECT_NE(a, finalisedCastWorkID("m", 4, p));
  EXPECT_NE(a, finalisedCastWorkID("m", 3, p, "castprep-1"));

  const std::string path = "/cache/cast-representations/.cast-representation-ab";
  EXPECT_EQ(safeCastConversionDiagnostic("  \n ", path), "");
  const std::string text = "Error opening " + path + " and \\cache\\cast-representations\\.cast-representation-ab\n";
  const std::string clean = safeCastConversionDiagnostic(text, path);
  EXPECT_EQ(clean, "Error opening <managed-output> and <managed-output>");
  EXPECT_EQ(safeCastConversionDiagnostic(std::string(9000, 'z'), path).size(), 8192u);
}

// A stand-in converter: a shell script run with FFmpeg's arguments (the
// output path last), which appends a line to its start counter first.
class CastJobTest : public PlaybackFixture {
protected:
  const base::Clock* clockForService() override { return &clock; }
  void SetUp() override {
    PlaybackFixture::SetUp();
    ServiceTestAccess::setWorkspaceFreeSpace(*s, [this](const std::string&) -> base::Result<std::uint64_t> {
      return free.load();
    });
  }
  // body: shell text with $out the output path, stdin the source.
  void converter(const std::string& body) {
    const std::string path = dir.file("ffmpeg-stand-in");
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\nfor a; do out=\"$a\"; done\necho start >> '" << dir.file("starts") << "'\n"
      << "case \"$out\" in /*) ;; *) exit 0 ;; esac\n"  // capability probes write nothing
      << body << "\n";
    f.close();
    ::chmod(path.c_str(), 0700);
    castAccess::setExecutable(*s, path);
  }
  int starts() {
    std::ifstream f(dir.file("starts"));
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }
  std::string secure(const std::string& rel, base::ByteView bytes, std::uint64_t durationMS = 1000) {
    return secureIndexed(rel, bytes, "video/x-matroska", "", durationMS);
  }
  base::Result<servermode::CompatibleMediaSource> prepare(const base::Context& c, const std::string& id,
                                                          const mediacompat::Plan& p = plan()) {
    return s->PrepareRemoteCompatibleMedia(c, id, s->SecurityEpoch(), p, "FULL");
  }
  std::string readWhole(const servermode::CompatibleMediaSource& src) {
    std::string out(static_cast<std::size_t>(src.Size), '\0');
    const auto got = base::ReadFullAt(*src.ReaderAt, base::MutableByteView(reinterpret_cast<std::uint8_t*>(out.data()), out.size()), 0);
    EXPECT_FALSE(got.err);
    return out;
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(castAccess::folder(*s))) names.push_back(e.path().filename());
    return names;
  }
  base::FakeClock clock;
  std::atomic<std::uint64_t> free{3 * kGiB};
  const std::string payload = std::string(4096, 'p');
};

TEST_F(CastJobTest, RequestsShareOneJobAndReuseItsFile) {
  converter("/bin/cat > \"$out\"");
  const std::string id = secure("film.mkv", base::AsBytes(payload));
  auto first = prepare(ctx, id);
  ASSERT_THAT(first, base::IsOk());
  EXPECT_TRUE(first->Finalised);
  EXPECT_EQ(first->MIMEType, "video/mp4");
  EXPECT_EQ(first->Size, static_cast<std::int64_t>(payload.size()));
  EXPECT_EQ(first->JobID.size(), 24u);
  EXPECT_EQ(readWhole(*first), payload);
  auto second = prepare(ctx, id);
  ASSERT_THAT(second, base::IsOk());
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(readWhole(*second), payload);
  EXPECT_EQ(countEvents("ExistingJobReused", "MediaConversion"), 1u);
  EXPECT_EQ(castAccess::bytes(*s), usage(payload.size(), 0));

  // Each reader closes once; a second close does nothing. The file stays
  // 5 minutes after the last one lets go.
  EXPECT_THAT(first->Closer->Close(), base::IsOk());
  EXPECT_THAT(first->Closer->Close(), base::IsOk());
  clock.Advance(std::chrono::seconds(299));
  s->SweepFinalisedCasts();
  EXPECT_EQ(castAccess::jobs(*s), 1u);
  EXPECT_THAT(second->Closer->Close(), base::IsOk());
  clock.Advance(std::chrono::seconds(299));
  s->SweepFinalisedCasts();
  EXPECT_EQ(castAccess::jobs(*s), 1u);
  clock.Advance(std::chrono::seconds(1));
  s->SweepFinalisedCasts();
  EXPECT_EQ(castAccess::jobs(*s), 0u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(castAccess::bytes(*s), usage(0, 0));
  // A closed reader reads nothing.
  std::string buf(8, '\0');
  EXPECT_TRUE(first->ReaderAt->ReadAt(base::MutableByteView(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()), 0).err);

  // Within one preparation each, the same media converts again.
  auto inPreparation = [&](const std::string& prep) {
    auto c = std::make_shared<const cast::CastPreparationCorrelation>(
        cast::CastPreparationCorrelation{prep, "cast-attempt-1", "rep", "0123456789abcdef01234567", "", ""});
    return cast::withCastPreparationCorrelation(ctx, c);
  };
  auto a = prepare(inPreparation("castprep-a"), id);
  auto b = prepare(inPreparation("castprep-b"), id);
  ASSERT_THAT(a, base::IsOk());
  ASSERT_THAT(b, base::IsOk());
  EXPECT_EQ(a->JobID, "0123456789abcdef01234567");
  EXPECT_EQ(starts(), 3);
  (void)a->Closer->Close();
  (void)b->Closer->Close();
}

TEST_F(CastJobTest, RefusalsAndCapacity) {
  converter("/bin/cat > \"$out\"");
  const std::string id = secure("film.mkv", base::AsBytes(payload));
  struct row {
    const char* name;
    mediacompat::Plan plan;
    std::uint64_t epoch;
  };
  const std::uint64_t e = s->SecurityEpoch();
  const std::vector<row> refused = {{"direct play", plan(mediacompat::KindDirectPlay), e},
                                    {"not finalised", plan(mediacompat::KindRemux, false), e},
                                    {"stale epoch", plan(), e + 1},
                                    {"zero epoch", plan(), 0}};
  for (const auto& r : refused) {
    auto got = s->PrepareRemoteCompatibleMedia(ctx, id, r.epoch, r.plan, "FULL");
    EXPECT_EQ(got.error(), servermode::ErrRefused) << r.name;
  }
  EXPECT_EQ(castAccess::jobs(*s), 0u);
  // The estimate of a 1 s item is 16 MiB: 2 GiB + 10 MiB free is too
  // little, 2 GiB + 16 MiB enough.
  free = 2 * kGiB + 10 * kMiB;
  EXPECT_EQ(prepare(ctx, id).error(), ErrCastTemporaryCapacity);
  free = 2 * kGiB + 16 * kMiB;
  auto ok = prepare(ctx, id);
  ASSERT_THAT(ok, base::IsOk());
  (void)ok->Closer->Close();
  EXPECT_EQ(starts(), 1);
}

// A queued request gives its place back when cancelled; one whose deadline
// passes leaves the failure remembered for 5 minutes.
TEST_F(CastJobTest, QueuedRequestsCancelledAndTimedOut) {
  converter("/bin/cat > \"$out\"");
  const std::string id = secure("film.mkv", base::AsBytes(payload));
  ASSERT_THAT(castAccess::slots(*s).acquire(ctx), base::IsOk());
  auto [cancellable, cancel] = base::WithCancel(ctx);
  auto queued = std::async(std::launch::async, [&, c = cancellable] { return prepare(c, id); });
  for (int i = 0; i < 500 && castAccess::bytes(*s).second == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(castAccess::bytes(*s).second, 16 * kMiB);
  cancel();
  EXPECT_TRUE(base::Is(queued.get().error(), base::ErrCanceled));
  EXPECT_EQ(castAccess::jobs(*s), 0u);
  EXPECT_EQ(castAccess::bytes(*s).second, 0u);
  EXPECT_EQ(countEvents("QueuedRequestCancelled", "MediaConversion"), 1u);

  auto [short_, stop] = base::WithTimeout(ctx, std::chrono::milliseconds(100));
  EXPECT_TRUE(base::Is(prepare(short_, id).error(), base::ErrDeadlineExceeded));
  stop();
  EXPECT_EQ(castAccess::jobs(*s), 1u);
  castAccess::slots(*s).release();
  EXPECT_TRUE(base::Is(prepare(ctx, id).error(), base::ErrDeadlineExceeded));
  clock.Advance(std::chrono::seconds(300));
  auto fresh = prepare(ctx, id);
  ASSERT_THAT(fresh, base::IsOk());
  (void)fresh->Closer->Close();
  EXPECT_EQ(starts(), 1);
}

TEST_F(CastJobTest, EmptyOutputStallAndOverflowEachCleanUp) {
  const std::string id = secure("film.mkv", base::AsBytes(payload));
  converter("/bin/cat > /dev/null; : > \"$out\"");
  EXPECT_EQ(prepare(ctx, id).error(), ErrCastOutputEmpty);
  EXPECT_TRUE(leftovers().empty());

  // Silent for longer than the (lowered) stall limit: stopped on a tick.
  converter("/bin/cat > /dev/null; exec /bin/sleep 30");
  castAccess::setWatchdogs(*s, std::chrono::milliseconds(300), std::chrono::milliseconds(50));
  const auto began = std::chrono::steady_clock::now();
  auto stalled = s->PrepareRemoteCompatibleMedia(ctx, id, s->SecurityEpoch(), plan(mediacompat::KindTranscodeAudio), "FULL");
  EXPECT_EQ(stalled.error(), ErrCastProgressStalled);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(countEvents("TimedOut", "MediaConversion"), 1u);
  EXPECT_TRUE(leftovers().empty());

  // An output passing its 16 MiB estimate is cancelled.
  converter("/bin/cat > /dev/null; /bin/dd if=/dev/zero of=\"$out\" bs=1048576 count=24 2>/dev/null; exec /bin/sleep 30");
  castAccess::setWatchdogs(*s, std::chrono::seconds(120), std::chrono::seconds(5));
  auto overflow = s->PrepareRemoteCompatibleMedia(ctx, id, s->SecurityEpoch(), plan(mediacompat::KindTranscodeVideo), "FULL");
  EXPECT_TRUE(base::Is(overflow.error(), base::ErrCanceled)) << overflow.error().Text();
  EXPECT_EQ(countEvents("Cancelled", "MediaConversion"), 1u);
  // The cancelled job left at once; the two failures stay 5 minutes, and a
  // repeat gets its failure without another start.
  EXPECT_EQ(castAccess::jobs(*s), 2u);
  const int started = starts();
  EXPECT_EQ(prepare(ctx, id).error(), ErrCastOutputEmpty);
  EXPECT_EQ(starts(), started);
  EXPECT_TRUE(leftovers().empty());
  for (const auto& e : events("MediaConversion")) {
    if (auto it = e.Fields.find("processDiagnostic"); it != e.Fields.end() && it->second.text()) {
      EXPECT_EQ(it->second.text()->find(".cast-representation-"), std::string::npos);
    }
  }
}

// A lock clears the table: the conversion under way ends cancelled and its
// output goes; the counts start again from zero.
TEST_F(CastJobTest, ALockEndsARunningConversion) {
  const std::string release = dir.file("release");
  converter("/bin/cat > \"$out\"; while [ ! -e '" + release + "' ]; do /bin/sleep 0.02; done");
  const std::string id = secure("film.mkv", base::AsBytes(payload));
  auto running = std::async(std::launch::async, [&] { return prepare(ctx, id); });
  for (int i = 0; i < 1000 && starts() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(starts(), 1);
  s->Lock();
  EXPECT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(base::Is(running.get().error(), base::ErrCanceled));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(castAccess::bytes(*s), usage(0, 0));
}

// The real FFmpeg: a protected H.264/AAC Matroska item remuxed into a
// finished MP4 that FFprobe reads, and FFmpeg's own ASF and MPEG-TS read on
// standard input.
TEST_F(CastJobTest, RealFFmpegFinishesAnMP4) {
  const std::string ffmpeg = findProgram("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  castAccess::setExecutable(*s, ffmpeg);
  for (const auto& [name, codecs] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"clip.mkv", {"-c:v", "libx264", "-c:a", "aac"}},
           {"clip.ts", {"-c:v", "libx264", "-c:a", "aac"}},
           {"clip.wmv", {"-c:v", "wmv2", "-c:a", "wmav2"}}}) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                                     "-t", "1", "-pix_fmt", "yuv420p"};
    args.insert(args.end(), codecs.begin(), codecs.end());
    args.push_back(dir.file(name));
    if (runProgram(ffmpeg, args) != 0) continue;
    const base::Bytes bytes = readAll(dir.file(name));
    const std::string id = secure("s-" + name, bytes);
    mediacompat::Plan p = plan(name == "clip.wmv" ? mediacompat::KindTranscodeFull : mediacompat::KindRemux);
    auto got = prepare(ctx, id, p);
    ASSERT_THAT(got, base::IsOk()) << name;
    const std::string body = readWhole(*got);
    EXPECT_EQ(body.substr(4, 4), "ftyp") << name;
    EXPECT_NE(body.find("moov"), std::string::npos) << name;
    (void)got->Closer->Close();
  }
}

// A process killed mid finished-file conversion and mid replay leaves its
// temporaries and an orphaned converter group; the group is ended by the
// test and the next start removes both files and nothing else.
TEST_F(CastJobTest, CrashChild) {
  const char* report = std::getenv("ZELVANE_CAST_CRASH");
  if (report == nullptr) GTEST_SKIP() << "runs only as the child of CastJobTest.CrashLeavesNothingAfterTheNextStart";
  const std::string pidFile = std::string(report) + ".pid";
  converter("echo $$ > '" + pidFile + "'; /bin/cat > \"$out\"; exec /bin/sleep 60");
  const std::string id = secure("film.mkv", base::AsBytes(payload));
  auto replay = cast::ProgressiveReplay::Create(castAccess::folder(*s));
  ASSERT_THAT(replay, base::IsOk());
  ASSERT_THAT((*replay)->append(base::AsBytes(payload)), base::IsOk());
  auto running = std::async(std::launch::async, [&] { return prepare(ctx, id); });
  for (int i = 0; i < 2000; ++i) {
    bool written = false;
    for (const auto& e : fs::directory_iterator(castAccess::folder(*s))) {
      if (e.path().filename().string().starts_with(kCastRepresentationPrefix) && fs::file_size(e.path()) > 0) {
        written = true;
      }
    }
    if (written && fs::exists(pidFile)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ofstream(report) << fs::path(castAccess::folder(*s)).parent_path().string();
  ::raise(SIGKILL);
}

TEST(CastCrash, CrashLeavesNothingAfterTheNextStart) {
  TempFolder dir;
  const std::string report = dir.file("report");
  const int status = runTestChild("CastJobTest.CrashChild", {"ZELVANE_CAST_CRASH=" + report}, std::chrono::seconds(120));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const base::Bytes dataBytes = readAll(report);
  const std::string data(dataBytes.begin(), dataBytes.end());
  ASSERT_FALSE(data.empty());
  const base::Bytes pidBytes = readAll(report + ".pid");
  const pid_t converter = std::atoi(std::string(pidBytes.begin(), pidBytes.end()).c_str());
  ASSERT_GT(converter, 0);
  // The converter's own group outlived its parent; ending it is the
  // desktop's or the service manager's job.
  EXPECT_EQ(::kill(-converter, SIGKILL), 0);
  const std::string folder = data + "/cast-representations";
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(folder)) before.push_back(e.path().filename());
  EXPECT_EQ(before.size(), 2u);
  std::ofstream(folder + "/notes.txt") << "kept";
  auto again = New(data, testServiceOptions());
  ASSERT_THAT(again, base::IsOk());
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(folder)) after.push_back(e.path().filename());
  EXPECT_EQ(after, std::vector<std::string>{"notes.txt"});
  (void)(*again)->Shutdown(base::Context());
  fs::remove_all(fs::path(data).parent_path());
}

// Start-up removes what a crash left in the cast folder, in the cache
// folder and in the old place among the application data, and nothing
// else.
TEST(CastTemporaryFolder, StartUpRemovesLeftoversOnly) {
  TempFolder dir;
  const std::string data = dir.file("data");
  const std::string cache = dir.file("cache");
  const std::string old = data + "/cast-representations";
  fs::create_directories(old);
  fs::create_directories(cache + "/cast-representations/.cast-replay-dir");
  for (const std::string& f : {old + "/.cast-replay-1", cache + "/cast-representations/.cast-representation-2",
                               cache + "/cast-representations/keep.txt"}) {
    std::ofstream(f) << "x";
  }
  ServiceOptions o = testServiceOptions();
  o.cacheDir = cache;
  auto made = New(data, o);
  ASSERT_THAT(made, base::IsOk());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(cache + "/cast-representations/keep.txt"));
  EXPECT_TRUE(fs::exists(cache + "/cast-representations/.cast-replay-dir"));
  EXPECT_FALSE(fs::exists(cache + "/cast-representations/.cast-representation-2"));
  struct stat st;
  ASSERT_EQ(::stat((cache + "/cast-representations").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  (void)(*made)->Shutdown(base::Context());
}

}  // namespace
}  // namespace zelvane::library
