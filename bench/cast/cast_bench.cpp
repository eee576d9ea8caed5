// The progressive replay beside plain positional I/O on the same file, in
// 256 KiB chunks:
//   complete: 4 readers of a finished 512 MiB replay (wait, then ReadAt
//     through the replay's gate) beside 4 pread loops over the same file,
//     both from the page cache (the file is read once before either runs);
//   growing: a writer filling a replay from memory while 4 readers follow
//     it (wait for bytes, read them) beside a plain pwrite writer of the same
//     chunks publishing an atomic size that 4 pread readers follow.
// Each ratio is the replay's throughput over the plain one's; best of three
// rounds, alternating which runs first. The folder is the first argument,
// else $TMPDIR, else /tmp. ZELVANE_BENCH_CAST_ONLY=growing runs the second
// case alone.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cast/replay.h"

namespace zc = zelvane::cast;
namespace zb = zelvane::base;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = zc::ProgressiveReplay::kChunk;
constexpr std::int64_t kTotal = zc::ProgressiveReplay::kMaxBytes;
constexpr int kReaders = 4;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::uint8_t> chunkData() {
  std::vector<std::uint8_t> b(kChunk);
  std::mt19937 g(5);
  for (auto& c : b) c = static_cast<std::uint8_t>(g());
  return b;
}

bool fill(zc::ProgressiveReplay& r, const std::vector<std::uint8_t>& chunk) {
  for (std::int64_t off = 0; off < kTotal; off += static_cast<std::int64_t>(kChunk))
    if (!r.append(chunk)) return false;
  r.finish({});
  return true;
}

// Reads the whole replay as a stream request does; false on any failure.
bool readReplay(zc::ProgressiveReplay& r) {
  std::vector<std::uint8_t> buf(kChunk);
  std::int64_t off = 0;
  for (;;) {
    auto s = r.wait(zb::Context::Background(), off);
    if (s.Err) return false;
    if (off >= s.Size) return s.Done && off == kTotal;
    while (off < s.Size) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kChunk), s.Size - off));
      auto got = r.ReadAt(zb::MutableByteView(buf.data(), want), off);
      if (got.err || got.n != want) return false;
      off += static_cast<std::int64_t>(got.n);
    }
  }
}

bool preadAll(int fd, const std::atomic<std::int64_t>* size) {
  std::vector<std::uint8_t> buf(kChunk);
  std::int64_t off = 0;
  while (off < kTotal) {
    const std::int64_t have = size != nullptr ? size->load(std::memory_order_acquire) : kTotal;
    if (off >= have) {
      std::this_thread::yield();
      continue;
    }
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kChunk), have - off));
    const ssize_t n = ::pread(fd, buf.data(), want, off);
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

template <typename F>
Clock::duration timed(F f) {
  const auto start = Clock::now();
  f();
  return Clock::now() - start;
}

double loadAverage() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : zc::replayDirectory("");
  const auto chunk = chunkData();
  std::atomic<bool> ok{true};
  const double bytes = static_cast<double>(kTotal) * kReaders;

  // ZELVANE_BENCH_CAST_ONLY=growing skips the complete case (profiling).
  const char* only = std::getenv("ZELVANE_BENCH_CAST_ONLY");
  const bool growingOnly = only != nullptr && std::string(only) == "growing";
  // Complete replay.
  if (!growingOnly) {
  auto made = zc::ProgressiveReplay::Create(dir);
  if (!made) {
    std::fprintf(stderr, "cannot create a replay in %s: %s\n", dir.c_str(), made.error().Text().c_str());
    return 1;
  }
  auto complete = *made;
  if (!fill(*complete, chunk)) return 1;
  const int fd = ::open(complete->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  (void)preadAll(fd, nullptr);
  double bestReplay = 1e9, bestPread = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto replayRun = [&] {
      std::vector<std::thread> t;
      for (int i = 0; i < kReaders; ++i) t.emplace_back([&] { ok = ok && readReplay(*complete); });
      for (auto& x : t) x.join();
    };
    auto preadRun = [&] {
      std::vector<std::thread> t;
      for (int i = 0; i < kReaders; ++i) t.emplace_back([&] { ok = ok && preadAll(fd, nullptr); });
      for (auto& x : t) x.join();
    };
    if (round % 2 == 0) {
      bestReplay = std::min(bestReplay, seconds(timed(replayRun)));
      bestPread = std::min(bestPread, seconds(timed(preadRun)));
    } else {
      bestPread = std::min(bestPread, seconds(timed(preadRun)));
      bestReplay = std::min(bestReplay, seconds(timed(replayRun)));
    }
  }
  ::close(fd);
  (void)complete->Close();
  const double completeRatio = bestPread / bestReplay;
  std::printf("complete: replay %.0f MiB/s, pread %.0f MiB/s, ratio %.3f (goal >= 0.85), load %.2f\n",
              bytes / bestReplay / 1048576, bytes / bestPread / 1048576, completeRatio, loadAverage());
  }

  // Growing replay.
  double bestGrowReplay = 1e9, bestGrowPlain = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto replayRun = [&] {
      auto r = zc::ProgressiveReplay::Create(dir);
      if (!r) {
        ok = false;
        return;
      }
      auto replay = *r;
      auto d = timed([&] {
        std::vector<std::thread> t;
        for (int i = 0; i < kReaders; ++i) t.emplace_back([&] { ok = ok && readReplay(*replay); });
        ok = ok && fill(*replay, chunk);
        for (auto& x : t) x.join();
      });
      bestGrowReplay = std::min(bestGrowReplay, seconds(d));
      (void)replay->Close();
    };
    auto plainRun = [&] {
      const std::string path = dir + "/.cast-bench-plain-" + std::to_string(::getpid());
      const int w = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
      if (w < 0) {
        ok = false;
        return;
      }
      std::atomic<std::int64_t> size{0};
      auto d = timed([&] {
        std::vector<std::thread> t;
        for (int i = 0; i < kReaders; ++i) t.emplace_back([&] { ok = ok && preadAll(w, &size); });
        for (std::int64_t off = 0; off < kTotal; off += static_cast<std::int64_t>(kChunk)) {
          if (::pwrite(w, chunk.data(), kChunk, off) != static_cast<ssize_t>(kChunk)) ok = false;
          size.store(off + static_cast<std::int64_t>(kChunk), std::memory_order_release);
        }
        for (auto& x : t) x.join();
      });
      bestGrowPlain = std::min(bestGrowPlain, seconds(d));
      ::close(w);
      ::unlink(path.c_str());
    };
    if (round % 2 == 0) {
      replayRun();
      plainRun();
    } else {
      plainRun();
      replayRun();
    }
  }
  const double growRatio = bestGrowPlain / bestGrowReplay;
  std::printf("growing: replay %.3f s, plain %.3f s, ratio %.3f (goal >= 0.85), load %.2f\n", bestGrowReplay,
              bestGrowPlain, growRatio, loadAverage());
  if (!ok) {
    std::fprintf(stderr, "a read or write failed\n");
    return 1;
  }
  return 0;
}
