/*
 * Signs in to a remote server with a password or a stored trust credential, then holds the tokens
 * that later catalogue, media and playback calls are made with. Those calls go through one request
 * routine, which adds the bearer token, maps failures to a small set of errors and, on failures
 * that end the connection, clears it. Clearing empties the tokens, cancels the shared lifetime and
 * closes the playback bridge; the lifetime is not renewed, so a cleared client stays disconnected.
 * The bridge is made at the first playback and asks for clearing through a separate thread,
 * because closing it waits for its relays.
 */
#include "remoteclient/client.h"

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/text.h"
#include "remoteclient/errors.h"
#include "remoteclient/probe.h"
#include "remoteclient/records.h"
#include "servermode/friendly_name.h"
#include "servermode/strict_json.h"

namespace zelvane::remoteclient {

namespace {

// JSON text written into a wiped buffer, for bodies that carry a password
// or a trust credential: never a DOM, never a long-lived string.
class secretJSON {
public:
  // The buffer has this size from the start and is not grown, so the capacity must bound the
  // finished text, escapes included.
  explicit secretJSON(std::size_t capacity) : buf_(capacity) {}
  void raw(std::string_view s) {
    for (char c : s) put(static_cast<std::uint8_t>(c));
  }
  void string(base::ByteView s) {
    static constexpr char kHex[] = "0123456789abcdef";
    put('"');
    for (std::uint8_t c : s) {
      if (c == '"' || c == '\\') {
        put('\\');
        put(c);
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        raw("\\u00");
        put(static_cast<std::uint8_t>(kHex[c >> 4]));
        put(static_cast<std::uint8_t>(kHex[c & 0xF]));
      } else {
        put(c);
      }
    }
    put('"');
  }
  void string(std::string_view s) { string(base::AsBytes(s)); }
  // Cuts the buffer to the bytes written and moves it out, so a writer is good for one text.
  base::SecretBuffer finish() {
    buf_.Shrink(n_);
    return std::move(buf_);
  }

private:
  void put(std::uint8_t c) {
    // n_ advances even when the byte finds no room, so n_ stays within the buffer only while the
    // caller's capacity was a true bound.
    if (n_ < buf_.size()) buf_[n_] = c;
    ++n_;
  }
  base::SecretBuffer buf_;
  std::size_t n_ = 0;
};

std::size_t escapedBound(std::size_t n) { return 6 * n + 2; }

base::SecretBuffer passwordLogin(base::ByteView password, std::string_view deviceID, std::string_view deviceName,
                                 bool remember) {
  // The 128 covers the fixed text: keys, punctuation, "desktop" and the longer "false" come to 79
  // bytes. A longer key or a new field must still fit in it.
  secretJSON j(escapedBound(password.size()) + escapedBound(deviceID.size()) + escapedBound(deviceName.size()) + 128);
  j.raw("{\"password\":");
  j.string(password);
  j.raw(",\"deviceId\":");
  j.string(deviceID);
  j.raw(",\"deviceName\":");
  j.string(deviceName);
  j.raw(",\"clientType\":\"desktop\",\"remember\":");
  j.raw(remember ? "true" : "false");
  j.raw("}");
  return j.finish();
}

base::SecretBuffer trustLogin(std::string_view deviceID, std::string_view deviceName, base::ByteView credential) {
  secretJSON j(escapedBound(credential.size()) + escapedBound(deviceID.size()) + escapedBound(deviceName.size()) + 128);
  j.raw("{\"deviceId\":");
  j.string(deviceID);
  j.raw(",\"deviceName\":");
  j.string(deviceName);
  j.raw(",\"clientType\":\"desktop\",\"trustCredential\":");
  j.string(credential);
  j.raw("}");
  return j.finish();
}

// A playback id is 64 lower-case hex digits before it goes into a path.
bool validPlaybackID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Playback& p) { j = nlohmann::ordered_json{{"id", p.ID}, {"url", p.URL}}; }

Client::Client(remoteclient::Endpoint endpoint, std::shared_ptr<HTTPClient> http, std::string deviceID,
               std::string deviceName, ClientOptions options)
    : endpoint_(std::move(endpoint)), http_(std::move(http)), deviceID_(std::move(deviceID)),
      deviceName_(std::move(deviceName)), options_(std::move(options)) {
  // The lifetime must exist before the first request, since jsonRequest answers ErrNotConnected
  // without one.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  {
    base::MutexLock lock(mu);
    lifetime_ = ctx;
    cancel_ = cancel;
  }
  clearThread_ = std::thread([this] { clearLoop(); });
}

Client::~Client() {
  // Clearing comes first, while the clear thread still runs: the bridge's callbacks hold a bare
  // pointer to this client, and a relay may still call requestClear until Close is through. Only
  // then is the thread told to stop and joined.
  clearAuthority();
  {
    base::MutexLock lock(clearMu_);
    clearStop_ = true;
  }
  clearCv_.NotifyAll();
  clearThread_.join();
}

void Client::clearLoop() {
  for (;;) {
    {
      base::MutexLock lock(clearMu_);
      while (!clearAsked_ && !clearStop_) clearCv_.Wait(clearMu_);
      // Stop wins over a clear still asked for; the destructor has already cleared by then.
      if (clearStop_) return;
      // The flag is reset before the clearing and outside it the lock is free, so a request that
      // arrives meanwhile causes one more pass, and several together count as one.
      clearAsked_ = false;
    }
    clearAuthority();
  }
}

// Called from a bridge relay, so it only sets a flag and returns. Calling clearAuthority here
// would make Close wait for the very relay that is calling.
void Client::requestClear() {
  {
    base::MutexLock lock(clearMu_);
    clearAsked_ = true;
  }
  clearCv_.NotifyAll();
}

base::Result<Client::Connected> Client::ConnectPassword(const base::Context& ctx, const remoteclient::Endpoint& endpoint,
                                                        std::string_view deviceID, std::string_view deviceName,
                                                        base::ByteView password, bool remember, ClientOptions options) {
  // The name must already be in its cleaned form; one that cleaning would change is refused, not
  // corrected. All this is checked before an HTTP client is made.
  if (validateEndpoint(endpoint) || !validID(deviceID) || servermode::CleanFriendlyName(deviceName) != deviceName) {
    return ErrServerIdentity;
  }
  auto http = NewPinnedHTTPClient(endpoint, options.timeouts);
  if (!http.ok()) return http.error();
  std::unique_ptr<Client> c(
      new Client(endpoint, std::move(*http), std::string(deviceID), std::string(deviceName), std::move(options)));
  base::SecretBuffer body = passwordLogin(password, deviceID, deviceName, remember);
  auto info = c->authenticate(ctx, "/auth/login", body.view());
  if (!info.ok()) {
    c->clearAuthority();
    return info.error();
  }
  return Connected{std::move(c), std::move(*info)};
}

base::Result<Client::Connected> Client::Reconnect(const base::Context& ctx, const remoteclient::Endpoint& endpoint,
                                                  std::string_view deviceID, std::string_view deviceName,
                                                  base::ByteView trustCredential, ClientOptions options) {
  if (validateEndpoint(endpoint) || !validID(deviceID) || trustCredential.size() != 64 ||
      servermode::CleanFriendlyName(deviceName) != deviceName) {
    return ErrServerIdentity;
  }
  auto http = NewPinnedHTTPClient(endpoint, options.timeouts);
  if (!http.ok()) return http.error();
  std::unique_ptr<Client> c(
      new Client(endpoint, std::move(*http), std::string(deviceID), std::string(deviceName), std::move(options)));
  base::SecretBuffer body = trustLogin(deviceID, deviceName, trustCredential);
  auto info = c->authenticate(ctx, "/auth/refresh", body.view());
  if (!info.ok()) {
    c->clearAuthority();
    return info.error();
  }
  {
    base::MutexLock lock(c->mu);
    // authenticate sets trusted_ only when the answer carries a new credential. Here the server
    // has just accepted the stored one, so the client is trusted either way, and
    // info->TrustCredential may be empty.
    c->trusted_ = true;
  }
  info->Trusted = true;
  return Connected{std::move(c), std::move(*info)};
}

base::Result<ConnectionInfo> Client::authenticate(const base::Context& ctx, std::string_view path,
                                                  base::ByteView body) {
  loginResponse l;
  // The last argument sends no bearer token and makes a 401 mean a failed sign-in, not a lost
  // connection.
  if (auto err = jsonRequest(ctx, "POST", std::string(path), &body,
                             [&](servermode::StrictReader& r) { return readLogin(r, l); }, false)) {
    return err;
  }
  // The answer must name the device that asked; the 64-byte token length is also what IsConnected
  // and jsonRequest take as the sign of a live token.
  if (l.accessToken.size() != 64 || l.csrfToken.size() != 64 || l.deviceID != deviceID_) {
    return ErrRemoteServerUnavailable;
  }
  ConnectionInfo info;
  info.DeviceID = deviceID_;
  info.DeviceName = deviceName_;
  {
    base::MutexLock lock(mu);
    accessToken_ = std::move(l.accessToken);
    csrfToken_ = std::move(l.csrfToken);
    // Read before the credential is moved into info below, which would leave nothing to test.
    trusted_ = !l.trustCredential.empty();
    info.Trusted = trusted_;
  }
  info.TrustCredential = std::move(l.trustCredential);
  return info;
}

base::SecretBuffer Client::authorityToken() {
  base::MutexLock lock(mu);
  // Hands out a copy, so a caller can use it without mu while clearAuthority empties the original.
  // After a clearing the copy is empty, and callers must check its size.
  return accessToken_.Clone();
}

bool Client::IsConnected() {
  base::MutexLock lock(mu);
  // Judged from local state, with no request: a server that has gone away shows only after a call
  // or relay has failed and cleared the client.
  return lifetime_ && !lifetime_->Done() && accessToken_.size() == 64;
}

bool Client::Trusted() {
  base::MutexLock lock(mu);
  return trusted_;
}

std::shared_ptr<Bridge> Client::bridgeForTest() {
  base::MutexLock lock(mu);
  return bridge_;
}

base::Error Client::jsonRequest(const base::Context& ctx, std::string_view method, const std::string& path,
                                const base::ByteView* body,
                                const std::function<bool(servermode::StrictReader&)>& read, bool authorised) {
  base::Context lifetime;
  {
    base::MutexLock lock(mu);
    if (!lifetime_ || lifetime_->Done()) return ErrNotConnected;
    // Copied so that mu is not held during the request; clearAuthority needs mu, and may run from
    // another thread or further down in this call.
    lifetime = *lifetime_;
  }
  HTTPRequest req;
  req.Method = std::string(method);
  req.URL = endpoint_.BaseURL + "/api/v1" + path;
  if (body != nullptr) {
    req.Body = *body;
    req.Header.emplace_back("Content-Type", "application/json");
  }
  if (authorised) {
    base::SecretBuffer token = authorityToken();
    // A clearing may have come between the lifetime check and here; the token is then empty and
    // nothing is sent.
    if (token.size() != 64) return ErrNotConnected;
    req.Header.emplace_back("Authorization", "Bearer " + std::string(base::AsString(token.view())));
  }
  // Declared after req, so its destructor runs while req still exists and wipes the header values,
  // the bearer token among them, on each return below.
  struct wipeHeaders {
    HTTPRequest& r;
    ~wipeHeaders() {
      for (auto& [name, value] : r.Header) base::Wipe(value);
    }
  } wiper{req};

  // The lifetime goes along with the caller's context so that clearAuthority's cancel reaches a
  // request in flight.
  auto sent = http_->Do({ctx, lifetime}, req);
  if (!sent.ok()) {
    const bool identity = base::Is(sent.error(), ErrServerIdentity);
    // Getting no answer at all ends an authorised connection. A failed sign-in is left to its
    // caller to clear.
    if (authorised) clearAuthority();
    return identity ? ErrServerIdentity : ErrRemoteServerUnavailable;
  }
  std::unique_ptr<HTTPResponse> res = std::move(*sent);
  const int status = res->Status();
  if (status >= 200 && status <= 299) {
    if (read) return decodeBounded(*res, read);
    (void)res->Drain(4096);
    return {};
  }
  std::string errorBody;
  {
    std::uint8_t chunk[16384];
    for (;;) {
      auto r = res->Read(base::MutableByteView(chunk, sizeof chunk));
      // A body over kMaxJSONBody is dropped whole, not kept cut short. Bytes that arrive together
      // with an error or the end are still appended, since r.err is looked at last.
      if (errorBody.size() + r.n > kMaxJSONBody) {
        errorBody.clear();
        break;
      }
      errorBody.append(reinterpret_cast<const char*>(chunk), r.n);
      if (r.err) break;
    }
  }
  const std::string code = errorCode(errorBody);
  // The body's code and these statuses are weighed before the general rules, and they keep the
  // connection: a 503 with code "server_locked" gives ErrServerLocked and clears nothing, while a
  // 503 without such a code clears an authorised client below.
  if (code == "rate_limited" || status == 429) return ErrAuthenticationRateLimited;
  if (code == "server_locked" || status == 423) return ErrServerLocked;
  if (code == "authentication_timeout") return ErrAuthenticationTimedOut;
  if (status == 401) {
    if (!authorised) return ErrRemoteAuthenticationFailed;
    clearAuthority();
    return ErrNotConnected;
  }
  // Other statuses, such as 404, fail only this call and leave the client connected.
  if (status >= 500 && authorised) clearAuthority();
  return ErrRemoteServerUnavailable;
}

base::Result<servermode::CataloguePage> Client::Catalogue(const base::Context& ctx, std::string_view query,
                                                          std::int64_t offset, std::int64_t limit) {
  // The query limit counts bytes before encoding, and a page holds 1 to 100 entries. Values
  // outside are refused without a request.
  if (query.size() > 256 || offset < 0 || limit < 1 || limit > 100) return ErrRemoteServerUnavailable;
  const std::string path =
      "/media?q=" + base::FormEncode(query) + "&offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit);
  servermode::CataloguePage page;
  if (auto err = jsonRequest(ctx, "GET", path, nullptr,
                             [&](servermode::StrictReader& r) { return readCataloguePage(r, page); }, true)) {
    return err;
  }
  return page;
}

base::Result<servermode::RemoteMedia> Client::Media(const base::Context& ctx, std::string_view mediaID) {
  if (!validID(mediaID)) return ErrRemoteServerUnavailable;
  servermode::RemoteMedia m;
  if (auto err = jsonRequest(ctx, "GET", "/media/" + std::string(mediaID), nullptr,
                             [&](servermode::StrictReader& r) { return readRemoteMedia(r, m); }, true)) {
    return err;
  }
  return m;
}

base::Result<Playback> Client::StartPlayback(const base::Context& ctx, std::string_view mediaID) {
  if (!validID(mediaID)) return ErrRemoteServerUnavailable;
  // The bridge first, and one of its places held before the server is
  // asked: a playback beyond the bridge's eight is refused here, since the
  // server's own answer to one too many (503) would end the connection.
  std::shared_ptr<Bridge> bridge;
  {
    // mu stays held through Start, so two first playbacks at once share one bridge. bridge_ is set
    // only after Start succeeds, so a failed start is tried afresh by the next call.
    base::MutexLock lock(mu);
    if (!bridge_) {
      std::string base = endpoint_.BaseURL;
      if (!base.empty() && base.back() == '/') base.pop_back();
      auto made = std::make_shared<Bridge>(
          http_, base, [this] { return authorityToken(); }, [this] { requestClear(); }, options_.bridge);
      if (auto err = made->Start().error()) return err;
      bridge_ = made;
    }
    // This reference keeps the bridge object alive if a clearing drops bridge_ meanwhile.
    bridge = bridge_;
  }
  // From here each return before Create must give the place back; Create itself settles it,
  // whether it succeeds or fails.
  if (auto err = bridge->Reserve().error()) return err;
  const std::string body = "{\"mediaId\":\"" + std::string(mediaID) + "\"}";
  const base::ByteView view = base::AsBytes(body);
  playbackRecord p;
  if (auto err = jsonRequest(ctx, "POST", "/playback-sessions", &view,
                             [&](servermode::StrictReader& r) { return readPlayback(r, p); }, true)) {
    bridge->Unreserve();
    return err;
  }
  // The stream path must be exactly the one built from the id, so the server's answer cannot point
  // the bridge, and the bearer token it sends, at another path.
  if (!validPlaybackID(p.playbackID) ||
      p.streamPath != "/api/v1/playback-sessions/" + p.playbackID + "/stream") {
    bridge->Unreserve();
    return ErrRemoteServerUnavailable;
  }
  auto url = bridge->Create(p.playbackID, p.streamPath, true);
  if (!url.ok()) return url.error();
  return Playback{p.playbackID, *url};
}

base::Status Client::StopPlayback(const base::Context& ctx, std::string_view playbackID) {
  if (!validPlaybackID(playbackID)) return ErrRemoteServerUnavailable;
  std::shared_ptr<Bridge> bridge;
  {
    base::MutexLock lock(mu);
    bridge = bridge_;
  }
  // The local relay is cut first, so the player's stream ends even if the DELETE then fails.
  // Without a bridge the server is still asked.
  if (bridge) bridge->Stop(playbackID);
  return jsonRequest(ctx, "DELETE", "/playback-sessions/" + std::string(playbackID), nullptr, nullptr, true);
}

base::Status Client::HeartbeatPlayback(const base::Context& ctx, std::string_view playbackID) {
  if (!validPlaybackID(playbackID)) return ErrNotConnected;
  static const std::string kBody = "{\"active\":true}";
  const base::ByteView view = base::AsBytes(kBody);
  // With no reader, a 2xx answer counts as success whatever its body. A failure can clear the
  // connection, as with other authorised calls.
  return jsonRequest(ctx, "POST", "/playback-sessions/" + std::string(playbackID) + "/heartbeat", &view, nullptr,
                     true);
}

base::Status Client::Logout(const base::Context& ctx) {
  static const std::string kBody = "{}";
  const base::ByteView view = base::AsBytes(kBody);
  base::Error err = jsonRequest(ctx, "POST", "/auth/logout", &view, nullptr, true);
  // After the request, which needs the token, and whatever the server answered: the local side
  // ends even when the caller gets an error.
  clearAuthority();
  return err;
}

// Ends the connection on this side only; unlike Logout, it sends the server no request.
void Client::Disconnect() { clearAuthority(); }

void Client::clearAuthority() {
  std::shared_ptr<Bridge> bridge;
  base::CancelFunc cancel;
  {
    base::MutexLock lock(mu);
    // Everything is taken out under mu but acted on after its release: Close waits for relays, and
    // one asking authorityToken for the token would wait for mu. A second call finds no bridge and
    // no cancel, so repeated clearing is harmless.
    bridge = std::move(bridge_);
    bridge_ = nullptr;
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    accessToken_ = base::SecretBuffer();
    csrfToken_ = base::SecretBuffer();
    trusted_ = false;
  }
  // Cancelling before Close ends the client's own requests without waiting for the bridge's relays
  // to finish.
  if (cancel) cancel();
  if (bridge) (void)bridge->Close(base::Context());
  http_->CloseIdleConnections();
}

}  // namespace zelvane::remoteclient
