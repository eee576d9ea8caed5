// Folders made on any volume: a filesystem without permission bits (FAT or
// exFAT on a removable drive) refuses a folder's mode, which is no reason to
// refuse the folder.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace zelvane::base {

// MakeDirs, with a refused mode (EPERM, ENOTSUP) taken as success.
Status MakeDirsOnAnyVolume(const std::string& path, mode_t mode = 0700);

}  // namespace zelvane::base
