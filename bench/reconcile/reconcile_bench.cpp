// reconcile_bench [benchmark flags] [files]
// Builds a library whose one storage root holds `files` plain media files
// (20,000 when not given) in folders of 100, reconciles it once so every
// file is indexed, then times ReconcileStorageRoot of the unchanged root
// beside a reference made of the same work done by plain tools: `find
// -printf '%s %T@'` over the tree (one stat per file) plus the catalogue's
// listing of every index row and the replacement of the root's rows in one
// transaction. ReconcileStorageRoot holds the main lock from the end of its
// probe to its end, so its time is, within the probe of one local folder,
// the time under the lock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/bytes.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "library/keys.h"
#include "library/reconcile.h"
#include "library/service.h"
#include "profile/profile.h"

namespace zb = zelvane::base;
namespace zc = zelvane::catalogue;
namespace zl = zelvane::library;
namespace fs = std::filesystem;

extern char** environ;

namespace {

int kFolders = 200;
constexpr int kPerFolder = 100;
constexpr std::string_view kPassword = "benchmark password 2026";

zb::Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return zb::Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Library {
  fs::path dir, tree;
  std::string rootID;
  std::unique_ptr<zl::Service> service;
  // A second connection to the same catalogue for the reference's rows.
  std::unique_ptr<zc::Catalogue> reference;
};

Library* library() {
  static Library* lib = [] {
    auto* l = new Library;
    l->dir = fs::temp_directory_path() / ("zelvane-reconcile-bench-" + std::to_string(::getpid()));
    l->tree = l->dir / "tree";
    fs::remove_all(l->dir);
    fs::create_directories(l->tree);
    auto made = zl::New((l->dir / "data").string());
    if (!made.ok()) return l;
    const std::string recovery = (l->dir / "recovery.zlvrecovery").string();
    if (!(*made)->CreateProfile(kPassword, recovery).ok()) return l;
    (*made)->Lock();
    auto master = zelvane::profile::Recover(readAll((l->dir / "data/profile.zlv").string()), readAll(recovery));
    if (!master.ok()) return l;
    auto catalogueKey = zl::derive(master->view(), zl::kCatalogueKeyLabel);
    auto c = zc::Open((l->dir / "data/catalogue.sqlite3").string(), catalogueKey);
    if (!c.ok()) return l;
    zc::StorageRoot root;
    root.ID = zc::NewID();
    root.Path = l->tree.string();
    root.Active = true;
    if (!(*c)->AddStorageRoot(zb::Context(), root).ok()) return l;
    l->rootID = root.ID;
    l->reference = std::move(*c);

    const std::string media(4096, '\x11');
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder = l->tree / ("Folder " + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kPerFolder; ++f) std::ofstream(folder / ("Clip " + std::to_string(f) + ".mkv")) << media;
    }
    if (!(*made)->Unlock(kPassword).ok()) return l;
    l->service = std::move(*made);
    zl::ReconciliationOutcome first = l->service->ReconcileStorageRoot(zb::Context(), l->rootID);
    if (first.err || first.report.NewlyDiscovered != kFolders * kPerFolder) l->service.reset();
    return l;
  }();
  return lib;
}

double bestReconcile = 0, bestReference = 0;

void BM_ReconcileUnchangedRoot(benchmark::State& state) {
  Library* l = library();
  if (!l->service) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    zl::ReconciliationOutcome r = l->service->ReconcileStorageRoot(zb::Context(), l->rootID);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (r.err) return state.SkipWithError(r.err.Text().c_str());
    if (r.report.AvailableFiles != kFolders * kPerFolder || r.report.NewlyDiscovered != 0) {
      return state.SkipWithError("reconciliation counted the wrong files");
    }
    if (bestReconcile == 0 || ms < bestReconcile) bestReconcile = ms;
  }
  state.counters["ms_under_mu"] = bestReconcile;
}

// find's output read through a pipe and thrown away, as the reference
// only pays for the walk and the stats.
bool runFind(const fs::path& tree) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string exe = "/usr/bin/find", root = tree.string(), type = "-type", f = "f", printf = "-printf",
              format = "%s %T@\n";
  std::vector<char*> argv{exe.data(), root.data(), type.data(), f.data(), printf.data(), format.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  char buf[65536];
  while (::read(fds[0], buf, sizeof buf) > 0) {
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_FindAndCatalogueReplace(benchmark::State& state) {
  Library* l = library();
  if (!l->service) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!runFind(l->tree)) return state.SkipWithError("find failed");
    auto rows = l->reference->ListIndexedMedia(zb::Context());
    if (!rows.ok()) return state.SkipWithError(rows.error().Text().c_str());
    std::vector<zc::IndexedMedia> mine;
    for (auto& r : *rows) {
      if (r.StorageRootID == l->rootID) mine.push_back(std::move(r));
    }
    if (!l->reference->ReplaceMediaIndexForRoot(zb::Context(), l->rootID, std::move(mine)).ok()) {
      return state.SkipWithError("replace failed");
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (bestReference == 0 || ms < bestReference) bestReference = ms;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) kFolders = std::max(1, std::atoi(argv[1]) / kPerFolder);
  benchmark::RegisterBenchmark("BM_FindAndCatalogueReplace", BM_FindAndCatalogueReplace)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ReconcileUnchangedRoot", BM_ReconcileUnchangedRoot)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (bestReconcile > 0 && bestReference > 0) {
    std::printf("%d files: reconcile %.1f ms (all under mu), reference %.1f ms, ratio %.2fx (goal <= 2)\n",
                kFolders * kPerFolder, bestReconcile, bestReference, bestReconcile / bestReference);
  }
  if (Library* l = library(); !l->dir.empty()) {
    if (l->service) (void)l->service->Shutdown(zb::Context());
    if (l->reference) (void)l->reference->Close();
    std::error_code ec;
    fs::remove_all(l->dir, ec);
  }
  return 0;
}
