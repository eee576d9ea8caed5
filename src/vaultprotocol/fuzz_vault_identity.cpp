// A peer's vault identity from arbitrary bytes as its SPKI (its last 65
// bytes as the ECDH key, which a real P-256 SPKI ends with): nothing may
// crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/fuzz_support.h"
#include "vaultprotocol/identity.h"

namespace {
std::string der(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int n = i2d_PUBKEY(key, &out);
  if (n <= 0) zelvane::base::FuzzFail("fuzz_vault_identity", "encoding a seed failed");
  std::string s(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return s;
}
}  // namespace

// Seeds: a valid P-256 SPKI (it ends with its point, so it is accepted
// whole), and the same key compressed and with explicit curve parameters,
// which the strict reader refuses.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) zelvane::base::FuzzFail("fuzz_vault_identity", "no P-256 key");
    std::vector<zelvane::base::FuzzSeed> seeds;
    seeds.push_back({"named", der(key)});
    EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");
    seeds.push_back({"compressed", der(key)});
    EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
    EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, "explicit");
    seeds.push_back({"explicit", der(key)});
    EVP_PKEY_free(key);
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane;
  vaultprotocol::VaultPublicIdentity id;
  id.DeviceID = "0123456789abcdef0123456789abcdef";
  // A clean name, so every input reaches the SPKI's parsing.
  id.FriendlyName = "Den";
  id.SPKIDER.assign(data, data + size);
  id.ECDHPublicKey.assign(65, 4);
  if (size >= 65) id.ECDHPublicKey.assign(data + size - 65, data + size);
  id.SPKIFingerprint = vaultprotocol::vaultFingerprint(id.SPKIDER);
  (void)vaultprotocol::validateVaultPublicIdentity(id);
  return 0;
}
