/*
 * Turns path text into comparison keys, containment answers and confined absolute paths, and
 * builds the page's view of a storage root. The first byte decides which rules a path gets: "/"
 * means exact POSIX comparison, and all else is root-relative and compared without case. The name
 * helpers form a chain, from an asset to its protected object's name, then to the id in that name.
 * A view is made in a fixed order: folderView fills it from the root, applyFolderRecord adds the
 * record's counts and reads the status set before, and to_json writes the result.
 */
#include "library/root_paths.h"

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/fs.h"
#include "base/text.h"
#include "library/errors.h"
#include "paths/paths.h"

namespace zelvane::library {
namespace {

// Looks at the first byte only, so "C:\x" and "\x" both count as root-relative here and are left
// to the paths package to accept or refuse.
bool isAbsolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

// A NUL would end the path early once it is handed to a system call as a C string, so the folder
// opened would not be the one compared.
bool validAbsoluteText(std::string_view p) { return p.find('\0') == std::string_view::npos; }

// The key of a root-relative path, also for input the canonical form
// refuses (a volume form still gets a stable, lower-cased key; it never
// equals the key of a valid relative path with a different meaning, since
// every function that uses such a path refuses it first).
std::string relativeKey(std::string_view p) {
  auto id = paths::IdentityForm(p);
  if (id.ok()) return std::move(*id);
  return base::SimpleLower(paths::WindowsClean(p));
}

}  // namespace

std::string relativePathKey(std::string_view path) { return relativeKey(path); }

// Differs from relativePathKey only for a leading "/": "/Films" keeps its case here but is folded
// there. Call the other one when the text is known to be root-relative.
std::string pathKey(std::string_view path) {
  if (isAbsolute(path)) return base::CleanPOSIX(std::string(path));
  return relativeKey(path);
}

bool pathsEqual(std::string_view a, std::string_view b) {
  const bool absA = isAbsolute(a), absB = isAbsolute(b);
  if (absA != absB) return false;
  if (absA) return paths::SameAbsolute(a, b);
  return relativeKey(a) == relativeKey(b);
}

bool pathWithin(std::string_view parent, std::string_view candidate) {
  const bool absP = isAbsolute(parent), absC = isAbsolute(candidate);
  if (absP != absC) return false;
  if (absP) {
    if (!validAbsoluteText(parent) || !validAbsoluteText(candidate)) return false;
    const std::string p = base::CleanPOSIX(std::string(parent));
    const std::string c = base::CleanPOSIX(std::string(candidate));
    if (c == p) return false;
    if (p == "/") return true;
    // The byte after the prefix must be a separator. With parent "/media", "/media2" shares all
    // six bytes but has "2" at index 6 and is refused, while "/media/tv" has "/" there and passes.
    return c.size() > p.size() && c.compare(0, p.size(), p) == 0 && c[p.size()] == '/';
  }
  auto p = paths::IdentityForm(parent);
  auto c = paths::IdentityForm(candidate);
  if (!p.ok() || !c.ok() || *p == *c) return false;
  // "." is the root itself and is no textual prefix of its children, so it needs its own answer.
  // Equality was ruled out above, so whatever reaches this line lies inside.
  if (*p == ".") return true;
  return c->size() > p->size() && c->compare(0, p->size(), *p) == 0 && (*c)[p->size()] == '\\';
}

base::Result<std::string> absoluteFolderPath(std::string_view path) {
  if (base::TrimSpace(path).empty() || !isAbsolute(path) || !validAbsoluteText(path)) return ErrPathNotAbsolute;
  return base::CleanPOSIX(std::string(path));
}

base::Result<std::string> confinedRootPath(std::string_view rootPath, std::string_view relativePath) {
  // Empty is refused by itself and before the root is looked at, so a missing path is never taken
  // for ".", which stands for the root folder.
  if (relativePath.empty()) return ErrPathOutsideRoot;
  auto root = absoluteFolderPath(rootPath);
  if (!root.ok()) return root.error();
  // The canonical form refuses volume forms ("C:\x", "C:x", "\\srv\share"),
  // ".." that climbs out and text that is not valid UTF-8.
  auto rel = paths::CanonicalRelative(relativePath);
  if (!rel.ok()) return ErrPathOutsideRoot;
  if (*rel == ".") return std::move(*root);
  // The root "/" already ends in the separator; joining it like other roots would give "//Films"
  // instead of "/Films".
  if (*root == "/") return "/" + paths::ToNative(*rel);
  return *root + "/" + paths::ToNative(*rel);
}

std::string protectedRelativeForAsset(const catalogue::Asset& asset) {
  if (!asset.Private.ProtectedPath.empty()) return asset.Private.ProtectedPath;
  if (asset.Private.ProtectionMode == "fast") {
    const std::string rel = paths::WindowsClean(asset.Private.RelativePath);
    const std::size_t cut = rel.rfind('\\');
    // An original at the top of the root has no folder part, so its protected object is the bare
    // name. "Films\a.mkv" has its cut at 5 and gives "Films\" plus the opaque name.
    if (cut == std::string::npos || cut == 0) return asset.OpaqueBasename;
    return rel.substr(0, cut) + "\\" + asset.OpaqueBasename;
  }
  return std::string(kHiddenStore) + "\\" + asset.OpaqueBasename;
}

// The result points into the argument, so the caller's text must outlive it. A trailing separator
// gives an empty name.
std::string_view lastElement(std::string_view rel) {
  const std::size_t sep = rel.find_last_of("\\/");
  return sep == std::string_view::npos ? rel : rel.substr(sep + 1);
}

std::string_view opaqueName(std::string_view rel) {
  constexpr std::string_view kSuffix = ".bak";
  std::string_view name = lastElement(rel);
  // The strict size test leaves a name that is just ".bak" whole. One ending is removed at most:
  // "x.bak.bak" becomes "x.bak".
  if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  return name;
}

base::Result<std::array<std::uint8_t, 16>> assetIDFromFinal(std::string_view rel) {
  auto raw = base::HexDecode(opaqueName(rel));
  // The length test guards the copy below, which writes as many bytes as were decoded into an
  // array of 16.
  if (!raw.ok() || raw->size() != 16) return ErrInvalidOpaqueAssetName;
  std::array<std::uint8_t, 16> id{};
  std::copy(raw->begin(), raw->end(), id.begin());
  return id;
}

base::Result<std::array<std::uint8_t, 16>> protectedObjectIDForAsset(const catalogue::Asset& asset) {
  return assetIDFromFinal(asset.OpaqueBasename.empty() ? asset.Private.ProtectedPath : asset.OpaqueBasename);
}

FolderView folderView(const catalogue::StorageRoot& root) {
  FolderView v;
  v.ID = root.ID;
  v.Path = root.Path;
  // A root without a stored original path is compared with its own current path below, so it does
  // not show as relocated.
  v.OriginalPath = root.OriginalPath.empty() ? root.Path : root.OriginalPath;
  v.CurrentPath = root.Path;
  // Unavailability is tested first and hides a relocation in the status; the Relocated flag is
  // worked out separately from the two paths.
  if (root.Unavailable) {
    v.Status = "unavailable";
  } else if (root.AvailabilityReason == catalogue::kAvailableRelocated) {
    v.Status = catalogue::kAvailableRelocated;
  } else {
    v.Status = "available";
  }
  v.AvailabilityReason = root.AvailabilityReason;
  v.Relocated = !pathsEqual(v.OriginalPath, v.CurrentPath);
  // Drive and folder are told apart: a root can be unavailable with its drive present, when the
  // reason is something other than a missing drive.
  v.DriveAvailable = root.AvailabilityReason != catalogue::kDriveMissing;
  v.FolderAvailable = !root.Unavailable;
  v.VolumeID = root.VolumeID;
  v.LifecycleState = root.Unavailable ? std::string(catalogue::kFolderUnavailable)
                                      : std::string(catalogue::kFolderUnprotected);
  v.Restricted = root.Restricted;
  return v;
}

// Counters are added to, not reset, so apply one record once to a fresh view from folderView; a
// second call would double them.
void applyFolderRecord(FolderView& v, const catalogue::FolderRecord& record) {
  v.LifecycleState = record.State;
  v.RequestedMode = record.Private.RequestedMode;
  v.Hidden = record.Private.Hidden;
  v.DirectoriesRemoved = record.Private.DirectoriesRemoved;
  bool fast = false, secure = false, unknown = false;
  for (const catalogue::FolderEntry& e : record.Private.Entries) {
    if (e.State == "failed" || e.State == "unresolved") {
      ++v.Failures;
      // A failure without an asset id counts twice, as a failure and as an item still readable.
      // One with an id counts as a failure only.
      if (e.AssetID.empty()) ++v.ReadableRemaining;
    } else if (e.State == "pending") {
      ++v.Skipped;
    } else if (e.State == "protected") {
      if (e.ActualMethod == "fast") {
        fast = true;
      } else if (e.ActualMethod == "secure") {
        secure = true;
      } else {
        unknown = true;
      }
      // One protected entry with an asset id is enough to offer a restore; entries without an id
      // still count as protected below.
      if (!e.AssetID.empty()) v.RestoreAvailable = true;
      if (e.Kind == "subtitle") {
        ++v.ProtectedSubtitles;
      } else if (e.Kind == "playable_media") {
        ++v.ProtectedPlayable;
      } else {
        ++v.ProtectedAncillary;
      }
    }
  }
  // One protected entry with an unrecognised method outweighs the rest: two fast and one secure
  // give "mixed", but one more with another method gives "unknown".
  if (unknown) {
    v.ProtectionMethod = "unknown";
  } else if (fast && secure) {
    v.ProtectionMethod = "mixed";
  } else if (fast) {
    v.ProtectionMethod = "fast";
  } else if (secure) {
    v.ProtectionMethod = "secure";
  } else {
    v.ProtectionMethod.clear();
  }
  // Must come last, because the record's state was copied in at the top and would otherwise hide
  // that the folder cannot be reached.
  if (v.Status == "unavailable") v.LifecycleState = catalogue::kFolderUnavailable;
}

void to_json(nlohmann::ordered_json& j, const FolderView& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["path"] = v.Path;
  j["originalPath"] = v.OriginalPath;
  j["currentPath"] = v.CurrentPath;
  j["status"] = v.Status;
  j["availabilityReason"] = v.AvailabilityReason;
  j["relocated"] = v.Relocated;
  j["driveAvailable"] = v.DriveAvailable;
  j["folderAvailable"] = v.FolderAvailable;
  // Empty optional texts are left out rather than written as "", so a reader must expect the key
  // to be absent. Counts and flags are written even when zero or false.
  if (!v.VolumeID.empty()) j["volumeId"] = v.VolumeID;
  j["lifecycleState"] = v.LifecycleState;
  if (!v.RequestedMode.empty()) j["requestedMode"] = v.RequestedMode;
  if (!v.ProtectionMethod.empty()) j["protectionMethod"] = v.ProtectionMethod;
  j["protectedPlayable"] = v.ProtectedPlayable;
  j["protectedSubtitles"] = v.ProtectedSubtitles;
  j["protectedAncillary"] = v.ProtectedAncillary;
  j["readableRemaining"] = v.ReadableRemaining;
  j["skipped"] = v.Skipped;
  j["failures"] = v.Failures;
  j["directoriesRemoved"] = v.DirectoriesRemoved;
  j["restoreAvailable"] = v.RestoreAvailable;
  j["restricted"] = v.Restricted;
  j["hidden"] = v.Hidden;
}

}  // namespace zelvane::library
