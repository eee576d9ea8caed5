// The result records of the Family Library operations, as the desktop shell
// hands them to the page.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zelvane::library {

// "enabled": a family credential is on disk.
struct FamilyLibrarySettings {
  bool Enabled = false;
  bool operator==(const FamilyLibrarySettings&) const = default;
};
void to_json(nlohmann::ordered_json& j, const FamilyLibrarySettings& s);

// "requested": distinct non-empty ids asked for; "changed": the items whose
// visibility was written.
struct FamilyBulkResult {
  int Requested = 0;
  int Changed = 0;
  bool operator==(const FamilyBulkResult&) const = default;
};
void to_json(nlohmann::ordered_json& j, const FamilyBulkResult& r);

// "changed", "visible", "total": the index entries of the folder.
struct FamilyFolderResult {
  int Changed = 0;
  int Visible = 0;
  int Total = 0;
  bool operator==(const FamilyFolderResult&) const = default;
};
void to_json(nlohmann::ordered_json& j, const FamilyFolderResult& r);

// One folder of a root with the entries below it: "rootId",
// "relativePath", "name", "total", "visible".
struct FamilyFolderBranchView {
  std::string RootID;
  std::string RelativePath;
  std::string Name;
  int Total = 0;
  int Visible = 0;
  bool operator==(const FamilyFolderBranchView&) const = default;
};
void to_json(nlohmann::ordered_json& j, const FamilyFolderBranchView& v);

}  // namespace zelvane::library
