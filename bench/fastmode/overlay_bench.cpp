// overlay_bench [folder] [MiB]
// Writes an AVI file (512 MiB by default) in the folder (without one:
// $TMPDIR or /var/tmp), reads it once so it sits in the page cache, then
// reads it whole, again and again, in the pieces the loopback server asks
// for (256 KiB) and in 1 MiB pieces: through the Fast Mode overlay (its two
// concealed regions laid over the file's bytes) and by plain pread into the
// same buffer. It prints the best pass of each and the overlay's cost over
// pread; the goal is within 5 %.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "fastconceal/inspect.h"
#include "fastconceal/overlay.h"

namespace fs = std::filesystem;
namespace fc = zelvane::fastconceal;
using steady = std::chrono::steady_clock;

namespace {

constexpr int kPasses = 7;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "overlay_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

// A sink the compiler cannot drop.
volatile std::uint8_t seen = 0;

double bestPass(std::size_t total, std::size_t piece, const auto& read) {
  std::vector<std::uint8_t> buf(piece);
  double best = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    const auto t0 = steady::now();
    for (std::size_t off = 0; off < total; off += piece) {
      const std::size_t n = read(buf.data(), std::min(piece, total - off), static_cast<std::int64_t>(off));
      if (n == 0) fail("short read");
      seen = seen ^ buf[n - 1];
    }
    const double t = seconds(steady::now() - t0);
    if (pass == 0 || t < best) best = t;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/var/tmp");
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 512;
  const std::size_t total = mib << 20;
  const fs::path path = dir / ("overlay-bench-" + std::to_string(::getpid()) + ".avi");
  struct removeOnExit {
    fs::path p;
    ~removeOnExit() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{path};

  {
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    auto out = zelvane::base::File::Open(path.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!out.ok()) fail(out.error().Text());
    for (std::size_t i = 0; i < mib; ++i) {
      for (auto& w : block) w = gen();
      auto* bytes = reinterpret_cast<std::uint8_t*>(block.data());
      if (i == 0) {
        std::memcpy(bytes, "RIFF", 4);
        const auto riff = static_cast<std::uint32_t>(total - 8);
        for (int k = 0; k < 4; ++k) bytes[4 + k] = static_cast<std::uint8_t>(riff >> (8 * k));
        std::memcpy(bytes + 8, "AVI LIST", 8);
      }
      if (zelvane::base::IOResult w = out->Write(zelvane::base::ByteView(bytes, 1 << 20)); w.err) fail(w.err.Text());
    }
    (void)out->Close();
  }
  auto file = zelvane::base::File::Open(path.string(), O_RDONLY);
  if (!file.ok()) fail(file.error().Text());
  auto plan = fc::Inspect(&*file, static_cast<std::int64_t>(total));
  if (!plan.ok()) fail(plan.error().Text());
  fc::OverlayReader overlay;
  overlay.Source = &*file;
  overlay.Regions = plan->Regions;
  const int fd = file->fd();

  auto viaPread = [fd](std::uint8_t* p, std::size_t n, std::int64_t off) -> std::size_t {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd, p + done, n - done, off + static_cast<std::int64_t>(done));
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  };
  auto viaOverlay = [&overlay](std::uint8_t* p, std::size_t n, std::int64_t off) -> std::size_t {
    return overlay.ReadAt(zelvane::base::MutableByteView(p, n), off).n;
  };
  (void)bestPass(total, 1 << 20, viaPread);  // into the page cache

  std::printf("%s: %zu MiB from the page cache, best of %d passes\n", dir.c_str(), mib, kPasses);
  for (const std::size_t piece : {std::size_t{256} << 10, std::size_t{1} << 20}) {
    const double plain = bestPass(total, piece, viaPread);
    const double over = bestPass(total, piece, viaOverlay);
    std::printf("%4zu KiB pieces: pread %.3f s (%.0f MiB/s), overlay ReadAt %.3f s (%.0f MiB/s), %+.1f %% (goal within 5 %%)\n",
                piece >> 10, plain, static_cast<double>(mib) / plain, over, static_cast<double>(mib) / over,
                (over / plain - 1) * 100);
  }
  return 0;
}
