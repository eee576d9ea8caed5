// Opening a file so that no other program has it open while its header
// bytes are rewritten in place. On Linux this is as strong as the platform
// layer's exclusive open allows (see platform/exclusive_open.h for what it
// cannot exclude).
#pragma once

#include <string>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace zelvane::filelock {

// The cause of "file lock: path: %w" for a path that does not begin with
// "/" (never resolved against the working folder).
inline const base::Error ErrPathNotAbsolute = base::NewError("path is not absolute");

// The file open for reading and writing, shared with nobody. Failures are
// localised: "file lock: path: %w" (key
// "errors.internal_backend.file_lock_path_w") for a path that cannot be
// used (a NUL byte, or not absolute: ErrPathNotAbsolute), "file lock: exclusive open: %w" (key
// "errors.internal_backend.file_lock_exclusive_open_w") when the open fails.
base::Result<base::File> OpenReadWrite(const std::string& path);

// The same claim on a file already opened for reading and writing (through
// the confinement layer, so no link on its path was followed); a refusal is
// "file lock: exclusive open: %w" as above.
base::Status ClaimReadWrite(const base::File& file);

}  // namespace zelvane::filelock
