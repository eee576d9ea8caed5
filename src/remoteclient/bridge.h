// The loopback playback bridge: a small HTTP server on 127.0.0.1 that maps
// an unguessable local URL to one playback stream on the remote server,
// relaying GET and HEAD with their Range through the pinned client and the
// current bearer token. Only this user's own processes may connect, and
// only with the Host the URL names.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/secret.h"
#include "httpserver/server.h"
#include "remoteclient/http_client.h"

namespace zelvane::remoteclient {

inline constexpr std::size_t kMaxBridgeSessions = 8;

struct BridgeOptions {
  // Who may connect; null: only connections whose client socket is our
  // own uid's.
  std::function<bool(const httpserver::ConnectionInfo&)> AcceptConnection;
};

class Bridge {
public:
  // token: the owning client's current access token (empty once cleared).
  // onFatal (may be null): told that the remote server refused or failed a
  // relay, once that relay has given its player the answer; it must return
  // at once, handing the clearing to a thread of its owner's, since
  // clearing closes this bridge and the close waits for the relay that
  // told it.
  using TokenFunc = std::function<base::SecretBuffer()>;
  using FatalFunc = std::function<void()>;

  Bridge(std::shared_ptr<HTTPClient> client, std::string baseURL, TokenFunc token, FatalFunc onFatal,
         BridgeOptions options = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  base::Status Start() EXCLUDES(mu);
  // Holds one of the eight places for a playback about to be opened on the
  // remote server, so that one playback too many is refused here, before
  // any request: the server answers its own limit with a 503, which would
  // end the whole connection. ErrRemoteServerUnavailable when the bridge
  // does not listen or every place is taken or held.
  base::Status Reserve() EXCLUDES(mu);
  // Gives back a place Reserve held, when no Create follows.
  void Unreserve() EXCLUDES(mu);
  // "http://127.0.0.1:<port>/remote/<64 lower-case hex digits>". reserved:
  // the place Reserve held is this session's (and is given back whatever
  // Create answers).
  base::Result<std::string> Create(std::string_view playbackID, std::string_view upstream, bool reserved = false)
      EXCLUDES(mu);
  void Stop(std::string_view playbackID) EXCLUDES(mu);
  void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) EXCLUDES(mu);
  base::Status Close(const base::Context& ctx) EXCLUDES(mu);

  // For tests: the sessions held.
  std::size_t sessionCount() EXCLUDES(mu);

private:
  struct bridgeSession {
    std::string playbackID;
    std::string token;
    std::string upstream;
    base::Context ctx;
    base::CancelFunc cancel;
  };

  std::shared_ptr<HTTPClient> client_;
  std::string baseURL_;
  TokenFunc authorityToken_;
  FatalFunc onFatal_;
  BridgeOptions options_;

  base::Mutex mu;
  std::string listenAddress_ GUARDED_BY(mu);  // "127.0.0.1:<port>" while listening
  std::unique_ptr<httpserver::Server> server_ GUARDED_BY(mu);
  std::map<std::string, bridgeSession> sessions_ GUARDED_BY(mu);
  std::size_t reserved_ GUARDED_BY(mu) = 0;  // places held by Reserve for a Create to come
};

}  // namespace zelvane::remoteclient
