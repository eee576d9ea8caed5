/*
 * Checks the umask parser on fixed texts and the default modes against the umask of the running
 * process.
 */
#include "platform/creation_mode.h"

#include <gtest/gtest.h>

#include "platform/testutil/tempdir.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zelvane::platform {
namespace {

TEST(CreationMode, ParsesTheUmaskField) {
  struct Case {
    const char* text;
    std::optional<mode_t> want;
  };
  // A malformed field gives nullopt just as a missing one does; blanks around the digits are
  // accepted.
  const Case cases[] = {
      {"Name:\tx\nUmask:\t0022\nState:\tR\n", 022},
      {"Umask:\t0077", 077},
      {"Umask: 0002 \n", 02},
      {"Name:\tx\n", std::nullopt},
      {"Umask:\t00x2\n", std::nullopt},
      {"Umask:\t\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUmask(c.text), c.want) << c.text;
}

TEST(CreationMode, DefaultModesFollowTheProcessUmask) {
  const mode_t mask = ProcessUmask();
  EXPECT_EQ(DefaultFileMode(), 0666 & ~mask);
  EXPECT_EQ(DefaultFolderMode(), 0777 & ~mask);
  // A folder made with the default mode has exactly that mode.
  testutil::TempDir dir;
  // mkdir applies the umask a second time, which changes nothing: under 022, 0777 becomes 0755,
  // and 0755 stays 0755.
  ASSERT_EQ(::mkdir((dir / "d").c_str(), DefaultFolderMode()), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, DefaultFolderMode());
}

}  // namespace
}  // namespace zelvane::platform
