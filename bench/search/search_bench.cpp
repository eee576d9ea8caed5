// The library search with two filters and a sort (video at 1080p, by name)
// over 10,000 and 100,000 indexed items, beside ListIndexedMedia of the same
// catalogue measured in the same run. The search must open every row, so
// the counter "ratio_to_listing" shows what the in-memory join, filters and
// sort add on top of reading the index; "us_per_item" shows how the search
// grows with the library.
#include <benchmark/benchmark.h>
#include <unistd.h>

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

void BM_Search(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  library& lib = libraryOf(n);
  zl::SearchRequest request;
  request.MediaType = "video";
  request.Resolution = "1080p";
  request.SortField = "name";
  zb::Context ctx;
  std::int64_t total = 0;
  for (auto _ : state) {
    auto got = lib.service->SearchAssets(ctx, request);
    if (!got.ok()) {
      state.SkipWithError(got.error().Text().c_str());
      return;
    }
    total = got->Total;
    benchmark::DoNotOptimize(got->Items.data());
  }
  state.counters["matches"] = static_cast<double>(total);
  state.counters["us_per_item"] = benchmark::Counter(static_cast<double>(n) * state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                     benchmark::Counter::kIs1000);
}

// The reference: reading and unsealing the same index rows, nothing else.
void BM_ListIndexedMedia(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  library& lib = libraryOf(n);
  auto cat = zl::ServiceTestAccess::catalogue(*lib.service);
  zb::Context ctx;
  for (auto _ : state) {
    auto rows = cat->ListIndexedMedia(ctx);
    if (!rows.ok()) {
      state.SkipWithError(rows.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(rows->data());
  }
}

// The search's time over the listing's, both measured here.
void BM_SearchRatio(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  library& lib = libraryOf(n);
  auto cat = zl::ServiceTestAccess::catalogue(*lib.service);
  zl::SearchRequest request;
  request.MediaType = "video";
  request.Resolution = "1080p";
  request.SortField = "name";
  zb::Context ctx;
  double searchSeconds = 0, listSeconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto got = lib.service->SearchAssets(ctx, request);
    auto t1 = std::chrono::steady_clock::now();
    auto rows = cat->ListIndexedMedia(ctx);
    auto t2 = std::chrono::steady_clock::now();
    if (!got.ok() || !rows.ok()) {
      state.SkipWithError("search or listing failed");
      return;
    }
    searchSeconds += std::chrono::duration<double>(t1 - t0).count();
    listSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio_to_listing"] = listSeconds > 0 ? searchSeconds / listSeconds : 0;
}

}  // namespace

BENCHMARK(BM_Search)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListIndexedMedia)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SearchRatio)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  libraries().clear();
  return 0;
}
