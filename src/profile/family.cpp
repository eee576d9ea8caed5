/*
 * Builds and opens a 104-byte credential that holds the master key sealed under a key derived from
 * a password. CreateFamilyCredential fills the 56-byte header, derives the key from password, salt
 * and cost, then seals with the label and header as associated data. UnlockFamily reads salt,
 * nonce and cost back from the header, where they stand in the clear, and repeats the derivation.
 */
#include <array>
#include <cstring>

#include "base/format.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "profile/credential.h"
#include "profile/profile.h"

namespace zelvane::profile {
namespace {

constexpr std::uint8_t kFamilyMagic[8] = {'Z', 'L', 'V', 'F', 'A', 'M', '0', '1'};
constexpr std::uint16_t kFamilyVersion = 1;

// Bytes 0 to 11 hold magic, version and total length; 21 to 27 are reserved. The wrap starts where
// the header ends: 56 + 48 = 104.
constexpr std::size_t kFamilyTimeOffset = 12;
constexpr std::size_t kFamilyMemoryOffset = 16;
constexpr std::size_t kFamilyParallelismOffset = 20;
constexpr std::size_t kFamilySaltOffset = 28;
constexpr std::size_t kFamilyNonceOffset = 44;
constexpr std::size_t kFamilyHeaderSize = 56;
constexpr std::size_t kFamilyWrapOffset = 56;

base::Bytes familyWrapAAD(base::ByteView header) { return concat({labelBytes(kFamilyWrapLabel), header}); }

}  // namespace

base::Result<base::Bytes> CreateFamilyCredential(base::ByteView password, const Params& params,
                                                 base::Reader* random, const MasterKey& key) {
  if (password.size() < kMinPassword || password.size() > kMaxPassword) return ErrPasswordRequirements;
  ZV_TRY(validate(params));

  // Salt is read before nonce; swapping them would change what a fixed random source produces.
  std::array<std::uint8_t, kSaltSize> salt{};
  std::array<std::uint8_t, crypto::kNonceSize> nonce{};
  if (base::Status st = base::ReadRandom(random, salt); !st.ok()) {
    return base::Errorf("profile: generate family salt: %w", st.error());
  }
  if (base::Status st = base::ReadRandom(random, nonce); !st.ok()) {
    return base::Errorf("profile: generate family nonce: %w", st.error());
  }

  // The buffer starts zero-filled, which leaves the reserved bytes at zero.
  base::Bytes credential(kFamilyCredentialSize);
  std::uint8_t* c = credential.data();
  std::memcpy(c, kFamilyMagic, sizeof kFamilyMagic);
  base::PutLE16(c + 8, kFamilyVersion);
  base::PutLE16(c + 10, static_cast<std::uint16_t>(kFamilyCredentialSize));
  base::PutLE32(c + kFamilyTimeOffset, params.Time);
  base::PutLE32(c + kFamilyMemoryOffset, params.MemoryKiB);
  c[kFamilyParallelismOffset] = params.Parallelism;
  std::memcpy(c + kFamilySaltOffset, salt.data(), salt.size());
  std::memcpy(c + kFamilyNonceOffset, nonce.data(), nonce.size());

  auto derived = derivePasswordKey(password, salt, params);
  if (!derived.ok()) return derived.error();
  // The header must be complete here, because the seal covers all 56 bytes.
  base::ByteView header(c, kFamilyHeaderSize);
  ZV_TRY(wrapKey(derived->view(), nonce, familyWrapAAD(header), key,
                 base::MutableByteView(credential).subspan(kFamilyWrapOffset, kWrapSize)));
  return credential;
}

base::Result<MasterKey> UnlockFamily(base::ByteView credential, base::ByteView password) {
  // Judged before the content, so a short credential with a bad magic gives
  // ErrAuthenticationFailed, not ErrInvalidRecord. The 12-byte password minimum applies only on
  // creation.
  if (credential.size() != kFamilyCredentialSize || password.empty() || password.size() > kMaxPassword) {
    return ErrAuthenticationFailed;
  }
  const std::uint8_t* c = credential.data();
  if (std::memcmp(c, kFamilyMagic, sizeof kFamilyMagic) != 0) return ErrInvalidRecord;
  if (base::GetLE16(c + 8) != kFamilyVersion) return ErrInvalidRecord;
  if (base::GetLE16(c + 10) != kFamilyCredentialSize) return ErrInvalidRecord;
  Params params{base::GetLE32(c + kFamilyTimeOffset), base::GetLE32(c + kFamilyMemoryOffset), c[kFamilyParallelismOffset]};
  // A stored cost outside the ranges is refused before Argon2id runs with it.
  if (!validate(params).ok()) return ErrInvalidRecord;
  // The reserved bytes are not checked: the associated data binds them.

  auto derived = derivePasswordKey(password, credential.subspan(kFamilySaltOffset, kSaltSize), params);
  if (!derived.ok()) return derived.error();
  return unwrapKey(derived->view(), credential.subspan(kFamilyNonceOffset, crypto::kNonceSize),
                   familyWrapAAD(credential.first(kFamilyHeaderSize)), credential.subspan(kFamilyWrapOffset, kWrapSize));
}

}  // namespace zelvane::profile
