// Stopping every playback of items that are about to leave the library or
// be restored: the thumbnail job working on one, the external player and
// each loopback session.
#include "library/playback_sessions.h"
#include "library/service.h"
#include "library/thumbnails.h"
#include "playback/manager.h"

namespace zelvane::library {

std::int64_t Service::stopAssetPlaybackLocked(const std::set<std::string>& ids) {
  {
    base::MutexLock held(thumbnailMu);
    thumbnailJobState* job = thumbnails->thumbnailJob.get();
    if (job && job->StatusCancellable && ids.contains(job->CurrentAsset)) {
      job->StatusState = "cancelled_for_lifecycle";
      job->StopReason = "cancelled_for_lifecycle";
      job->StatusCancellable = false;
      if (job->cancel) job->cancel();
      if (job->cancelCurrent) job->cancelCurrent();
    }
  }
  if (const auto& running = playbackSessions->externalPlayback; running && ids.contains(running->assetID)) {
    stopExternalPlaybackLocked("LifecycleOperation");
  }
  std::vector<std::string> tokens;
  for (const auto& [token, asset] : playbackSessions->sessionAssets) {
    if (ids.contains(asset)) tokens.push_back(token);
  }
  for (const std::string& token : tokens) stopPlaybackLocked(token);
  // An open book holds its item's source, and with it the item's read lease.
  closeBookSessionsLocked(ids);
  return static_cast<std::int64_t>(tokens.size());
}

}  // namespace zelvane::library
