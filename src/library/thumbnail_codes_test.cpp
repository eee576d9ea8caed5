/*
 * Runs thumbnailErrorCode over a table of errors and compares each result with the code word
 * expected for it. Bare sentinels cover the rows one by one, wrapped errors show that the whole
 * chain is searched, and an unknown and an empty error show the fallback. A row added to the
 * function's table, or a code word changed there, needs the matching change here.
 */
#include <gtest/gtest.h>

#include "catalogue/errors.h"
#include "library/errors.h"
#include "library/thumbnails.h"
#include "playback/errors.h"
#include "thumbnail/errors.h"
#include "thumbnail/thumbnail.h"

namespace zelvane::library {
namespace {

TEST(ThumbnailErrorCode, EveryRowInOrder) {
  struct tc {
    base::Error err;
    std::string code;
  };
  // A case with a single sentinel cannot reveal two rows in the wrong order; only the last case,
  // which wraps two known errors, depends on row order, and it does so for that one pair.
  const std::vector<tc> cases = {
      {thumbnail::ErrDependencyNotDetected, "FFmpegNotDetected"},
      {thumbnail::ErrHealthCheckFailed, "FFmpegHealthCheckFailed"},
      {thumbnail::ErrInvalidExecutable, "FFmpegInvalidExecutable"},
      {thumbnail::ErrDurationUnavailable, "DurationUnavailable"},
      {thumbnail::ErrAllCandidatesUnusable, "AllCandidatesUnusable"},
      {thumbnail::ErrCandidateTimeout, "CandidateTimeout"},
      {thumbnail::ErrNoValidCandidate, "NoCandidateFrame"},
      {thumbnail::ErrCandidateDecode, "NoCandidateFrame"},
      {thumbnail::ErrOutputLimit, "CandidateOutputLimit"},
      {ErrSourceChanged, "SourceChanged"},
      {catalogue::ErrNotFound, "AssetNotFound"},
      {catalogue::ErrInvalidRecord, "InvalidAssetState"},
      {base::PathErr("open", "/x/frame.zvtc", ENOENT), "SourceMissing"},
      {playback::ErrSessionUnavailable, "SessionRevoked"},
      {ErrThumbnailRegenerationRunning, "ConcurrentThumbnailJob"},
      {ErrThumbnailsUnsupported, "InvalidAssetState"},
      {ErrThumbnailIdentityAmbiguous, "InvalidAssetState"},
      {ErrCurrentThumbnailUnavailable, "ThumbnailUnavailable"},
      {ErrPrimaryThumbnailCacheUnavailable, "PrimaryCacheUnavailable"},
      {base::Errorf("reading frame: %w", ErrThumbnailCacheEntryCorrupt), "CacheCorrupt"},
      {ErrInvalidThumbnailCacheLocation, "CacheLocationUnavailable"},
      {ErrThumbnailFallbackFull, "FallbackCacheFull"},
      {ErrProfileLocked, "Locked"},
      {base::ErrDeadlineExceeded, "CandidateTimeout"},
      {base::ErrCanceled, "Cancelled"},
      {base::NewError("something else"), "GenerationFailed"},
      {base::Error(), "GenerationFailed"},
      // The first matching row wins over a later one in the same chain.
      {base::Errorf("%w: %w", base::ErrCanceled, catalogue::ErrNotFound), "AssetNotFound"},
  };
  // EXPECT_EQ does not stop the loop, so one run lists every mismatch. The message asks for the
  // text only when an error is set, as one case holds none.
  for (const tc& c : cases) EXPECT_EQ(thumbnailErrorCode(c.err), c.code) << (c.err ? c.err.Text() : "none");
}

}  // namespace
}  // namespace zelvane::library
