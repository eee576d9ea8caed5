// Key ring transport between libraries that share a vault: the errors of
// the merge and the counts of the merge summary.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace zelvane::library {

inline const base::Error ErrMergedRingTooLarge = base::NewError("library: merged key ring exceeds the safe limit");
// A merge would drop a re-key's pending key (and with it the files already
// re-keyed under it), so a device is added only once the re-key is done.
inline const base::Error ErrPendingRekey = base::NewError("library: finish the pending re-key before adding a device");

struct VaultLocalCounts {
  std::int64_t Assets = 0;
  std::int64_t Keys = 0;
};

}  // namespace zelvane::library
