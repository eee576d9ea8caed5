// vault_conversion_bench [folder] [large MiB] [large files] [small files]
// In the folder (without one: $TMPDIR or /var/tmp), for two sets of Secure
// Mode items, 4 files of 512 MiB and 1,000 files of 1 MiB unless told:
// imports them under the first Main key, replaces the ring as a re-key does
// (a new Main key, the former one kept as an Older key), then times the
// re-wrap bound of the containers, for each one `cp`, two `cryptofile_bench
// decrypt` and two `sha256sum` of the output, beside
// ConvertAllVaultAssetsToMain. It prints both, the ratio (goal at most 1.3
// for the large files) and, for the small ones, the conversion's time per
// item beside the bound's.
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
#include "catalogue/vault_keys.h"
#include "cryptofile/key.h"
#include "library/asset_view.h"
#include "library/scan_import.h"
#include "library/test_support.h"
#include "library/vault_conversion.h"

namespace fs = std::filesystem;
namespace zb = zelvane::base;
namespace zl = zelvane::library;
using steady = std::chrono::steady_clock;

namespace {

// The helper that makes the reference, found beside this bench by main.
std::string cryptofileBench;

using zelvane::benchsupport::seconds;


// The ring as a re-key leaves it: a new Main key first, the former Main
// key an Older key.
bool rekey(zl::Service& s, zelvane::catalogue::Catalogue& c) {
  const zb::Context ctx;
  auto records = c.ListVaultKeys(ctx);
  if (!records.ok()) return false;
  std::vector<zelvane::catalogue::VaultKeyRecord> ring;
  zelvane::catalogue::VaultKeyRecord fresh;
  fresh.Private.Version = 1;
  std::mt19937_64 gen(99);
  for (std::size_t i = 0; i < fresh.Private.Key.size(); ++i) fresh.Private.Key[i] = static_cast<std::uint8_t>(gen());
  fresh.Private.OriginName = "Bench";
  fresh.ID = zb::HexEncode(zelvane::cryptofile::DeriveKeyID(fresh.Private.Key));
  fresh.Role = std::string(zelvane::catalogue::kVaultRoleVault);
  fresh.CreatedUnixMS = 5000;
  ring.push_back(std::move(fresh));
  for (zelvane::catalogue::VaultKeyRecord& r : *records) {
    if (r.Role == zelvane::catalogue::kVaultRoleVault) r.Role = std::string(zelvane::catalogue::kVaultRoleLegacy);
    ring.push_back(std::move(r));
  }
  if (!c.ReplaceVaultKeys(ctx, ring).ok()) return false;
  return zl::ServiceTestAccess::loadRing(s, zl::ServiceTestAccess::mediaKey(s)).ok();
}

struct figures {
  double reference = 0, conversion = 0;
};

int measure(const fs::path& base, std::size_t bytes, int files, figures& out) {
  for (const char* d : {"media", "reference"}) fs::create_directories(base / d);
  for (int i = 0; i < files; ++i) {
    zelvane::benchsupport::writeIncompressibleBytes((base / "media" / ("file" + std::to_string(i) + ".mkv")).string(),
                                                    bytes, 300 + i);
  }

  auto made = zl::New((base / "data").string(), zl::testServiceOptions());
  if (!made.ok()) return 1;
  auto& s = **made;
  if (!s.CreateProfile(zl::kTestPassword, (base / "recovery.zlvrecovery").string()).ok()) return 1;
  zl::ServiceTestAccess::setStableDelay(s, std::chrono::nanoseconds(0));
  zl::ImportOutcome imported = s.ImportFolder(zb::Context(), (base / "media").string());
  if (!imported.ok() || imported.result.Imported.size() != static_cast<std::size_t>(files)) {
    std::fprintf(stderr, "import failed: %s\n", imported.err ? imported.err.Text().c_str() : "items missing");
    return 1;
  }
  std::vector<std::string> objects;
  const auto cat = zl::ServiceTestAccess::catalogue(s);
  for (const zl::AssetView& v : imported.result.Imported) {
    auto a = cat->GetAsset(zb::Context(), v.ID);
    if (!a.ok()) return 1;
    objects.push_back((base / "media" / ".zelvane" / a->OpaqueBasename).string());
  }
  const zelvane::cryptofile::Key key = zl::ServiceTestAccess::mediaKey(s);
  const std::string keyHex = zb::HexEncode(key.view());
  if (!rekey(s, *cat)) {
    std::fprintf(stderr, "re-key failed\n");
    return 1;
  }
  ::sync();

  const std::string copy = (base / "reference" / "copy").string();
  const std::string plain = (base / "reference" / "plain").string();
  auto t0 = steady::now();
  for (const std::string& object : objects) {
    if (zelvane::benchsupport::runQuiet({"/bin/cp", object, copy}) != 0) return 1;
    for (int k = 0; k < 2; ++k) {
      if (zelvane::benchsupport::runQuiet({cryptofileBench, "decrypt", "--key-hex", keyHex, "--in", copy, "--out", plain}) != 0) return 1;
      if (zelvane::benchsupport::runQuiet({"/usr/bin/sha256sum", plain}) != 0) return 1;
    }
  }
  auto t1 = steady::now();
  fs::remove(copy);
  fs::remove(plain);
  ::sync();
  auto t2 = steady::now();
  zl::VaultConversionRun converted = s.ConvertAllVaultAssetsToMain(zb::Context());
  auto t3 = steady::now();
  if (converted.err || converted.summary.Converted != files) {
    std::fprintf(stderr, "conversion failed: %s (%lld converted)\n", converted.err ? converted.err.Text().c_str() : "",
                 static_cast<long long>(converted.summary.Converted));
    return 1;
  }
  (void)s.Shutdown(zb::Context());
  out.reference = seconds(t1 - t0);
  out.conversion = seconds(t3 - t2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cryptofileBench = zelvane::benchsupport::benchHelper("vault_conversion_bench", "cryptofile_bench", "cryptofile");
  if (cryptofileBench.empty()) return 1;
  const std::size_t largeMiB = argc > 2 ? std::stoul(argv[2]) : 512;
  const int largeFiles = argc > 3 ? std::stoi(argv[3]) : 4;
  const int smallFiles = argc > 4 ? std::stoi(argv[4]) : 1000;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/var/tmp");
  const fs::path base = dir / ("vault-conversion-bench-" + std::to_string(getpid()));
  struct removeOnExit {
    fs::path p;
    ~removeOnExit() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{base};

  figures large, small;
  if (int rc = measure(base / "large", largeMiB << 20, largeFiles, large); rc != 0) return rc;
  fs::remove_all(base / "large");
  if (int rc = measure(base / "small", std::size_t{1} << 20, smallFiles, small); rc != 0) return rc;

  std::printf("%s\n", dir.c_str());
  std::printf("%d x %zu MiB: cp + 2 decrypt + 2 sha256sum %.2f s, conversion %.2f s, ratio %.2f (goal <= 1.3)\n",
              largeFiles, largeMiB, large.reference, large.conversion, large.conversion / large.reference);
  std::printf("%d x 1 MiB: cp + 2 decrypt + 2 sha256sum %.2f s, conversion %.2f s, ratio %.2f\n", smallFiles,
              small.reference, small.conversion, small.conversion / small.reference);
  std::printf("per small item: bound %.2f ms, conversion %.2f ms, overhead %.2f ms\n",
              1000 * small.reference / smallFiles, 1000 * small.conversion / smallFiles,
              1000 * (small.conversion - small.reference) / smallFiles);
  return 0;
}
