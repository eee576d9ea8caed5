// The command-line words and the web view's private data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/entry.h"
#include "library/test_support.h"

namespace zelvane::app {
namespace {

// Records the entry point that ran and its arguments.
struct Recording : ServiceEntryPoints {
  // Stays empty unless an entry point runs, which the table of cases reads as "not handled".
  std::string ran;
  // Left at its default it is no error, so a recorded helper counts as having succeeded.
  base::Error answer;
  base::Error RunWindowsService(const std::string& d) override { return note("service " + d); }
  base::Error RunInstallHelper(const std::string& d, const std::string& sid, const std::string& op,
                               const std::vector<std::string>& roots) override {
    return note("install " + d + "|" + sid + "|" + op + "|" + join(roots));
  }
  base::Error RunUpdateHelper(const std::string& d, const std::string& op, bool restart,
                              const std::string& mode) override {
    return note("update " + d + "|" + op + "|" + (restart ? "restart" : "no") + "|" + mode);
  }
  base::Error RunModeHelper(const std::string& d, const std::string& op, const std::string& mode) override {
    return note("mode " + d + "|" + op + "|" + mode);
  }
  base::Error RunLibraryAccessHelper(const std::string& d, const std::string& op,
                                     const std::vector<std::string>& roots) override {
    return note("access " + d + "|" + op + "|" + join(roots));
  }
  base::Error RunRemoveHelper(const std::string& d) override { return note("remove " + d); }
  // The overrides all end here. A later call overwrites ran, so it holds the last entry point that
  // ran and not a list.
  base::Error note(std::string s) {
    ran = std::move(s);
    return answer;
  }
  // The brackets show where one root ends and keep its blanks visible: " /r1 " and "/r2" give "[
  // /r1 ][/r2]", and an empty list gives "".
  static std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += "[" + s + "]";
    return out;
  }
};

// Runs word lists through runPlatformCommand against a recorder, then two through RunEntry for the
// exit code.
TEST(Entry, Words) {
  struct Case {
    std::vector<std::string> words;
    std::string ran;  // "" when not handled
  };
  // The rows fix how values are read. The data folder is trimmed (" /d " gives "/d") while library
  // roots keep their blanks. The first "--data-dir" wins over a second. The word after a name is
  // taken whatever it is, so "--data-dir" followed by "--owner-sid" gives the folder
  // "--owner-sid"; a name at the end of the list gives "", or no root at all. Service words match
  // in their exact letter case and only as the first word.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"--SERVICE"}, ""},
      {{"--service-mode", "OFF"}, ""},
      {{"/home/u/film.mkv"}, ""},
      {{"--service", "--data-dir", " /d "}, "service /d"},
      {{"--service", "--data-dir"}, "service "},
      {{"--service", "--data-dir", "--owner-sid", "S-1"}, "service --owner-sid"},
      {{"--service", "--data-dir", "/a", "--data-dir", "/b"}, "service /a"},
      {{"--service-install", "--service-library-root", " /r1 ", "--service-library-root", "/r2", "--owner-sid", "S",
        "--service-operation-id", "op"},
       "install |S|op|[ /r1 ][/r2]"},
      {{"--service-install", "--service-library-root"}, "install |||"},
      {{"--service-update", "--service-mode", "ALWAYS_ON", "--restart-automatic"}, "update ||restart|ALWAYS_ON"},
      {{"--service-update"}, "update ||no|"},
      {{"--service-apply-mode", "--service-mode", "OFF"}, "mode ||OFF"},
      {{"--service-grant-library-access", "--service-library-root", "/r"}, "access ||[/r]"},
      {{"--service-remove", "--data-dir", "/d"}, "remove /d"},
  };
  for (const auto& c : cases) {
    // A new recorder for each row, so that a call recorded by an earlier row cannot pass for this
    // one.
    Recording rec;
    auto got = runPlatformCommand(c.words, rec);
    EXPECT_EQ(got.handled, !c.ran.empty()) << c.ran;
    EXPECT_EQ(rec.ran, c.ran);
    EXPECT_FALSE(got.err);
  }
  // A helper that fails exits with 1 and says why: here the remove
  // helper without a data folder to read its grants from.
  ServiceEntryPoints real;
  ::testing::internal::CaptureStderr();
  // The desktop callback would return 5, so 1 can only come from the failed helper.
  EXPECT_EQ(RunEntry({"--service-remove"}, real, [](const std::string&) { return 5; }), 1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::StartsWith("Error: background service: load managed access manifest: "));
  Recording ok;
  // Again 0 and not 5: a handled word ends the run without opening the desktop.
  EXPECT_EQ(RunEntry({"--service"}, ok, [](const std::string&) { return 5; }), 0);
}

// The tests point XDG_CACHE_HOME at a temporary folder. The environment belongs to the whole
// process, so the fixture puts the former value back for the tests that follow.
class WebViewFolderTest : public ::testing::Test {
protected:
  // The value is copied because a later setenv may invalidate the pointer getenv returned. hadOld
  // keeps a variable that was unset apart from one that was set but empty.
  void SetUp() override {
    const char* old = std::getenv("XDG_CACHE_HOME");
    saved = old ? old : "";
    hadOld = old != nullptr;
  }
  void TearDown() override {
    if (hadOld) ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
  }
  library::TempFolder dir;
  std::string saved;
  bool hadOld = false;
};

TEST_F(WebViewFolderTest, EmptiedAndRecreatedWithoutFollowingLinks) {
  namespace fs = std::filesystem;
  ::setenv("XDG_CACHE_HOME", dir.file("cache").c_str(), 1);
  auto first = resetTransientWebViewData();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, dir.file("cache/Zelvane/QUARN1/webview-session"));
  // The mask compares the nine permission bits only; owner_all is 0700.
  EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directories(dir.file("outside"));
  std::ofstream(dir.file("outside/keep")) << "x";
  std::ofstream(*first + "/cookies") << "x";
  // The second reset finds a plain file and a link to clear. Had it followed the link,
  // "outside/keep" would be gone.
  fs::create_directory_symlink(dir.file("outside"), *first + "/link");
  ASSERT_TRUE(resetTransientWebViewData().ok());
  EXPECT_TRUE(fs::is_empty(*first));
  EXPECT_TRUE(fs::exists(dir.file("outside/keep")));
}

TEST_F(WebViewFolderTest, ACacheFolderThatIsAFileEndsTheStart) {
  std::ofstream(dir.file("cache")) << "x";
  ::setenv("XDG_CACHE_HOME", dir.file("cache").c_str(), 1);
  auto reset = resetTransientWebViewData();
  ASSERT_FALSE(reset.ok());
  // The folder cannot be cleared: a path component is not a folder.
  EXPECT_EQ(reset.error().Text().rfind("clear prior WebView session: ", 0), 0u) << reset.error().Text();
  ServiceEntryPoints none;
  // Turns true only if the desktop callback runs, which a failed preparation must prevent.
  bool opened = false;
  std::string shown;
  ::testing::internal::CaptureStderr();
  int code = RunEntry(
      {}, none,
      [&](const std::string&) {
        opened = true;
        return 0;
      },
      [&](const std::string& title, const std::string& text) {
        shown = title + " " + text;
        return true;
      });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(opened);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The rest of the message depends on the system and is left open.
  EXPECT_EQ(err.rfind("Error: Unable to prepare private WebView session: clear prior WebView session: ", 0), 0u)
      << err;
  // The dialog gets the same title and error without the "Error: " that standard error carries.
  EXPECT_EQ(shown.rfind("Unable to prepare private WebView session: clear prior WebView session: ", 0), 0u) << shown;
}

// A data folder that cannot be opened ends the start with a message, on
// standard error and in a dialog where one can be shown, and exit code 1;
// without a display the message still reaches standard error.
TEST_F(WebViewFolderTest, ADataFolderThatCannotBeOpenedEndsTheStartWithAMessage) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string savedData = old ? old : "";
  const bool hadData = old != nullptr;
  std::filesystem::create_directories(dir.file("share"));
  std::ofstream(dir.file("share/Zelvane")) << "x";  // where the data folder's parent should be
  ::setenv("XDG_DATA_HOME", dir.file("share").c_str(), 1);
  // The dialog's answer must change neither the exit code nor the text on standard error.
  for (bool display : {true, false}) {
    std::string shown;
    ::testing::internal::CaptureStderr();
    DesktopDataFolder got = OpenDesktopDataFolder([&](const std::string& title, const std::string& text) {
      // Recorded before the answer is given, so shown is filled in the round without a display
      // too.
      shown = title + " " + text;
      return display;
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.exitCode, 1);
    EXPECT_FALSE(got.lock.held());
    EXPECT_EQ(err.rfind("Error: Zelvane cannot open its data folder. ", 0), 0u) << err;
    // The message has to name the path in the way, so that the person can find it.
    EXPECT_NE(err.find(dir.file("share/Zelvane")), std::string::npos) << err;
    EXPECT_EQ(shown.rfind("Zelvane cannot open its data folder. ", 0), 0u) << shown;
  }
  // A folder that opens is locked, and a second start on it is told so.
  ::setenv("XDG_DATA_HOME", dir.file("share2").c_str(), 1);
  // An empty dialog function is allowed. first stays in scope to the end of the test, so its lock
  // is still held when the second start tries the same folder.
  DesktopDataFolder first = OpenDesktopDataFolder({});
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_TRUE(first.lock.held());
  EXPECT_EQ(first.path, dir.file("share2/Zelvane/QUARN1"));
  ::testing::internal::CaptureStderr();
  DesktopDataFolder second = OpenDesktopDataFolder({});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(err.rfind("Error: Zelvane is already open. ", 0), 0u) << err;
  // TearDown restores XDG_CACHE_HOME only, so this variable is put back here. The checks above are
  // EXPECTs, which do not leave the function when they fail.
  if (hadData) ::setenv("XDG_DATA_HOME", savedData.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace zelvane::app
