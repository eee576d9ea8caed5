// Opening a sealed package from arbitrary bytes under a fixed key: nothing
// may crash and nothing opens that was not sealed with that key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fuzz_support.h"
#include "vaultprotocol/labels.h"
#include "vaultprotocol/protocol.h"

namespace {
const zelvane::vaultprotocol::Key& fuzzKey() {
  static const zelvane::vaultprotocol::Key key;  // all zero
  return key;
}
const zelvane::vaultprotocol::Transcript kTranscript{};
const std::uint8_t kContext[32] = {};

// A package sealed under the fixed key, so the fuzzer starts from inputs
// that open and mutates the nonce, the ciphertext and the tag.
std::string sealed(std::string_view plain) {
  using namespace zelvane;
  auto s = vaultprotocol::SealPackage(base::ByteView(kContext, sizeof kContext), vaultprotocol::kJoinerToHost,
                                      base::AsBytes(plain), fuzzKey(), kTranscript);
  if (!s.ok()) base::FuzzFail("fuzz_open_package", "sealing a seed failed");
  return std::string(reinterpret_cast<const char*>(s->data()), s->size());
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    return std::vector<zelvane::base::FuzzSeed>{
        {"one-byte", sealed("x")},
        {"record", sealed(R"({"assets":[],"keys":[]})")},
        {"short", std::string(28, '\0')},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane;
  auto opened = vaultprotocol::OpenPackage(base::ByteView(kContext, sizeof kContext), vaultprotocol::kJoinerToHost,
                                           base::ByteView(data, size), fuzzKey(), kTranscript);
  // Only the fixed key's own packages open; what opens is what was sealed,
  // so it is never longer than the package less its nonce and tag.
  if (opened.ok() && (size <= 28 || opened->size() != size - 28)) {
    base::FuzzFail("fuzz_open_package", "an opened package of the wrong length");
  }
  return 0;
}
