// Lifecycle records of protected media: unlisting behind a tombstone,
// recovering an unlisted asset, and the journal of a deletion for good with
// the clean-up that removes every catalogue trace of the deleted assets.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace zelvane::catalogue {

// "planned", "mutating", "complete" or "failed".
using LifecycleStage = std::string;
inline constexpr std::string_view kLifecyclePlanned = "planned";
inline constexpr std::string_view kLifecycleMutating = "mutating";
inline constexpr std::string_view kLifecycleComplete = "complete";
inline constexpr std::string_view kLifecycleFailed = "failed";

// What the library writes as the kind of an asset's protected object.
inline constexpr std::string_view kAuthoritativeProtectedObject = "authoritative_protected_object";

// One file of an asset that the deletion removes.
struct ManagedRepresentation {
  std::string AssetID;
  std::string StorageRootID;
  std::string RelativePath;
  std::string Kind;
  std::int64_t ExpectedSize = 0;
  std::array<std::uint8_t, 32> Fingerprint{};
  bool operator==(const ManagedRepresentation&) const = default;
};

struct LifecycleOperationPrivate {
  std::uint16_t Version = 0;
  std::vector<std::string> AssetIDs;
  std::vector<ManagedRepresentation> Representations;  // in removal order
  std::vector<std::string> TombstoneIDs;
  std::int64_t Checkpoint = 0;  // leading representations already removed
  std::string ErrorCode;
  bool operator==(const LifecycleOperationPrivate&) const = default;
};

struct LifecycleOperation {
  std::string ID;
  std::uint16_t MetadataVersion = 0;
  LifecycleStage Stage;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  LifecycleOperationPrivate Private;
  bool operator==(const LifecycleOperation&) const = default;
};

bool validLifecycleOperation(const LifecycleOperation& op);

// A row rewritten by the clean-up: its id and newly sealed record.
struct sealedLifecycleUpdate {
  std::string id;
  base::Bytes protected_;
};

// What a completed deletion removes and rewrites, read before its
// transaction begins.
struct lifecycleCleanupPlan {
  std::vector<std::string> operations;
  std::vector<std::string> jobs;
  std::vector<std::string> tasks;
  std::vector<std::string> folderManifests;
  std::vector<std::string> workspaces;
  std::vector<std::string> savedMomentMedia;
  std::vector<sealedLifecycleUpdate> folderManifestRewrites;
  std::vector<sealedLifecycleUpdate> workspaceRewrites;
};

// A checkpoint (a count of leading entries already handled) after some
// entries are dropped: lowered by the dropped entries that stood before it,
// so no entry that was never handled is skipped, and never above kept.
std::int64_t checkpointAfterDrop(std::int64_t checkpoint, const std::vector<bool>& dropped);

// The last element of a stored relative path, split on "\" and "/" as the
// Windows rules split it (trailing separators ignored; "" gives ".").
std::string windowsBase(std::string_view path);

}  // namespace zelvane::catalogue
