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

// The same checks on a file that is already open for reading and writing
// (opened through the confinement layer, say, so that no link on its path
// was followed): a regular file only, the open-file-description write lock
// taken for the life of the descriptor and the momentary lease check. The
// descriptor is left blocking. Errors as above, named by the file's name.
base::Status ClaimExclusive(const base::File& file);

}  // namespace zelvane::platform
