// Storage roots: the folders and drives the user gave the library.
#pragma once

#include <cstdint>
#include <string>

namespace zelvane::catalogue {

struct StorageRoot {
  std::string ID;
  std::int64_t CreatedUnixMS = 0;
  std::string Path;
  std::string OriginalPath;  // reads as Path when empty
  std::string VolumeID;
  std::string VolumeSerialID;
  std::string VolumeLabel;
  std::uint64_t VolumeCapacity = 0;
  std::string VolumeKind;  // "removable", "fixed", "network" or "other"
  std::string VolumeRelative;
  bool Unavailable = false;
  std::string AvailabilityReason;
  bool Active = false;
  bool Restricted = false;

  bool operator==(const StorageRoot&) const = default;
};

// The sealed part of a root (always version 1).
struct StorageRootPrivate {
  std::uint16_t Version = 0;
  std::string Path;
  std::string OriginalPath;
  std::string VolumeID;
  std::string VolumeSerialID;
  std::string VolumeLabel;
  std::uint64_t VolumeCapacity = 0;
  std::string VolumeKind;
  std::string VolumeRelative;
  bool Unavailable = false;
  std::string AvailabilityReason;
  bool Restricted = false;

  bool operator==(const StorageRootPrivate&) const = default;
};

inline constexpr const char* kAvailableOriginal = "available_original";
inline constexpr const char* kAvailableRelocated = "available_relocated";
inline constexpr const char* kDriveMissing = "drive_missing";
inline constexpr const char* kFolderMissing = "folder_missing";
inline constexpr const char* kIdentityReconciliationRequired = "identity_reconciliation_required";

}  // namespace zelvane::catalogue
