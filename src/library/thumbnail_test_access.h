// Reaches the thumbnail parts of a Service that the tests drive directly.
#pragma once

#include "catalogue/catalogue.h"
#include "catalogue/settings.h"
#include "catalogue/thumbnails.h"
#include "library/service.h"
#include "library/thumbnail_cache_state.h"
#include "library/thumbnails.h"

namespace zelvane::library {

// Static doors to private members of a Service. Where a member needs a mutex held, the method here
// takes it, so a test must not hold that mutex when it calls.
struct thumbnailTestAccess {
  static base::Result<std::vector<catalogue::ThumbnailFrameRef>> writeFrames(
      Service& s, std::string_view assetID, const std::vector<thumbnailFramePayload>& payloads) {
    base::MutexLock held(s.mu);
    return s.writeThumbnailFramesLocked(assetID, payloads);
  }
  static base::Result<base::SecretBuffer> readFrame(Service& s, std::string_view assetID,
                                                    const catalogue::ThumbnailFrameRef& ref) {
    base::MutexLock held(s.mu);
    // Settings and frame are read under one hold of mu, so both belong to the same state. The
    // profile must be open, as the catalogue is used without a check.
    auto settings = s.catalogue->GetQUARN7Settings(base::Context());
    if (!settings.ok()) return settings.error();
    return s.readThumbnailFrameLocked(assetID, *settings, ref);
  }
  static void setFallbackBytes(Service& s, std::uint64_t n) {
    base::MutexLock held(s.mu);
    s.thumbnailFallbackBytes = n;
  }
  static std::uint64_t fallbackBytes(Service& s) {
    base::MutexLock held(s.mu);
    return s.thumbnailFallbackBytes;
  }
  static std::string fallbackRoot(Service& s) { return s.fallbackThumbnailCacheRoot(); }
  static std::string defaultRoot(Service& s) { return s.defaultThumbnailCacheRoot(); }
  static void waitForProbe(Service& s) { s.joinThumbnailCacheProbe(); }
  // The probe's state has its own mutex, separate from mu.
  static void setFreshFor(Service& s, std::chrono::steady_clock::duration d) {
    base::MutexLock held(s.thumbnailCacheStateMu);
    s.thumbnailCacheProbe->freshFor = d;
  }
  static base::Result<catalogue::ThumbnailRecord> migrate(Service& s, catalogue::ThumbnailRecord r,
                                                          std::uint64_t durationMS) {
    base::MutexLock held(s.mu);
    return s.migrateLegacyThumbnailLocked(base::Context(), std::move(r), durationMS);
  }
  // No lock is taken, so set the hooks before a job can read them.
  static void setHooks(Service& s, std::shared_ptr<const thumbnailGenerationHooks> h) { s.thumbnailHooks = std::move(h); }
  static void enqueue(Service& s, const std::vector<std::string>& ids) { s.enqueueThumbnailIDs(ids); }
  static void preemptForPlayback(Service& s) { s.preemptThumbnailForPlayback(); }
  // Hands out a reference without locking, with the thread-safety analysis switched off for that
  // reason. It is valid only as long as the Service lives, and the caller must make sure that
  // nothing changes the key meanwhile.
  static const base::SecretArray<32>& cacheKey(Service& s) NO_THREAD_SAFETY_ANALYSIS { return s.thumbnailCacheKey; }
};

}  // namespace zelvane::library
