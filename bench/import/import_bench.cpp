// import_bench [folder] [MiB per file] [files]
// import_bench small [folder] [pictures] [clips]
// In the folder (without one: on tmpfs, /dev/shm, and on disk, $TMPDIR or
// /var/tmp) writes the files twice, times `cp` of one set to a sibling
// folder with an fsync of each copy and of the folder, as the import syncs
// what it writes (no machine-wide sync: it would time every other
// process's writes too), plus `openssl dgst -sha256` of the copies (and
// `sha256sum` of them beside it), then a folder import of the other set into Secure Mode (the
// stable delay set to zero), and prints them, the ratio and where the
// import spent its time. The goal is an import at no more than 2.5 times
// the plain copy and OpenSSL hash.
//
// The "small" form is the many-small-files case: real small pictures made
// with FFmpeg (half JPEG, half PNG, each given an EXIF block; 2,000 by
// default) and one-second MP3 and MP4 clips (200 by default, half each),
// against the same reference (`cp` and an fsync of each file, an fsync of
// the folder, `openssl dgst -sha256` of the copies). Goal: the import up to
// its completion at most 3 times the reference; the time per file is
// printed. The thumbnails the import queues are then timed on their own
// until the queue is empty, beside the same work on the plain files in the
// same run (the decode and scaling of each picture, in process as the
// engine does it; the four FFmpeg frame grabs of each video).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/media_library.h"
#include "library/import_job.h"
#include "library/scan_import.h"
#include "library/test_support.h"
#include "import_support.h"
#include "small_files.h"

namespace fs = std::filesystem;
namespace zl = zelvane::library;
namespace bs = zelvane::benchsupport;
using steady = std::chrono::steady_clock;
using bs::runQuiet;
using bs::seconds;

namespace {

using importbench::fsyncPath;


// Runs in its own folder below dir, removed on every way out.
int measure(const fs::path& dir, std::size_t mib, int files) {
  bs::ScratchFolder scratch(dir, "import");
  const fs::path& base = scratch.path;
  fs::create_directories(base / "plain");
  fs::create_directories(base / "copy");
  fs::create_directories(base / "import");
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    names.push_back("file" + std::to_string(i) + ".mkv");
    bs::writeIncompressible((base / "plain" / names.back()).string(), mib, 100 + i);
    bs::writeIncompressible((base / "import" / names.back()).string(), mib, 200 + i);
  }
  // Both sets on disk before anything is timed, so neither the copy nor
  // the import pays for writing back the other's input.
  for (const auto& n : names) {
    if (!fsyncPath(base / "plain" / n) || !fsyncPath(base / "import" / n)) return 1;
  }

  // The reference: copy to the same file system, then hash the copies.
  auto t0 = steady::now();
  for (const auto& n : names) {
    if (runQuiet({"/bin/cp", (base / "plain" / n).string(), (base / "copy" / n).string()}) != 0) return 1;
    if (!fsyncPath(base / "copy" / n)) return 1;
  }
  if (!fsyncPath(base / "copy")) return 1;
  auto t1 = steady::now();
  std::vector<std::string> openssl{"/usr/bin/openssl", "dgst", "-sha256"};
  for (const auto& n : names) openssl.push_back((base / "copy" / n).string());
  if (runQuiet(openssl) != 0) return 1;
  auto t2 = steady::now();
  std::vector<std::string> hash{"/usr/bin/sha256sum"};
  for (const auto& n : names) hash.push_back((base / "copy" / n).string());
  if (runQuiet(hash) != 0) return 1;
  auto t2b = steady::now();

  auto library = bs::freshLibrary(base);
  if (!library) return 1;
  auto& s = *library;

  importbench::stageClock stages;
  auto progress = [&](const zl::ImportProgress& p) { stages(p); };

  auto t3 = steady::now();
  zl::ImportOutcome out = s.ImportFolderWithProgress(zelvane::base::Context(), (base / "import").string(), progress);
  auto t4 = steady::now();
  if (!out.ok()) {
    std::fprintf(stderr, "import failed: %s\n", out.err.Text().c_str());
    return 1;
  }
  (void)s.Shutdown(zelvane::base::Context());

  const double copy = seconds(t1 - t0), dgst = seconds(t2 - t1), sha = seconds(t2b - t2), import = seconds(t4 - t3);
  std::printf("%s: %d files of %zu MiB\n", dir.c_str(), files, mib);
  std::printf("cp + fsync, same file system: %.2f s\nopenssl dgst -sha256:       %.2f s\nsha256sum of the copies:    %.2f s\n",
              copy, dgst, sha);
  std::printf("folder import:              %.2f s\n", import);
  std::printf("ratio import / (cp + openssl dgst): %.2f (goal <= 2.5); import / (cp + sha256sum): %.2f\n",
              import / (copy + dgst), import / (copy + sha));
  stages.print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "small") {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::path(tmp ? tmp : "/var/tmp");
    const int pictures = argc > 3 ? std::stoi(argv[3]) : 2000;
    const int clips = argc > 4 ? std::stoi(argv[4]) : 200;
    return importbench::measureSmallFiles(dir, pictures, clips);
  }
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 512;
  const int files = argc > 3 ? std::stoi(argv[3]) : 4;
  std::vector<fs::path> dirs;
  if (argc > 1) {
    dirs.emplace_back(argv[1]);
  } else {
    const char* tmp = std::getenv("TMPDIR");
    dirs = {"/dev/shm", tmp ? tmp : "/var/tmp"};
  }
  int rc = 0;
  for (const fs::path& d : dirs) rc |= measure(d, mib, files);
  return rc;
}
