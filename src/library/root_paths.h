// How the library compares, keys and confines paths of storage roots, and
// the page's view of one root. Two kinds of path meet here:
//   - absolute paths (a root's folder, a folder the user picked) begin with
//     "/" and compare exactly as the file system does, after a POSIX clean;
//   - root-relative paths keep the canonical form of the paths package
//     ("\" between elements) and compare without regard to case.
// None of these functions touches a file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "catalogue/assets.h"
#include "catalogue/folder_manifests.h"
#include "catalogue/roots.h"

namespace zelvane::library {

// The comparison key of a path: an absolute path's POSIX clean, exact; a
// root-relative path's canonical form lower-cased.
std::string pathKey(std::string_view path);

// The comparison key of a root-relative path (also one that begins with a
// separator): its canonical form lower-cased.
std::string relativePathKey(std::string_view path);

// Two absolute paths are equal when their POSIX cleans are byte-equal
// (letter case counts, as on the file system); two root-relative paths when
// their keys are. An absolute and a relative path are never equal.
bool pathsEqual(std::string_view a, std::string_view b);

// The candidate lies strictly inside the parent (never equal to it). Both
// absolute or both root-relative; anything else, or input that does not
// clean, answers false.
bool pathWithin(std::string_view parent, std::string_view candidate);

// The absolute path of a root-relative path under a root. A relative path
// that is empty, has a volume name, climbs out or is not valid text is
// refused with ErrPathOutsideRoot; a root that is not absolute with
// ErrPathNotAbsolute. "." gives the root itself.
base::Result<std::string> confinedRootPath(std::string_view rootPath, std::string_view relativePath);

// The root-relative path of an asset's protected object: its ProtectedPath
// when set, else beside the original for Fast Mode, else in ".zelvane".
std::string protectedRelativeForAsset(const catalogue::Asset& asset);

// The hidden store at the top of every storage root.
inline constexpr std::string_view kHiddenStore = ".zelvane";

// The last element of a root-relative path, in either separator form.
std::string_view lastElement(std::string_view rel);
// The name of a protected object (the last element) less one ".bak"
// ending: the asset id it is named after, as text.
std::string_view opaqueName(std::string_view rel);
// That id as 16 bytes, from 32 hexadecimal digits; else
// ErrInvalidOpaqueAssetName.
base::Result<std::array<std::uint8_t, 16>> assetIDFromFinal(std::string_view rel);

// The asset id that the protected object's name carries, or
// ErrInvalidOpaqueAssetName.
base::Result<std::array<std::uint8_t, 16>> protectedObjectIDForAsset(const catalogue::Asset& asset);

// A folder path from the page: blank or relative is refused with
// ErrPathNotAbsolute (never resolved against the working folder); otherwise
// its POSIX clean.
base::Result<std::string> absoluteFolderPath(std::string_view path);

// The page's view of one storage root and its protected-folder record.
struct FolderView {
  std::string ID;
  std::string Path;
  std::string OriginalPath;
  std::string CurrentPath;
  std::string Status;
  std::string AvailabilityReason;
  bool Relocated = false;
  bool DriveAvailable = false;
  bool FolderAvailable = false;
  std::string VolumeID;
  std::string LifecycleState;
  std::string RequestedMode;
  std::string ProtectionMethod;
  std::int64_t ProtectedPlayable = 0;
  std::int64_t ProtectedSubtitles = 0;
  std::int64_t ProtectedAncillary = 0;
  std::int64_t ReadableRemaining = 0;
  std::int64_t Skipped = 0;
  std::int64_t Failures = 0;
  bool DirectoriesRemoved = false;
  bool RestoreAvailable = false;
  bool Restricted = false;
  bool Hidden = false;

  bool operator==(const FolderView&) const = default;
};
void to_json(nlohmann::ordered_json& j, const FolderView& v);

// The view of a root alone, without its folder record.
FolderView folderView(const catalogue::StorageRoot& root);

// Adds what a folder record tells to a root's view (the record's state,
// entry counts, protection method); an unavailable root stays
// "Unavailable" whatever the record says.
void applyFolderRecord(FolderView& view, const catalogue::FolderRecord& record);

}  // namespace zelvane::library
