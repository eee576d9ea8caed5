// Unlock latency: a password to an unlocked library whose catalogue holds
// 10,000 assets, beside one Argon2id derivation at the cost the library
// wraps with, the two taken in turn in one loop so that load on the machine
// falls on both. The difference is what the unlock adds to the password
// check: catalogue open, key ring, the rest.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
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
  ~Library() {
    if (service) (void)service->Shutdown(zb::Context());
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One library for the whole run: made, filled behind the service, locked.
// Its folder goes with it, however the run went: main drops it before
// static destruction begins.
std::unique_ptr<Library>& built() {
  static std::unique_ptr<Library> lib;
  return lib;
}

Library* library() {
  if (built()) return built().get();
  built() = [] {
    auto l = std::make_unique<Library>();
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
  return built().get();
}

void argon2idOnce() {
  static const zb::Bytes salt(16, 7);
  zelvane::crypto::Argon2Params p{zl::kWrapParams.Time, zl::kWrapParams.MemoryKiB, zl::kWrapParams.Parallelism};
  auto k = zelvane::crypto::Argon2id(zb::AsBytes(kPassword), salt, p, 32);
  benchmark::DoNotOptimize(k);
}

// Both in one loop, one after the other: the ratio and the difference are
// those of the same moments of the machine.
void BM_UnlockBesideArgon2id(benchmark::State& state) {
  Library* l = library();
  if (!l->service) return state.SkipWithError("set-up failed");
  using C = std::chrono::steady_clock;
  double argon = 0, unlock = 0;
  for (auto _ : state) {
    const auto t0 = C::now();
    argon2idOnce();
    const auto t1 = C::now();
    auto st = l->service->Unlock(kPassword);
    const auto t2 = C::now();
    if (!st.ok()) return state.SkipWithError(st.error().Text().c_str());
    argon += std::chrono::duration<double>(t1 - t0).count();
    unlock += std::chrono::duration<double>(t2 - t1).count();
    state.PauseTiming();
    l->service->Lock();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["argon2id_ms"] = argon * 1000 / n;
  state.counters["unlock_ms"] = unlock * 1000 / n;
  state.counters["unlock_over_argon2id"] = argon > 0 ? unlock / argon : 0;
  state.counters["added_ms"] = (unlock - argon) * 1000 / n;
}

}  // namespace

BENCHMARK(BM_UnlockBesideArgon2id)->Iterations(10)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  built().reset();
  return 0;
}
