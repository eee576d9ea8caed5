// Media lifecycle: the batch result of unlisting, restoring-and-removing
// and hard-deleting items, the exclusion list's view, and the short error
// codes a batch reports per item.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "library/errors.h"

namespace zelvane::library {

// Unlisting a Fast Mode item: its bytes must be restored first.
inline const base::Error& ErrFastUnlistForbidden = ErrFastModeRemovalNeedsRestore;
// Built per call, so each batch gets its own value.
base::Error unlistBatchError();
base::Error restoreAndRemoveBatchError();

struct LifecycleFailure {
  std::string AssetID;
  std::string ErrorCode;
  bool operator==(const LifecycleFailure&) const = default;
};

struct LifecycleResult {
  std::int64_t Requested = 0;
  std::int64_t Completed = 0;
  std::vector<LifecycleFailure> Failed;  // written as null when empty
  bool operator==(const LifecycleResult&) const = default;
};
// "requested", "completed", "failed" (each "assetId", "errorCode").
void to_json(nlohmann::ordered_json& j, const LifecycleResult& r);

// A batch hands back what it did together with its error.
struct LifecycleOutcome {
  LifecycleResult result;
  base::Error err;
};

struct ExclusionView {
  std::string ID;
  std::string AssetID;
  std::string Name;
  std::string Reason;
  std::int64_t CreatedUnixMS = 0;
  bool operator==(const ExclusionView&) const = default;
};
// "id", "assetId", "name", "reason", "createdUnixMs".
void to_json(nlohmann::ordered_json& j, const ExclusionView& v);

// "fast_unlist_forbidden", "storage_unavailable",
// "workspace_copy_requires_review", "unsafe_state" or "operation_failed".
std::string lifecycleErrorCode(const base::Error& err);

// The ids exactly 32 characters long, repeats dropped, first occurrences
// kept in order.
std::vector<std::string> normaliseLifecycleIDs(const std::vector<std::string>& ids);

}  // namespace zelvane::library
