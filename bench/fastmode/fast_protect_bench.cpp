// fast_protect_bench [folder] [small files] [large files]
// In the folder (without one: $TMPDIR or /var/tmp) writes AVI files twice,
// small ones of 1 MiB (1,000 by default) and sparse ones of 4 GiB (four by
// default): one set indexed in a library root and protected in Fast Mode by
// the protection run over those items, the other concealed by the least
// durable work Fast Mode needs (the rename into a store, a pwrite of each
// region, an fsync of the file and of both folders), in the same run. It
// prints the time per file of each and their ratio (goal: at most 5), and
// the 4 GiB file's time against the 1 MiB file's (goal: at most 1.5).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "catalogue/catalogue.h"
#include "catalogue/media_index.h"
#include "common/media_library.h"
#include "fastconceal/inspect.h"
#include "library/import_job.h"
#include "library/roots_refresh.h"
#include "library/scan_import.h"
#include "library/test_support.h"
#include "paths/paths.h"

namespace fs = std::filesystem;
namespace zl = zelvane::library;
namespace bs = zelvane::benchsupport;
namespace fc = zelvane::fastconceal;
using steady = std::chrono::steady_clock;
using bs::seconds;

namespace {

constexpr std::int64_t kSmall = std::int64_t{1} << 20;
constexpr std::int64_t kLarge = std::int64_t{4} << 30;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fast_protect_bench: %s\n", what.c_str());
  std::exit(1);
}

// An AVI of the given size: the RIFF header Fast Mode conceals and 64 KiB
// of pseudo-random body, the rest written (small) or left a hole (sparse).
void writeAvi(const fs::path& path, std::int64_t size, bool sparse, unsigned seed) {
  std::mt19937_64 gen(seed);
  const std::size_t written = sparse ? 64 * 1024 : static_cast<std::size_t>(size);
  std::vector<std::uint8_t> b(written);
  for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
    const std::uint64_t w = gen();
    std::memcpy(b.data() + i, &w, 8);
  }
  std::memcpy(b.data(), "RIFF", 4);
  const auto riff = static_cast<std::uint32_t>(size - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
  std::memcpy(b.data() + 8, "AVI LIST", 8);
  auto f = zelvane::base::File::Open(path.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f.ok()) fail(f.error().Text());
  if (zelvane::base::IOResult w = f->Write(b); w.err) fail(w.err.Text());
  if (sparse && ::ftruncate(f->fd(), size) != 0) fail("truncate " + path.string());
  (void)f->Close();
}

struct referenceFile {
  fs::path folder;
  std::string name;
  std::vector<fc::Region> regions;
};

int openFolder(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("open " + p.string());
  return fd;
}

// The least durable work: open, rename into the store, the regions'
// concealed bytes written, the file and both folders flushed.
void concealByHand(const referenceFile& f, const fs::path& store) {
  const int from = openFolder(f.folder), to = openFolder(store);
  const int fd = ::openat(from, f.name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fail("open " + f.name);
  if (::renameat(from, f.name.c_str(), to, (f.name + ".bak").c_str()) != 0) fail("rename " + f.name);
  for (const fc::Region& r : f.regions) {
    if (::pwrite(fd, r.Concealed.data(), r.Concealed.size(), r.Offset) != static_cast<ssize_t>(r.Concealed.size())) {
      fail("pwrite " + f.name);
    }
  }
  if (::fsync(fd) != 0 || ::fsync(from) != 0 || ::fsync(to) != 0) fail("fsync " + f.name);
  ::close(fd);
  ::close(from);
  ::close(to);
}

// Writes count files below root/<group> and the same below reference/<group>;
// the reference's files with their plans.
std::vector<referenceFile> writeGroup(const fs::path& root, const fs::path& reference, const std::string& group,
                                      int count, std::int64_t size, bool sparse) {
  fs::create_directories(root / group);
  fs::create_directories(reference / group);
  std::vector<referenceFile> out;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.avi", i);
    writeAvi(root / group / name, size, sparse, 1000 + static_cast<unsigned>(i));
    writeAvi(reference / group / name, size, sparse, 5000 + static_cast<unsigned>(i));
    auto file = zelvane::base::File::Open((reference / group / name).string(), O_RDONLY);
    if (!file.ok()) fail(file.error().Text());
    auto plan = fc::Inspect(&*file, size);
    if (!plan.ok()) fail(plan.error().Text());
    out.push_back({reference / group, name, plan->Regions});
  }
  return out;
}

struct timedRun {
  double perFile = 0;   // to the last item's own progress event
  double wholeRun = 0;  // with the run's closing steps (subtitles, folders, index)
};

timedRun protectFast(zl::Service& s, const std::vector<std::string>& ids) {
  const auto t0 = steady::now();
  steady::time_point lastItem = t0;
  const auto total = static_cast<std::int64_t>(ids.size());
  auto progress = [&](const zl::ImportProgress& p) {
    if (p.FileIndex == total) lastItem = steady::now();
  };
  zl::ImportOutcome out = s.ProtectIndexedItemsWithProgress(zelvane::base::Context(), ids, "fast", progress);
  const auto t1 = steady::now();
  if (!out.ok()) fail("protection run: " + out.err.Text());
  if (out.result.Imported.size() != ids.size() || !out.result.Failures.empty()) {
    fail("protection run protected " + std::to_string(out.result.Imported.size()) + " of " +
         std::to_string(ids.size()) + " (first failure: " +
         (out.result.Failures.empty() ? std::string("none") : out.result.Failures[0].ErrorCode) + ")");
  }
  return {seconds(lastItem - t0) / static_cast<double>(ids.size()), seconds(t1 - t0) / static_cast<double>(ids.size())};
}

double concealAll(const std::vector<referenceFile>& files, const fs::path& store) {
  const auto t0 = steady::now();
  for (const referenceFile& f : files) concealByHand(f, store);
  return seconds(steady::now() - t0) / static_cast<double>(files.size());
}

int measure(const fs::path& dir, int smallCount, int largeCount) {
  if (smallCount < 1 || largeCount < 1) fail("give at least one file of each size");
  bs::ScratchFolder scratch(dir, "fast-protect");
  const fs::path root = scratch.path / "root", reference = scratch.path / "reference";
  const fs::path store = reference / ".store";
  fs::create_directories(store);
  const auto small = writeGroup(root, reference, "small", smallCount, kSmall, false);
  const auto large = writeGroup(root, reference, "large", largeCount, kLarge, true);
  ::sync();

  auto library = bs::freshLibrary(scratch.path);
  if (!library) return 1;
  zl::Service& s = *library;
  auto made = zl::ServiceTestAccess::ensureStorageRoot(s, root.string(), false);
  if (!made.ok()) fail("root: " + made.error().Text());
  if (zl::RefreshResult indexed = zl::ServiceTestAccess::refreshRoot(s, false, *made); indexed.err) {
    fail("index: " + indexed.err.Text());
  }
  auto rows = zl::ServiceTestAccess::catalogue(s)->ListIndexedMedia(zelvane::base::Context());
  if (!rows.ok()) fail(rows.error().Text());
  std::vector<std::string> smallIDs, largeIDs;
  for (const auto& r : *rows) {
    if (r.Private.Kind != zelvane::catalogue::kMediaIndexUnprotected) continue;
    (r.Private.RelativePath.rfind("small", 0) == 0 ? smallIDs : largeIDs).push_back(r.ID);
  }
  if (smallIDs.size() != small.size() || largeIDs.size() != large.size()) {
    fail("indexed " + std::to_string(smallIDs.size()) + " small and " + std::to_string(largeIDs.size()) + " large");
  }
  ::sync();

  const double refSmall = concealAll(small, store);
  const timedRun fastSmall = protectFast(s, smallIDs);
  const double refLarge = concealAll(large, store);
  const timedRun fastLarge = protectFast(s, largeIDs);
  (void)s.Shutdown(zelvane::base::Context());

  auto ms = [](double sec) { return sec * 1000; };
  std::printf("%s: %d files of 1 MiB, %d sparse files of 4 GiB\n", dir.c_str(), smallCount, largeCount);
  std::printf("reference per 1 MiB file:        %8.3f ms\n", ms(refSmall));
  std::printf("Fast protect per 1 MiB file:     %8.3f ms  ratio %.2f (goal <= 5); with the run's closing steps %.3f ms\n",
              ms(fastSmall.perFile), fastSmall.perFile / refSmall, ms(fastSmall.wholeRun));
  std::printf("reference per 4 GiB file:        %8.3f ms\n", ms(refLarge));
  std::printf("Fast protect per 4 GiB file:     %8.3f ms  ratio %.2f (goal <= 5); with the run's closing steps %.3f ms\n",
              ms(fastLarge.perFile), fastLarge.perFile / refLarge, ms(fastLarge.wholeRun));
  std::printf("4 GiB against 1 MiB, per file:   %.2f (goal <= 1.5)\n", fastLarge.perFile / fastSmall.perFile);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/var/tmp");
  const int smallCount = argc > 2 ? std::stoi(argv[2]) : 1000;
  const int largeCount = argc > 3 ? std::stoi(argv[3]) : 4;
  return measure(dir, smallCount, largeCount);
}
