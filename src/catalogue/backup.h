// The verified copy of a version-7 catalogue taken before it is migrated.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "secureblob/secureblob.h"

namespace zelvane::catalogue {

// The free space a backup of a database of this size needs: the size and a
// margin of a tenth of it, at least 4 MiB; an error when that overflows.
base::Result<std::uint64_t> backupSpaceNeeded(std::uint64_t size);

// The first free name among base, base.1 ... base.99 (lstat: only a name
// that does not exist is free).
base::Result<std::string> unusedBackupPath(const std::string& base);

// Integrity, version 7, and the first row of every sealed table opening
// under key as JSON.
base::Status verifySchema7Backup(const base::Context& ctx, const std::string& path, const secureblob::Key& key);

// SHA-256 of a file's bytes, as 64 lower-case hexadecimal digits.
base::Result<std::string> fileSHA256(const std::string& path);

}  // namespace zelvane::catalogue
