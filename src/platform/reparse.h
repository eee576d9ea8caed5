// Reparse points on Linux are symbolic links, and a walk treats a folder on
// another mount than its root's as one too, so that clean-up and discovery
// never step onto another file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/result.h"

namespace zelvane::platform {

// Whether the path itself (not followed) is a symbolic link. Failures:
// "inspect reparse point: %w" (a missing path included); a path with a NUL
// byte cannot be converted and fails with "invalid path".
base::Result<bool> PathIsReparsePoint(const std::string& path);

// Which mount an open descriptor lies on: statx's mount id where the kernel
// gives it, else the device number.
struct MountKey {
  bool hasMountId = false;
  std::uint64_t mountId = 0;
  dev_t dev = 0;
  bool operator==(const MountKey&) const = default;
};

base::Result<MountKey> MountKeyOf(int fd);
// The same for an entry of a folder, not followed and never automounted.
base::Result<MountKey> MountKeyAt(int dirfd, const std::string& name);

}  // namespace zelvane::platform
