#include "remoteclient/bridge.h"

#include "base/bytes.h"
#include "base/random.h"
#include "playback/peer_owner.h"
#include "rangehttp/copy.h"
#include "rangehttp/headers.h"
#include "remoteclient/errors.h"

namespace zelvane::remoteclient {

namespace {

constexpr std::string_view kPrefix = "/remote/";

void notFound(httpserver::ResponseWriter& w) { httpserver::ReplyError(w, "404 page not found", 404); }

std::string streamPath(std::string_view playbackID) {
  return "/api/v1/playback-sessions/" + std::string(playbackID) + "/stream";
}

// The server's handler, forwarding to the bridge, which outlives the
// server (the bridge destroys it first).
class forward final : public httpserver::Handler {
public:
  explicit forward(Bridge* b) : b_(b) {}
  void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) override { b_->ServeHTTP(w, r); }

private:
  Bridge* b_;
};

}  // namespace

Bridge::Bridge(std::shared_ptr<HTTPClient> client, std::string baseURL, TokenFunc token, FatalFunc onFatal,
               BridgeOptions options)
    : client_(std::move(client)), baseURL_(std::move(baseURL)), authorityToken_(std::move(token)),
      onFatal_(std::move(onFatal)), options_(std::move(options)) {}

Bridge::~Bridge() { (void)Close(base::Context()); }

base::Status Bridge::Start() {
  base::MutexLock lock(mu);
  if (server_) return {};
  if (!client_ || !authorityToken_ || baseURL_.rfind("https://", 0) != 0) return ErrRemoteServerUnavailable;
  auto listener = httpserver::Listener::Listen("127.0.0.1", 0);
  if (!listener.ok()) return listener.error();
  httpserver::Options o;
  o.HeaderTimeout = std::chrono::seconds(5);
  o.IdleTimeout = std::chrono::seconds(30);
  o.ReadTimeout = std::chrono::milliseconds(0);
  o.MaxHeaderBytes = 16384;
  o.MaxBodyBytes = 0;
  o.MaxWorkers = 32;
  o.AcceptConnection = options_.AcceptConnection
                           ? options_.AcceptConnection
                           : [](const httpserver::ConnectionInfo& c) { return playback::ClientIsOwnUser(c); };
  const std::string address = (*listener)->Address().Text();
  auto server = std::make_unique<httpserver::Server>(std::make_shared<forward>(this), o);
  if (auto err = server->Serve(std::move(*listener)).error()) return err;
  server_ = std::move(server);
  listenAddress_ = address;
  return {};
}

base::Status Bridge::Reserve() {
  base::MutexLock lock(mu);
  if (!server_ || sessions_.size() + reserved_ >= kMaxBridgeSessions) return ErrRemoteServerUnavailable;
  ++reserved_;
  return {};
}

void Bridge::Unreserve() {
  base::MutexLock lock(mu);
  if (reserved_ > 0) --reserved_;
}

base::Result<std::string> Bridge::Create(std::string_view playbackID, std::string_view upstream, bool reserved) {
  if (playbackID.size() != 64 || upstream != streamPath(playbackID)) {
    if (reserved) Unreserve();
    return ErrRemoteServerUnavailable;
  }
  base::SecretBuffer raw(32);
  if (auto err = base::ReadRandom(nullptr, raw.span()).error()) {
    if (reserved) Unreserve();
    return err;
  }
  bridgeSession s;
  s.playbackID = std::string(playbackID);
  s.token = base::HexEncode(raw.view());
  s.upstream = std::string(upstream);
  std::tie(s.ctx, s.cancel) = base::WithCancel(base::Context());
  base::MutexLock lock(mu);
  if (reserved && reserved_ > 0) --reserved_;
  if (!server_) {
    s.cancel();
    return ErrRemoteServerUnavailable;
  }
  if (auto it = sessions_.find(s.playbackID); it != sessions_.end()) {
    it->second.cancel();
    sessions_.erase(it);
  }
  if (sessions_.size() + reserved_ >= kMaxBridgeSessions) {
    s.cancel();
    return ErrRemoteServerUnavailable;
  }
  std::string url = "http://" + listenAddress_ + std::string(kPrefix) + s.token;
  sessions_.emplace(s.playbackID, std::move(s));
  return url;
}

void Bridge::Stop(std::string_view playbackID) {
  base::MutexLock lock(mu);
  if (auto it = sessions_.find(std::string(playbackID)); it != sessions_.end()) {
    it->second.cancel();
    sessions_.erase(it);
  }
}

std::size_t Bridge::sessionCount() {
  base::MutexLock lock(mu);
  return sessions_.size();
}

void Bridge::ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  rangehttp::SetPrivateHeaders(w.Header());
  if (r.Method != "GET" && r.Method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    notFound(w);
    return;
  }
  std::string_view rest = r.Path;
  if (rest.substr(0, kPrefix.size()) == kPrefix) rest.remove_prefix(kPrefix.size());
  if (rest.size() != 64 || rest.find('/') != std::string_view::npos) {
    notFound(w);
    return;
  }
  std::optional<bridgeSession> found;
  {
    base::MutexLock lock(mu);
    // Only the Host the URL names: a page elsewhere that reaches the port
    // by another name (DNS rebinding) gets nothing.
    if (listenAddress_.empty() || r.Host != listenAddress_) {
      notFound(w);
      return;
    }
    // Every token is compared over its whole length, so the time taken
    // tells nothing of how close a guess came.
    for (const auto& [id, s] : sessions_) {
      if (base::ConstantTimeEqual(base::AsBytes(s.token), base::AsBytes(rest))) found = s;
    }
  }
  if (!found || found->ctx.Done()) {
    notFound(w);
    return;
  }
  base::SecretBuffer token = authorityToken_();
  if (token.size() != 64) {
    notFound(w);
    return;
  }
  HTTPRequest up;
  up.Method = r.Method;
  up.URL = baseURL_ + found->upstream;
  std::string bearer = "Bearer " + std::string(base::AsString(token.view()));
  up.Header.emplace_back("Authorization", std::move(bearer));
  if (const std::string range = r.Header.Get("Range"); !range.empty()) up.Header.emplace_back("Range", range);
  // A refused or failed relay tells the owner only once its player has
  // the whole answer: the clearing that follows cancels this session, and
  // with it this relay's read of the refusal's body, which would cut the
  // player off before the head was sent.
  struct tellOwnerAtEnd {
    const FatalFunc& onFatal;
    bool fatal = false;
    ~tellOwnerAtEnd() {
      if (fatal && onFatal) onFatal();
    }
  } tell{onFatal_};
  // The relay lives while the player's request and the session both do.
  auto sent = client_->Do({r.Context, found->ctx}, up);
  base::Wipe(up.Header.front().second);
  if (!sent.ok()) {
    tell.fatal = true;
    notFound(w);
    return;
  }
  std::unique_ptr<HTTPResponse> res = std::move(*sent);
  const int status = res->Status();
  tell.fatal = status == 401 || status == 403 || status >= 500;
  for (const char* name : {"Accept-Ranges", "Content-Length", "Content-Range", "Content-Type"}) {
    if (std::string v = res->Header(name); !v.empty()) w.Header().Set(name, v);
  }
  // A paused player may hold its stream as long as the session lives; a
  // refusal, which holds back the clearing, gets the usual write limit.
  if (!tell.fatal) w.SetStallCheck([ctx = found->ctx] { return !ctx.Done(); });
  w.WriteHeader(status);
  if (r.Method == "GET") {
    auto copied = rangehttp::CopyReader(&w, res.get());
    if (copied.err) w.Abort();
  }
}

base::Status Bridge::Close(const base::Context& ctx) {
  std::unique_ptr<httpserver::Server> server;
  {
    base::MutexLock lock(mu);
    server = std::move(server_);
    listenAddress_.clear();
    for (auto& [id, s] : sessions_) s.cancel();
    sessions_.clear();
    reserved_ = 0;
  }
  if (!server) return {};
  base::Error err = server->Shutdown(ctx).error();
  server.reset();
  if (err && !base::Is(err, base::ErrCanceled)) return err;
  return {};
}

}  // namespace zelvane::remoteclient
