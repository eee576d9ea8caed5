// The shell's long runs killed outright: a folder protection and a queued
// restore, each ended with SIGKILL in a child process part-way through, then
// carried to their end by the next start and unlock. Every original is
// checked by its SHA-256: none lost, none protected twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/testing/fake_window_host.h"
#include "base/bytes.h"
#include "catalogue/catalogue.h"
#include "crypto/crypto.h"
#include "library/test_support.h"

namespace zelvane::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFiles[] = {"Beach.mp4", "Harbour.mp4", "Summer/Waves.m4a", "Summer/Gulls.m4a"};

std::string sha256Hex(base::ByteView b) { return base::HexEncode(crypto::Sha256(b)); }

// One App over a data folder, driven through the dispatch as the page does.
struct shell {
  explicit shell(const std::string& dataDir) {
    AppOptions o;
    o.dataDir = dataDir;
    o.service = library::testServiceOptions();
    o.watchSession = false;
    o.warmUpHostService = false;
    app = std::make_unique<App>(host, std::move(o));
  }
  ~shell() {
    if (started) app->shutdown(base::Context());
  }
  void start() {
    app->startup(base::Context());
    started = true;
  }
  nlohmann::json call(std::string_view method, const nlohmann::json& args) {
    std::string text = nlohmann::json{{"method", method}, {"args", args}}.dump();
    return nlohmann::json::parse(app->invokeLocalisedAction(text));
  }
  testing::FakeWindowHost host;
  std::unique_ptr<App> app;
  bool started = false;
};

// The child's side: ZELVANE_SHELL_CHILD_DATA names the data folder, _RUN
// what to start ("protect:<folder>" or "restore:<root id>") and _KILL_AT the
// progress event at which the process ends itself with SIGKILL.
TEST(ShellCrashChild, Run) {
  const char* data = std::getenv("ZELVANE_SHELL_CHILD_DATA");
  const char* run = std::getenv("ZELVANE_SHELL_CHILD_RUN");
  const char* killAt = std::getenv("ZELVANE_SHELL_CHILD_KILL_AT");
  if (!data || !run || !killAt) GTEST_SKIP() << "runs only as the child of a crash test";
  const std::string what = run;
  const std::string kind = what.substr(0, what.find(':')), arg = what.substr(what.find(':') + 1);
  const std::string event = kind == "protect" ? "import-progress" : "restore-progress";
  const int limit = std::stoi(killAt);
  shell sh(data);
  std::atomic<int> seen{0};
  sh.host.onEmit = [&](std::string_view name) {
    if (name == event && ++seen >= limit) ::kill(::getpid(), SIGKILL);
  };
  sh.start();
  if (sh.call("Unlock", nlohmann::json::array({library::kTestPassword})).contains("error")) ::_exit(11);
  library::ServiceTestAccess::setStableDelay(*sh.app->service(), std::chrono::milliseconds(20));
  if (kind == "protect") {
    (void)sh.call("ProtectFolder", nlohmann::json::array({arg, "secure"}));
  } else {
    if (sh.call("QueueRestoreFolder", nlohmann::json::array({arg})).contains("error")) ::_exit(12);
    // The queue's worker runs the restore; the kill ends this wait.
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  ::_exit(3);  // the kill point was never reached
}

class ShellCrashTest : public ::testing::Test {
protected:
  void SetUp() override {
    ffmpeg = library::findProgram("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed; the runs need real media";
    folder = dir.file("Keepsakes");
    fs::create_directories(folder + "/Summer");
    // Files large enough that a restore reports progress within each one.
    int n = 0;
    for (const std::string f : kFiles) {
      const bool video = f.ends_with(".mp4");
      ++n;  // each file its own content, so digests tell them apart
      std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i"};
      if (video) {
        args.insert(args.end(), {"testsrc=size=320x240:rate=25:duration=" + std::to_string(3 + n), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                 "-g", "1", "-qp", "0"});
      } else {
        args.insert(args.end(), {"sine=frequency=" + std::to_string(400 + 100 * n) + ":duration=4", "-c:a", "aac"});
      }
      args.push_back(folder + "/" + f);
      ASSERT_EQ(library::runProgram(ffmpeg, args), 0) << f;
      originals[f] = sha256Hex(library::readAll(folder + "/" + f));
    }
    shell sh(dataDir());
    sh.start();
    auto created = sh.call("CreateProfile", nlohmann::json::array({library::kTestPassword, dir.file("r.zlvrecovery")}));
    ASSERT_FALSE(created.contains("error")) << created.dump();
  }
  std::string dataDir() { return dir.file("data"); }

  int runChild(const std::string& run, int killAt) {
    return library::runTestChild("ShellCrashChild.Run",
                                 {"ZELVANE_SHELL_CHILD_DATA=" + dataDir(), "ZELVANE_SHELL_CHILD_RUN=" + run,
                                  "ZELVANE_SHELL_CHILD_KILL_AT=" + std::to_string(killAt)},
                                 std::chrono::seconds(120));
  }
  // Each asset's plaintext digest, counted: a file protected twice shows up
  // as a count of two.
  std::map<std::string, int> protectedDigests(shell& sh) {
    std::map<std::string, int> out;
    auto svc = sh.app->service();
    auto assets = library::ServiceTestAccess::catalogue(*svc)->ListAssets(base::Context());
    EXPECT_TRUE(assets.ok());
    if (!assets.ok()) return out;
    for (const auto& a : *assets) {
      if (a.State != catalogue::kAssetEncrypted) continue;
      ++out[sha256Hex(library::readAssetPlaintext(*svc, a.ID))];
    }
    return out;
  }
  nlohmann::json openTasks(shell& sh) {
    auto tasks = sh.call("ListOperationTasks", nlohmann::json::array());
    EXPECT_FALSE(tasks.contains("error")) << tasks.dump();
    return tasks["value"].is_null() ? nlohmann::json::array() : tasks["value"];
  }
  // Every original is on disk with its own bytes.
  void expectOriginalsBack() {
    for (const auto& [f, digest] : originals) {
      ASSERT_TRUE(fs::exists(folder + "/" + f)) << f;
      EXPECT_EQ(sha256Hex(library::readAll(folder + "/" + f)), digest) << f;
    }
  }

  library::TempFolder dir;
  std::string ffmpeg, folder;
  std::map<std::string, std::string> originals;
};

TEST_F(ShellCrashTest, KilledProtectionIsPausedAndResumedAndKilledRestoreIsFinishedByTheWorker) {
  // A protection killed part-way: the next unlock leaves its task paused,
  // and resuming it protects each file once.
  ASSERT_TRUE(WIFSIGNALED(runChild("protect:" + folder, 3)));
  std::string rootID;
  {
    shell sh(dataDir());
    sh.start();
    ASSERT_FALSE(sh.call("Unlock", nlohmann::json::array({library::kTestPassword})).contains("error"));
    library::ServiceTestAccess::setStableDelay(*sh.app->service(), std::chrono::milliseconds(20));
    // Nothing is lost at the kill point: each file is either still the
    // original or protected.
    auto held = protectedDigests(sh);
    for (const auto& [f, digest] : originals) {
      const bool onDisk =
          fs::exists(folder + "/" + f) && sha256Hex(library::readAll(folder + "/" + f)) == digest;
      EXPECT_TRUE(onDisk || held.count(digest)) << f;
    }
    auto tasks = openTasks(sh);
    ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
    EXPECT_EQ(tasks[0]["kind"], "protect_folder");
    EXPECT_EQ(tasks[0]["state"], "paused");
    auto resumed = sh.call("ResumeOperation", nlohmann::json::array({tasks[0]["id"]}));
    ASSERT_FALSE(resumed.contains("error")) << resumed.dump();
    EXPECT_TRUE(openTasks(sh).empty());
    held = protectedDigests(sh);
    for (const auto& [f, digest] : originals) {
      EXPECT_EQ(held[digest], 1) << f << " protected once";
      EXPECT_FALSE(fs::exists(folder + "/" + f)) << f << " retired";
    }
    EXPECT_EQ(held.size(), originals.size());
    auto roots = sh.call("ListLibraryFolders", nlohmann::json::array());
    ASSERT_EQ(roots["value"].size(), 1u) << roots.dump();
    rootID = roots["value"][0]["id"];
  }

  // A queued restore killed part-way: the worker takes it up again after
  // the next unlock and brings every file back.
  ASSERT_TRUE(WIFSIGNALED(runChild("restore:" + rootID, 2)));
  {
    shell sh(dataDir());
    sh.start();
    ASSERT_FALSE(sh.call("Unlock", nlohmann::json::array({library::kTestPassword})).contains("error"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!openTasks(sh).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(openTasks(sh).empty()) << openTasks(sh).dump();
    expectOriginalsBack();
    EXPECT_TRUE(protectedDigests(sh).empty());
    // The queue's closing record is the completed one.
    auto closing = sh.host.payloads("restore-progress");
    ASSERT_FALSE(closing.empty());
    EXPECT_EQ(nlohmann::json::parse(closing.back())["detail"],
              "Restore complete; this folder was removed from the protected library")
        << closing.back();
  }
}

}  // namespace
}  // namespace zelvane::app
