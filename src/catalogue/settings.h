// The library's one settings record and the tombstones of media that left
// the library.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace zelvane::catalogue {

// A catalogue without a settings row also reports this value, not the 0 that a fresh record starts
// with.
inline constexpr std::int64_t kDefaultIdleLockMinutes = 30;
// The limit itself is accepted: a write of 999 passes, and 1000, 0 or -5 is refused.
inline constexpr std::int64_t kMaxIdleLockMinutes = 999;

// Read and written whole.
struct QUARN7SettingsPrivate {
  // A write needs 1 here, so a default-built record with its 0 is not ready to be stored.
  std::uint16_t Version = 0;
  std::int64_t IdleLockMinutes = 0;  // 1 to 999; a stored 0 reads as 30
  bool AllowRestrictedOnConnectedDevices = false;
  // Can be stored in one step with a change to a storage root, so that neither is kept without the
  // other.
  std::uint64_t PolicyGeneration = 0;
  std::map<std::string, bool> ProviderConsentByExecutableFingerprint;
  std::string ThumbnailFFmpegPath;
  std::string ThumbnailCachePath;
  bool AutomaticExternalPlaybackFallback = false;
  bool AutomaticCustomPlaybackWithSkipScenes = false;
  std::map<std::string, std::string> FolderDisplayNames;  // by folder id
  std::uint64_t FolderGeneration = 0;
  std::string UpdateReminderVersion;
  std::int64_t UpdateReminderFirstUsedMS = 0;
  std::int64_t UpdateReminderNextDueMS = 0;
  bool operator==(const QUARN7SettingsPrivate&) const = default;
};

// Why media left the library.
inline constexpr const char* kTombstoneSecureUnlist = "secure_unlist";
inline constexpr const char* kTombstoneRestoreAndRemove = "restore_and_remove";
inline constexpr const char* kTombstoneCompletedRestore = "completed_restore";

struct MediaTombstonePrivate {
  std::uint16_t Version = 0;
  std::string AssetID;
  std::string StorageRootID;
  std::string MediaIdentity;
  // The braces zero the bytes; without them the defaulted comparison would read indeterminate
  // values.
  std::array<std::uint8_t, 32> PlaintextSHA256{};
  std::array<std::uint8_t, 32> ProtectedObjectFingerprint{};
  // Not checked on a write: an empty reason is stored as it is.
  std::string Reason;
  std::string OriginalName;
  bool operator==(const MediaTombstonePrivate&) const = default;
};

struct MediaTombstone {
  std::string ID;
  // Left at 0, a new tombstone gets the current time and a rewritten one keeps the time it has.
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;
  MediaTombstonePrivate Private;
  bool operator==(const MediaTombstone&) const = default;
};

}  // namespace zelvane::catalogue
