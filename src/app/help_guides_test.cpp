/*
 * Checks the guides' HTML as plain text, then writes and opens guides in temporary folders and
 * reads the results back from disk. Lambdas stand in for the browser and the mail program, so
 * nothing is launched, and what they record shows whether and with what they were called. The
 * tests share no state: each one that writes makes its own TempDir. File names and error texts are
 * compared literally, so renaming a guide's file or rewording an error in help_guides.cpp means
 * changing them here too.
 */
#include "app/help_guides.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "platform/testutil/tempdir.h"

namespace zelvane::app {
namespace {

// A file that cannot be opened reads as an empty string, which fails the comparisons below, as
// each expects some text.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(HelpGuides, EachGuideStandsAlone) {
  for (const char* name : {"setup", "android", "quest"}) {
    const helpGuide* g = findHelpGuide(name);
    // ASSERT leaves the whole test here, so a missing guide is reported instead of being read
    // through a null pointer.
    ASSERT_NE(g, nullptr) << name;
    const std::string html = g->content;
    // Searching backwards from position 0 can match at the very start only, so this is a
    // starts-with check; the same form is used for the targets and error texts below.
    EXPECT_EQ(html.rfind("<!doctype html>", 0), 0u) << name;
    // No reference leaves the page: every src and href is a data: URL or
    // a fragment, and no stylesheet or script is fetched.
    const std::regex ref(R"re((src|href)\s*=\s*"([^"]*)")re");
    // Group 2 is the text between the quotes: for src="data:image/svg+xml;base64,..." it begins at
    // data: and passes. An address written as ordinary text is not an attribute and is not looked
    // at. The iterator points into html, which therefore has to be a named string that outlives
    // the loop.
    for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[2];
      EXPECT_TRUE(target.rfind("data:", 0) == 0 || target.rfind("#", 0) == 0) << name << ": " << target;
    }
    EXPECT_EQ(html.find("<script"), std::string::npos) << name;
    EXPECT_EQ(html.find("<link"), std::string::npos) << name;
    // A style could load a font or background picture this way without any src or href for the
    // pattern above to find.
    EXPECT_EQ(html.find("url("), std::string::npos) << name;
    // The search is case-sensitive, so the guides may still speak of the Zelvane window.
    EXPECT_EQ(html.find("Windows"), std::string::npos) << name << " describes this Linux build";
  }
  // Each guide tells how a device gets to the library as the build has it:
  // the browser client at the server's address, and what pairing is.
  for (const char* guide : {kSetupGuide, kAndroidGuide, kQuestGuide}) {
    const std::string html(guide);
    EXPECT_EQ(html.find("not available yet"), std::string::npos);
    // The find needs the phrase unbroken on one line of the guide's source.
    EXPECT_NE(html.find("https://192.168.1.20:43721"), std::string::npos);
    EXPECT_NE(html.find("Is this your Zelvane server?"), std::string::npos);
    EXPECT_NE(html.find("Devices asking to pair"), std::string::npos);
  }
  // Names differing in case or by a trailing space are not normalised, so both lookups come back
  // null.
  EXPECT_EQ(findHelpGuide("Setup"), nullptr);
  EXPECT_EQ(findHelpGuide("setup "), nullptr);
}

TEST(HelpGuides, WrittenPrivatelyAndRewrittenEachTime) {
  platform::testutil::TempDir dir;
  // None of the three levels exists yet, so the call has to create the parents as well; the mode
  // is checked on the last one.
  const std::string folder = dir / "cache/Zelvane/help";
  auto path = materialiseHelpGuide("setup", folder);
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, folder + "/Zelvane_Setup_and_User_Guide.html");
  EXPECT_EQ(readAll(*path), kSetupGuide);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes it
  // before the next request. The six added bytes test the truncation: without it the guide would
  // be written over its own identical text and "damage" would remain at the end.
  std::ofstream(*path, std::ios::binary | std::ios::app) << "damage";
  ASSERT_TRUE(materialiseHelpGuide("setup", folder).ok());
  EXPECT_EQ(readAll(*path), kSetupGuide) << "a damaged guide is repaired by the next request";

  auto unknown = materialiseHelpGuide("Setup", folder);
  ASSERT_FALSE(unknown.ok());
  // The lookup fails before any folder work, so the text lacks the "could not be prepared" wording
  // of later failures.
  EXPECT_EQ(unknown.error().Text(), "unknown help guide: Setup");
}

TEST(HelpGuides, APlantedLinkIsNotFollowed) {
  platform::testutil::TempDir dir;
  const std::string folder = dir / "help";
  // Made by hand so that the link can be in place before the first request; materialiseHelpGuide
  // then meets a folder that exists.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::ofstream(dir / "victim") << "keep";
  // The link's name has to equal the quest entry's fileName in kGuides; under another name the
  // guide would be written beside it and the call would succeed.
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (folder + "/Zelvane-Quest-Installation-Guide.html").c_str()), 0);
  auto r = materialiseHelpGuide("quest", folder);
  ASSERT_FALSE(r.ok());
  // Just the beginning is compared, because the rest carries the temporary path and the system's
  // own error.
  EXPECT_EQ(r.error().Text().rfind("guide quest could not be prepared: ", 0), 0u) << r.error().Text();
  // Had the link been followed, the open would have emptied this file even before the first write.
  EXPECT_EQ(readAll(dir / "victim"), "keep");
  // A folder in the guide's place is refused the same way.
  ASSERT_EQ(::mkdir((folder + "/Zelvane-Android-Installation-Guide.html").c_str(), 0700), 0);
  // Opening a directory for writing fails in open itself, so the regular-file check is not
  // reached.
  EXPECT_FALSE(materialiseHelpGuide("android", folder).ok());
}

TEST(HelpGuides, OpenerAndSupportMail) {
  platform::testutil::TempDir dir;
  std::string opened;
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means that the guide was
  // written and opened.
  EXPECT_FALSE(openHelpGuide("android", dir.path(), [&](const std::string& p) {
    opened = p;
    return base::Error();
  }));
  EXPECT_EQ(opened, dir / "Zelvane-Android-Installation-Guide.html");
  const base::Error err =
      openHelpGuide("setup", dir.path(), [](const std::string&) { return base::NewError("no browser"); });
  // The guide is written successfully first, so the message says "opened", not "prepared", and
  // ends with the opener's own words.
  EXPECT_EQ(err.Text(), "guide setup could not be opened: no browser");

  std::string uri;
  // The opener reports a failure on purpose, to show that openSupportEmail drops it, unlike
  // openHelpGuide above.
  const base::Error mail = openSupportEmail([&](const std::string& u) {
    uri = u;
    return base::NewError("no mail program");
  });
  // The build setting decides which branch runs, so one build exercises one of them.
  if (supportEmailAddress().empty()) {
    EXPECT_EQ(mail, ErrNoSupportAddress);
    // An empty uri shows that the opener was not called at all.
    EXPECT_TRUE(uri.empty());
  } else {
    EXPECT_FALSE(mail) << "the host's answer is not the call's";
    EXPECT_EQ(uri, "mailto:" + std::string(supportEmailAddress()));
  }
}

}  // namespace
}  // namespace zelvane::app
