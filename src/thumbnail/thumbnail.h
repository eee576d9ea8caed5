// The picture engine behind every thumbnail: frame grabs of a video at four
// positions, stills fetched from the loopback media server, and bytes
// decoded in memory; each scored and fitted into a 640 by 360 opaque black
// PNG. Sources are accepted only as loopback playback URLs, so the engine
// never opens a file or a remote address of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "thumbnail/decode.h"

namespace zelvane::thumbnail {

inline const base::Error ErrDurationUnavailable = base::NewError("thumbnail video duration is unavailable");
inline const base::Error ErrNoValidCandidate = base::NewError("thumbnail: no valid candidate frame");
inline const base::Error ErrAllCandidatesUnusable = base::NewError("thumbnail: all candidate frames were unusable");
inline const base::Error ErrCandidateTimeout = base::NewError("thumbnail: candidate extraction timed out");

inline constexpr int kCanvasWidth = 640;
inline constexpr int kCanvasHeight = 360;
inline constexpr std::size_t kFrameOutputLimit = 32 * 1024 * 1024;
inline constexpr std::size_t kProbeOutputLimit = 8192;
inline constexpr std::size_t kStillLimit = 64 * 1024 * 1024;
inline constexpr int kCandidatePositions[4] = {20, 40, 60, 80};

struct CandidateScore {
  double MeanLuma = 0;
  double Brightness = 0;
  double Sharpness = 0;
  double Contrast = 0;
  double Detail = 0;
  double Total = 0;
  bool Usable = false;
  bool Acceptable = false;
};

struct Candidate {
  int PositionPercent = 0;
  std::uint64_t TimestampMS = 0;
  CandidateScore Score;
  base::Bytes Image;  // the 640 by 360 PNG
};

struct Generation {
  Candidate Selected;
  std::vector<Candidate> Candidates;
  int Attempts = 0;
  int Failures = 0;
  int Rejected = 0;
  int Timeouts = 0;
  int OutputLimits = 0;
  int DecodeFailures = 0;
  std::string LastFailure;
  int LastExitCode = 0;
  std::string LastDiagnostic;
};

// The version text of the algorithm; a stored thumbnail made with another
// one is stale.
extern const std::string AlgorithmVersion;

// The loopback rule: a playback URL of the loopback media server
// ("http://127.0.0.1:PORT/play/" and a 64-hex token, no userinfo).
bool loopbackSourceURL(std::string_view url);

// The measures of a decoded picture.
CandidateScore Score(const Image& img);
// The picture drawn into the canvas (nearest neighbour, centred) as a PNG.
base::Result<base::Bytes> ContainAndEncode(const Image& img);
// The picture turned upright by an EXIF orientation (2 to 8; others keep it).
Image applyEXIFOrientation(const Image& img, int orientation);

struct Prepared {
  base::Bytes png;  // empty on failure
  CandidateScore score;
  base::Error err;
};
// Decodes, scores and fits encoded picture bytes. No orientation is applied.
Prepared DecodeAndPrepare(base::ByteView data);
// Fetches a still from a loopback URL (30 s, at most 64 MiB), turns it
// upright, scores and fits it.
Prepared PrepareStill(const base::Context& ctx, std::string_view url);

// The GET behind PrepareStill, over the loopback interface only, with no
// proxy and no redirect: the status and at most limit + 1 body bytes.
struct loopbackResponse {
  base::Error err;  // the request could not be sent or no response head came
  int status = 0;
  base::Bytes body;  // read only for a 200
  base::Error bodyErr;  // a body read failure, or a body above the limit
};
loopbackResponse loopbackGet(const base::Context& ctx, std::string_view url, std::size_t limit);

}  // namespace zelvane::thumbnail
