// The progress record of the recovery work (adopting and reconnecting
// protected media found on a drive), which the shell forwards to the page
// as the "recovery-progress" event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "localisation/localisation.h"

namespace zelvane::library {

struct RecoveryProgress {
  std::string Operation;
  std::string Phase;
  std::string Detail;
  std::optional<localisation::Message> DetailMessage;
  std::string Name;
  std::string Location;
  std::int64_t ItemIndex = 0;
  std::int64_t ItemTotal = 0;
  std::uint64_t BytesProcessed = 0;
  std::uint64_t BytesTotal = 0;
  std::int64_t DirectoriesInspected = 0;
  std::int64_t FilesInspected = 0;
  std::int64_t FullyProtectedFound = 0;
  std::int64_t FastProtectedFound = 0;
  std::int64_t OtherFiles = 0;
  bool operator==(const RecoveryProgress&) const = default;
};
// "operation", "phase", "detail", "detailMessage", "name", "location",
// "itemIndex", "itemTotal", "bytesProcessed", "bytesTotal",
// "directoriesInspected", "filesInspected", "fullyProtectedFound",
// "fastProtectedFound", "otherFiles"; each left out when empty or zero.
void to_json(nlohmann::ordered_json& j, const RecoveryProgress& p);

using RecoveryProgressFunc = std::function<void(const RecoveryProgress&)>;

}  // namespace zelvane::library
