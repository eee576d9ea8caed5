// A page of 100 of 100,000 items as a remote client asks for it, plain and
// with a query, beside ListIndexedMedia of the same rows and the library
// search in the same run. The library: a quarter audio, every tenth item
// rated, a quarter protected (Secure Mode asset records), 100 protected
// folder records on roots of their own, one of them hidden. The page holds
// the main lock for its whole run, so "page_ms" is also that lock's hold
// time. Goal: "ratio_to_listing" within 1.5.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "base/context.h"
#include "catalogue/catalogue.h"
#include "catalogue/folder_manifests.h"
#include "catalogue/ids.h"
#include "common/indexed_library.h"
#include "library/search.h"
#include "library/service.h"
#include "library/test_support.h"
#include "servermode/host.h"

namespace zl = zelvane::library;
namespace zc = zelvane::catalogue;
namespace zb = zelvane::base;

namespace {

using library = zelvane::benchsupport::IndexedLibrary;
using steady = std::chrono::steady_clock;

// The library sits behind a function so that libraryOf fills the slot on first use and main can
// empty it before it returns. Both argument sets of the benchmark share the one build.
std::unique_ptr<library>& built() {
  static std::unique_ptr<library> lib;
  return lib;
}

// Builds the library on the first call and hands back the same one afterwards. A later call with
// another n still gets the first size, so the argument sets must agree on it; both pass 100000.
library& libraryOf(int n) {
  auto& slot = built();
  if (slot) return *slot;
  slot = std::make_unique<library>("remote", n);
  zb::Context ctx;
  auto cat = zl::ServiceTestAccess::catalogue(*slot->service);
  auto fail = [](const std::string& what) { zelvane::benchsupport::failSetUp("remote", what); };
  std::vector<zc::Asset> assets;
  for (int i = 0; i < n; ++i) {
    zc::IndexedMedia& m = slot->items[static_cast<std::size_t>(i)];
    // Multiples of 10 are even, while the protected items below have i % 4 == 1 and are odd, so no
    // item is both rated and protected. Of 100,000 items, 10,000 get a user record.
    if (i % 10 == 0) {
      zc::MediaUserRecord r;
      auto id = cat->MediaIdentity(slot->root.ID, m.Private.RelativePath);
      if (!id.ok()) fail(id.error().Text());
      r.ID = *id;
      r.MetadataVersion = 1;
      r.Private.Version = 1;
      r.Private.Rating = static_cast<std::uint8_t>(1 + i % 5);
      // One minute into a 90-minute item: 5,400,000 ms / 60,000 = 90.
      r.Private.PositionMS = 60'000;
      r.Private.DurationMS = 5'400'000;
      if (!cat->PutMediaUser(ctx, r).ok()) fail("user record");
    }
    // Picks items 1, 5, 9 and so on, which makes 25,000 of 100,000.
    if (i % 4 == 1) {
      zc::Asset a;
      a.ID = zc::NewID();
      a.FormatVersion = 1;
      a.MetadataVersion = 1;
      a.State = "encrypted";
      a.StorageRootID = slot->root.ID;
      a.OpaqueBasename = zc::NewID() + ".bak";
      a.Private.Version = 1;
      // The asset copies the item's name, path and facts, so both describe the same media; the
      // item then points back to it by AssetID.
      a.Private.OriginalName = m.Private.OriginalName;
      a.Private.RelativePath = m.Private.RelativePath;
      a.Private.Facts = m.Private.Facts;
      m.Private.Kind = "protected";
      m.Private.AssetID = a.ID;
      // The move comes last because a.ID is still read for the item just above.
      assets.push_back(std::move(a));
    }
  }
  // Assets go in before the index rows that name them, so no stored row refers to an asset not yet
  // there.
  if (!cat->PutAssets(ctx, assets).ok()) fail("assets");
  // The loop changed Kind and AssetID only in slot->items; this call hands those rows to the
  // catalogue.
  if (!cat->ReplaceMediaIndexForRoot(ctx, slot->root.ID, slot->items).ok()) fail("index");
  for (int f = 0; f < 100; ++f) {
    zc::StorageRoot root;
    root.ID = zc::NewID();
    root.Path = (slot->dir / ("folder-" + std::to_string(f))).string();
    if (!cat->AddStorageRoot(ctx, root).ok()) fail("folder root");
    zc::FolderRecord r;
    r.ID = zc::NewID();
    r.StorageRootID = root.ID;
    r.MetadataVersion = 1;
    r.State = std::string(zc::kFolderFullyProtected);
    r.Private.Version = 1;
    r.Private.RequestedMode = "secure";
    r.Private.Hidden = f == 0;
    if (!cat->PutFolderRecord(ctx, r).ok()) fail("folder record");
  }
  return *slot;
}

// The benchmark's own time covers the whole loop body, including the listing, the search and the
// helper thread. The figures to read are the counters, which come from separate clock readings
// around each call.
void BM_RemotePage(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool query = state.range(1) != 0;
  library& lib = libraryOf(n);
  auto cat = zl::ServiceTestAccess::catalogue(*lib.service);
  zb::Context ctx;
  zl::SearchRequest search;
  search.Text = query ? "film 12" : "";
  search.SortField = "name";
  double pageSeconds = 0, listSeconds = 0, searchSeconds = 0, worstPage = 0, worstWait = 0;
  std::int64_t total = 0;
  bool pageFirst = true;
  for (auto _ : state) {
    const std::uint64_t epoch = lib.service->SecurityEpoch();
    // The listing, read and freed, as the page reads and frees it.
    auto listing = [&]() -> bool {
      auto t = steady::now();
      bool ok = false;
      {
        // The inner block destroys the rows before the clock is read again, so freeing them
        // counts; ok carries the outcome out.
        auto rows = cat->ListIndexedMedia(ctx);
        ok = rows.ok();
      }
      listSeconds += std::chrono::duration<double>(steady::now() - t).count();
      return ok;
    };
    // Each iteration swaps which of the two runs first, so that neither
    // gains by the other's warmed caches.
    bool listed = pageFirst || listing();
    std::atomic<bool> paging{true};
    std::atomic<double> longestWait{0};
    // Plays another user of the main lock while the page runs: it takes the lock, releases it at
    // once, notes the wait and sleeps 500 microseconds. It is the only writer of longestWait, so a
    // separate load and store lose nothing.
    std::thread desktop([&] {
      while (paging.load()) {
        auto asked = steady::now();
        { zelvane::base::MutexLock held(zl::ServiceTestAccess::mu(*lib.service)); }
        const double waited = std::chrono::duration<double>(steady::now() - asked).count();
        if (waited > longestWait.load()) longestWait.store(waited);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    auto t0 = steady::now();
    auto page = lib.service->RemoteCatalogue(ctx, query ? "film 12" : "", 500, 100, epoch, "FULL");
    auto t1 = steady::now();
    // The flag must fall before the join, or the thread would loop for ever. t1 is already taken,
    // so the thread's last sleep is not charged to the page.
    paging.store(false);
    desktop.join();
    worstWait = std::max(worstWait, longestWait.load());
    // When the page went first, listed was only set to true as a placeholder; this gives it the
    // real outcome.
    if (pageFirst) listed = listing();
    pageFirst = !pageFirst;
    zl::ServiceTestAccess::wipeSearchRows(*lib.service);
    auto t3 = steady::now();
    auto found = lib.service->SearchAssets(ctx, search);
    auto t4 = steady::now();
    // The thread is already joined here, so returning early is allowed. The counters are then left
    // unset.
    if (!page.ok() || !listed || !found.ok()) {
      state.SkipWithError(!page.ok() ? page.error().Text().c_str() : "listing or search failed");
      return;
    }
    total = page->Total;
    const double p = std::chrono::duration<double>(t1 - t0).count();
    pageSeconds += p;
    worstPage = std::max(worstPage, p);
    searchSeconds += std::chrono::duration<double>(t4 - t3).count();
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["total"] = static_cast<double>(total);
  state.counters["page_ms"] = pageSeconds * 1000 / it;
  state.counters["page_worst_ms"] = worstPage * 1000;
  state.counters["mu_wait_worst_ms"] = worstWait * 1000;
  state.counters["listing_ms"] = listSeconds * 1000 / it;
  state.counters["search_ms"] = searchSeconds * 1000 / it;
  // Dividing the sums gives the ratio of the means, as both cover the same iterations: 0.72 s of
  // pages over 0.60 s of listings is 1.2, within the goal.
  state.counters["ratio_to_listing"] = listSeconds > 0 ? pageSeconds / listSeconds : 0;
  state.counters["search_ratio_to_listing"] = listSeconds > 0 ? searchSeconds / listSeconds : 0;
}

}  // namespace

// A fixed, even count gives three iterations with the page first and three with the listing first.
BENCHMARK(BM_RemotePage)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->Iterations(6);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Destroys the library while main is still running, not among the other statics during program
  // exit.
  built().reset();
  return 0;
}
