// The folder planner: two walks of a folder a stable delay apart, and the
// plan of what can be protected now, in which mode, and what stands in the
// way. It only reads the file system: no lock, no catalogue.
//
// Relative paths are in the canonical root-relative form ("a\b.mp4"). The
// walk is iterative and confined: every folder is opened from a descriptor
// of the planned folder without following links, a folder on another mount
// is a "link" line, an entry that cannot be read is an "inaccessible" line
// and the walk goes on. A name the canonical form cannot carry and a name
// that differs only in letter case from another in its folder are
// "inaccessible" lines too (a folder among them is not descended), so
// neither of a twin pair is ever planned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"
#include "base/saturating.h"

namespace zelvane::library {

inline const base::Error ErrExclusionNotDescendant =
    base::NewError("library: excluded folder must be a strict descendant of a selected root");
inline const base::Error ErrExclusionNotFolder =
    base::NewError("library: exclusions must be ordinary folders, not files or links");

// What one walk saw of one entry.
struct folderObservation {
  std::string relative;
  std::int64_t size = 0;
  std::int64_t modifiedUnixNano = 0;
  std::uint32_t mode = 0;
  std::string status;  // "candidate", "link", "inaccessible", "unknown_backup", "app_artifact",
                       // "system_metadata" or "protected_store"
};

struct folderWalk {
  std::unordered_map<std::string, folderObservation> entries;  // by path key
  std::vector<std::string> directories;                        // descended, relative
};

struct folderPlanItem {
  std::string RelativePath;
  std::string Kind;
  std::string Method;
  std::uint64_t Size = 0;
  std::int64_t ModifiedUnixNano = 0;
  std::string Status = "ready";
  bool operator==(const folderPlanItem&) const = default;
};

struct FolderPlanCounts {
  std::int64_t Eligible = 0, PlayableMedia = 0, Subtitles = 0, MediaSidecars = 0, Ancillary = 0, FastObjects = 0,
               SecureObjects = 0, Blocked = 0, Changing = 0, Inaccessible = 0, UnknownBackups = 0, Links = 0,
               EmptyDirectories = 0, Excluded = 0;
  bool operator==(const FolderPlanCounts&) const = default;
  FolderPlanCounts& operator+=(const FolderPlanCounts& o);
};
void to_json(nlohmann::ordered_json& j, const FolderPlanCounts& c);

struct FolderPlanItemView {
  std::string RelativePath, Kind, Method, Status;
  std::uint64_t Size = 0;
  bool operator==(const FolderPlanItemView&) const = default;
};
void to_json(nlohmann::ordered_json& j, const FolderPlanItemView& v);

struct FolderPlanView {
  std::string Root;
  std::string RequestedMode;
  std::string ExpectedState;
  bool CanProtect = false;
  std::uint64_t RequiredTempBytes = 0;
  FolderPlanCounts Counts;
  std::vector<FolderPlanItemView> Items;
  bool operator==(const FolderPlanView&) const = default;
};
// "root", "requestedMode", "expectedState", "canProtect",
// "requiredTempBytes", "counts", "items" (a list, never null).
void to_json(nlohmann::ordered_json& j, const FolderPlanView& v);

struct folderPlan {
  FolderPlanView View;
  std::vector<std::string> Directories;  // the directory manifest
  std::vector<folderPlanItem> Items;
};

// One walk below the absolute, cleaned folder; excluded entries (relative,
// canonical) are not recorded and excluded folders not descended.
folderWalk observeFolderTree(const std::string& folder, const std::vector<std::string>& exclusions);

// The stored manifest joined with the added directories: cleaned, without
// empty paths, "." or the top-level store (any letter case), one path per
// path key (the added spelling wins), deepest first, then by lower-cased
// text.
std::vector<std::string> mergeDirectoryManifest(const std::vector<std::string>& stored,
                                                const std::vector<std::string>& added);

// Absolute, strictly inside the folder, real folders (not links or files),
// as canonical paths relative to the folder, once each, by lower-cased text.
// A blank or relative exclusion is ErrPathNotAbsolute: it is never resolved
// against the process's working folder.
base::Result<std::vector<std::string>> normaliseFolderExclusions(const std::string& folder,
                                                                 const std::vector<std::string>& exclusions);
// Equal to an exclusion or strictly inside one, compared exactly.
bool folderPathExcluded(std::string_view rel, const std::vector<std::string>& exclusions);

// "playable_media", "subtitle", "media_sidecar" or "ancillary", by extension.
std::string objectKindForPath(std::string_view rel);
// 0 for an empty path or "."; else the number of elements (a root-relative
// path's backslashes plus one; an absolute path's elements below "/").
int pathDepth(std::string_view path);
// Temporary space a Secure Mode item of this size needs; saturates.
std::uint64_t secureTempEstimate(std::uint64_t size);
using base::saturatingAdd;

// The folder's listed subfolders that can be listed now and are empty.
std::int64_t countEmptyOriginalDirectories(const std::string& folder, const std::vector<std::string>& directories);
// Opens the file below the folder (confined: no link followed, no block,
// regular only), reads one byte and closes it; a file recorded with size 0
// is readable only when the read met the end.
bool ordinaryFileReadable(const std::string& folder, std::string_view rel, std::int64_t size);
// The file opens the same way and fast concealment has a plan for it.
bool hasFastPlan(const std::string& folder, std::string_view rel, std::int64_t size);

namespace testhooks {
// Called before a folder is opened ("opendir"), before it is listed
// ("readdir"), before an entry's information is read ("lstat") and before
// a file is opened for reading ("open"), with the canonical relative path;
// a non-zero result is taken as that errno. Null clears it.
void SetFolderPlanFault(std::function<int(std::string_view op, std::string_view rel)> fault);
}  // namespace testhooks

}  // namespace zelvane::library
