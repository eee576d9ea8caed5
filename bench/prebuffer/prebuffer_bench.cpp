// The external player's prebuffer gate on protected items of 1 and 8 GiB
// (ZELVANE_BENCH_PREBUFFER_GIB, a comma list), beside bare decryption of
// the same bytes in the same run. The gate is the path a secure external
// start takes before it launches the player: the container opened through
// the decrypting reader, the session prepared with the adaptive read-ahead
// buffer raised to the required prebuffer, registered with the session
// manager, then warmed until the gate is reached. The reference is the
// container tool's decrypt loop (16 MiB ReadAt calls through the same
// reader) over as many bytes as the gate decrypted.
//
// Each measurement runs in a fresh child process (this program started
// again in a measuring mode, never a fork of a process with threads) whose
// peak RSS is reset when it starts (clear_refs), so the growth printed is
// the measurement's own.
// Both read the container from the page cache. Best of three, alternating.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/random.h"
#include "cryptofile/reader.h"
#include "cryptofile/writer.h"
#include "library/playback.h"
#include "playback/adaptive_buffer.h"
#include "playback/manager.h"
#include "playback/source.h"

namespace fs = std::filesystem;
namespace zb = zelvane::base;
namespace zp = zelvane::playback;
namespace zc = zelvane::cryptofile;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kGiB = 1024 * kMiB;
constexpr int kRuns = 3;
// A feature-length item: the adaptive buffer plans its read-ahead from the
// duration.
constexpr std::uint64_t kDurationMS = 2 * 3600 * 1000;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "prebuffer bench: %s\n", why.c_str());
  std::_Exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Pseudo-random plaintext generated as it is read, so no plain file is
// written: a random 4 MiB block whose first word changes every block.
class GeneratedReader final : public zb::Reader {
public:
  explicit GeneratedReader(std::int64_t size) : size_(size), block_(static_cast<std::size_t>(4 * kMiB)) {
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < block_.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(block_.data() + i, &v, 8);
    }
  }
  zb::IOResult Read(zb::MutableByteView buf) override {
    if (pos_ >= size_) return {0, zb::ErrEOF};
    const auto inBlock = static_cast<std::size_t>(pos_ % static_cast<std::int64_t>(block_.size()));
    if (inBlock == 0) ++block_[0];
    std::size_t n = std::min(buf.size(), block_.size() - inBlock);
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), size_ - pos_));
    std::memcpy(buf.data(), block_.data() + inBlock, n);
    pos_ += static_cast<std::int64_t>(n);
    return {n, {}};
  }

private:
  std::int64_t size_;
  std::int64_t pos_ = 0;
  std::vector<std::uint8_t> block_;
};

std::int64_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Resets the peak RSS to the current RSS.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Measured {
  double seconds = 0;
  std::int64_t bytes = 0;      // decrypted
  std::int64_t required = 0;   // the gate's bound (gate only)
  std::int64_t available = 0;  // what the gate saw (gate only)
  std::int64_t startKiB = 0;   // RSS when the measurement began
  std::int64_t peakKiB = 0;    // peak RSS after it
  double openSeconds = 0;      // gate only: the container opened
  double preparedSeconds = 0;  // gate only: the session prepared and registered
};

std::shared_ptr<zc::File> openContainer(const fs::path& container, const zc::Key& key,
                                        std::shared_ptr<zb::File>& raw) {
  auto f = zb::File::Open(container.string(), O_RDONLY);
  if (!f.ok()) die("cannot open the container");
  raw = std::make_shared<zb::File>(std::move(*f));
  auto rawSize = raw->Size();
  if (!rawSize.ok()) die("cannot stat the container");
  auto opened = zc::Open(raw.get(), *rawSize, key);
  if (!opened.ok()) die("cannot open the container: " + opened.error().Text());
  return std::move(*opened);
}

// From opening the container to the gate reached, as a secure external
// start does it (the player's launch left out).
Measured gate(const fs::path& container, const zc::Key& key, std::int64_t size) {
  Measured m;
  m.startKiB = statusKiB("VmRSS:");
  resetPeak();
  auto manager = std::make_shared<zp::Manager>();
  const auto t0 = Clock::now();
  std::shared_ptr<zb::File> raw;
  std::shared_ptr<zc::File> decrypting = openContainer(container, key, raw);
  m.openSeconds = seconds(Clock::now() - t0);
  zp::SessionOptions o;
  o.IdleTimeout = std::chrono::minutes(30);
  o.AbsoluteTimeout = std::chrono::minutes(180);
  o.AdaptiveBuffer = true;
  o.MediaDurationMS = kDurationMS;
  o.MinimumPrebufferBytes = zp::ExternalPlayerPrebufferBytes(size);
  auto prepared = zp::PrepareSource({decrypting, size, "video/mp4", {decrypting, raw}}, o);
  if (!prepared.ok()) die("cannot prepare the source");
  auto token = manager->Create("bench", prepared->Reader, prepared->Size, prepared->MimeType, o);
  if (!token.ok()) die("cannot create the session");
  m.preparedSeconds = seconds(Clock::now() - t0);
  zelvane::library::prebufferResult r = zelvane::library::prepareVLCPrebuffer(
      zb::Context::Background(),
      [&manager](const zb::Context& c, const std::string& t) { return manager->Warm(c, t); }, *token, size);
  m.seconds = seconds(Clock::now() - t0);
  if (r.err) die("the gate was not reached: " + r.err.Text());
  m.bytes = r.snapshot.SourceBytes;
  m.required = r.required;
  m.available = r.available;
  m.peakKiB = statusKiB("VmHWM:");
  manager->Stop(*token);
  (void)zp::CloseAll(prepared->Closers);
  return m;
}

// The container tool's decrypt loop over the first bytes of the item, in
// reads of readBytes (the tool's 16 MiB, or the buffer's 4 MiB page).
Measured rawDecrypt(const fs::path& container, const zc::Key& key, std::int64_t bytes, std::int64_t readBytes) {
  Measured m;
  m.startKiB = statusKiB("VmRSS:");
  resetPeak();
  const auto t0 = Clock::now();
  std::shared_ptr<zb::File> raw;
  std::shared_ptr<zc::File> decrypting = openContainer(container, key, raw);
  zb::Bytes buf(static_cast<std::size_t>(readBytes));
  std::int64_t off = 0;
  while (off < bytes) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(bytes - off, static_cast<std::int64_t>(buf.size())));
    zb::IOResult r = decrypting->ReadAt(zb::MutableByteView(buf.data(), want), off);
    if (r.err && !zb::Is(r.err, zb::ErrEOF)) die("cannot decrypt: " + r.err.Text());
    if (r.n == 0) die("the container ended early");
    off += static_cast<std::int64_t>(r.n);
  }
  m.seconds = seconds(Clock::now() - t0);
  m.bytes = off;
  m.peakKiB = statusKiB("VmHWM:");
  zb::Wipe(buf);
  return m;
}

// Runs this program in a measuring mode and reads its result back: one
// line of the Measured fields.
Measured inChild(const std::vector<std::string>& args) {
  std::vector<std::string> store{"/proc/self/exe"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("no pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) die("cannot start a child");
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a child failed");
  Measured m;
  std::istringstream in(out);
  in >> m.seconds >> m.bytes >> m.required >> m.available >> m.startKiB >> m.peakKiB >> m.openSeconds >>
      m.preparedSeconds;
  if (!in) die("a child answered nothing");
  return m;
}

int childMain(int argc, char** argv) {
  if (argc != 6) die("usage: prebuffer_bench gate|raw CONTAINER KEYHEX SIZE BYTES");
  auto keyBytes = zb::HexDecode(argv[3]);
  if (!keyBytes.ok() || keyBytes->size() != zc::kKeySize) die("bad key");
  zc::Key key = zc::Key::CopyOf(*keyBytes);
  zb::Wipe(*keyBytes);
  const std::int64_t size = std::atoll(argv[4]);
  const Measured m = std::strcmp(argv[1], "gate") == 0 ? gate(argv[2], key, size) : rawDecrypt(argv[2], key, std::atoll(argv[5]), std::strcmp(argv[1], "raw4") == 0 ? 4 * kMiB : 16 * kMiB);
  std::printf("%.9f %lld %lld %lld %lld %lld %.9f %.9f\n", m.seconds, static_cast<long long>(m.bytes),
              static_cast<long long>(m.required), static_cast<long long>(m.available),
              static_cast<long long>(m.startKiB), static_cast<long long>(m.peakKiB), m.openSeconds,
              m.preparedSeconds);
  return 0;
}

std::vector<std::int64_t> sizesGiB() {
  std::vector<std::int64_t> out;
  const char* e = std::getenv("ZELVANE_BENCH_PREBUFFER_GIB");
  std::stringstream in(e ? e : "1,8");
  for (std::string part; std::getline(in, part, ',');) {
    if (std::atoll(part.c_str()) > 0) out.push_back(std::atoll(part.c_str()));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return childMain(argc, argv);
  const fs::path dir = fs::temp_directory_path() / ("zelvane-prebuffer-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  zc::Key key;
  if (!zb::ReadRandom(nullptr, key.span()).ok()) die("no random key");
  const std::string keyHex = zb::HexEncode(key.span());
  std::printf("prebuffer gate: required = 5 %% of the size rounded up, capped at %lld MiB; 4 MiB chunks; "
              "page-cached container; best of %d\n",
              static_cast<long long>(zp::kMaxPrebufferBytes / kMiB), kRuns);
  for (std::int64_t gib : sizesGiB()) {
    const std::int64_t size = gib * kGiB;
    const fs::path container = dir / ("item-" + std::to_string(gib) + ".zvc");
    {
      const auto t0 = Clock::now();
      GeneratedReader plain(size);
      auto out = zb::File::Open(container.string(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (!out.ok()) die("cannot create the container");
      zc::EncryptOptions eo;
      eo.Key = key.Clone();
      eo.Header.MIMEType = "video/mp4";
      auto done = zc::Encrypt(zb::Context::Background(), &plain, &*out, static_cast<std::uint64_t>(size), eo);
      if (!done.ok()) die("cannot encrypt: " + done.error().Text());
      std::printf("%lld GiB: container written in %.1f s\n", static_cast<long long>(gib), seconds(Clock::now() - t0));
    }
    Measured bestGate, bestRaw, bestRaw4;
    std::int64_t gatePeakGrowthKiB = 0, gatePeakKiB = 0, rawPeakGrowthKiB = 0;
    for (int run = 0; run < kRuns; ++run) {
      Measured g = inChild({"gate", container.string(), keyHex, std::to_string(size), "0"});
      Measured r = inChild({"raw", container.string(), keyHex, std::to_string(size), std::to_string(g.bytes)});
      if (run == 0 || g.seconds < bestGate.seconds) bestGate = g;
      if (run == 0 || r.seconds < bestRaw.seconds) bestRaw = r;
      Measured r4 = inChild({"raw4", container.string(), keyHex, std::to_string(size), std::to_string(g.bytes)});
      if (run == 0 || r4.seconds < bestRaw4.seconds) bestRaw4 = r4;
      gatePeakGrowthKiB = std::max(gatePeakGrowthKiB, g.peakKiB - g.startKiB);
      gatePeakKiB = std::max(gatePeakKiB, g.peakKiB);
      rawPeakGrowthKiB = std::max(rawPeakGrowthKiB, r.peakKiB - r.startKiB);
    }
    const double gateGrowth = static_cast<double>(gatePeakGrowthKiB) / 1024.0;
    const double bound = static_cast<double>(bestGate.required) / kMiB + 64.0;
    std::printf("%lld GiB: required %.1f MiB (%s), gate decrypted %.1f MiB, available %.1f MiB\n",
                static_cast<long long>(gib), static_cast<double>(bestGate.required) / kMiB,
                bestGate.required == zp::kMaxPrebufferBytes ? "capped" : "5 %",
                static_cast<double>(bestGate.bytes) / kMiB, static_cast<double>(bestGate.available) / kMiB);
    std::printf("%lld GiB: time to the gate %.1f ms; bare decryption of the same bytes %.1f ms; "
                "ratio %.2f (goal <= 1.30)\n",
                static_cast<long long>(gib), bestGate.seconds * 1e3, bestRaw.seconds * 1e3,
                bestGate.seconds / bestRaw.seconds);
    std::printf("%lld GiB: of the gate's time, the container opened after %.1f ms, the session prepared and "
                "registered after %.1f ms; the warm took the rest\n",
                static_cast<long long>(gib), bestGate.openSeconds * 1e3, bestGate.preparedSeconds * 1e3);
    std::printf("%lld GiB: bare decryption in 4 MiB reads (the buffer's page size) %.1f ms; gate at %.2f times it\n",
                static_cast<long long>(gib), bestRaw4.seconds * 1e3, bestGate.seconds / bestRaw4.seconds);
    std::printf("%lld GiB: peak RSS growth at the gate %.1f MiB (peak %.1f MiB) vs required + 64 MiB = %.1f MiB "
                "(goal: within; largest of the runs); bare decryption %.1f MiB\n",
                static_cast<long long>(gib), gateGrowth, static_cast<double>(gatePeakKiB) / 1024.0, bound,
                static_cast<double>(rawPeakGrowthKiB) / 1024.0);
    std::fflush(stdout);
    fs::remove(container);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
