// The organisation features over 100,000 indexed items, each beside its
// reference measured in the same run:
//   - a smart collection's run (ListSmartCollections, then SearchAssets with
//     the collection's query) beside SearchAssets with the same request;
//     "ratio_to_search" should stay within 1.05;
//   - ListPlaylists of 20 playlists beside one search with the listing
//     request; "ratio_to_listing" should stay within 1.2.
// Each pair runs in both orders, swapped every iteration, and twice: warm
// (the search's rows kept, as a second look finds them) and cold (dropped
// before every call).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/indexed_library.h"
#include "base/context.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "library/playlists.h"
#include "library/search.h"
#include "library/service.h"
#include "library/smart_collections.h"
#include "library/test_support.h"

namespace zl = zelvane::library;
namespace zc = zelvane::catalogue;
namespace zb = zelvane::base;

namespace {

constexpr int kItems = 100'000;
constexpr int kPlaylists = 20;
constexpr int kEntriesPerPlaylist = 50;

[[noreturn]] void fail(const std::string& what) { zelvane::benchsupport::failSetUp("organise", what); }

zl::SearchRequest collectionRequest() {
  zl::SearchRequest r;
  r.MediaType = "video";
  r.Resolution = "1080p";
  r.SortField = "name";
  return r;
}

// One library, built on first use, with one smart collection and twenty
// playlists of fifty entries spread over the index. Closed by main before
// static destruction begins.
using library = zelvane::benchsupport::IndexedLibrary;

std::unique_ptr<library>& slot() {
  static std::unique_ptr<library> built;
  return built;
}

library& theLibrary() {
  if (slot()) return *slot();
  slot() = std::make_unique<library>("organise", kItems);
  library& lib = *slot();
  zb::Context ctx;
  auto cat = zl::ServiceTestAccess::catalogue(*lib.service);
  const std::vector<zc::IndexedMedia>& items = lib.items;
  if (auto c = lib.service->CreateSmartCollection(ctx, "HD films", collectionRequest()); !c.ok()) {
    fail(c.error().Text());
  }
  for (int p = 0; p < kPlaylists; ++p) {
    auto made = lib.service->CreatePlaylist(ctx, "Playlist " + std::to_string(p));
    if (!made.ok()) fail(made.error().Text());
    // Entries written straight to the record: adding them one by one would
    // list the library once per entry.
    auto stored = cat->GetPlaylist(ctx, made->ID);
    if (!stored.ok()) fail(stored.error().Text());
    for (int e = 0; e < kEntriesPerPlaylist; ++e) {
      const zc::IndexedMedia& m = items[static_cast<std::size_t>((p * 4999 + e * 1997) % kItems)];
      stored->Private.Items.push_back({zc::NewID(), m.StorageRootID, m.Private.RelativePath});
    }
    if (auto st = cat->PutPlaylist(ctx, *stored); !st.ok()) fail(st.error().Text());
  }
  return lib;
}

// Warm (state.range(0) == 0): both calls first run once untimed, so each
// timed call finds the search's rows kept. Cold: the kept rows are dropped
// before every call, so each reads and joins the whole index.
template <typename Subject, typename Reference>
void sideBySide(benchmark::State& state, const char* counter, Subject subject, Reference reference) {
  const bool cold = state.range(0) != 0;
  library& lib = theLibrary();
  if (!cold && !(subject() && reference())) {
    state.SkipWithError("the untimed first calls failed");
    return;
  }
  double subjectSeconds = 0, referenceSeconds = 0;
  std::vector<double> subjectEach, referenceEach;
  // Each iteration swaps which of the two runs first, so that neither gains
  // by rows the other read and kept.
  bool subjectFirst = true;
  for (auto _ : state) {
    auto timed = [&](auto& call, double& seconds, std::vector<double>& each) {
      if (cold) zl::ServiceTestAccess::wipeSearchRows(*lib.service);
      auto t0 = std::chrono::steady_clock::now();
      const bool ok = call();
      each.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      seconds += each.back();
      return ok;
    };
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == subjectFirst) {
        if (!timed(subject, subjectSeconds, subjectEach)) {
          state.SkipWithError("the measured call failed");
          return;
        }
      } else if (!timed(reference, referenceSeconds, referenceEach)) {
        state.SkipWithError("the reference failed");
        return;
      }
    }
    subjectFirst = !subjectFirst;
  }
  // The ratio of the medians, which a few calls slowed by other work on a
  // shared machine do not move; the ratio of the totals beside it.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double subjectMedian = median(subjectEach), referenceMedian = median(referenceEach);
  state.counters[counter] = referenceMedian > 0 ? subjectMedian / referenceMedian : 0;
  state.counters["ratio_of_totals"] = referenceSeconds > 0 ? subjectSeconds / referenceSeconds : 0;
  state.counters["subject_ms"] = subjectSeconds * 1000 / static_cast<double>(state.iterations());
  state.counters["reference_ms"] = referenceSeconds * 1000 / static_cast<double>(state.iterations());
}

void BM_SmartCollectionRun(benchmark::State& state) {
  library& lib = theLibrary();
  zb::Context ctx;
  sideBySide(
      state, "ratio_to_search",
      [&] {
        auto collections = lib.service->ListSmartCollections(ctx);
        if (!collections.ok() || collections->empty()) return false;
        auto got = lib.service->SearchAssets(ctx, collections->front().Query);
        benchmark::DoNotOptimize(got);
        return got.ok();
      },
      [&] {
        auto got = lib.service->SearchAssets(ctx, collectionRequest());
        benchmark::DoNotOptimize(got);
        return got.ok();
      });
}

void BM_ListPlaylists(benchmark::State& state) {
  library& lib = theLibrary();
  zb::Context ctx;
  sideBySide(
      state, "ratio_to_listing",
      [&] {
        auto got = lib.service->ListPlaylists(ctx);
        benchmark::DoNotOptimize(got);
        return got.ok() && got->size() == kPlaylists;
      },
      [&] {
        auto got = lib.service->SearchAssets(ctx, zl::listingSearchRequest(""));
        benchmark::DoNotOptimize(got);
        return got.ok();
      });
}

}  // namespace

BENCHMARK(BM_SmartCollectionRun)->ArgName("cold")->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmartCollectionRun)->ArgName("cold")->Arg(1)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPlaylists)->ArgName("cold")->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPlaylists)->ArgName("cold")->Arg(1)->Iterations(6)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  slot().reset();
  return 0;
}
