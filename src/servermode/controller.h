// The owner of server mode: the lock state with the server's sealed state
// (loaded at unlock, forgotten at lock), the running snapshot every request
// reads, the access sessions, pairings and the login throttle, and the one
// request handler of the LAN API (the gate and its route table).
//
// Locks: saveMu serialises every change of the persisted state and is taken
// before mu; a change copies the state under mu, saves the copy holding
// saveMu alone and adopts it under mu again, so no reader (a request's peer
// test, a trust lookup, the public document) waits behind a file's fsync.
// mu is only ever held briefly. The stores' mutexes are leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/secret.h"
#include "cast/grants.h"
#include "cast/preparations.h"
#include "cast/receivers.h"
#include "diagnostics/value.h"
#include "servermode/advertiser.h"
#include "servermode/auth_limiter.h"
#include "servermode/binding_policy.h"
#include "servermode/connectivity.h"
#include "servermode/errors.h"
#include "servermode/host.h"
#include "servermode/pairing.h"
#include "servermode/playback_store.h"
#include "servermode/sessions.h"
#include "servermode/state.h"
#include "servermode/status.h"
#include "servermode/tls_identity.h"
#include "httpserver/server.h"

namespace zelvane::servermode {

struct BrowserTrustStatus;
class TrustStore;

// This library's public identity in the Shared Vault: its device id and
// friendly name, its certificate's SPKI, its ECDH public key and the SPKI's
// fingerprint.
struct PublicVaultIdentity {
  std::string DeviceID;
  std::string FriendlyName;
  std::vector<std::uint8_t> SPKI;
  std::vector<std::uint8_t> ECDHPublicKey;
  std::string SPKIFingerprint;
};

// What every request reads: replaced whole, under mu, whenever one of its
// fields changes; a reader copies the pointer under a lock of its own that
// is held only for the copy (see running_).
struct RunningSnapshot {
  std::uint64_t Epoch = 0;
  std::uint16_t Port = 0;
  // The lifecycle state is "Running" and the server state is unlocked.
  bool Running = false;
  // The eligible addresses and the approved bindings of the running
  // server; empty while it is not running (loopback alone is admitted).
  std::vector<LANAddress> Eligible;
  BindingPolicy Bindings;
};

// Plans the approved bindings over the eligible addresses.
using planAccessHook =
    std::function<NetworkAccessPlan(const base::Context&, const std::vector<LANAddress>&)>;
// Whether two address lists hold the same addresses with the same subnets.
bool sameLANAddressSet(const std::vector<LANAddress>& a, const std::vector<LANAddress>& b);

// The fixed text a failed start or a failed server leaves in lastError.
inline constexpr char kServerFailureMessage[] =
    "Server Mode could not continue. Check the selected port, private network connection, and local firewall "
    "guidance.";

// The category of a start error and whether a retry may help.
struct StartErrorCategory {
  std::string Category;
  bool Retryable = true;
};
StartErrorCategory listenerStartErrorCategory(const base::Error& err);

// What tests and the service host inject; every default is the system's.
struct ControllerOptions {
  const base::Clock* Clock = nullptr;
  base::Reader* Random = nullptr;
  // The computer's name for the Host rule and the certificate.
  std::function<std::string()> HostName;
  // The deadline of one password check.
  std::chrono::milliseconds AuthTimeout{10000};
  // The start's hooks; each default is the system's (the advertiser's
  // default announces nothing until discovery lands).
  std::function<base::Result<std::vector<LANAddress>>()> FindEligible;
  planAccessHook PlanAccess;
  std::function<base::Result<std::unique_ptr<httpserver::Listener>>(const std::string& host, std::uint16_t port)>
      Listen;
  advertiseHook Advertise;
  // The network monitor's period; zero or less means 2 s.
  std::chrono::milliseconds NetworkPoll{2000};
  // How long a device's last request keeps it connected (an open stream
  // keeps it connected however old its last request is).
  std::chrono::milliseconds ConnectedWindow{60000};
  // The user's browser certificate databases; none: browser trust reads
  // "unsupported".
  std::shared_ptr<TrustStore> BrowserTrustStore;
};

class Controller final : public httpserver::Handler {
public:
  Controller(Authority* authority, std::string statePath, ControllerOptions options = {});
  ~Controller() override;

  // Loads the state file with the key (or creates it, with a new identity
  // named friendlyName, when there is none). ErrAlreadyRunning when already
  // unlocked or unlocking; a damaged file, a wrong key or a failed save is
  // returned and leaves it locked. Waits on nothing the library's locks
  // guard, so the library may call it under its own lock.
  base::Status Unlock(const std::string& friendlyName, const base::SecretArray<32>& stateKey);
  // Records "Server"/"Locked", then wipes the store's key and forgets the
  // state, the identity fingerprint and the login failures.
  // Bounded to 5 s whatever the context: a stop that cannot finish in time
  // closes the server at once and leaves its handlers to end on their own.
  base::Status Lock(const base::Context& ctx);
  // Starts the LAN server on port (0: any) over the approved bindings.
  base::Status Start(const base::Context& ctx, int port) EXCLUDES(startMu, saveMu, mu);
  // Stops the server; active requests are waited for until ctx ends, then
  // the server is closed at once without waiting for its handlers.
  base::Status Stop(const base::Context& ctx) EXCLUDES(mu);
  // The status document.
  servermode::Status Status() EXCLUDES(mu);
  // The desktop's administration.
  base::Status Rename(std::string_view name) EXCLUDES(saveMu, mu);
  base::Status RevokeDevice(std::string_view deviceID) EXCLUDES(saveMu, mu);
  base::Status RevokeSession(std::string_view sessionID);
  base::Result<CastSettingsView> UpdateCastingSettings(const CastSettingsView& view) EXCLUDES(saveMu, mu);
  base::Status StopCastSession(std::string_view castID);
  bool HasRecentPlaybackActivity(std::chrono::milliseconds window) EXCLUDES(mu);
  base::Result<std::string> LocalDeviceID() const EXCLUDES(mu);
  // The servers this library signs in to as a client, in stored order.
  // ErrUnavailable while locked.
  base::Result<std::vector<RememberedServer>> RememberedServers() const EXCLUDES(mu);
  base::Result<std::vector<KnownServer>> KnownServers() const EXCLUDES(mu);
  // Overwrites every entry with the record's server id, or appends it
  // (ErrRefused when the list is full); the whole state is validated and
  // saved, and only a saved change is kept.
  base::Status RememberServer(const RememberedServer& server) EXCLUDES(saveMu, mu);
  // Overwrites the first entry with the record's server id, or appends it,
  // dropping the least recently successful entry of a full list first.
  base::Status RememberKnownServer(const KnownServer& server) EXCLUDES(saveMu, mu);
  // Removes the server from both lists; ErrRefused when neither held it.
  base::Status ForgetServer(std::string_view serverID) EXCLUDES(saveMu, mu);
  // Replaces the providers used when planning network access.
  void SetConnectivityProviders(std::vector<std::shared_ptr<ConnectivityProvider>> providers);
  // "windows-service" is kept as the system names it; any other value
  // becomes "desktop-gui".
  void SetRuntimeMode(std::string_view mode);
  // Replaces how the next start and its monitor enumerate the eligible
  // addresses (tests of the controller's callers).
  void setFindEligible(std::function<base::Result<std::vector<LANAddress>>()> findEligible) EXCLUDES(mu);

  // Trusted browser access (browser_trust_controller.cpp, with the NSS
  // side): whether this user's browsers trust the server's certificate for
  // the port assumed when the server is not running, and its setup. Setups
  // never overlap; each holds mu only to copy and to save.
  base::Result<servermode::BrowserTrustStatus> BrowserTrustStatus(const base::Context& ctx, int port)
      EXCLUDES(saveMu, mu);
  base::Result<servermode::BrowserTrustStatus> SetupBrowserTrust(const base::Context& ctx, int port)
      EXCLUDES(browserTrustMu, saveMu, mu);
  // The self-probe over the first LAN address (health_controller.cpp):
  // empty when the running server answers its own public endpoint.
  base::Status CheckApplicationHealth(const base::Context& ctx) EXCLUDES(mu);

  // This library's vault identity, from the server's persisted key:
  // ErrUnavailable while locked or without a valid server id.
  base::Result<PublicVaultIdentity> VaultIdentity() const EXCLUDES(mu);
  // ECDH of the server's key with a peer's uncompressed P-256 point (65
  // bytes starting 0x04; anything else, a compressed point included, is
  // ErrInvalidRequest): the 32-byte x coordinate, the caller's to wipe.
  base::Result<base::SecretBuffer> DeriveVaultSharedSecret(base::ByteView peerPoint) const EXCLUDES(mu);

  bool Unlocked() const;
  // The server's name as the state file holds it ("" while locked).
  std::string FriendlyName() const;
  // The SPKI fingerprint of the server's key ("" while locked).
  std::string IdentityFingerprint() const;
  std::string RuntimeMode() const;
  // The DER of the certificate the running server presents (empty when it
  // is not running): what a pinned check of our own listener trusts.
  base::Bytes CurrentCertificateDER() const EXCLUDES(mu);
  AuthLimiter& authLimiter() { return authLimiter_; }

  // The one handler of every listener: the gate, then the route table.
  void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) override;
  // The HTTP layer's settings the server is served with.
  static httpserver::Options ServerOptions();

  // The desktop's decisions on a pending pairing.
  base::Status ApprovePairing(std::string_view id);
  base::Status RejectPairing(std::string_view id);
  // The pending pairings of the running epoch, oldest first.
  std::vector<nlohmann::ordered_json> PendingPairings();

  // Commits the running state as the server's start does once its
  // listeners serve: the TLS identity for the port's listener (returned, for
  // the caller to serve), the port and the host's current epoch. Until the
  // start with its listeners and binding policy lands, this is how the
  // handler is put to work.
  base::Result<std::shared_ptr<const httpserver::TLSConfig>> commitRunning(std::uint16_t port);
  // The running state ends: every session and pairing with it.
  void stopRunning();
  std::shared_ptr<const RunningSnapshot> runningSnapshot() const EXCLUDES(runningMu_) {
    base::MutexLock lock(runningMu_);
    return running_;
  }
  SessionStore& sessions() { return sessions_; }
  PairingStore& pairings() { return pairings_; }
  // The remote playback grants. The server's stop, lock and serve failure
  // call StopAll, device revocation StopDevice, session revocation and
  // logout StopSession.
  PlaybackStore& playbacks() { return playbacks_; }
  // Devices streaming under the running epoch (for the server's status).
  std::set<std::string> ActivePlaybackDevices();
  // Casting: the cast grants, the TV receivers and the cast preparations.
  // Their limits are checked on every call and by sweepCasting, which a
  // thread of the controller runs once a second on the controller's clock.
  cast::CastStore& casts() { return casts_; }
  cast::CastReceiverStore& receivers() { return receivers_; }
  cast::CastPreparations& castPreparations() { return castPreparations_; }
  void sweepCasting();
  // The number of the next cast request (the first is 1; never reset).
  std::uint64_t nextCastSequence() { return castSequence_.fetch_add(1) + 1; }
  // Password checks still running (tests wait for them).
  int runningChecks();

private:
  // A request's session and its context, which carries the session's scope.
  struct Authenticated {
    AccessSession Session;
    base::Context Ctx;
  };
  struct authenticationTrace;

  void serve(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void publishLocked() REQUIRES(mu);
  std::string hostName() const;
  bool allowedPeer(const httpserver::Endpoint& remote, const httpserver::Endpoint& local) const;
  // The lifecycle's steps.
  struct serving;
  base::Status startFailed(const base::Error& err, std::uint64_t attempt) EXCLUDES(mu);
  // from: the run whose serve loop failed (null: the current one).
  void handleServeFailure(const base::Error& err, const serving* from) EXCLUDES(mu);
  void monitorNetwork(base::Context ctx, std::vector<LANAddress> eligible,
                      std::function<base::Result<std::vector<LANAddress>>()> findEligible);
  // Clears the running fields and publishes the snapshot.
  void clearRunningLocked() REQUIRES(mu);
  // Ends every grant, session and pairing of the running server.
  void endAccess();
  // Closes a server's HTTP side: waits for its requests until ctx ends
  // (true when they all ended), the rest finishes on a thread of its own.
  bool closeServer(std::shared_ptr<httpserver::Server> server, const base::Context& ctx);
  void retire(std::thread t) EXCLUDES(retiredMu);
  // One change of the persisted state: change runs on a copy under mu (an
  // error ends it unsaved), the copy is saved holding saveMu alone and then
  // adopted.
  base::Status saveChange(const std::function<base::Status(PersistedState&)>& change) EXCLUDES(saveMu, mu);
  void joinRetired() EXCLUDES(retiredMu);
  ConnectionSource connectionSource(const httpserver::Endpoint& remote, const httpserver::Endpoint& local) const;

  std::optional<Authenticated> authenticateRequest(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                                   std::uint64_t epoch, bool mutation);
  void issueSessionResponse(httpserver::ResponseWriter& w, const AccessSession& s, std::string_view credential);
  base::Result<SecretBytes> addTrustedDevice(const std::string& deviceID, const std::string& name,
                                             const std::string& clientType, const LibraryScope& scope)
      EXCLUDES(saveMu, mu);
  struct trustedMatch {
    std::string Name;
    LibraryScope Scope;
  };
  std::optional<trustedMatch> verifyTrustedDevice(const std::string& deviceID, const std::string& clientType,
                                                  std::string_view credential) EXCLUDES(saveMu, mu);
  bool deviceTrusted(const std::string& deviceID) const EXCLUDES(mu);
  void markReachable() EXCLUDES(mu);
  void record(const std::string& category, const std::string& name, diagnostics::Fields fields = {});

  void handlePublic(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleLogin(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleReconnect(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleLogout(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleSession(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleServer(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handlePairingStart(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handlePairingPoll(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handlePinRecovery(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  // The Shared Vault routes (vault_endpoints.cpp).
  void handleVault(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  // The public document's "sharedVaultStatus", asked of the host without mu.
  nlohmann::ordered_json sharedVaultStatus(const base::Context& ctx, std::uint64_t epoch);
  // The library, media, playback and stream endpoints.
  void handleLibrary(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleCatalogue(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleLogicalFolders(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handlePlaylists(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleMedia(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleRating(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleThumbnail(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleThumbnailRebuild(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleImageContent(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleSavedMoments(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleSubtitleTracks(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleSubtitleContent(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handlePlaybackHistoryStart(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handlePlaybackHistoryCheckpoint(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                       std::uint64_t epoch);
  void handleCreatePlayback(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleStopPlayback(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handlePlaybackHeartbeat(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleStream(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleHeadsetConvertedStream(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                    const Authenticated& auth, const PlaybackGrant& grant, std::uint64_t epoch);
  static void writeGrantMissing(httpserver::ResponseWriter& w);
  // The TV receiver endpoints.
  void handleCastReceivers(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleSendCastCommand(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleWaitCastCommand(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  // The casting endpoints: settings and the cast list (cast_settings.cpp),
  // creation (cast_create.cpp) and the plain-HTTP streams
  // (cast_streams.cpp).
  void handleCastSettings(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleUpdateCastSettings(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleListCastSessions(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleStopCast(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleCreateCast(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch);
  void handleCastStream(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch,
                        const httpserver::Endpoint& remote);
  void handleFinalisedCastStream(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                 const cast::CastGrant& grant);
  void handleCompatibleCastStream(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                  const cast::CastGrant& grant, std::uint64_t epoch);
  // Ends every cast grant, receiver and preparation (cancels, never waits).
  void endCasting();
  void runCastSweep() EXCLUDES(castSweepMu);
  // A row whose handler lands later: its authentication, then 404.
  void handleWaiting(httpserver::ResponseWriter& w, const httpserver::Request& r, std::uint64_t epoch,
                     char auth);
  // The browser client's files: every TLS request outside "/api/v1" that
  // passed the gate (browser_assets.cpp).
  static void handleBrowserAsset(httpserver::ResponseWriter& w, const httpserver::Request& r);
  // Runs one password check on one of the controller's own check threads
  // (as many as there are verification slots, started with the first
  // login and joined when the controller goes).
  void startCheck(std::function<void()> check) EXCLUDES(checksMu);
  void runChecks() EXCLUDES(checksMu);

  Authority* authority_;
  const std::string statePath_;
  const base::Clock* clock_;
  base::Reader* random_;
  std::function<std::string()> hostName_;
  const std::chrono::milliseconds authTimeout_;

  std::function<base::Result<std::vector<LANAddress>>()> findEligible_ GUARDED_BY(mu);
  planAccessHook planAccess_ GUARDED_BY(mu);
  std::function<base::Result<std::unique_ptr<httpserver::Listener>>(const std::string&, std::uint16_t)> listen_;
  advertiseHook advertise_;
  std::chrono::milliseconds networkPoll_;
  const std::chrono::milliseconds connectedWindow_;

  // The names, addresses and URLs a browser certificate must carry.
  struct browserRequirements {
    std::vector<std::string> Names;
    std::vector<base::Bytes> IPs;
    std::vector<std::string> URLs;
  };
  base::Result<browserRequirements> requireBrowser(const base::Context& ctx, int port) EXCLUDES(mu);

  const std::shared_ptr<TrustStore> browserTrustStore_;
  base::Mutex browserTrustMu ACQUIRED_BEFORE(saveMu);
  base::Mutex startMu ACQUIRED_BEFORE(saveMu);
  mutable base::Mutex saveMu ACQUIRED_BEFORE(mu);
  mutable base::Mutex mu;
  std::string state_ GUARDED_BY(mu) = "Off";
  std::string lastError_ GUARDED_BY(mu);
  std::vector<std::string> addresses_ GUARDED_BY(mu);
  std::vector<LANAddress> eligible_ GUARDED_BY(mu);
  BindingPolicy bindingPolicy_ GUARDED_BY(mu);
  std::optional<std::vector<ConnectivityProviderStatus>> providerStatuses_ GUARDED_BY(mu);
  std::vector<std::string> discoveryMethods_ GUARDED_BY(mu);
  std::vector<std::string> discoveryWarnings_ GUARDED_BY(mu);
  std::shared_ptr<serving> serving_ GUARDED_BY(mu);
  std::atomic<std::uint64_t> startSequence_{0};
  base::Mutex retiredMu;
  std::vector<std::thread> retired_ GUARDED_BY(retiredMu);
  std::uint16_t port_ GUARDED_BY(mu) = 0;
  std::optional<TLSIdentity> tlsIdentity_ GUARDED_BY(mu);
  std::string reachability_ GUARDED_BY(mu) = "Not yet verified";
  base::WallTime lastReachable_ GUARDED_BY(mu);
  // A plain pointer under a leaf lock rather than std::atomic<std::shared_ptr>:
  // libstdc++ 12 builds that on a lock bit whose release after a load is
  // relaxed, so the thread sanitizer sees the load's read of the pointer
  // unordered with the next store's write (and the memory model gives that
  // read no happens-before edge either). A copy under a mutex costs the
  // same uncontended and every tool can follow it.
  mutable base::Mutex runningMu_;
  std::shared_ptr<const RunningSnapshot> running_ GUARDED_BY(runningMu_);
  SessionStore sessions_;
  PairingStore pairings_;
  PlaybackStore playbacks_;
  cast::CastStore casts_;
  cast::CastReceiverStore receivers_;
  cast::CastPreparations castPreparations_;
  std::atomic<std::uint64_t> castSequence_{0};
  base::Mutex castSweepMu;
  base::CondVar castSweepCv;
  bool castSweepStopping_ GUARDED_BY(castSweepMu) = false;
  std::thread castSweep_;
  std::atomic<int> authSlots_{2};
  std::atomic<std::uint64_t> authSequence_{0};
  base::Mutex checksMu;
  base::CondVar checksCv;
  std::deque<std::function<void()>> checkQueue_ GUARDED_BY(checksMu);
  std::vector<std::thread> checkThreads_ GUARDED_BY(checksMu);
  int checksRunning_ GUARDED_BY(checksMu) = 0;
  bool checksStopping_ GUARDED_BY(checksMu) = false;
  bool unlocked_ GUARDED_BY(mu) = false;
  bool unlocking_ GUARDED_BY(mu) = false;
  std::unique_ptr<StateStore> store_ GUARDED_BY(mu);
  PersistedState persisted_ GUARDED_BY(mu);
  std::string identityFingerprint_ GUARDED_BY(mu);
  std::uint64_t epoch_ GUARDED_BY(mu) = 0;
  AuthLimiter authLimiter_;
  std::string runtimeMode_ GUARDED_BY(mu) = "desktop-gui";
};

// A stopped, locked controller for the given host and state file path.
std::unique_ptr<Controller> NewController(Authority* authority, std::string statePath,
                                          ControllerOptions options = {});

}  // namespace zelvane::servermode
