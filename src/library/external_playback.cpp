// Secure external playback: one protected item played in the installed
// player over a loopback session whose read-ahead buffer holds the first
// part of the item before the player starts; the player is watched until
// it exits or the session expires.
#include "library/playback.h"
#include "library/playback_sessions.h"
#include "library/service.h"
#include "provider/provider.h"

namespace zelvane::library {

using namespace std::chrono_literals;

namespace {

// A player's stop gets a fresh bound of its own, whatever the caller's
// context says.
void stopPlayer(provider::Process& process) {
  auto [bounded, cancel] = base::WithTimeout(base::Context(), 4s);
  (void)process.Stop(bounded);
  cancel();
}

}  // namespace

void Service::stopExternalPlaybackLocked(const std::string& reason) {
  playbackSessionState& ps = *playbackSessions;
  if (!ps.externalPlaybackPreparingToken.empty()) {
    const std::string token = ps.externalPlaybackPreparingToken;
    ps.externalPlaybackPreparingToken.clear();
    stopPlaybackLocked(token);
    diagnostic("Playback", "SecureProviderPreparationStopped", {{"reason", reason}});
  }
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
  stopExternalPlaybackLocked(reason == "Skip" ? "Skip" : "Stop");
}

void Service::SetExternalPlaybackObserver(std::function<void(const ExternalPlaybackEvent&)> observer) {
  base::MutexLock held(mu);
  playbackSessions->externalPlaybackObserver = std::move(observer);
}

base::Result<PlaybackSession> Service::StartSecureExternalPlayback(const base::Context& ctx, std::string_view id,
                                                                   bool consent) {
  return StartSecureExternalPlaybackAt(ctx, id, consent, 0);
}

base::Result<PlaybackSession> Service::StartSecureExternalPlaybackAt(const base::Context&, std::string_view, bool,
                                                                     std::uint64_t) {
  return ErrNoSecureProvider;
}

}  // namespace zelvane::library
