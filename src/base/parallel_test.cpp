#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zelvane::base {
namespace {

// Every index runs exactly once, whether the calls come one after another,
// from several threads at once, or from inside another call's work (whose
// helpers then wait on helpers of their own).
TEST(ParallelFor, EveryIndexOnceFromConcurrentAndNestedCallers) {
  constexpr std::size_t kOuter = 40, kInner = 300;
  std::vector<std::atomic<int>> hits(kOuter * kInner);
  auto nested = [&] {
    ParallelFor(kOuter, [&](std::size_t i) {
      ParallelFor(kInner, [&](std::size_t j) { hits[i * kInner + j].fetch_add(1); }, 4, 16);
    }, 0, 1);
  };
  std::vector<std::jthread> callers;
  for (int t = 0; t < 3; ++t) callers.emplace_back(nested);
  nested();
  callers.clear();
  for (const auto& h : hits) ASSERT_EQ(h.load(), 4);
}

// The caller's own work runs once on its thread while the others start on
// the items, whatever the count: none, too few to share, or many.
TEST(ParallelForBeside, TheCallersWorkRunsOnceBesideTheItems) {
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{5000}}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> hits(n);
    std::atomic<std::size_t> done{0};
    int besides = 0;
    std::size_t doneBeforeCallerJoined = 0;
    const std::thread::id caller = std::this_thread::get_id();
    ParallelForBeside(
        n,
        [&](std::size_t i) {
          hits[i].fetch_add(1);
          done.fetch_add(1);
        },
        [&] {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          ++besides;
          // With items to share, the others are at them meanwhile.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (n >= 1000 && done.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
          doneBeforeCallerJoined = done.load();
        },
        0, 16);
    EXPECT_EQ(besides, 1);
    for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
    if (n >= 1000 && std::thread::hardware_concurrency() > 1) {
      EXPECT_GT(doneBeforeCallerJoined, 0u);
    }
  }
}

}  // namespace
}  // namespace zelvane::base
