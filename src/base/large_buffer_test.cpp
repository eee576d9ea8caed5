#include "base/large_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace zelvane::base {
namespace {

TEST(LargeBuffer, ZeroedWritableAndMovable) {
  LargeBuffer empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(LargeBuffer(0).empty());

  LargeBuffer b(3 * 4096 + 5);
  ASSERT_EQ(b.size(), 3u * 4096 + 5);
  EXPECT_TRUE(std::all_of(b.data(), b.data() + b.size(), [](std::uint8_t v) { return v == 0; }));
  std::fill(b.data(), b.data() + b.size(), 0xAB);

  LargeBuffer moved(std::move(b));
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
  EXPECT_EQ(moved.view().back(), 0xAB);
  LargeBuffer other(16);
  other = std::move(moved);
  EXPECT_EQ(other.size(), 3u * 4096 + 5);
  EXPECT_EQ(other.data()[0], 0xAB);
}

}  // namespace
}  // namespace zelvane::base
