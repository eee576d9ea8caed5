// The place of desktop playback whose work is built elsewhere: the Fast
// Mode playback route. It is narrow and fails clearly.
#include "catalogue/assets.h"
#include "library/playback.h"
#include "library/service.h"
#include "mediacompat/planner.h"

namespace zelvane::library {

namespace {
const base::Error errFastPlaybackUnavailable =
    base::NewError("library: Fast Mode playback is not available in this build");
}  // namespace

base::Result<PlaybackSession> Service::startFastPlaybackLocked(const base::Context&, const catalogue::Asset&,
                                                               const playback::SessionOptions&) {
  return errFastPlaybackUnavailable;
}

}  // namespace zelvane::library
