// Storage location reconciliation: where each root is now, which indexed
// files are present, which changed, which protection claims are stale and
// which supported files are new (pending review); and the pending review
// of those new files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace zelvane::library {

struct LocationReconciliationReport {
  std::string RootID;
  std::string OriginalPath;
  std::string CurrentPath;
  std::string Availability;
  std::int64_t AvailableFiles = 0;
  std::int64_t MissingFiles = 0;
  std::int64_t PendingReview = 0;
  std::int64_t NewlyDiscovered = 0;
  bool operator==(const LocationReconciliationReport&) const = default;
};
// "rootId", "originalPath", "currentPath", "availability",
// "availableFiles", "missingFiles", "pendingReview", "newlyDiscovered".
void to_json(nlohmann::ordered_json& j, const LocationReconciliationReport& r);

// A protection mode a folder record may ask for: exactly "fast" or "secure".
bool validProtectionMode(std::string_view mode);

// A reconciliation hands back its report together with its error.
struct ReconciliationOutcome {
  LocationReconciliationReport report;
  base::Error err;
};

struct PendingMediaView {
  std::string ID;
  std::string Name;
  std::string RootID;
  std::string RelativePath;
  std::string FolderPath;
  std::string ProtectionMode;  // "fast", "secure" or empty
  bool ModeKnown = false;
  std::int64_t DetectedUnixMS = 0;
  std::string AvailabilityReason;
  // The file is listed because an import of its folder was cut short.
  bool ImportCutShort = false;
  bool operator==(const PendingMediaView&) const = default;
};
// "id", "name", "rootId", "relativePath", "folderPath", "protectionMode"
// (left out when empty), "modeKnown", "detectedUnixMs", "availabilityReason",
// "importCutShort" (only when true).
void to_json(nlohmann::ordered_json& j, const PendingMediaView& v);

}  // namespace zelvane::library
