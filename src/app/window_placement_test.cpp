/*
 * Checks recovery with a table of cases, the file's exact text and modes, the monitor's timing,
 * and what a kill during a write leaves behind. A recording host supplies the geometry and logs
 * the calls made on it. The timing test calls the monitor's steps itself with made-up times, so it
 * needs no real waiting. The crash test runs another test as a child process and passes it the
 * file path in an environment variable; without that variable the child test skips itself.
 */
#include "app/window_placement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/fake_window_host_test.h"
#include "base/fs.h"
#include "library/test_crash_child.h"
#include "library/test_support.h"
#include "platform/testutil/tempdir.h"

namespace zelvane::app {
// Sits in the namespace of windowPlacement, outside the anonymous one, so that GoogleTest finds it
// by argument-dependent lookup and prints failed values as JSON.
void PrintTo(const windowPlacement& p, std::ostream* os) { *os << encodeWindowPlacement(p); }

namespace {

using P = windowPlacement;
using A = workArea;

TEST(WindowPlacement, Recovery) {
  // The areas meet at x = 0: Right is exclusive, so the left one ends at -1 and the primary one
  // begins at 0.
  const A primary{0, 0, 1920, 1040, true};
  const A left{-1280, 0, 0, 1024, false};
  struct Case {
    const char* what;
    P in;
    std::vector<A> areas;
    P out;
  };
  const std::vector<Case> cases = {
      {"no file: default size centred on the primary area", P{}, {left, primary}, P{1, 340, 110, 1240, 820, false}},
      {"version 2 is no file", P{2, 10, 10, 1000, 700, true}, {primary}, P{1, 340, 110, 1240, 820, false}},
      {"width 959 is no file", P{1, 10, 10, 959, 700, false}, {primary}, P{1, 340, 110, 1240, 820, false}},
      {"height 679 is no file", P{1, 10, 10, 1000, 679, false}, {primary}, P{1, 340, 110, 1240, 820, false}},
      {"kept where it is", P{1, 100, 50, 1000, 700, true}, {primary}, P{1, 100, 50, 1000, 700, true}},
      {"on the left monitor", P{1, -1200, 10, 1000, 700, false}, {primary, left}, P{1, -1200, 10, 1000, 700, false}},
      {"half outside: moved inside the area it overlaps most", P{1, 1500, 600, 1000, 700, false}, {primary},
       P{1, 920, 340, 1000, 700, false}},
      {"equal overlap: the first area wins", P{1, -500, 0, 1000, 700, false}, {left, primary},
       P{1, -1000, 0, 1000, 700, false}},
      {"a detached monitor: centred on the primary one, keeping its size", P{1, 5000, 5000, 1241, 820, false},
       {A{0, 0, 1920, 1080, true}}, P{1, 339, 130, 1241, 820, false}},
      {"larger than the area: shrunk to it", P{1, 0, 0, 1240, 820, false}, {A{0, 0, 1200, 700, true}},
       P{1, 0, 0, 1200, 700, false}},
      {"an area below the minimum: the minimum at its corner", P{1, 0, 0, 1240, 820, false},
       {A{0, 0, 800, 600, true}}, P{1, 0, 0, 960, 680, false}},
      {"no areas: one of 1240 by 820", P{1, 3000, 3000, 1000, 700, false}, {}, P{1, 120, 60, 1000, 700, false}},
      {"no primary flag: the first area", P{}, {A{100, 100, 2020, 1180, false}, A{2020, 0, 3940, 1080, false}},
       P{1, 440, 230, 1240, 820, false}},
      {"huge coordinates are no file", P{1, std::int64_t{1} << 40, 0, 1000, 700, false}, {primary},
       P{1, 340, 110, 1240, 820, false}},
      {"huge sizes are no file", P{1, 0, 0, std::int64_t{1} << 31, 700, false}, {primary},
       P{1, 340, 110, 1240, 820, false}},
      {"the largest value is no overflow", P{1, INT64_MAX, INT64_MIN, INT64_MAX, INT64_MAX, false}, {primary},
       P{1, 340, 110, 1240, 820, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(recoverWindowPlacement(c.in, c.areas), c.out) << c.what;
}

TEST(WindowPlacement, FileForm) {
  EXPECT_EQ(encodeWindowPlacement(P{1, -20, 30, 1240, 820, true}),
            "{\n  \"version\": 1,\n  \"x\": -20,\n  \"y\": 30,\n  \"width\": 1240,\n  \"height\": 820,\n"
            "  \"maximised\": true\n}");
  // The unknown "extra" is skipped, while the missing "y" and "maximised" stay at zero and false.
  EXPECT_EQ(decodeWindowPlacement(R"({"version":1,"x":5,"extra":[1],"width":1000,"height":700})"),
            (P{1, 5, 0, 1000, 700, false}));
  // Decoding doesn't validate: this gives a record of version 0, which only recovery turns down.
  EXPECT_EQ(decodeWindowPlacement(R"({"x":null,"maximised":null})"), P{});
  EXPECT_FALSE(decodeWindowPlacement(R"({"x":1.5})"));
  EXPECT_FALSE(decodeWindowPlacement(R"({"x":"1"})"));
  // This is 2^64 - 1, valid as an unsigned JSON integer but too large for the signed field.
  EXPECT_FALSE(decodeWindowPlacement(R"({"x":18446744073709551615})"));
  EXPECT_FALSE(decodeWindowPlacement(R"({"maximised":1})"));
  EXPECT_FALSE(decodeWindowPlacement("[1]"));
  EXPECT_FALSE(decodeWindowPlacement("{"));
}

TEST(WindowPlacement, WriteAndLoad) {
  platform::testutil::TempDir dir;
  const std::string path = dir / "new/folder/window-placement-v1.json";
  // Neither the folder nor the file exists yet, and loading reports that as the all-zero record.
  EXPECT_EQ(loadWindowPlacement(path), P{});
  ASSERT_TRUE(writeWindowPlacement(path, P{1, 1, 2, 1000, 700, false}).ok());
  EXPECT_EQ(loadWindowPlacement(path), (P{1, 1, 2, 1000, 700, false}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "new/folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A single entry shows that the temporary was renamed into place and not left beside the file.
  EXPECT_EQ(base::ListDir(dir / "new/folder")->size(), 1u);
  EXPECT_EQ(writeWindowPlacement("", P{}).error().Text(), "window placement path is unavailable");
}

TEST(WindowPlacement, PageReadyAppliesThenShows) {
  RecordingWindowHost host;
  // The empty path makes domReady return before it starts a monitor, so the placement calls are
  // all that the keeper makes on the host.
  WindowPlacementKeeper keeper(host, P{1, 10, 20, 1000, 700, true}, "");
  keeper.domReady(base::Context::Background());
  base::MutexLock lock(host.mu);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"size 1000x700", "position 10,20", "maximise", "show"}));
}

TEST(WindowPlacement, MonitorWritesOnceAfterRest) {
  platform::testutil::TempDir dir;
  const std::string path = dir / "window-placement-v1.json";
  RecordingWindowHost host;
  const P start{1, 0, 0, 1240, 820, false};
  // The host reports the starting placement itself, so the tick at 250 ms sees no change and has
  // nothing to write.
  host.set(WindowGeometry{0, 0, 1240, 820});
  WindowPlacementKeeper keeper(host, start, path);
  const base::SteadyTime t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  auto state = keeper.startMonitor(t0);
  keeper.tick(state, at(250));
  EXPECT_FALSE(base::Exists(path).value()) << "the recovered placement is not written at start";
  // Small moves under 750 ms apart: nothing yet.
  for (int i = 1; i <= 4; ++i) {
    // The moves are seen at 750, 1250, 1750 and 2250 ms, and each restarts the wait. Rest is
    // therefore counted from 2250: 2999 is 749 ms later and 3000 is exactly 750, the first moment
    // a write is allowed.
    host.set(WindowGeometry{i * 10, 0, 1240, 820});
    keeper.tick(state, at(250 + i * 500));
  }
  EXPECT_FALSE(base::Exists(path).value());
  keeper.tick(state, at(2500));
  keeper.tick(state, at(2999));
  EXPECT_FALSE(base::Exists(path).value()) << "749 ms of rest";
  keeper.tick(state, at(3000));
  EXPECT_EQ(loadWindowPlacement(path), (P{1, 40, 0, 1240, 820, false}));
  EXPECT_EQ(keeper.stored(), (P{1, 40, 0, 1240, 820, false}));
  // Below the minimum, minimised or fullscreen: not a placement.
  host.set(WindowGeometry{40, 0, 900, 600});
  // Two ticks a second apart would be enough to write a usable placement, so the unchanged file
  // shows that these geometries were turned down.
  keeper.tick(state, at(4000));
  keeper.tick(state, at(5000));
  host.set(WindowGeometry{70, 0, 1240, 820, false, true});
  keeper.tick(state, at(6000));
  keeper.tick(state, at(7000));
  EXPECT_EQ(loadWindowPlacement(path), (P{1, 40, 0, 1240, 820, false}));
  // Maximised: the stored normal bounds with the flag.
  host.set(WindowGeometry{0, 0, 1920, 1080, true});
  // The first tick only notes the change and the second writes it. The file keeps 1240 by 820 at
  // (40, 0), not the 1920 by 1080 reported.
  keeper.tick(state, at(8000));
  keeper.tick(state, at(9000));
  EXPECT_EQ(loadWindowPlacement(path), (P{1, 40, 0, 1240, 820, true}));
}

TEST(WindowPlacement, ShutdownSavesTheStoredPlacementWhileMinimised) {
  platform::testutil::TempDir dir;
  const std::string path = dir / "window-placement-v1.json";
  RecordingWindowHost host;
  WindowPlacementKeeper keeper(host, P{1, 5, 6, 1000, 700, false}, path);
  keeper.domReady(base::Context::Background());
  // The minimised window reports bounds different from the stored ones, so the file shows which of
  // the two was saved.
  host.set(WindowGeometry{300, 200, 1100, 750, false, true});
  keeper.saveWindowPlacement();
  EXPECT_EQ(loadWindowPlacement(path), (P{1, 5, 6, 1000, 700, false}));
  host.set(WindowGeometry{300, 200, 1100, 750});
  // No monitor is left after the first save; the second still writes, now from the host's own
  // bounds.
  keeper.saveWindowPlacement();
  EXPECT_EQ(loadWindowPlacement(path), (P{1, 300, 200, 1100, 750, false}));
}

// A run killed mid-write leaves its temporary; the next write clears every
// one of them and nothing else, so closes never pile them up.
TEST(WindowPlacement, AWriteClearsTemporariesLeftBehind) {
  platform::testutil::TempDir dir;
  const std::string path = dir / "window-placement-v1.json";
  const std::vector<std::string> stale = {".window-placement-v1.json.0123456789abcdef.tmp",
                                          ".window-placement-v1.json.fedcba9876543210.tmp"};
  // The first four each break one part of the pattern: upper-case digits, too few digits, another
  // base name, no leading dot. The last is an unrelated file.
  const std::vector<std::string> kept = {".window-placement-v1.json.0123456789ABCDEF.tmp",
                                         ".window-placement-v1.json.0123.tmp", ".other.json.0123456789abcdef.tmp",
                                         "window-placement-v1.json.0123456789abcdef.tmp", "licence.json"};
  for (const auto& names : {stale, kept}) {
    for (const std::string& n : names) ASSERT_TRUE(base::WriteFileAtomic(dir / n, base::AsBytes("x"), 0600).ok());
  }
  RecordingWindowHost host;
  host.set(WindowGeometry{30, 40, 1100, 750});
  WindowPlacementKeeper keeper(host, P{1, 5, 6, 1000, 700, false}, path);
  // The save is made without domReady, so the clean-up must come from the write itself and not
  // from starting a monitor.
  keeper.saveWindowPlacement();
  EXPECT_EQ(loadWindowPlacement(path), (P{1, 30, 40, 1100, 750, false}));
  auto names = base::ListDir(dir.path());
  ASSERT_TRUE(names.ok());
  // The folder must hold exactly the kept names and the placement file, which catches both a
  // leftover temporary and a file removed by mistake.
  std::vector<std::string> want = kept;
  want.push_back("window-placement-v1.json");
  EXPECT_THAT(*names, ::testing::UnorderedElementsAreArray(want));
}

// Crash safety: a process killed while it rewrites the file leaves the old
// placement or the new one, never a broken file.
TEST(WindowPlacementCrashChild, WritesUntilKilled) {
  const char* path = std::getenv("ZELVANE_PLACEMENT_CRASH_PATH");
  if (path == nullptr) GTEST_SKIP() << "run by the crash test";
  // Alternating between 100 and 200 makes each write differ from the one before, so a kill falls
  // between two distinct contents. The loop has no end of its own.
  for (std::int64_t i = 0;; ++i) {
    if (writeWindowPlacement(path, P{1, i % 2 == 0 ? 100 : 200, 0, 1000, 700, false}).ok()) {
      // Reported only after a successful write, so the parent counts finished writes.
      library::reportTestPoint();
    }
  }
}

TEST(WindowPlacement, KilledMidWriteLeavesOldOrNew) {
  platform::testutil::TempDir dir;
  const std::string path = dir / "window-placement-v1.json";
  // Gives the child a complete file to replace, so that there is an old placement to find whenever
  // the kill comes.
  ASSERT_TRUE(writeWindowPlacement(path, P{1, 100, 0, 1000, 700, false}).ok());
  for (int round = 0; round < 4; ++round) {
    // Killed after a few whole writes (a different number each round), in
    // the middle of the next.
    const int status = library::runTestChildKilledAt("WindowPlacementCrashChild.WritesUntilKilled",
                                                     {"ZELVANE_PLACEMENT_CRASH_PATH=" + path}, 2 + round);
    // Any other ending means the child skipped, failed or crashed by itself, and the file would
    // then prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const P got = loadWindowPlacement(path);
    // A broken file would load as the all-zero record, which matches neither placement.
    EXPECT_TRUE(got == (P{1, 100, 0, 1000, 700, false}) || got == (P{1, 200, 0, 1000, 700, false}))
        << encodeWindowPlacement(got);
  }
}

}  // namespace
}  // namespace zelvane::app
