// cryptofile_bench encrypt --key-hex HEX --in PLAIN --out CONTAINER [--chunk-size N]
// cryptofile_bench decrypt --key-hex HEX --in CONTAINER --out PLAIN
// cryptofile_bench [benchmark flags]   throughput of Encrypt, ReadAt and
//   VerifyWithProgress on 1 GiB in memory, each beside raw AES-256-GCM (and
//   SHA-256 where the operation hashes) on the same data, with the ratios.
//   ReadAt is also set beside a raw open that first copies the sealed chunk,
//   as every positioned read must (files are never mapped).
#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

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
    auto f = cryptofile::Open(&*in, *size, key);
    if (!f.ok()) return fail(f.error().Text());
    if (auto st = (*f)->Verify(base::Context::Background()); !st.ok()) return fail(st.error().Text());
    auto plain = (*f)->Size();
    base::Bytes buf(kChunk);
    for (std::uint64_t off = 0; off < *plain; off += kChunk) {
      base::IOResult r = (*f)->ReadAt(buf, static_cast<std::int64_t>(off));
      if (r.err && !base::Is(r.err, base::ErrEOF)) return fail(r.err.Text());
      if (auto w = out->Write(base::ByteView(buf.data(), r.n)); w.err) return fail(w.err.Text());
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

void BM_Encrypt(benchmark::State& state) {
  const base::Bytes& p = plaintext();
  for (auto _ : state) {
    base::BytesReader src(p);
    Discard dst;
    cryptofile::EncryptOptions o;
    o.Key = benchKey().Clone();
    auto res = cryptofile::Encrypt(base::Context::Background(), &src, &dst, p.size(), o);
    if (!res.ok()) state.SkipWithError(res.error().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_RawSealSha256(benchmark::State& state) {
  const base::Bytes& p = plaintext();
  auto gcm = crypto::AesGcm::New(benchKey().view());
  base::Bytes out(kChunk + 16);
  std::array<std::uint8_t, 12> nonce{};
  for (auto _ : state) {
    crypto::Sha256Hasher h;
    for (std::size_t off = 0; off < p.size(); off += kChunk) {
      base::ByteView chunk(p.data() + off, kChunk);
      h.Update(chunk);
      (void)gcm->SealInto(out, nonce, chunk, {});
    }
    benchmark::DoNotOptimize(h.Final());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_ReadAt(benchmark::State& state) {
  const base::Bytes& c = container();
  base::BytesReader r(c);
  auto f = cryptofile::Open(&r, static_cast<std::int64_t>(c.size()), benchKey());
  if (!f.ok()) std::abort();
  base::Bytes buf(kChunk);
  for (auto _ : state) {
    for (std::size_t off = 0; off < kTotal; off += kChunk) {
      base::IOResult got = (*f)->ReadAt(buf, static_cast<std::int64_t>(off));
      if (got.n != kChunk) state.SkipWithError("short read");
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

// Raw reference of a read: open chunks of the same plaintext and sizes,
// sealed once under the bench key (the container's are under its file key),
// with no I/O interface in between.
void rawOpen(benchmark::State& state, bool hash, bool copyFirst = false) {
  auto gcm = crypto::AesGcm::New(benchKey().view());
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
  base::Bytes out(kChunk);
  base::Bytes staged(kChunk + 16);
  std::array<std::uint8_t, 12> nonce{};
  for (auto _ : state) {
    crypto::Sha256Hasher h;
    for (std::size_t i = 0; i < kTotal / kChunk; ++i) {
      base::ByteView in(sealed.data() + i * (kChunk + 16), kChunk + 16);
      if (copyFirst) {
        // What any positioned read (pread or a memory reader) costs first.
        std::memcpy(staged.data(), in.data(), in.size());
        in = staged;
      }
      if (!gcm->OpenInto(out, nonce, in, {}).ok()) {
        state.SkipWithError("open failed");
      }
      if (hash) h.Update(out);
    }
    benchmark::DoNotOptimize(h.Final());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_RawOpen(benchmark::State& state) { rawOpen(state, false); }
void BM_RawOpenSha256(benchmark::State& state) { rawOpen(state, true); }
void BM_RawCopyOpen(benchmark::State& state) { rawOpen(state, false, true); }

void BM_Verify(benchmark::State& state) {
  const base::Bytes& c = container();
  base::BytesReader r(c);
  auto f = cryptofile::Open(&r, static_cast<std::int64_t>(c.size()), benchKey());
  if (!f.ok()) std::abort();
  for (auto _ : state) {
    if (auto st = (*f)->Verify(base::Context::Background()); !st.ok()) state.SkipWithError(st.error().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_Encrypt)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawSealSha256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadAt)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawOpen)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawCopyOpen)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawOpenSha256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Prints each operation's throughput as a share of its raw reference.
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
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_Encrypt", "BM_RawSealSha256"},
        {"BM_ReadAt", "BM_RawOpen"},
        {"BM_ReadAt", "BM_RawCopyOpen"},
        {"BM_Verify", "BM_RawOpenSha256"}};
    for (auto [op, ref] : pairs) {
      auto a = findRate(op), b = findRate(ref);
      if (a > 0 && b > 0) {
        std::printf("%-10s %8.0f MiB/s  vs %-16s %8.0f MiB/s  = %5.1f %%\n", op + 3, a / (1 << 20), ref + 3,
                    b / (1 << 20), 100.0 * a / b);
      }
    }
  }

private:
  double findRate(const std::string& prefix) const {
    for (const auto& [name, rate] : rate_) {
      if (name.rfind(prefix + "/", 0) == 0 || name == prefix) return rate;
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
