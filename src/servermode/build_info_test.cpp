#include "servermode/build_info.h"

#include <gtest/gtest.h>

namespace zelvane::servermode {
namespace {

TEST(BuildCommit, IsAShortCommitOrUnavailable) {
  std::string commit = BuildCommit();
  if (commit == "unavailable") GTEST_SKIP() << "built without a repository";
  ASSERT_EQ(commit.size(), 40u) << commit;  // the whole commit, as the build records it
  for (char c : commit) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << commit;
}

}  // namespace
}  // namespace zelvane::servermode
