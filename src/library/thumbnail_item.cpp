// Generating one item's thumbnail: embedded artwork, a still or four video
// frames, read through a loopback playback session so no plain copy of a
// protected file is ever written; the frames are sealed into the cache and
// the record is committed only while the source is still the one the
// frames came from.
#include <sys/stat.h>

#include "catalogue/assets.h"
#include "catalogue/catalogue.h"
#include "catalogue/settings.h"
#include "catalogue/thumbnails.h"
#include "catalogue/roots.h"
#include "library/error_category.h"
#include "library/playback.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "library/workload.h"
#include "library/thumbnails.h"
#include "playback/manager.h"
#include "thumbnail/errors.h"
#include "thumbnail/thumbnail.h"

namespace zelvane::library {

namespace {

void wipePayloads(std::vector<thumbnailFramePayload>& frames) {
  for (auto& f : frames) base::Wipe(f.image);
}

}  // namespace

// Fields in extra are written last and replace the standard ones of the same name, which lets a
// caller supply a more exact errorCode than the error would give.
void Service::thumbnailFailureDiagnostic(const std::string& event, std::string_view id, std::string_view stage,
                                         const base::Error& err, const diagnostics::Fields& extra) {
  diagnostics::Fields f{{"assetId", std::string(id)},
                        {"stage", std::string(stage)},
                        {"errorCode", thumbnailErrorCode(err)},
                        {"errorType", errorTypeName(err)}};
  for (const auto& [k, v] : extra) f[k] = v;
  diagnostic("Thumbnail", event, f);
}

// Copies out the facts and any embedded picture under mu, so that decoding can run without the
// lock. Finding no picture is not an error: found stays false and the caller opens the file
// instead.
base::Result<thumbnailEmbedded> Service::embeddedThumbnailSource(const base::Context& ctx, const std::string& id) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  thumbnailResolution r = resolveThumbnailAssetLocked(ctx, id);
  if (r.err) {
    wipeThumbnailArt(r.asset);
    return r.err;
  }
  // The source token is left unset on this route, which later makes closeThumbnailSource do
  // nothing.
  thumbnailEmbedded out;
  out.source.AssetID = r.canonical;
  out.source.MIMEType = r.asset.Private.Facts.MIMEType;
  out.source.DurationMS = r.asset.Private.Facts.DurationMS;
  out.source.Fingerprint = r.asset.Private.PlaintextSHA256;
  // Audio artwork is preferred to a book cover. The bytes are copied, so the wipe of the asset
  // below does not touch them.
  if (r.asset.Private.AudioMetadata && !r.asset.Private.AudioMetadata->Artwork.empty()) {
    out.art = r.asset.Private.AudioMetadata->Artwork;
  } else if (r.asset.Private.BookMetadata && !r.asset.Private.BookMetadata->Cover.empty()) {
    out.art = r.asset.Private.BookMetadata->Cover;
  }
  out.found = !out.art.empty();
  wipeThumbnailArt(r.asset);
  return out;
}

// Opens a playback session under mu and returns its URL with the facts of that moment. The
// fingerprint is what later steps compare to notice that the source was replaced.
base::Result<thumbnailSource> Service::openThumbnailSource(const base::Context& ctx, const std::string& id) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  thumbnailResolution r = resolveThumbnailAssetLocked(ctx, id);
  wipeThumbnailArt(r.asset);
  if (r.err) return r.err;
  const std::string& mime = r.asset.Private.Facts.MIMEType;
  // An audio file or book without embedded art ends here, as there is no picture to take from it.
  if (!mime.starts_with("video/") && !mime.starts_with("image/")) return ErrThumbnailsUnsupported;
  playback::SessionOptions o;
  o.IdleTimeout = std::chrono::seconds(240);
  o.AbsoluteTimeout = std::chrono::seconds(360);
  o.Purpose = "thumbnail";
  auto session = startPlaybackLocked(ctx, r.canonical, o);
  if (!session.ok()) return session.error();
  thumbnailSource src;
  src.AssetID = r.canonical;
  src.Token = session->Token;
  src.URL = session->URL;
  src.MIMEType = mime;
  src.DurationMS = r.asset.Private.Facts.DurationMS;
  src.Fingerprint = r.asset.Private.PlaintextSHA256;
  return src;
}

// Locks mu itself, so it must not be called while mu is held.
void Service::closeThumbnailSource(const std::string& token) {
  if (token.empty()) return;
  base::MutexLock held(mu);
  stopPlaybackLocked(token);
}

// Stores a probed duration in the asset, provided that the asset is still the one that was probed.
base::Status Service::persistThumbnailDuration(const base::Context& ctx, std::uint64_t durationMS,
                                               const thumbnailSource& src) {
  if (durationMS == 0) return thumbnail::ErrDurationUnavailable;
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  const base::Context quiet = base::WithoutCancel(ctx);
  thumbnailResolution r = resolveThumbnailAssetLocked(quiet, src.AssetID);
  wipeThumbnailArt(r.asset);
  if (r.err) return r.err;
  // Probing ran without the lock; a duration measured on the earlier content must not be written
  // to its replacement.
  if (r.asset.Private.PlaintextSHA256 != src.Fingerprint) return ErrSourceChanged;
  // Nothing is stored for a plain indexed file, yet the call succeeds and the caller goes on with
  // the probed value in src.
  if (r.path == "unprotected_index") return base::Ok();
  // Read again because the artwork in r.asset has been wiped, and writing that copy back would
  // damage the stored asset.
  auto asset = catalogue->GetAsset(quiet, r.canonical);
  if (!asset.ok()) return asset.error();
  if (asset->Private.Facts.DurationMS == durationMS) return base::Ok();
  asset->Private.Facts.DurationMS = durationMS;
  asset->UpdatedUnixMS = clock->NowUnixMilli();
  return catalogue->PutAsset(quiet, *asset);
}

// A plain file's fingerprint comes from the index row; the row may lag the
// disk, so the file itself must still have the row's size and time.
bool Service::plainSourceUnchangedLocked(const base::Context& ctx, std::string_view indexID) {
  // Each lookup that fails counts as a change, so doubt prevents the commit and does not let it
  // through.
  auto entry = catalogue->GetIndexedMedia(ctx, indexID);
  if (!entry.ok()) return false;
  auto root = catalogue->GetStorageRoot(ctx, entry->StorageRootID);
  if (!root.ok()) return false;
  auto path = confinedRootPath(root->Path, entry->Private.RelativePath);
  if (!path.ok()) return false;
  struct stat st;
  // lstat does not follow links, so a symbolic link put in place of the file fails the
  // regular-file test.
  if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Whole seconds and the remainder are joined into nanoseconds: 5 s and 250 ns become
  // 5,000,000,250. The comparison is exact, so a difference of one nanosecond counts as a change.
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return static_cast<std::uint64_t>(st.st_size) == entry->Private.Size && mtime == entry->Private.ModifiedUnixNano;
}

// Takes embedded art if there is any, otherwise opens a session and extracts a still or video
// frames, all without holding mu. It then locks, confirms that the source is unchanged, writes the
// frames and replaces the record. The guards below clean up on each return.
base::Status Service::generateThumbnailItem(const base::Context& ctx, const std::string& id) {
  auto embedded = embeddedThumbnailSource(ctx, id);
  if (!embedded.ok()) return embedded.error();
  thumbnailSource src = embedded->source;
  // Runs its function when the scope ends, so early returns need no cleanup of their own.
  struct guard {
    std::function<void()> f;
    ~guard() { f(); }
  };
  base::Bytes art = std::move(embedded->art);
  guard wipeArtBytes{[&] { base::Wipe(art); }};
  if (!embedded->found) {
    auto opened = openThumbnailSource(ctx, id);
    if (!opened.ok()) {
      thumbnailFailureDiagnostic("SourceOpenFailed", id, "source_open", opened.error());
      return opened.error();
    }
    src = *opened;
  }
  // Must stay above the lock taken for the commit. Locals are destroyed in reverse order, so mu is
  // released before this guard locks it again; declared later, it would wait on its own thread.
  guard closeSession{[&] { closeThumbnailSource(src.Token); }};

  base::Bytes mainPNG;
  std::vector<thumbnailFramePayload> previews;
  guard wipeImages{[&] {
    base::Wipe(mainPNG);
    wipePayloads(previews);
  }};
  if (embedded->found) {
    thumbnail::Prepared p = thumbnail::DecodeAndPrepare(art);
    if (p.err) return p.err;
    mainPNG = std::move(p.png);
  } else if (src.MIMEType.starts_with("image/")) {
    thumbnail::Prepared p = thumbnail::PrepareStill(ctx, src.URL);
    if (p.err) return p.err;
    mainPNG = std::move(p.png);
  } else if (!src.MIMEType.starts_with("video/")) {
    return ErrThumbnailsUnsupported;
  } else {
    // Tested for video only, so items with embedded art and stills do not need the generate hook.
    if (!thumbnailHooks || !thumbnailHooks->generate) return thumbnail::ErrDependencyNotDetected;
    // A known duration skips the probe. A probed one is saved first, and a failure to save it,
    // such as a changed source, ends the run before any frames are extracted.
    if (src.DurationMS == 0) {
      if (!thumbnailHooks->probeDuration) return thumbnail::ErrDurationUnavailable;
      auto probed = thumbnailHooks->probeDuration(ctx, src.URL);
      if (!probed.ok()) {
        thumbnailFailureDiagnostic("DurationProbeFailed", id, "duration_probe", probed.error());
        return probed.error();
      }
      if (base::Status st = persistThumbnailDuration(ctx, *probed, src); !st.ok()) {
        thumbnailFailureDiagnostic("DurationCommitFailed", id, "duration_commit", st.error());
        return st;
      }
      diagnostic("Thumbnail", "DurationProbed", {{"assetId", id}, {"durationMs", *probed}});
      src.DurationMS = *probed;
    }
    thumbnail::Extractor::Generated g = thumbnailHooks->generate(ctx, src.URL, src.DurationMS);
    // Images are moved out before g.err is examined, so the guard above also wipes those that come
    // with a failed run.
    mainPNG = std::move(g.generation.Selected.Image);
    for (thumbnail::Candidate& c : g.generation.Candidates) {
      // Keeps 1 to 99 because 0 is the main picture's position in the payloads; candidates without
      // an image are skipped.
      if (c.PositionPercent >= 1 && c.PositionPercent <= 99 && !c.Image.empty()) {
        previews.push_back({static_cast<std::uint8_t>(c.PositionPercent), std::move(c.Image)});
      }
    }
    // Wipes the images that the filter above did not take.
    for (thumbnail::Candidate& c : g.generation.Candidates) base::Wipe(c.Image);
    const thumbnail::Generation& gen = g.generation;
    diagnostics::Fields summary{{"assetId", id},
                                {"attempts", std::int64_t{gen.Attempts}},
                                {"failures", std::int64_t{gen.Failures}},
                                {"rejected", std::int64_t{gen.Rejected}},
                                {"timeouts", std::int64_t{gen.Timeouts}},
                                {"outputLimits", std::int64_t{gen.OutputLimits}},
                                {"decodeFailures", std::int64_t{gen.DecodeFailures}},
                                {"selectedPercent", std::int64_t{gen.Selected.PositionPercent}},
                                {"lastProviderFailure", gen.LastFailure},
                                {"lastProviderExitCode", std::int64_t{gen.LastExitCode}},
                                {"lastProviderDiagnostic", gen.LastDiagnostic}};
    // Logged ahead of the error check, so a failed extraction leaves its counts behind as well.
    diagnostic("Thumbnail", "CandidateSummary", summary);
    if (g.err) {
      thumbnailFailureDiagnostic("CandidateExtractionFailed", id, "candidate_extraction", g.err, summary);
      return g.err;
    }
  }
  // Checked here to avoid waiting for the lock in vain, and once more after it, since cancellation
  // may arrive during the wait.
  if (base::Error e = ctx.Err()) return e;

  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  if (base::Error e = ctx.Err()) return e;
  // Past this point a pre-emption can no longer interrupt the commit.
  const base::Context quiet = base::WithoutCancel(ctx);
  // The item may have been replaced, removed or edited while frames were extracted. A failed
  // lookup, another fingerprint or a changed plain file all end as ErrSourceChanged, before
  // anything is written to the cache.
  thumbnailResolution again = resolveThumbnailAssetLocked(quiet, src.AssetID);
  wipeThumbnailArt(again.asset);
  if (again.err || again.asset.Private.PlaintextSHA256 != src.Fingerprint ||
      (again.path == "unprotected_index" && !plainSourceUnchangedLocked(quiet, again.canonical))) {
    return ErrSourceChanged;
  }
  std::vector<thumbnailFramePayload> payloads;
  guard wipeAll{[&] { wipePayloads(payloads); }};
  // Copies go into the payloads, so these have a guard of their own besides the one for mainPNG
  // and previews.
  payloads.push_back({0, mainPNG});
  for (const auto& p : previews) payloads.push_back({p.position, p.image});
  auto refs = writeThumbnailFramesLocked(again.canonical, payloads);
  if (!refs.ok()) {
    thumbnailFailureDiagnostic("CacheWriteFailed", id, "cache_write", refs.error());
    return refs.error();
  }
  auto settings = catalogue->GetQUARN7Settings(quiet);
  const catalogue::QUARN7SettingsPrivate settingsNow = settings.ok() ? *settings : catalogue::QUARN7SettingsPrivate{};
  auto old = catalogue->GetThumbnail(quiet, again.canonical);
  // Uses the fingerprint and duration that the frames were made from, which the check above has
  // just matched with the current asset's fingerprint.
  catalogue::ThumbnailRecord rec = newThumbnailRecord(again.canonical, src.Fingerprint, src.DurationMS, *refs);
  if (base::Status st = catalogue->PutThumbnail(quiet, rec); !st.ok()) {
    // Without a record nothing refers to the new frames, so they are removed, while the old record
    // and its frames stay as they were.
    removeThumbnailFrameRefs(*refs, settingsNow);
    thumbnailFailureDiagnostic("CatalogueCommitFailed", id, "catalogue_commit", st.error());
    if (old.ok()) wipeThumbnailRecordImages(*old);
    return st;
  }
  if (old.ok()) {
    // Only version-2 records refer to cache frames. They are removed after the new record is
    // stored, so the catalogue does not point at frames already deleted.
    if (old->Private.Version == 2) removeThumbnailFrameRefs(old->Private.Frames, settingsNow);
    wipeThumbnailRecordImages(*old);
  }
  diagnostic("Thumbnail", "GenerationCommitted",
             {{"assetId", again.canonical},
              {"algorithmVersion", thumbnail::AlgorithmVersion},
              {"cacheVersion", std::string(kThumbnailCacheVersion)},
              {"width", std::int64_t{thumbnail::kCanvasWidth}},
              {"height", std::int64_t{thumbnail::kCanvasHeight}},
              {"previewFrames", static_cast<std::int64_t>(previews.size())},
              {"cacheLocation", refs->front().Location}});
  return base::Ok();
}

}  // namespace zelvane::library
