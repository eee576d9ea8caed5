// workspace_bench [folder] [MiB per file] [files]
// In the folder (without one: $TMPDIR or /var/tmp) imports the files into
// Secure Mode, then times:
//   - the reference of a release: `cryptofile_bench decrypt` of each
//     object plus `sha256sum` of the outputs, beside ReleaseWorkspace;
//   - the reference of a re-protection: for each file one `cryptofile_bench
//     encrypt`, three `decrypt` and three `sha256sum`, beside
//     ReprotectWorkspace once every copy was edited (stable delay zero).
// It prints both and their ratios; the goal is at most 1.25 for each.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "catalogue/catalogue.h"
#include "common/media_library.h"
#include "library/asset_view.h"
#include "library/scan_import.h"
#include "library/test_support.h"
#include "library/workspaces.h"

namespace fs = std::filesystem;
namespace zl = zelvane::library;
namespace bs = zelvane::benchsupport;
using steady = std::chrono::steady_clock;
using bs::runQuiet;
using bs::seconds;

namespace {

// The helper that makes the reference, found beside this bench by main.
std::string cryptofileBench;

int measure(const fs::path& dir, std::size_t mib, int files) {
  bs::ScratchFolder scratch(dir, "workspace");
  const fs::path& base = scratch.path;
  for (const char* d : {"media", "reference", "workspace"}) fs::create_directories(base / d);
  for (int i = 0; i < files; ++i) {
    bs::writeIncompressible((base / "media" / ("file" + std::to_string(i) + ".mkv")).string(), mib, 300 + i);
  }

  auto library = bs::freshLibrary(base);
  if (!library) return 1;
  auto& s = *library;
  zl::ImportOutcome imported = s.ImportFolder(zelvane::base::Context(), (base / "media").string());
  if (!imported.ok()) {
    std::fprintf(stderr, "import failed: %s\n", imported.err.Text().c_str());
    return 1;
  }
  std::vector<std::string> ids, objects;
  const auto cat = zl::ServiceTestAccess::catalogue(s);
  for (const zl::AssetView& v : imported.result.Imported) {
    ids.push_back(v.ID);
    auto a = cat->GetAsset(zelvane::base::Context(), v.ID);
    objects.push_back((base / "media" / ".zelvane" / a->OpaqueBasename).string());
  }
  const zelvane::cryptofile::Key key = zl::ServiceTestAccess::mediaKey(s);
  const std::string keyHex = zelvane::base::HexEncode(key.view());
  ::sync();

  // Release: decrypt each object, hash the outputs.
  auto t0 = steady::now();
  std::vector<std::string> hash{"/usr/bin/sha256sum"};
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const std::string out = (base / "reference" / ("plain" + std::to_string(i))).string();
    if (runQuiet({cryptofileBench, "decrypt", "--key-hex", keyHex, "--in", objects[i], "--out", out}) != 0) return 1;
    hash.push_back(out);
  }
  if (runQuiet(hash) != 0) return 1;
  auto t1 = steady::now();
  zl::WorkspaceOutcome released = s.ReleaseWorkspace(zelvane::base::Context(), ids, (base / "workspace").string(), nullptr);
  auto t2 = steady::now();
  if (released.err) {
    std::fprintf(stderr, "release failed: %s\n", released.err.Text().c_str());
    return 1;
  }

  // Re-protection: every copy edited; one encrypt, three decrypts and
  // three hashes of each as the reference.
  for (const auto& e : fs::directory_iterator(base / "workspace")) {
    if (!e.is_regular_file()) continue;
    FILE* f = std::fopen(e.path().c_str(), "r+b");
    if (!f) return 1;
    std::fputc('x', f);
    std::fclose(f);
  }
  auto t3 = steady::now();
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const std::string plain = (base / "reference" / ("plain" + std::to_string(i))).string();
    const std::string sealed = plain + ".bak";
    if (runQuiet({cryptofileBench, "encrypt", "--key-hex", keyHex, "--in", plain, "--out", sealed}) != 0) return 1;
    for (int k = 0; k < 3; ++k) {
      if (runQuiet({cryptofileBench, "decrypt", "--key-hex", keyHex, "--in", sealed, "--out", plain + ".check"}) != 0) {
        return 1;
      }
      if (runQuiet({"/usr/bin/sha256sum", plain}) != 0) return 1;
    }
  }
  auto t4 = steady::now();
  zl::WorkspaceOutcome back = s.ReprotectWorkspace(zelvane::base::Context(), released.view.ID, nullptr);
  auto t5 = steady::now();
  if (back.err) {
    std::fprintf(stderr, "re-protection failed: %s\n", back.err.Text().c_str());
    return 1;
  }
  (void)s.Shutdown(zelvane::base::Context());

  const double refRelease = seconds(t1 - t0), release = seconds(t2 - t1);
  const double refBack = seconds(t4 - t3), reprotect = seconds(t5 - t4);
  std::printf("%s: %d files of %zu MiB\n", dir.c_str(), files, mib);
  std::printf("decrypt + sha256sum:            %.2f s\nrelease:                        %.2f s  ratio %.2f (goal <= 1.25)\n",
              refRelease, release, release / refRelease);
  std::printf("encrypt + 3 decrypt + 3 sha256: %.2f s\nre-protection:                  %.2f s  ratio %.2f (goal <= 1.25)\n",
              refBack, reprotect, reprotect / refBack);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cryptofileBench = zelvane::benchsupport::benchHelper("workspace_bench", "cryptofile_bench", "cryptofile");
  if (cryptofileBench.empty()) return 1;
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 512;
  const int files = argc > 3 ? std::stoi(argv[3]) : 4;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/var/tmp");
  return measure(dir, mib, files);
}
