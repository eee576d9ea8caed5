// Secure external playback: one protected item played in the installed
// player over a loopback session whose read-ahead buffer holds the first
// part of the item before the player starts; the player is watched until
// it exits or the session expires.
#include <condition_variable>
#include <optional>

#include "catalogue/catalogue.h"
#include "catalogue/media_index.h"
#include "catalogue/settings.h"
#include "library/error_category.h"
#include "library/playback.h"
#include "library/playback_sessions.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "localisation/localisation.h"
#include "playback/adaptive_buffer.h"
#include "playback/manager.h"
#include "provider/provider.h"
#include "storage/storage.h"

namespace zelvane::library {

using namespace std::chrono_literals;

namespace {

// A player's stop gets a fresh bound of its own, whatever the caller's
// context says.
void stopPlayer(provider::Process& process) {
  // The empty base context is what frees this from the caller: a stop that follows a cancelled
  // request would otherwise begin with a context that is already over.
  auto [bounded, cancel] = base::WithTimeout(base::Context(), 4s);
  (void)process.Stop(bounded);
  cancel();
}

// Uses the steady clock, so a change of the wall clock cannot distort the elapsed times in the
// diagnostics. Part milliseconds are dropped.
std::int64_t millisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// SourceBytes per second of preparation, truncated; 0 when it took no
// measurable time.
std::int64_t decryptRate(std::int64_t sourceBytes, std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  // Guards the division below. With 3,000,000 bytes in 2 seconds the result is 1,500,000.
  if (seconds <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<double>(sourceBytes) / seconds);
}

}  // namespace

// Warms the session's read-ahead buffer through the given manager function and reports whether
// enough of the item is ready to start the player. Failure is carried in the result's err, beside
// whatever snapshot was obtained, so the caller can still log the figures. It takes no lock
// itself, and the caller runs it without mu.
prebufferResult prepareVLCPrebuffer(const base::Context& ctx, const vlcPrebufferManager& manager,
                                    const std::string& token, std::int64_t plainSize) {
  prebufferResult r;
  if (plainSize <= 0) {
    r.err = ErrSecurePrebufferNotReached;
    return r;
  }
  r.required = playback::ExternalPlayerPrebufferBytes(plainSize);
  // A request that was cancelled already must not start the warming work.
  if (base::Error e = ctx.Err()) {
    r.err = e;
    return r;
  }
  playback::WarmResult warmed = manager(ctx, token);
  // Kept before the error test, because the caller works out its preparation rate from the
  // snapshot on failure too.
  r.snapshot = warmed.Snapshot;
  if (warmed.Err) {
    r.err = warmed.Err;
    return r;
  }
  // Warming may take long enough for the caller to give up. Testing again here reports that as a
  // cancellation and not as a buffer that fell short.
  if (base::Error e = ctx.Err()) {
    r.err = e;
    return r;
  }
  // The smallest of the three counts decides, since bytes count only when they are prepared, still
  // cached and in the run ahead. With 8 MB cached, 6 MB ready ahead and 7 MB prepared, 6 MB are
  // available. A negative count becomes 0.
  r.available = std::max<std::int64_t>(
      0, std::min({r.snapshot.CachedBytes, r.snapshot.ReadyAheadBytes, r.snapshot.SourceBytes}));
  if (r.available < r.required) r.err = ErrSecurePrebufferNotReached;
  return r;
}

// Discovery runs before mu is taken, so a slow search does not hold up the rest of the service. A
// player that is not found is a normal answer with the state "not_detected", given even while the
// profile is locked; only a detected player needs the catalogue, for its consent.
base::Result<library::SecurePlaybackProviderStatus> Service::SecurePlaybackProviderStatus(const base::Context& ctx) {
  library::SecurePlaybackProviderStatus status;
  status.ID = std::string(provider::kVLCID);
  status.Name = std::string(provider::kVLCName);
  status.State = "not_detected";
  provider::DiscoverResult found =
      secureProvider ? secureProvider->Discover(ctx) : provider::DiscoverResult{{}, provider::ErrSecureProviderNotDetected};
  if (found.err) return status;
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  const provider::Descriptor& d = found.descriptor;
  status.ID = d.ID;
  status.Name = d.Name;
  status.Version = d.Version;
  status.ExecutableFingerprint = d.ExecutableFingerprint;
  status.PrivacyFlagsApplied = d.PrivacyFlagsApplied;
  status.LifecycleFlagsApplied = d.LifecycleFlagsApplied;
  status.State = "available";
  // Consent belongs to the fingerprint of the executable, not to the provider's name, so a player
  // whose fingerprint differs has to be consented to again. A missing entry and a stored false
  // both mean no consent.
  auto consent = settings->ProviderConsentByExecutableFingerprint.find(d.ExecutableFingerprint);
  status.ConsentGranted = consent != settings->ProviderConsentByExecutableFingerprint.end() && consent->second;
  // True only once a player has been launched and recorded; a session that is still filling its
  // buffer does not count.
  status.Active = playbackSessions->externalPlayback != nullptr;
  status.AutomaticFallback = settings->AutomaticExternalPlaybackFallback;
  return status;
}

// Forgets the consent of the player that is detected now and leaves entries for other fingerprints
// alone. Erasing an absent entry does nothing, so repeating the call is harmless.
base::Status Service::ResetSecurePlaybackProviderConsent(const base::Context& ctx) {
  provider::DiscoverResult found =
      secureProvider ? secureProvider->Discover(ctx) : provider::DiscoverResult{{}, provider::ErrSecureProviderNotDetected};
  if (found.err) return ErrNoSecureProvider;
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  settings->ProviderConsentByExecutableFingerprint.erase(found.descriptor.ExecutableFingerprint);
  return catalogue->PutQUARN7Settings(ctx, *settings);
}

// The id may name a protected asset or an indexed file. The asset is tried first, and a failure of
// that lookup falls through to the index, so the error returned is the index's. The caller holds
// mu.
base::Result<std::uint64_t> Service::assetDurationLocked(const base::Context& ctx, std::string_view id) {
  if (auto asset = catalogue->GetAsset(ctx, id); asset.ok()) return asset->Private.Facts.DurationMS;
  auto entry = catalogue->GetIndexedMedia(ctx, id);
  if (!entry.ok()) return entry.error();
  return entry->Private.Facts.DurationMS;
}

// Finds the item's playable size in the catalogue and its size on disk from the file itself, using
// the same asset-then-index order as assetDurationLocked. The two may differ, and only the stored
// size depends on the storage root being reachable. The caller holds mu.
base::Result<Service::playbackSizes> Service::assetPlaybackSizesLocked(const base::Context& ctx,
                                                                       std::string_view id) {
  playbackSizes sizes;
  std::string rootID;
  std::string rel;
  if (auto asset = catalogue->GetAsset(ctx, id); asset.ok()) {
    sizes.plain = asset->Private.PlaintextSize;
    rootID = asset->StorageRootID;
    rel = protectedRelativeForAsset(*asset);
  } else {
    auto entry = catalogue->GetIndexedMedia(ctx, id);
    if (!entry.ok()) return entry.error();
    sizes.plain = entry->Private.Size;
    rootID = entry->StorageRootID;
    rel = entry->Private.RelativePath;
  }
  auto root = catalogue->GetStorageRoot(ctx, rootID);
  if (!root.ok()) return root.error();
  auto store = storage::NewLocalFileStorage(root->Path);
  if (!store.ok()) return store.error();
  // Lstat describes a link itself instead of following it, so a link at this path is turned away
  // by the regular-file test below, as a folder is.
  auto info = store->Lstat(rel);
  if (!info.ok()) return info.error();
  if (!info->IsRegular()) return base::ErrNotExist;
  sizes.stored = info->size;
  return sizes;
}

base::Result<PlaybackSession> Service::StartSecureExternalPlayback(const base::Context& ctx, std::string_view id,
                                                                   bool consent) {
  return StartSecureExternalPlaybackAt(ctx, id, consent, 0);
}

// Works in three stages. Under mu it settles consent, stops the previous player and opens a
// session; without mu it fills the buffer; under mu again it checks that nothing changed, launches
// the player and records it. externalPlaybackPreparingToken ties the stages together: whoever
// stops the preparation clears or replaces it, and the last stage then gives up.
base::Result<PlaybackSession> Service::StartSecureExternalPlaybackAt(const base::Context& ctx,
                                                                     std::string_view idView, bool consent,
                                                                     std::uint64_t startMS) {
  // Taken before discovery, so the elapsedMs values logged below cover the whole wait since the
  // request.
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t requestedUnixMs = clock->NowUnixMilli();
  const std::string id(idView);
  preemptThumbnailForPlayback();
  if (!secureProvider) return ErrNoSecureProvider;
  const provider::DiscoverResult found = secureProvider->Discover(ctx);
  if (found.err || !found.descriptor.Available) return ErrNoSecureProvider;
  const provider::Descriptor& descriptor = found.descriptor;

  PlaybackSession session;
  std::uint64_t plain = 0;
  std::int64_t stored = 0;
  std::int64_t required = 0;
  std::uint64_t durationMS = 0;
  std::uint64_t validated = 0;
  playback::SessionOptions options;
  {
    base::MutexLock held(mu);
    if (!catalogue) return ErrProfileLocked;
    // Comes before the consent step, so a request for an item this session may not see cannot
    // store a consent.
    ZV_TRY(requireVisibleLocked(ctx, id));
    auto settings = catalogue->GetQUARN7Settings(ctx);
    if (!settings.ok()) return settings.error();
    auto& consents = settings->ProviderConsentByExecutableFingerprint;
    auto granted = consents.find(descriptor.ExecutableFingerprint);
    if (granted == consents.end() || !granted->second) {
      if (!consent) return ErrSecureProviderConsentRequired;
      // A new consent is a setting: the Family Library may use a consent
      // the Full Library gave, never give one.
      if (sessionScope() != kScopeFull) return ErrFullScopeRequired;
      consents[descriptor.ExecutableFingerprint] = true;
      ZV_TRY(catalogue->PutQUARN7Settings(ctx, *settings));
    }
    // Placed after the visibility and consent checks, so a request refused by them leaves the
    // current player running. An error from here on comes after the old player has been stopped.
    stopExternalPlaybackLocked("Replaced");
    auto duration = assetDurationLocked(ctx, id);
    if (!duration.ok()) return duration.error();
    durationMS = *duration;
    // Keeps the start at least 5 seconds before the end and never beyond 24 hours. For a duration
    // of 7,200,000 ms a requested start of 7,199,000 becomes 7,195,000. A duration of 0 leaves
    // only the 24-hour limit; the condition also keeps the unsigned subtraction from wrapping
    // round.
    const std::uint64_t latest = durationMS > 5000 ? std::min<std::uint64_t>(durationMS - 5000, 86'400'000) : 86'400'000;
    validated = std::min(startMS, latest);
    auto sizes = assetPlaybackSizesLocked(ctx, id);
    if (!sizes.ok()) return sizes.error();
    plain = sizes->plain;
    stored = sizes->stored;
    // An empty item can never meet the buffer requirement, and the percentage worked out later
    // divides by this size.
    if (plain == 0) return ErrSecurePrebufferNotReached;
    required = playback::ExternalPlayerPrebufferBytes(static_cast<std::int64_t>(plain));
    diagnostic("Playback", "VlcPlaybackRequested",
               {{"assetId", id},
                {"totalBytes", plain},
                {"sourceStorageBytes", stored},
                {"requiredBytes", required},
                {"requestedStartPositionMs", startMS},
                {"validatedStartPositionMs", validated},
                {"requestedUnixMs", requestedUnixMs}});
    options.IdleTimeout = 30min;
    // The session may last the item's length plus an hour, but not less than 90 minutes. A
    // 20-minute video gets 90 minutes and a 2-hour one gets 3 hours; a duration of 0 gets the
    // minimum.
    options.AbsoluteTimeout =
        durationMS == 0 ? std::chrono::nanoseconds(90min)
                        : std::max<std::chrono::nanoseconds>(std::chrono::milliseconds(durationMS) + 1h, 90min);
    options.AdaptiveBuffer = true;
    options.MediaDurationMS = durationMS;
    options.MinimumPrebufferBytes = required;
    auto opened = startPlaybackLocked(ctx, id, options);
    if (!opened.ok()) return opened.error();
    session = std::move(*opened);
    // Set under the same lock that opened the session, so a stop arriving as soon as mu is
    // released can find the session and end it.
    playbackSessions->externalPlaybackPreparingToken = session.Token;
  }

  const auto prebufferStarted = std::chrono::steady_clock::now();
  diagnostic("Playback", "VlcPrebufferStarted",
             {{"assetId", id},
              {"totalBytes", plain},
              {"requiredBytes", required},
              {"requestedUnixMs", requestedUnixMs},
              {"prebufferStartedUnixMs", clock->NowUnixMilli()}});
  // A reference of its own keeps the manager alive while the buffer fills without mu.
  std::shared_ptr<playback::Manager> loopback = manager;
  // Runs with mu released, because filling the buffer can take a while and a stop or a newer
  // request must be able to get in.
  prebufferResult prepared = prepareVLCPrebuffer(
      ctx, [&loopback](const base::Context& c, const std::string& t) { return loopback->Warm(c, t); },
      session.Token, static_cast<std::int64_t>(plain));
  const auto prepareTook = std::chrono::steady_clock::now() - prebufferStarted;
  const std::int64_t prepareMs = std::chrono::duration_cast<std::chrono::milliseconds>(prepareTook).count();
  const std::int64_t rate = decryptRate(prepared.snapshot.SourceBytes, prepareTook);
  if (prepared.err) {
    {
      base::MutexLock held(mu);
      // If the token is no longer this one, a stop or a newer request has already ended this
      // session, and the token now stored must be left alone.
      if (playbackSessions->externalPlaybackPreparingToken == session.Token) {
        playbackSessions->externalPlaybackPreparingToken.clear();
        stopPlaybackLocked(session.Token);
      }
    }
    diagnostic("Playback", "VlcPrebufferFailed",
               {{"assetId", id},
                {"totalBytes", plain},
                {"sourceStorageBytes", stored},
                {"requiredBytes", required},
                {"availableDecryptedBytes", prepared.available},
                {"prepareMs", prepareMs},
                {"errorCategory", errorCategory(prepared.err)}});
    return localisation::Wrapf("errors.player.secure_playback_preparation_w", "secure playback preparation: %w",
                               prepared.err);
  }
  // With 50,000,000 of 200,000,000 bytes available this gives 25.
  const double percentage = static_cast<double>(prepared.available) * 100.0 / static_cast<double>(plain);
  diagnostic("Playback", "VlcPrebufferThresholdReached",
             {{"assetId", id},
              {"totalBytes", plain},
              {"requiredBytes", required},
              {"availableDecryptedBytes", prepared.available},
              {"percentageReady", percentage},
              {"elapsedMs", millisSince(started)},
              {"thresholdReachedUnixMs", clock->NowUnixMilli()}});
  diagnostic("Playback", "AdaptiveBufferPrepared",
             {{"assetId", id},
              {"totalBytes", plain},
              {"sourceStorageBytes", stored},
              {"durationMs", durationMS},
              {"preparedBytes", prepared.snapshot.SourceBytes},
              {"cachedBytes", prepared.snapshot.CachedBytes},
              {"prepareMs", prepareMs},
              {"decryptBytesPerSecond", rate}});
  // Called, when set, between the filled buffer and the final checks and without mu, so a stop
  // made from inside it is noticed below.
  if (externalPrebufferSeam) externalPrebufferSeam();

  // Held until the function returns. No stop can slip in between the launch and the recording of
  // the player, which would leave a running player that nothing refers to.
  base::MutexLock held(mu);
  playbackSessionState& ps = *playbackSessions;
  const bool stillPreparing = ps.externalPlaybackPreparingToken == session.Token;
  // The profile may have been locked, the preparation stopped or replaced, the session ended or
  // the request cancelled while mu was free. The session is closed here only if it is still this
  // request's.
  if (!catalogue || !stillPreparing || !manager->Check(session.Token).ok() || ctx.Err()) {
    if (stillPreparing) {
      ps.externalPlaybackPreparingToken.clear();
      stopPlaybackLocked(session.Token);
    }
    // Cancellation is reported ahead of the other reasons, which share the one profile-locked
    // error.
    if (base::Error e = ctx.Err()) return e;
    return ErrProfileLocked;
  }
  auto launched = secureProvider->Launch(ctx, session.URL, validated);
  if (!launched.ok()) {
    ps.externalPlaybackPreparingToken.clear();
    stopPlaybackLocked(session.Token);
    diagnostic("Playback", "VlcLaunchFailed",
               {{"assetId", id},
                {"totalBytes", plain},
                {"requiredBytes", required},
                {"availableDecryptedBytes", prepared.available},
                {"gateSatisfied", true},
                {"errorCategory", errorCategory(launched.error())}});
    return ErrNoSecureProvider;
  }
  // The request was cancelled while the player was starting. No record exists yet for
  // stopExternalPlaybackLocked to find, so the session and the process are both ended by hand.
  if (base::Error e = ctx.Err()) {
    ps.externalPlaybackPreparingToken.clear();
    stopPlaybackLocked(session.Token);
    stopPlayer(**launched);
    diagnostic("Playback", "VlcLaunchCancelled",
               {{"assetId", id},
                {"totalBytes", plain},
                {"requiredBytes", required},
                {"availableDecryptedBytes", prepared.available},
                {"gateSatisfied", true}});
    return e;
  }
  session.Route = std::string(kRouteSecureExternal);
  session.External = true;
  session.Provider = descriptor.Name;
  ps.externalPlaybackPreparingToken.clear();
  // Shared between the service state and the observer thread. The observer compares the pointer to
  // tell whether its player is still the current one, so each launch needs a new record.
  auto record = std::make_shared<externalPlaybackRecord>();
  record->assetID = id;
  record->token = session.Token;
  record->process = *launched;
  record->providerName = descriptor.Name;
  ps.externalPlayback = record;
  diagnostic("Playback", "VlcLaunch",
             {{"assetId", id},
              {"totalBytes", plain},
              {"requiredBytes", required},
              {"availableDecryptedBytes", prepared.available},
              {"percentageReady", percentage},
              {"gateSatisfied", prepared.available >= required},
              {"startPositionMs", validated},
              {"launchedUnixMs", clock->NowUnixMilli()},
              {"elapsedMs", millisSince(started)}});
  diagnostic("Playback", "SecureProviderStarted",
             {{"assetId", id},
              {"provider", descriptor.ID},
              {"providerVersion", descriptor.Version},
              {"privacyFlagsApplied", descriptor.PrivacyFlagsApplied},
              {"lifecycleFlagsApplied", descriptor.LifecycleFlagsApplied},
              {"idleTimeoutSeconds", std::chrono::duration_cast<std::chrono::seconds>(options.IdleTimeout).count()},
              {"absoluteTimeoutSeconds",
               std::chrono::duration_cast<std::chrono::seconds>(options.AbsoluteTimeout).count()},
              {"totalBytes", plain},
              {"sourceStorageBytes", stored},
              {"initialPreparedBytes", prepared.snapshot.SourceBytes},
              {"prepareMs", prepareMs},
              {"decryptBytesPerSecond", rate}});
  // Started after the record is published and while mu is still held. A player that exits at once
  // has its end handled only after this call has released mu, with the record in place.
  startExternalObserver(record);
  return session;
}

// Ends a session in preparation, a running player, or both; with neither it does nothing. The
// caller holds mu.
void Service::stopExternalPlaybackLocked(const std::string& reason) {
  playbackSessionState& ps = *playbackSessions;
  if (!ps.externalPlaybackPreparingToken.empty()) {
    // Copied before the member is cleared, since the stop below still needs the token.
    const std::string token = ps.externalPlaybackPreparingToken;
    ps.externalPlaybackPreparingToken.clear();
    stopPlaybackLocked(token);
    diagnostic("Playback", "SecureProviderPreparationStopped", {{"reason", reason}});
  }
  // The record is taken out of the shared state before the player is stopped. When the observer
  // sees the exit it finds that its record is no longer current and sends no event, so a
  // deliberate stop is not reported as the player closing early.
  if (std::shared_ptr<externalPlaybackRecord> running = std::move(ps.externalPlayback)) {
    ps.externalPlayback.reset();
    stopPlaybackLocked(running->token);
    if (running->process) stopPlayer(*running->process);
    diagnostic("Playback", "SecureProviderStopped",
               {{"assetId", running->assetID}, {"provider", running->providerName}, {"reason", reason}});
  }
}

void Service::StopSecureExternalPlayback(const std::string& reason) {
  base::MutexLock held(mu);
  // Any reason other than "Skip" is logged as "Stop", which keeps arbitrary caller text out of the
  // diagnostics.
  stopExternalPlaybackLocked(reason == "Skip" ? "Skip" : "Stop");
}

// Replaces the single observer; an empty function turns events off. The callback is copied under
// mu and called after mu is released, so it may call back into the service, and an event already
// on its way can still reach the previous observer.
void Service::SetExternalPlaybackObserver(std::function<void(const ExternalPlaybackEvent&)> observer) {
  base::MutexLock held(mu);
  playbackSessions->externalPlaybackObserver = std::move(observer);
}

// Called with mu held, so the lock order is mu first and externalObserverMu second. Nothing here
// may wait for an observer that still needs mu, which is why only finished ones are joined.
void Service::startExternalObserver(std::shared_ptr<externalPlaybackRecord> record) {
  base::MutexLock held(externalObserverMu);
  // Observers that have ended are joined here: each sets its flag as its
  // last step, after its last use of mu.
  std::erase_if(externalObservers, [](externalObserver& o) {
    if (!o.done->load()) return false;
    o.thread.join();
    return true;
  });
  // Shared by the list entry and the thread, so the flag stays valid when the vector moves its
  // entries.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread uses the service through a plain this, so joinExternalObservers has to run before
  // the service's members go away.
  externalObservers.push_back(
      {std::jthread([this, record = std::move(record), done](std::stop_token stop) {
         observeExternalPlayback(record, stop);
         done->store(true);
       }),
       done});
}

// Asks each remaining observer to stop and waits for it. The caller must not hold mu, because an
// observer may need it to finish.
void Service::joinExternalObservers() {
  std::vector<externalObserver> observers;
  {
    base::MutexLock held(externalObserverMu);
    // The list is emptied under the lock but joined outside it: an observer's callback may start
    // another playback, which takes externalObserverMu and would otherwise deadlock with the join.
    observers.swap(externalObservers);
  }
  for (externalObserver& o : observers) {
    o.thread.request_stop();
    if (o.thread.joinable()) o.thread.join();
  }
}

namespace {

// The one-slot queue of the player's exit: the waiter never blocks on it.
struct exitSlot {
  // Guards result, which the waiter writes once and the observer loop reads.
  std::mutex mu;
  // The _any variant is needed for the wait that takes a stop token.
  std::condition_variable_any changed;
  std::optional<base::Status> result;
};

}  // namespace

// Runs on its own thread for the life of one player and ends in one of three ways: the player
// exits, shutdown is requested, or the session is no longer valid. A second thread sits in the
// blocking Wait and hands over the exit status. Being a jthread it is joined on return, so each
// way out depends on the process ending.
void Service::observeExternalPlayback(const std::shared_ptr<externalPlaybackRecord>& record, std::stop_token stop) {
  auto slot = std::make_shared<exitSlot>();
  std::jthread waiter([process = record->process, slot] {
    // A record without a process yields an error at once, which is then handled as a failed exit.
    base::Status exit = process ? process->Wait() : base::Status(provider::ErrSecureProviderExecutableInvalid);
    std::lock_guard lock(slot->mu);
    slot->result = std::move(exit);
    slot->changed.notify_all();
  });
  for (std::uint64_t tick = 1;; ++tick) {
    std::optional<base::Status> exit;
    {
      std::unique_lock lock(slot->mu);
      // Wakes on the player's exit, on a stop request or after one tick. The predicate makes an
      // exit that came before the wait count as well, so no notification is lost.
      slot->changed.wait_for(lock, stop, externalObserverTick, [&] { return slot->result.has_value(); });
      exit = slot->result;
    }
    if (exit) {
      // The exit is tested first, so a player that ended by itself is still reported when its
      // session expires or a shutdown begins in the same tick.
      finishExternalPlayback(record, *exit);
      return;
    }
    if (stop.stop_requested()) {
      // Shutting down: the player goes too, so the waiter can end.
      if (record->process) stopPlayer(*record->process);
      return;
    }
    // Also fails after a deliberate stop, but the record is then no longer current and
    // expireExternalPlayback returns without an event.
    if (!manager->Check(record->token).ok()) {
      expireExternalPlayback(record);
      return;
    }
    // Logs the buffer on each fifth tick only, to keep the diagnostics short.
    if (tick % 5 == 0) {
      auto progress = manager->Progress(record->token);
      // The first byte not yet served: a served end of 999 asks about offset 1000, and -1, meaning
      // nothing served, gives 0.
      const std::int64_t from = progress.ok() ? std::max<std::int64_t>(progress->MaxServedEnd + 1, 0) : 0;
      if (auto buffer = manager->Buffer(record->token, from, 1); buffer.ok()) {
        diagnostic("Playback", "AdaptiveBufferState",
                   {{"assetId", record->assetID},
                    {"servedEnd", progress.ok() ? progress->MaxServedEnd : -1},
                    {"totalSize", progress.ok() ? progress->Size : 0},
                    {"cachedBytes", buffer->CachedBytes},
                    {"readyAheadBytes", buffer->ReadyAheadBytes},
                    {"sourceBytes", buffer->SourceBytes},
                    {"cacheHits", buffer->CacheHits},
                    {"demandMisses", buffer->DemandMisses},
                    {"prefetchPages", buffer->PrefetchPages}});
      }
    }
  }
}

// Infers from the bytes served whether the item was played to its end, closes the session and
// tells the observer. The player reports no position of its own here, so completion is a
// conclusion drawn from its reads and its exit status.
void Service::finishExternalPlayback(const std::shared_ptr<externalPlaybackRecord>& record, const base::Status& exit) {
  ExternalPlaybackEvent event;
  ExternalPlaybackObserver observer;
  // The player may have read its last response whole and exited before the
  // server recorded that response: the progress is read once the responses
  // it was sent have ended (a handler ends soon after its client is gone).
  playback::ProgressSnapshot progress;
  // Done without mu, since it may wait up to 5 seconds, and before the session is stopped below.
  if (auto got = manager->SettledProgress(record->token, std::chrono::seconds(5)); got.ok()) progress = *got;
  {
    base::MutexLock held(mu);
    playbackSessionState& ps = *playbackSessions;
    // A stop or a replacement has already dealt with this player, so there is nothing left to
    // close or report.
    if (ps.externalPlayback != record) return;
    // The last 2 percent may remain unread, and at least one byte. For 1,000,000 bytes the
    // tolerance is 20,000, so serving up to offset 979,999 is enough; for 40 bytes the division
    // gives 0 and the minimum of 1 applies.
    const std::int64_t tolerance = std::max<std::int64_t>(2 * progress.Size / 100, 1);
    // Reaching the end is not enough by itself: the exit must be normal and at least two reads
    // must have counted as progress, so one read near the end does not pass for playback.
    const bool completed = exit.ok() && progress.Size >= 1 && progress.ProgressReads >= 2 &&
                           progress.MaxServedEnd >= 0 && progress.MaxServedEnd + 1 >= progress.Size - tolerance;
    ps.externalPlayback.reset();
    stopPlaybackLocked(record->token);
    diagnostic("Playback", "CompletionInference",
               {{"assetId", record->assetID},
                {"provider", record->providerName},
                {"result", completed},
                {"progressReads", progress.ProgressReads},
                {"maxServedEnd", progress.MaxServedEnd},
                {"totalSize", progress.Size},
                {"processExitCategory", exit.ok() ? "Normal" : "EarlyOrFailed"}});
    observer = ps.externalPlaybackObserver;
    event.AssetID = record->assetID;
    event.CompletionInferred = completed;
    if (completed) {
      event.Reason = "CompletionInference";
      event.Message = "Playback reached the final media window and the provider exited normally.";
    } else {
      event.Reason = "ProviderClosedEarly";
      event.Message = "Secure playback stopped. The current item will not advance.";
    }
  }
  // Called after mu is released, so the observer can start the next item from here without
  // deadlocking.
  if (observer) observer(event);
}

// Handles a session that ended while its player was still running. Unlike finishExternalPlayback
// it draws no conclusion about completion; it closes the session, stops the player and reports a
// timeout.
void Service::expireExternalPlayback(const std::shared_ptr<externalPlaybackRecord>& record) {
  ExternalPlaybackObserver observer;
  {
    base::MutexLock held(mu);
    playbackSessionState& ps = *playbackSessions;
    if (ps.externalPlayback != record) return;
    ps.externalPlayback.reset();
    stopPlaybackLocked(record->token);
    diagnostic("Playback", "SecureProviderTimedOut",
               {{"assetId", record->assetID}, {"provider", record->providerName}, {"reason", "IdleOrAbsoluteExpiry"}});
    observer = ps.externalPlaybackObserver;
  }
  // The player is stopped outside mu, because that can take seconds, and before the event, so an
  // observer that starts playback again does not overlap with the old player. It happens even when
  // no observer is set, since the waiter thread needs the process to end.
  if (record->process) stopPlayer(*record->process);
  if (!observer) return;
  ExternalPlaybackEvent event;
  event.AssetID = record->assetID;
  event.Reason = "TimedOut";
  event.Message = "The secure playback session timed out and can be started again.";
  localisation::Message identity;
  identity.Key = "player.status_message.the_secure_playback_session_timed_out_and_can_be_started";
  event.MessageIdentity = identity;
  observer(event);
}

}  // namespace zelvane::library
