// cryptofile_bench encrypt --key-hex HEX --in PLAIN --out CONTAINER [--chunk-size N]
// cryptofile_bench decrypt --key-hex HEX --in CONTAINER --out PLAIN
//   (one pass: the reader authenticates every chunk it returns)
// cryptofile_bench [benchmark flags]   on 1 GiB in memory: chunk-aligned
//   ReadAt, a 64 KiB pass, Encrypt and Verify, each beside a reference doing
//   the same work bare (AES-256-GCM of the same chunks, and OpenSSL's
//   SHA-256 of the same bytes where the operation hashes) on as many threads
//   as the operation kept busy, taken in turn with it, and beside the
//   single-core figure; ReadAt and bare decryption chunk by chunk in turn
//   (the steadier one-core figure); 640 random 1 MiB ranges (1 and 64 in
//   flight) with their p50, p99 and max beside the time one chunk's
//   authentication takes, and each range's CPU time, the chunk
//   authentications it took and the mean latency its CPU time allows on
//   the machine's cores. Each with its ratio.
#include <fcntl.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/file.h"
#include "crypto/crypto.h"
#include "cryptofile/reader.h"
#include "cryptofile/writer.h"

using namespace zelvane;

namespace {

constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kChunk = cryptofile::kDefaultChunkSize;

int fail(const std::string& what) {
  std::fprintf(stderr, "cryptofile_bench: %s\n", what.c_str());
  return 1;
}

int runVerb(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* need : {"--key-hex", "--in", "--out"}) {
    if (!args.count(need)) return fail(std::string("missing ") + need);
  }
  auto keyBytes = base::HexDecode(args["--key-hex"]);
  if (!keyBytes.ok() || keyBytes->size() != cryptofile::kKeySize) return fail("--key-hex needs 64 hex digits");
  cryptofile::Key key = cryptofile::Key::CopyOf(*keyBytes);
  base::Wipe(*keyBytes);
  auto in = base::File::Open(args["--in"], O_RDONLY);
  if (!in.ok()) return fail(in.error().Text());
  auto out = base::File::Open(args["--out"], O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!out.ok()) return fail(out.error().Text());
  auto size = in->Size();
  if (!size.ok()) return fail(size.error().Text());

  if (std::strcmp(argv[1], "encrypt") == 0) {
    cryptofile::EncryptOptions o;
    o.Key = std::move(key);
    if (args.count("--chunk-size")) o.ChunkSize = static_cast<std::uint32_t>(std::stoul(args["--chunk-size"]));
    auto res = cryptofile::Encrypt(base::Context::Background(), &*in, &*out, static_cast<std::uint64_t>(*size), o);
    if (!res.ok()) return fail(res.error().Text());
  } else {
    // One pass: every chunk the reader returns is authenticated, and the
    // chunks cover the whole plaintext under one file key and count, so no
    // separate verification pass is needed.
    auto f = cryptofile::Open(&*in, *size, key);
    if (!f.ok()) return fail(f.error().Text());
    auto plain = (*f)->Size();
    base::Bytes buf(4 * kChunk);
    for (std::uint64_t off = 0; off < *plain; off += buf.size()) {
      base::IOResult r = (*f)->ReadAt(buf, static_cast<std::int64_t>(off));
      if (r.err && !base::Is(r.err, base::ErrEOF)) return fail(r.err.Text());
      if (auto w = base::WriteAll(*out, base::ByteView(buf.data(), r.n)); w.err) return fail(w.err.Text());
    }
    base::Wipe(buf);
  }
  if (auto st = out->Sync(); !st.ok()) return fail(st.error().Text());
  if (auto st = out->Close(); !st.ok()) return fail(st.error().Text());
  return 0;
}

// A destination that keeps only its position: the benchmark measures the
// container's own work, not a copy into memory.
class Discard final : public base::Writer, public base::Seeker {
public:
  base::IOResult Write(base::ByteView b) override {
    pos_ += static_cast<std::int64_t>(b.size());
    return {b.size(), base::Error()};
  }
  base::Result<std::int64_t> Seek(std::int64_t off, base::Whence w) override {
    if (w == base::Whence::Start) pos_ = off;
    if (w == base::Whence::Current) pos_ += off;
    return pos_;
  }

private:
  std::int64_t pos_ = 0;
};

const base::Bytes& plaintext() {
  static const base::Bytes p = [] {
    base::Bytes b(kTotal);
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < b.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(b.data() + i, &x, 8);
    }
    return b;
  }();
  return p;
}

const cryptofile::Key& benchKey() {
  static const cryptofile::Key k = cryptofile::Key::CopyOf(crypto::Sha256(base::AsBytes("bench key")));
  return k;
}

const base::Bytes& container() {
  static const base::Bytes c = [] {
    base::BytesReader src(plaintext());
    class Sink final : public base::Writer, public base::Seeker {
    public:
      base::Bytes data;
      std::int64_t pos = 0;
      base::IOResult Write(base::ByteView b) override {
        if (data.size() < pos + b.size()) data.resize(pos + b.size());
        std::memcpy(data.data() + pos, b.data(), b.size());
        pos += static_cast<std::int64_t>(b.size());
        return {b.size(), base::Error()};
      }
      base::Result<std::int64_t> Seek(std::int64_t off, base::Whence w) override {
        pos = w == base::Whence::Start ? off : pos + off;
        return pos;
      }
    } sink;
    sink.data.reserve(kTotal + (kTotal / kChunk) * 20 + 4096);
    cryptofile::EncryptOptions o;
    o.Key = benchKey().Clone();
    auto res = cryptofile::Encrypt(base::Context::Background(), &src, &sink, kTotal, o);
    if (!res.ok()) std::abort();
    return std::move(sink.data);
  }();
  return c;
}

void BM_Sha256(benchmark::State& state) {
  const base::Bytes& p = plaintext();
  for (auto _ : state) {
    crypto::Sha256Hasher h;
    for (std::size_t off = 0; off < p.size(); off += kChunk) h.Update(base::ByteView(p.data() + off, kChunk));
    benchmark::DoNotOptimize(h.Final());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

std::unique_ptr<cryptofile::File> openContainer(const base::BytesReader& r) {
  auto f = cryptofile::Open(&r, static_cast<std::int64_t>(container().size()), benchKey());
  if (!f.ok()) std::abort();
  return std::move(f).value();
}

// Bare decryption of the same plaintext in chunks of the same size, sealed
// once under the bench key (the container's are under its file key), with
// no I/O interface in between.
const base::Bytes& sealedUnderBenchKey() {
  static const base::Bytes sealed = [] {
    auto g = crypto::AesGcm::New(benchKey().view());
    base::Bytes s(kTotal + (kTotal / kChunk) * 16);
    std::array<std::uint8_t, 12> nonce{};
    for (std::size_t i = 0; i < kTotal / kChunk; ++i) {
      (void)g->SealInto(base::MutableByteView(s.data() + i * (kChunk + 16), kChunk + 16), nonce,
                        base::ByteView(plaintext().data() + i * kChunk, kChunk), {});
    }
    return s;
  }();
  return sealed;
}

// The CPU time this thread has taken, in seconds.
double threadCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One chunk's bare authentication in CPU time, beside its wall time: on a
// busy machine the wall time takes in the moments other processes hold
// the core, and the CPU time does not.
double rawOpenCPU = 0, rawOpenChunks = 0;

void BM_RawOpen(benchmark::State& state) {
  auto gcm = crypto::AesGcm::New(benchKey().view());
  const base::Bytes& sealed = sealedUnderBenchKey();
  base::Bytes out(kChunk);
  std::array<std::uint8_t, 12> nonce{};
  const double cpu0 = threadCPUSeconds();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kTotal / kChunk; ++i) {
      base::ByteView in(sealed.data() + i * (kChunk + 16), kChunk + 16);
      if (!gcm->OpenInto(out, nonce, in, {}).ok()) state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  rawOpenCPU += threadCPUSeconds() - cpu0;
  rawOpenChunks += static_cast<double>(state.iterations() * (kTotal / kChunk));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// Chunk-aligned ReadAt and bare decryption of the same chunk, one after the
// other chunk by chunk, timed apart: both see the same moments of a busy
// machine, so their ratio holds still where two runs a second apart do not.
double besideReadAt = 0, besideBare = 0;
// Each chunk's bare time over its ReadAt time: their median is hardly moved
// by the moments another process takes the core.
std::vector<double> besideChunkRatios;

void BM_ReadAtBesideBare(benchmark::State& state) {
  base::BytesReader r(container());
  auto f = openContainer(r);
  const base::Bytes& sealed = sealedUnderBenchKey();
  auto gcm = crypto::AesGcm::New(benchKey().view());
  base::Bytes bare(kChunk), read(kChunk);
  std::array<std::uint8_t, 12> nonce{};
  using C = std::chrono::steady_clock;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kTotal / kChunk; ++i) {
      const auto t0 = C::now();
      if (!gcm->OpenInto(bare, nonce, base::ByteView(sealed.data() + i * (kChunk + 16), kChunk + 16), {}).ok()) {
        state.SkipWithError("open failed");
      }
      const auto t1 = C::now();
      if (f->ReadAt(read, static_cast<std::int64_t>(i * kChunk)).n != kChunk) state.SkipWithError("short read");
      const auto t2 = C::now();
      const double bareTime = std::chrono::duration<double>(t1 - t0).count();
      const double readTime = std::chrono::duration<double>(t2 - t1).count();
      besideBare += bareTime;
      besideReadAt += readTime;
      besideChunkRatios.push_back(bareTime / readTime);
    }
    benchmark::DoNotOptimize(bare.data());
    benchmark::DoNotOptimize(read.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

double processCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// The bare work of an operation over the whole plaintext: every chunk
// opened (or sealed) with AES-256-GCM on threads threads, each taking
// chunks in turn, and with hash one more thread taking OpenSSL's SHA-256 of
// the plaintext beside them. Its wall time in seconds.
double bareSeconds(unsigned threads, bool seal, bool hash) {
  const base::Bytes& sealed = sealedUnderBenchKey();
  const base::Bytes& plain = plaintext();
  const std::size_t chunks = kTotal / kChunk;
  std::atomic<bool> failed{false};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto gcm = crypto::AesGcm::New(benchKey().view());
      base::Bytes out(kChunk + 16);
      std::array<std::uint8_t, 12> nonce{};
      for (std::size_t i = t; i < chunks; i += threads) {
        base::Status st =
            seal ? gcm->SealInto(out, nonce, base::ByteView(plain.data() + i * kChunk, kChunk), {})
                 : gcm->OpenInto(base::MutableByteView(out.data(), kChunk), nonce,
                                 base::ByteView(sealed.data() + i * (kChunk + 16), kChunk + 16), {});
        if (!st.ok()) failed = true;
      }
      benchmark::DoNotOptimize(out.data());
    });
  }
  if (hash) {
    workers.emplace_back([&] {
      crypto::Sha256Hasher h;
      for (std::size_t off = 0; off < plain.size(); off += kChunk) h.Update(base::ByteView(plain.data() + off, kChunk));
      benchmark::DoNotOptimize(h.Final());
    });
  }
  for (auto& w : workers) w.join();
  if (failed) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// An operation timed beside its bare reference, in turn, iteration by
// iteration: the threads the operation kept busy (its CPU time over its
// wall time) are the threads the reference gets, one of them hashing when
// the operation hashes.
struct besideFigure {
  double op = 0, ref = 0, busy = 0, bytes = 0;
  unsigned threads = 0;
  bool hash = false;
};
std::map<std::string, besideFigure> besideFigures;

void besideReference(benchmark::State& state, const std::string& name, bool seal, bool hash,
                     const std::function<bool()>& op) {
  besideFigure& f = besideFigures[name];
  f.hash = hash;
  double busyTotal = 0;
  for (auto _ : state) {
    const double cpu0 = processCPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (!op()) return state.SkipWithError("operation failed");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double busy = (processCPUSeconds() - cpu0) / wall;
    busyTotal += busy;
    const unsigned all = static_cast<unsigned>(std::max(1.0, std::ceil(busy - 0.05)));
    const unsigned threads = hash ? std::max(1u, all - 1) : all;
    f.op += wall;
    f.bytes += static_cast<double>(kTotal);
    f.ref += bareSeconds(threads, seal, hash);
    f.threads = threads;
    state.SetIterationTime(wall);
  }
  f.busy = busyTotal / static_cast<double>(state.iterations());
  state.counters["busy_threads"] = f.busy;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// A whole pass in pieces of piece bytes (chunk-aligned when piece is a
// multiple of the chunk size).
void readPass(benchmark::State& state, const char* name, std::size_t piece) {
  base::BytesReader r(container());
  auto f = openContainer(r);
  base::Bytes buf(piece);
  besideReference(state, name, false, false, [&] {
    for (std::size_t off = 0; off < kTotal; off += piece) {
      base::IOResult got = f->ReadAt(buf, static_cast<std::int64_t>(off));
      if (got.n != std::min(piece, kTotal - off)) return false;
    }
    benchmark::DoNotOptimize(buf.data());
    return true;
  });
}

void BM_ReadAt(benchmark::State& state) { readPass(state, "ReadAt, 4 MiB aligned", kChunk); }
void BM_ReadAt64KiB(benchmark::State& state) { readPass(state, "ReadAt, 64 KiB pass  ", 64u << 10); }

void BM_Encrypt(benchmark::State& state) {
  const base::Bytes& p = plaintext();
  besideReference(state, "Encrypt              ", true, true, [&] {
    base::BytesReader src(p);
    Discard dst;
    cryptofile::EncryptOptions o;
    o.Key = benchKey().Clone();
    return cryptofile::Encrypt(base::Context::Background(), &src, &dst, p.size(), o).ok();
  });
}

void BM_Verify(benchmark::State& state) {
  base::BytesReader r(container());
  auto f = openContainer(r);
  besideReference(state, "Verify               ", false, true,
                  [&] { return f->Verify(base::Context::Background()).ok(); });
}

// 640 ranges of 1 MiB at random offsets of one File, state.range(0) of
// them in flight (one thread each); reports each range's latency.
constexpr int kRanges = 640;
constexpr std::size_t kRange = 1u << 20;
std::map<int, std::vector<double>> rangeLatencies;
// The CPU time the process took per range: the work a range costs, which
// sets how soon ranges in flight can come on the cores there are.
std::map<int, double> rangeCPU;
// Chunk authentications per range, and the share of ranges' chunks that
// another range waiting for the same chunk authenticated for them.
std::map<int, std::pair<double, double>> rangeAuthentications;

void BM_Ranges(benchmark::State& state) {
  const int inFlight = static_cast<int>(state.range(0));
  base::BytesReader r(container());
  auto f = openContainer(r);
  std::mt19937_64 rng(42);
  std::vector<std::int64_t> starts(kRanges);
  for (auto& s : starts) s = static_cast<std::int64_t>(rng() % (kTotal - kRange));
  std::vector<double>& all = rangeLatencies[inFlight];
  // Each client's buffer is made and touched once, outside the timing: fresh
  // memory costs more to touch on some machines than the range to decrypt.
  std::vector<base::Bytes> bufs(static_cast<std::size_t>(inFlight), base::Bytes(kRange));
  const double cpu0 = processCPUSeconds();
  for (auto _ : state) {
    std::vector<double> lat(kRanges);
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < inFlight; ++t) {
      threads.emplace_back([&, t] {
        base::Bytes& buf = bufs[static_cast<std::size_t>(t)];
        for (int k; (k = next.fetch_add(1)) < kRanges;) {
          auto t0 = std::chrono::steady_clock::now();
          base::IOResult got = f->ReadAt(buf, starts[static_cast<std::size_t>(k)]);
          lat[static_cast<std::size_t>(k)] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          if (got.n != kRange) failed = true;
        }
      });
    }
    for (auto& t : threads) t.join();
    if (failed) state.SkipWithError("short range");
    all.insert(all.end(), lat.begin(), lat.end());
  }
  const double ranges = static_cast<double>(state.iterations() * kRanges);
  rangeCPU[inFlight] = (processCPUSeconds() - cpu0) / ranges;
  const double reads = static_cast<double>(f->ChunkReads()), joined = static_cast<double>(f->JoinedChunkReads());
  rangeAuthentications[inFlight] = {reads / ranges, joined / std::max(1.0, reads + joined)};
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRanges * static_cast<std::int64_t>(kRange));
}

BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Encrypt)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_RawOpen)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadAt)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_ReadAt64KiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_ReadAtBesideBare)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Ranges)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Prints each operation's rate beside its reference measured in the same
// run, and the range latencies beside the time one chunk's authentication
// takes on one core (no range can come sooner).
class RatioReporter final : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double open1 = findRate("BM_RawOpen"), sha1 = findRate("BM_Sha256");
    for (const auto& [name, f] : besideFigures) {
      if (f.op <= 0 || f.ref <= 0) continue;
      const double rate = f.bytes / f.op;
      const double one = f.hash ? sha1 : open1;
      std::printf("%s: %5.2f GB/s vs bare on %u thread%s%s (as busy: %.1f) %5.2f GB/s = %5.1f %%;"
                  " vs %s on one core %5.2f GB/s = %5.1f %%\n",
                  name.c_str(), rate / 1e9, f.threads, f.threads == 1 ? "" : "s", f.hash ? " + SHA-256" : "", f.busy,
                  f.bytes / f.ref / 1e9, 100.0 * f.ref / f.op, f.hash ? "SHA-256" : "bare open",
                  one / 1e9, one > 0 ? 100.0 * rate / one : 0);
    }
    if (besideReadAt > 0) {
      std::printf("ReadAt, 4 MiB aligned vs bare open, chunk by chunk in turn: %5.1f %% (goal >= 85 %%)\n",
                  100.0 * besideBare / besideReadAt);
      std::printf("ReadAt, 4 MiB aligned vs bare open, median of the chunks' ratios: %5.1f %%\n",
                  100.0 * percentile(besideChunkRatios, 0.5));
    }
    const double open = findRate("BM_RawOpen");
    if (open <= 0) return;
    const double bound = static_cast<double>(kChunk) / open;
    std::printf("one chunk's authentication (4 MiB, one core): %.3f ms\n", bound * 1000);
    for (const auto& [inFlight, lat] : rangeLatencies) {
      if (lat.empty()) continue;
      const double worst = *std::max_element(lat.begin(), lat.end());
      std::printf("%d random 1 MiB ranges, %2d in flight: p50 %6.3f ms (%4.2fx)  p99 %6.3f ms (%4.2fx, goal <= 12x)"
                  "  max %6.3f ms (%4.2fx)\n",
                  kRanges, inFlight, percentile(lat, 0.5) * 1000, percentile(lat, 0.5) / bound,
                  percentile(lat, 0.99) * 1000, percentile(lat, 0.99) / bound, worst * 1000, worst / bound);
    }
    if (rawOpenChunks <= 0) return;
    const double cpuBound = rawOpenCPU / rawOpenChunks;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("one chunk's authentication in CPU time: %.3f ms\n", cpuBound * 1000);
    for (const auto& [inFlight, cpu] : rangeCPU) {
      // With every core busy, n ranges in flight each wait for the work of
      // all of them shared over the cores: no mean latency comes lower.
      const auto [reads, shared] = rangeAuthentications[inFlight];
      std::printf("%2d in flight: %.3f ms of CPU per range (%4.2fx one chunk's), so a mean of no less than"
                  " %5.2fx on %u cores; %.2f chunk authentications per range, %.0f %% of the chunks wanted shared\n",
                  inFlight, cpu * 1000, cpu / cpuBound, std::max(cpu, inFlight * cpu / cores) / cpuBound, cores,
                  reads, 100.0 * shared);
    }
  }

private:
  double findRate(const std::string& prefix) const {
    for (const auto& [name, rate] : rate_) {
      if (name.rfind(prefix, 0) == 0) return rate;
    }
    return 0;
  }
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "encrypt") == 0 || std::strcmp(argv[1], "decrypt") == 0)) {
    return runVerb(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
