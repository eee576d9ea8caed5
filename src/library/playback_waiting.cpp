// Places of desktop playback whose work is built elsewhere: the Fast Mode
// playback route and the compatible stream. Each is narrow and fails
// clearly.
#include "catalogue/assets.h"
#include "library/playback.h"
#include "library/service.h"
#include "mediacompat/planner.h"

namespace zelvane::library {

namespace {
const base::Error errFastPlaybackUnavailable =
    base::NewError("library: Fast Mode playback is not available in this build");
const base::Error errCompatiblePlaybackUnavailable =
    base::NewError("library: compatible playback is not available in this build");
}  // namespace

base::Result<PlaybackSession> Service::startFastPlaybackLocked(const base::Context&, const catalogue::Asset&,
                                                               const playback::SessionOptions&) {
  return errFastPlaybackUnavailable;
}

// The route choice then takes the external route.
base::Result<PlaybackSession> Service::startCompatiblePlayback(const base::Context&, const PlaybackSession&,
                                                               const mediacompat::Plan&) {
  return errCompatiblePlaybackUnavailable;
}

}  // namespace zelvane::library
