// The library's face of the thumbnail system towards the settings and
// status screens: which FFmpeg the engine uses, what the job is doing, and
// the user's choice of an FFmpeg executable. Detection runs FFmpeg and may
// take seconds, so it runs with no lock of the Service held.
#include "catalogue/catalogue.h"
#include "catalogue/settings.h"
#include "library/service.h"
#include "library/thumbnails.h"
#include "thumbnail/errors.h"
#include "thumbnail/extractor.h"
#include "thumbnail/thumbnail.h"

namespace zelvane::library {

// Joins two snapshots taken one after the other: the capability from the extractor, then the job
// under thumbnailMu. They need not be from the same instant.
ThumbnailSystemStatus Service::ThumbnailStatus() {
  ThumbnailSystemStatus st;
  if (thumbnailExtractor) st.Capability = thumbnailExtractor->GetCapability();
  // Empty when there is no extractor or it has no result yet; callers get a definite "not
  // detected" state in both cases.
  if (st.Capability.State.empty()) {
    st.Capability = thumbnail::Capability{};
    st.Capability.State = std::string(thumbnail::StateNotDetected);
  }
  st.AlgorithmVersion = thumbnail::AlgorithmVersion;
  base::MutexLock lock(thumbnailMu);
  if (thumbnails->thumbnailJob) {
    st.Job = thumbnails->thumbnailJob->status();
  } else {
    st.Job.State = "idle";
  }
  return st;
}

// Holds mu only for the settings read and returns a copy of the path, so callers can run the slow
// detection after the lock is gone.
base::Result<std::string> Service::thumbnailConfiguredPath(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  return settings->ThumbnailFFmpegPath;
}

// Call without mu held, since this runs FFmpeg.
void Service::detectThumbnailProvider(const base::Context& ctx, const std::string& saved) {
  const thumbnail::Capability cap = thumbnailExtractor->DetectRestored(ctx, saved);
  diagnostic("Thumbnail", "CapabilityChecked", {{"state", cap.State}, {"configured", cap.Configured}});
  // Available but not configured means that the saved path did not work and another FFmpeg was
  // found. The saved setting is left as it is.
  if (!saved.empty() && cap.State == thumbnail::StateAvailable && !cap.Configured) {
    diagnostic("Thumbnail", "SavedProviderUnavailableAutomaticProviderRecovered", {{"state", cap.State}});
  }
}

// Fails only when the saved path cannot be read. Finding no FFmpeg is still Ok and shows in the
// capability.
base::Status Service::InitialiseThumbnailSystem(const base::Context& ctx) {
  if (!thumbnailExtractor) return base::Ok();
  auto saved = thumbnailConfiguredPath(ctx);
  if (!saved.ok()) return saved.error();
  detectThumbnailProvider(ctx, *saved);
  return base::Ok();
}

// Start-up calls the same detection.
base::Status Service::initialiseThumbnailSystem(const base::Context& ctx) { return InitialiseThumbnailSystem(ctx); }

ThumbnailSystemStatus Service::RefreshThumbnailCapability(const base::Context& ctx) {
  if (thumbnailExtractor) {
    auto saved = thumbnailConfiguredPath(ctx);
    if (!saved.ok()) {
      // The error goes to the diagnostics only; the caller gets the status with the capability as
      // it was.
      diagnostic("Thumbnail", "CapabilityCheckFailed", {{"errorCode", thumbnailErrorCode(saved.error())}});
    } else {
      detectThumbnailProvider(ctx, *saved);
    }
  }
  return ThumbnailStatus();
}

ThumbnailProviderOutcome Service::ConfigureThumbnailProvider(const base::Context& ctx, std::string_view path) {
  ThumbnailProviderOutcome out;
  // Some returns call this with mu held, so thumbnailMu is taken inside mu. ThumbnailStatus must
  // therefore never take mu itself.
  auto answer = [&](base::Error err) {
    out.Err = std::move(err);
    out.Status = ThumbnailStatus();
    return out;
  };
  if (!thumbnailExtractor) return answer(thumbnail::ErrDependencyNotDetected);
  {
    // A Family session may not change the provider, the extractor's state
    // included.
    base::MutexLock held(mu);
    if (catalogue) {
      if (base::Status st = requireFullScopeLocked(); !st.ok()) return answer(st.error());
    }
  }
  const thumbnail::Capability cap = thumbnailExtractor->DetectConfigured(ctx, path);
  if (cap.State != thumbnail::StateAvailable) return answer(thumbnail::ErrInvalidExecutable);
  {
    base::MutexLock held(mu);
    // mu was free during detection, so the profile may have been locked meanwhile and is checked
    // again before saving.
    if (!catalogue) return answer(ErrProfileLocked);
    // Reading, changing the one field and writing happen under a single hold of mu, so the other
    // settings are kept.
    auto settings = catalogue->GetQUARN7Settings(ctx);
    if (!settings.ok()) return answer(settings.error());
    settings->ThumbnailFFmpegPath = std::string(path);
    if (base::Status st = catalogue->PutQUARN7Settings(ctx, *settings); !st.ok()) return answer(st.error());
  }
  diagnostic("Thumbnail", "ProviderConfigured", {{"state", cap.State}, {"configured", true}});
  return answer(base::Error());
}

}  // namespace zelvane::library
