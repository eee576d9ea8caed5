// Fast Mode playback: the concealed object is served as it stands, through
// an overlay that shows the original header bytes over the concealed ones.
// Nothing on disk is written; the file stays concealed the whole time.
#include <chrono>

#include "catalogue/assets.h"
#include "library/playback.h"
#include "library/remote_open.h"
#include "library/service.h"
#include "metaprobe/probe_result.h"
#include "playback/manager.h"

namespace zelvane::library {

base::Result<PlaybackSession> Service::startFastPlaybackLocked(const base::Context& ctx, const catalogue::Asset& asset,
                                                               const playback::SessionOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  // The file holds a shared lock for as long as the session keeps it open,
  // so a restore of this asset (which opens it exclusively) is refused even
  // where the kernel's lease check counts no readers.
  auto opened = openFastOverlayLocked(ctx, asset, "fast_overlay", true);
  if (!opened.ok()) return opened.error();
  const catalogue::MediaFacts& facts = asset.Private.Facts;
  // The catalogue's values win; a bounded look at the overlay fills the
  // rest.
  metaprobe::ProbeResult meta = playbackMetadata(opened->overlay.get(), opened->source.Size,
                                                 asset.Private.OriginalName, facts.MIMEType, facts.Container,
                                                 facts.VideoCodec, facts.AudioCodec);
  // The adaptive buffer (when the options ask for one) becomes the first
  // closer, ahead of the file; any failure closes both.
  return registerPlaybackLocked(asset.ID, "fast_overlay", std::move(opened->source), options, meta, started);
}

}  // namespace zelvane::library
