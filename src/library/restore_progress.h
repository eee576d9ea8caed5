// The progress record every restore run reports with, and its callback.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "localisation/localisation.h"

namespace zelvane::library {

struct RestoreProgress {
  std::string TaskID;  // filled by the shell's restore worker
  std::string RootID;
  std::string Folder;
  std::string Phase;
  std::string Detail;
  std::optional<localisation::Message> DetailMessage;
  std::string Name;
  std::int64_t FileIndex = 0;  // from 1
  std::int64_t FileTotal = 0;
  std::uint64_t BytesProcessed = 0;
  std::uint64_t BytesTotal = 0;
  std::uint64_t OverallProcessed = 0;
  std::uint64_t OverallTotal = 0;
  std::int64_t QueueRemaining = 0;
  std::int64_t Restored = 0;
  std::int64_t Skipped = 0;
  std::int64_t Failed = 0;
  std::int64_t ElapsedMS = 0;
  std::int64_t CompletedUnixMS = 0;
  std::vector<std::string> RestoredNames;
  std::vector<std::string> CleanupPerformed;
  bool ZelvaneRemoved = false;
  bool operator==(const RestoreProgress&) const = default;
};
// "taskId", "rootId", "folder" (left out when empty), "phase", "detail",
// "detailMessage" (left out when absent), "name", then "fileIndex",
// "fileTotal" (left out when 0), "bytesProcessed", "bytesTotal", and
// "overallProcessed", "overallTotal", "queueRemaining", "restored",
// "skipped", "failed", "elapsedMs", "completedUnixMs", "restoredNames",
// "cleanupPerformed", "zelvaneRemoved", each left out when zero or empty.
void to_json(nlohmann::ordered_json& j, const RestoreProgress& p);

// Called synchronously, often with the main lock held: it only forwards.
using RestoreProgressFunc = std::function<void(const RestoreProgress&)>;

}  // namespace zelvane::library
