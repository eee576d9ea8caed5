// The facts behind a volume identity on Linux: the mount table of procfs
// (self/mountinfo, its octal escapes undone), each mount's device matched by
// the st_rdev of its source node (btrfs and overlay show anonymous numbers
// in the table), file-system UUIDs, labels and real types from udev's data
// and disk/by-uuid, disk/by-label links where they exist, else from libblkid
// when the device node can be read, capacity from statvfs (local file
// systems only: statvfs of a network mount can hang), and the sysfs
// removable flag of the disk a partition belongs to.
//
// Every system file is read below a system-root prefix ("" for the real
// system), so tests run on fixture trees.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelvane::platform {

struct MountEntry {
  int id = 0;
  int parentId = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;        // the mounted folder of the file system ("/" for all of it)
  std::string mountPoint;  // where it is mounted
  std::string fsType;
  std::string source;
};

// Parses a mountinfo text; lines it cannot read are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// Undoes the octal escapes ("\040" for a space) of a mountinfo field.
std::string UnescapeMountField(std::string_view field);
// Undoes udev's "\xHH" escapes of unsafe bytes in labels and link names.
std::string UnescapeUdevText(std::string_view s);

enum class DeviceKind { Removable, Fixed, Network, Other };

struct VolumeFacts {
  MountEntry mount;
  bool blockBacked = false;  // its source is a block device
  bool network = false;
  std::uint64_t devMajor = 0;  // the device (the source node's, else the table's)
  std::uint64_t devMinor = 0;
  std::string fsType;  // the real type (probed where it can be, else the table's)
  std::string uuid;
  std::string label;
  std::uint64_t capacity = 0;
  DeviceKind kind = DeviceKind::Other;
};

class VolumeSystem {
public:
  explicit VolumeSystem(std::string systemRoot = "");

  // Every mount, in table order.
  base::Result<std::vector<MountEntry>> Mounts() const;
  // The facts of one mount (never fails: what cannot be read stays empty).
  VolumeFacts Describe(const MountEntry& m) const;
  // The real path of the nearest existing ancestor of an absolute path,
  // with the part below it that does not exist yet appended.
  base::Result<std::string> RealPath(const std::string& absPath) const;

  const std::string& systemRoot() const { return sysroot_; }

private:
  std::string sys(std::string_view path) const;
  std::string sysroot_;
};

bool IsNetworkFileSystem(std::string_view fsType);

}  // namespace zelvane::platform
