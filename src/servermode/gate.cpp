// The request gate and the route table of the LAN API. Routing is a fixed
// walk of plain string tests: their order is part of the behaviour (a more
// specific row must come before the catch-all media row).
#include <exception>

#include "servermode/api.h"
#include "servermode/controller.h"

namespace zelvane::servermode {

namespace {

// Tells the gate whether anything of the answer has gone out, so that a
// handler that throws is answered only while that can still be done.
class gateWriter final : public ResponseWriter {
public:
  explicit gateWriter(ResponseWriter& inner) : inner_(inner) {}
  httpserver::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    started_ = true;
    inner_.WriteHeader(status);
  }
  base::IOResult Write(base::ByteView data) override {
    started_ = true;
    return inner_.Write(data);
  }
  void SetStallCheck(std::function<bool()> keepWaiting) override { inner_.SetStallCheck(std::move(keepWaiting)); }
  void Abort() override { inner_.Abort(); }
  bool started() const { return started_; }

private:
  ResponseWriter& inner_;
  bool started_ = false;
};

bool getOrHead(const std::string& m) { return m == "GET" || m == "HEAD"; }

}  // namespace

httpserver::Options Controller::ServerOptions() {
  httpserver::Options o;
  o.HeaderTimeout = std::chrono::seconds(5);
  o.ReadTimeout = std::chrono::seconds(15);
  o.IdleTimeout = std::chrono::seconds(45);
  o.MaxHeaderBytes = 16384;
  // The handlers answer an oversized body themselves (400, after the gate).
  o.MaxBodyBytes = kMaxJSONBody;
  o.PassOversizedBodies = true;
  o.AddDate = true;
  o.WipeRequests = true;
  // TVs hold their plain streams for as long as they play; those handlers
  // come from a pool of their own, so phones' sign-ins and browsing never
  // wait behind them. Up to 32 casts, a few connections each.
  o.MaxPlainWorkers = 128;
  // Players hold their TLS streams while paused and TVs long-poll for
  // commands: once those take every API handler, the rest (sign-ins,
  // browsing) run on a reserve those never get.
  o.ReservedShortWorkers = 16;
  o.LongRequest = [](const httpserver::Request& r) {
    return isPlaybackStreamPath(r.Path) || r.Path == "/api/v1/cast/commands";
  };
  return o;
}

void Controller::ServeHTTP(ResponseWriter& inner, const Request& r) {
  gateWriter w(inner);
  try {
    serve(w, r);
  } catch (...) {
    if (w.started()) {
      // Part of an answer is out: the client sees it broken, never whole.
      w.Abort();
      return;
    }
    if (r.Connection.TLS) {
      w.Header().Clear();
      setSecurityHeaders(w.Header());
      writeAPIError(w, 500);
    } else {
      writeCastNotFound(w);
    }
  }
}

void Controller::serve(ResponseWriter& w, const Request& r) {
  const auto snap = runningSnapshot();
  const std::uint64_t epoch = snap->Epoch;
  if (!r.Connection.TLS) {
    // The plain side serves the cast streams alone; everything else, and
    // every refusal, is the bare 404.
    if (!snap->Running || !r.Connection.Remote.Port || !r.Path.starts_with("/cast/")) return writeCastNotFound(w);
    return handleCastStream(w, r, epoch, r.Connection.Remote);
  }
  setSecurityHeaders(w.Header());
  if (!snap->Running || !allowedPeer(r.Connection.Remote, r.Connection.Local) ||
      !validRequestHost(r, r.Connection.Local, snap->Port, hostName_)) {
    return writeAPIError(w, 503);
  }
  const std::string& m = r.Method;
  const std::string& p = r.Path;
  if (m == "POST" && p == "/api/v1/auth/login") return handleLogin(w, r, epoch);
  if (authority_ == nullptr || !authority_->IsUnlocked(epoch)) return writeLocked(w);

  if (m == "GET" && p == "/api/v1/public/server") return handlePublic(w, r, epoch);
  if (m == "POST" && p == "/api/v1/auth/pairing") return handlePairingStart(w, r, epoch);
  if (m == "POST" && p == "/api/v1/auth/pairing/status") return handlePairingPoll(w, r, epoch);
  if (m == "POST" && p == "/api/v1/auth/refresh") return handleReconnect(w, r, epoch);
  if (m == "POST" && p == "/api/v1/auth/pin-recovery") return handlePinRecovery(w, r, epoch);
  if (m == "POST" && p == "/api/v1/auth/logout") return handleLogout(w, r, epoch);
  if (m == "GET" && p == "/api/v1/auth/session") return handleSession(w, r, epoch);
  // The Shared Vault ceremony authenticates itself by its transcript and
  // proofs: no session.
  if ((m == "GET" && p == "/api/v1/vault/offer") ||
      (m == "POST" && (p == "/api/v1/vault/bind" || p == "/api/v1/vault/confirm" || p == "/api/v1/vault/status" ||
                       p == "/api/v1/vault/complete" || p == "/api/v1/vault/authenticate" ||
                       p == "/api/v1/vault/merge"))) {
    return handleVault(w, r, epoch);
  }
  if (m == "GET" && p == "/api/v1/server") return handleServer(w, r, epoch);
  if (m == "GET" && p == "/api/v1/library") return handleLibrary(w, r, epoch);
  if (m == "GET" && p == "/api/v1/media") return handleCatalogue(w, r, epoch);
  if (m == "GET" && p == "/api/v1/folders") return handleLogicalFolders(w, r, epoch);
  if (m == "GET" && p == "/api/v1/playlists") return handlePlaylists(w, r, epoch);
  if (m == "PATCH" && mediaRatingID(p)) return handleRating(w, r, epoch);
  if (getOrHead(m) && mediaThumbnailPath(p)) return handleThumbnail(w, r, epoch);
  if (m == "POST" && mediaThumbnailRebuildPath(p)) return handleThumbnailRebuild(w, r, epoch);
  if (getOrHead(m) && mediaImageContentPath(p)) return handleImageContent(w, r, epoch);
  if (parseSavedMomentsPath(p)) return handleSavedMoments(w, r, epoch);
  if (m == "POST" && playbackHistoryID(p, "/playback/start")) return handlePlaybackHistoryStart(w, r, epoch);
  if (m == "POST" && playbackHistoryID(p, "/playback/checkpoint")) {
    return handlePlaybackHistoryCheckpoint(w, r, epoch);
  }
  if (m == "GET" && mediaSubtitlesPath(p)) return handleSubtitleTracks(w, r, epoch);
  if (m == "GET" && p.starts_with("/api/v1/media/")) return handleMedia(w, r, epoch);
  if (m == "POST" && p == "/api/v1/playback-sessions") return handleCreatePlayback(w, r, epoch);
  if (m == "DELETE" && isPlaybackStopPath(p)) return handleStopPlayback(w, r, epoch);
  if (m == "POST" && isPlaybackHeartbeatPath(p)) return handlePlaybackHeartbeat(w, r, epoch);
  if (getOrHead(m) && isPlaybackStreamPath(p)) return handleStream(w, r, epoch);
  if (getOrHead(m) && playbackSubtitlePath(p)) return handleSubtitleContent(w, r, epoch);
  if (m == "GET" && p == "/api/v1/cast/settings") return handleCastSettings(w, r, epoch);
  if (m == "POST" && p == "/api/v1/cast/settings") return handleUpdateCastSettings(w, r, epoch);
  if (m == "POST" && p == "/api/v1/cast/sessions") return handleCreateCast(w, r, epoch);
  if (m == "GET" && p == "/api/v1/cast/sessions") return handleListCastSessions(w, r, epoch);
  if (m == "DELETE" && isCastSessionPath(p)) return handleStopCast(w, r, epoch);
  if (m == "GET" && p == "/api/v1/cast/receivers") return handleCastReceivers(w, r, epoch);
  if (m == "POST" && p == "/api/v1/cast/play") return handleSendCastCommand(w, r, epoch);
  if (m == "GET" && p == "/api/v1/cast/commands") return handleWaitCastCommand(w, r, epoch);

  if (p.compare(0, 7, "/api/v1") == 0) {
    const std::string allow = allowedMethods(p);
    if (allow.empty()) return writeAPIError(w, 404);
    w.Header().Set("Allow", allow);
    return writeAPIError(w, 405);
  }
  handleBrowserAsset(w, r);
}

void Controller::handleWaiting(ResponseWriter& w, const Request& r, std::uint64_t epoch, char auth) {
  if (auth == 'S' || auth == 'M') {
    if (!authenticateRequest(w, r, epoch, auth == 'M')) return;
  }
  writeAPIError(w, 404);
}

}  // namespace zelvane::servermode
