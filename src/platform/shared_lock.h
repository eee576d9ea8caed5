// A read lock that a reader holds on a file it keeps open: an
// open-file-description read lock over the whole file, released when the
// descriptor is closed. While it stands, an exclusive open of the same file
// (platform/exclusive_open.h), here or in another process, is refused by
// its write lock, even where that open's lease check counts no readers
// (NFS, FUSE, other owners' files). Like every OFD lock it is advisory.
#pragma once

#include <string>

#include "base/result.h"

namespace zelvane::platform {

// fd must be open for reading. "lock <path>: resource temporarily
// unavailable" while an exclusive open holds the file; the system's error
// otherwise.
base::Status HoldSharedLock(int fd, const std::string& path);

}  // namespace zelvane::platform
