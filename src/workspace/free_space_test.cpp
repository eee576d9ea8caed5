/*
 * Compares FreeSpace with a direct statvfs call and checks that its errors keep both the step's
 * prefix and the system's errno.
 */
#include "workspace/free_space.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace zelvane::workspace {
namespace {

TEST(FreeSpace, ReportsAvailableBlocksOfTheVolume) {
  std::string dir = testing::TempDir();
  auto got = FreeSpace(dir);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.c_str(), &st), 0);
  // Other processes write meanwhile; the figure is the same order of size.
  std::uint64_t want = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  EXPECT_GT(*got, 0u);
  // Subtracts the smaller from the larger because the numbers are unsigned and would wrap. Up to 1
  // GiB of change between the two calls is accepted.
  EXPECT_LT(*got > want ? *got - want : want - *got, std::uint64_t{1} << 30);
}

TEST(FreeSpace, Errors) {
  // A file standing where a folder is expected.
  std::string file = testing::TempDir() + "/free_space_plain_file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  auto notDir = FreeSpace(file + "/below");
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().Text().rfind("workspace: inspect free space: ", 0), 0u) << notDir.error().Text();
  EXPECT_EQ(base::ErrnoOf(notDir.error()), ENOTDIR);

  // The name is far longer than the 255 bytes Linux file systems commonly allow, and the path also
  // exceeds the 4096-byte limit.
  auto tooLong = FreeSpace("/" + std::string(5000, 'a'));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(base::ErrnoOf(tooLong.error()), ENAMETOOLONG);

  // The length 6 is given because the string would otherwise end at the NUL.
  auto nul = FreeSpace(std::string("/tmp\0x", 6));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().Text().rfind("workspace: encode destination: ", 0), 0u) << nul.error().Text();
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace zelvane::workspace
