// The library search with two filters and a sort (video at 1080p, by name)
// over 10,000 and 100,000 indexed items, beside ListIndexedMedia of the same
// catalogue measured in the same run. The first search after an unlock
// opens every row (the kept rows wiped before each one, as a lock wipes
// them), so the counter "ratio_to_listing" of BM_FirstSearchRatio shows
// what the join, filters and sort add on top of reading the index (goal
// <= 1.2), and "cpu_ratio_to_listing" the same for the CPU time of every
// core, which load moves much less. A search over an unchanged catalogue filters the kept rows
// again: BM_RepeatedSearch times one, and BM_TypedSearch the searches of
// a word typed letter by letter (goal: each within 50 ms at 100,000
// items); "bytes_per_item" is what the kept rows hold.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/indexed_library.h"
#include "base/context.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "library/search.h"
#include "library/service.h"
#include "library/test_support.h"

namespace zl = zelvane::library;
namespace zc = zelvane::catalogue;
namespace zb = zelvane::base;

namespace {

using library = zelvane::benchsupport::IndexedLibrary;

// One library per size, built on first use, with every tenth item rated.
// Closed by main before static destruction begins, so the services shut
// down while everything they use still exists.
std::map<int, std::unique_ptr<library>>& libraries() {
  static std::map<int, std::unique_ptr<library>> built;
  return built;
}

library& libraryOf(int n) {
  auto& slot = libraries()[n];
  if (slot) return *slot;
  slot = std::make_unique<library>("search", n);
  zb::Context ctx;
  auto cat = zl::ServiceTestAccess::catalogue(*slot->service);
  for (int i = 0; i < n; i += 10) {
    zc::MediaUserRecord r;
    auto id = cat->MediaIdentity(slot->root.ID, slot->items[static_cast<std::size_t>(i)].Private.RelativePath);
    if (!id.ok()) zelvane::benchsupport::failSetUp("search", id.error().Text());
    r.ID = *id;
    r.MetadataVersion = 1;
    r.Private.Version = 1;
    r.Private.Rating = static_cast<std::uint8_t>(1 + i % 5);
    if (!cat->PutMediaUser(ctx, r).ok()) zelvane::benchsupport::failSetUp("search", "user record");
  }
  return *slot;
}

zl::SearchRequest benchRequest() {
  zl::SearchRequest request;
  request.MediaType = "video";
  request.Resolution = "1080p";
  request.SortField = "name";
  return request;
}

using steady = std::chrono::steady_clock;

// The process's CPU time on every core, in seconds: on a loaded machine the
// wall-clock ratio moves with what else runs, the work done much less.
double processCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The first search after an unlock and the listing, one after the other in
// each iteration, so that the load of the machine falls on both. Each runs
// with what the other made already released (the search's kept rows are
// wiped, the listing's rows freed), and they take turns at going first: the
// memory each one's large allocations land on, just released or not touched
// for a while, costs very differently to fault in on a virtual machine, and
// that must not fall on one side only.
void BM_FirstSearchRatio(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  library& lib = libraryOf(n);
  auto cat = zl::ServiceTestAccess::catalogue(*lib.service);
  const zl::SearchRequest request = benchRequest();
  zb::Context ctx;
  double searchSeconds = 0, listSeconds = 0, searchCPU = 0, listCPU = 0;
  std::int64_t total = 0;
  bool failed = false;
  auto search = [&] {
    zl::ServiceTestAccess::wipeSearchRows(*lib.service);
    const double c0 = processCPUSeconds();
    const auto t0 = steady::now();
    auto got = lib.service->SearchAssets(ctx, request);
    searchSeconds += std::chrono::duration<double>(steady::now() - t0).count();
    searchCPU += processCPUSeconds() - c0;
    zl::ServiceTestAccess::wipeSearchRows(*lib.service);
    if (got.ok()) total = got->Total;
    failed = failed || !got.ok();
  };
  auto list = [&] {
    const double c0 = processCPUSeconds();
    const auto t0 = steady::now();
    auto rows = cat->ListIndexedMedia(ctx);
    listSeconds += std::chrono::duration<double>(steady::now() - t0).count();
    listCPU += processCPUSeconds() - c0;
    failed = failed || !rows.ok();
  };
  // One round of each untimed, so that the first timed one does not alone
  // meet the memory no earlier round has touched.
  search();
  list();
  searchSeconds = listSeconds = searchCPU = listCPU = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    if (round++ % 2 == 0) {
      search();
      list();
    } else {
      list();
      search();
    }
    if (failed) return state.SkipWithError("search or listing failed");
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["matches"] = static_cast<double>(total);
  state.counters["search_ms"] = searchSeconds * 1000 / iterations;
  state.counters["listing_ms"] = listSeconds * 1000 / iterations;
  state.counters["ratio_to_listing"] = listSeconds > 0 ? searchSeconds / listSeconds : 0;
  state.counters["search_cpu_ms"] = searchCPU * 1000 / iterations;
  state.counters["listing_cpu_ms"] = listCPU * 1000 / iterations;
  state.counters["cpu_ratio_to_listing"] = listCPU > 0 ? searchCPU / listCPU : 0;
  state.counters["us_per_item"] = searchSeconds * 1e6 / iterations / n;
}

// The same request again over the unchanged catalogue.
void BM_RepeatedSearch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  library& lib = libraryOf(n);
  const zl::SearchRequest request = benchRequest();
  zb::Context ctx;
  if (!lib.service->SearchAssets(ctx, request).ok()) return state.SkipWithError("search failed");
  double worst = 0;
  for (auto _ : state) {
    auto t0 = steady::now();
    auto got = lib.service->SearchAssets(ctx, request);
    worst = std::max(worst, std::chrono::duration<double>(steady::now() - t0).count());
    if (!got.ok()) return state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got->Items.data());
  }
  const auto kept = zl::ServiceTestAccess::searchRowsKept(*lib.service);
  state.counters["worst_ms"] = worst * 1000;
  state.counters["bytes_per_item"] = kept.kept ? static_cast<double>(kept.bytes) / n : 0;
}

// A word typed into the search box: one search per keystroke, each with the
// text so far, over the unchanged catalogue.
void BM_TypedSearch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  library& lib = libraryOf(n);
  zl::SearchRequest request = benchRequest();
  zb::Context ctx;
  if (!lib.service->SearchAssets(ctx, request).ok()) return state.SkipWithError("search failed");
  const std::string word = "Holiday film 12";
  double worst = 0, sum = 0;
  int searches = 0;
  for (auto _ : state) {
    for (std::size_t k = 1; k <= word.size(); ++k) {
      request.Text = word.substr(0, k);
      auto t0 = steady::now();
      auto got = lib.service->SearchAssets(ctx, request);
      const double took = std::chrono::duration<double>(steady::now() - t0).count();
      if (!got.ok()) return state.SkipWithError(got.error().Text().c_str());
      worst = std::max(worst, took);
      sum += took;
      ++searches;
    }
  }
  state.counters["per_keystroke_ms"] = sum * 1000 / searches;
  state.counters["worst_ms"] = worst * 1000;
}

}  // namespace

BENCHMARK(BM_FirstSearchRatio)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_RepeatedSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_TypedSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  libraries().clear();
  return 0;
}
