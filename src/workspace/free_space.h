// Free space of the volume that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace zelvane::workspace {

// Makes path absolute (its failure: "workspace: resolve destination: %w"),
// refuses a path the system cannot take ("workspace: encode destination:
// %w") and asks statvfs for the bytes free to an unprivileged user,
// f_bavail × f_frsize ("workspace: inspect free space: %w").
base::Result<std::uint64_t> FreeSpace(const std::string& path);

}  // namespace zelvane::workspace
