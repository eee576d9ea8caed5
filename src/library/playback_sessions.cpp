#include <condition_variable>

#include "library/service.h"
#include "playback/manager.h"

namespace zelvane::library {

void Service::closeSessionLocked(const std::string& token) {
  auto found = sessions.find(token);
  if (found != sessions.end()) {
    for (auto it = compatibilityJobs.begin(); it != compatibilityJobs.end();) {
      it = (it->second && it->second->token == token) ? compatibilityJobs.erase(it) : std::next(it);
    }
    for (auto& c : found->second) {
      if (c) (void)c->Close();
    }
    sessions.erase(found);
  }
  sessionAssets.erase(token);
  subtitleParents.erase(token);
  thumbnailTokens.erase(token);
  thumbnailExtractionTokens.erase(token);
  compatibleStreams.erase(token);
}

void Service::sweepGoneSessions() {
  std::unique_lock held(mu, std::try_to_lock);
  if (!held.owns_lock() || sessions.empty()) return;
  std::vector<std::string> tokens;
  tokens.reserve(sessions.size());
  for (const auto& [token, closers] : sessions) tokens.push_back(token);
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
      wake.wait_for(wait, stop, sweepInterval, [] { return false; });
      if (stop.stop_requested()) break;
      sweepGoneSessions();
    }
  });
}

}  // namespace zelvane::library
