// Thumbnail state and delivery to the window. The page never receives
// thumbnail bytes through the frontend API: it gets a short-lived loopback
// session serving the decrypted PNG from memory, and the reader wipes the
// image when the session closes.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/settings.h"
#include "catalogue/thumbnails.h"
#include "library/playback.h"
#include "library/playback_sessions.h"
#include "library/service.h"
#include "library/workload.h"
#include "library/thumbnails.h"
#include "playback/manager.h"
#include "playback/server.h"
#include "thumbnail/thumbnail.h"

namespace zelvane::library {

// The ordered object keeps the keys in the sequence written here. The errorCode key is left out
// when empty, and ThumbnailAssetStatus fills it only for the failed state.
void to_json(nlohmann::ordered_json& j, const ThumbnailAssetStatus& s) {
  j = nlohmann::ordered_json::object();
  j["state"] = s.State;
  if (!s.ErrorCode.empty()) j["errorCode"] = s.ErrorCode;
  j["regeneratable"] = s.Regeneratable;
}

wipingReaderAt::wipingReaderAt(base::Bytes image) : image_(std::move(image)) {}

// Covers a reader dropped without Close. No lock is needed, since nobody may still be reading an
// object that is being destroyed.
wipingReaderAt::~wipingReaderAt() { base::Wipe(image_); }

// Copies what is left from off and reports the end together with a short read. With a 10-byte
// image and a 4-byte buffer, offset 6 gives 4 bytes and no error, offset 8 gives 2 bytes and EOF,
// and offset 10 gives 0 bytes and EOF.
base::IOResult wipingReaderAt::ReadAt(base::MutableByteView buf, std::int64_t off) const {
  base::MutexLock lock(mu_);
  // A negative offset is answered as the end of data too, and so is every read after Close,
  // because the image is empty by then.
  if (off < 0 || static_cast<std::uint64_t>(off) >= image_.size()) return {0, base::ErrEOF};
  const std::size_t rest = image_.size() - static_cast<std::size_t>(off);
  const std::size_t n = std::min(rest, buf.size());
  std::copy_n(image_.begin() + off, n, buf.begin());
  if (n < buf.size()) return {n, base::ErrEOF};
  return {n, base::Error()};
}

base::Status wipingReaderAt::Close() {
  base::MutexLock lock(mu_);
  // The wipe must precede clear(), which sets the size to zero and would leave nothing for it to
  // overwrite. The lock makes Close wait for a read that is still copying.
  base::Wipe(image_);
  image_.clear();
  return base::Ok();
}

namespace {

bool hasArtBytes(const catalogue::Asset& a) {
  return (a.Private.AudioMetadata && !a.Private.AudioMetadata->Artwork.empty()) ||
         (a.Private.BookMetadata && !a.Private.BookMetadata->Cover.empty());
}

}  // namespace

// Needs mu held. The image moves into the reader, which from then on is the one to wipe it, so
// each failure path closes the reader before returning.
base::Result<PlaybackSession> Service::startThumbnailImageSessionLocked(const std::string& assetID,
                                                                        const std::string& mimeType,
                                                                        base::Bytes png) {
  // Read before the move on the next line, which leaves png without its contents.
  const auto size = static_cast<std::int64_t>(png.size());
  auto reader = std::make_shared<wipingReaderAt>(std::move(png));
  playback::SessionOptions o;
  o.IdleTimeout = std::chrono::seconds(45);
  o.AbsoluteTimeout = std::chrono::seconds(300);
  auto token = manager->Create(assetID, reader, size, mimeType, o);
  if (!token.ok()) {
    (void)reader->Close();
    return token.error();
  }
  auto url = server->URL(*token);
  if (!url.ok()) {
    // The token is not yet in playbackSessions at this point, so the new session is undone here by
    // hand.
    manager->Stop(*token);
    (void)reader->Close();
    return url.error();
  }
  // Recorded under the token only after both the session and its URL exist, so these maps hold no
  // half-made session.
  playbackSessions->sessions[*token].push_back(reader);
  playbackSessions->sessionAssets[*token] = assetID;
  playbackSessions->thumbnailTokens.insert(*token);
  PlaybackSession s;
  s.Token = *token;
  s.URL = *url;
  s.MIMEType = mimeType;
  s.Route = "thumbnail";
  return s;
}

// Collects the catalogue facts under mu, then the job and failure state under thumbnailMu, and
// picks one state from both. The locks are taken one after the other, so the two halves may come
// from slightly different moments.
base::Result<ThumbnailAssetStatus> Service::ThumbnailAssetStatus(const base::Context& ctx, std::string_view id) {
  std::string canonical;
  bool unsupported = false, current = false, recordExists = false, primaryDown = false, frameMissing = false;
  {
    base::MutexLock held(mu);
    if (!catalogue) return ErrProfileLocked;
    thumbnailResolution r = resolveThumbnailAssetLocked(ctx, id);
    if (r.err) {
      wipeThumbnailArt(r.asset);
      thumbnailFailureDiagnostic("StatusLookupFailed", id, "asset_lookup", r.err, thumbnailLookupDiagnostic(id, r));
      return r.err;
    }
    canonical = r.canonical;
    const std::string& mime = r.asset.Private.Facts.MIMEType;
    // Embedded art makes an audio file or book eligible, so this has to be worked out before the
    // art is wiped below.
    unsupported = !mime.starts_with("video/") && !mime.starts_with("image/") && !hasArtBytes(r.asset);
    auto rec = catalogue->GetThumbnail(ctx, canonical);
    if (rec.ok()) {
      recordExists = true;
      // Passes true where deliverableThumbnailLocked passes false and compares the algorithm
      // version itself.
      current = thumbnailRecordCurrent(*rec, r.asset, true);
      // A version-1 record has no frame check here; it is migrated to cache frames when it is
      // first delivered.
      if (current && rec->Private.Version == 2) {
        auto settings = catalogue->GetQUARN7Settings(ctx);
        if (settings.ok()) {
          const std::string primary = primaryThumbnailCacheRoot(*settings);
          for (const auto& f : rec->Private.Frames) {
            // Checked only for frames stored in the primary location, so an item held wholly in
            // the fallback cache is unaffected by an unavailable primary.
            if (f.Location == kThumbnailPrimary && !thumbnailPrimaryAvailable(*settings)) {
              primaryDown = true;
              break;
            }
            const std::string root = f.Location == kThumbnailPrimary ? primary : fallbackThumbnailCacheRoot();
            struct stat st;
            // Tests only that the file can be found. A damaged frame still counts as cached until
            // a delivery tries to read it and records the failure.
            if (::stat(thumbnailFramePath(root, f.CacheID).c_str(), &st) != 0) {
              frameMissing = true;
              break;
            }
          }
        }
      }
      wipeThumbnailRecordImages(*rec);
    }
    wipeThumbnailArt(r.asset);
  }
  bool generating = false, queued = false;
  std::string failure;
  {
    base::MutexLock lock(thumbnailMu);
    if (auto& job = thumbnails->thumbnailJob; job && job->StatusCancellable) {
      generating = job->CurrentAsset == canonical;
      queued = std::find(job->pending.begin(), job->pending.end(), canonical) != job->pending.end();
    }
    if (auto f = thumbnails->thumbnailFailures.find(canonical); f != thumbnails->thumbnailFailures.end()) {
      failure = f->second;
    }
  }
  // The qualifier is required: inside this method the plain name means the method itself, which
  // hides the type.
  library::ThumbnailAssetStatus st;
  st.Regeneratable = true;
  // The order of the branches sets the priority. A queued item with a usable picture stays cached,
  // and an item with both a recorded failure and an outdated record is failed, not stale.
  if (unsupported) {
    st.State = "unsupported";
    st.Regeneratable = false;
  } else if (primaryDown) {
    st.State = "primary_cache_unavailable";
  } else if (current && !frameMissing) {
    st.State = "cached";
  } else if ((generating || queued) && workload->criticalActive()) {
    // Critical work elsewhere turns both generating and queued into waiting.
    st.State = "waiting";
  } else if (generating) {
    st.State = "generating";
  } else if (queued) {
    st.State = "queued";
  } else if (!failure.empty()) {
    st.State = "failed";
    st.ErrorCode = failure;
  } else if (recordExists && !current) {
    st.State = "stale";
  } else {
    // Also reached by a record that is current but has lost a frame file, since stale requires an
    // outdated record.
    st.State = "missing";
  }
  return st;
}

// The record of a resolved item made deliverable (a version-1 record is
// migrated first), with whether its algorithm version is out of date.
base::Result<thumbnailDeliverable> Service::deliverableThumbnailLocked(const base::Context& ctx,
                                                                               const thumbnailResolution& r,
                                                                               bool reportMigration) {
  auto rec = catalogue->GetThumbnail(ctx, r.canonical);
  if (!rec.ok()) return ErrCurrentThumbnailUnavailable;
  thumbnailDeliverable out;
  // Handed back as a flag and not as an error, so that callers can tell it from other failures and
  // queue the item again.
  if (!thumbnailRecordCurrent(*rec, r.asset, false)) {
    wipeThumbnailRecordImages(*rec);
    out.notDeliverable = true;
    return out;
  }
  // Taken from the stored record before migration or the move below replaces it. Such a picture is
  // still delivered, and the callers queue a new one.
  out.stale = rec->Private.AlgorithmVersion != thumbnail::AlgorithmVersion;
  if (rec->Private.Version == 1) {
    auto migrated = migrateLegacyThumbnailLocked(ctx, *rec, r.asset.Private.Facts.DurationMS);
    // The old images are wiped whether or not the migration worked.
    wipeThumbnailRecordImages(*rec);
    if (!migrated.ok()) {
      if (reportMigration) thumbnailFailureDiagnostic("LegacyMigrationFailed", r.canonical, "cache_write", migrated.error());
      return ErrCurrentThumbnailUnavailable;
    }
    out.record = std::move(*migrated);
  } else {
    out.record = std::move(*rec);
  }
  auto settings = catalogue->GetQUARN7Settings(ctx);
  // Guarantees at least one frame to callers, and StartThumbnailPlayback relies on that when it
  // takes Frames[0].
  if (!settings.ok() || out.record.Private.Frames.empty()) return ErrCurrentThumbnailUnavailable;
  out.settings = *settings;
  return out;
}

// Called with mu held, so thumbnailMu comes second here as well. A later failure of the same item
// overwrites the earlier code.
void Service::rememberThumbnailFailure(const std::string& canonical, const base::Error& err) {
  base::MutexLock lock(thumbnailMu);
  thumbnails->thumbnailFailures[canonical] = thumbnailErrorCode(err);
}

// Resolves the item, makes its record deliverable, reads the first frame and opens a session on a
// copy of it. Outdated records and unreadable frames queue the item for generation before the call
// fails.
base::Result<PlaybackSession> Service::StartThumbnailPlayback(const base::Context& ctx, std::string_view id) {
  base::MutexLock held(mu);
  if (!catalogue) {
    thumbnailFailureDiagnostic("DeliveryFailed", id, "catalogue_locked", ErrProfileLocked);
    return ErrProfileLocked;
  }
  thumbnailResolution r = resolveThumbnailAssetLocked(ctx, id);
  wipeThumbnailArt(r.asset);
  const diagnostics::Fields lookup = thumbnailLookupDiagnostic(id, r);
  if (r.err) {
    thumbnailFailureDiagnostic("DeliveryFailed", id, "asset_lookup", r.err, lookup);
    // The caller gets the general error while the diagnostic above keeps the real cause.
    return ErrCurrentThumbnailUnavailable;
  }
  if (!catalogue->GetThumbnail(ctx, r.canonical).ok()) {
    diagnostics::Fields extra = lookup;
    // Replaces the ThumbnailUnavailable code that the error itself would give, because extra
    // fields are applied last.
    extra["errorCode"] = std::string("ThumbnailMissing");
    thumbnailFailureDiagnostic("DeliveryUnavailable", id, "thumbnail_lookup", ErrCurrentThumbnailUnavailable, extra);
    return ErrCurrentThumbnailUnavailable;
  }
  auto d = deliverableThumbnailLocked(ctx, r, true);
  if (!d.ok()) return d.error();
  if (d->notDeliverable) {
    diagnostic("Thumbnail", "DeliveryUnavailable",
               {{"assetId", std::string(id)}, {"stage", "record_validation"}, {"errorCode", "StaleThumbnail"}});
    enqueueThumbnailIDs({r.canonical});
    return ErrCurrentThumbnailUnavailable;
  }
  // The first frame is the main picture: both writers in this program put position 0 at the head
  // of their payloads.
  const catalogue::ThumbnailFrameRef& first = d->record.Private.Frames[0];
  auto png = readThumbnailFrameLocked(r.canonical, d->settings, first);
  if (!png.ok()) {
    rememberThumbnailFailure(r.canonical, png.error());
    enqueueThumbnailIDs({r.canonical});
    thumbnailFailureDiagnostic("CacheReadFailed", id, "cache_read", png.error(), lookup);
    return ErrCurrentThumbnailUnavailable;
  }
  // Measured now because the buffer is cleared before the diagnostic needs the size.
  const auto bytes = static_cast<std::int64_t>(png->size());
  auto session = startThumbnailImageSessionLocked(r.canonical, d->record.Private.MIMEType,
                                                  base::Bytes(png->view().begin(), png->view().end()));
  png->Clear();
  if (!session.ok()) {
    thumbnailFailureDiagnostic("DeliveryFailed", id, "session_create", session.error(), lookup);
    return session.error();
  }
  diagnostics::Fields done = lookup;
  done["imageBytes"] = bytes;
  done["mimeType"] = d->record.Private.MIMEType;
  done["cacheLocation"] = first.Location;
  diagnostic("Thumbnail", "DeliverySessionCreated", done);
  if (d->stale) enqueueThumbnailIDs({r.canonical});
  return session;
}

// Opens one session for each frame of the record, the main picture included. Either every session
// is returned or none stays open.
base::Result<std::vector<PlaybackSession>> Service::StartThumbnailPreviewPlayback(const base::Context& ctx,
                                                                                  std::string_view id) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  thumbnailResolution r = resolveThumbnailAssetLocked(ctx, id);
  wipeThumbnailArt(r.asset);
  if (r.err || !r.asset.Private.Facts.MIMEType.starts_with("video/")) return ErrCurrentThumbnailUnavailable;
  if (!catalogue->GetThumbnail(ctx, r.canonical).ok()) {
    // A missing record queues generation here, whereas StartThumbnailPlayback only reports it.
    enqueueThumbnailIDs({r.canonical});
    return ErrCurrentThumbnailUnavailable;
  }
  auto d = deliverableThumbnailLocked(ctx, r, false);
  if (!d.ok()) return d.error();
  if (d->notDeliverable) {
    enqueueThumbnailIDs({r.canonical});
    return ErrCurrentThumbnailUnavailable;
  }
  // All frames are read before the first session is opened, so a read failure has only buffers to
  // clear and no sessions to stop.
  std::vector<base::SecretBuffer> frames;
  for (const auto& f : d->record.Private.Frames) {
    auto png = readThumbnailFrameLocked(r.canonical, d->settings, f);
    if (!png.ok()) {
      for (auto& p : frames) p.Clear();
      rememberThumbnailFailure(r.canonical, png.error());
      enqueueThumbnailIDs({r.canonical});
      thumbnailFailureDiagnostic("HoverCacheReadFailed", id, "cache_read", png.error());
      return ErrCurrentThumbnailUnavailable;
    }
    frames.push_back(std::move(*png));
  }
  std::vector<PlaybackSession> sessions;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto session = startThumbnailImageSessionLocked(r.canonical, d->record.Private.MIMEType,
                                                    base::Bytes(frames[i].view().begin(), frames[i].view().end()));
    // The session was given its own copy, so this one is cleared at once, whether or not opening
    // succeeded.
    frames[i].Clear();
    if (!session.ok()) {
      // The caller receives no tokens on failure and could not stop these sessions itself.
      for (const auto& opened : sessions) stopPlaybackLocked(opened.Token);
      for (auto& p : frames) p.Clear();
      return session.error();
    }
    sessions.push_back(*session);
  }
  diagnostic("Thumbnail", "HoverPreviewSessionsCreated",
             {{"assetId", r.canonical}, {"frames", static_cast<std::int64_t>(sessions.size())}});
  if (d->stale) enqueueThumbnailIDs({r.canonical});
  return sessions;
}

}  // namespace zelvane::library
