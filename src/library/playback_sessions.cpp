#include <condition_variable>

#include "library/playback_sessions.h"
#include "cryptofile/reader.h"
#include "library/assets_open.h"
#include "library/service.h"
#include "playback/manager.h"
#include "playback/server.h"
#include "playback/source.h"

namespace zelvane::library {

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
  ps.subtitleParents.erase(token);
  ps.thumbnailTokens.erase(token);
  ps.thumbnailExtractionTokens.erase(token);
  ps.compatibleStreams.erase(token);
}

void Service::sweepGoneSessions() {
  base::MutexLock held(mu, base::kDeferLock);
  if (!held.TryLock() || playbackSessions->sessions.empty()) return;
  std::vector<std::string> tokens;
  tokens.reserve(playbackSessions->sessions.size());
  for (const auto& [token, closers] : playbackSessions->sessions) tokens.push_back(token);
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

base::Result<playback::MediaSource> Service::protectedMediaSourceLocked(const base::Context& ctx,
                                                                      std::string_view assetID) {
  auto opened = openAsset(ctx, assetID);
  if (!opened.ok()) return opened.error();
  auto header = opened->file->Header();
  if (!header.ok()) {
    (void)playback::CloseAll(opened->closers);
    return header.error();
  }
  playback::MediaSource source;
  source.Reader = opened->file;
  source.Size = static_cast<std::int64_t>(header->PlaintextSize);
  source.MimeType = opened->asset.Private.Facts.MIMEType;
  source.Closers = std::move(opened->closers);
  return source;
}

base::Result<playback::StartedSession> Service::startPlaybackSessionLocked(const base::Context& ctx,
                                                                          std::string_view assetID,
                                                                          const playback::SessionOptions& options) {
  if (!catalogue) return ErrProfileLocked;
  auto started = playback::StartSession(
      *manager, *server,
      [this](const base::Context& c, std::string_view id) {
        mu.AssertHeld();  // StartSession calls it before it returns
        return protectedMediaSourceLocked(c, id);
      },
      ctx,
      assetID, options);
  if (!started.ok()) return started.error();
  playbackSessions->sessions[started->Token] = started->Closers;
  playbackSessions->sessionAssets[started->Token] = std::string(assetID);
  return started;
}

}  // namespace zelvane::library
