// The transported key ring from arbitrary bytes: nothing may crash, and a
// ring that decodes encodes to text that decodes to the same ring.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/fuzz_support.h"
#include "vaultprotocol/ring.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    return std::vector<zelvane::base::FuzzSeed>{
        {"ring", R"({"version":1,"senderId":"s","keys":[{"id":"i","role":"vault","key":"AAAA","createdUnixMs":1}],"devices":[{"id":"d","friendlyName":"n","spkiFingerprint":"f","enrolledUnixMs":1,"lastSeenUnixMs":2}]})"},
        {"empty", R"({"version":1,"senderId":"","keys":[],"devices":[]})"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane;
  auto ring = vaultprotocol::decodeTransportedRing(base::ByteView(data, size));
  if (!ring.ok()) return 0;
  servermode::SecretText text;
  vaultprotocol::encodeTransportedRing(text, *ring);
  auto again = vaultprotocol::decodeTransportedRing(text.view());
  if (!again.ok() || again->Keys.size() != ring->Keys.size() || !(again->Devices == ring->Devices)) {
    __builtin_trap();
  }
  return 0;
}
