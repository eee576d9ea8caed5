/*
 * Closes playback sessions and sweeps away those whose player has gone. A background thread wakes
 * at each interval, asks the manager which open tokens are gone, and stops and closes them. The
 * session tables are shared state guarded by mu.
 */
#include <condition_variable>

#include "library/playback_sessions.h"
#include "library/service.h"
#include "playback/manager.h"

namespace zelvane::library {

// The caller must hold mu. An unknown token is no error: the side tables are still cleared of it.
void Service::closeSessionLocked(const std::string& tokenRef) {
  const std::string token = tokenRef;  // the caller's string may be a key erased here
  playbackSessionState& ps = *playbackSessions;
  auto found = ps.sessions.find(token);
  if (found != ps.sessions.end()) {
    for (auto it = ps.compatibilityJobs.begin(); it != ps.compatibilityJobs.end();) {
      it = (it->second && it->second->token == token) ? ps.compatibilityJobs.erase(it) : std::next(it);
    }
    for (auto& c : found->second) {
      if (c) (void)c->Close();
    }
    ps.sessions.erase(found);
  }
  ps.sessionAssets.erase(token);
  ps.sessionSources.erase(token);
  ps.subtitleParents.erase(token);
  ps.thumbnailTokens.erase(token);
  ps.thumbnailExtractionTokens.erase(token);
  ps.compatibleStreams.erase(token);
  ps.finalisedTokens.erase(token);
}

void Service::sweepGoneSessions() {
  base::MutexLock held(mu, base::kDeferLock);
  // If mu is busy, this round is skipped rather than waited for; the next interval tries again.
  if (!held.TryLock() || playbackSessions->sessions.empty()) return;
  std::vector<std::string> tokens;
  tokens.reserve(playbackSessions->sessions.size());
  for (const auto& [token, closers] : playbackSessions->sessions) {
    // Finalised tokens are left out, so the sweep does not close them.
    if (!playbackSessions->finalisedTokens.contains(token)) tokens.push_back(token);
  }
  // Stop first, then close: a reader still inside the session must not
  // meet a closed file before its token is refused.
  for (const std::string& token : manager->Gone(tokens)) {
    manager->Stop(token);
    closeSessionLocked(token);
  }
}

void Service::startSessionSweeper() {
  sessionSweeper = std::jthread([this](std::stop_token stop) {
    std::mutex waitMu;
    std::condition_variable_any wake;
    std::unique_lock wait(waitMu);
    while (!stop.stop_requested()) {
      // The predicate is always false, so the wait ends only at the interval or on a stop request.
      wake.wait_for(wait, stop, sweepInterval, [] { return false; });
      if (stop.stop_requested()) break;
      sweepGoneSessions();
    }
  });
}

}  // namespace zelvane::library
