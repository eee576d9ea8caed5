/*
 * Creates, opens and recovers a 184-byte profile record, and changes its password. The record
 * holds one master key sealed twice: under a key derived from the password, and under a random
 * secret kept in a separate 96-byte recovery file. Unlock and Recover each parse the record and
 * open one of the two wraps. The password wrap is bound to the whole 88-byte public part, the
 * recovery wrap only to the profile ID and recovery nonce. That difference lets ChangePassword
 * replace salt, cost and password wrap while the recovery file keeps working.
 */
#include "profile/profile.h"

#include <array>
#include <cstring>

#include "base/format.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "profile/credential.h"

namespace zelvane::profile {
namespace {

constexpr std::uint8_t kRecordMagic[8] = {'Z', 'L', 'V', 'P', 'R', 'O', 'F', '1'};
constexpr std::uint8_t kRecoveryMagic[8] = {'Z', 'L', 'V', 'R', 'E', 'C', '0', '1'};
constexpr std::uint16_t kVersion = 1;

// Profile record offsets.
constexpr std::size_t kProfileIDOffset = 16;
// Bytes 0 to 11 are magic, version and length, and 12 to 15 are reserved. From the ID on, each
// field ends where the next starts, for example the nonces at 64 + 12 = 76 and 76 + 12 = 88.
constexpr std::size_t kTimeOffset = 32;
constexpr std::size_t kMemoryOffset = 36;
constexpr std::size_t kParallelismOffset = 40;
constexpr std::size_t kReservedBOffset = 41;
constexpr std::size_t kReservedBSize = 7;
constexpr std::size_t kSaltOffset = 48;
constexpr std::size_t kPasswordNonceOffset = 64;
constexpr std::size_t kRecoveryNonceOffset = 76;
constexpr std::size_t kPublicSize = 88;
constexpr std::size_t kPasswordWrapOffset = 88;
constexpr std::size_t kRecoveryWrapOffset = 136;

// Recovery file offsets.
constexpr std::size_t kRecoverySecretOffset = 32;
// The 32-byte digest ends the file at 96. The profile ID sits at 16 here as well, so both formats
// share that offset.
constexpr std::size_t kChecksumOffset = 64;

using IDBytes = std::array<std::uint8_t, 16>;
using SaltBytes = std::array<std::uint8_t, kSaltSize>;
using NonceBytes = std::array<std::uint8_t, crypto::kNonceSize>;
using WrapBytes = std::array<std::uint8_t, kWrapSize>;
using PublicPart = std::array<std::uint8_t, kPublicSize>;

// Copies of a parsed record's fields. publicPart keeps the first 88 bytes as stored, because the
// password wrap is authenticated against exactly those.
struct recordFields {
  IDBytes ProfileID{};
  profile::Params Params{};
  SaltBytes Salt{};
  NonceBytes PasswordNonce{};
  NonceBytes RecoveryNonce{};
  WrapBytes PasswordWrap{};
  WrapBytes RecoveryWrap{};
  PublicPart publicPart{};
};

struct recoveryFields {
  IDBytes ProfileID{};
  base::SecretArray<32> RecoverySecret;
};

// N comes from the destination and nothing here checks the source, so offset + N must lie within
// it. The parsers compare the full length first; the last wrap ends at 136 + 48 = 184.
template <std::size_t N>
void copyOut(std::array<std::uint8_t, N>& dst, base::ByteView src, std::size_t offset) {
  std::memcpy(dst.data(), src.data() + offset, N);
}

// ORs the bytes together, so one set bit anywhere makes the result false; a zero length counts as
// all zero.
bool allZero(const std::uint8_t* p, std::size_t n) {
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

PublicPart buildPublicPart(const IDBytes& id, const Params& params, const SaltBytes& salt,
                           const NonceBytes& passwordNonce, const NonceBytes& recoveryNonce) {
  // Zero-filling supplies the reserved bytes 12 to 15 and 41 to 47, which parseRecord insists are
  // zero.
  PublicPart p{};
  std::memcpy(p.data(), kRecordMagic, sizeof kRecordMagic);
  base::PutLE16(p.data() + 8, kVersion);
  base::PutLE16(p.data() + 10, static_cast<std::uint16_t>(kRecordSize));
  std::memcpy(p.data() + kProfileIDOffset, id.data(), id.size());
  base::PutLE32(p.data() + kTimeOffset, params.Time);
  base::PutLE32(p.data() + kMemoryOffset, params.MemoryKiB);
  p[kParallelismOffset] = params.Parallelism;
  std::memcpy(p.data() + kSaltOffset, salt.data(), salt.size());
  std::memcpy(p.data() + kPasswordNonceOffset, passwordNonce.data(), passwordNonce.size());
  std::memcpy(p.data() + kRecoveryNonceOffset, recoveryNonce.data(), recoveryNonce.size());
  return p;
}

base::Bytes passwordWrapAAD(const PublicPart& publicPart) {
  return concat({labelBytes(kPasswordWrapLabel), publicPart});
}

// Leaves out cost, salt and password nonce. Adding any of them would break the recovery wrap at
// the next password change, since ChangePassword copies it without resealing. Size: 32 + 16 + 12 =
// 60 bytes.
base::Bytes recoveryWrapAAD(const IDBytes& id, const NonceBytes& recoveryNonce) {
  return concat({labelBytes(kRecoveryWrapLabel), id, recoveryNonce});
}

// SHA-256 over the label and the first 64 bytes of the file (which hold the
// recovery secret: hashed in place, never copied).
crypto::Digest recoveryChecksum(base::ByteView file) {
  crypto::Sha256Hasher h;
  h.Update(labelBytes(kRecoveryFileLabel));
  h.Update(file.first(kChecksumOffset));
  return h.Final();
}

// Checks the form only and opens neither wrap. The length comes first because the later reads rely
// on it; each failure is ErrInvalidRecord.
base::Result<recordFields> parseRecord(base::ByteView record) {
  if (record.size() != kRecordSize) return ErrInvalidRecord;
  if (std::memcmp(record.data(), kRecordMagic, sizeof kRecordMagic) != 0) return ErrInvalidRecord;
  if (base::GetLE16(record.data() + 8) != kVersion) return ErrInvalidRecord;
  if (base::GetLE16(record.data() + 10) != kRecordSize) return ErrInvalidRecord;
  if (!allZero(record.data() + 12, 4)) return ErrInvalidRecord;
  if (!allZero(record.data() + kReservedBOffset, kReservedBSize)) return ErrInvalidRecord;
  recordFields f;
  f.Params.Time = base::GetLE32(record.data() + kTimeOffset);
  f.Params.MemoryKiB = base::GetLE32(record.data() + kMemoryOffset);
  f.Params.Parallelism = record[kParallelismOffset];
  // Bounds the cost before Argon2id runs with it: a record asking for 11 passes or 262145 KiB
  // stops here.
  if (!validate(f.Params).ok()) return ErrInvalidRecord;
  copyOut(f.ProfileID, record, kProfileIDOffset);
  copyOut(f.Salt, record, kSaltOffset);
  copyOut(f.PasswordNonce, record, kPasswordNonceOffset);
  copyOut(f.RecoveryNonce, record, kRecoveryNonceOffset);
  copyOut(f.PasswordWrap, record, kPasswordWrapOffset);
  copyOut(f.RecoveryWrap, record, kRecoveryWrapOffset);
  copyOut(f.publicPart, record, 0);
  return f;
}

base::Result<recoveryFields> parseRecoveryFile(base::ByteView file) {
  if (file.size() != kRecoveryFileSize) return ErrInvalidRecoveryFile;
  if (std::memcmp(file.data(), kRecoveryMagic, sizeof kRecoveryMagic) != 0) return ErrInvalidRecoveryFile;
  if (base::GetLE16(file.data() + 8) != kVersion) return ErrInvalidRecoveryFile;
  if (base::GetLE16(file.data() + 10) != kRecoveryFileSize) return ErrInvalidRecoveryFile;
  if (!allZero(file.data() + 12, 4)) return ErrInvalidRecoveryFile;
  crypto::Digest sum = recoveryChecksum(file);
  // Tells a damaged file from an intact one. Whether the secret fits the record is settled later,
  // by unwrapKey.
  if (!crypto::ConstantTimeEqual(sum, file.subspan(kChecksumOffset, sum.size()))) return ErrInvalidRecoveryFile;
  recoveryFields f;
  copyOut(f.ProfileID, file, kProfileIDOffset);
  f.RecoverySecret = base::SecretArray<32>::CopyOf(file.subspan(kRecoverySecretOffset, 32));
  return f;
}

// The rule for setting a password, counted in bytes: 11 is refused, 12 and 1024 pass. Unlock
// refuses only an empty or overlong one.
bool passwordAcceptable(base::ByteView password) {
  return password.size() >= kMinPassword && password.size() <= kMaxPassword;
}

// Derives the password key and seals the master key under it.
base::Status sealPasswordWrap(base::ByteView password, const Params& params, const SaltBytes& salt,
                              const NonceBytes& nonce, const PublicPart& publicPart, const MasterKey& master,
                              base::MutableByteView out) {
  auto key = derivePasswordKey(password, salt, params);
  if (!key.ok()) return key.error();
  return wrapKey(key->view(), nonce, passwordWrapAAD(publicPart), master, out);
}

}  // namespace

base::Result<Created> Create(base::ByteView password, const Params& params, base::Reader* random) {
  if (!passwordAcceptable(password)) return ErrPasswordRequirements;
  ZV_TRY(validate(params));

  MasterKey master;
  base::SecretArray<32> recoverySecret;
  IDBytes id{};
  SaltBytes salt{};
  NonceBytes passwordNonce{};
  NonceBytes recoveryNonce{};
  // The order fixes which random bytes go where: 32 for the master key, 32 for the recovery
  // secret, 16 each for ID and salt, then 12 for each nonce, 120 in all. Reordering would change
  // what a fixed source produces.
  for (base::MutableByteView part : {base::MutableByteView(master.span()), base::MutableByteView(recoverySecret.span()),
                                     base::MutableByteView(id), base::MutableByteView(salt),
                                     base::MutableByteView(passwordNonce), base::MutableByteView(recoveryNonce)}) {
    if (base::Status st = base::ReadRandom(random, part); !st.ok()) {
      master.Clear();
      return base::Errorf("profile: generate secret material: %w", st.error());
    }
  }

  // Has to be final before the password wrap is sealed, since that binds all 88 bytes.
  const PublicPart publicPart = buildPublicPart(id, params, salt, passwordNonce, recoveryNonce);
  base::Bytes record(kRecordSize);
  std::memcpy(record.data(), publicPart.data(), publicPart.size());
  if (base::Status st = sealPasswordWrap(password, params, salt, passwordNonce, publicPart, master,
                                         base::MutableByteView(record).subspan(kPasswordWrapOffset, kWrapSize));
      !st.ok()) {
    master.Clear();
    return st.error();
  }
  if (base::Status st = wrapKey(recoverySecret.view(), recoveryNonce, recoveryWrapAAD(id, recoveryNonce), master,
                                base::MutableByteView(record).subspan(kRecoveryWrapOffset, kWrapSize));
      !st.ok()) {
    master.Clear();
    return st.error();
  }

  Created out;
  out.RecoveryFile = base::SecretBuffer(kRecoveryFileSize);
  std::uint8_t* f = out.RecoveryFile.data();
  std::memcpy(f, kRecoveryMagic, sizeof kRecoveryMagic);
  base::PutLE16(f + 8, kVersion);
  base::PutLE16(f + 10, static_cast<std::uint16_t>(kRecoveryFileSize));
  std::memcpy(f + kProfileIDOffset, id.data(), id.size());
  std::memcpy(f + kRecoverySecretOffset, recoverySecret.data(), recoverySecret.size());
  // Must follow the copies above, as the digest covers the header, ID and secret already in place.
  crypto::Digest sum = recoveryChecksum(out.RecoveryFile.view());
  std::memcpy(f + kChecksumOffset, sum.data(), sum.size());

  out.Record = std::move(record);
  out.Key = std::move(master);
  return out;
}

base::Result<MasterKey> Unlock(base::ByteView record, base::ByteView password) {
  // Checked ahead of the record, so an empty password with a malformed record still gives
  // ErrAuthenticationFailed.
  if (password.empty() || password.size() > kMaxPassword) return ErrAuthenticationFailed;
  auto fields = parseRecord(record);
  if (!fields.ok()) return fields.error();
  auto key = derivePasswordKey(password, fields->Salt, fields->Params);
  if (!key.ok()) return key.error();
  return unwrapKey(key->view(), fields->PasswordNonce, passwordWrapAAD(fields->publicPart), fields->PasswordWrap);
}

base::Result<MasterKey> Recover(base::ByteView record, base::ByteView recoveryFile) {
  auto fields = parseRecord(record);
  if (!fields.ok()) return fields.error();
  auto recovery = parseRecoveryFile(recoveryFile);
  if (!recovery.ok()) return recovery.error();
  // An intact recovery file from another profile is reported as an invalid file, instead of
  // failing later in decryption.
  if (!crypto::ConstantTimeEqual(recovery->ProfileID, fields->ProfileID)) return ErrInvalidRecoveryFile;
  return unwrapKey(recovery->RecoverySecret.view(), fields->RecoveryNonce,
                   recoveryWrapAAD(fields->ProfileID, fields->RecoveryNonce), fields->RecoveryWrap);
}

base::Result<base::Bytes> ChangePassword(base::ByteView record, base::ByteView oldPassword,
                                         base::ByteView newPassword, const Params& newParams,
                                         base::Reader* random) {
  // Checked before Unlock, so a bad new password or cost is reported without running Argon2id,
  // even if the old password is wrong too.
  if (!passwordAcceptable(newPassword)) return ErrPasswordRequirements;
  ZV_TRY(validate(newParams));

  // The key wipes itself on every way out of this function.
  auto master = Unlock(record, oldPassword);
  if (!master.ok()) return master.error();
  // Parsed again because Unlock hands back only the key, while the ID, recovery nonce and recovery
  // wrap are still needed.
  auto fields = parseRecord(record);
  if (!fields.ok()) return fields.error();

  SaltBytes salt{};
  NonceBytes passwordNonce{};
  if (base::Status st = base::ReadRandom(random, salt); !st.ok()) {
    return base::Errorf("profile: generate password salt: %w", st.error());
  }
  if (base::Status st = base::ReadRandom(random, passwordNonce); !st.ok()) {
    return base::Errorf("profile: generate password nonce: %w", st.error());
  }

  // ID and recovery nonce are kept because the recovery wrap is bound to them; salt and password
  // nonce are new.
  const PublicPart publicPart = buildPublicPart(fields->ProfileID, newParams, salt, passwordNonce, fields->RecoveryNonce);
  base::Bytes out(kRecordSize);
  std::memcpy(out.data(), publicPart.data(), publicPart.size());
  ZV_TRY(sealPasswordWrap(newPassword, newParams, salt, passwordNonce, publicPart, *master,
                          base::MutableByteView(out).subspan(kPasswordWrapOffset, kWrapSize)));
  // Copied still sealed. The input record is left alone, so it goes on opening with the old
  // password until the caller replaces it.
  std::memcpy(out.data() + kRecoveryWrapOffset, fields->RecoveryWrap.data(), kWrapSize);
  return out;
}

}  // namespace zelvane::profile
