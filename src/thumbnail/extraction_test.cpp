/*
 * Exercises frame grabbing and duration probing without a real ffmpeg: a shell stub satisfies
 * detection, after which a function supplied by the test answers the runs. The scripted fixture
 * builds the stubs, runs the detection and records the argument lists, so a test can choose what a
 * run gives and then inspect what was asked for. Generate is checked for its timestamps, choice of
 * frame and error classes, ProbeDuration for its conversion from seconds to milliseconds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "thumbnail/errors.h"
#include "thumbnail/extractor.h"
#include "thumbnail/test_util.h"

namespace zelvane::thumbnail {
namespace {

using testing_util::TempDir;
using testing_util::writeScript;

const std::string kURL = "http://127.0.0.1:4000/play/" + std::string(64, 'c');
const std::string kPNG = std::string(ZELVANE_TESTDATA) + "/black16.png";

// Gives a 64 by 36 frame as PNG bytes, either flat grey at level or, when checker is set,
// alternating black and white pixels; level is then ignored.
base::Bytes framePNG(std::uint8_t level, bool checker) {
  Image img;
  img.Width = 64;
  img.Height = 36;
  for (int y = 0; y < 36; ++y) {
    for (int x = 0; x < 64; ++x) {
      std::uint8_t v = checker ? (((x + y) % 2) ? 255 : 0) : level;
      img.Pixels.insert(img.Pixels.end(), {v, v, v, 255});
    }
  }
  return *ContainAndEncode(img);
}

// An Extractor whose detection found a stub ffmpeg (and an ffprobe beside
// it) and whose runs are answered by the given function.
struct scripted {
  // Declared before ex, so the folder with the stubs outlives the Extractor: members are destroyed
  // in reverse order.
  TempDir dir;
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::unique_ptr<Extractor> ex;
  explicit scripted(std::function<base::Result<base::Bytes>(const base::Context&, const std::vector<std::string>&)> f,
                    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30)) {
    const std::string ffmpeg = dir.file("bin/ffmpeg");
    // Detection calls runBounded directly and not the injected runner, so this has to be a script
    // that really runs: a version line for -version, and the 16 by 16 PNG for the health check.
    writeScript(ffmpeg, "if [ \"$1\" = -version ]; then echo 'ffmpeg version stub'; exit 0; fi\nexec /bin/cat '" +
                            kPNG + "'");
    writeScript(dir.file("bin/ffprobe"), "exit 0");
    ex = std::make_unique<Extractor>(
        timeout,
        [this, f](const base::Context& ctx, const std::string&, const std::vector<std::string>& args,
                  std::size_t) -> base::Result<base::Bytes> {
          {
            // Locked for the record alone; f runs outside the lock and may wait for its context to
            // end.
            std::lock_guard l(mu);
            calls.push_back(args);
          }
          return f(ctx, args);
        },
        discoverySources{});
    EXPECT_EQ(ex->DetectConfigured(base::Context::Background(), ffmpeg).State, StateAvailable);
    calls.clear();
  }
};

// Stops one short of the end, so a flag standing last gives "" instead of a read past the list.
std::string argAfter(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return "";
}

// With a duration of 1000 ms, 20, 40, 60 and 80 percent are 0.200 to 0.800 s, and the frames are
// keyed by that exact text.
TEST(Generate, TimestampsArgumentsAndTheBestFrame) {
  std::map<std::string, base::Bytes> frames = {
      {"0.200", framePNG(128, false)}, {"0.400", framePNG(0, true)}, {"0.600", framePNG(0, false)},
      {"0.800", framePNG(0, true)}};
  scripted s([&](const base::Context&, const std::vector<std::string>& a) -> base::Result<base::Bytes> {
    auto it = frames.find(argAfter(a, "-ss"));
    if (it == frames.end()) return ErrCandidateDecode;
    return it->second;
  });
  Extractor::Generated g = s.ex->Generate(base::Context::Background(), kURL, 1000);
  ASSERT_FALSE(g.err) << g.err.Text();
  EXPECT_EQ(g.generation.Attempts, 4);
  EXPECT_EQ(g.generation.Rejected, 1);  // the black frame at 60
  ASSERT_EQ(g.generation.Candidates.size(), 3u);
  // The grey frame is usable but not acceptable; the two equal checkerboards
  // are acceptable and the earlier one wins.
  EXPECT_EQ(g.generation.Selected.PositionPercent, 40);
  EXPECT_EQ(g.generation.Selected.TimestampMS, 400u);
  EXPECT_FALSE(g.generation.Selected.Image.empty());
  // a[9], the value of the format whitelist, is compared with itself below: its position is fixed,
  // its content left open.
  const std::vector<std::string>& a = s.calls[0];
  EXPECT_EQ(a, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-ss", "0.200",
                                         "-protocol_whitelist", "http,tcp", "-format_whitelist", a[9], "-i", kURL,
                                         "-map", "0:v:0", "-frames:v", "1", "-an", "-sn", "-dn", "-vf",
                                         "scale=640:360:force_original_aspect_ratio=decrease:flags=lanczos", "-f",
                                         "image2pipe", "-vcodec", "png", "pipe:1"}));

  s.calls.clear();
  (void)s.ex->Generate(base::Context::Background(), kURL, 1);
  // 80 percent of 1 ms is 0.8 ms, which is cut down to 0 and not rounded up to 0.001.
  for (const auto& c : s.calls) EXPECT_EQ(argAfter(c, "-ss"), "0.000");
}

TEST(Generate, FailureClassification) {
  struct tc {
    std::string name;
    // The int is the number of the attempt, counted from 0.
    std::function<base::Result<base::Bytes>(const base::Context&, int)> run;
    base::Error want;
    int timeouts;
  };
  const std::vector<tc> cases = {
      {"all black", [](const base::Context&, int) -> base::Result<base::Bytes> { return framePNG(0, false); },
       ErrAllCandidatesUnusable, 0},
      {"all timeouts",
       [](const base::Context& ctx, int) -> base::Result<base::Bytes> {
         // The bound of 5 s lies far beyond the 50 ms time-out given to the Extractor, so the
         // context has ended by the time its error is read.
         ctx.WaitFor(std::chrono::seconds(5));
         return ctx.Err();
       },
       ErrCandidateTimeout, 4},
      {"three timeouts and a process error",
       [](const base::Context& ctx, int i) -> base::Result<base::Bytes> {
         // The fourth attempt fails in another way, so the outcome is not classed as a time-out
         // although three were counted.
         if (i == 3) return base::MakeError<providerProcessError>("ProviderExit", 1, "bad");
         ctx.WaitFor(std::chrono::seconds(5));
         return ctx.Err();
       },
       ErrNoValidCandidate, 3},
      {"output limit", [](const base::Context&, int) -> base::Result<base::Bytes> { return ErrOutputLimit; },
       ErrOutputLimit, 0},
  };
  for (const tc& c : cases) {
    std::atomic<int> n{0};
    scripted s([&](const base::Context& ctx, const std::vector<std::string>&) { return c.run(ctx, n++); },
               std::chrono::milliseconds(50));
    Extractor::Generated g = s.ex->Generate(base::Context::Background(), kURL, 10'000);
    EXPECT_TRUE(base::Is(g.err, c.want)) << c.name << ": " << g.err.Text();
    EXPECT_EQ(g.generation.Timeouts, c.timeouts) << c.name;
  }
}

TEST(Generate, RefusalsAndCancellation) {
  // The runner would give an acceptable frame, so the errors expected below cannot come from the
  // picture.
  scripted s([](const base::Context&, const std::vector<std::string>&) -> base::Result<base::Bytes> {
    return framePNG(0, true);
  });
  EXPECT_TRUE(base::Is(s.ex->Generate(base::Context::Background(), "http://localhost:4000/play/x", 1000).err,
                       ErrCandidateDecode));
  EXPECT_TRUE(base::Is(s.ex->Generate(base::Context::Background(), kURL, 0).err, ErrDurationUnavailable));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Extractor::Generated g = s.ex->Generate(ctx, kURL, 1000);
  EXPECT_TRUE(base::Is(g.err, base::ErrCanceled));
  EXPECT_TRUE(g.generation.Candidates.empty());

  // No detection has run on this one, so Executable gives "" and both calls report the missing
  // dependency.
  Extractor none(std::chrono::seconds(1), {}, discoverySources{});
  EXPECT_TRUE(base::Is(none.Generate(base::Context::Background(), kURL, 1000).err, ErrDependencyNotDetected));
  EXPECT_TRUE(base::Is(none.ProbeDuration(base::Context::Background(), kURL).error(), ErrDependencyNotDetected));
}

TEST(ProbeDuration, ParsesTheFormatDuration) {
  struct tc {
    std::string duration;
    std::uint64_t want;  // 0: unavailable
  };
  // 12.3456 s is 12345.6 ms, rounded to 12346; 0.0004 s is 0.4 ms, which comes to 0 and counts as
  // unavailable, as do text and a negative number.
  for (const tc& c : {tc{"12.3456", 12346}, tc{"N/A", 0}, tc{"0.0004", 0}, tc{"-5", 0}, tc{"1", 1000}}) {
    scripted s([&](const base::Context&, const std::vector<std::string>& a) -> base::Result<base::Bytes> {
      EXPECT_EQ(a.back(), kURL);
      EXPECT_EQ(a[a.size() - 2], "--");
      EXPECT_EQ(argAfter(a, "-protocol_whitelist"), "http,tcp");
      return base::ToBytes(R"({"format":{"duration":")" + c.duration + R"("}})");
    });
    auto got = s.ex->ProbeDuration(base::Context::Background(), kURL);
    if (c.want == 0) {
      EXPECT_TRUE(base::Is(got.error(), ErrDurationUnavailable)) << c.duration;
    } else {
      ASSERT_TRUE(got.ok()) << c.duration;
      EXPECT_EQ(*got, c.want);
    }
  }
  scripted s([](const base::Context&, const std::vector<std::string>&) -> base::Result<base::Bytes> {
    return base::ToBytes("{}");
  });
  EXPECT_TRUE(base::Is(s.ex->ProbeDuration(base::Context::Background(), "http://localhost:1/play/" + std::string(64, 'a'))
                           .error(),
                       ErrDurationUnavailable));
}

}  // namespace
}  // namespace zelvane::thumbnail
