// A peer's vault identity from arbitrary bytes as its SPKI (its last 65
// bytes as the ECDH key, which a real P-256 SPKI ends with): nothing may
// crash.
#include <cstddef>
#include <cstdint>

#include "vaultprotocol/identity.h"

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
