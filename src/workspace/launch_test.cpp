/*
 * Runs the launcher on real shell scripts in a temporary folder made for each test, and Reveal on
 * lambdas in place of the desktop. Scripts and tests talk through files: a script records what it
 * saw or loops until a file called go exists, and the test polls for the outcome with a deadline.
 * The test therefore decides when a player may exit, and the checks made before that do not depend
 * on timing.
 */
#include "workspace/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelvane::workspace {
namespace {

namespace fs = std::filesystem;

class LaunchTest : public testing::Test {
protected:
  void SetUp() override {
    root = fs::path(testing::TempDir()) / ("launch-" + std::to_string(::getpid()) + "-" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left; a stale go file would
    // release a script at once.
    fs::remove_all(root);
    fs::create_directories(root / "bin");
  }
  void TearDown() override { fs::remove_all(root); }
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const fs::path p = root / "bin" / name;
    // The unnamed stream closes at the end of this statement, which flushes the text and drops the
    // write handle; Linux refuses to execute a file still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits up to five seconds for a condition.
  template <class F>
  static bool eventually(F f) {
    // The condition is tried before the first sleep, so one that already holds costs no wait.
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  fs::path root;
};

TEST_F(LaunchTest, RefusesAnythingButAnExecutableFileAndAbsoluteFiles) {
  const std::string ok = script("player", "exit 0\n");
  const std::string plain = script("notes", "exit 0\n", 0644);
  // Never created on disk; the launches that succeed below also name absent media, so only the
  // form of these paths matters.
  const std::string file = (root / "a.mkv").string();
  Launcher l;
  struct row {
    std::string name, exe;
    std::vector<std::string> files;
  };
  // Each row spoils one argument and keeps the other acceptable, so a refusal can't come from the
  // wrong one.
  for (const row& r : std::vector<row>{{"empty path", "", {file}},
                                       {"relative path", "bin/player", {file}},
                                       {"folder", (root / "bin").string(), {file}},
                                       {"missing", (root / "bin/none").string(), {file}},
                                       {"not executable", plain, {file}},
                                       {"no files", ok, {}},
                                       {"relative file", ok, {"a.mkv"}}}) {
    EXPECT_EQ(l.LaunchExternal(r.exe, r.files).error(), ErrInvalidPlayer) << r.name;
  }
  EXPECT_EQ(l.Running(), 0u);
}

TEST_F(LaunchTest, ScriptGetsItsArgumentsInOrderAndOnlyItsEnvironmentWithoutAWaitAndIsReaped) {
  const fs::path out = root / "argv";
  const fs::path env = root / "env";
  const fs::path go = root / "go";
  // The recorder blocks until the test lets it go, so a launch that
  // waited would never return.
  const std::string player = script("recorder", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + out.string() +
                                                    "\nenv > " + env.string() + "\nwhile [ ! -e " + go.string() +
                                                    " ]; do sleep 0.05; done\n");
  ::setenv("ZELVANE_NOT_FOR_PLAYERS", "1", 1);
  ::setenv("LC_TIME", "C", 1);
  ::setenv("DISPLAY", ":77", 1);
  Launcher l;
  const std::vector<std::string> files{(root / "b with space.mkv").string(), (root / "a.mkv").string()};
  ASSERT_TRUE(l.LaunchExternal(player, files).ok());
  // Exact without polling, because the script cannot exit before go exists.
  EXPECT_EQ(l.Running(), 1u);
  // The shell creates the file before env writes to it, so existence alone could yield an empty
  // read. The argument list comes from an earlier command and is complete by then.
  ASSERT_TRUE(eventually([&] { return fs::exists(env) && slurp(env).find("PATH=") != std::string::npos; }));
  EXPECT_EQ(slurp(out), files[0] + "\n" + files[1] + "\n");
  const std::string e = slurp(env);
  EXPECT_NE(e.find("PATH=" + (root / "bin").string() + ":/usr/bin:/bin\n"), std::string::npos);
  EXPECT_NE(e.find("LC_TIME=C\n"), std::string::npos);
  EXPECT_NE(e.find("DISPLAY=:77\n"), std::string::npos);
  EXPECT_EQ(e.find("ZELVANE_NOT_FOR_PLAYERS"), std::string::npos);
  std::ofstream(go) << "";
  EXPECT_TRUE(eventually([&] { return l.Running() == 0; }));
  ::unsetenv("ZELVANE_NOT_FOR_PLAYERS");
  ::unsetenv("LC_TIME");
  ::unsetenv("DISPLAY");
}

TEST_F(LaunchTest, ShutdownLeavesAPlayerRunning) {
  const fs::path go = root / "go";
  const fs::path alive = root / "alive";
  const std::string player =
      script("waiter", "while [ ! -e " + go.string() + " ]; do sleep 0.05; done\necho yes > " + alive.string() + "\n");
  {
    Launcher l;
    ASSERT_TRUE(l.LaunchExternal(player, {(root / "a.mkv").string()}).ok());
    l.Shutdown();
    // The same arguments were accepted a moment ago, so this refusal comes from the shutdown
    // alone.
    EXPECT_EQ(l.LaunchExternal(player, {(root / "a.mkv").string()}).error().Text(),
              "workspace: launch external player: file already closed");
  }
  // Written only after the Launcher is destroyed, so the alive file proves that the player
  // outlived it.
  std::ofstream(go) << "";
  EXPECT_TRUE(eventually([&] { return fs::exists(alive); }));
}

TEST_F(LaunchTest, RevealOpensTheFolderURIOrRefuses) {
  const fs::path folder = root / "My Films" / "ü";
  fs::create_directories(folder);
  std::vector<std::string> opened;
  auto opener = [&](const std::string& uri) {
    opened.push_back(uri);
    return base::Status(base::Ok());
  };
  ASSERT_TRUE(Reveal(folder.string() + "/", opener).ok());
  ASSERT_EQ(opened.size(), 1u);
  // The trailing slash is gone, the space becomes %20 and ü its two UTF-8 bytes, C3 BC. The root
  // is compared unescaped, so the temporary path must need no encoding.
  EXPECT_EQ(opened[0], "file://" + root.string() + "/My%20Films/%C3%BC");

  fs::remove_all(folder);
  EXPECT_EQ(Reveal(folder.string(), opener).error(), ErrWorkspaceUnavailable);
  // Still one: the missing folder was refused before the opener was called.
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(Reveal("relative", opener).error().Text(), "workspace: resolve reveal path: path is not absolute");
  EXPECT_EQ(Reveal(root.string(), nullptr).error().Text(), "workspace: reveal folder: no folder opener");
  EXPECT_EQ(Reveal(root.string(), [](const std::string&) { return base::Status(base::NewError("busy")); }).error().Text(),
            "workspace: reveal folder: busy");
}

}  // namespace
}  // namespace zelvane::workspace
