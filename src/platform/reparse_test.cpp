/*
 * Checks the link test and the mount keys against real folders, links and the /proc mount,
 * including the exact error text for a missing path.
 */
#include "platform/reparse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "platform/testutil/tempdir.h"

namespace zelvane::platform {
namespace {

TEST(Reparse, LinksAreReparsePointsAndFoldersAreNot) {
  testutil::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("d", (dir / "link").c_str()), 0);
  // The target does not exist; the answer is still true because the link itself is inspected, not
  // followed.
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  EXPECT_EQ(PathIsReparsePoint(dir / "d").value(), false);
  EXPECT_EQ(PathIsReparsePoint(dir / "link").value(), true);
  EXPECT_EQ(PathIsReparsePoint(dir / "dangling").value(), true);
  auto missing = PathIsReparsePoint(dir / "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "inspect reparse point: lstat " + (dir / "nothing") + ": no such file or directory");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  // The explicit length keeps the NUL byte in the string; the literal alone would end at "a".
  EXPECT_FALSE(PathIsReparsePoint(std::string("a\0b", 3)).ok());
}

TEST(Reparse, MountKeysTellMountsApart) {
  testutil::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  int a = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int b = ::open((dir / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int p = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(p, 0);
  EXPECT_EQ(MountKeyOf(a).value(), MountKeyOf(b).value());
  // Lookup by name and by open descriptor must agree, or a walk could mistake a plain subfolder
  // for another mount.
  EXPECT_EQ(MountKeyAt(a, "d").value(), MountKeyOf(b).value());
  // /proc is a file system of its own, so its key must differ.
  EXPECT_NE(MountKeyOf(a).value(), MountKeyOf(p).value());
  ::close(a);
  ::close(b);
  ::close(p);
}

}  // namespace
}  // namespace zelvane::platform
