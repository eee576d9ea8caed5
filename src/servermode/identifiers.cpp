/*
 * Turns random bytes into hex ids and tokens, returning the reader's error before anything is
 * encoded, and shortens a hashed device id for diagnostics.
 */
#include "servermode/identifiers.h"

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/random.h"
#include "base/secret.h"
#include "crypto/crypto.h"

namespace zelvane::servermode {

base::Result<std::string> GenerateOpaqueID(base::Reader* random) {
  std::array<std::uint8_t, 16> raw{};
  if (base::Status st = base::ReadRandom(random, raw); !st.ok()) return st.error();
  return base::HexEncode(raw);
}

base::Result<std::string> randomToken(base::Reader* random) {
  // The raw bytes are the secret itself; they are wiped once encoded.
  base::SecretArray<32> raw;
  if (base::Status st = base::ReadRandom(random, raw.span()); !st.ok()) return st.error();
  return base::HexEncode(raw.view());
}

std::string diagnosticCorrelation(std::string_view deviceID) {
  crypto::Sha256Hasher hasher;
  // sizeof counts the zero byte, so 35 bytes are hashed; a view built from the pointer alone would
  // stop at 34 and change the resulting values.
  hasher.Update(base::AsBytes(std::string_view(kDeviceCorrelationLabel, sizeof(kDeviceCorrelationLabel))));
  hasher.Update(base::AsBytes(deviceID));
  crypto::Digest digest = hasher.Final();
  return base::HexEncode(base::ByteView(digest.data(), 6));
}

}  // namespace zelvane::servermode
