/*
 * Flattens a stored task record and its Private part into the frontend's view, then writes that
 * view as JSON.
 */
#include "library/task_view.h"

#include <nlohmann/json.hpp>

namespace zelvane::library {

TaskView taskView(const catalogue::OperationTaskRecord& r) {
  TaskView v;
  v.ID = r.ID;
  v.Kind = r.Kind;
  v.State = r.State;
  v.Path = r.Private.Path;
  v.Paths = r.Private.Paths;
  v.Exclusions = r.Private.Exclusions;
  v.Mode = r.Private.Mode;
  v.AssetIDs = r.Private.AssetIDs;
  v.ErrorCode = r.Private.ErrorCode;
  v.CreatedUnixMS = r.CreatedUnixMS;
  v.UpdatedUnixMS = r.UpdatedUnixMS;
  return v;
}

void to_json(nlohmann::ordered_json& j, const TaskView& v) {
  // Starts from a fresh object, so keys already in j do not survive. ordered_json keeps insertion
  // order, so the order of these statements is the order of the keys in the output.
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["kind"] = v.Kind;
  j["state"] = v.State;
  if (!v.Path.empty()) j["path"] = v.Path;
  if (!v.Paths.empty()) j["paths"] = v.Paths;
  if (!v.Exclusions.empty()) j["exclusions"] = v.Exclusions;
  if (!v.Mode.empty()) j["mode"] = v.Mode;
  if (!v.AssetIDs.empty()) j["assetIds"] = v.AssetIDs;
  if (!v.ErrorCode.empty()) j["errorCode"] = v.ErrorCode;
  j["createdUnixMs"] = v.CreatedUnixMS;
  j["updatedUnixMs"] = v.UpdatedUnixMS;
}

}  // namespace zelvane::library
