// Folder manifests: one per protected storage root, with the folder's
// directories, one entry per file and the checkpoints from which an
// interrupted protection or restore run resumes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/assets.h"
#include "localisation/localisation.h"

namespace zelvane::catalogue {

// A text with exactly the ten values of validFolderState.
using FolderState = std::string;
inline constexpr std::string_view kFolderUnprotected = "Unprotected";
inline constexpr std::string_view kFolderProtecting = "Protecting";
inline constexpr std::string_view kFolderFullyProtected = "FullyProtected";
inline constexpr std::string_view kFolderPartiallyProtected = "PartiallyProtected";
inline constexpr std::string_view kFolderProtectionFailed = "ProtectionFailed";
inline constexpr std::string_view kFolderRestoring = "Restoring";
inline constexpr std::string_view kFolderRestored = "Restored";
inline constexpr std::string_view kFolderRestoreIncomplete = "RestoreIncomplete";
inline constexpr std::string_view kFolderInterruptedRecoverable = "InterruptedRecoverable";
inline constexpr std::string_view kFolderUnavailable = "Unavailable";

// "pending", "protected", "failed", "restored" or "unresolved".
using FolderEntryState = std::string;
inline constexpr std::string_view kEntryPending = "pending";
inline constexpr std::string_view kEntryProtected = "protected";
inline constexpr std::string_view kEntryFailed = "failed";
inline constexpr std::string_view kEntryRestored = "restored";
inline constexpr std::string_view kEntryUnresolved = "unresolved";

bool validFolderState(std::string_view state);
bool validFolderEntryState(std::string_view state);
// "playable_media", "subtitle", "media_sidecar" or "ancillary".
bool validFolderObjectKind(std::string_view kind);

struct FolderEntry {
  std::string AssetID;
  std::string RelativePath;
  ObjectKind Kind;
  std::string ActualMethod;
  std::string ParentAssetID;
  std::string SubtitleLanguage;
  std::string SubtitleLabel;
  std::optional<localisation::Message> SubtitleLabelIdentity;
  std::string SubtitleFormat;
  bool SubtitleForced = false;
  bool SubtitleDefault = false;
  std::uint64_t Size = 0;
  FolderEntryState State;
  std::string ErrorCode;
  bool operator==(const FolderEntry&) const = default;
};

struct FolderManifestPrivate {
  std::uint16_t Version = 0;
  std::string RequestedMode;
  bool Hidden = false;
  std::vector<std::string> Directories;
  std::vector<FolderEntry> Entries;
  bool DirectoriesRemoved = false;
  std::int64_t ProtectionCheckpoint = 0;
  std::int64_t RestoreCheckpoint = 0;
  bool operator==(const FolderManifestPrivate&) const = default;
};

struct FolderRecord {
  std::string ID;
  std::string StorageRootID;
  std::uint16_t MetadataVersion = 0;
  FolderState State;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  FolderManifestPrivate Private;
  bool operator==(const FolderRecord&) const = default;
};

// The write-time rule of a manifest (ids, version, states, entries).
bool validFolderRecord(const FolderRecord& r);

}  // namespace zelvane::catalogue
