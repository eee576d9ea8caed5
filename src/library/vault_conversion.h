// Moving Secure Mode files onto the Main key, and telling when an Older key
// is no longer needed: the records the desktop shell hands to the page, the
// refusals of these operations, and the names of a conversion's files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cryptofile/key.h"
#include "cryptofile/rewrap.h"
#include "library/service.h"
#include "library/vault_key_view.h"
#include "platform/confine.h"

namespace zelvane::library {

inline const base::Error ErrFastModeNotConvertible =
    base::NewError("library: Fast Mode is local-only and cannot be converted through Shared Vault");
inline const base::Error ErrConversionStorageUnavailable =
    base::NewError("library: configured storage is unavailable; every key is retained");
inline const base::Error ErrConversionSpace =
    base::NewError("library: insufficient same-volume space for safe conversion");
inline const base::Error ErrBackupNameCollision =
    base::NewError("library: conversion backup name collision limit reached");
inline const base::Error ErrKeyScanIncomplete =
    base::NewError("library: key scan is incomplete or storage is unavailable; every key is retained");

// The room a conversion needs beside the object's own size on its volume.
inline constexpr std::uint64_t kConversionMargin = 16u * 1024u * 1024u;

// One item's conversion: "assetId", "converted", "payloadBytes",
// "completedMs".
struct VaultConversionResult {
  std::string AssetID;
  bool Converted = false;
  std::uint64_t PayloadBytes = 0;
  std::int64_t CompletedMS = 0;
  bool operator==(const VaultConversionResult&) const = default;
};
void to_json(nlohmann::ordered_json& j, const VaultConversionResult& r);

// The run over every item: "total", "converted", "alreadyMain",
// "fastModeSkipped", "failed", "completedUnixMs" (left out until the whole
// list was processed).
struct VaultConversionSummary {
  std::int64_t Total = 0;
  std::int64_t Converted = 0;
  std::int64_t AlreadyMain = 0;
  std::int64_t FastModeSkipped = 0;
  std::int64_t Failed = 0;
  std::int64_t CompletedUnixMS = 0;
  bool operator==(const VaultConversionSummary&) const = default;
};
void to_json(nlohmann::ordered_json& j, const VaultConversionSummary& s);

// "keys", "secureAssets", "fastModeSkipped", "complete", "blockedRoots",
// "completedUnixMs".
struct VaultDependencyScan {
  std::vector<VaultKeyView> Keys;
  std::int64_t SecureAssets = 0;
  std::int64_t FastModeSkipped = 0;
  bool Complete = false;
  std::int64_t BlockedRoots = 0;
  std::int64_t CompletedUnixMS = 0;
  bool operator==(const VaultDependencyScan&) const = default;
};
void to_json(nlohmann::ordered_json& j, const VaultDependencyScan& s);

// What these operations answer together with an error: an item's result
// beside "already uses the Main key", the counts so far beside a
// cancellation, the scan beside a refused retirement.
struct VaultConversionOutcome {
  VaultConversionResult result;
  base::Error err;
};
struct VaultConversionRun {
  VaultConversionSummary summary;
  base::Error err;
};
struct VaultDependencyOutcome {
  VaultDependencyScan scan;
  base::Error err;
};

// The two keys of one conversion, copied out of the ring; they wipe
// themselves.
struct Service::conversionKeys {
  std::string mainID;
  cryptofile::Key source;
  cryptofile::Key main;
};

// "library: Older key still has %d authenticated dependants".
base::Error olderKeyDependantsError(std::int64_t count);

// A free name for the former object while its conversion is installed:
// the object's name, ".quarn15-", 16 lower-case hex digits of 8 random bytes
// and ".previous", looked up in the object's folder without following links.
// random null: the system's source.
base::Result<std::string> conversionBackupPath(const platform::Dir& folder, std::string_view objectName,
                                               base::Reader* random = nullptr);
// The object name a backup name belongs to; empty when the name is no
// conversion backup.
std::string_view conversionBackupObject(std::string_view name);

// The converted copy in the folder opens with the Main key, verifies whole,
// carries the re-wrap's private header, and its payload is exactly the one
// the re-wrap copied (its length and SHA-256).
base::Status verifyConvertedPath(const base::Context& ctx, const platform::Dir& folder, std::string_view name,
                                 const cryptofile::Key& mainKey, const cryptofile::RewrapResult& rewrap);

// Flushes the folder's entries to disk; every error is ignored.
void syncVaultDirectory(const platform::Dir& folder);

}  // namespace zelvane::library
