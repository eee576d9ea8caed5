#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace zelvane::base
