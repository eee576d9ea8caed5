#include "library/service.h"

namespace zelvane::library {

ReleaseFunc Service::beginCriticalMediaWork() {
  ReleaseFunc release = workload->beginCritical();
  preemptThumbnailForCriticalWork();
  diagnostic("Thumbnail", "WaitingForCriticalWork", {{"state", "waiting_for_encryption"}});
  return release;
}

void Service::preemptThumbnailForCriticalWork() {
  std::lock_guard lock(thumbnailMu);
  if (!thumbnailJob || !thumbnailJob->StatusCancellable) return;
  thumbnailJob->StatusState = "waiting_for_encryption";
  if (thumbnailJob->cancelCurrent) thumbnailJob->cancelCurrent();
}

void Service::cancelThumbnailJob(const std::string& reason) {
  std::lock_guard lock(thumbnailMu);
  if (!thumbnailJob || !thumbnailJob->StatusCancellable) return;
  thumbnailJob->StopReason = reason;
  thumbnailJob->StatusCancellable = false;
  if (thumbnailJob->cancelCurrent) thumbnailJob->cancelCurrent();
}

}  // namespace zelvane::library
