// Unlock latency: a password to an unlocked library whose catalogue holds
// 10,000 assets, beside one Argon2id derivation at the cost the library
// wraps with, measured in the same run. The difference is what the unlock
// adds to the password check: catalogue open, key ring, the rest.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "crypto/crypto.h"
#include "library/keys.h"
#include "library/service.h"

namespace zb = zelvane::base;
namespace zc = zelvane::catalogue;
namespace zl = zelvane::library;

namespace {

constexpr int kAssets = 10000;
constexpr std::string_view kPassword = "benchmark password 2026";

zb::Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return zb::Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Library {
  std::filesystem::path dir;
  std::unique_ptr<zl::Service> service;
};

// One library for the whole run: made, filled behind the service, locked.
Library* library() {
  static Library* lib = [] {
    auto* l = new Library;
    l->dir = std::filesystem::temp_directory_path() / ("zelvane-unlock-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(l->dir);
    auto made = zl::New((l->dir / "data").string());
    if (!made.ok()) return l;
    l->service = std::move(*made);
    const std::string recovery = (l->dir / "recovery.zlvrecovery").string();
    if (!l->service->CreateProfile(kPassword, recovery).ok()) return l;
    l->service->Lock();

    auto master = zelvane::profile::Recover(readAll((l->dir / "data/profile.zlv").string()), readAll(recovery));
    if (!master.ok()) return l;
    auto key = zl::derive(master->view(), zl::kCatalogueKeyLabel);
    auto c = zc::Open((l->dir / "data/catalogue.sqlite3").string(), key);
    if (!c.ok()) return l;
    zc::StorageRoot root;
    root.ID = zc::NewID();
    root.Path = "/media/films";
    (void)(*c)->AddStorageRoot(zb::Context(), root);
    for (int i = 0; i < kAssets; ++i) {
      zc::Asset a;
      a.ID = zc::NewID();
      a.FormatVersion = 1;
      a.MetadataVersion = 1;
      a.State = "encrypted";
      a.StorageRootID = root.ID;
      a.OpaqueBasename = a.ID + ".bak";
      a.Private.Version = 1;
      a.Private.OriginalName = "Holiday " + std::to_string(i) + ".mkv";
      a.Private.RelativePath = "Films\\Holiday " + std::to_string(i) + ".mkv";
      a.Private.Facts.MIMEType = "video/x-matroska";
      a.Private.Facts.MediaType = "video";
      a.Private.PlaintextSize = 4'000'000'000ull;
      a.Private.ProtectionMode = "secure";
      (void)(*c)->PutAsset(zb::Context(), a);
    }
    (void)(*c)->Close();
    return l;
  }();
  return lib;
}

void BM_UnlockWith10000Assets(benchmark::State& state) {
  Library* l = library();
  if (!l->service) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    auto st = l->service->Unlock(kPassword);
    if (!st.ok()) return state.SkipWithError(st.error().Text().c_str());
    state.PauseTiming();
    l->service->Lock();
    state.ResumeTiming();
  }
}

void BM_Argon2idAlone(benchmark::State& state) {
  zb::Bytes salt(16, 7);
  zelvane::crypto::Argon2Params p{zl::kWrapParams.Time, zl::kWrapParams.MemoryKiB, zl::kWrapParams.Parallelism};
  for (auto _ : state) {
    auto k = zelvane::crypto::Argon2id(
        zb::AsBytes(kPassword), salt, p, 32);
    benchmark::DoNotOptimize(k);
  }
}

}  // namespace

BENCHMARK(BM_Argon2idAlone)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnlockWith10000Assets)->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
