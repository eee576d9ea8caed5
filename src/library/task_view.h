// A task as the frontend sees it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/tasks.h"

namespace zelvane::library {

struct TaskView {
  std::string ID;
  std::string Kind;
  std::string State;
  std::string Path;
  std::vector<std::string> Paths;
  std::vector<std::string> Exclusions;
  std::string Mode;
  std::vector<std::string> AssetIDs;
  std::string ErrorCode;
  std::int64_t CreatedUnixMS = 0;
  std::int64_t UpdatedUnixMS = 0;

  bool operator==(const TaskView&) const = default;
};

TaskView taskView(const catalogue::OperationTaskRecord& r);

// Keys "id", "kind", "state", "path", "paths", "exclusions", "mode",
// "assetIds", "errorCode" (those six left out when empty), "createdUnixMs",
// "updatedUnixMs".
void to_json(nlohmann::ordered_json& j, const TaskView& v);

}  // namespace zelvane::library
