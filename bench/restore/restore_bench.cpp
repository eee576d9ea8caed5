// restore_bench [benchmark flags]
// Encrypts 256 MiB into a container file once, then times
// ToRootWithProgress (decrypt, write, SHA-256, fsync, no-replace commit)
// beside a plain decrypt of the same container to a file (ReadAt in 1 MiB
// pieces, write, fsync), and prints the ratio.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/file.h"
#include "cryptofile/reader.h"
#include "cryptofile/writer.h"
#include "restore/cryptofile_container.h"
#include "restore/restore.h"

using namespace zelvane;

namespace {

// Compares the time of the restore path with that of a bare decrypt of the same data. main fills a
// buffer, encrypts it into a container in a temporary folder of its own and opens that container.
// Both benchmarks read through this one shared reader and leave their fastest round, in seconds,
// in two globals. After the runs main turns these into rates and a ratio.
constexpr std::size_t kTotal = std::size_t{256} << 20;

std::string work;
std::unique_ptr<base::File> containerFile;
std::unique_ptr<cryptofile::File> opened;
double bestRestore = 0, bestPlain = 0;

// Zero means no round measured yet: 0.9, 0.8 and 1.1 s leave 0.8.
void keepBest(double& best, double t) {
  if (best == 0 || t < best) best = t;
}

template <typename F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RestoreWriter(benchmark::State& state) {
  restore::CryptofileContainer c(*opened);
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    keepBest(bestRestore, timed([&] {
      auto r = restore::ToRootWithProgress(&ctx, &c, work, "out/restored.bin", nullptr);
      if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    }));
    // The output must go before the next round, since the commit refuses to replace an existing
    // file. Removing it outside the timed lambda keeps the deletion out of bestRestore.
    std::filesystem::remove(work + "/out/restored.bin");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_PlainDecryptToFile(benchmark::State& state) {
  base::Bytes buf(restore::kCopyBufferSize);
  for (auto _ : state) {
    keepBest(bestPlain, timed([&] {
      auto out = base::File::Open(work + "/plain.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (!out.ok()) return;
      for (std::size_t off = 0; off < kTotal; off += buf.size()) {
        auto r = opened->ReadAt(buf, static_cast<std::int64_t>(off));
        (void)base::WriteAll(*out, base::ByteView(buf.data(), r.n));
      }
      (void)out->Sync();
      (void)out->Close();
    }));
    std::filesystem::remove(work + "/plain.bin");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_PlainDecryptToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RestoreWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  work = (std::filesystem::temp_directory_path() / ("zelvane-restore-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(work);
  auto f = base::File::Open(work + "/container.bak", O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!f.ok()) return 1;
  containerFile = std::make_unique<base::File>(std::move(*f));
  base::Bytes plain(kTotal);
  // The shift comes first, then the cut to the low byte, so bits 24 to 31 of the product remain: i
  // = 1 gives 158, i = 2 gives 60.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  base::BytesReader src(plain);
  cryptofile::EncryptOptions opts;
  opts.Key = cryptofile::Key::CopyOf(base::Bytes(32, 9));
  auto enc = cryptofile::Encrypt(base::Context::Background(), &src, containerFile.get(), kTotal, opts);
  if (!enc.ok()) {
    std::fprintf(stderr, "encrypt: %s\n", enc.error().Text().c_str());
    return 1;
  }
  plain = {};
  auto opened_ = cryptofile::Open(containerFile.get(), *containerFile->Size(), opts.Key);
  if (!opened_.ok()) return 1;
  opened = std::move(*opened_);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark filter can leave either best at zero, and dividing by it must be avoided. Bests of
  // 0.5 s plain and 0.64 s restore print 512 and 400 MiB/s and a ratio of 1.28.
  if (bestPlain > 0 && bestRestore > 0) {
    const double mib = static_cast<double>(kTotal) / (1 << 20);
    std::printf("best: plain decrypt to file %.0f MiB/s, restore writer %.0f MiB/s, ratio restore / plain time %.2f\n",
                mib / bestPlain, mib / bestRestore, bestRestore / bestPlain);
  }
  // opened was built on a raw pointer to containerFile, so it is dropped first.
  opened.reset();
  containerFile.reset();
  std::filesystem::remove_all(work);
  return 0;
}
