// The thumbnail job: one job at a time, fed by the shell's regeneration
// commands, by every run that adds media and by delivery that finds a
// thumbnail missing or stale. It yields to playback (no new item for 3 s
// after a start stopped its item) and to critical media work. thumbnailMu
// is a leaf lock: the main lock is never taken while it is held.
#include "library/thumbnails.h"

#include <nlohmann/json.hpp>

#include "catalogue/assets.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/media_index.h"
#include "crypto/crypto.h"
#include "library/asset_view.h"
#include "library/root_paths.h"
#include "library/scan_import.h"
#include "library/service.h"
#include "library/workload.h"
#include "thumbnail/errors.h"
#include "thumbnail/thumbnail.h"

namespace zelvane::library {

// Turns ids of library items into thumbnail jobs and runs them on one worker thread. Callers first
// resolve and filter ids under mu, which maps a plain file to its protected counterpart where
// there is one, then queue the canonical ids under thumbnailMu. The worker takes a job from
// runQueue and generates its pending ids one at a time, each under a context derived from the
// job's. Pre-emption cancels the item's context and the id goes back in the queue, while
// cancellation ends the job's context as well. StatusCancellable marks the live job: new ids join
// it, and once it is false they start another.
void to_json(nlohmann::ordered_json& j, const ThumbnailJobStatus& s) {
  j = nlohmann::ordered_json::object();
  if (!s.ID.empty()) j["id"] = s.ID;
  j["state"] = s.State;
  j["total"] = s.Total;
  j["completed"] = s.Completed;
  j["failed"] = s.Failed;
  j["skipped"] = s.Skipped;
  if (!s.CurrentAsset.empty()) j["currentAssetId"] = s.CurrentAsset;
  if (!s.CurrentName.empty()) j["currentName"] = s.CurrentName;
  j["pending"] = s.Pending;
  j["cancellable"] = s.Cancellable;
  if (!s.LastErrorCode.empty()) j["lastErrorCode"] = s.LastErrorCode;
}

void to_json(nlohmann::ordered_json& j, const ThumbnailSystemStatus& s) {
  nlohmann::ordered_json cap, job;
  thumbnail::to_json(cap, s.Capability);
  to_json(job, s.Job);
  j = nlohmann::ordered_json{{"capability", cap}, {"algorithmVersion", s.AlgorithmVersion}, {"job", job}};
}

// Reads fields guarded by thumbnailMu, so the caller must hold it. Pending leaves out the item in
// progress: of 5 ids with 1 completed and 1 running, Total is 5, Completed 1 and Pending 3.
ThumbnailJobStatus thumbnailJobState::status() const {
  ThumbnailJobStatus s;
  s.ID = ID;
  s.State = StatusState;
  s.Total = Total;
  s.Completed = Completed;
  s.Failed = Failed;
  s.Skipped = Skipped;
  s.CurrentAsset = CurrentAsset;
  s.CurrentName = CurrentName;
  s.Pending = static_cast<std::int64_t>(pending.size());
  s.Cancellable = StatusCancellable;
  s.LastErrorCode = LastErrorCode;
  return s;
}

// The background context is made once and never renewed here. Every job context derives from it,
// so the single cancel in joinThumbnailWorker reaches queued jobs too.
thumbnailState::thumbnailState() {
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  background = c;
  cancelBackground = cancel;
}

// The critical work is registered before the running item is stopped. The other way round, the
// worker could requeue the item, find no critical work active and start it again in between.
ReleaseFunc Service::beginCriticalMediaWork() {
  ReleaseFunc release = workload->beginCritical();
  preemptThumbnailForCriticalWork();
  diagnostic("Thumbnail", "WaitingForCriticalWork", {{"state", "waiting_for_encryption"}});
  return release;
}

void Service::preemptThumbnailForCriticalWork() {
  base::MutexLock lock(thumbnailMu);
  thumbnailJobState* job = thumbnails->thumbnailJob.get();
  // The last job stays in thumbnailJob after it has ended so that its status can still be read;
  // StatusCancellable tells whether it is live.
  if (!job || !job->StatusCancellable) return;
  // Set even when no item is running, unlike the playback case, which leaves an idle job
  // untouched.
  job->StatusState = "waiting_for_encryption";
  if (job->cancelCurrent) job->cancelCurrent();
}

void Service::preemptThumbnailForPlayback() {
  base::MutexLock lock(thumbnailMu);
  thumbnailJobState* job = thumbnails->thumbnailJob.get();
  if (!job || !job->StatusCancellable || !job->cancelCurrent) return;
  // The delay starts only when an item is actually stopped. A stop at 10 s allows no new item
  // before 13 s; a further start at 12 s, with the item already back in the queue, finds
  // cancelCurrent empty and leaves the 13 s as they are.
  thumbnails->thumbnailResumeAfter = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  job->StatusState = "waiting_for_playback";
  job->cancelCurrent();
}

void Service::cancelThumbnailJob(const std::string& reason) {
  base::MutexLock lock(thumbnailMu);
  thumbnailJobState* job = thumbnails->thumbnailJob.get();
  if (!job || !job->StatusCancellable) return;
  job->StatusState = reason;
  job->StopReason = reason;
  // From here on enqueueThumbnailIDs starts a new job rather than adding to this one, even if the
  // worker has not yet left it.
  job->StatusCancellable = false;
  // The job's context has to be cancelled too: with only the item cancelled, the worker would take
  // it for a pre-emption and put the id back in the queue.
  if (job->cancel) job->cancel();
  if (job->cancelCurrent) job->cancelCurrent();
}

void Service::CancelThumbnailRegeneration() { cancelThumbnailJob("cancelled"); }

// ---- Queueing ----

void Service::createThumbnailJob(const std::vector<std::string>& ids) {
  // Needs thumbnailMu held by the caller, since the job, the run queue and the worker thread are
  // all changed below.
  auto job = std::make_shared<thumbnailJobState>();
  auto [ctx, cancel] = base::WithCancel(thumbnails->background);
  job->ctx = ctx;
  job->cancel = cancel;
  job->ID = catalogue::NewID();
  job->StatusState = "queued";
  job->Total = static_cast<std::int64_t>(ids.size());
  job->StatusCancellable = true;
  job->pending.assign(ids.begin(), ids.end());
  // Replaces the ended job shown so far. The worker may still hold that one through its own
  // shared_ptr, which is why it compares its job with thumbnailJob before it goes on.
  thumbnails->thumbnailJob = job;
  thumbnails->runQueue.push_back(job);
  // The thread starts with the first job and serves all later ones. The stopping test matters
  // because joinThumbnailWorker moves the thread out, after which it is no longer joinable and
  // would be started afresh.
  if (!thumbnailWorker.joinable() && !thumbnails->stopping) {
    thumbnailWorker = std::jthread([this](std::stop_token) { thumbnailWorkerLoop(); });
  }
  thumbnails->wake.NotifyAll();
}

void Service::enqueueThumbnailIDs(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  base::MutexLock lock(thumbnailMu);
  if (thumbnails->stopping) return;
  thumbnailJobState* job = thumbnails->thumbnailJob.get();
  if (job && job->StatusCancellable) {
    // Covers the waiting ids and the one in progress, so neither is queued twice. With A running
    // and B, C pending, the ids A, C, D, D add a single D and Total goes from 3 to 4. An id the
    // job has already finished is accepted again.
    std::set<std::string> seen(job->pending.begin(), job->pending.end());
    if (!job->CurrentAsset.empty()) seen.insert(job->CurrentAsset);
    for (const std::string& id : ids) {
      if (seen.insert(id).second) {
        job->pending.push_back(id);
        ++job->Total;
      }
    }
    return;
  }
  createThumbnailJob(ids);
}

void Service::enqueueAutomaticThumbnails(const std::vector<AssetView>& views) {
  if (!thumbnailAutomatic) return;
  std::vector<std::string> ids;
  for (const AssetView& v : views) {
    // Audio and books get in only through their artwork: a track with a cover is queued, one
    // without is not.
    if (v.Facts.MIMEType.starts_with("video/") || v.Facts.MIMEType.starts_with("image/") || v.HasArtwork) ids.push_back(v.ID);
  }
  enqueueThumbnailIDs(ids);
}

// ---- Resolution ----

std::array<std::uint8_t, 32> unprotectedSourceFingerprint(const catalogue::IndexedMedia& entry) {
  // A plain file is identified by root, path key, size and modified time, without reading its
  // content. A change in one of these gives another fingerprint and makes its stored thumbnail out
  // of date.
  std::string text = entry.StorageRootID;
  // The zero bytes keep neighbouring fields apart: without them size 12 with time 345 would give
  // the same text as size 123 with time 45.
  text.push_back('\0');
  text += pathKey(entry.Private.RelativePath);
  text.push_back('\0');
  text += std::to_string(entry.Private.Size);
  text.push_back('\0');
  text += std::to_string(entry.Private.ModifiedUnixNano);
  return crypto::Sha256(base::AsBytes(text));
}

// Builds an asset record in memory for a plain file, so that eligibility and currency checks treat
// plain and protected items alike.
catalogue::Asset unprotectedThumbnailAsset(const catalogue::IndexedMedia& entry) {
  catalogue::Asset a;
  a.ID = entry.ID;
  a.State = "unprotected";
  a.StorageRootID = entry.StorageRootID;
  a.CreatedUnixMS = entry.CreatedUnixMS;
  a.UpdatedUnixMS = entry.UpdatedUnixMS;
  a.Private.OriginalName = entry.Private.OriginalName;
  a.Private.RelativePath = entry.Private.RelativePath;
  a.Private.Facts = entry.Private.Facts;
  // A plain file's record is never marked invalid.
  a.Private.Facts.Invalid = false;
  a.Private.Facts.InvalidReason.clear();
  a.Private.AudioMetadata = entry.Private.AudioMetadata;
  a.Private.BookMetadata = entry.Private.BookMetadata;
  a.Private.PlaintextSize = entry.Private.Size;
  // The change fingerprint takes the place of a content hash. thumbnailRecordCurrent compares this
  // field, so it must be derived the same way for the stored record and for the check.
  a.Private.PlaintextSHA256 = unprotectedSourceFingerprint(entry);
  return a;
}

namespace {

// Metadata that is present but holds no image bytes counts as no artwork.
bool hasEmbeddedArt(const catalogue::Asset& a) {
  return (a.Private.AudioMetadata && !a.Private.AudioMetadata->Artwork.empty()) ||
         (a.Private.BookMetadata && !a.Private.BookMetadata->Cover.empty());
}

bool videoOrImage(const catalogue::Asset& a) {
  return a.Private.Facts.MIMEType.starts_with("video/") || a.Private.Facts.MIMEType.starts_with("image/");
}

}  // namespace

// Belongs on each path that drops an asset copy, and after the last test or use of the artwork.
void wipeThumbnailArt(catalogue::Asset& a) {
  if (a.Private.AudioMetadata) base::Wipe(a.Private.AudioMetadata->Artwork);
  if (a.Private.BookMetadata) base::Wipe(a.Private.BookMetadata->Cover);
}

// Covers both places where a record can carry pictures itself, the single image and the preview
// frames; frames held only by reference have no bytes here.
void wipeThumbnailRecordImages(catalogue::ThumbnailRecord& r) {
  base::Wipe(r.Private.Image);
  for (auto& f : r.Private.PreviewFrames) base::Wipe(f.Image);
}

// Stamps the very values thumbnailRecordCurrent tests later: fingerprint, algorithm version, cache
// version and source duration. A change to what is stamped here has to be matched there, or new
// records would count as out of date at once.
catalogue::ThumbnailRecord newThumbnailRecord(const std::string& assetID,
                                              const std::array<std::uint8_t, 32>& fingerprint,
                                              std::uint64_t durationMS,
                                              const std::vector<catalogue::ThumbnailFrameRef>& frames) {
  catalogue::ThumbnailRecord rec;
  rec.AssetID = assetID;
  rec.Private.Version = 2;
  rec.Private.AssetID = assetID;
  rec.Private.SourceFingerprint = fingerprint;
  rec.Private.AlgorithmVersion = thumbnail::AlgorithmVersion;
  rec.Private.MIMEType = "image/png";
  rec.Private.Width = thumbnail::kCanvasWidth;
  rec.Private.Height = thumbnail::kCanvasHeight;
  rec.Private.CacheVersion = std::string(kThumbnailCacheVersion);
  rec.Private.SourceDurationMS = durationMS;
  rec.Private.Frames = frames;
  return rec;
}

// Tries the id as an asset first, then as an index entry, and names the branch taken in path. The
// caller holds mu, and must wipe the artwork the returned asset may carry. Passing known spares a
// listing of all assets.
thumbnailResolution Service::resolveThumbnailAssetLocked(const base::Context& ctx, std::string_view idView,
                                                         const std::vector<catalogue::Asset>* known) {
  const std::string id(idView);
  thumbnailResolution out;
  // Whatever the cause of a failure here, the answer is ErrNotFound, which the eligibility scan
  // passes over.
  if (base::Status st = requireVisibleLocked(ctx, id); !st.ok()) {
    out.path = "asset_not_found";
    out.err = catalogue::ErrNotFound;
    return out;
  }
  auto asset = catalogue->GetAsset(ctx, id);
  if (asset.ok()) {
    out.canonical = id;
    out.path = "direct_asset";
    out.asset = std::move(*asset);
    return out;
  }
  // Only a plain "not found" leads on to the index. After any other error the asset may well
  // exist, and an index match could stand for the wrong item.
  if (!base::Is(asset.error(), catalogue::ErrNotFound)) {
    out.path = "asset_lookup_failed";
    out.err = asset.error();
    return out;
  }
  auto entry = catalogue->GetIndexedMedia(ctx, id);
  if (!entry.ok()) {
    const bool missing = base::Is(entry.error(), catalogue::ErrNotFound);
    out.path = missing ? "asset_not_found" : "index_lookup_failed";
    out.err = missing ? catalogue::ErrNotFound : entry.error();
    return out;
  }
  if (entry->Private.Kind == catalogue::kMediaIndexUnprotected) {
    // Starts as an empty, successful result, so that with known given the check below passes and
    // the wipe at the end has nothing to do; the artwork in known stays the caller's to wipe.
    base::Result<std::vector<catalogue::Asset>> assets = std::vector<catalogue::Asset>{};
    if (!known) assets = catalogue->ListAssets(ctx);
    if (!assets.ok()) {
      out.path = "unprotected_index_counterpart_lookup_failed";
      out.err = assets.error();
      return out;
    }
    const std::string key = pathKey(entry->Private.RelativePath);
    std::vector<const catalogue::Asset*> counterparts;
    for (const catalogue::Asset& a : known ? *known : *assets) {
      // A counterpart has the same root and path key, is encrypted or concealed, and is playable
      // media or has no object kind set.
      if (a.StorageRootID == entry->StorageRootID && pathKey(a.Private.RelativePath) == key &&
          (a.State == catalogue::kAssetEncrypted || a.State == catalogue::kAssetConcealed) &&
          (a.Private.ObjectKind.empty() || a.Private.ObjectKind == "playable_media")) {
        counterparts.push_back(&a);
      }
    }
    // One match takes over: plain entry p1 with the single asset a7 resolves to a7, so both ids
    // share one thumbnail. Two or more give an error rather than a pick, and with none the plain
    // file stands for itself.
    if (counterparts.size() == 1) {
      out.canonical = counterparts[0]->ID;
      out.path = "unprotected_index_remapped";
      out.asset = *counterparts[0];
    } else if (counterparts.size() > 1) {
      out.path = "unprotected_index_ambiguous_protected_counterpart";
      out.err = ErrThumbnailIdentityAmbiguous;
    } else {
      out.canonical = entry->ID;
      out.path = "unprotected_index";
      out.asset = unprotectedThumbnailAsset(*entry);
    }
    // Comes last because counterparts points into this list and the chosen asset is taken from it
    // above.
    for (catalogue::Asset& a : *assets) wipeThumbnailArt(a);
    return out;
  }
  if (entry->Private.Kind == catalogue::kMediaIndexProtected && !entry->Private.AssetID.empty()) {
    // Set before the lookup, so that the diagnostics can name the asset even when it turns out to
    // be missing.
    out.canonical = entry->Private.AssetID;
    auto linked = catalogue->GetAsset(ctx, entry->Private.AssetID);
    if (linked.ok()) {
      out.path = "protected_index_alias";
      out.asset = std::move(*linked);
    } else if (base::Is(linked.error(), catalogue::ErrNotFound)) {
      out.path = "protected_asset_missing";
      out.err = catalogue::ErrNotFound;
    } else {
      out.path = "protected_asset_lookup_failed";
      out.err = linked.error();
    }
    return out;
  }
  // Reached by an entry of another kind, or a protected one that names no asset.
  out.path = "invalid_index_state";
  out.err = ErrThumbnailsUnsupported;
  return out;
}

// Works its flags out from the wording of path, so renaming a path word in
// resolveThumbnailAssetLocked can change them without any compile error.
diagnostics::Fields thumbnailLookupDiagnostic(std::string_view requested, const thumbnailResolution& r) {
  const bool unprotected = r.path.starts_with("unprotected_index");
  // For p1 resolved to a7 by "unprotected_index_remapped" the canonical id alone does not count,
  // as the path is an unprotected one, but "remapped" makes this true. For plain
  // "unprotected_index" it stays false.
  const bool counterpart = (!r.canonical.empty() && !unprotected) || r.path.find("remapped") != std::string::npos ||
                           r.path.find("ambiguous_protected_counterpart") != std::string::npos;
  const bool indexed = unprotected || r.path.find("index") != std::string::npos;
  return diagnostics::Fields{
      {"assetId", std::string(requested)},
      {"requestedAssetId", std::string(requested)},
      {"canonicalAssetId", r.canonical},
      {"resolvedAssetId", r.canonical},
      {"lookupResult", r.path},
      {"lookupPath", r.path},
      {"unprotectedRecordExists", unprotected},
      {"protectedCounterpartExists", counterpart},
      {"protectionState", r.asset.ID.empty() ? std::string() : r.asset.State},
      {"catalogueRecordIdentity", r.canonical},
      {"indexRecordIdentity", indexed ? std::string(requested) : std::string()},
      {"remapped", !requested.empty() && !r.canonical.empty() && requested != r.canonical},
      {"remapReason", r.path},
  };
}

// Lists all assets and the unprotected index entries. A plain file and its counterpart can both
// appear, so callers remove duplicates by canonical id after resolving.
base::Result<std::vector<std::string>> Service::thumbnailCandidateIDsLocked(const base::Context& ctx) {
  std::vector<std::string> ids;
  auto assets = catalogue->ListAssets(ctx);
  if (!assets.ok()) return assets.error();
  for (catalogue::Asset& a : *assets) {
    ids.push_back(a.ID);
    wipeThumbnailArt(a);
  }
  auto entries = catalogue->ListIndexedMedia(ctx);
  if (!entries.ok()) return entries.error();
  for (catalogue::IndexedMedia& e : *entries) {
    // Protected entries are left out because they only point to an asset, and assets are listed
    // above in their own right.
    if (e.Private.Kind == catalogue::kMediaIndexUnprotected) ids.push_back(e.ID);
    if (e.Private.AudioMetadata) base::Wipe(e.Private.AudioMetadata->Artwork);
    if (e.Private.BookMetadata) base::Wipe(e.Private.BookMetadata->Cover);
  }
  return ids;
}

base::Result<std::vector<std::string>> Service::thumbnailEligibleIDsLocked(const base::Context& ctx,
                                                                           const std::vector<std::string>& given) {
  std::vector<std::string> candidates = given;
  // An empty list means the whole library, which RebuildThumbnailCache relies on.
  if (candidates.empty()) {
    auto all = thumbnailCandidateIDsLocked(ctx);
    if (!all.ok()) return all.error();
    candidates = std::move(*all);
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : candidates) {
    thumbnailResolution r = resolveThumbnailAssetLocked(ctx, id);
    if (r.err) {
      // Ids that are gone or of no usable kind are passed over. Any other error, an ambiguous
      // counterpart included, ends the scan without a result.
      if (base::Is(r.err, catalogue::ErrNotFound) || base::Is(r.err, ErrThumbnailsUnsupported)) continue;
      return r.err;
    }
    // Duplicates are judged by canonical id: p1 and a7, both resolving to a7, give one entry. This
    // has to be worked out before the wipe below, as it looks at the artwork.
    const bool eligible = !seen.contains(r.canonical) && r.asset.State != catalogue::kAssetHidden &&
                          r.asset.State != catalogue::kAssetMissing && r.asset.State != catalogue::kAssetRestored &&
                          !r.asset.Private.Facts.Invalid && (videoOrImage(r.asset) || hasEmbeddedArt(r.asset));
    wipeThumbnailArt(r.asset);
    if (!eligible) continue;
    seen.insert(r.canonical);
    out.push_back(r.canonical);
  }
  return out;
}

base::Result<ThumbnailJobStatus> Service::RegenerateThumbnails(const base::Context& ctx,
                                                               const std::vector<std::string>& ids) {
  std::vector<std::string> eligible;
  {
    // The scope ends before thumbnailMu is taken, so the catalogue scan does not hold up the
    // worker or a pre-emption.
    base::MutexLock held(mu);
    if (!catalogue) return ErrProfileLocked;
    auto got = thumbnailEligibleIDsLocked(ctx, ids);
    if (!got.ok()) return got.error();
    eligible = std::move(*got);
  }
  if (eligible.empty()) return ErrNoStableMedia;
  base::MutexLock lock(thumbnailMu);
  // Tested under the same lock hold that creates the job, so two callers cannot both start one.
  // Unlike the queueing calls, this one refuses instead of adding to a live job.
  if (thumbnails->thumbnailJob && thumbnails->thumbnailJob->StatusCancellable) return ErrThumbnailRegenerationRunning;
  if (thumbnails->stopping) return ErrProfileLocked;
  createThumbnailJob(eligible);
  return thumbnails->thumbnailJob->status();
}

base::Result<ThumbnailJobStatus> Service::RebuildThumbnailCache(const base::Context& ctx) {
  return RegenerateThumbnails(ctx, {});
}

base::Status Service::QueueThumbnailRegeneration(const base::Context& ctx, std::string_view id) {
  std::vector<std::string> eligible;
  {
    base::MutexLock held(mu);
    if (!catalogue) return ErrProfileLocked;
    // Always a list of one, so even an empty id cannot turn into the request for the whole
    // library.
    auto got = thumbnailEligibleIDsLocked(ctx, {std::string(id)});
    if (!got.ok()) return got.error();
    eligible = std::move(*got);
    if (eligible.size() == 1) {
      // Resolved once more because the scan returns ids only and the MIME type is needed. Just
      // videos depend on the extractor; images and embedded artwork are queued without it.
      thumbnailResolution r = resolveThumbnailAssetLocked(ctx, eligible[0]);
      wipeThumbnailArt(r.asset);
      if (r.err) return r.err;
      if (r.asset.Private.Facts.MIMEType.starts_with("video/") &&
          (!thumbnailExtractor || thumbnailExtractor->GetCapability().State != thumbnail::StateAvailable)) {
        return thumbnail::ErrDependencyNotDetected;
      }
    }
  }
  // An unknown id and an item of the wrong state or type both end here, since the scan dropped
  // them without an error.
  if (eligible.size() != 1) return ErrThumbnailsUnsupported;
  enqueueThumbnailIDs(eligible);
  return base::Ok();
}

// Judges the record alone and opens no frame file. With checkAlgorithm false, a record made by
// another algorithm version still passes if its source is unchanged.
bool Service::thumbnailRecordCurrent(const catalogue::ThumbnailRecord& r, const catalogue::Asset& asset,
                                     bool checkAlgorithm) {
  const auto& p = r.Private;
  if (p.SourceFingerprint != asset.Private.PlaintextSHA256) return false;
  if (checkAlgorithm && p.AlgorithmVersion != thumbnail::AlgorithmVersion) return false;
  if (p.Version == 1) return !p.Image.empty();
  if (p.Version == 2) {
    // A duration of 0 in the asset means there is nothing to compare. A record made at 60000 ms
    // passes for 0 or 60000 and fails for 61000.
    return p.CacheVersion == kThumbnailCacheVersion && !p.Frames.empty() &&
           (asset.Private.Facts.DurationMS == 0 || asset.Private.Facts.DurationMS == p.SourceDurationMS);
  }
  return false;
}

base::Status Service::EnqueueThumbnailBackfill(const base::Context& ctx) {
  // Read once ahead of the scan, so all videos in it are judged by the same extractor state.
  const std::string state =
      thumbnailExtractor ? thumbnailExtractor->GetCapability().State : std::string(thumbnail::StateNotDetected);
  std::vector<std::string> queued;
  {
    base::MutexLock held(mu);
    if (!catalogue) return ErrProfileLocked;
    auto candidates = thumbnailCandidateIDsLocked(ctx);
    if (!candidates.ok()) return candidates.error();
    std::set<std::string> seen;
    for (const std::string& id : *candidates) {
      thumbnailResolution r = resolveThumbnailAssetLocked(ctx, id);
      // One unresolvable item does not stop the backfill, whereas the eligibility scan returns
      // such errors unless they are "not found" or "unsupported".
      if (r.err) continue;
      const bool video = r.asset.Private.Facts.MIMEType.starts_with("video/");
      bool skip = r.asset.Private.Facts.Invalid || (!videoOrImage(r.asset) && !hasEmbeddedArt(r.asset)) ||
                  (video && state != thumbnail::StateAvailable) || seen.contains(r.canonical);
      if (!skip) {
        seen.insert(r.canonical);
        auto rec = catalogue->GetThumbnail(ctx, r.canonical);
        // A failed read counts the same as no record, and the item is queued.
        const bool current = rec.ok() && thumbnailRecordCurrent(*rec, r.asset, true);
        if (rec.ok()) wipeThumbnailRecordImages(*rec);
        if (!current) queued.push_back(r.canonical);
      }
      wipeThumbnailArt(r.asset);
    }
  }
  enqueueThumbnailIDs(queued);
  // Counts the ids found to need work; those already waiting in a live job are included though
  // they are not added again.
  if (!queued.empty()) diagnostic("Thumbnail", "BackfillQueued", {{"count", static_cast<std::int64_t>(queued.size())}});
  return base::Ok();
}

// ---- The worker ----

void Service::thumbnailWorkerLoop() {
  for (;;) {
    std::shared_ptr<thumbnailJobState> job;
    {
      base::MutexLock lock(thumbnailMu);
      while (thumbnails->runQueue.empty() && !thumbnails->stopping) thumbnails->wake.Wait(thumbnailMu);
      // Stopping alone does not end the loop. Jobs still queued are taken out first, and with the
      // background context cancelled runThumbnailJob ends each at its first check.
      if (thumbnails->runQueue.empty()) return;
      job = thumbnails->runQueue.front();
      thumbnails->runQueue.pop_front();
    }
    // Runs without the lock, because the job takes thumbnailMu itself for each step.
    runThumbnailJob(job);
  }
}

void Service::joinThumbnailWorker() {
  std::jthread worker;
  {
    base::MutexLock lock(thumbnailMu);
    thumbnails->stopping = true;
    if (thumbnails->cancelBackground) thumbnails->cancelBackground();
    if (auto& job = thumbnails->thumbnailJob; job && job->cancelCurrent) job->cancelCurrent();
    // The thread is moved out under the lock and joined after it is released. The worker needs
    // thumbnailMu to wind up, so joining with it held would deadlock. A second call finds no
    // thread to join.
    worker = std::move(thumbnailWorker);
    thumbnails->wake.NotifyAll();
  }
  if (worker.joinable()) worker.join();
}

void Service::finishThumbnailJob(const std::shared_ptr<thumbnailJobState>& job, std::string_view word) {
  base::MutexLock lock(thumbnailMu);
  // A job that has been replaced is no longer the one shown, so its fields are left alone.
  if (thumbnails->thumbnailJob != job) return;
  // Replaces the state word set by cancelThumbnailJob; that reason stays in StopReason.
  job->StatusState = std::string(word);
  job->CurrentAsset.clear();
  job->CurrentName.clear();
  job->StatusCancellable = false;
  job->cancelCurrent = nullptr;
}

// Returns true once the playback delay is over and no critical work is active, false when the
// context ends first. It must be called without thumbnailMu, which it takes on each round.
bool Service::waitForThumbnailResume(const base::Context& ctx) {
  for (;;) {
    std::chrono::steady_clock::duration left;
    bool critical = false;
    {
      base::MutexLock lock(thumbnailMu);
      left = thumbnails->thumbnailResumeAfter - std::chrono::steady_clock::now();
      critical = workload->criticalActive();
      if (critical && thumbnails->thumbnailJob && thumbnails->thumbnailJob->StatusCancellable) {
        thumbnails->thumbnailJob->StatusState = "waiting_for_encryption";
      }
    }
    if (left <= std::chrono::steady_clock::duration::zero() && !critical) return true;
    // Polls, as the end of critical work gives no signal here. With 100 ms of playback delay left
    // it waits just those 100 ms; with critical work active and no delay left, 250 ms.
    std::chrono::steady_clock::duration wait = std::chrono::milliseconds(250);
    if (left > std::chrono::steady_clock::duration::zero() && left < wait) wait = left;
    if (ctx.WaitFor(wait)) return false;
  }
}

// Takes mu, so it must never be called with thumbnailMu held. An empty answer only leaves the name
// out of the status; the item is generated all the same.
std::string Service::thumbnailDisplayName(const base::Context& ctx, const std::string& id) {
  base::MutexLock held(mu);
  if (!catalogue) return "";
  thumbnailResolution r = resolveThumbnailAssetLocked(ctx, id);
  wipeThumbnailArt(r.asset);
  if (r.err) return "";
  return r.asset.Private.OriginalName;
}

void Service::runThumbnailJob(const std::shared_ptr<thumbnailJobState>& job) {
  for (;;) {
    // The context is tested first because waitForThumbnailResume returns true without looking at
    // it when there is nothing to wait for.
    if (job->ctx.Done() || !waitForThumbnailResume(job->ctx)) return finishThumbnailJob(job, "cancelled");
    std::string id;
    base::Context itemCtx;
    base::CancelFunc cancelItem;
    {
      base::MutexLock lock(thumbnailMu);
      if (thumbnails->thumbnailJob != job || job->pending.empty()) {
        lock.Unlock();
        return finishThumbnailJob(job, "complete");
      }
      id = job->pending.front();
      job->pending.pop_front();
      // A context of its own for each item lets a pre-emption stop this item while the job lives
      // on. It is published in the same lock hold that takes the id from the queue, so a
      // pre-emption never sees a current item it cannot cancel.
      auto [c, cancel] = base::WithCancel(job->ctx);
      itemCtx = c;
      cancelItem = cancel;
      job->cancelCurrent = cancel;
      job->StatusState = "running";
      job->CurrentAsset = id;
    }
    const std::string name = thumbnailDisplayName(itemCtx, id);
    {
      base::MutexLock lock(thumbnailMu);
      // The lock was released during the lookup, so the job may have been replaced meanwhile.
      if (thumbnails->thumbnailJob == job && job->CurrentAsset == id) job->CurrentName = name;
    }
    base::Status result = generateThumbnailItem(itemCtx, id);
    // Must be worked out before cancelItem below, after which the context is done for every item.
    // The error has to be the context's own: a real failure that coincides with a pre-emption
    // still counts as failed.
    const bool interrupted = !result.ok() && itemCtx.Done() && base::Is(result.error(), itemCtx.Err());
    cancelItem();
    base::MutexLock lock(thumbnailMu);
    job->cancelCurrent = nullptr;
    // Cleared in the same lock hold that may requeue the id, so enqueueThumbnailIDs finds an
    // interrupted item either here or in pending and does not add it twice.
    job->CurrentAsset.clear();
    job->CurrentName.clear();
    // Comes before the counting, so an item that ends after the job was cancelled changes no
    // counter. The lock is released first because finishThumbnailJob takes it.
    if (job->ctx.Done()) {
      lock.Unlock();
      return finishThumbnailJob(job, "cancelled");
    }
    if (interrupted) {
      // Goes to the back with Total unchanged: if A is interrupted while B and C wait, the order
      // becomes B, C, A.
      job->pending.push_back(id);
      job->StatusState = workload->criticalActive() ? "waiting_for_encryption" : "waiting_for_playback";
    } else if (!result.ok() && base::Is(result.error(), ErrThumbnailsUnsupported)) {
      // An unsupported item is no failure: LastErrorCode and thumbnailFailures keep what they had.
      ++job->Skipped;
    } else if (!result.ok()) {
      ++job->Failed;
      job->LastErrorCode = thumbnailErrorCode(result.error());
      thumbnails->thumbnailFailures[id] = job->LastErrorCode;
      // Copied while the lock is held, since the job's field may not be read after the unlock, and
      // the diagnostic is sent without thumbnailMu.
      const std::string code = job->LastErrorCode;
      lock.Unlock();
      diagnostic("Thumbnail", "GenerationFailed", {{"assetId", id}, {"errorCode", code}});
      continue;
    } else {
      ++job->Completed;
      // A success clears the job's last error, so the code shown is that of a failure since the
      // last completed item; the Failed count remains.
      job->LastErrorCode.clear();
      thumbnails->thumbnailFailures.erase(id);
    }
  }
}

}  // namespace zelvane::library
