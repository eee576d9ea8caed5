#include "cryptofile/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvane::cryptofile {
namespace {

// No more threads than its capacity are ever inside, and those held back
// go through in the order they came.
TEST(FairGate, BoundsThoseInsideAndKeepsTheirOrder) {
  FairGate gate(2);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        gate.Enter();
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
        gate.Leave();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);

  // One place, taken here; the others queue one by one (each is seen
  // waiting before the next starts) and must come through in that order.
  FairGate one(1);
  one.Enter();
  std::vector<int> order;
  std::mutex orderMu;
  threads.clear();
  for (int k = 0; k < 5; ++k) {
    threads.emplace_back([&, k] {
      one.Enter();
      {
        std::lock_guard lock(orderMu);
        order.push_back(k);
      }
      one.Leave();
    });
    while (one.Waiting() <= static_cast<std::size_t>(k)) std::this_thread::yield();
  }
  one.Leave();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace zelvane::cryptofile
