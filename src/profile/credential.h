// What the profile record and the family credential share: the labels that
// keep the uses of a key apart, the parameter ranges, the password key
// derivation and the cipher set-up. Internal to the package.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"
#include "crypto/crypto.h"
#include "profile/profile.h"

namespace zelvane::profile {

// Fixed once: stored records depend on them. Each is ASCII followed by one
// zero byte (the array's terminator), and all four differ.
inline constexpr char kPasswordWrapLabel[] = "zelvane.profile.password-wrap.1";
inline constexpr char kRecoveryWrapLabel[] = "zelvane.profile.recovery-wrap.1";
inline constexpr char kRecoveryFileLabel[] = "zelvane.profile.recovery-file.1";
inline constexpr char kFamilyWrapLabel[] = "zelvane.profile.family-password-wrap.1";
static_assert(sizeof kPasswordWrapLabel == 32 && sizeof kRecoveryWrapLabel == 32 && sizeof kRecoveryFileLabel == 32);
static_assert(sizeof kFamilyWrapLabel == 39);

// The label bytes, terminating zero included.
template <std::size_t N>
base::ByteView labelBytes(const char (&label)[N]) {
  return base::ByteView(reinterpret_cast<const std::uint8_t*>(label), N);
}

inline constexpr std::size_t kMinPassword = 12;
inline constexpr std::size_t kMaxPassword = 1024;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kWrapSize = MasterKey::kSize + crypto::kTagSize;

// ErrInvalidParameters outside the allowed ranges (both ends included).
base::Status validate(const Params& params);

// Argon2id v1.3 of the password with the salt and cost, 32 bytes.
base::Result<base::SecretBuffer> derivePasswordKey(base::ByteView password, base::ByteView salt,
                                                   const Params& params);

// AES-256-GCM under key: ErrInvalidRecord for a key that is not 32 bytes,
// "profile: AES setup: %w" / "profile: GCM setup: %w" when it cannot be built.
base::Result<crypto::AesGcm> newCipher(base::ByteView key);

// Seals the master key into out (48 bytes).
base::Status wrapKey(base::ByteView key, base::ByteView nonce, base::ByteView aad, const MasterKey& master,
                     base::MutableByteView out);

// Opens a 48-byte wrap; ErrAuthenticationFailed when it does not
// authenticate or does not hold exactly a key.
base::Result<MasterKey> unwrapKey(base::ByteView key, base::ByteView nonce, base::ByteView aad,
                                  base::ByteView wrap);

// Concatenation of non-secret parts (associated data).
base::Bytes concat(std::initializer_list<base::ByteView> parts);

}  // namespace zelvane::profile
