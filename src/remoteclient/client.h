// This desktop's authenticated connection to another instance's LAN
// server: signed in by password or by a remembered trust credential, it
// reads catalogue pages and media records, opens playback sessions whose
// streams local players reach through the loopback bridge, keeps them
// alive and stops them. Once cleared (a failed login, a logout, a refusal
// or failure of the server, or the library dropping it) it never signs in
// again; the next connection is a new Client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/secret.h"
#include "remoteclient/bridge.h"
#include "remoteclient/endpoint.h"
#include "remoteclient/http_client.h"
#include "servermode/host.h"

namespace zelvane::servermode {
class StrictReader;
}

namespace zelvane::remoteclient {

struct ConnectionInfo {
  std::string DeviceID;
  std::string DeviceName;
  bool Trusted = false;
  base::SecretBuffer TrustCredential;  // empty when the server issued none
};

struct Playback {
  std::string ID;
  std::string URL;
};
void to_json(nlohmann::ordered_json& j, const Playback& p);

struct ClientOptions {
  ClientTimeouts timeouts;
  BridgeOptions bridge;
};

class Client {
public:
  struct Connected;

  static base::Result<Connected> ConnectPassword(const base::Context& ctx, const remoteclient::Endpoint& endpoint,
                                                 std::string_view deviceID, std::string_view deviceName,
                                                 base::ByteView password, bool remember, ClientOptions options = {});
  static base::Result<Connected> Reconnect(const base::Context& ctx, const remoteclient::Endpoint& endpoint,
                                           std::string_view deviceID, std::string_view deviceName,
                                           base::ByteView trustCredential, ClientOptions options = {});

  // Clears the authority (closing the bridge) and joins the client's own
  // thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  remoteclient::Endpoint Endpoint() const { return endpoint_; }
  bool IsConnected() EXCLUDES(mu);
  bool Trusted() EXCLUDES(mu);

  base::Result<servermode::CataloguePage> Catalogue(const base::Context& ctx, std::string_view query,
                                                    std::int64_t offset, std::int64_t limit);
  base::Result<servermode::RemoteMedia> Media(const base::Context& ctx, std::string_view mediaID);
  base::Result<Playback> StartPlayback(const base::Context& ctx, std::string_view mediaID) EXCLUDES(mu);
  base::Status StopPlayback(const base::Context& ctx, std::string_view playbackID) EXCLUDES(mu);
  base::Status HeartbeatPlayback(const base::Context& ctx, std::string_view playbackID);
  base::Status Logout(const base::Context& ctx);
  // Ends the connection locally; no server call.
  void Disconnect();

  // Ends the connection locally: the lifetime (every request in flight),
  // the tokens, the bridge and the idle connections. Any number of times,
  // from any thread but one of the bridge's relays (the bridge asks for it
  // through requestClear instead).
  void clearAuthority() EXCLUDES(mu);

  // For tests: the bridge, once a playback has made one.
  std::shared_ptr<Bridge> bridgeForTest() EXCLUDES(mu);

private:
  Client(remoteclient::Endpoint endpoint, std::shared_ptr<HTTPClient> http, std::string deviceID,
         std::string deviceName, ClientOptions options);

  base::Result<ConnectionInfo> authenticate(const base::Context& ctx, std::string_view path, base::ByteView body);
  base::Error jsonRequest(const base::Context& ctx, std::string_view method, const std::string& path,
                          const base::ByteView* body, const std::function<bool(servermode::StrictReader&)>& read,
                          bool authorised);
  base::SecretBuffer authorityToken() EXCLUDES(mu);
  // Asks the client's own thread to clear the authority; returns at once.
  void requestClear() EXCLUDES(clearMu_);
  void clearLoop() EXCLUDES(clearMu_);

  const remoteclient::Endpoint endpoint_;
  const std::shared_ptr<HTTPClient> http_;
  const std::string deviceID_;
  const std::string deviceName_;
  const ClientOptions options_;

  base::Mutex mu;
  std::optional<base::Context> lifetime_ GUARDED_BY(mu);
  base::CancelFunc cancel_ GUARDED_BY(mu);
  base::SecretBuffer accessToken_ GUARDED_BY(mu);
  base::SecretBuffer csrfToken_ GUARDED_BY(mu);
  bool trusted_ GUARDED_BY(mu) = false;
  std::shared_ptr<Bridge> bridge_ GUARDED_BY(mu);

  // The thread that clears the authority when the bridge asks: never one
  // of the bridge's relay threads, which the bridge's close waits for.
  base::Mutex clearMu_;
  base::CondVar clearCv_;
  bool clearAsked_ GUARDED_BY(clearMu_) = false;
  bool clearStop_ GUARDED_BY(clearMu_) = false;
  std::thread clearThread_;
};

struct Client::Connected {
  std::unique_ptr<Client> client;
  ConnectionInfo info;
};

}  // namespace zelvane::remoteclient
