#include "library/service.h"
#include "library/thumbnails.h"
#include "library/workload.h"

namespace zelvane::library {

ReleaseFunc Service::beginCriticalMediaWork() {
  ReleaseFunc release = workload->beginCritical();
  preemptThumbnailForCriticalWork();
  diagnostic("Thumbnail", "WaitingForCriticalWork", {{"state", "waiting_for_encryption"}});
  return release;
}

void Service::preemptThumbnailForCriticalWork() {
  base::MutexLock lock(thumbnailMu);
  thumbnailJobState* job = thumbnails->thumbnailJob.get();
  if (!job || !job->StatusCancellable) return;
  job->StatusState = "waiting_for_encryption";
  if (job->cancelCurrent) job->cancelCurrent();
}

void Service::cancelThumbnailJob(const std::string& reason) {
  base::MutexLock lock(thumbnailMu);
  thumbnailJobState* job = thumbnails->thumbnailJob.get();
  if (!job || !job->StatusCancellable) return;
  job->StopReason = reason;
  job->StatusCancellable = false;
  if (job->cancelCurrent) job->cancelCurrent();
}

}  // namespace zelvane::library
