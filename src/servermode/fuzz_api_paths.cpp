// The path parsers of the route table with the Allow rule: nothing may
// crash, every path a parser accepts names a resource (a non-empty Allow),
// and the ids they return have their shapes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "servermode/api.h"

// Runs one input through the API's path parsers and allowedMethods, then compares their answers.
// The setup hook offers sample paths as seeds. The parsers that return ids have those ids checked,
// the yes-or-no ones only count as a match, and the two Allow checks come last because they need
// the combined result.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    const std::string id = "0123456789abcdefABCDEF0123456789";
    const std::string pb(64, 'e');
    return std::vector<zelvane::base::FuzzSeed>{
        {"thumbnails", "/api/v1/media/" + id + "/thumbnails/4"},
        {"markers", "/api/v1/media/" + id + "/markers/" + id},
        {"subtitle", "/api/v1/playback-sessions/" + pb + "/subtitles/" + id},
        {"cast", "/api/v1/cast/sessions/" + id},
        {"heartbeat", "/api/v1/playback-sessions/" + pb + "/heartbeat"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::servermode;
  const std::string path(reinterpret_cast<const char*>(data), size);
  auto fail = [](const char* what) { zelvane::base::FuzzFail("fuzz_api_paths", what); };
  const std::string allow = allowedMethods(path);
  bool matched = false;
  // The braced list calls these parsers before the loop starts, so a match by one does not keep
  // the others from running.
  for (const auto& id : {mediaRatingID(path), mediaThumbnailRebuildPath(path), mediaImageContentPath(path),
                         playbackHistoryID(path, "/playback/start"), playbackHistoryID(path, "/playback/checkpoint"),
                         mediaSubtitlesPath(path)}) {
    if (!id) continue;
    matched = true;
    if (!isHexID(*id)) fail("a media id of another shape");
  }
  if (auto t = mediaThumbnailPath(path)) {
    matched = true;
    // Frame numbers run from 0 to 4, both included; the thumbnail seed uses the upper end.
    if (!isHexID(t->MediaID) || t->Frame < 0 || t->Frame > 4) fail("a thumbnail path of another shape");
  }
  if (auto m = parseSavedMomentsPath(path)) {
    matched = true;
    // An empty ItemID is accepted, while the media id must have its shape in either case.
    if (!isHexID(m->MediaID) || (!m->ItemID.empty() && !isHexID(m->ItemID))) fail("a moments path of another shape");
  }
  if (auto s = playbackSubtitlePath(path)) {
    matched = true;
    if (!isPlaybackID(s->PlaybackID) || !isHexID(s->TrackID)) fail("a subtitle path of another shape");
  }
  matched = matched || isPlaybackStreamPath(path) || isPlaybackHeartbeatPath(path) || isPlaybackStopPath(path) ||
            isCastSessionPath(path);
  // This holds in one direction only: an Allow value for a path that no parser here took is no
  // failure.
  if (matched && allow.empty()) fail("a parsed path without an Allow value");
  if (!allow.empty() && path.compare(0, 8, "/api/v1/") != 0) fail("an Allow value outside the API");
  return 0;
}
