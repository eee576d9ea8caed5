#include "app/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "platform/testutil/tempdir.h"

namespace zelvane::app {
namespace {

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstEnds) {
  platform::testutil::TempDir dir;
  const std::string folder = dir / "data/Zelvane/QUARN1";
  {
    auto first = LockInstance(folder);
    ASSERT_TRUE(first.ok()) << first.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/instance.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An open-file-description lock conflicts with a second open even in
    // the same process, so this stands for a second start.
    auto second = LockInstance(folder);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(base::Is(second.error(), ErrInstanceRunning));
  }
  EXPECT_TRUE(LockInstance(folder).ok());
}

}  // namespace
}  // namespace zelvane::app
