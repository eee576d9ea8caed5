// The folder browser's listings and the check of a selection of folders.
#include "app/folder_browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "library/test_support.h"

namespace zelvane::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::vector<std::string> names(const std::vector<FolderTreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Name);
  return out;
}

TEST(FolderBrowser, ListsOwnSubfoldersSortedByLowerCasedName) {
  library::TempFolder dir;
  for (const char* d : {"beta", "Alpha", "gamma", ".hidden", "Éclair"}) fs::create_directory(dir.file(d));
  std::ofstream(dir.file("file.mp4")) << "x";
  fs::create_directory_symlink(dir.file("beta"), dir.file("link-to-beta"));
  ::mkfifo(dir.file("fifo").c_str(), 0600);

  auto listed = ListFolderTree("  " + dir.file("") + "  ");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  // Hidden folders are listed; links, files and FIFOs are not. "é" sorts
  // after the ASCII letters once lower-cased, as bytes.
  EXPECT_THAT(names(*listed), ElementsAre(".hidden", "Alpha", "beta", "gamma", "Éclair"));
  EXPECT_EQ((*listed)[1].Path, dir.file("Alpha"));
  nlohmann::ordered_json j = (*listed)[1];
  EXPECT_EQ(j.dump(), R"({"path":")" + dir.file("Alpha") + R"(","name":"Alpha","expandable":true})");

  auto empty = ListFolderTree(dir.file("Alpha"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(ListFolderTree(dir.file("file.mp4")).ok());
  EXPECT_FALSE(ListFolderTree(dir.file("missing")).ok());
  // A path with ".." is cleaned before it is listed and joined.
  auto cleaned = ListFolderTree(dir.file("Alpha/../beta/.."));
  ASSERT_TRUE(cleaned.ok());
  EXPECT_EQ(cleaned->front().Path, dir.file(".hidden"));
}

TEST(FolderBrowser, StartingFoldersAreTheRootHomeAndMountedDisks) {
  library::TempFolder dir;
  // The fixture's mount table names folders that exist only where the test
  // runs as root; the ones that do not exist are left out like a missing drive.
  std::string table =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 8:17 / /media/usb\\040stick rw - vfat /dev/sdb1 rw\n"
      "31 22 0:40 / /mnt/nas rw - nfs4 server:/share rw\n"
      "32 22 0:41 / /run/user/0 rw - tmpfs tmpfs rw\n"
      "33 22 8:33 / /srv/data rw - ext4 /dev/sdc1 rw\n";
  auto nodes = ListStartingFolders(table, dir.file("") + "/");
  ASSERT_GE(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Path, "/");
  EXPECT_EQ(nodes[0].Name, "/");
  EXPECT_EQ(nodes[1].Path + "/", dir.file(""));
  for (const auto& n : nodes) {
    EXPECT_NE(n.Path, "/mnt/nas");  // a network mount is never probed
    EXPECT_NE(n.Path, "/run/user/0");
    EXPECT_NE(n.Path, "/srv/data");
  }
  EXPECT_EQ(ListStartingFolders("", "").size(), 1u);
}

TEST(FolderBrowser, SelectionValidation) {
  library::TempFolder dir;
  for (const char* d : {"Media", "Media/Films", "media", "Other", "Inside", "Inside/Deep"}) fs::create_directories(dir.file(d));
  std::ofstream(dir.file("file.mp4")) << "x";
  fs::create_directory_symlink(dir.file("Other"), dir.file("link"));
  std::string media = dir.file("Media");
  std::string root = dir.file("");
  root.pop_back();  // no trailing slash
  auto covering = [&](const std::string& folder) -> std::optional<std::string> {
    if (folder.starts_with(dir.file("Inside"))) return dir.file("Inside");
    return std::nullopt;
  };

  struct Case {
    const char* name;
    std::vector<std::string> given;
    std::string want;  // the verdict's JSON with the folder written as "@"
  };
  const Case cases[] = {
      {"nothing", {}, R"({"roots":[],"rejected":[],"covered":[]})"},
      {"a repeat, the first kept", {media, media + "/", media + "/./"}, R"({"roots":["@/Media"],"rejected":[],"covered":[]})"},
      // Names are case-sensitive here: two folders, both kept.
      {"a case variant is another folder", {media, dir.file("media")},
       R"({"roots":["@/Media","@/media"],"rejected":[],"covered":[]})"},
      {"a nested folder is dropped", {media + "/Films", media}, R"({"roots":["@/Media"],"rejected":[],"covered":[]})"},
      {"a sibling with a shared prefix is not nested", {media, dir.file("Media2"), dir.file("Other")},
       R"({"roots":["@/Media","@/Other"],"rejected":["@/Media2"],"covered":[]})"},
      {"files, missing paths, links and blanks are rejected as given",
       {" " + dir.file("file.mp4") + " ", dir.file("missing"), dir.file("link"), "", "   "},
       R"({"roots":[],"rejected":[" @/file.mp4 ","@/missing","@/link","","   "],"covered":[]})"},
      {"a folder inside a storage root is covered; the root itself is not",
       {dir.file("Inside/Deep"), dir.file("Inside")}, R"({"roots":["@/Inside"],"rejected":[],"covered":[]})"},
      {"covered", {dir.file("Inside/Deep")}, R"({"roots":[],"rejected":[],"covered":[{"path":"@/Inside/Deep","root":"@/Inside"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::ordered_json j = ValidateFolderSelection(c.given, covering);
    std::string got = j.dump();
    for (std::size_t at; (at = got.find(root)) != std::string::npos;) got.replace(at, root.size(), "@");
    EXPECT_EQ(got, c.want);
  }
  // Without a library nothing is covered.
  nlohmann::ordered_json none = ValidateFolderSelection({dir.file("Inside/Deep")}, nullptr);
  EXPECT_EQ(none["roots"].size(), 1u);
}

}  // namespace
}  // namespace zelvane::app
