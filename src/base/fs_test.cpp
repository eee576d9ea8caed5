/*
 * Runs the file helpers against a real temporary folder and the path helpers against plain
 * strings. Each FsTest case gets its own folder, made in SetUp and deleted in TearDown, so cases
 * share no files. The cases cover the normal replace and removal, stale or blocking "name.new"
 * entries, folder creation, and the limits of ReadFileBounded.
 */
#include "base/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"

namespace zelvane::base {
namespace {

class FsTest : public testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvane-fs-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so the array must be writable and holds
    // the real name afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string dir;
};

// Returns a read error as text in angle brackets, so a failed comparison shows the reason.
std::string readAll(const std::string& p) {
  auto b = ReadFileBounded(p, 1 << 20);
  return b.ok() ? std::string(b->begin(), b->end()) : "<" + b.error().Text() + ">";
}

// Gives 0 when stat fails, which matches none of the modes expected below.
mode_t modeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(FsTest, StateFileReplaceAndRemoval) {
  std::string p = dir + "/profile.zlv";
  ASSERT_TRUE(ReplaceStateFile(p, AsBytes("one")).ok());
  EXPECT_EQ(readAll(p), "one");
  EXPECT_EQ(modeOf(p), 0600u);
  // A stale "name.new" from an interrupted replace is simply overwritten.
  ASSERT_TRUE(WriteFileAtomic(p + ".new", AsBytes("stale")).ok());
  ASSERT_TRUE(ReplaceStateFile(p, AsBytes("two")).ok());
  EXPECT_EQ(readAll(p), "two");
  EXPECT_FALSE(*Exists(p + ".new"));
  ASSERT_TRUE(RemoveStateFile(p).ok());
  EXPECT_FALSE(*Exists(p));
  EXPECT_TRUE(RemoveStateFile(p).ok());  // already gone
}

// Both passes use the same paths; ReplaceStateFile consumes "state.new" each time, which frees the
// name for the second link.
TEST_F(FsTest, AStaleNewThatIsALinkLeavesItsTargetUntouched) {
  std::string p = dir + "/state";
  std::string other = dir + "/elsewhere";
  for (bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    ASSERT_TRUE(WriteFileAtomic(other, AsBytes("keep")).ok());
    ASSERT_EQ(hard ? link(other.c_str(), (p + ".new").c_str()) : symlink(other.c_str(), (p + ".new").c_str()), 0);
    ASSERT_TRUE(ReplaceStateFile(p, AsBytes("fresh")).ok());
    EXPECT_EQ(readAll(p), "fresh");
    EXPECT_EQ(readAll(other), "keep");
    struct stat st;
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    // In the hard-link pass the count was 2 until the stale name was unlinked. A count of 1 shows
    // that the new state file does not share this inode.
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

TEST_F(FsTest, FailedReplaceLeavesTheOldFile) {
  std::string p = dir + "/state";
  ASSERT_TRUE(ReplaceStateFile(p, AsBytes("old")).ok());
  // A folder where the temporary must go makes the write fail.
  ASSERT_EQ(mkdir((p + ".new").c_str(), 0700), 0);
  // unlink refuses a folder, so the replace stops at its first step and never reaches the rename.
  EXPECT_FALSE(ReplaceStateFile(p, AsBytes("new")).ok());
  EXPECT_EQ(readAll(p), "old");
}

TEST_F(FsTest, MakeDirsSetsModeAndRefusesFiles) {
  std::string deep = dir + "/a/b/c";
  ASSERT_TRUE(MakeDirs(deep).ok());
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_EQ(modeOf(dir + "/a"), 0700u);
  ASSERT_TRUE(WriteFileAtomic(dir + "/file", AsBytes("x")).ok());
  EXPECT_FALSE(MakeDirs(dir + "/file").ok());
  // The recursion reaches "file", finds something that is not a folder and stops there.
  EXPECT_FALSE(MakeDirs(dir + "/file/sub").ok());
  // The link points at itself: stat fails, mkdir reports EEXIST and the second stat fails too, so
  // MakeDirs returns an error instead of taking EEXIST as success.
  ASSERT_EQ(symlink("loop", (dir + "/loop").c_str()), 0);
  EXPECT_FALSE(MakeDirs(dir + "/loop/x").ok());
}

TEST_F(FsTest, ReadFileBoundedRefusesLargeAndSpecialFiles) {
  ASSERT_TRUE(WriteFileAtomic(dir + "/f", Bytes(100, 1)).ok());
  EXPECT_TRUE(ReadFileBounded(dir + "/f", 100).ok());
  // The limit is inclusive: 100 bytes pass a limit of 100 and fail one of 99.
  EXPECT_FALSE(ReadFileBounded(dir + "/f", 99).ok());
  EXPECT_FALSE(ReadFileBounded(dir, 100).ok());
  ASSERT_EQ(symlink("f", (dir + "/link").c_str()), 0);
  // The link's target is small enough, so the refusal is due to the link.
  EXPECT_FALSE(ReadFileBounded(dir + "/link", 100).ok());
}

TEST(Paths, CleanAndSplit) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/..", "/"},
               {"a/../..", ".."}, {"./x", "x"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPOSIX(c.in), c.out) << c.in;
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(DirName("c"), ".");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(JoinPath("/a", "b/../c"), "/a/c");
  auto abs = Absolute("x/y");
  ASSERT_TRUE(abs.ok());
  // The working folder is unknown here, so only the leading slash is checked.
  EXPECT_EQ((*abs)[0], '/');
}

}  // namespace
}  // namespace zelvane::base
