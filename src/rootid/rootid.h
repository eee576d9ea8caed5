// Which volume holds a path, told by identifiers that survive a change of
// mount point, so that a storage root on a removable drive is recognised
// when the drive comes back somewhere else.
//
// The id strings are fixed for good (stored storage roots depend on them):
//   VolumeID        "linux-uuid:" + file-system UUID (lower case)
//   VolumeSerialID  "linux:" + UUID + ":" + file-system type
// A network share has no UUID: both are "linux:" + its source + ":" + type.
// A block device without a UUID gets empty ids, never its device name
// (the next drive plugged in would take it over).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zelvane::rootid {

inline constexpr std::string_view kVolumeIDPrefix = "linux-uuid:";
inline constexpr std::string_view kVolumeSerialPrefix = "linux:";

// ForPath of a path that does not begin with "/": never resolved against
// the working folder.
inline const base::Error ErrPathNotAbsolute = base::NewError("root identity: path is not absolute");

struct Identity {
  std::string VolumeID;
  std::string VolumeSerialID;
  std::string VolumeLabel;
  std::uint64_t VolumeCapacity = 0;
  std::string DriveKind;  // "removable", "fixed", "network" or "other"
  std::string MountPoint;
  std::string VolumeRelative;  // canonical root-relative form; "." at the volume root; empty in a Volume

  bool operator==(const Identity&) const = default;
};

struct Volume {
  std::string MountPoint;
  rootid::Identity Identity;

  bool operator==(const Volume&) const = default;
};

// Reads the system below a prefix ("" for the real system), so tests can
// run on fixture trees.
class Examiner {
public:
  explicit Examiner(std::string systemRoot = "");

  // The identity of the volume that holds path: the mount with the longest
  // mount-point prefix of the real path of its nearest existing ancestor.
  base::Result<Identity> ForPath(const std::string& path) const;
  // Block-backed and network file systems, ordered by mount point; bind
  // mounts of the same device and folder appear once.
  base::Result<std::vector<Volume>> MountedVolumes() const;

private:
  std::string systemRoot;
};

base::Result<Identity> ForPath(const std::string& path);
base::Result<std::vector<Volume>> MountedVolumes();

}  // namespace zelvane::rootid
