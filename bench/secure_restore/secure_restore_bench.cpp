// secure_restore_bench [folder] [MiB]
// In the folder (without one: $TMPDIR or /var/tmp) imports one file of the
// given size (2048 MiB unless told) into Secure Mode, then times the
// reference, `cryptofile_bench decrypt` of its container to a file plus four
// `sha256sum` passes over that file (the restore reads its output four times
// after writing it), beside RestoreAsset of the item. It prints both and
// the ratio; the goal is at most 1.25.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/media_library.h"
#include "base/bytes.h"
#include "catalogue/catalogue.h"
#include "library/asset_view.h"
#include "library/scan_import.h"
#include "library/test_support.h"

namespace fs = std::filesystem;
namespace zl = zelvane::library;
using steady = std::chrono::steady_clock;

namespace {

// The helper that makes the reference, found beside this bench by main.
std::string cryptofileBench;

using zelvane::benchsupport::seconds;


int measure(const fs::path& dir, std::size_t mib) {
  zelvane::benchsupport::ScratchFolder scratch(dir, "secure-restore");
  const fs::path& base = scratch.path;
  for (const char* d : {"media", "reference"}) fs::create_directories(base / d);
  zelvane::benchsupport::writeIncompressible((base / "media" / "film.mkv").string(), mib, 7);

  auto made = zl::New((base / "data").string(), zl::testServiceOptions());
  if (!made.ok()) return 1;
  auto& s = **made;
  if (!s.CreateProfile(zl::kTestPassword, (base / "recovery.zlvrecovery").string()).ok()) return 1;
  zl::ServiceTestAccess::setStableDelay(s, std::chrono::nanoseconds(0));
  zl::ImportOutcome imported = s.ImportFolder(zelvane::base::Context(), (base / "media").string());
  if (!imported.ok() || imported.result.Imported.size() != 1) {
    std::fprintf(stderr, "import failed: %s\n", imported.err ? imported.err.Text().c_str() : "no item");
    return 1;
  }
  const std::string id = imported.result.Imported.front().ID;
  const auto cat = zl::ServiceTestAccess::catalogue(s);
  auto asset = cat->GetAsset(zelvane::base::Context(), id);
  if (!asset.ok()) return 1;
  const std::string container = (base / "media" / ".zelvane" / asset->OpaqueBasename).string();
  const zelvane::cryptofile::Key key = zl::ServiceTestAccess::mediaKey(s);
  const std::string keyHex = zelvane::base::HexEncode(key.view());
  ::sync();

  const std::string plain = (base / "reference" / "plain").string();
  auto t0 = steady::now();
  if (zelvane::benchsupport::runQuiet({cryptofileBench, "decrypt", "--key-hex", keyHex, "--in", container, "--out", plain}) != 0) return 1;
  for (int k = 0; k < 4; ++k) {
    if (zelvane::benchsupport::runQuiet({"/usr/bin/sha256sum", plain}) != 0) return 1;
  }
  auto t1 = steady::now();
  // The reference's output goes before the restore writes its own, so both
  // start with the same free space and page cache pressure.
  fs::remove(plain);
  ::sync();
  auto t2 = steady::now();
  auto restored = s.RestoreAsset(zelvane::base::Context(), id);
  auto t3 = steady::now();
  if (!restored.ok()) {
    std::fprintf(stderr, "restore failed: %s\n", restored.error().Text().c_str());
    return 1;
  }
  (void)s.Shutdown(zelvane::base::Context());

  const double reference = seconds(t1 - t0), restore = seconds(t3 - t2);
  std::printf("%s: one item of %zu MiB\n", dir.c_str(), mib);
  std::printf("decrypt + 4 sha256sum: %.2f s\nRestoreAsset:          %.2f s  ratio %.2f (goal <= 1.25)\n", reference,
              restore, restore / reference);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cryptofileBench = zelvane::benchsupport::benchHelper("secure_restore_bench", "cryptofile_bench", "cryptofile");
  if (cryptofileBench.empty()) return 1;
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 2048;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/var/tmp");
  return measure(dir, mib);
}
