// Request paths through the route table's predicates and the ids the
// remote handlers read from them: whatever a handler takes is exactly the
// id the path names, of the form its route promised.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fuzz_support.h"
#include "servermode/api.h"
#include "servermode/remote_paths.h"

// Checks that each playback route predicate agrees with the id reader used behind it. The input is
// taken as one whole path and put to three playback routes, then to the route of a single media
// item. A mismatch ends in FuzzFail, while a path that no route takes passes.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    const std::string pb(64, 'a');
    const std::string id = "0123456789abcdef0123456789ABCDEF";
    return std::vector<zelvane::base::FuzzSeed>{
        {"stream", "/api/v1/playback-sessions/" + pb + "/stream"},
        {"heartbeat", "/api/v1/playback-sessions/" + pb + "/heartbeat"},
        {"stop", "/api/v1/playback-sessions/" + pb},
        {"media", "/api/v1/media/" + id},
        {"nested", "/api/v1/media/" + id + "/" + id},
        {"double", "/api/v1/playback-sessions/" + pb + "/stream/stream"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::servermode;
  const std::string path(reinterpret_cast<const char*>(data), size);
  auto fail = [](const char* why) { zelvane::base::FuzzFail("fuzz_remote_paths", why); };
  const std::string prefix = "/api/v1/playback-sessions/";
  const std::pair<bool, const char*> routes[] = {
      {isPlaybackStreamPath(path), "/stream"}, {isPlaybackHeartbeatPath(path), "/heartbeat"}, {isPlaybackStopPath(path), ""}};
  for (const auto& [routed, suffix] : routes) {
    const auto id = playbackPathID(path, suffix);
    if (routed != id.has_value()) fail("the grant id and the route disagree");
    // Putting the id back between prefix and suffix must give the path itself, so nothing was
    // trimmed or skipped. The stop route has an empty suffix: there the id has to be everything
    // after the prefix.
    if (id && (!isPlaybackID(*id) || path != prefix + *id + suffix)) fail("a grant id of another shape");
  }
  if (const auto id = singleMediaID(path)) {
    if (!isHexID(*id) || path != "/api/v1/media/" + *id) fail("a media id of another shape");
    // The gate tries the thumbnail and subtitles rows before the plain media row, so a GET path
    // matching both would never reach handleMedia.
    if (mediaRatingID(path) || mediaThumbnailPath(path) || mediaSubtitlesPath(path)) fail("two routes for one path");
  }
  return 0;
}
