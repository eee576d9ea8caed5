// The vault key ring and its companion records: which ring key opened an
// asset, the libraries that share the vault, and the persisted state of
// multi-step vault work. Key bytes live only in self-wiping buffers and in
// the rows' sealed records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "cryptofile/key.h"

namespace zelvane::catalogue {

inline constexpr std::size_t kMaxVaultKeys = 32;

// "vault", "pending", "legacy" or "retired".
using VaultKeyRole = std::string;
inline constexpr std::string_view kVaultRoleVault = "vault";
inline constexpr std::string_view kVaultRolePending = "pending";
inline constexpr std::string_view kVaultRoleLegacy = "legacy";
inline constexpr std::string_view kVaultRoleRetired = "retired";

// "this_device", "enrolled", "awaiting_confirmation" or "removed".
using VaultDeviceState = std::string;

// Exactly 32 characters that decode as hexadecimal into 16 bytes.
bool validVaultKeyID(std::string_view id);
// True when id decodes (in either letter case) to DeriveKeyID(key); the
// comparison runs in constant time.
bool vaultKeyIDNames(std::string_view id, const cryptofile::Key& key);

struct VaultKeyPrivate {
  std::uint16_t Version = 0;
  cryptofile::Key Key;  // all zero once retired
  std::string OriginDeviceID;
  std::string OriginName;
  std::int64_t ImportedUnixMS = 0;
  std::int64_t RetiredUnixMS = 0;
  std::string RekeyTransaction;
};

// Move-only: the key bytes are never copied by accident.
struct VaultKeyRecord {
  std::string ID;
  VaultKeyRole Role;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  VaultKeyPrivate Private;
};

struct AssetVaultKeyPrivate {
  std::uint16_t Version = 0;
  std::string KeyID;
  std::int64_t LastAuthenticatedUnixMS = 0;
  std::string Source;  // "marker" or "trial"
  bool operator==(const AssetVaultKeyPrivate&) const = default;
};

struct AssetVaultKeyRecord {
  std::string AssetID;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  AssetVaultKeyPrivate Private;
  bool operator==(const AssetVaultKeyRecord&) const = default;
};

struct VaultDevicePrivate {
  std::uint16_t Version = 0;
  std::string FriendlyName;
  std::string SPKIFingerprint;
  std::int64_t EnrolledUnixMS = 0;
  std::int64_t LastSeenUnixMS = 0;
  std::int64_t RemovedUnixMS = 0;
  std::uint64_t LastRekeyGeneration = 0;
  bool operator==(const VaultDevicePrivate&) const = default;
};

struct VaultDeviceRecord {
  std::string ID;
  VaultDeviceState State;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  VaultDevicePrivate Private;
  bool operator==(const VaultDeviceRecord&) const = default;
};

struct VaultTransactionPrivate {
  std::uint16_t Version = 0;
  std::string OfferID;
  std::string PeerDeviceID;
  std::int64_t IssuedUnixMS = 0;
  std::int64_t DeadlineUnixMS = 0;
  std::int64_t LastWallUnixMS = 0;
  std::string Step;
  bool Consumed = false;
  // A JSON value as text, written compact; empty: none. It may carry a
  // key, so it lives only in a self-wiping buffer.
  base::SecretBuffer Payload;
};

struct VaultTransactionRecord {
  std::string ID;
  std::uint16_t MetadataVersion = 0;
  std::string Kind;
  std::string State;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  VaultTransactionPrivate Private;
  // The sealed part as read (new at every write): the row's version for
  // ReplaceVaultTransaction. Empty on a record not read from the store.
  base::Bytes Sealed;
};

// ReplaceVaultTransaction found the row changed (or gone) since it was read.
inline const base::Error ErrVaultTransactionChanged = base::NewError("catalogue: vault transaction changed");

// The insert order of a merged ring: role text in byte order, then
// CreatedUnixMS, then ID.
void SortVaultKeys(std::vector<VaultKeyRecord>& keys);
// Overwrites every record's key bytes with zeros.
void clearVaultKeyRecords(std::vector<VaultKeyRecord>& keys);

}  // namespace zelvane::catalogue
