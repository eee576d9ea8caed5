// The Fast Mode restore journal is built by its own feature; until then it
// answers that restore is not available, unless a test stands in.
#include "library/restore_waiting.h"

namespace zelvane::library {

base::Result<std::string> Service::restoreFastLocked(const base::Context& ctx, const catalogue::Asset& asset) {
  if (lifecycleSeams && lifecycleSeams->restoreFast) return lifecycleSeams->restoreFast(ctx, asset);
  return ErrRestoreNotAvailable;
}

}  // namespace zelvane::library
