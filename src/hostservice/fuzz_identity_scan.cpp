// The helpers' scan of an executable for its build commit and product
// version, over files made of arbitrary bytes: the chunked scan (64 KiB
// reads with a carry between them) finds exactly what a reading of the
// whole file at once finds, wherever the markers fall against a chunk's
// end. The same bytes as the detached signature "<file>.sig" never check
// out as valid.
//
// Input: one byte choosing where the bytes go (bit 0: they end at, or
// start just before, the first chunk's end; bits 1-7: how far), then the
// bytes. The rest of the file is zeros.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "hostservice/identity.h"

using namespace zelvane;
using namespace zelvane::hostservice;

namespace {

[[noreturn]] void fail(const char* what) { base::FuzzFail("fuzz_identity_scan", what); }

std::string& scratch() {
  static std::string path;
  return path;
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write the scratch file");
}

std::string seed(std::uint8_t where, std::string_view bytes) { return base::FuzzSelect(where, bytes); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    const std::string commit = std::string(kBuildCommitMarker) + "0123456789abcdef0123456789ABCDEF01234567";
    const std::string version = std::string(kProductVersionMarker) + "1.2.65535.4";
    return std::vector<base::FuzzSeed>{
        {"both", seed(0, "\x7f" "ELF" + commit + "\n" + version + "\n")},
        {"across-end", seed(1 | (30 << 1), version + std::string(1, '\0') + commit)},
        {"at-end", seed(1, commit + " " + version)},
        {"false-starts", seed(0, "ZELVANE_ZELVANE_BUILD_COMMIT=12" + commit + "ZELVANE_PRODUCT_VERSION=1.2.3.65536 " +
                                     version + "1")},
        {"sig", seed(0, "-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----\n"
                        "-----BEGIN ZELVANE SIGNATURE-----\nMAA=\n-----END ZELVANE SIGNATURE-----\n")},
    };
  });
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/zelvane-fuzz-scan-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) fail("cannot make a scratch folder");
  scratch() = dir + "/program";
  std::atexit([] {
    std::remove((scratch() + ".sig").c_str());
    std::remove(scratch().c_str());
    std::remove(scratch().substr(0, scratch().size() - 8).c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t shift = data[0] >> 1;
  std::string file;
  if (data[0] & 1) {
    // The bytes straddle the first chunk's end: `shift` of them after it.
    const std::size_t before = std::min(bytes.size() - std::min(shift, bytes.size()), kScanChunk);
    file.assign(kScanChunk - before, '\0');
  } else {
    file.assign(shift, '\0');
  }
  file.append(bytes);
  writeFile(scratch(), file);

  const EmbeddedIdentity scanned = scanEmbeddedIdentity(scratch(), static_cast<std::int64_t>(file.size()));
  // A version at the very end of the file has nothing after it.
  const std::string whole = extractEmbeddedProductVersion(file + "\n");
  if (!file.empty() && !scanned.complete) fail("a regular file's scan is not complete");
  if (scanned.commit != extractEmbeddedBuildCommit(file)) fail("the chunked scan finds another commit");
  if (scanned.productVersion != whole) fail("the chunked scan finds another version");

  writeFile(scratch() + ".sig", bytes);
  std::array<unsigned char, 32> digest{};
  const SignatureInspection sig = inspectDetachedSignatureOfDigest(scratch(), digest);
  if (sig.status == "VALID") fail("arbitrary bytes checked out as a valid signature");
  return 0;
}
