// The restore journals (Fast Mode and Secure Mode) are built by their own
// features; until then each answers that restore is not available, unless
// a test stands in.
#include "library/restore_waiting.h"

namespace zelvane::library {

base::Result<std::string> Service::restoreFastLocked(const base::Context& ctx, const catalogue::Asset& asset) {
  if (lifecycleSeams && lifecycleSeams->restoreFast) return lifecycleSeams->restoreFast(ctx, asset);
  return ErrRestoreNotAvailable;
}

base::Result<std::string> Service::restoreSecureLocked(const base::Context& ctx, const RestoreProgressFunc& progress,
                                                       const catalogue::Asset& asset) {
  if (lifecycleSeams && lifecycleSeams->restoreSecure) return lifecycleSeams->restoreSecure(ctx, progress, asset);
  return ErrRestoreNotAvailable;
}

}  // namespace zelvane::library
