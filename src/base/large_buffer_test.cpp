#include "base/large_buffer.h"

#include "base/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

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

// Buffers that span huge pages are mapped apart from the small ones; every
// size comes zeroed and writable to its last byte, and a wiped buffer can
// be given back without another wipe.
TEST(LargeBuffer, EverySizeZeroedAndWritableToItsEnd) {
  for (std::size_t size : {std::size_t{1}, std::size_t{2} << 20, (std::size_t{4} << 20) + 4097, std::size_t{9} << 20}) {
    SCOPED_TRACE(size);
    LargeBuffer b(size);
    ASSERT_EQ(b.size(), size);
    EXPECT_TRUE(std::all_of(b.data(), b.data() + b.size(), [](std::uint8_t v) { return v == 0; }));
    std::fill(b.data(), b.data() + b.size(), 0x5A);
    EXPECT_EQ(b.data()[size - 1], 0x5A);
    Wipe(b.view());
    b.ReleaseWiped();
    EXPECT_TRUE(b.empty());
  }
}

// A buffer that comes back from the pool holds none of what its last user
// wrote, whether the pool kept it or had to make it.
TEST(BufferPool, HandsBackOnlyZeroedBuffersWithinItsLimits) {
  constexpr std::size_t kSize = std::size_t{2} << 20;
  BufferPool pool(2, 3 * kSize);
  std::vector<LargeBuffer> taken;
  std::vector<const std::uint8_t*> seen;
  for (int i = 0; i < 3; ++i) {
    taken.push_back(pool.Take(kSize));
    seen.push_back(taken.back().data());
    std::fill(taken.back().data(), taken.back().data() + kSize, 0xC3);
  }
  for (LargeBuffer& b : taken) pool.Give(std::move(b));
  // Two were kept (the newest), the third was let go.
  for (int i = 0; i < 3; ++i) {
    LargeBuffer b = pool.Take(kSize);
    ASSERT_EQ(b.size(), kSize);
    EXPECT_TRUE(std::all_of(b.data(), b.data() + kSize, [](std::uint8_t v) { return v == 0; }));
    taken[static_cast<std::size_t>(i)] = std::move(b);
  }
  EXPECT_EQ(taken[0].data(), seen[2]);
  EXPECT_EQ(taken[1].data(), seen[1]);
  // Another size is never handed out for this one.
  pool.Give(std::move(taken[0]));
  EXPECT_EQ(pool.Take(4096).size(), 4096u);
}

// A pool of buffers that never hold a secret hands back what it keeps as it
// was given (no wipe), within the same limits, and new ones zeroed.
TEST(BufferPool, KeepsBuffersOfNothingSecretAsTheyWere) {
  constexpr std::size_t kSize = 300u << 10;
  BufferPool pool(1, kSize, BufferPool::Contents::nothingSecret);
  LargeBuffer a = pool.Take(kSize), b = pool.Take(kSize);
  std::fill(a.data(), a.data() + kSize, 0xA5);
  std::fill(b.data(), b.data() + kSize, 0x5A);
  const std::uint8_t* kept = b.data();
  pool.Give(std::move(a));
  pool.Give(std::move(b));  // a, the oldest, is let go
  LargeBuffer again = pool.Take(kSize);
  EXPECT_EQ(again.data(), kept);
  EXPECT_TRUE(std::all_of(again.data(), again.data() + kSize, [](std::uint8_t v) { return v == 0x5A; }));
  LargeBuffer fresh = pool.Take(kSize);
  EXPECT_TRUE(std::all_of(fresh.data(), fresh.data() + kSize, [](std::uint8_t v) { return v == 0; }));
}

TEST(PopulateForWrite, LeavesEveryByteOfTheRangeAndItsNeighboursAsTheyWere) {
  // Storage partly written, as a list that reserved more than it holds:
  // written bytes, bytes never written, and odd starts and lengths that
  // share their first and last pages with other data.
  constexpr std::size_t kSize = (std::size_t{9} << 20) + 123;
  std::vector<std::uint8_t> storage(kSize);
  for (std::size_t i = 0; i < kSize; ++i) storage[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::vector<std::uint8_t> before = storage;
  for (auto [offset, length] : {std::pair<std::size_t, std::size_t>{0, kSize}, {17, kSize - 40}, {4096, 3u << 20},
                               {5, 100}, {0, 0}}) {
    PopulateForWrite(storage.data() + offset, length);
    ASSERT_EQ(storage, before) << offset << "+" << length;
  }
  // Writing after the populate still lands.
  storage[kSize / 2] ^= 0xff;
  EXPECT_NE(storage[kSize / 2], before[kSize / 2]);
}

}  // namespace
}  // namespace zelvane::base
