// A selection of folders to protect: cleaned into storage-root folders,
// with every exclusion assigned to the folder that holds it. Absolute paths
// compare exactly, as the file system does.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"
#include "library/folder_plan.h"

namespace zelvane::library {

inline const base::Error ErrSelectionNotFolder =
    base::NewError("library: selected roots must be ordinary folders, not files or links");
inline const base::Error ErrEmptySelection = base::NewError("library: choose at least one folder");
inline const base::Error ErrExclusionOutsideSelection =
    base::NewError("library: every excluded folder must be beneath a selected root");

struct FolderSelectionResolution {
  std::vector<std::string> Roots;
  std::set<std::string> promoted;  // path keys of roots that enclose an active root
};
// "roots" only.
void to_json(nlohmann::ordered_json& j, const FolderSelectionResolution& r);

struct FolderSelectionPlanView {
  std::vector<FolderPlanView> Roots;
  std::string RequestedMode;
  std::string ExpectedState = "FullyProtected";
  bool CanProtect = false;
  std::uint64_t RequiredTempBytes = 0;
  FolderPlanCounts Counts;
};
// "roots" (a list, never null), "requestedMode", "expectedState",
// "canProtect", "requiredTempBytes", "counts".
void to_json(nlohmann::ordered_json& j, const FolderSelectionPlanView& v);

// Trimmed, blank ones skipped, absolute (else ErrPathNotAbsolute), cleaned,
// real folders, once each (the first spelling), shallowest first, without
// folders inside another kept one.
base::Result<std::vector<std::string>> normaliseFolderRoots(const std::vector<std::string>& paths);

// Each exclusion (absolute, cleaned) under the path key of the first root
// that strictly holds it.
base::Result<std::map<std::string, std::vector<std::string>>> assignFolderExclusions(
    const std::vector<std::string>& roots, const std::vector<std::string>& exclusions);

}  // namespace zelvane::library
