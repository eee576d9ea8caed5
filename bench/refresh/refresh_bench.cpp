// refresh_bench [benchmark flags] [files]
// Builds a library whose one storage root holds `files` files (80,000 when
// not given): half of them Secure Mode objects in the root's hidden store,
// each with its asset, and half plain media files in folders of 100. Then
// times RefreshRoot under the service's main lock (until a call that waits
// for the lock gets through) and as a whole call, beside one library
// scanner walk of the same tree, and prints the time per file under the
// lock and its ratio to the walk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "cryptofile/writer.h"
#include "library/keys.h"
#include "library/root_paths.h"
#include "library/roots_refresh.h"
#include "library/scan_import.h"
#include "library/service.h"
#include "profile/profile.h"
#include "scanner/library_scanner.h"

namespace zb = zelvane::base;
namespace zc = zelvane::catalogue;
namespace zl = zelvane::library;
namespace fs = std::filesystem;

namespace {

// Set by main from the file argument before the first call to library(), which reads these counts
// once to build the tree. The defaults give 40,000 protected objects and 400 * 100 = 40,000 plain
// files.
int kProtected = 40000;
int kPlainFolders = 400;
constexpr int kPlainPerFolder = 100;
constexpr std::string_view kPassword = "benchmark password 2026";
constexpr std::size_t kObjectPlaintext = 1024;

zb::Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return zb::Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const zb::Bytes& data) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                           static_cast<std::streamsize>(data.size()));
}

// An in-memory destination for one sealed object.
class memoryFile final : public zb::Writer, public zb::Seeker {
public:
  // Overwrites in place at pos and grows the buffer when the write passes its end, so going back
  // to patch earlier bytes doesn't cut off what follows. With 100 bytes held and pos at 0, writing
  // 10 leaves the size at 100 and pos at 10.
  zb::IOResult Write(zb::ByteView b) override {
    if (pos + b.size() > data.size()) data.resize(pos + b.size());
    std::copy(b.begin(), b.end(), data.begin() + static_cast<std::ptrdiff_t>(pos));
    pos += b.size();
    return {b.size(), {}};
  }
  // The position may land past the end, and the next Write then fills the gap with zeros. base +
  // off must not be negative, because the sum is cast to an unsigned position.
  zb::Result<std::int64_t> Seek(std::int64_t off, zb::Whence whence) override {
    std::int64_t base = whence == zb::Whence::Start ? 0 : whence == zb::Whence::Current ? static_cast<std::int64_t>(pos)
                                                                                       : static_cast<std::int64_t>(data.size());
    pos = static_cast<std::size_t>(base + off);
    return static_cast<std::int64_t>(pos);
  }
  zb::Bytes data;
  std::size_t pos = 0;
};

// Keeps a reference to the bytes, not a copy, so they must outlive the reader.
class bytesReader final : public zb::Reader {
public:
  explicit bytesReader(const zb::Bytes& b) : b_(b) {}
  zb::IOResult Read(zb::MutableByteView buf) override {
    // The end is reported by a call of its own that carries no bytes. 1,024 bytes read through a
    // 600-byte buffer come back as 600, then 424, then ErrEOF; an empty source gives ErrEOF at
    // once.
    if (off_ == b_.size()) return {0, zb::ErrEOF};
    std::size_t n = std::min(buf.size(), b_.size() - off_);
    std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(off_), n, buf.begin());
    off_ += n;
    return {n, {}};
  }

private:
  const zb::Bytes& b_;
  std::size_t off_ = 0;
};

// A null service means the set-up stopped early, and both benchmarks check for that. dir is filled
// in before any step that can fail, so main can remove what a failed set-up left.
struct Library {
  fs::path dir, tree;
  std::string rootID;
  std::unique_ptr<zl::Service> service;
};

// The first call builds everything and later calls return the same object, so both benchmarks
// measure one tree. It is called ahead of the timed loops, which keeps the set-up out of the
// figures.
Library* library() {
  static Library* lib = [] {
    auto* l = new Library;
    l->dir = fs::temp_directory_path() / ("zelvane-refresh-bench-" + std::to_string(::getpid()));
    l->tree = l->dir / "tree";
    fs::remove_all(l->dir);
    fs::create_directories(l->tree / ".zelvane");
    auto made = zl::New((l->dir / "data").string());
    if (!made.ok()) return l;
    const std::string recovery = (l->dir / "recovery.zlvrecovery").string();
    if (!(*made)->CreateProfile(kPassword, recovery).ok()) return l;
    (*made)->Lock();

    // The master key is recovered from the two files CreateProfile left, and the catalogue and
    // media wrap keys are derived from it. With them the assets and sealed objects can be written
    // directly, without importing each file through the service.
    auto master = zelvane::profile::Recover(readAll((l->dir / "data/profile.zlv").string()), readAll(recovery));
    if (!master.ok()) return l;
    auto catalogueKey = zl::derive(master->view(), zl::kCatalogueKeyLabel);
    auto mediaWrap = zl::derive(master->view(), zl::kMediaWrapKeyLabel);
    auto c = zc::Open((l->dir / "data/catalogue.sqlite3").string(), catalogueKey);
    if (!c.ok()) return l;
    zc::StorageRoot root;
    root.ID = zc::NewID();
    root.Path = l->tree.string();
    if (!(*c)->AddStorageRoot(zb::Context(), root).ok()) return l;
    l->rootID = root.ID;

    const zb::Bytes plain(kObjectPlaintext, 0x5a);
    std::vector<zc::Asset> batch;
    for (int i = 0; i < kProtected; ++i) {
      zc::Asset a;
      a.ID = zc::NewID();
      a.FormatVersion = 1;
      a.MetadataVersion = 1;
      a.State = "encrypted";
      a.StorageRootID = root.ID;
      // The same basename names the file on disk and ends ProtectedPath, which ties the asset's
      // row to its object.
      a.OpaqueBasename = a.ID + ".bak";
      a.Private.Version = 1;
      a.Private.OriginalName = "Clip " + std::to_string(i) + ".mkv";
      a.Private.RelativePath = "Protected\\Clip " + std::to_string(i) + ".mkv";
      a.Private.Facts.MIMEType = "video/x-matroska";
      a.Private.Facts.MediaType = "video";
      a.Private.PlaintextSize = kObjectPlaintext;
      a.Private.ProtectionMode = "secure";
      a.Private.ProtectedPath = ".zelvane\\" + a.OpaqueBasename;
      zelvane::cryptofile::EncryptOptions o;
      o.Key = zelvane::cryptofile::Key::CopyOf(mediaWrap.view());
      // The header takes the asset's ID as raw bytes, decoded from the hex text used in the row
      // and the file name, so all three agree.
      auto id = zb::HexDecode(a.ID);
      std::copy(id->begin(), id->end(), o.Header.AssetID.begin());
      bytesReader src(plain);
      memoryFile out;
      if (!zelvane::cryptofile::Encrypt(zb::Context(), &src, &out, plain.size(), o).ok()) return l;
      writeFile(l->tree / ".zelvane" / a.OpaqueBasename, out.data);
      batch.push_back(std::move(a));
      // Assets are stored 1,000 at a time, and the second test flushes a shorter last batch: 2,500
      // assets go in as 1,000, 1,000 and 500.
      if (batch.size() == 1000 || i + 1 == kProtected) {
        if (!(*c)->PutAssets(zb::Context(), std::move(batch)).ok()) return l;
        // A moved-from vector has no guaranteed contents, so it is cleared before it is filled
        // again.
        batch.clear();
      }
    }
    const zb::Bytes media(4096, 0x11);
    for (int d = 0; d < kPlainFolders; ++d) {
      const fs::path folder = l->tree / ("Plain " + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kPlainPerFolder; ++f) writeFile(folder / ("Track " + std::to_string(f) + ".mp4"), media);
    }
    (void)(*c)->Close();
    if (!(*made)->Unlock(kPassword).ok()) return l;
    // Handed over as the last step, so a non-null service means that the files and rows are all in
    // place.
    l->service = std::move(*made);
    return l;
  }();
  return lib;
}

// The time under the main lock (until a call waiting for it gets through),
// and the whole call, which also gives back the refresh's memory.
double bestRefresh = 0, bestCall = 0, bestWalk = 0;

void BM_RefreshRoot(benchmark::State& state) {
  Library* l = library();
  if (!l->service) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // A call that needs the main lock, made while the refresh holds it:
    // it returns just after the refresh lets the lock go.
    std::chrono::steady_clock::time_point waited;
    std::thread waiter([&] {
      // Gives the refresh time to take the lock first.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)l->service->ListFolderViews(zb::Context());
      waited = std::chrono::steady_clock::now();
    });
    zl::RefreshResult r = l->service->RefreshRoot(zb::Context(), l->rootID);
    const auto end = std::chrono::steady_clock::now();
    // Joined before waited is read, so the two threads don't race on it, and before any return,
    // since destroying a joinable thread ends the program.
    waiter.join();
    // If the lock is released at 900 ms and the call returns at 1,000, waited is just over 900 and
    // is used. If the refresh takes 30 ms, the waiter is still asleep when it ends, so end is
    // used.
    const double ms = std::chrono::duration<double, std::milli>(std::min(end, waited) - start).count();
    const double call = std::chrono::duration<double, std::milli>(end - start).count();
    if (r.err) return state.SkipWithError(r.err.Text().c_str());
    if (bestCall == 0 || call < bestCall) bestCall = call;
    // A refresh that missed or miscounted files must not set the best time under the lock.
    if (r.report.Protected != kProtected || r.report.Unprotected != kPlainFolders * kPlainPerFolder) {
      return state.SkipWithError("refresh counted the wrong files");
    }
    if (bestRefresh == 0 || ms < bestRefresh) bestRefresh = ms;
  }
  state.counters["ms_under_mu"] = bestRefresh;
  state.counters["ms_whole_call"] = bestCall;
}

void BM_ScannerWalkSameTree(benchmark::State& state) {
  Library* l = library();
  // The walk doesn't use the service, but without one the tree may be incomplete.
  if (!l->service) return state.SkipWithError("set-up failed");
  const auto scanner = zelvane::scanner::NewLibraryScanner();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = scanner.Scan(l->tree.string());
    // Taken before result is destroyed, so freeing it isn't counted.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(result);
    if (bestWalk == 0 || ms < bestWalk) bestWalk = ms;
  }
}

}  // namespace


int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the benchmark flags it knows, so what is left in argv[1] is the file
  // count.
  if (argc > 1) {
    // At least 200 files, so that there is at least one plain folder; text that isn't a number
    // reads as 0 and also gives 200.
    const int files = std::max(200, std::atoi(argv[1]));
    kPlainFolders = files / 2 / kPlainPerFolder;
    // Protected objects take the remainder, which keeps the total exact: 1,050 files make 5
    // folders with 500 plain files, and 550 objects.
    kProtected = files - kPlainFolders * kPlainPerFolder;
  }
  benchmark::RegisterBenchmark("BM_ScannerWalkSameTree", BM_ScannerWalkSameTree)->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_RefreshRoot", BM_RefreshRoot)->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A best time stays 0 when its benchmark was filtered out or failed, and the ratio would then
  // mean nothing.
  if (bestWalk > 0 && bestRefresh > 0) {
    const int files = kProtected + kPlainFolders * kPlainPerFolder;
    // Milliseconds times 1,000, divided by the files: 1,600 ms over 80,000 files is 20 us each.
    std::printf("%d files: refresh %.1f us per file under mu (goal <= 20), %.1f ms under mu; the whole call %.1f ms\n",
                files, bestRefresh * 1000.0 / files, bestRefresh, bestCall);
    std::printf("refresh / scanner walk: %.1fx (walk %.1f ms)\n", bestRefresh / bestWalk, bestWalk);
  }
  if (Library* l = library(); !l->dir.empty()) {
    // The service is shut down before its data directory is deleted beneath it.
    if (l->service) (void)l->service->Shutdown(zb::Context());
    std::error_code ec;
    fs::remove_all(l->dir, ec);
  }
  return 0;
}
