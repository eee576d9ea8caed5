// The built-in capture: the page plays a video from a canvas-readable
// loopback session, grabs up to four frames and hands them back as PNG data
// URLs; they are scored and fitted like FFmpeg frames and stored through
// the frame cache. All decoding runs before the main lock is taken.
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "catalogue/settings.h"
#include "catalogue/thumbnails.h"
#include "library/playback.h"
#include "library/service.h"
#include "library/thumbnails.h"
#include "playback/manager.h"
#include "thumbnail/thumbnail.h"

namespace zelvane::library {

namespace {

// Optional: a candidate without this prefix is decoded as bare Base64.
constexpr std::string_view kPNGDataURL = "data:image/png;base64,";
// The longest Base64 text that 32 MiB can need: 33,554,432 bytes make 11,184,811 groups of three,
// the last one padded, and four characters for each give 44,739,244. It is tested first, so an
// oversized string is dropped without being decoded.
constexpr std::size_t kMaxCandidateText = 44'739'244;
// Still tested after decoding, because a text of the full permitted length without padding holds
// 33,554,433 bytes, one over this limit.
constexpr std::size_t kMaxCandidateBytes = 32 * 1024 * 1024;
// Indexed by a candidate's place in the list, so a rejected one leaves a gap: if the second of
// four fails, the others keep 20, 60 and 80.
constexpr int kCapturePositions[4] = {20, 40, 60, 80};

}  // namespace

base::Result<PlaybackSession> Service::StartThumbnailCapture(const base::Context& ctx, std::string_view id) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  thumbnailResolution r = resolveThumbnailAssetLocked(ctx, id);
  // Neither the type check nor the session needs the artwork, so it is wiped ahead of the first
  // return that would leave it in memory.
  wipeThumbnailArt(r.asset);
  diagnostics::Fields lookup = thumbnailLookupDiagnostic(id, r);
  if (r.err) {
    thumbnailFailureDiagnostic("BuiltInCaptureRejected", id, "asset_lookup", r.err, lookup);
    return r.err;
  }
  if (!r.asset.Private.Facts.MIMEType.starts_with("video/")) return ErrThumbnailsUnsupported;
  playback::SessionOptions o;
  o.IdleTimeout = std::chrono::seconds(240);
  o.AbsoluteTimeout = std::chrono::seconds(360);
  // Browsers refuse to read pixels back from a canvas that has drawn a cross-origin video without
  // permission, so the capture page depends on this option; openThumbnailSource does not set it.
  o.CanvasReadable = true;
  o.Purpose = "thumbnail";
  auto session = startPlaybackLocked(ctx, r.canonical, o);
  if (!session.ok()) {
    thumbnailFailureDiagnostic("BuiltInCaptureRejected", id, "session_create", session.error(), lookup);
    return session.error();
  }
  diagnostic("Thumbnail", "BuiltInCaptureSessionCreated", lookup);
  return session;
}

base::Status Service::CommitThumbnailCandidates(const base::Context& ctx, std::string_view id,
                                                const std::vector<std::string>& candidates) {
  // The upper bound also keeps i inside kCapturePositions further down.
  if (candidates.empty() || candidates.size() > 4) return thumbnail::ErrNoValidCandidate;
  std::vector<thumbnailFramePayload> accepted;
  base::Bytes best;
  // Below zero, so that a usable frame scoring 0 can still become the best.
  double bestTotal = -1;
  std::int64_t rejected = 0;
  // Declared after both buffers, so it is destroyed before them and clears the decoded images on
  // every return below.
  struct wipeAll {
    std::vector<thumbnailFramePayload>& a;
    base::Bytes& b;
    ~wipeAll() {
      for (auto& p : a) base::Wipe(p.image);
      base::Wipe(b);
    }
  } wiper{accepted, best};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::string_view text = candidates[i];
    if (text.starts_with(kPNGDataURL)) text.remove_prefix(kPNGDataURL.size());
    text = base::TrimSpace(text);
    if (text.empty() || text.size() > kMaxCandidateText) {
      ++rejected;
      continue;
    }
    auto file = catalogue::json::Base64Decode(text);
    if (!file.ok() || file->empty() || file->size() > kMaxCandidateBytes) {
      if (file.ok()) base::Wipe(*file);
      ++rejected;
      continue;
    }
    thumbnail::Prepared p = thumbnail::DecodeAndPrepare(*file);
    base::Wipe(*file);
    if (p.err || !p.score.Usable) {
      base::Wipe(p.png);
      ++rejected;
      continue;
    }
    // The strict comparison keeps the earlier frame on a tie: totals of 5, 7 and 7 pick the
    // second. The image is copied here because the same buffer is moved into accepted right after.
    if (p.score.Total > bestTotal) {
      base::Wipe(best);
      best = p.png;
      bestTotal = p.score.Total;
    }
    accepted.push_back({static_cast<std::uint8_t>(kCapturePositions[i]), std::move(p.png)});
  }
  const auto attempts = static_cast<std::int64_t>(candidates.size());
  if (accepted.empty()) {
    diagnostic("Thumbnail", "BuiltInCaptureRejected",
               {{"assetId", std::string(id)}, {"attempts", attempts}, {"rejected", rejected}});
    return thumbnail::ErrAllCandidatesUnusable;
  }
  base::MutexLock held(mu);
  // The lock was free during decoding, so the profile may have been locked or the item changed
  // since the capture began; the asset is therefore resolved afresh.
  if (!catalogue) return ErrProfileLocked;
  thumbnailResolution r = resolveThumbnailAssetLocked(ctx, id);
  wipeThumbnailArt(r.asset);
  diagnostics::Fields lookup = thumbnailLookupDiagnostic(id, r);
  if (r.err) {
    thumbnailFailureDiagnostic("BuiltInCaptureCommitFailed", id, "asset_lookup", r.err, lookup);
    return r.err;
  }
  const bool video = r.asset.Private.Facts.MIMEType.starts_with("video/");
  const bool pdf = r.asset.Private.Facts.MediaType == "book" && r.asset.Private.Facts.MediaFormat == "PDF";
  if (!video && !pdf) return ErrThumbnailsUnsupported;
  std::vector<thumbnailFramePayload> payloads;
  struct wipePayloads {
    std::vector<thumbnailFramePayload>& p;
    ~wipePayloads() {
      for (auto& f : p) base::Wipe(f.image);
    }
  } payloadWiper{payloads};
  // Position 0 marks the main picture. The best frame is stored twice, here and under its own
  // position, so three accepted frames give four payloads.
  payloads.push_back({0, best});
  for (const auto& a : accepted) payloads.push_back({a.position, a.image});
  auto refs = writeThumbnailFramesLocked(r.canonical, payloads);
  if (!refs.ok()) return refs.error();
  // The frames are already written, so a cancelled request must not stop the record that refers to
  // them from being stored.
  const base::Context quiet = base::WithoutCancel(ctx);
  auto settings = catalogue->GetQUARN7Settings(quiet);
  const catalogue::QUARN7SettingsPrivate settingsNow = settings.ok() ? *settings : catalogue::QUARN7SettingsPrivate{};
  auto old = catalogue->GetThumbnail(quiet, r.canonical);
  catalogue::ThumbnailRecord rec =
      newThumbnailRecord(r.canonical, r.asset.Private.PlaintextSHA256, r.asset.Private.Facts.DurationMS, *refs);
  base::Status put = catalogue->PutThumbnail(quiet, rec);
  // Old frames go only once the new record is in place. If the write fails, the old record keeps
  // its frames and the new ones, which no record names, are removed instead.
  if (put.ok() && old.ok() && old->Private.Version == 2) removeThumbnailFrameRefs(old->Private.Frames, settingsNow);
  if (old.ok()) wipeThumbnailRecordImages(*old);
  if (!put.ok()) {
    removeThumbnailFrameRefs(*refs, settingsNow);
    return put;
  }
  {
    // Taken while mu is held, so the order is mu first and thumbnailMu second; the reverse order
    // elsewhere could deadlock.
    base::MutexLock lock(thumbnailMu);
    thumbnails->thumbnailFailures.erase(r.canonical);
  }
  lookup["attempts"] = attempts;
  lookup["rejected"] = rejected;
  lookup["width"] = std::int64_t{thumbnail::kCanvasWidth};
  lookup["height"] = std::int64_t{thumbnail::kCanvasHeight};
  lookup["previewFrames"] = static_cast<std::int64_t>(accepted.size());
  diagnostic("Thumbnail", "BuiltInCaptureCommitted", lookup);
  return base::Ok();
}

}  // namespace zelvane::library
