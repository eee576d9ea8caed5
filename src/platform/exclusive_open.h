// Opening a file for reading and writing so that no other descriptor has it
// open, as far as Linux can tell: open(O_RDWR | O_NOFOLLOW | O_NOCTTY) of an
// absolute path, a regular file
// only, an open-file-description write lock over the whole file (held for
// the life of the descriptor, so a second exclusive open, here or in another
// process, is refused), and a write lease taken and released at once, purely
// as a check: the kernel grants it only while no other descriptor, in any
// process, has the file open. The lease is never held, because a held lease
// turns another process's open into SIGIO for us.
//
// What this cannot exclude: opens by others after the check (the lock is
// advisory, so only cooperating programs honour it); rename or unlink of the
// file by others; O_PATH descriptors, which leases do not see; files of
// other owners, where a lease needs CAP_LEASE and the check is skipped; and
// NFS, FUSE and other file systems without leases, where it is skipped too.
#pragma once

#include <string>

#include "base/file.h"
#include "base/result.h"

namespace zelvane::platform {

// Errors are the system's: "open <path>: …", "lock <path>: …" or
// "lease <path>: resource temporarily unavailable" while another descriptor
// holds the file; a path that does not begin with "/" fails with an error
// matching ErrNotAbsolute.
base::Result<base::File> OpenExclusive(const std::string& path);

}  // namespace zelvane::platform
