// The folder tree as the LAN server sends it: virtual folders over the
// media of each storage root, derived by the library at each request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelvane::servermode {

struct LogicalFolder {
  std::string ID;
  std::string ParentID;
  std::string Name;
  std::int64_t FileCount = 0;
  std::int64_t DirectFileCount = 0;
  std::vector<std::string> MediaIDs;
  bool Root = false;
  bool operator==(const LogicalFolder&) const = default;
};
// "id", "parentId" (left out when empty), "name", "fileCount",
// "directFileCount", "mediaIds" (left out when empty), "root" (left out when
// false).
void to_json(nlohmann::ordered_json& j, const LogicalFolder& f);

struct LogicalFolderTree {
  std::vector<LogicalFolder> Items;
  std::uint64_t Generation = 0;
  bool operator==(const LogicalFolderTree&) const = default;
};
// "items" (a list, never null), "generation".
void to_json(nlohmann::ordered_json& j, const LogicalFolderTree& t);

}  // namespace zelvane::servermode
