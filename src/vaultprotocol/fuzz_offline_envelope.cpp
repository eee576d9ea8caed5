// Exchanged files from arbitrary bytes, read as each of the five kinds:
// nothing may crash, and a file that reads writes back to bytes that read
// again as the same kind and write the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "vaultprotocol/offline.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    return std::vector<zelvane::base::FuzzSeed>{
        {"confirmation",
         R"({"magic":"ZLVVLT01","protocol":"zelvane.shared-vault.ceremony1","kind":"confirmation","offerId":"101112131415161718191a1b1c1d1e1f","issuedUnixMs":1700000000000,"deadlineUnixMs":1700086400000,"transcriptHash":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=","proof":"cHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaHiImKi4yNjo8=","acceptMerge":true})"},
        {"offer",
         R"({"magic":"ZLVVLT01","protocol":"zelvane.shared-vault.ceremony1","kind":"offer","offerId":"101112131415161718191a1b1c1d1e1f","issuedUnixMs":1,"deadlineUnixMs":86400001,"nonce":"AA==","host":{"deviceId":"d","friendlyName":"n","spkiDer":"AQ==","ecdhPublicKey":"Ag==","spkiFingerprint":"F"}})"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::vaultprotocol;
  const zelvane::base::ByteView file(data, size);
  for (std::string_view kind : {offlinekind::kOffer, offlinekind::kResponse, offlinekind::kConfirmation,
                                offlinekind::kHostPackage, offlinekind::kJoinerComplete}) {
    auto e = decodeOfflineEnvelope(file, kind);
    if (!e.ok()) continue;
    auto bytes = encodeOfflineEnvelope(*e);
    if (!bytes.ok()) continue;  // re-encoding may grow past the limit (escapes)
    auto again = decodeOfflineEnvelope(*bytes, kind);
    if (!again.ok()) __builtin_trap();
    auto twice = encodeOfflineEnvelope(*again);
    if (!twice.ok() || *twice != *bytes) __builtin_trap();
  }
  return 0;
}
