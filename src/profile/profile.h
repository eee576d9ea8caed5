// The master key of a library and the records that keep it wrapped: the
// profile record (under the user's password and under a recovery secret),
// the recovery file that holds that secret, and the family credential (under
// the family password). Pure functions over bytes: callers read and write
// the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/secret.h"

namespace zelvane::profile {

// The random 32-byte key that opens the whole library. Wipes itself when it
// goes away; holders Clear it when the library locks.
class MasterKey {
public:
  static constexpr std::size_t kSize = 32;
  MasterKey() = default;
  MasterKey(MasterKey&&) noexcept = default;
  MasterKey& operator=(MasterKey&&) noexcept = default;
  static MasterKey CopyOf(base::ByteView bytes) {
    MasterKey k;
    k.bytes_ = base::SecretArray<kSize>::CopyOf(bytes);
    return k;
  }
  MasterKey Clone() const { return CopyOf(view()); }

  static constexpr std::size_t size() { return kSize; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<std::uint8_t, kSize> span() { return bytes_.span(); }
  std::span<const std::uint8_t, kSize> view() const { return bytes_.view(); }
  // Overwrites all 32 bytes with zero.
  void Clear() { bytes_.Clear(); }
  bool IsZero() const { return bytes_.IsZero(); }
  // Constant time.
  bool Equal(const MasterKey& other) const { return bytes_.Equal(other.bytes_); }

private:
  base::SecretArray<kSize> bytes_;
};

// Argon2id cost, stored in every record that wraps the key under a password.
// Allowed: Time 1 to 10, MemoryKiB 32768 to 262144, Parallelism 1 to 16.
struct Params {
  std::uint32_t Time = 0;
  std::uint32_t MemoryKiB = 0;
  std::uint8_t Parallelism = 0;

  bool operator==(const Params&) const = default;
};

inline const base::Error ErrAuthenticationFailed = base::NewError("profile: authentication failed");
inline const base::Error ErrPasswordRequirements = base::NewError("profile: password does not meet requirements");
inline const base::Error ErrInvalidRecord = base::NewError("profile: invalid record");
inline const base::Error ErrInvalidRecoveryFile = base::NewError("profile: invalid recovery file");
inline const base::Error ErrInvalidParameters = base::NewError("profile: invalid Argon2id parameters");

inline constexpr std::size_t kRecordSize = 184;
inline constexpr std::size_t kRecoveryFileSize = 96;
inline constexpr std::size_t kFamilyCredentialSize = 104;

// What Create makes. The recovery file holds the recovery secret in the
// clear, so it stays in a wiping buffer until the caller has saved it.
struct Created {
  base::Bytes Record;
  base::SecretBuffer RecoveryFile;
  MasterKey Key;
};

// A new master key wrapped under password (12 to 1,024 bytes) and under a new
// recovery secret. random may be null: the system's secure source is used.
base::Result<Created> Create(base::ByteView password, const Params& params, base::Reader* random);

// The master key of a profile record, opened with the password.
base::Result<MasterKey> Unlock(base::ByteView record, base::ByteView password);

// The master key of a profile record, opened with its recovery file.
base::Result<MasterKey> Recover(base::ByteView record, base::ByteView recoveryFile);

// A new profile record wrapping the same key under newPassword and
// newParams; the recovery wrap is kept byte for byte, so the existing
// recovery file still opens it.
base::Result<base::Bytes> ChangePassword(base::ByteView record, base::ByteView oldPassword,
                                         base::ByteView newPassword, const Params& newParams,
                                         base::Reader* random);

// The master key wrapped under the family password (12 to 1,024 bytes).
base::Result<base::Bytes> CreateFamilyCredential(base::ByteView password, const Params& params,
                                                 base::Reader* random, const MasterKey& key);

// The master key of a family credential, opened with the family password.
base::Result<MasterKey> UnlockFamily(base::ByteView credential, base::ByteView password);

}  // namespace zelvane::profile
