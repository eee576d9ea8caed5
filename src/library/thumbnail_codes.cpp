// One stable code word for every thumbnail failure: what the page, the job
// status and the failure events show in place of an error's text.
#include "catalogue/errors.h"
#include "library/errors.h"
#include "library/thumbnails.h"
#include "playback/errors.h"
#include "thumbnail/errors.h"
#include "thumbnail/thumbnail.h"

namespace zelvane::library {

// Walks the table from the top and asks base::Is whether the row's error occurs in the chain of
// err, so wrapped errors get the same code as bare ones. Several errors share a code, which means
// a code cannot be turned back into one error. rememberThumbnailFailure keeps only this word, and
// the status call later hands it to the page.
std::string thumbnailErrorCode(const base::Error& err) {
  // No error at all gets the same word as an unknown one, so the result is never empty.
  if (!err) return "GenerationFailed";
  struct row {
    const base::Error* target;
    const char* code;
  };
  // Tested in order; the first match anywhere in the chain wins.
  const row rows[] = {
      {&thumbnail::ErrDependencyNotDetected, "FFmpegNotDetected"},
      {&thumbnail::ErrHealthCheckFailed, "FFmpegHealthCheckFailed"},
      {&thumbnail::ErrInvalidExecutable, "FFmpegInvalidExecutable"},
      {&thumbnail::ErrDurationUnavailable, "DurationUnavailable"},
      {&thumbnail::ErrAllCandidatesUnusable, "AllCandidatesUnusable"},
      {&thumbnail::ErrCandidateTimeout, "CandidateTimeout"},
      {&thumbnail::ErrNoValidCandidate, "NoCandidateFrame"},
      {&thumbnail::ErrCandidateDecode, "NoCandidateFrame"},
      {&thumbnail::ErrOutputLimit, "CandidateOutputLimit"},
      {&ErrSourceChanged, "SourceChanged"},
      {&catalogue::ErrNotFound, "AssetNotFound"},
      {&catalogue::ErrInvalidRecord, "InvalidAssetState"},
      {&base::ErrNotExist, "SourceMissing"},
      {&playback::ErrSessionUnavailable, "SessionRevoked"},
      {&ErrThumbnailRegenerationRunning, "ConcurrentThumbnailJob"},
      {&ErrThumbnailsUnsupported, "InvalidAssetState"},
      {&ErrThumbnailIdentityAmbiguous, "InvalidAssetState"},
      {&ErrCurrentThumbnailUnavailable, "ThumbnailUnavailable"},
      {&ErrPrimaryThumbnailCacheUnavailable, "PrimaryCacheUnavailable"},
      {&ErrThumbnailCacheEntryCorrupt, "CacheCorrupt"},
      {&ErrInvalidThumbnailCacheLocation, "CacheLocationUnavailable"},
      {&ErrThumbnailFallbackFull, "FallbackCacheFull"},
      {&ErrProfileLocked, "Locked"},
      {&base::ErrDeadlineExceeded, "CandidateTimeout"},
      {&base::ErrCanceled, "Cancelled"},
  };
  // Row order decides when a chain holds two known errors: one with both ErrCanceled and
  // catalogue::ErrNotFound gives AssetNotFound, because cancellation stands last. A new specific
  // cause belongs above the deadline and cancellation rows.
  for (const row& r : rows) {
    if (base::Is(err, *r.target)) return r.code;
  }
  return "GenerationFailed";
}

}  // namespace zelvane::library
