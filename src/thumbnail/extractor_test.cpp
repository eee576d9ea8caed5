/*
 * Tests detection and the bounded runner against real child processes, using small shell scripts
 * in place of ffmpeg. The discovery tests lay out such stubs in a temporary folder, describe it
 * through a discoverySources and compare the returned and stored Capability. One of them holds a
 * detection open to show how a second one joins it. The runner tests let a script overflow, fail,
 * die or hang and check the error that comes back, what it reveals and that no process is left
 * running.
 */
#include "thumbnail/extractor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "testsupport/matchers.h"
#include "thumbnail/errors.h"
#include "thumbnail/test_util.h"

namespace zelvane::thumbnail {
namespace {

namespace fs = std::filesystem;
using testing_util::TempDir;
using testing_util::writeScript;

const std::string kPNG = std::string(ZELVANE_TESTDATA) + "/black16.png";

// A stub that answers -version with the line and any other call with a
// 16 by 16 PNG: it passes the health check.
void goodStub(const std::string& path, const std::string& version = "ffmpeg version stub") {
  writeScript(path, "if [ \"$1\" = -version ]; then echo '" + version + "'; exit 0; fi\nexec /bin/cat '" + kPNG + "'");
}
// Fails for -version as well, so detection gives both health_check_failed and the text for an
// unavailable version.
void badStub(const std::string& path) { writeScript(path, "echo broken >&2\nexit 1"); }

// Nothing to look in, so an ffmpeg installed on the machine cannot influence the outcome.
discoverySources noSources() { return discoverySources{}; }

TEST(Discovery, CandidatesInOrderWithoutRepeatsOrLinks) {
  TempDir d;
  const std::string managed = d.file("managed/bin/ffmpeg"), onPath = d.file("path/ffmpeg"),
                    besideSelf = d.file("self/ffmpeg/bin/ffmpeg"), fixed = d.file("fixed/ffmpeg");
  for (const auto& p : {managed, onPath, besideSelf, fixed}) goodStub(p);
  // It really exists, so a search of the relative PATH entry would find it and add a fifth
  // candidate.
  goodStub("thumbnail-rel-path/ffmpeg");  // below the working folder
  fs::create_directories(d.file("home/.local/bin"));
  // The target is a valid ffmpeg, so the link itself is the sole reason for refusal.
  fs::create_symlink(onPath, d.file("home/.local/bin/ffmpeg"));

  discoverySources s;
  // An unclean spelling on purpose; the list is expected to hold the cleaned path.
  s.bundledCandidate = [&] { return d.file("managed/bin/../bin//ffmpeg"); };
  s.hasPath = true;
  // The same folder stands here twice and once more among the fixed folders, yet must appear once
  // in the result.
  s.pathValue = "thumbnail-rel-path:" + d.file("path") + ":" + d.file("path");
  s.selfExecutable = d.file("self/zelvane");  // "ffmpeg" beside it is a folder
  s.home = d.file("home");
  s.fixedFolders = {d.file("path"), d.file("fixed"), d.file("missing")};
  EXPECT_EQ(automaticFFmpegCandidates(s), (std::vector<std::string>{managed, onPath, besideSelf, fixed}));

  // The relative entry alone finds nothing: it is never searched.
  discoverySources rel;
  rel.hasPath = true;
  rel.pathValue = "thumbnail-rel-path";
  EXPECT_TRUE(automaticFFmpegCandidates(rel).empty());
  // Created outside the temporary folder, so it has to be removed by hand.
  fs::remove_all("thumbnail-rel-path");

  EXPECT_TRUE(samePath("/a/b/../c//ffmpeg", "/a/c/ffmpeg"));
  EXPECT_FALSE(samePath("/a/FFmpeg/ffmpeg", "/a/ffmpeg/ffmpeg"));  // compared exactly, as the filesystem does
}

TEST(Discovery, ConfiguredPathsAreAbsoluteCleanRegularFiles) {
  TempDir d;
  goodStub(d.file("bin/ffmpeg"));
  fs::create_symlink(d.file("bin/ffmpeg"), d.file("link"));
  Extractor e(std::chrono::seconds(5), {}, noSources());

  // The folder x does not exist. Cleaning works on the text alone, so "x/.." drops out without
  // being looked up.
  Capability c = e.DetectConfigured(base::Context(), d.path() + "/x/..//bin/./ffmpeg");
  EXPECT_EQ(c, (Capability{"available", "ffmpeg version stub", true, false}));
  EXPECT_EQ(e.Executable(), d.file("bin/ffmpeg"));

  // A relative path, a link, a folder and a missing file. Each refusal also clears the executable
  // stored by the successful detection above.
  for (const std::string& bad : {std::string("bin/ffmpeg"), d.file("link"), d.file("bin"), d.file("none")}) {
    Capability refused = e.DetectConfigured(base::Context(), bad);
    EXPECT_EQ(refused, (Capability{"not_detected", "", true, false})) << bad;
    EXPECT_EQ(e.Executable(), "") << bad;
  }
  EXPECT_THAT(e.discoverFFmpeg("").error(), base::ErrorIs(ErrDependencyNotDetected));
  EXPECT_THAT(e.discoverFFmpeg("ffmpeg").error(), base::ErrorIs(ErrInvalidExecutable));
}

TEST(Discovery, VersionLineIsTrimmedAndCutAtAWholeCodePoint) {
  TempDir d;
  // 159 bytes and a two-byte character make 161, so a cut at exactly 160 would split that
  // character; the expected version is the 159 bytes before it.
  const std::string line = std::string(159, 'v') + "\xc3\xa9" + std::string(40, 'w');
  goodStub(d.file("long/ffmpeg"), "  " + line);
  // Succeeds for -version without printing anything, yet passes the health check: the version line
  // has no say in the state.
  writeScript(d.file("silent/ffmpeg"), "if [ \"$1\" = -version ]; then exit 0; fi\nexec /bin/cat '" + kPNG + "'");
  Extractor e(std::chrono::seconds(5), {}, noSources());
  EXPECT_EQ(e.DetectConfigured(base::Context(), d.file("long/ffmpeg")).Version, std::string(159, 'v'));
  Capability silent = e.DetectConfigured(base::Context(), d.file("silent/ffmpeg"));
  EXPECT_EQ(silent.State, "available");
  EXPECT_EQ(silent.Version, "Detected (version unavailable)");
}

TEST(Discovery, DetectRestoredOutcomes) {
  TempDir d;
  const std::string good = d.file("good/ffmpeg"), bad = d.file("bad/ffmpeg"), automatic = d.file("auto/ffmpeg");
  goodStub(good);
  badStub(bad);
  goodStub(automatic);
  discoverySources withAuto;
  // The failing executable is also the first automatic candidate, so the second case passes
  // through the skipping of the path that was just tried.
  withAuto.fixedFolders = {d.file("bad"), d.file("auto")};
  struct {
    const char* name;
    std::string configured;
    discoverySources sources;
    Capability want;
    std::string executable;  // what Executable answers
    std::string stored;      // the failed path kept, checked through a second restore below
  } cases[] = {
      {"configured works", good, withAuto, {"available", "ffmpeg version stub", true, false}, good, ""},
      {"configured fails, automatic works", bad, withAuto, {"available", "ffmpeg version stub", false, false},
       automatic, ""},
      {"configured fails, nothing else", bad, noSources(), {"health_check_failed", kVersionUnavailable.data(), true,
                                                           false}, "", bad},
      {"configured invalid, nothing else", "relative/ffmpeg", noSources(), {"not_detected", "", true, false}, "", ""},
  };
  for (auto& c : cases) {
    Extractor e(std::chrono::seconds(5), {}, c.sources);
    // The blanks around the path check that a restored setting is trimmed before it is validated.
    EXPECT_EQ(e.DetectRestored(base::Context(), "  " + c.configured + " "), c.want) << c.name;
    EXPECT_EQ(e.GetCapability(), c.want) << c.name;
    // In the third case the failed path is stored, but Executable gives "" because the state is
    // not available.
    EXPECT_EQ(e.Executable(), c.executable) << c.name;
  }
}

TEST(Discovery, BrokenManagedCopyIsRepaired) {
  TempDir d;
  const std::string managed = d.file("managed/bin/ffmpeg"), repaired = d.file("repaired/bin/ffmpeg");
  badStub(managed);
  int repairs = 0;
  discoverySources s;
  s.bundledCandidate = [&] { return managed; };
  // Accepts both paths, so the repaired copy is reported as managed too.
  s.isBundled = [&](const std::string& p) { return p == managed || p == repaired; };
  s.repair = [&] {
    ++repairs;
    // Written during the repair and not before, so a healthy result cannot come from a copy that
    // was already there.
    goodStub(repaired);
    return repaired;
  };
  Extractor e(std::chrono::seconds(5), {}, s);
  EXPECT_EQ(e.Detect(base::Context()), (Capability{"available", "ffmpeg version stub", false, true}));
  EXPECT_EQ(e.Executable(), repaired);
  EXPECT_EQ(repairs, 1);

  // A repair that does not help leaves the repaired copy's failure.
  s.repair = [&] {
    badStub(repaired);
    return repaired;
  };
  Extractor still(std::chrono::seconds(5), {}, s);
  EXPECT_EQ(still.Detect(base::Context()).State, "health_check_failed");
  EXPECT_TRUE(still.GetCapability().Managed);
}

// Detections run one at a time, and an automatic detection asked for while
// another runs takes that one's outcome when it found FFmpeg: the start-up's
// detection and a first play's run FFmpeg's checks once. A detection that
// found nothing usable is no answer, so the waiting one runs its own.
TEST(Discovery, ADetectionAskedDuringAnotherTakesItsOutcome) {
  for (const bool healthy : {true, false}) {
    TempDir d;
    const std::string ffmpeg = d.file("bin/ffmpeg"), runs = d.file("runs");
    // Each run is noted.
    writeScript(ffmpeg, "echo \"$1\" >> '" + runs + "'\nif [ \"$1\" = -version ]; then echo 'ffmpeg version stub'; " +
                            "exit 0; fi\n" + (healthy ? "exec /bin/cat '" + kPNG + "'" : std::string("exit 1")));
    // The first detection is held where it looks for a managed copy until
    // the second is waiting for it (30 s at most, so a fault fails rather
    // than hangs); later detections pass straight through.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> looks{0};
    discoverySources s;
    s.fixedFolders = {d.file("bin")};
    // Called while the candidate list is being built, when the detection holds detectMu but not
    // mu. The second detection therefore blocks, while the test can still read the waiting count.
    s.bundledCandidate = [&] {
      if (looks++ == 0) {
        entered.set_value();
        released.wait_for(std::chrono::seconds(30));
      }
      return std::string();
    };
    Extractor e(std::chrono::seconds(5), {}, s);
    // An empty path sends DetectRestored to the automatic detection.
    auto first = std::async(std::launch::async, [&] { return e.DetectRestored(base::Context(), ""); });
    // The second detection may start only once the first is known to hold detectMu; otherwise
    // either could come first.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << healthy;
    auto second = std::async(std::launch::async, [&] { return e.Detect(base::Context()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Detect raises this count in the same locked step in which it notes the finished detections.
    // Seeing 1 therefore proves that the second one noted the count before the first could finish.
    while (e.waitingDetectionsForTest() != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(e.waitingDetectionsForTest(), 1u) << healthy;
    release.set_value();
    const Capability one = first.get();
    // Equal in both rounds: a healthy outcome is shared, a failed one is reached again by the
    // second detection's own checks.
    EXPECT_EQ(second.get(), one) << healthy;
    EXPECT_EQ(one.State, healthy ? "available" : "health_check_failed");
    std::ifstream in(runs);
    // A healthy stub is run twice, for the first detection alone. With a failing one both
    // detections run their checks, which makes 2 times 2, or 4.
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    // A detection is one -version and one health check.
    EXPECT_EQ(lines, healthy ? 2u : 4u) << healthy;
  }
}

TEST(Discovery, DebianFFmpegIsAvailable) {
  auto sources = processDiscoverySources();
  // Leaves out the managed copy, so nothing is installed and the system's own ffmpeg is what gets
  // tested.
  sources.bundledCandidate = nullptr;
  if (automaticFFmpegCandidates(sources).empty()) GTEST_SKIP() << "ffmpeg is not installed";
  Extractor e(std::chrono::seconds(30), {}, sources);
  Capability c = e.Detect(base::Context());
  EXPECT_EQ(c.State, "available");
  // rfind with position 0 can match at the start alone, which makes this a test for a prefix.
  EXPECT_EQ(c.Version.rfind("ffmpeg version", 0), 0u) << c.Version;
  EXPECT_FALSE(e.Executable().empty());
  nlohmann::ordered_json j = c;
  EXPECT_EQ(j.dump().rfind("{\"state\":\"available\",\"version\":", 0), 0u) << j.dump();
}

TEST(RunBounded, FailuresAndLimits) {
  TempDir d;
  const std::string exe = d.file("tool");
  // The script sees these as $1 and $2, so it can print the URL and show that it is hidden in the
  // detail.
  const std::vector<std::string> args = {"-i", "http://127.0.0.1:5555/play/secret-token"};
  // The sizes are chosen to pass the limits: 8 blocks of 1024 bytes are 8192 against 4096 for the
  // output, and 20 blocks are 20480 against 8192 for the error output. Both scripts end with exit
  // 0, so the failure comes from the overflow. The killed script prints nothing, and its detail is
  // then a fixed text.
  struct {
    const char* name;
    std::string body;
    std::size_t limit;
    std::string category;  // empty: a plain error is expected
    int exitCode;
    std::string detail;
    base::Error plain;
  } cases[] = {
      {"over the limit at exit 0", "/bin/dd if=/dev/zero bs=1024 count=8 2>/dev/null; exit 0", 4096, "", 0, "",
       ErrOutputLimit},
      {"exit 1, path and URL hidden", "echo \"$0: failed reading $2 from $2\" >&2; exit 1", 4096, "ProviderExit", 1,
       "[REDACTED]: failed reading [REDACTED] from [REDACTED]", {}},
      {"a URL not among the arguments", "echo 'open http://127.0.0.1:1/play/x: refused' >&2; exit 3", 4096,
       "ProviderExit", 3, "open [REDACTED_LOOPBACK_URL] refused", {}},
      {"killed by a signal", "kill -9 $$", 4096, "ProviderExit", -1, "thumbnail extraction failed", {}},
      {"error output past 8 KiB", "/bin/dd if=/dev/zero bs=1024 count=20 1>&2 2>/dev/null; exit 0", 4096, "ProviderExit", -1,
       "provider diagnostic exceeded safety limit", {}},
  };
  for (const auto& c : cases) {
    writeScript(exe, c.body);
    auto out = runBounded(base::Context(), exe, args, c.limit);
    ASSERT_FALSE(out.ok()) << c.name;
    if (c.plain) {
      EXPECT_THAT(out.error(), base::ErrorIs(c.plain)) << c.name;
      // A plain error carries no category, exit code or detail to compare.
      continue;
    }
    EXPECT_EQ(out.error().Text(), "thumbnail extraction provider failed") << c.name;
    EXPECT_TRUE(base::Is(out.error(), ErrCandidateDecode)) << c.name;
    const auto* p = base::As<providerProcessError>(out.error());
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->category(), c.category) << c.name;
    EXPECT_EQ(p->exitCode(), c.exitCode) << c.name;
    EXPECT_EQ(p->detail(), c.detail) << c.name;
  }

  // The file does not exist, so no child starts: there is no exit status to report and no error
  // output to quote.
  auto missing = runBounded(base::Context(), d.file("none"), {}, 16);
  const auto* start = base::As<providerProcessError>(missing.error());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->category(), "ProviderStart");
  EXPECT_EQ(start->exitCode(), 0);
  EXPECT_EQ(start->detail(), "");
}

TEST(RunBounded, OutputEnvironmentAndTimeOut) {
  TempDir d;
  const std::string exe = d.file("tool");
  // Named by its full path, because the child's PATH holds only the folder of the executable.
  writeScript(exe, "/usr/bin/env");
  ::setenv("THUMBNAIL_TEST_LEAK", "1", 1);
  auto env = runBounded(base::Context(), exe, {}, 4096);
  ASSERT_THAT(env, base::IsOk());
  std::string text(env->begin(), env->end());
  EXPECT_NE(text.find("PATH=" + d.path() + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("THUMBNAIL_TEST_LEAK"), std::string::npos) << text;
  EXPECT_EQ(text.find("LD_"), std::string::npos) << text;

  // The child leaves a grandchild behind; the time-out kills the group.
  const std::string pidFile = d.file("grandchild.pid");
  // $! is the process number of the background sleep, and wait keeps the shell alive, so both are
  // running when the 300 ms are over.
  writeScript(exe, "/bin/sleep 30 & echo $! > '" + pidFile + "'; wait");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  const auto began = std::chrono::steady_clock::now();
  auto out = runBounded(ctx, exe, {}, 4096);
  cancel();
  // The context's own error is expected here, not a ProviderExit for the kill that followed it.
  EXPECT_THAT(out.error(), base::ErrorIs(base::ErrDeadlineExceeded));
  // The sleep inherits the output pipe. A run that killed only the shell and then read to the end
  // of that pipe would take about 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  std::ifstream in(pidFile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Gone, or a zombie waiting for a reaper we do not control.
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    if (!stat) return true;
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter comes two characters after the bracket that closes the command name. The
    // name may contain brackets itself, so the last one is searched for.
    auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
  };
  // The kill takes effect after a short delay, so this polls for up to 100 times 20 ms, or 2 s.
  for (int i = 0; i < 100 && !gone(); ++i) ::usleep(20000);
  EXPECT_TRUE(gone()) << "the grandchild outlived the run";
}

}  // namespace
}  // namespace zelvane::thumbnail
