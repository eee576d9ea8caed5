// The organisation features over 100,000 indexed items, each beside its
// reference measured in the same run:
//   - a smart collection's run (ListSmartCollections, then SearchAssets with
//     the collection's query) beside SearchAssets with the same request;
//     "ratio_to_search" should stay within 1.05;
//   - ListPlaylists of 20 playlists beside one search with the listing
//     request; "ratio_to_listing" should stay within 1.2.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "organise bench set-up failed: %s\n", what.c_str());
  std::exit(1);
}

zl::SearchRequest collectionRequest() {
  zl::SearchRequest r;
  r.MediaType = "video";
  r.Resolution = "1080p";
  r.SortField = "name";
  return r;
}

// One library, built on first use: a root of plain files, a quarter of
// them audio, a third of the video at 4k; one smart collection and twenty
// playlists of fifty entries spread over the index. Closed by main before
// static destruction begins.
struct library {
  std::filesystem::path dir;
  std::unique_ptr<zl::Service> service;
  ~library() {
    if (service) (void)service->Shutdown(zb::Context());
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::unique_ptr<library>& slot() {
  static std::unique_ptr<library> built;
  return built;
}

library& theLibrary() {
  if (slot()) return *slot();
  slot() = std::make_unique<library>();
  library& lib = *slot();
  lib.dir = std::filesystem::temp_directory_path() / ("zelvane-organise-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(lib.dir);
  auto made = zl::New((lib.dir / "data").string(), zl::testServiceOptions());
  if (!made.ok()) fail(made.error().Text());
  lib.service = std::move(*made);
  auto created = lib.service->CreateProfile(zl::kTestPassword, (lib.dir / "recovery.zlvrecovery").string());
  if (!created.ok()) fail(created.error().Text());
  zb::Context ctx;
  auto cat = zl::ServiceTestAccess::catalogue(*lib.service);
  zc::StorageRoot root;
  root.ID = zc::NewID();
  root.Path = (lib.dir / "root").string();
  if (!cat->AddStorageRoot(ctx, root).ok()) fail("root");
  std::vector<zc::IndexedMedia> items(static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    zc::IndexedMedia& m = items[static_cast<std::size_t>(i)];
    m.ID = zc::NewID();
    m.StorageRootID = root.ID;
    m.CreatedUnixMS = 1'700'000'000'000 + i;
    m.Private.Version = 1;
    m.Private.Kind = "unprotected";
    const bool audio = i % 4 == 0;
    m.Private.OriginalName =
        (audio ? "Song " : "Holiday film ") + std::to_string((i * 7919) % kItems) + (audio ? ".mp3" : ".mkv");
    m.Private.RelativePath = "Media\\" + std::to_string(i % 100) + "\\" + m.Private.OriginalName;
    m.Private.Facts.MIMEType = audio ? "audio/mpeg" : "video/x-matroska";
    m.Private.Facts.MediaType = audio ? "audio" : "video";
    m.Private.Facts.DurationMS = 5'400'000;
    m.Private.Facts.Width = audio ? 0 : (i % 3 == 0 ? 3840 : 1920);
    m.Private.Facts.Height = audio ? 0 : (i % 3 == 0 ? 2160 : 1080);
    m.Private.Size = 4'000'000'000ULL;
  }
  if (auto st = cat->ReplaceMediaIndexForRoot(ctx, root.ID, items); !st.ok()) fail(st.error().Text());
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

template <typename Subject, typename Reference>
void sideBySide(benchmark::State& state, const char* counter, Subject subject, Reference reference) {
  double subjectSeconds = 0, referenceSeconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!subject()) {
      state.SkipWithError("the measured call failed");
      return;
    }
    auto t1 = std::chrono::steady_clock::now();
    if (!reference()) {
      state.SkipWithError("the reference failed");
      return;
    }
    auto t2 = std::chrono::steady_clock::now();
    subjectSeconds += std::chrono::duration<double>(t1 - t0).count();
    referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters[counter] = referenceSeconds > 0 ? subjectSeconds / referenceSeconds : 0;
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

BENCHMARK(BM_SmartCollectionRun)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListPlaylists)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  slot().reset();
  return 0;
}
