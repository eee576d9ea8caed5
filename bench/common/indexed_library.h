// A library for the benches: a fresh profile in a folder of its own with one
// storage root of plain indexed files, a quarter of them audio and a third
// of the video at 4k, written straight to the media index. The library is
// shut down and its folder removed with the object, or when its set-up
// fails; benches keep theirs in a static that main clears before static
// destruction begins.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "library/service.h"
#include "library/test_support.h"

namespace zelvane::benchsupport {

[[noreturn]] inline void failSetUp(const std::string& bench, const std::string& what) {
  std::fprintf(stderr, "%s bench set-up failed: %s\n", bench.c_str(), what.c_str());
  std::exit(1);
}

struct IndexedLibrary {
  std::filesystem::path dir;
  std::unique_ptr<library::Service> service;
  catalogue::StorageRoot root;
  std::vector<catalogue::IndexedMedia> items;

  IndexedLibrary(const std::string& bench, int n) {
    dir = std::filesystem::temp_directory_path() /
          ("zelvane-" + bench + "-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    std::filesystem::remove_all(dir);
    auto made = library::New((dir / "data").string(), library::testServiceOptions());
    if (!made.ok()) abandon(bench, made.error().Text());
    service = std::move(*made);
    auto created = service->CreateProfile(library::kTestPassword, (dir / "recovery.zlvrecovery").string());
    if (!created.ok()) abandon(bench, created.error().Text());
    base::Context ctx;
    auto cat = library::ServiceTestAccess::catalogue(*service);
    root.ID = catalogue::NewID();
    root.Path = (dir / "root").string();
    if (!cat->AddStorageRoot(ctx, root).ok()) abandon(bench, "root");
    items.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      catalogue::IndexedMedia& m = items[static_cast<std::size_t>(i)];
      m.ID = catalogue::NewID();
      m.StorageRootID = root.ID;
      m.CreatedUnixMS = 1'700'000'000'000 + i;
      m.Private.Version = 1;
      m.Private.Kind = "unprotected";
      const bool audio = i % 4 == 0;
      m.Private.OriginalName =
          (audio ? "Song " : "Holiday film ") + std::to_string((i * 7919) % n) + (audio ? ".mp3" : ".mkv");
      m.Private.RelativePath = "Media\\" + std::to_string(i % 100) + "\\" + m.Private.OriginalName;
      m.Private.Facts.MIMEType = audio ? "audio/mpeg" : "video/x-matroska";
      m.Private.Facts.MediaType = audio ? "audio" : "video";
      m.Private.Facts.DurationMS = 5'400'000;
      m.Private.Facts.Width = audio ? 0 : (i % 3 == 0 ? 3840 : 1920);
      m.Private.Facts.Height = audio ? 0 : (i % 3 == 0 ? 2160 : 1080);
      m.Private.Size = 4'000'000'000ULL;
    }
    if (auto st = cat->ReplaceMediaIndexForRoot(ctx, root.ID, items); !st.ok()) abandon(bench, st.error().Text());
  }
  ~IndexedLibrary() { release(); }
  void release() {
    if (service) (void)service->Shutdown(base::Context());
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A set-up that fails leaves no folder behind: the object was never made,
  // so no destructor would remove it.
  [[noreturn]] void abandon(const std::string& bench, const std::string& what) {
    release();
    failSetUp(bench, what);
  }
  IndexedLibrary(const IndexedLibrary&) = delete;
  IndexedLibrary& operator=(const IndexedLibrary&) = delete;
};

}  // namespace zelvane::benchsupport
