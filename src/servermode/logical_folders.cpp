/*
 * Turns the folder list into JSON whose keys keep insertion order; the tree's serialiser reaches
 * the folder's one through push_back, which converts each item.
 */
#include "servermode/logical_folders.h"

#include <nlohmann/json.hpp>

namespace zelvane::servermode {

void to_json(nlohmann::ordered_json& j, const LogicalFolder& f) {
  // Replaces whatever j held, so no optional key survives from an earlier use.
  j = nlohmann::ordered_json::object();
  j["id"] = f.ID;
  if (!f.ParentID.empty()) j["parentId"] = f.ParentID;
  j["name"] = f.Name;
  j["fileCount"] = f.FileCount;
  j["directFileCount"] = f.DirectFileCount;
  if (!f.MediaIDs.empty()) j["mediaIds"] = f.MediaIDs;
  if (f.Root) j["root"] = true;
}

void to_json(nlohmann::ordered_json& j, const LogicalFolderTree& t) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& f : t.Items) items.push_back(f);
  j = nlohmann::ordered_json{{"items", std::move(items)}, {"generation", t.Generation}};
}

}  // namespace zelvane::servermode
