// The Secure Mode restore journal is built by its own feature; until then
// it answers that restore is not available, unless a test stands in.
#include "library/restore_waiting.h"

namespace zelvane::library {

base::Result<std::string> Service::restoreSecureLocked(const base::Context& ctx, const RestoreProgressFunc& progress,
                                                       const catalogue::Asset& asset) {
  if (lifecycleSeams && lifecycleSeams->restoreSecure) return lifecycleSeams->restoreSecure(ctx, progress, asset);
  return ErrRestoreNotAvailable;
}

}  // namespace zelvane::library
