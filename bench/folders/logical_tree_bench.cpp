// logical_tree_bench [--runs N]
// Seeds a library with 50,000 media-index rows in 500 folders of one root,
// every other row protected (with its asset), then times the desktop's
// logical folder tree beside the plain catalogue listing the tree reads
// (every row, and the asset of every protected row), alternately, and
// prints p50 and p99 of each and their ratio (goal: at most 1.5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "library/folder_views_test_access.h"
#include "library/service.h"
#include "servermode/logical_folders.h"

using namespace zelvane;

namespace {

constexpr int kRows = 50000;
constexpr int kFolders = 500;

// Takes the samples by value, so sorting leaves the caller's run order alone. The rank is rounded
// to the nearest index: with 30 runs, p 0.5 gives 14.5 + 0.5, index 15, and p 0.99 gives 28.71 +
// 0.5, cut to index 29, the slowest run. The vector must hold at least one sample, since size() -
// 1 wraps on an empty one.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

template <typename F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  // Stopping one short of argc keeps argv[i + 1] in range, so a trailing --runs with no value is
  // ignored. Text that atoi reads as 0 is raised to 2 runs.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(2, std::atoi(argv[i + 1]));
  }
  const auto scratch = std::filesystem::temp_directory_path() / ("zelvane-tree-bench-" + std::to_string(::getpid()));
  library::ServiceOptions options;
  options.wrapParams = profile::Params{1, 32768, 1};
  auto made = library::New((scratch / "data").string(), options);
  if (!made.ok()) return 1;
  library::Service& s = **made;
  if (auto st = s.CreateProfile("tree bench password", (scratch / "recovery.zlvrecovery").string()); !st.ok()) {
    std::fprintf(stderr, "profile: %s\n", st.error().Text().c_str());
    return 1;
  }
  auto cat = library::folderViewsTestAccess::catalogue(s);
  base::Context ctx;
  catalogue::StorageRoot root;
  root.ID = catalogue::NewID();
  root.Path = "/media/films";
  root.Active = true;
  if (!cat->AddStorageRoot(ctx, root).ok()) return 1;
  std::vector<catalogue::Asset> assets;
  std::vector<catalogue::IndexedMedia> rows;
  for (int i = 0; i < kRows; ++i) {
    // Each folder gets 50,000 / 500 = 100 rows. As 500 is even, a row and its season number share
    // their parity: rows 0, 500 and 1000 all fall in Season 0 and are protected, while Season 1
    // holds only unprotected rows. An odd kFolders would mix both kinds in a folder.
    const std::string rel = "Shows\\Season " + std::to_string(i % kFolders) + "\\Episode " + std::to_string(i) + ".mkv";
    catalogue::IndexedMedia m;
    m.StorageRootID = root.ID;
    m.CreatedUnixMS = i + 1;
    m.Private.Version = 1;
    m.Private.RelativePath = rel;
    m.Private.OriginalName = "Episode " + std::to_string(i) + ".mkv";
    m.Private.Facts.MIMEType = "video/x-matroska";
    m.Private.Kind = "unprotected";
    if (i % 2 == 0) {
      catalogue::Asset a;
      a.ID = catalogue::NewID();
      a.FormatVersion = 1;
      a.MetadataVersion = 1;
      a.State = "encrypted";
      a.StorageRootID = root.ID;
      a.OpaqueBasename = a.ID + ".bak";
      a.Private.Version = 1;
      a.Private.OriginalName = m.Private.OriginalName;
      a.Private.RelativePath = rel;
      a.Private.ObjectKind = "playable_media";
      a.Private.ProtectionMode = "secure";
      // The row takes the asset's id both as its own and as its link, which the listing below
      // follows with GetAsset. This must come before the move into assets, which may leave a.ID
      // empty.
      m.ID = a.ID;
      m.Private.Kind = "protected";
      m.Private.AssetID = a.ID;
      assets.push_back(std::move(a));
    }
    rows.push_back(std::move(m));
  }
  if (auto st = cat->PutAssets(ctx, assets); !st.ok()) {
    std::fprintf(stderr, "assets: %s\n", st.error().Text().c_str());
    return 1;
  }
  if (auto st = cat->ReplaceMediaIndexForRoot(ctx, root.ID, rows); !st.ok()) {
    std::fprintf(stderr, "index: %s\n", st.error().Text().c_str());
    return 1;
  }

  std::vector<double> tree, listing;
  std::size_t folders = 0, assetsRead = 0;
  // Taking the two in turn spreads any drift in the machine's load over both sets of samples.
  for (int r = 0; r < runs; ++r) {
    tree.push_back(timed([&] {
      auto t = s.ListLogicalFolders(ctx);
      if (t.ok()) folders = t->Items.size();
    }));
    listing.push_back(timed([&] {
      // Locked inside the timed callable, so the wait for the mutex counts towards the listing,
      // and it is released before the next tree call.
      base::MutexLock held(library::folderViewsTestAccess::mu(s));
      auto all = cat->ListIndexedMedia(ctx);
      if (!all.ok()) return;
      // Reset on each run, so the printed figure is one pass, 25,000 when every asset reads back,
      // and not a sum over the runs.
      assetsRead = 0;
      for (const auto& m : *all) {
        if (m.Private.Kind == "protected" && cat->GetAsset(ctx, m.Private.AssetID).ok()) ++assetsRead;
      }
    }));
  }
  const double t50 = percentile(tree, 0.5), t99 = percentile(tree, 0.99);
  const double l50 = percentile(listing, 0.5), l99 = percentile(listing, 0.99);
  std::printf("%d rows, %zu assets read, %zu folders, %d runs each\n", kRows, assetsRead, folders, runs);
  std::printf("tree     p50 %.1f ms  p99 %.1f ms\n", t50, t99);
  std::printf("listing  p50 %.1f ms  p99 %.1f ms\n", l50, l99);
  // These are ratios of two percentiles, not percentiles of per-run ratios.
  std::printf("ratio    p50 %.2f  p99 %.2f (goal <= 1.5)\n", t50 / l50, t99 / l99);
  (void)s.Shutdown(ctx);
  // Destroys the service before its data folder is removed; s dangles from here on.
  made->reset();
  std::filesystem::remove_all(scratch);
  return 0;
}
