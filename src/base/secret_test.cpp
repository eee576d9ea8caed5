#include "base/secret.h"

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvane::base {
namespace {

bool allZero(const SecretBuffer& b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST(Secret, BuffersStartZeroEvenWhenReused) {
  for (std::size_t size : {std::size_t{1}, std::size_t{32}, std::size_t{33}, std::size_t{4096},
                           std::size_t{65536}, std::size_t{65537}, std::size_t{1 << 20}}) {
    {
      SecretBuffer used(size);
      std::memset(used.data(), 0xAB, size);
    }
    SecretBuffer fresh(size);  // likely the block just released
    EXPECT_EQ(fresh.size(), size);
    EXPECT_TRUE(allZero(fresh)) << size;
  }
}

TEST(Secret, MoveShrinkAndCopy) {
  SecretBuffer a = SecretBuffer::CopyOf(AsBytes("secret material"));
  SecretBuffer b = std::move(a);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(AsString(b.view()), "secret material");
  b.Shrink(6);
  EXPECT_EQ(AsString(b.view()), "secret");
  SecretBuffer c = b.Clone();
  b.Clear();
  EXPECT_TRUE(allZero(b));
  EXPECT_EQ(AsString(c.view()), "secret");

  SecretArray<32> k = SecretArray<32>::CopyOf(Bytes(32, 7));
  EXPECT_FALSE(k.IsZero());
  SecretArray<32> k2 = k.Clone();
  EXPECT_TRUE(k.Equal(k2));
  k.Clear();
  EXPECT_TRUE(k.IsZero());
  SecretArray<32> taken = std::move(k2);
  EXPECT_FALSE(taken.IsZero());
  EXPECT_TRUE(k2.IsZero());  // moved-from: still 32 zero bytes
  EXPECT_EQ(k2.view().size(), 32u);
}

TEST(Secret, PoolIsSafeAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        SecretBuffer b(static_cast<std::size_t>(16 + (i * 37 + t) % 3000));
        if (!allZero(b)) ++bad;
        std::memset(b.data(), t + 1, b.size());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Blocks a thread keeps back for itself: freed on another thread than the
// one that took them, and handed back when a thread ends with some still
// kept, none is ever given out twice, and every one comes back wiped.
TEST(Secret, BlocksKeptByThreadsAreNeverSharedAndComeBackWiped) {
  std::vector<SecretBuffer> handedOver;
  std::thread maker([&] {
    for (int i = 0; i < 300; ++i) {
      SecretBuffer b(static_cast<std::size_t>(24 + i % 1000));
      std::memset(b.data(), 0xC3, b.size());
      handedOver.push_back(std::move(b));
    }
    // Some freed here, so the thread ends with blocks of its own.
    handedOver.resize(200);
  });
  maker.join();
  std::thread freer([&] { handedOver.clear(); });
  freer.join();

  std::atomic<int> dirty{0}, shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<SecretBuffer> held;
      for (int i = 0; i < 500; ++i) {
        held.emplace_back(static_cast<std::size_t>(24 + (i * 13 + t) % 1000));
        if (!allZero(held.back())) ++dirty;
        std::memset(held.back().data(), t + 1, held.back().size());
        if (i % 3 == 0) held.erase(held.begin() + i % static_cast<int>(held.size()));
      }
      // Every block still held is its own and carries this thread's mark
      // alone.
      std::set<const std::uint8_t*> places;
      for (const SecretBuffer& b : held) {
        if (!places.insert(b.data()).second) ++shared;
        for (std::size_t k = 0; k < b.size(); ++k) {
          if (b[k] != t + 1) {
            ++shared;
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(dirty.load(), 0);
  EXPECT_EQ(shared.load(), 0);
}

}  // namespace
}  // namespace zelvane::base
