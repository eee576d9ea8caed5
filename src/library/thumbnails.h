// The thumbnail job as far as critical media work and the lock need to see
// it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"

namespace zelvane::library {

// The code word of a thumbnail failure ("GenerationFailed" for none).
std::string thumbnailErrorCode(const base::Error& err);

struct thumbnailJobState {
  std::string StatusState;
  bool StatusCancellable = false;
  std::string StopReason;
  // The asset whose thumbnail is being generated; empty between items.
  std::string CurrentAsset;
  // Cancels the job and the item being generated; empty when none runs.
  std::function<void()> cancelCurrent;
};

// Guarded by the Service's thumbnailMu.
struct thumbnailState {
  std::shared_ptr<thumbnailJobState> thumbnailJob;
  std::map<std::string, std::string> thumbnailFailures;
};

}  // namespace zelvane::library
