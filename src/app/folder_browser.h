// The window's own folder browser and the check of a selection of folders
// (dropped onto the window, chosen in the folder dialog or ticked in the
// browser) before it is added or protected.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace zelvane::app {

struct FolderTreeNode {
  std::string Path;
  std::string Name;
  bool Expandable = true;
  bool Unavailable = false;
};
void to_json(nlohmann::ordered_json& j, const FolderTreeNode& n);

struct FolderSelectionCoverage {
  std::string Path;
  std::string Root;
};

struct FolderSelectionValidation {
  std::vector<std::string> Roots;
  std::vector<std::string> Rejected;
  std::vector<FolderSelectionCoverage> Covered;
};
void to_json(nlohmann::ordered_json& j, const FolderSelectionValidation& v);

// Where the browser starts: the file system's root, the home folder and the
// disks mounted below /media, /mnt and /run/media, each when it can be read
// as a folder. mountInfo is the text of /proc/self/mountinfo.
std::vector<FolderTreeNode> ListStartingFolders(const std::string& mountInfo, const std::string& home);

// The subfolders of a folder (blank: the starting folders), links left out,
// sorted by their lower-cased names.
base::Result<std::vector<FolderTreeNode>> ListFolderTree(const std::string& path);

// The storage root an accepted folder already lies in, when one does.
using CoveringRoot = std::function<std::optional<std::string>(const std::string& folder)>;

// Never fails: what is not an ordinary existing folder is rejected as given,
// repeats and folders inside other selected folders are dropped, and a
// folder inside an active storage root is reported as covered.
FolderSelectionValidation ValidateFolderSelection(const std::vector<std::string>& paths, const CoveringRoot& covering);

}  // namespace zelvane::app
