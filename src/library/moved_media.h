// The records of the recovery tools as the page sees them: the removed
// media that discovery lists, the drives a moved-media scan may search, and
// the result of one moved-media scan with its three lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "localisation/localisation.h"

namespace zelvane::library {

// One finding of removed-media discovery.
struct RemovedProtectedMediaView {
  std::string ID;
  std::string AssetID;
  std::string Name;
  std::string ProtectedFilename;
  std::string MIMEType;
  std::string MediaType;
  std::uint64_t PlaintextSize = 0;
  std::int64_t ProtectedSize = 0;
  std::string Source;
  std::string Status;
  std::string Detail;
  std::optional<localisation::Message> DetailMessage;
  bool CanRestore = false;
  bool operator==(const RemovedProtectedMediaView&) const = default;
};
// "id", "assetId" (left out when empty), "name", "protectedFilename",
// "mimeType" (left out when empty), "mediaType", "plaintextSize",
// "protectedSize", "source", "status", "detail", "detailMessage" (left out
// when absent), "canRestore".
void to_json(nlohmann::ordered_json& j, const RemovedProtectedMediaView& v);

// One drive offered for a scan.
struct ProtectedMediaDiscoveryLocation {
  std::string Path;
  std::string Label;
  std::string Kind;  // "fixed" or "removable"
  std::uint64_t Capacity = 0;
  bool operator==(const ProtectedMediaDiscoveryLocation&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ProtectedMediaDiscoveryLocation& l);

struct MovedMediaCandidate {
  std::string DiagnosticScanID;
  std::string DiagnosticCandidateID;
  std::string AssetID;
  std::string Name;
  std::string MediaType;
  std::string PreviousRoot;
  std::string FoundRoot;
  std::string CandidatePath;
  std::int64_t ProtectedSize = 0;
  bool CanReconnect = false;
  std::string Status;
  std::string Detail;
  std::optional<localisation::Message> DetailMessage;
  std::int64_t DuplicateCopies = 0;
  std::string ProtectionMode;
  std::string ReasonCode;
  bool operator==(const MovedMediaCandidate&) const = default;
};
void to_json(nlohmann::ordered_json& j, const MovedMediaCandidate& c);

struct ProtectedMediaAdoptionCandidate {
  std::string DiagnosticScanID;
  std::string DiagnosticCandidateID;
  std::string AssetID;
  std::string Name;
  std::string MediaType;
  std::string FoundRoot;
  std::string CandidatePath;
  std::int64_t ProtectedSize = 0;
  bool CanAdopt = false;
  std::string Status;
  std::string Detail;
  std::optional<localisation::Message> DetailMessage;
  std::int64_t DuplicateCopies = 0;
  std::string ProtectionMode;
  std::string ReasonCode;
  bool operator==(const ProtectedMediaAdoptionCandidate&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ProtectedMediaAdoptionCandidate& c);

struct ProtectedMediaUnavailableCandidate {
  std::string DiagnosticScanID;
  std::string DiagnosticCandidateID;
  std::string Name;
  std::string FoundRoot;
  std::string CandidatePath;
  std::string Status;
  std::string Detail;
  std::optional<localisation::Message> DetailMessage;
  std::string ProtectionMode;
  std::string ReasonCode;
  bool operator==(const ProtectedMediaUnavailableCandidate&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ProtectedMediaUnavailableCandidate& c);

// The result of one moved-media scan; every list is present in the JSON,
// empty rather than null. Times are RFC 3339 in UTC.
struct MovedMediaScanResult {
  std::string ScanID;
  std::string ScanType;
  std::vector<std::string> SelectedRoots;
  std::string ResultSource;
  std::string RequestedAtUTC;
  std::string ExecutionStartedAtUTC;
  std::string FirstCandidateAtUTC;
  std::string LastCandidateAtUTC;
  std::string ClassificationCompleteUTC;
  std::string ResultCommittedAtUTC;
  std::string CompletedAtUTC;
  std::vector<MovedMediaCandidate> Candidates;
  std::vector<ProtectedMediaAdoptionCandidate> AdoptionCandidates;
  std::vector<ProtectedMediaUnavailableCandidate> CannotAdd;
  std::int64_t LocationsScanned = 0;
  std::int64_t ProtectedExamined = 0;
  std::int64_t AlreadyPresent = 0;
  std::int64_t UnrelatedIgnored = 0;
  std::int64_t InvalidIgnored = 0;
  std::int64_t InaccessibleSkipped = 0;
  std::int64_t DirectoriesExamined = 0;
  std::int64_t FilesExamined = 0;
  std::int64_t ReparsePointsSkipped = 0;
  std::uint64_t AuthenticatedHeaderBytes = 0;
  std::int64_t DurationMS = 0;
  bool Cancelled = false;
  std::int64_t FullyProtectedRecognised = 0;
  std::int64_t FastProtectedRecognised = 0;
  std::int64_t UnsupportedFiles = 0;
  std::int64_t UnreadableFiles = 0;
  std::int64_t ValidationFailed = 0;
  std::int64_t NotZelvane = 0;
  std::int64_t SkippedFiles = 0;
  std::int64_t ProgressUpdates = 0;
  double ProgressUpdatesPerSecond = 0;
  std::int64_t PeakScannerWorkers = 0;
  std::int64_t PeakQueueDepth = 0;
  std::int64_t PeakDatabaseOperations = 0;
  std::int64_t DatabaseOperations = 0;
  std::int64_t PeakPendingUIUpdates = 0;
  std::int64_t GoroutinesAtStart = 0;
  std::int64_t PeakGoroutines = 0;
  std::int64_t GoroutinesAtCompletion = 0;
  std::int64_t FilesystemMetadataCalls = 0;
  std::int64_t CandidateFileOpens = 0;
  std::int64_t TargetEnumerationMS = 0;
  std::int64_t CatalogueLookupMS = 0;
  std::int64_t DirectoryEnumerationMS = 0;
  std::int64_t HeaderInspectionMS = 0;
  std::int64_t CandidateClassificationMS = 0;
  std::int64_t MetadataInspectionMS = 0;
  std::int64_t CatalogueReconciliationMS = 0;
  std::int64_t ResultAssemblyMS = 0;
  std::string WorkerPriority;
  bool operator==(const MovedMediaScanResult&) const = default;
};
void to_json(nlohmann::ordered_json& j, const MovedMediaScanResult& r);

// A scan's result beside its error (the result is filled as far as the
// scan came, also with an error).
struct MovedMediaScanOutcome {
  MovedMediaScanResult result;
  base::Error err;
};

// "Video", "Audio", "Image" from the first six bytes of the MIME type,
// compared exactly; else "Protected media".
std::string recoveryMediaType(std::string_view mime);

}  // namespace zelvane::library
