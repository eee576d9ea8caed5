// folder_protect_bench [folder] [MiB per large file] [large files] [small files] [record entries]
// In the folder (default $TMPDIR or /var/tmp) writes each set of files
// twice, times `cp` of one copy to a sibling folder plus `sha256sum` of the
// copies, then a Secure Mode folder protection of the other copy (stable
// delay zero), and prints both and their ratio: first for the large files
// (goal: at most 2.5 times the reference), then per file for the small
// ones. Last it times the save of one folder record of many entries, as
// the run makes after each file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/media_library.h"
#include "catalogue/catalogue.h"
#include "library/import_job.h"
#include "library/scan_import.h"
#include "library/test_support.h"

namespace fs = std::filesystem;
namespace zl = zelvane::library;
namespace zc = zelvane::catalogue;
using steady = std::chrono::steady_clock;

namespace {

using zelvane::benchsupport::seconds;

using zelvane::benchsupport::fsyncPath;


struct timing {
  // copy: `cp -r` and one sync; synced: `cp` and an fsync of each file and
  // of each folder, as the protection makes each file durable before its
  // original goes (the import bench's reference).
  double copy = 0, hash = 0, protect = 0, synced = 0;
  bool ok = false;
};

// One set: the reference (cp, then sha256sum of the copies) and the
// folder protection of a second copy, each file `bytes` long.
timing measureSet(const fs::path& base, zl::Service& s, const std::string& name, std::size_t bytes, int files) {
  timing t;
  const fs::path plain = base / (name + "-plain"), copy = base / (name + "-copy"), root = base / (name + "-root");
  fs::create_directories(plain);
  fs::create_directories(copy);
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    // Small sets spread over folders of 100 files, as a real library is.
    const std::string sub = files > 100 ? "d" + std::to_string(i / 100) + "/" : "";
    names.push_back(sub + "file" + std::to_string(i) + ".mkv");
    fs::create_directories((plain / names.back()).parent_path());
    fs::create_directories((root / names.back()).parent_path());
    zelvane::benchsupport::writeIncompressibleBytes((plain / names.back()).string(), bytes, 100 + i);
    zelvane::benchsupport::writeIncompressibleBytes((root / names.back()).string(), bytes, 100000 + i);
  }
  ::sync();

  auto t0 = steady::now();
  std::vector<std::string> cp{"/bin/cp", "-r", "--", plain.string() + "/.", copy.string()};
  if (zelvane::benchsupport::runQuiet(cp) != 0) return t;
  ::sync();
  auto t1 = steady::now();
  std::vector<std::string> hash{"/usr/bin/sha256sum"};
  for (const auto& n : names) hash.push_back((copy / n).string());
  if (zelvane::benchsupport::runQuiet(hash) != 0) return t;
  auto t2 = steady::now();
  // The synced reference, into a third folder.
  const fs::path copy2 = base / (name + "-synced");
  std::set<fs::path> folders;
  for (const auto& n : names) {
    fs::create_directories((copy2 / n).parent_path());
    folders.insert((copy2 / n).parent_path());
  }
  const auto s0 = steady::now();
  for (const auto& n : names) {
    if (zelvane::benchsupport::runQuiet({"/bin/cp", (plain / n).string(), (copy2 / n).string()}) != 0) return t;
    if (!fsyncPath(copy2 / n)) return t;
  }
  for (const fs::path& f : folders) {
    if (!fsyncPath(f)) return t;
  }
  std::vector<std::string> hash2{"/usr/bin/sha256sum"};
  for (const auto& n : names) hash2.push_back((copy2 / n).string());
  if (zelvane::benchsupport::runQuiet(hash2) != 0) return t;
  t.synced = seconds(steady::now() - s0);
  {
    std::error_code ec;
    fs::remove_all(copy2, ec);
  }
  t2 = steady::now();
  zl::ImportOutcome out = s.ProtectFolderWithModeControlled(zelvane::base::Context(), root.string(), "secure",
                                                            nullptr, nullptr);
  auto t3 = steady::now();
  if (out.err || static_cast<int>(out.result.Imported.size()) != files) {
    std::fprintf(stderr, "protection failed: %s (%zu of %d)\n", out.err ? out.err.Text().c_str() : "no error",
                 out.result.Imported.size(), files);
    return t;
  }
  t.copy = seconds(t1 - t0);
  t.hash = seconds(t2 - t1);
  t.protect = seconds(t3 - t2);
  t.ok = true;
  return t;
}

// One save of a record of `entries` protected entries, timed over a few
// saves (the run's save after each file is one of these).
bool measureRecordSave(zl::Service& s, const fs::path& base, int entries) {
  auto c = zl::ServiceTestAccess::catalogue(s);
  zc::StorageRoot root;
  root.ID = zc::NewID();
  root.Path = (base / "record-root").string();
  if (!c->AddStorageRoot(zelvane::base::Context(), root).ok()) return false;
  zc::FolderRecord r;
  r.ID = zc::NewID();
  r.StorageRootID = root.ID;
  r.MetadataVersion = 1;
  r.State = std::string(zc::kFolderProtecting);
  r.CreatedUnixMS = 1;
  r.Private.Version = 1;
  r.Private.RequestedMode = "secure";
  for (int i = 0; i < entries; ++i) {
    zc::FolderEntry e;
    e.RelativePath = "Season " + std::to_string(i / 100) + "\\Episode " + std::to_string(i) + ".mkv";
    e.Kind = "playable_media";
    e.ActualMethod = "secure";
    e.Size = 700000000 + static_cast<std::uint64_t>(i);
    e.State = std::string(zc::kEntryProtected);
    e.AssetID = zc::NewID();
    r.Private.Entries.push_back(std::move(e));
  }
  constexpr int kSaves = 20;
  auto t0 = steady::now();
  for (int i = 0; i < kSaves; ++i) {
    r.Private.ProtectionCheckpoint = i + 1;
    r.UpdatedUnixMS = 1000 + i;
    if (!c->PutFolderRecord(zelvane::base::Context(), r).ok()) return false;
  }
  const double each = seconds(steady::now() - t0) / kSaves;
  std::printf("folder record save at %d entries: %.2f ms per save, %.2f us per entry\n", entries, each * 1e3,
              each * 1e6 / entries);
  std::printf("  (a run over %d files saves it once per file: about %.1f s of saves in all)\n", entries,
              each * entries / 2);
  return true;
}

int measure(const fs::path& dir, std::size_t mib, int large, int small, int entries) {
  const fs::path base = dir / ("folder-protect-bench-" + std::to_string(getpid()));
  struct removeOnExit {
    fs::path p;
    ~removeOnExit() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{base};
  fs::create_directories(base);
  auto made = zl::New((base / "data").string(), zl::testServiceOptions());
  if (!made.ok()) return 1;
  auto& s = **made;
  if (!s.CreateProfile(zl::kTestPassword, (base / "recovery.zlvrecovery").string()).ok()) return 1;
  zl::ServiceTestAccess::setStableDelay(s, std::chrono::nanoseconds(0));

  std::printf("%s\n", dir.c_str());
  if (large > 0) {
    const timing t = measureSet(base, s, "large", mib << 20, large);
    if (!t.ok) return 1;
    std::printf("%d files of %zu MiB\n", large, mib);
    std::printf("  cp to the same file system: %.2f s\n  sha256sum of the copies:    %.2f s\n", t.copy, t.hash);
    std::printf("  Secure folder protection:   %.2f s\n", t.protect);
    std::printf("  ratio protection / (cp + sha256sum): %.2f (goal <= 2.5)\n", t.protect / (t.copy + t.hash));
    std::error_code ec;
    fs::remove_all(base / "large-plain", ec);
    fs::remove_all(base / "large-copy", ec);
  }
  if (small > 0) {
    const timing t = measureSet(base, s, "small", 64 << 10, small);
    if (!t.ok) return 1;
    const double ref = (t.copy + t.hash) / small, per = t.protect / small;
    std::printf("%d files of 64 KiB\n", small);
    std::printf("  reference (cp + sha256sum): %.3f ms per file\n", ref * 1e3);
    std::printf("  Secure folder protection:   %.3f ms per file (overhead %.3f ms per file, ratio %.1f)\n", per * 1e3,
                (per - ref) * 1e3, per / ref);
    const double synced = t.synced / small;
    std::printf("  reference with an fsync of each copy and folder (cp + fsync + sha256sum): %.3f ms per file; "
                "ratio %.2f (goal <= 3)\n",
                synced * 1e3, per / synced);
  }
  if (entries > 0 && !measureRecordSave(s, base, entries)) return 1;
  (void)s.Shutdown(zelvane::base::Context());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/var/tmp");
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 512;
  const int large = argc > 3 ? std::stoi(argv[3]) : 4;
  const int small = argc > 4 ? std::stoi(argv[4]) : 2000;
  const int entries = argc > 5 ? std::stoi(argv[5]) : 10000;
  return measure(dir, mib, large, small, entries);
}
