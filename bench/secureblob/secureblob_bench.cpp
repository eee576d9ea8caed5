// Sealed-blob throughput beside bare AES-256-GCM, and the cost of unlocking
// a profile at the library's Argon2id parameters beside Argon2id alone. Each
// pair runs in the same process; the ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/crypto.h"
#include "profile/profile.h"
#include "secureblob/secureblob.h"

namespace {

using namespace zelvane;

// Each seal and open benchmark passes this same context, on the blob side and the raw side alike,
// so a pair differs in the code measured and not in its input. Opening has to be given the context
// that sealing got, or GCM's tag check fails.
const base::Bytes kContext = base::ToBytes("bench:row:0123456789abcdef");
// Twelve bytes is the usual GCM nonce length. One fixed value keeps nonce generation out of the
// raw loops; real data must not reuse a nonce under the same key, so this constant belongs to the
// benchmark alone.
const base::Bytes kNonce(12, 0x42);

secureblob::Key benchKey() {
  secureblob::Key k;
  // The pattern gives 1, 4, 7 and so on (i = 10 gives 31), and the cast would wrap past 255.
  // Nothing is random, so both sides of a pair and repeated runs use one key.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return k;
}

// Seal and Open build a cipher on every call, so the bare cipher does too.
void BM_BlobSeal(benchmark::State& state) {
  const secureblob::Key key = benchKey();
  // The size comes from the Arg values at registration, 1024 or 1048576. Work before the state
  // loop is not timed, so filling the buffer costs the result nothing.
  base::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    auto blob = secureblob::Seal(plaintext, kContext, nullptr, key);
    if (!blob.ok()) state.SkipWithError(blob.error().Text().c_str());
    // Without this the compiler could see that the result is unused and drop the work being
    // measured.
    benchmark::DoNotOptimize(blob);
  }
  // Counts plaintext bytes only, which lets the console show throughput next to the time per call.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BlobOpen(benchmark::State& state) {
  const secureblob::Key key = benchKey();
  base::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  // Sealed once ahead of the loop, so the timing covers Open alone.
  auto blob = secureblob::Seal(plaintext, kContext, nullptr, key);
  for (auto _ : state) {
    auto opened = secureblob::Open(*blob, kContext, key);
    if (!opened.ok()) state.SkipWithError(opened.error().Text().c_str());
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawAesGcmSeal(benchmark::State& state) {
  const secureblob::Key key = benchKey();
  base::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    auto cipher = crypto::AesGcm::New(key.view());
    auto sealed = cipher->Seal(kNonce, plaintext, kContext);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawAesGcmOpen(benchmark::State& state) {
  const secureblob::Key key = benchKey();
  base::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
  // The nonce, context and key must equal those used in the loop below, since Open verifies the
  // tag against all of them.
  auto sealed = crypto::AesGcm::New(key.view())->Seal(kNonce, plaintext, kContext);
  for (auto _ : state) {
    auto cipher = crypto::AesGcm::New(key.view());
    auto opened = cipher->Open(kNonce, *sealed, kContext);
    if (!opened.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The library's parameters: 3 passes over 64 MiB in 2 lanes.
constexpr profile::Params kLibraryParams{3, 65536, 2};
const base::Bytes kPassword = base::ToBytes("a benchmark password");

void BM_ProfileUnlock(benchmark::State& state) {
  // The record is made once, untimed, and every iteration unlocks that same record. On failure the
  // function returns before the loop, because the loop reads created->Record.
  auto created = profile::Create(kPassword, kLibraryParams, nullptr);
  if (!created.ok()) {
    state.SkipWithError(created.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto key = profile::Unlock(created->Record, kPassword);
    if (!key.ok()) state.SkipWithError(key.error().Text().c_str());
    benchmark::DoNotOptimize(key);
  }
}

void BM_RawArgon2id(benchmark::State& state) {
  const base::Bytes salt(16, 0x24);
  for (auto _ : state) {
    // These numbers repeat kLibraryParams by hand. Change both together, or the unlock ratio
    // compares two different amounts of Argon2id work.
    auto key = crypto::Argon2id(kPassword, salt, crypto::Argon2Params{3, 65536, 2}, 32);
    if (!key.ok()) state.SkipWithError(key.error().Text().c_str());
    benchmark::DoNotOptimize(key);
  }
}

// Google Benchmark appends the argument to the name, so 1 << 20 registers as BM_BlobSeal/1048576.
// RatioReporter looks results up by these exact names, so a new size or a rename needs its pair
// table changed too.
BENCHMARK(BM_BlobSeal)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_RawAesGcmSeal)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_BlobOpen)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_RawAesGcmOpen)->Arg(1024)->Arg(1 << 20);
// Both Argon2id benchmarks must keep the same unit: the reporter divides times already converted
// to each run's unit, so milliseconds over microseconds would be wrong by a factor of 1000.
BENCHMARK(BM_ProfileUnlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawArgon2id)->Unit(benchmark::kMillisecond);

// Prints as the console reporter does, then each measurement against its
// bare primitive.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregate rows such as mean and median are left out, as are runs without iterations. With
      // repetitions the last one replaces the earlier ones under the same name.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Runs after the last benchmark, when both halves of each pair have had their chance to be
  // recorded.
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_BlobSeal/1024", "BM_RawAesGcmSeal/1024"},         {"BM_BlobSeal/1048576", "BM_RawAesGcmSeal/1048576"},
        {"BM_BlobOpen/1024", "BM_RawAesGcmOpen/1024"},         {"BM_BlobOpen/1048576", "BM_RawAesGcmOpen/1048576"},
        {"BM_ProfileUnlock", "BM_RawArgon2id"},
    };
    std::printf("\nratio to the bare primitive (time, lower is better):\n");
    for (const auto& [ours, raw] : pairs) {
      auto a = times_.find(ours);
      auto b = times_.find(raw);
      // A command-line filter can leave half a pair unmeasured; such a pair is skipped silently,
      // and the time check prevents a division by zero.
      if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
      std::printf("  %-24s / %-26s %.3f\n", ours, raw, a->second / b->second);
    }
  }

private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken out the flags it knows, so whatever is left is a mistake and ends
  // the run before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
