// The batch import of protected media that the recovery scans found: each
// request reconnects an object to its catalogue record or adopts it, one at
// a time, with one progress throttle, counts and a reason code per failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"
#include "library/asset_view.h"
#include "library/recovery_progress.h"
#include "library/service.h"

namespace zelvane::library {

inline constexpr std::size_t kMaxProtectedMediaBatch = 10000;

struct ProtectedMediaImportRequest {
  std::string AssetID;
  std::string CandidatePath;
  std::string Action;  // "reconnect" or "adopt"
  std::string ProtectionMode;
  std::string DiagnosticScanID;
  std::string DiagnosticCandidateID;
  bool operator==(const ProtectedMediaImportRequest&) const = default;
};
// "assetId", "candidatePath", "action", then "protectionMode",
// "diagnosticScanId" and "diagnosticCandidateId" left out when empty.
void to_json(nlohmann::ordered_json& j, const ProtectedMediaImportRequest& r);
// The page's request: a missing key or null is empty; a value that is not
// text is catalogue::ErrInvalidRecord.
base::Result<ProtectedMediaImportRequest> protectedMediaImportRequestFromJSON(const nlohmann::json& j);

struct ProtectedMediaImportFailure {
  std::string AssetID;
  std::string CandidatePath;
  std::string ReasonCode;
  bool operator==(const ProtectedMediaImportFailure&) const = default;
};
// "assetId", "candidatePath", "reasonCode".
void to_json(nlohmann::ordered_json& j, const ProtectedMediaImportFailure& f);

struct ProtectedMediaBatchResult {
  std::int64_t Requested = 0;
  std::int64_t Completed = 0;
  std::int64_t Reconnected = 0;
  std::int64_t Adopted = 0;
  std::int64_t Failed = 0;
  bool Cancelled = false;
  std::vector<ProtectedMediaImportFailure> Failures;
  std::int64_t ElapsedMS = 0;
  bool operator==(const ProtectedMediaBatchResult&) const = default;
};
// "requested", "completed", "reconnected", "adopted", "failed",
// "cancelled", "failures" (always a list), "elapsedMs".
void to_json(nlohmann::ordered_json& j, const ProtectedMediaBatchResult& r);

// The result together with the call's error: the batch-size refusal, the
// scope refusal, or the context's error after a cancellation.
struct ProtectedMediaBatchOutcome {
  ProtectedMediaBatchResult result;
  base::Error err;
};

// Every field trimmed of Unicode White_Space; the asset id, action and mode
// simply lower-cased. A request is dropped unless its id has 32 bytes, its
// candidate path is absolute and its action is "reconnect" or "adopt"; a
// later request with the same action, id and exact candidate path is
// dropped too. Order is kept.
std::vector<ProtectedMediaImportRequest> normaliseProtectedMediaBatch(
    const std::vector<ProtectedMediaImportRequest>& requests);

// The stand-in of the recovery tools' single-item operations until they
// land: ErrRecoveryNotAvailable.
base::Result<AssetView> recoveryNotAvailableYet(const base::Context& ctx, std::string_view assetID,
                                                std::string_view candidatePath, const RecoveryProgressFunc& progress,
                                                bool singleItem);

// The recovery tools' reconnect or adopt of one found protected object:
// asset id, candidate path, progress, whether it is a single item (false
// inside a batch). Each takes mu itself.
using protectedMediaItemFunc =
    std::function<base::Result<AssetView>(const base::Context& ctx, std::string_view assetID,
                                          std::string_view candidatePath, const RecoveryProgressFunc& progress,
                                          bool singleItem)>;

// Where the batch reaches them; recovery puts its own in place.
struct recoveryPlaces {
  protectedMediaItemFunc reconnectMovedProtectedMedia = recoveryNotAvailableYet;
  protectedMediaItemFunc adoptDiscoveredProtectedMedia = recoveryNotAvailableYet;
};

}  // namespace zelvane::library
