// The logical folder tree: one folder per storage root and below it the
// folders in which its visible media lie (or lay, before protection),
// derived at every request from the media index. Folder identities are
// keyed digests of the root and the canonical relative folder, so they stay
// stable; display names the user gives live in the settings record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servermode/logical_folders.h"

namespace zelvane::library {

inline constexpr std::string_view kFallbackRootName = "Media Folder";

struct logicalRootNameResult {
  std::string name;
  bool fallback = false;
};
// The last element of the root's path; "Media Folder" for "/" (a mount
// point keeps its own last element).
logicalRootNameResult logicalRootName(std::string_view rootPath);

// The names of the folders that lead to an item's root-relative path
// (empty for an item directly in the root); none when the path cannot be
// placed (blank, absolute, a volume form or one that climbs out).
std::optional<std::vector<std::string>> logicalDirectoryParts(std::string_view rel);

// A subtitle, by kind or by extension, is listed but not counted.
bool folderItemCounts(std::string_view objectKind, std::string_view rel);

// 1 to 120 code points of valid UTF-8, no "/" or "\", no control
// character, not "." or "..".
bool validFolderDisplayName(std::string_view name);

// The tree and what its diagnostics report.
struct logicalTreeBuild {
  std::vector<servermode::LogicalFolder> items;
  std::uint64_t generation = 0;
  std::int64_t derivedNodes = 0;
  std::int64_t fallbackRoots = 0;
  std::int64_t excludedSidecars = 0;
};

}  // namespace zelvane::library
