/*
 * Tests the search, the fingerprint, the launch and the stop, the last two with real child
 * processes. Each test gets its own folder, in which bin/vlc is a link to the test binary itself,
 * so a launch runs this same program again; a static initializer gives it the chance to act as the
 * player before main. The launching tests choose the player's behaviour through a text file in
 * that folder and point HOME at it.
 */
#include "provider/provider.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "childproc/childproc.h"
#include "provider/fake_player.h"

static const bool fakePlayer = zelvane::provider::testing::runFakePlayerIfAsked();

namespace zelvane::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parentheses, not braces: braces would make a two-character string from the codes 64 and 'a'.
const std::string kToken(64, 'a');

std::string testBinary() { return fs::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sets an environment variable for one test and puts the old value back.
class scopedEnv {
public:
  scopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, since setenv may invalidate the pointer getenv gave. An optional
    // without a value means the variable was unset, and the destructor then unsets it again
    // instead of leaving it empty.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~scopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
  const char* name_;
  std::optional<std::string> old_;
};

class ProviderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(fakePlayer);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name and pid keep parallel runs apart; remove_all then clears what a former process
    // with the same pid may have left.
    root = fs::path(::testing::TempDir()) / ("provider-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_symlink(testBinary(), root / "bin" / "vlc");
  }
  void TearDown() override { fs::remove_all(root); }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // launch that follows, and a second call replaces the former mode.
  void mode(const std::string& text) { std::ofstream(root / "fake-vlc.txt") << text << "\n"; }
  // The relative entry comes first and must be passed over. No fixed candidates are given, so a
  // player installed on the machine cannot be found instead.
  VLC vlc() {
    searchSources s;
    s.hasPath = true;
    s.pathValue = "relative/bin:" + (root / "bin").string();
    return VLC(s);
  }
  std::string url() const { return "http://127.0.0.1:9/play/" + kToken; }

  fs::path root;
};

TEST_F(ProviderTest, ArgumentsAndTheLoopbackStreamRule) {
  EXPECT_EQ(VLCArguments(url(), 0),
            (std::vector<std::string>{"--play-and-exit", "--no-one-instance", "--no-video-title-show",
                                      "--no-media-library", "--no-playlist-enqueue", "--no-qt-recentplay",
                                      "--qt-continue=0", "--start-time=0.000", url()}));
  EXPECT_EQ(VLCArguments(url(), 2500)[7], "--start-time=2.500");
  // One day and one millisecond: 86400001 / 1000.0 keeps its last digit as a double, where a float
  // would lose it.
  EXPECT_EQ(VLCArguments(url(), 86'400'001)[7], "--start-time=86400.001");

  const std::string upper(64, 'F');
  for (const std::string& ok : {"http://127.0.0.1:1/play/" + kToken, "http://127.0.0.1/play/" + upper}) {
    EXPECT_TRUE(validateLoopbackStream(ok).ok()) << ok;
  }
  // Each entry departs from a valid URL in one respect. The one with 31 letters, a slash and 32
  // letters has the right length, 31 + 1 + 32 = 64, so only the digit check can refuse it.
  const std::string refused[] = {
      "https://127.0.0.1:1/play/" + kToken,
      "http://localhost:1/play/" + kToken,
      "http://127.0.0.2:1/play/" + kToken,
      "http://[::1]:1/play/" + kToken,
      "http://u@127.0.0.1:1/play/" + kToken,
      "http://127.0.0.1:1/play/" + kToken + "?",
      "http://127.0.0.1:1/play/" + kToken + "?a=1",
      "http://127.0.0.1:1/play/" + kToken + "#f",
      "http://127.0.0.1:1/play/" + std::string(63, 'a'),
      "http://127.0.0.1:1/play/" + std::string(65, 'a'),
      "http://127.0.0.1:1/play/" + std::string(31, 'a') + "/" + std::string(32, 'a'),
      "http://127.0.0.1:1/play/" + std::string(63, 'a') + "g",
      "http://127.0.0.1:1/other/" + kToken,
      "http://127.0.0.1:x/play/" + kToken,
  };
  for (const std::string& bad : refused) EXPECT_EQ(validateLoopbackStream(bad).error(), ErrSecureStreamInvalid) << bad;
}

TEST_F(ProviderTest, DiscoveryFindsAndFingerprintsTheExecutable) {
  // The link is found by name and fingerprinted by its target's content.
  VLC found = vlc();
  DiscoverResult d = found.Discover({});
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_TRUE(d.descriptor.Available);
  EXPECT_EQ(d.descriptor.Version, "Detected (version unavailable)");
  EXPECT_EQ(d.descriptor.ExecutableFingerprint.size(), 64u);
  EXPECT_EQ(inspectExecutable(testBinary())->ExecutableFingerprint, d.descriptor.ExecutableFingerprint);

  // A small executable: one changed byte, another fingerprint.
  const std::string copy = (root / "copy").string();
  std::ofstream(copy) << "#!/bin/true\nA";
  fs::permissions(copy, fs::perms::owner_all);
  const std::string before = inspectExecutable(copy)->ExecutableFingerprint;
  // Opening truncates the file, so path, length and permissions stay the same and only the content
  // differs.
  std::ofstream(copy) << "#!/bin/true\nB";
  EXPECT_NE(inspectExecutable(copy)->ExecutableFingerprint, before);
  EXPECT_EQ(inspectExecutable((root / "missing").string()).error(), ErrSecureProviderExecutableInvalid);
  EXPECT_EQ(inspectExecutable(root.string()).error(), ErrSecureProviderExecutableInvalid);

  // A folder named vlc, a file we may not execute, the player without
  // controls, and relative PATH entries are all passed over.
  fs::create_directories(root / "d1" / "vlc");
  fs::create_directories(root / "d2");
  std::ofstream(root / "d2" / "vlc") << "x";
  fs::permissions(root / "d2" / "vlc", fs::perms::owner_read);
  fs::create_directories(root / "d3");
  fs::create_symlink(testBinary(), root / "d3" / "cvlc");
  searchSources none;
  none.hasPath = true;
  none.pathValue = (root / "d1").string() + ":" + (root / "d3").string() + ":bin";
  if (::geteuid() != 0) none.pathValue += ":" + (root / "d2").string();  // root may execute anything with an x bit only
  EXPECT_EQ(discoverVLCExecutable(none).error(), ErrSecureProviderNotDetected);
  // PATH still yields nothing, so the candidates are tried in order: the first is a folder and is
  // refused, the second is taken.
  none.fixedCandidates = {(root / "d1" / "vlc").string(), (root / "bin" / "vlc").string()};
  EXPECT_EQ(*discoverVLCExecutable(none), (root / "bin" / "vlc").string());

  // A failed discovery answers the minimal descriptor and keeps the cache.
  DiscoverResult failed = VLC(searchSources{}).Discover({});
  EXPECT_EQ(failed.err, ErrSecureProviderNotDetected);
  EXPECT_EQ(failed.descriptor, minimalDescriptor());
}

TEST_F(ProviderTest, LaunchPassesNineArgumentsAndTheExactEnvironment) {
  scopedEnv home("HOME", root.c_str());
  scopedEnv lang("LANG", "");
  scopedEnv display("DISPLAY", ":7");
  // Set after this process has started, so its own loader takes no notice; the loop below checks
  // that it is not passed on to the player.
  scopedEnv preload("LD_PRELOAD", "/nonexistent.so");
  mode("record");
  VLC player = vlc();
  auto launched = player.Launch({}, url(), 1500);
  ASSERT_TRUE(launched.ok()) << launched.error().Text();
  EXPECT_GT((*launched)->PID(), 0);
  // The files are read only after the exit, when the player has finished writing them.
  EXPECT_TRUE((*launched)->Wait().ok());
  EXPECT_EQ(readLines((root / "fake-vlc.args").string()), VLCArguments(url(), 1500));
  const std::vector<std::string> env = readLines((root / "fake-vlc.env").string());
  EXPECT_EQ(env, providerEnvironment((root / "bin").string()));
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.front(), "PATH=" + (root / "bin").string() + ":/usr/bin:/bin");
  EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:7"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + root.string()), env.end());
  for (const std::string& e : env) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_NE(e.rfind("LANG=", 0), 0u) << "an empty value is left out";
    EXPECT_NE(e.rfind("LD_PRELOAD=", 0), 0u);
  }

  EXPECT_EQ(player.Launch({}, "http://127.0.0.1:9/play/short", 0).error(), ErrSecureStreamInvalid);
  auto [ended, cancel] = base::WithCancel({});
  cancel();
  EXPECT_EQ(player.Launch(ended, url(), 0).error(), base::ErrCanceled);
}

TEST_F(ProviderTest, StopWaitAndTheSharedResult) {
  scopedEnv home("HOME", root.c_str());
  VLC player = vlc();

  // A launch whose context ends afterwards leaves the player running.
  mode("sleep");
  auto [launchCtx, cancel] = base::WithCancel({});
  auto sleeper = player.Launch(launchCtx, url(), 0);
  ASSERT_TRUE(sleeper.ok());
  cancel();
  // Leaves time for a kill tied to the launch context, if there were one, to take effect.
  std::this_thread::sleep_for(200ms);
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(::kill((*sleeper)->PID(), 0), 0);
  auto [bounded, cancelBound] = base::WithTimeout({}, 4s);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE((*sleeper)->Stop(bounded).ok());
  cancelBound();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  EXPECT_FALSE((*sleeper)->Wait().ok());  // killed: not a success
  // The child is reaped by now, so no signal is sent, and the finished waiter lets Stop return at
  // once.
  EXPECT_TRUE((*sleeper)->Stop({}).ok());  // finished already

  // Concurrent waits share one result.
  mode("exit 3");
  auto failing = player.Launch({}, url(), 0);
  ASSERT_TRUE(failing.ok());
  // launch::async forces two threads; deferred tasks would run only at get(), one after the other.
  auto w1 = std::async(std::launch::async, [&] { return (*failing)->Wait(); });
  auto w2 = std::async(std::launch::async, [&] { return (*failing)->Wait(); });
  base::Status r1 = w1.get();
  base::Status r2 = w2.get();
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), r2.error());
  EXPECT_EQ(r1.error().Text(), "exit status 3");
  // Wait has reaped the child without Stop, so Stop starts its waiter only now, and that gets the
  // stored result without blocking.
  EXPECT_TRUE((*failing)->Stop({}).ok());

  // A stop whose context has ended already still kills the child.
  mode("sleep");
  auto another = player.Launch({}, url(), 0);
  ASSERT_TRUE(another.ok());
  auto [gone, cancelGone] = base::WithCancel({});
  cancelGone();
  // The kill comes before the context is looked at, so the child dies although Stop answers with
  // the cancellation.
  EXPECT_EQ((*another)->Stop(gone).error(), base::ErrCanceled);
  EXPECT_EQ((*another)->Wait().error().Text(), "signal: killed");

  // Pid 0 must be turned away before any signal: negated it is still 0, and kill(0) would address
  // the test's own process group.
  EXPECT_EQ(ownedProcess(0).Wait().error(), ErrSecureProviderExecutableInvalid);
  EXPECT_TRUE(ownedProcess(0).Stop({}).ok());
}

}  // namespace
}  // namespace zelvane::provider
