// The library Service: the one object through which the desktop shell, the
// server-mode controller and the background host reach the library. One
// Service exists per process and application data folder. Its methods live
// in one source file per feature (src/library/<feature>.cpp); this header
// groups each feature's fields together.
//
// Locks: `mu` is the main lock and is taken first; the order across the
// Service and the catalogue is written once, in catalogue/catalogue.h.
// `taskMu` and `scopeMu` come after `mu` and before the connection's
// mutex. No Service lock is taken while one of the others (sessionMu,
// vaultMu, catalogueHandleMu and the per-feature locks) is held;
// catalogueHandleMu is held across a key-link write, so the connection's
// mutex may come after it. Methods whose names end in `Locked` require
// `mu`; clang's thread-safety analysis checks these rules.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/secret.h"
#include "catalogue/durability.h"
#include "cryptofile/key.h"
#include "diagnostics/value.h"
#include "library/errors.h"
#include "profile/profile.h"
#include "secureblob/secureblob.h"

// What the Service's declarations name; each user includes the header that
// defines what it uses.
namespace zelvane::catalogue {
class Catalogue;
struct ActiveReferenceReconcileResult;
struct KnownRootRecords;
struct Asset;
struct FolderRecord;
struct IndexedMedia;
struct LifecycleOperation;
struct MediaTombstone;
struct ThumbnailFrameRef;
struct ThumbnailRecord;
struct QUARN7SettingsPrivate;
struct MediaUserRecord;
struct OperationTaskRecord;
struct Playlist;
struct StorageRoot;
}  // namespace zelvane::catalogue

namespace zelvane::vaultprotocol {
struct TransportedRing;
struct VaultOfferView;
struct VaultJoinView;
struct VaultDiscoveredLibraryView;
struct OfflineVaultOffer;
struct OfflineJoinResult;
struct OfflineVaultView;
struct OfflinePackageResult;
struct OfflineRecord;
class OfflineCeremony;
class Host;
class Joiner;
}  // namespace zelvane::vaultprotocol

namespace zelvane::cryptofile {
class File;
}  // namespace zelvane::cryptofile

namespace zelvane::diagnostics {
class Store;
struct Event;
struct Status;
}  // namespace zelvane::diagnostics

namespace zelvane::jobs {
class Engine;
struct Record;
}  // namespace zelvane::jobs

namespace zelvane::playback {
class Manager;
class Server;
struct MediaSource;
struct SessionOptions;
}  // namespace zelvane::playback

namespace zelvane::metaprobe {
struct ProbeResult;
}  // namespace zelvane::metaprobe

namespace zelvane::mediacompat {
struct Plan;
struct SourceProfile;
}  // namespace zelvane::mediacompat

namespace zelvane::scanner {
struct ScanResult;
}  // namespace zelvane::scanner

namespace zelvane::provider {
class Provider;
}  // namespace zelvane::provider

namespace zelvane::remoteclient {
class Client;
struct Endpoint;
struct Playback;
}  // namespace zelvane::remoteclient

namespace zelvane::servermode {
class Controller;
struct RememberedServer;
struct KnownServer;
class Authority;
struct BrowserTrustStatus;
struct ServerOperationalStatus;
namespace firewall {
struct Outcome;
struct SwitchPreview;
}  // namespace firewall
struct LogicalFolder;
struct LogicalFolderTree;
struct RemoteSubtitleTrack;
struct SubtitleSource;
struct PublicVaultIdentity;
struct VaultOfferPublic;
struct VaultBindRequest;
struct VaultBindResponse;
struct VaultConfirmRequest;
struct VaultProofRequest;
struct VaultAuthenticateRequest;
struct VaultMergeSummary;
struct VaultMergeRequest;
struct VaultMergeResponse;
struct VaultCeremonyStatus;
struct RemoteMedia;
struct CataloguePage;
struct MediaSource;
struct ThumbnailSource;
struct RemotePlaylistCollection;
struct RemotePlaybackCheckpoint;
struct RemotePlaybackUpdate;
struct CheckpointResult;
struct RemoteMediaMarker;
struct RemoteMediaSkipScene;
struct RemoteSavedPlaybackSession;
struct RemoteSavedMoments;
struct RemoteSavePlaybackSessionRequest;
struct CompatibleMediaSource;
struct Status;
}

namespace zelvane::httpserver {
class Listener;
}  // namespace zelvane::servermode

namespace zelvane::thumbnail {
class Extractor;
}  // namespace zelvane::thumbnail

namespace zelvane::bookfile {
struct Content;
}  // namespace zelvane::bookfile

namespace zelvane::rootid {
struct Identity;
struct Volume;
}  // namespace zelvane::rootid

namespace zelvane::storage {
class LocalFileStorage;
}  // namespace zelvane::storage

namespace zelvane::workspace {
struct Record;
class Launcher;
}  // namespace zelvane::workspace

namespace zelvane::operations {
struct Record;
}  // namespace zelvane::operations

namespace zelvane::library {

// Each feature's records and state, declared in the feature's header.
struct AssetView;
struct searchRows;
struct keptPlaylistRecords;
struct keptSmartCollectionViews;
struct BookSession;
struct ReadingState;
struct SubtitleTrack;
struct SubtitleSession;
struct CompatiblePlaybackStatus;
class conversionSlots;
struct finalisedCastJob;
struct castFinalisedAccess;
struct FamilyBulkResult;
struct FamilyFolderBranchView;
struct FamilyFolderResult;
struct FamilyLibrarySettings;
struct FolderPlanView;
struct FolderSelectionPlanView;
struct FolderSelectionResolution;
struct FolderView;
struct folderPlan;
struct fastOverlaySource;
struct ImportOutcome;
struct ImportFailure;
struct logicalTreeBuild;
struct remoteVisibilityPolicy;
struct remoteVisibilityCache;
class remoteConversionTasks;
struct remoteMediaMetadata;
struct remoteListing;
struct ImportProgress;
struct PlaybackCheckpoint;
struct PlaybackCheckpointResult;
struct PlaybackUpdate;
struct PlaylistView;
struct MediaMarkerView;
struct MediaSkipRangeView;
struct SavePlaybackSessionRequest;
struct SavedPlaybackSessionView;
struct SmartCollectionView;
struct collectionReference;
struct playlistMediaListing;
struct RefreshResult;
struct ResumeReport;
struct ScanReport;
struct SearchRequest;
struct SearchResult;
struct StartupPlan;
struct TagView;
struct TaskView;
struct UpdateReminderNotice;
struct VaultKeyView;
struct VaultConversionOutcome;
struct VaultConversionRun;
struct VaultDependencyOutcome;
struct VaultDependencyScan;

struct VaultRekeyStatus;
struct VaultDeviceView;
struct VaultLocalCounts;
struct ConnectedDeviceContentSettings;
struct fileProgressReporter;
struct fastJournalTestSeams;
struct jobOutcome;
class mediaLeaseCoordinator;
class mediaWorkloadCoordinator;
struct playbackSessionState;
struct PlaybackSession;
struct ExternalPlaybackEvent;
struct SecurePlaybackProviderStatus;
struct externalPlaybackRecord;
struct vaultKeyRingState;
struct vaultMediaKey;
// Fast Mode sidecars, adoption and the batch import of discovered media.
struct fastPortabilityRead;
struct portableFastMedia;
struct ProtectedMediaImportRequest;
struct ProtectedMediaBatchOutcome;
struct RecoveryProgress;
struct recoveryPlaces;
struct recoverySeams;
class movedScan;
struct RemovedProtectedMediaView;
struct ProtectedMediaDiscoveryLocation;
struct MovedMediaScanOutcome;
// Restore, media lifecycle, location reconciliation and pending review.
struct ExclusionView;
struct FolderRestoreOutcome;
struct LifecycleOutcome;
struct PendingMediaView;
struct ReconciliationOutcome;
struct RestoreProgress;
struct lifecycleRun;
struct lifecycleTestSeams;
struct thumbnailState;
struct thumbnailCacheProbeState;
struct thumbnailFramePayload;
struct ThumbnailCacheStatus;
struct ThumbnailJobStatus;
struct ThumbnailSystemStatus;
struct ThumbnailProviderOutcome;
struct thumbnailJobState;
struct thumbnailResolution;
struct thumbnailSource;
struct thumbnailEmbedded;
struct thumbnailGenerationHooks;
struct thumbnailDeliverable;
struct ThumbnailAssetStatus;
struct castTempState;
struct networkModeState;
struct serverNetworkState;
struct unavailableRootReports;
// The External Workspace.
struct WorkspaceProgress;
struct WorkspacePlanOutcome;
struct WorkspaceOutcome;
struct WorkspaceView;
struct workspaceReporter;
using WorkspaceProgressFunc = std::function<void(const WorkspaceProgress&)>;

struct gatheredSourceFacts;  // import_job.h

// How a drive treats a source that no longer matches at the re-hash before
// its deletion, once the committed object has been verified, and the
// source's media facts when the caller has gathered them already.
struct processJobOptions {
  // False: fail with ErrSourceChanged and leave the job at final_renamed.
  // True: complete the job and leave the changed source as a plain file
  // (the object holds the bytes that were confirmed).
  bool keepChangedSource = false;
  // Facts gathered by the caller for the job's source (a run over many
  // files gathers the next file's while a job runs); used only when they
  // name the job's source. Null: the drive gathers them itself.
  const gatheredSourceFacts* facts = nullptr;
};

// Called with the main lock held: it only forwards.
using ImportProgressFunc = std::function<void(const ImportProgress&)>;
using RestoreProgressFunc = std::function<void(const RestoreProgress&)>;
using RecoveryProgressFunc = std::function<void(const RecoveryProgress&)>;

// "FULL" after a full unlock, "FAMILY" after a family unlock, empty while
// locked. Compared exactly.
using LibraryScope = std::string;
inline constexpr std::string_view kScopeFull = "FULL";
inline constexpr std::string_view kScopeFamily = "FAMILY";

inline constexpr std::string_view kProductVersion = "0.38.1-quarn42a";
inline constexpr std::string_view kMilestone = "QUARN 42A";

// The library's state as the shell shows it.
struct State {
  bool hasProfile = false;
  bool unlocked = false;
  std::string version;
  std::string milestone;
  std::string scope;  // left out of the JSON when empty
  bool operator==(const State&) const = default;
};
// "hasProfile", "unlocked", "version", "milestone", "scope".
void to_json(nlohmann::ordered_json& j, const State& s);

struct CustomPlaybackSettings {
  bool automaticallyUseCustomPlayback = false;
};
void to_json(nlohmann::ordered_json& j, const CustomPlaybackSettings& s);

struct AutomaticLockSettings {
  std::int64_t minutes = 0;
};
void to_json(nlohmann::ordered_json& j, const AutomaticLockSettings& s);

// Argon2id cost of every wrap the library writes.
inline constexpr profile::Params kWrapParams{3, 65536, 2};

// What the shell knows and tests substitute; the defaults are the real ones.
struct ServiceOptions {
  const base::Clock* clock = nullptr;  // the system clock
  // For the diagnostics header: the window toolkit's and the web view's
  // versions as the shell reads them.
  std::string toolkitVersion;
  std::string webViewVersion;
  // The cost of new password wraps; tests lower it.
  profile::Params wrapParams = kWrapParams;
  // The computer's host name; gethostname when empty.
  std::function<base::Result<std::string>()> hostName;
  // The value of ZELVANE_DEMO_ZEROTIER_CIDR; the environment when empty.
  std::function<std::string()> zeroTierDemoCIDR;
  // Opens a "file://" URI of a folder in the desktop's file manager; the
  // window passes its own, so the library links no toolkit. Without one
  // (the background host, tests) revealing a folder fails.
  std::function<base::Status(const std::string& uri)> openFolder;
  // The bus of firewalld and NetworkManager; the system bus when empty.
  std::string firewallBusAddress;
  // The home folder whose browser certificate databases are used; $HOME
  // when empty.
  std::string browserTrustHome;
  // The private cache folder ("Zelvane" in the user's cache folder): the
  // converted and replayed cast files live in "cast-representations" in
  // it. Empty: the application data folder (tests).
  std::string cacheDir;
  // Shorter clocks for the window's end-to-end tests; zero keeps the
  // program's own: how long a device's last request to the server keeps it
  // connected, and how long the thumbnail cache trusts its last look at a
  // chosen folder.
  std::chrono::milliseconds serverConnectedWindow{0};
  std::chrono::milliseconds thumbnailCacheFreshFor{0};
  // The LAN server's clock for its sessions and playback grants; the
  // system's when null (tests step it).
  const base::Clock* serverClock = nullptr;
};

// The library's key with its session scope, as the background host takes
// it.
struct HostAuthorisationGrant {
  base::SecretArray<32> Key;
  std::string Scope;
};

// A server-mode call's answer (server_mode.h).
struct ServerModeAnswer;
struct RemoteConnectionAnswer;
struct RemoteConnectionStatus;
struct NetworkDiscoveryAnswer;
struct networkSources;
struct remoteProbeRecord;
struct networkDiscoveryRun;
struct networkDiscoveryResult;

// What the process that built the Service says about itself at start.
struct HostStartup {
  std::string executionMode;
  std::string selectedServerMode;
  std::string configurationLocation;
  std::string authorityStoreLocation;
  std::string authorityStoreType;
  std::string processAccount;
};

class Service;

// Builds the Service for the application data folder: creates the folder,
// starts the loopback media server and opens the diagnostics store. The
// Service starts locked.
base::Result<std::unique_ptr<Service>> New(const std::string& dataDir, const ServiceOptions& options = {});

// Removes the leftovers of conversions for casting that a crash left in the
// cast folder: files (never folders) whose names begin with
// ".cast-representation-" or ".cast-replay-". The number removed; the first
// failure stops the pass.
struct CastCleanupResult {
  int removed = 0;
  base::Error err;
};
CastCleanupResult cleanupAbandonedCastTemp(const std::string& folder);

// HMAC-SHA256 of label under key.
base::SecretArray<32> derive(base::ByteView key, std::string_view label);
// The whole file, which must be exactly size bytes ("library: invalid file
// size"). Opens without following a FIFO's block and refuses anything but a
// regular file; reads at most size + 1 bytes.
base::Result<base::SecretBuffer> readExact(const std::string& path, std::size_t size);
// Creates the file exclusively (parents 0700), writes, flushes, fsyncs the
// folder; removes the file again on any failure after the create.
base::Status writeExclusive(const std::string& path, base::ByteView data, mode_t mode);
// Replaces the file through "path.new" renamed over it (the file is never
// missing meanwhile), then fsyncs the folder.
base::Status replaceFile(const std::string& path, base::ByteView data, mode_t mode);

// The shared conversion slots of a Service (compatible_stream.cpp).
std::shared_ptr<conversionSlots> newConversionSlots(std::size_t capacity);

class Service {
public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- State and diagnostics (service.cpp) ----
  library::State State();
  // Lock-free: the catalogue is open and the session is not locked.
  bool SessionUnlocked() const;
  diagnostics::Status DeveloperDiagnosticsStatus();
  base::Result<diagnostics::Status> SetDeveloperDiagnosticsEnabled(bool on);
  base::Result<std::vector<diagnostics::Event>> ListDeveloperDiagnosticEvents(const base::Context& ctx,
                                                                            const std::vector<std::string>& categories);
  base::Status ClearDeveloperDiagnostics();
  base::Status ExportDeveloperDiagnostics(const std::string& destination);
  // Records only the categories the page may write to.
  void RecordFrontendDiagnostic(const std::string& category, const std::string& name,
                                const diagnostics::Fields& fields);
  std::uint64_t SecurityEpoch() const { return securityEpoch.load(); }

  // ---- The hosting process (host_startup.cpp) ----
  // "Service"/"ProcessStarted" with the values and the process's own facts.
  void RecordHostStartup(const HostStartup& startup);
  // Records only the categories the host and the server side may write to.
  void RecordRemoteDiagnostic(const std::string& category, const std::string& name,
                              const diagnostics::Fields& fields);
  // The runtime mode the server-mode controller reports.
  void SetRuntimeMode(std::string_view mode);
  // Something was played through the loopback server within the window,
  // while the library is unlocked. Takes no lock of the caller's.
  bool HasRecentPlaybackActivity(std::chrono::nanoseconds window);
  const std::string& BaseDir() const { return baseDir; }

  // ---- Server mode (server_mode.cpp) ----
  // Each answers the controller's status after the call, with the call's
  // error; the changes but the pairing decisions need the Full scope.
  servermode::Status ServerModeStatus();
  ServerModeAnswer StartServerMode(const base::Context& ctx, int port);
  ServerModeAnswer StopServerMode(const base::Context& ctx);
  ServerModeAnswer RenameServerMode(std::string_view name);
  ServerModeAnswer RevokeRemoteDevice(std::string_view deviceID);
  ServerModeAnswer RevokeRemoteSession(std::string_view sessionID);
  ServerModeAnswer UpdateCastingSettings(bool enabled, bool consentGranted, bool sendRealTitle,
                                         std::string_view lastReceiver);
  ServerModeAnswer StopCastSession(std::string_view castID);
  ServerModeAnswer ApproveRemotePairing(std::string_view pairingID);
  ServerModeAnswer RejectRemotePairing(std::string_view pairingID);
  // The name the Library shows for a media-index id (a cast's item), for
  // the desktop's own status: none while locked, for an unknown id, or for
  // an entry that the desktop's scope or the remote visibility rule hides.
  // Takes mu alone, so the caller holds no lock of the library's (the
  // status itself is read under the network lock and the controller's).
  std::optional<std::string> ShownMediaName(const base::Context& ctx, std::string_view mediaID) EXCLUDES(mu);

  // ---- The Network Server connection (remote_client.cpp) and discovery (network_discovery.cpp) ----
  // The desktop as a client of another instance's server: one connection
  // at a time, never beside server mode, each change of it a network
  // transition that a lock overtakes.
  base::Result<remoteclient::Endpoint> ProbeRemoteServer(const base::Context& ctx, std::string_view address)
      EXCLUDES(networkModeMu);
  RemoteConnectionAnswer ConnectRemoteServer(const base::Context& ctx, std::string_view serverID,
                                             std::string_view fingerprint, std::string_view deviceName,
                                             base::ByteView password, bool remember) EXCLUDES(networkModeMu);
  RemoteConnectionAnswer ReconnectRemoteServer(const base::Context& ctx, std::string_view serverID)
      EXCLUDES(networkModeMu);
  RemoteConnectionAnswer DisconnectRemoteServer(const base::Context& ctx) EXCLUDES(networkModeMu);
  RemoteConnectionAnswer ForgetRemoteServer(std::string_view serverID) EXCLUDES(networkModeMu);
  library::RemoteConnectionStatus RemoteConnectionStatus() EXCLUDES(networkModeMu);
  base::Result<servermode::CataloguePage> BrowseRemoteCatalogue(const base::Context& ctx, std::string_view query,
                                                                std::int64_t offset, std::int64_t limit)
      EXCLUDES(networkModeMu);
  base::Result<servermode::RemoteMedia> RemoteMediaDetail(const base::Context& ctx, std::string_view mediaID)
      EXCLUDES(networkModeMu);
  base::Result<remoteclient::Playback> StartRemotePlayback(const base::Context& ctx, std::string_view mediaID)
      EXCLUDES(networkModeMu);
  base::Status StopRemotePlayback(const base::Context& ctx, std::string_view playbackID) EXCLUDES(networkModeMu);
  base::Status HeartbeatRemotePlayback(const base::Context& ctx, std::string_view playbackID)
      EXCLUDES(networkModeMu);
  NetworkDiscoveryAnswer DiscoverRemoteServers(const base::Context& ctx, int seconds) EXCLUDES(networkModeMu);
  // Replaces where probes and discovery go (tests, the test switch).
  void SetNetworkSources(networkSources sources) EXCLUDES(networkModeMu);

  // ---- The server's network, browser trust and health (server_network.cpp) ----
  // The firewall check completed with the VPN, server and path fields.
  servermode::firewall::Outcome CheckNetworkFirewall(const base::Context& ctx, int port);
  // The changes need the Full scope; the reads work in both.
  servermode::firewall::Outcome RepairNetworkFirewall(const base::Context& ctx, int port);
  servermode::firewall::Outcome SetTrustedNetworkPrivate(const base::Context& ctx, int port, int interfaceIndex);
  // What the switch to a trusted network would change, shown before it.
  base::Result<servermode::firewall::SwitchPreview> PreviewTrustedNetworkSwitch(const base::Context& ctx,
                                                                                int interfaceIndex);
  // Whether server mode works for another LAN device now; never an error.
  servermode::ServerOperationalStatus CheckServerOperational(const base::Context& ctx, int port);
  base::Result<servermode::BrowserTrustStatus> BrowserTrustStatus(const base::Context& ctx, int port);
  base::Result<servermode::BrowserTrustStatus> SetupBrowserTrust(const base::Context& ctx, int port);

  // ---- Credentials and unlock (credentials.cpp) ----
  base::Result<library::State> CreateProfile(std::string_view password, const std::string& recoveryPath);
  base::Result<library::State> Unlock(std::string_view password);
  base::Result<library::State> Recover(const std::string& recoveryPath);
  base::Status ChangePassword(std::string_view currentPassword, std::string_view newPassword);

  // ---- The background host's authorisation (host_authorisation.cpp) ----
  // A copy of the unlocked library's master key and its scope; the caller
  // owns the copy. ErrProfileLocked while locked.
  base::Result<HostAuthorisationGrant> HostAuthorisation();
  // Unlocks with a host authorisation: a 32-byte key and "FULL" or
  // "FAMILY" exactly, else ErrInvalidHostAuthorisation, the library
  // untouched. The unlock's own error otherwise.
  base::Status UnlockHostAuthorisation(base::ByteView key, std::string_view scope);
  // The distinct non-empty paths of the active storage roots, in catalogue
  // order (exact repeats dropped).
  base::Result<std::vector<std::string>> BackgroundServiceAccessPaths(const base::Context& ctx);

  // ---- Session lock, full lock and shutdown (lock.cpp) ----
  void Lock();
  void BeginSessionLock(const base::Context& ctx);
  base::Result<library::State> ResumeLockedSession(std::string_view password);
  base::Status Shutdown(const base::Context& ctx);

  // ---- Settings (settings.cpp) ----
  base::Result<library::CustomPlaybackSettings> CustomPlaybackSettings(const base::Context& ctx);
  base::Result<library::CustomPlaybackSettings> SetAutomaticallyUseCustomPlayback(const base::Context& ctx, bool on);
  base::Result<library::AutomaticLockSettings> AutomaticLockSettings(const base::Context& ctx);
  base::Result<library::AutomaticLockSettings> SetAutomaticLockMinutes(const base::Context& ctx,
                                                                       std::int64_t minutes);
  // The update reminder (update_reminder.cpp): blind to the scope, as it is
  // the profile's bookkeeping; each holds mu for its whole run.
  base::Result<UpdateReminderNotice> UpdateReminder(const base::Context& ctx);
  base::Result<UpdateReminderNotice> DismissUpdateReminder(const base::Context& ctx);

  // ---- Scopes (scope.cpp) ----
  LibraryScope CurrentScope() { return sessionScope(); }

  // ---- Persisted task list (tasks.cpp) ----
  // Each operation holds taskMu for its whole run and never the main lock.
  base::Result<TaskView> CreateFolderSelectionTask(const base::Context& ctx, const std::vector<std::string>& paths,
                                                   const std::vector<std::string>& exclusions,
                                                   std::string_view mode);
  base::Result<TaskView> CreateOperationTask(const base::Context& ctx, std::string_view kind, std::string_view path,
                                             std::string_view mode, const std::vector<std::string>& assetIDs);
  base::Result<TaskView> CreateQueuedRestoreTask(const base::Context& ctx, std::string_view path);
  base::Result<TaskView> SetOperationTaskState(const base::Context& ctx, std::string_view id, std::string_view state,
                                               std::string_view errorCode);
  base::Result<std::vector<TaskView>> ListOperationTasks(const base::Context& ctx);
  base::Result<TaskView> GetOperationTask(const base::Context& ctx, std::string_view id);
  // Turns every task that was in motion when the library stopped into a
  // paused one; the shell calls it once after each unlock.
  base::Status NormaliseInterruptedTasks(const base::Context& ctx);
  bool HasPausedTask(const base::Context& ctx);

  // ---- Family Library (family.cpp) ----
  // Each holds mu for its whole run and needs the Full scope.
  base::Result<library::FamilyLibrarySettings> FamilyLibrarySettings();
  base::Result<library::FamilyLibrarySettings> SetFamilyPassword(std::string_view password);
  base::Status DisableFamilyLibrary();
  base::Status SetAssetFamilyVisible(const base::Context& ctx, std::string_view id, bool visible);
  // At most 500 distinct ids.
  base::Result<FamilyBulkResult> SetAssetsFamilyVisible(const base::Context& ctx, const std::vector<std::string>& ids,
                                                        bool visible);
  base::Result<FamilyFolderResult> SetFolderFamilyVisible(const base::Context& ctx, std::string_view rootID,
                                                          std::string_view folder, bool visible);
  base::Result<std::vector<FamilyFolderBranchView>> ListFamilyFolderBranches(const base::Context& ctx);

  // ---- Vault key ring (keyring.cpp) ----
  // Every key record with the assets linked to it; Full scope only.
  base::Result<std::vector<VaultKeyView>> ListVaultKeys(const base::Context& ctx);

  // ---- Conversion to the Main key and key dependencies
  // (vault_conversion.cpp, vault_dependencies.cpp; records in
  // vault_conversion.h) ----
  // Each refuses a Family session after the lock check. Conversion and the
  // scan take mu only to read the catalogue and do their file work without
  // it, under the critical-work marker and the asset's replacement lease
  // (conversion) or shared lease (the scan).
  VaultConversionOutcome ConvertAssetToMain(const base::Context& ctx, std::string_view assetID) EXCLUDES(mu);
  VaultConversionRun ConvertAllVaultAssetsToMain(const base::Context& ctx) EXCLUDES(mu);
  base::Result<VaultDependencyScan> RefreshVaultKeyDependencies(const base::Context& ctx) EXCLUDES(mu);
  // index: the key's position among the Older keys ("index" of its view).
  VaultDependencyOutcome RetireOlderVaultKey(const base::Context& ctx, int index) EXCLUDES(mu);
  base::Status RemoveRetiredVaultKey(const base::Context& ctx, int index) EXCLUDES(mu);

  // ---- Storage roots (roots*.cpp) ----
  // Refreshes that the user asks for: each holds mu for its whole run and
  // refuses a Family session.
  RefreshResult RefreshRoot(const base::Context& ctx, std::string_view rootID);
  RefreshResult RefreshAll(const base::Context& ctx);
  // Removes every reference to media that left the index; holds mu. Part of
  // the unlock, so it runs under either scope.
  base::Result<catalogue::ActiveReferenceReconcileResult> ReconcileActiveMediaReferences(const base::Context& ctx);
  // Monitored folders: each holds mu for its whole run and refuses a Family
  // session. A folder path must be absolute.
  base::Result<FolderView> AddMonitoredFolder(const base::Context& ctx, std::string_view path);
  base::Status RemoveMonitoredFolder(const base::Context& ctx, std::string_view rootID);
  base::Status ClearMediaLibrary(const base::Context& ctx);
  base::Result<std::vector<FolderView>> ListFolderViews(const base::Context& ctx);
  // The availability pass after start-up: probes without mu, writes per
  // root under it. Runs under either scope.
  RefreshResult RefreshStorageAvailability(const base::Context& ctx);
  // The user confirms that location is the root's folder on another volume.
  base::Result<FolderView> RebindStorageRootIdentity(const base::Context& ctx, std::string_view rootID,
                                                     std::string_view location);

  // ---- Identity and search (search*.cpp) ----
  // One page of the library list. Takes taskMu, never mu, so a search runs
  // while a long operation holds the main lock.
  base::Result<SearchResult> SearchAssets(const base::Context& ctx, const SearchRequest& request);

  // ---- Secure Mode import and protected reads (import*.cpp, assets.cpp) ----
  // Two walks of an absolute folder stableDelay apart, with the files this
  // folder's root already holds marked "duplicate_candidate". Takes mu
  // twice, briefly, and walks without it; Full scope only.
  base::Result<ScanReport> Scan(const base::Context& ctx, std::string_view folder);
  // Scans, makes the folder a storage root and protects every stable,
  // supported, new file in Secure Mode, deleting each source once its object
  // is verified. Holds mu from after the scan to the end; progress is called
  // under it and must only forward. Full scope only.
  ImportOutcome ImportFolderWithProgress(const base::Context& ctx, std::string_view folder,
                                         const ImportProgressFunc& progress);
  ImportOutcome ImportFolder(const base::Context& ctx, std::string_view folder);
  // The folders of the active roots; an empty list in the Family scope.
  base::Result<std::vector<std::string>> ListMonitoredFolders(const base::Context& ctx);
  // The plain listing: the search with the default request; takes mu.
  base::Result<std::vector<AssetView>> ListAssets(const base::Context& ctx, std::string_view text);

  // ---- Start-up plan and resume (startup.cpp) ----
  // Both hold mu for the whole call and run under either scope.
  base::Result<library::StartupPlan> StartupPlan(const base::Context& ctx);
  // Finishes or rolls back interrupted work in a fixed order. A record
  // that cannot proceed now is skipped and reported, never the call's
  // error; cancellation and a lock stop the pass.
  base::Result<ResumeReport> ResumeIncomplete(const base::Context& ctx);
  // The slow maintenance the first screen does not need; holds no lock of
  // its own between steps.
  RefreshResult RunDeferredStartup(const base::Context& ctx, std::int64_t activeRoots);

  // ======== Organisation (tags.cpp, history.cpp, playlists.cpp, moments.cpp,
  // smart_collections.cpp) =
  // Each public operation holds mu for its whole run and answers
  // ErrProfileLocked while no catalogue is open. Item ids are asset ids or
  // media-index ids, resolved behind the Family gate.

  // Tags and ratings. Tag records are shared by both scopes; which items
  // carry them, and ratings, are the scope's own.
  base::Result<std::vector<TagView>> ListTags(const base::Context& ctx);
  base::Result<TagView> CreateTag(const base::Context& ctx, std::string_view name);
  base::Result<TagView> RenameTag(const base::Context& ctx, std::string_view tagID, std::string_view name);
  base::Status DeleteTag(const base::Context& ctx, std::string_view tagID);
  // action: "add", "remove" or "replace".
  base::Status ApplyMediaTags(const base::Context& ctx, const std::vector<std::string>& itemIDs,
                              const std::vector<std::string>& tagIDs, std::string_view action);
  base::Status ReplaceMediaTagsByName(const base::Context& ctx, const std::vector<std::string>& itemIDs,
                                      const std::vector<std::string>& names);
  base::Status UpdateRating(const base::Context& ctx, std::string_view id, std::uint8_t rating);
  // One item's tags replaced by the named ones (created when missing).
  base::Status UpdateTags(const base::Context& ctx, std::string_view id, const std::vector<std::string>& tags);

  // Playback history, per item and scope. Begin opens a session whose id
  // and latest revision every checkpoint must carry; RecordPlayback is a
  // single write that ends any session. Begin and Checkpoint record their
  // diagnostics after releasing mu.
  base::Result<PlaybackCheckpoint> RecordPlayback(const base::Context& ctx, std::string_view id,
                                                  std::uint64_t positionMS, std::uint64_t durationMS, bool completed);
  // With a scope, the user record of that scope's table (a remote
  // request's); else the desktop session's.
  base::Result<PlaybackCheckpoint> BeginPlaybackHistory(const base::Context& ctx, std::string_view id,
                                                        bool startFromBeginning, std::string_view scope = {});
  PlaybackCheckpointResult CheckpointPlayback(const base::Context& ctx, std::string_view id,
                                              const PlaybackUpdate& update, std::string_view scope = {});
  // Every record of the current scope with playback state, zeroed.
  base::Status ClearPlaybackHistory(const base::Context& ctx);

  // Playlists, one set for both scopes; a view shows the entries whose
  // media the active scope lists. A Family session sees and adds only
  // family-visible items, leaves out playlists it sees nothing of, and may
  // not delete one holding entries it does not see.
  base::Result<PlaylistView> CreatePlaylist(const base::Context& ctx, std::string_view name);
  base::Result<std::vector<PlaylistView>> ListPlaylists(const base::Context& ctx);
  // reference: a media-index id or an asset id.
  base::Result<PlaylistView> AddPlaylistItem(const base::Context& ctx, std::string_view playlistID,
                                             std::string_view reference);
  // entryIDs: a permutation of every stored entry's id.
  base::Result<PlaylistView> ReorderPlaylist(const base::Context& ctx, std::string_view playlistID,
                                             const std::vector<std::string>& entryIDs);
  base::Result<PlaylistView> RemovePlaylistItem(const base::Context& ctx, std::string_view playlistID,
                                                std::string_view entryID);
  base::Status DeletePlaylist(const base::Context& ctx, std::string_view playlistID);

  // Saved moments of one media identity, shared by both scopes: id is the
  // caller's asset or media-index id, which every view reports back.
  base::Result<std::vector<MediaMarkerView>> ListMediaMarkers(const base::Context& ctx, std::string_view id);
  base::Result<MediaMarkerView> AddMediaMarker(const base::Context& ctx, std::string_view id, std::uint64_t positionMS,
                                               std::string_view name);
  base::Result<MediaMarkerView> RenameMediaMarker(const base::Context& ctx, std::string_view id,
                                                  std::string_view markerID, std::string_view name);
  base::Status DeleteMediaMarker(const base::Context& ctx, std::string_view id, std::string_view markerID);
  base::Result<std::vector<SavedPlaybackSessionView>> ListSavedPlaybackSessions(const base::Context& ctx,
                                                                                std::string_view id);
  base::Result<SavedPlaybackSessionView> SavePlaybackSession(const base::Context& ctx,
                                                             const SavePlaybackSessionRequest& request);
  base::Result<SavedPlaybackSessionView> LoadSavedPlaybackSession(const base::Context& ctx, std::string_view id,
                                                                  std::string_view sessionID);
  base::Result<SavedPlaybackSessionView> RenameSavedPlaybackSession(const base::Context& ctx, std::string_view id,
                                                                    std::string_view sessionID,
                                                                    std::string_view name);
  base::Status DeleteSavedPlaybackSession(const base::Context& ctx, std::string_view id, std::string_view sessionID);
  base::Result<std::vector<MediaSkipRangeView>> ListMediaSkipRanges(const base::Context& ctx, std::string_view id);
  base::Result<MediaSkipRangeView> AddMediaSkipRange(const base::Context& ctx, std::string_view id,
                                                     std::uint64_t startMS, std::uint64_t endMS,
                                                     std::string_view name);
  base::Result<MediaSkipRangeView> UpdateMediaSkipRange(const base::Context& ctx, std::string_view id,
                                                        std::string_view skipID, std::uint64_t startMS,
                                                        std::uint64_t endMS, std::string_view name, bool enabled);
  base::Status DeleteMediaSkipRange(const base::Context& ctx, std::string_view id, std::string_view skipID);

  // Smart collections (saved searches) belong to the Full Library: a
  // Family session lists none and may change none. An empty id saves a new
  // collection.
  base::Result<SmartCollectionView> saveSmartCollection(const base::Context& ctx, std::string_view id,
                                                        std::string_view name, const SearchRequest& rules);
  base::Result<SmartCollectionView> CreateSmartCollection(const base::Context& ctx, std::string_view name,
                                                          const SearchRequest& rules);
  base::Result<SmartCollectionView> UpdateSmartCollection(const base::Context& ctx, std::string_view id,
                                                          std::string_view name, const SearchRequest& rules);
  base::Result<std::vector<SmartCollectionView>> ListSmartCollections(const base::Context& ctx);
  base::Status DeleteSmartCollection(const base::Context& ctx, std::string_view id);

private:
  // The caller's item resolved, then its user record in the current scope
  // or the default: where every single-item write starts.
  base::Result<catalogue::MediaUserRecord> resolvedMediaUserLocked(const base::Context& ctx, std::string_view id,
                                                                   std::string_view scope = {}) REQUIRES(mu);
  base::Result<std::vector<TagView>> listTagViewsLocked(const base::Context& ctx) REQUIRES(mu);
  // In the Family scope a tag that a Full record carries stays the Full
  // Library's to rename or delete: ErrFullScopeRequired.
  base::Status refuseTagOfFullRecordsLocked(const base::Context& ctx, std::string_view tagID) REQUIRES(mu);
  // Turns the legacy tag names of assets into tag records and ids in the
  // opened scope's user records; the unlock runs it after setting the scope.
  base::Status migrateLegacyTagsLocked(const base::Context& ctx) REQUIRES(mu);
  // Every playlist record, from the kept ones while the catalogue's change
  // stamp stays the same.
  base::Result<std::shared_ptr<const keptPlaylistRecords>> readPlaylistsLocked(const base::Context& ctx)
      REQUIRES(mu);
  // Every item the active scope lists at the playlists' entries' paths, in
  // one search pass, by path key.
  // paths: the path keys of their entries, in order.
  base::Result<playlistMediaListing> listPlaylistMediaLocked(const base::Context& ctx,
                                                             const std::vector<std::string>& paths) REQUIRES(mu);
  base::Result<PlaylistView> playlistViewLocked(const base::Context& ctx, const catalogue::Playlist& playlist)
      REQUIRES(mu);
  // Stores the playlist and answers the view of what was stored.
  base::Result<PlaylistView> storePlaylistLocked(const base::Context& ctx, const catalogue::Playlist& playlist)
      REQUIRES(mu);
  // The storage root and relative path that a media-index id or an asset
  // id names, behind the Family gate.
  base::Result<collectionReference> resolveCollectionReferenceLocked(const base::Context& ctx,
                                                                    std::string_view reference) REQUIRES(mu);

public:
  // ---- Folder protection (folder_protect.cpp) ----
  // The selection made storage roots, each root planned with its
  // exclusions and protected by one run, with one progress count across
  // them; the critical-work marker is held throughout and each run holds
  // mu for itself. Mode "fast" or "secure"; refuses a Family session.
  ImportOutcome ProtectFolderSelectionWithModeControlled(const base::Context& ctx,
                                                         const std::vector<std::string>& folders,
                                                         const std::vector<std::string>& exclusions,
                                                         std::string_view mode, const ImportProgressFunc& progress,
                                                         const std::function<bool()>& pause);
  // The same for a persisted folder-selection task (its id trimmed).
  ImportOutcome ProtectFolderSelectionTaskControlled(const base::Context& ctx, const std::vector<std::string>& folders,
                                                     const std::vector<std::string>& exclusions,
                                                     std::string_view mode, std::string_view taskID,
                                                     const ImportProgressFunc& progress,
                                                     const std::function<bool()>& pause);
  // One folder, no exclusions, no task.
  ImportOutcome ProtectFolderWithModeControlled(const base::Context& ctx, std::string_view folder,
                                                std::string_view mode, const ImportProgressFunc& progress,
                                                const std::function<bool()>& pause);
  ImportOutcome ProtectFolderWithMode(const base::Context& ctx, std::string_view folder, std::string_view mode,
                                     const ImportProgressFunc& progress);

  // ---- Protection of indexed items (protect_items.cpp) ----
  // The unprotected index entries among the ids (repeats, unknown ids and
  // other kinds dropped), root by root, in mode "fast" or "secure". Holds
  // the critical-work marker and then mu for the whole run; progress and
  // the pause query are called under mu and must only forward. A pause
  // (ErrOperationPaused) or a cancellation comes back with the result so
  // far; item failures are listed and never fail the run. Refuses a Family
  // session after the mode and lock checks.
  ImportOutcome ProtectIndexedItemsWithProgressControlled(const base::Context& ctx,
                                                          const std::vector<std::string>& ids, std::string_view mode,
                                                          const ImportProgressFunc& progress,
                                                          const std::function<bool()>& pause) EXCLUDES(mu);
  ImportOutcome ProtectIndexedItemsWithProgress(const base::Context& ctx, const std::vector<std::string>& ids,
                                                std::string_view mode, const ImportProgressFunc& progress)
      EXCLUDES(mu);
  ImportOutcome ProtectIndexedItems(const base::Context& ctx, const std::vector<std::string>& ids,
                                    std::string_view mode) EXCLUDES(mu);

private:
  ImportOutcome protectFolderSelectionWithModeControlled(const base::Context& ctx,
                                                         const std::vector<std::string>& folders,
                                                         const std::vector<std::string>& exclusions,
                                                         std::string_view mode, std::string_view taskID,
                                                         const ImportProgressFunc& progress,
                                                         const std::function<bool()>& pause) EXCLUDES(mu);
  // One plan carried out on the root's folder record; takes mu for the
  // whole run. Pause and cancellation are honoured between files only.
  ImportOutcome protectFolderPlanControlled(const base::Context& ctx, const ImportProgressFunc& progress,
                                            const std::function<bool()>& pause, folderPlan plan) EXCLUDES(mu);
  // Opens (or starts) the root's record in "Protecting" with the plan's
  // pending and blocked entries, keeping protected ones, and saves it.
  base::Result<catalogue::FolderRecord> prepareFolderRecordLocked(const base::Context& ctx,
                                                                  const catalogue::StorageRoot& root,
                                                                  const folderPlan& plan) REQUIRES(mu);
  // ---- Fast Mode journals (fast_protect.cpp, fast_restore.cpp,
  // fast_resume.cpp) ----
  // Fast Mode protection of one file in place: the checks, the pending
  // asset and its journal record in one transaction, then the journal.
  base::Result<catalogue::Asset> prepareFastProtectionLocked(const base::Context& ctx,
                                                             const ImportProgressFunc& progress, std::int64_t index,
                                                             std::int64_t total, const catalogue::StorageRoot& root,
                                                             const catalogue::IndexedMedia& row) REQUIRES(mu);
  // Seals the asset's record under a key derived from the ring's Main key
  // and writes it beside the object (objectPath + ".zvfast", 0600): created
  // exclusively when absent, replaced when present (fast_sidecar.cpp).
  // Takes only the ring's read lock, so callers may hold mu or not.
  base::Status writeFastPortabilityMetadata(const std::string& objectPath, const catalogue::Asset& asset);
  // A protect record from its stored stage to "complete".
  base::Result<catalogue::Asset> resumeFastProtectionLocked(const base::Context& ctx,
                                                            const ImportProgressFunc& progress, std::int64_t index,
                                                            std::int64_t total, const operations::Record& record)
      REQUIRES(mu);
  // A restore record from its stored stage to "complete".
  base::Status resumeFastRestoreLocked(const base::Context& ctx, const operations::Record& record) REQUIRES(mu);
  // One checkpoint of any journal record: the next stage stored only if
  // the stored row still has the record's stage and sequence, and then the
  // caller's record is the stored one. The hook, when given, runs just
  // before the write ("before"; an error returned stops there and the
  // record keeps its stage) and just after it ("after"). An ordered
  // checkpoint is written but not flushed (catalogue::Durability): only for
  // a stage whose loss in a power cut the journal redoes from the stage
  // before it, with no file-system step in between that depends on it.
  using operationStepHook = std::function<base::Error(std::string_view when, std::string_view stage)>;
  base::Status advanceOperationLocked(const base::Context& ctx, operations::Record& record, std::string_view next,
                                      const operationStepHook& hook,
                                      catalogue::Durability durability = catalogue::Durability::Flushed)
      REQUIRES(mu);
  // advanceOperationLocked under the Fast Mode journals' test seam.
  base::Status advanceFastOperation(const base::Context& ctx, operations::Record& record, std::string_view next,
                                    catalogue::Durability durability = catalogue::Durability::Flushed)
      REQUIRES(mu);
  // The root's folder, present at its recorded place and volume, as
  // root-confined storage; else ErrOriginalStorageUnavailable.
  base::Result<storage::LocalFileStorage> availableOriginalStorage(const catalogue::StorageRoot& root);
  // Moves a Fast Mode record that can never complete to "failed", leaving
  // its file whole (fast_resume.cpp); the root-relative path the file was
  // left at when it could not go back, else empty.
  base::Result<std::string> failFastOperationLocked(const base::Context& ctx, const operations::Record& record,
                                                    const base::Error& cause) REQUIRES(mu);
  friend struct fastJournalTestAccess;
  // Test seams of the journals (fast_journal.h); null outside tests.
  std::shared_ptr<fastJournalTestSeams> fastSeams;
  // Test seam: called at "before_asset", "before_checkpoint" (with the
  // entry's position) and "before_final_save"; null outside tests.
  std::function<void(std::string_view point, std::int64_t position)> folderRunStep;
  // The failure of one item of an item run: its diagnostic recorded, its
  // reason code answered.
  ImportFailure recordIndexedProtectionFailure(std::string_view mode, const base::Error& err,
                                               const catalogue::IndexedMedia& entry);
  // Rebuilds the index of each root that still exists; errors are dropped.
  void refreshProtectedRootsLocked(const base::Context& ctx, const std::set<std::string>& rootIDs) REQUIRES(mu);
  friend struct itemRunTestAccess;
  // Test seam: stands in for the Fast Mode protection of one item of an
  // item run; null outside tests.
  std::function<base::Result<catalogue::Asset>(const catalogue::StorageRoot& root,
                                               const catalogue::IndexedMedia& entry)>
      fastProtectionSeam;

public:
  // ---- Folder restore run (folder_restore.cpp) ----
  // A protected root's folder record restored entry by entry in place,
  // then finalised; the critical-work marker and mu are held for the whole
  // run (progress is called under mu and must only forward). Refuses a
  // Family session after the lock check.
  FolderRestoreOutcome RestoreFolderWithProgress(const base::Context& ctx, std::string_view rootID,
                                                 const RestoreProgressFunc& progress);
  FolderRestoreOutcome RestoreFolder(const base::Context& ctx, std::string_view rootID);

private:
  // The assets of the record's "restored" entries, each in state "restored"
  // and checked again on disk (else ErrInvalidRecord), in entry order.
  base::Result<std::vector<catalogue::Asset>> restoredFolderAssetsLocked(const base::Context& ctx,
                                                                         const catalogue::FolderRecord& record,
                                                                         const catalogue::StorageRoot& root)
      REQUIRES(mu);
  // Restore finalisation (restore_finalise.cpp): the thumbnail blobs of
  // the records deleted (failures ignored), and the emptied ".zelvane"
  // store folders of the assets removed, never a link, another mount, a
  // folder with anything in it or the root itself.
  void removeRestoredThumbnailFilesLocked(const base::Context& ctx, std::vector<catalogue::ThumbnailRecord>& records)
      REQUIRES(mu);
  void removeObsoleteProtectedStores(const std::string& rootPath, const std::vector<catalogue::Asset>& assets);
  // Removes the manifest's emptied source directories, deepest first
  // (source_cleanup.cpp); true when every one is gone or named the root.
  // Never fails: each problem is a diagnostics record and a false answer.
  bool removeOriginalDirectoriesSafely(const std::string& rootPath, const std::vector<std::string>& manifest);
  // The root's folder is there and carries the root's own volume identity
  // (roots_availability.cpp); an empty mount point does not.
  bool rootFolderPresent(const catalogue::StorageRoot& root);
  // Asset relocation (asset_relocation.cpp), for the reconnection of moved
  // protected media: the catalogue's RelocateProtectedAsset, refused with
  // ErrInvalidRecord while an incomplete job or operation names the asset.
  base::Status relocateProtectedAssetLocked(const base::Context& ctx, std::string_view assetID,
                                            std::string_view fromRootID, std::string_view protectedRelative,
                                            const catalogue::StorageRoot& destination) REQUIRES(mu);

public:
  // ======== End of organisation ========
  // ---- Restore, media lifecycle, location reconciliation and pending
  //      review (restore_single.cpp, lifecycle*.cpp) ----
  // Each refuses a Family session after the lock check.
  // One item back to a plain file at its original place; a media item with
  // subtitle children brings them back beside it. Holds mu for the whole
  // call (progress is called under it and must only forward). The path of
  // the requested item.
  base::Result<std::string> RestoreAssetWithProgress(const base::Context& ctx, std::string_view id,
                                                     const RestoreProgressFunc& progress);
  base::Result<std::string> RestoreAsset(const base::Context& ctx, std::string_view id);
  // Unlists a Secure Mode item behind a "secure_unlist" exclusion; holds mu.
  base::Status HideAsset(const base::Context& ctx, std::string_view id);
  // HideAsset for each well-formed id, mu taken per item.
  LifecycleOutcome UnlistSecureAssets(const base::Context& ctx, const std::vector<std::string>& ids);
  base::Result<std::vector<ExclusionView>> ListMediaExclusions(const base::Context& ctx);
  base::Status RemoveMediaExclusion(const base::Context& ctx, std::string_view id);
  // Restores each item, then unlists it behind a "restore_and_remove"
  // exclusion; mu is taken per step, never across the batch.
  LifecycleOutcome RestoreAndRemoveAssetsWithProgress(const base::Context& ctx, const std::vector<std::string>& ids,
                                                      const RestoreProgressFunc& progress);
  LifecycleOutcome RestoreAndRemoveAssets(const base::Context& ctx, const std::vector<std::string>& ids);
  // Deletes the items' protected objects (and their subtitle descendants')
  // behind a journal, then every catalogue trace of them; all or nothing
  // towards the caller. Holds mu for the whole call.
  LifecycleOutcome HardDeleteAssets(const base::Context& ctx, const std::vector<std::string>& ids);
  // The storage monitor's probe of every active root (reconcile.cpp):
  // probes without mu, takes it per root to write what it found, and
  // rescans a root only when it came back or moved. Runs under either scope.
  base::Result<std::vector<FolderView>> ProbeStorageLocations(const base::Context& ctx);
  // A root watcher's reconciliation of one root: probes without mu, then
  // holds it for the rescan. Runs under either scope.
  ReconciliationOutcome ReconcileStorageRoot(const base::Context& ctx, std::string_view rootID);
  // Pending review of new files (pending_review.cpp); each holds mu.
  base::Result<std::vector<PendingMediaView>> ListPendingMedia(const base::Context& ctx);
  base::Status DismissPendingMedia(const base::Context& ctx, std::string_view id);
  base::Result<std::string> PendingMediaProtectionMode(const base::Context& ctx, std::string_view id,
                                                       std::string_view mode);
  base::Result<std::string> PendingMediaBatchProtectionMode(const base::Context& ctx,
                                                            const std::vector<std::string>& ids,
                                                            std::string_view mode);

  // ======== Desktop playback (playback_start.cpp, playback_route.cpp,
  // external_playback.cpp; records in playback.h) ========
  // Embedded sessions: each start pre-empts thumbnail work before it takes
  // mu, then holds mu for the whole start.
  base::Result<PlaybackSession> StartPlayback(const base::Context& ctx, std::string_view id);
  base::Status RecordEmbeddedPlaybackHeartbeat(std::string_view token, std::string_view id, std::uint64_t positionMS,
                                               bool playing);
  // Never fails; the token of the running external playback stops that.
  void StopPlayback(const std::string& token);
  // The route choice: a learned verdict or Dolby Vision sends the item to
  // the external player; otherwise the embedded session, inspected without
  // mu when facts are missing, and the planner decide.
  base::Result<PlaybackSession> StartPreferredPlayback(const base::Context& ctx, std::string_view id, bool consent);
  base::Result<bool> RequiresSecurePlaybackProvider(const base::Context& ctx, std::string_view id);
  base::Status RecordEmbeddedPlaybackFailure(const base::Context& ctx, std::string_view id);
  // Full scope only.
  base::Status SetAutomaticExternalPlaybackFallback(const base::Context& ctx, bool enabled);
  // Secure external playback in the installed player. Discovery runs
  // without mu; the start releases mu for the prebuffer wait.
  base::Result<library::SecurePlaybackProviderStatus> SecurePlaybackProviderStatus(const base::Context& ctx);
  // Full scope only.
  base::Status ResetSecurePlaybackProviderConsent(const base::Context& ctx);
  base::Result<PlaybackSession> StartSecureExternalPlayback(const base::Context& ctx, std::string_view id,
                                                            bool consent);
  // Storing a new consent needs the Full scope.
  base::Result<PlaybackSession> StartSecureExternalPlaybackAt(const base::Context& ctx, std::string_view id,
                                                              bool consent, std::uint64_t startMS);
  // "Skip" exactly stops with reason "Skip", anything else with "Stop".
  void StopSecureExternalPlayback(const std::string& reason);
  // Called without mu, for a player that exited or a session that expired.
  void SetExternalPlaybackObserver(std::function<void(const ExternalPlaybackEvent&)> observer);

  // ---- Book sessions and reading state (books.cpp) ----
  // Each holds mu for its whole run; a start first asks the thumbnail work
  // to yield. EPUB and CBZ are opened and read under mu; a PDF becomes a
  // canvas-readable loopback session.
  base::Result<BookSession> StartBookReading(const base::Context& ctx, std::string_view id);
  base::Result<bookfile::Content> ReadBookChapter(std::string_view token, std::int64_t index);
  // A book token ends its session, any other token stops that loopback
  // session; never fails.
  void StopBookReading(std::string_view token);
  base::Result<ReadingState> GetReadingState(const base::Context& ctx, std::string_view id);
  // Stores the normalised state in the current scope's user record and
  // answers it with the save time.
  base::Result<ReadingState> SaveReadingState(const base::Context& ctx, std::string_view id, ReadingState state);

private:
  base::Result<AssetView> bookAssetViewLocked(const base::Context& ctx, std::string_view id) REQUIRES(mu);
  // Ends the book sessions reading any of the items.
  void closeBookSessionsLocked(const std::set<std::string>& ids) REQUIRES(mu);

  friend struct playbackTestAccess;
  // The one start of every loopback session of the library: the window's
  // player, the external player, PDF books and thumbnail sources.
  base::Result<PlaybackSession> startPlaybackLocked(const base::Context& ctx, std::string_view id,
                                                    const playback::SessionOptions& options) REQUIRES(mu);
  // Registers an opened source (its reader and closers already wrapped) and
  // keeps its closers; on failure everything is closed.
  base::Result<PlaybackSession> registerPlaybackLocked(std::string_view id, std::string_view method,
                                                       playback::MediaSource source,
                                                       const playback::SessionOptions& options,
                                                       const metaprobe::ProbeResult& meta,
                                                       std::chrono::steady_clock::time_point started) REQUIRES(mu);
  void preemptThumbnailForPlayback();
  // Fast Mode playback (fast_playback.cpp): the verified concealed object
  // through its overlay, registered like every other session; takes no
  // media lease and leaves nothing open on failure.
  base::Result<PlaybackSession> startFastPlaybackLocked(const base::Context& ctx, const catalogue::Asset& asset,
                                                        const playback::SessionOptions& options) REQUIRES(mu);
  base::Result<PlaybackSession> startCompatiblePlayback(const base::Context& ctx, const PlaybackSession& session,
                                                        const mediacompat::Plan& plan);
  // The plain file of an unprotected entry, opened through the confinement
  // layer; a regular file is required.
  base::Result<playback::MediaSource> openRemoteUnprotectedLocked(const base::Context& ctx,
                                                                  const catalogue::IndexedMedia& entry) REQUIRES(mu);
  // FFprobe beside the extractor's FFmpeg over the session's URL; no lock.
  base::Result<PlaybackSession> inspectPlaybackSession(const base::Context& ctx, PlaybackSession session);
  struct compatibilitySource {
    std::shared_ptr<const base::ReaderAt> reader;
    std::int64_t size = 0;
    std::shared_ptr<base::Closer> closer;
    std::string videoCodec;
  };
  base::Result<compatibilitySource> compatibilitySourceLocked(const base::Context& ctx, std::string_view id)
      REQUIRES(mu);
  // The external player's bookkeeping.
  base::Result<std::uint64_t> assetDurationLocked(const base::Context& ctx, std::string_view id) REQUIRES(mu);
  struct playbackSizes {
    std::uint64_t plain = 0;
    std::int64_t stored = 0;
  };
  base::Result<playbackSizes> assetPlaybackSizesLocked(const base::Context& ctx, std::string_view id) REQUIRES(mu);
  void startExternalObserver(std::shared_ptr<externalPlaybackRecord> record) REQUIRES(mu);
  void observeExternalPlayback(const std::shared_ptr<externalPlaybackRecord>& record, std::stop_token stop);
  void finishExternalPlayback(const std::shared_ptr<externalPlaybackRecord>& record, const base::Status& exit);
  void expireExternalPlayback(const std::shared_ptr<externalPlaybackRecord>& record);
  // Joins the observers; outside mu only.
  void joinExternalObservers();

  // Set once by New (tests replace them before any use).
  std::string webViewVersion;
  std::shared_ptr<provider::Provider> secureProvider;
  std::chrono::nanoseconds externalObserverTick = std::chrono::seconds(1);
  // Called between the prebuffer and the launch's re-check; tests only.
  std::function<void()> externalPrebufferSeam;
  // The observers of launched players; each ends by itself, and Shutdown
  // joins them outside mu.
  struct externalObserver {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex externalObserverMu;
  std::vector<externalObserver> externalObservers GUARDED_BY(externalObserverMu);

public:
  // ======== End of desktop playback ========

  // ======== Thumbnails (thumbnail_cache.cpp, thumbnails*.cpp; records in
  // thumbnails.h) =
  // The cache settings: each takes mu itself, refuses a Family session
  // after the lock check (the counts cover hidden items) and answers with
  // the status computed after mu was released.
  base::Result<library::ThumbnailCacheStatus> ThumbnailCacheStatus(const base::Context& ctx);
  base::Result<library::ThumbnailCacheStatus> ConfigureThumbnailCacheLocation(const base::Context& ctx,
                                                                             std::string_view path, bool move);
  base::Result<library::ThumbnailCacheStatus> SynchroniseThumbnailFallback(const base::Context& ctx);
  // Cancels the job first, then deletes every frame file and record.
  base::Status ClearThumbnailCache(const base::Context& ctx);

  // The job (thumbnails.cpp): eligibility is worked out under mu, which is
  // released before thumbnailMu is taken; the work runs on the worker.
  base::Result<library::ThumbnailJobStatus> RegenerateThumbnails(const base::Context& ctx,
                                                                 const std::vector<std::string>& ids);
  base::Status QueueThumbnailRegeneration(const base::Context& ctx, std::string_view id);
  base::Status EnqueueThumbnailBackfill(const base::Context& ctx);
  base::Result<library::ThumbnailJobStatus> RebuildThumbnailCache(const base::Context& ctx);
  void CancelThumbnailRegeneration();
  // The system status (thumbnail_system.cpp); detection runs without mu.
  library::ThumbnailSystemStatus ThumbnailStatus();
  library::ThumbnailSystemStatus RefreshThumbnailCapability(const base::Context& ctx);
  // The current status on every path, with the error if any.
  library::ThumbnailProviderOutcome ConfigureThumbnailProvider(const base::Context& ctx, std::string_view path);
  base::Status InitialiseThumbnailSystem(const base::Context& ctx);
  // The built-in capture (thumbnail_capture.cpp): a canvas-readable session
  // of a video, and the commit of up to four captured PNG data URLs, all
  // decoded before mu is taken.
  base::Result<PlaybackSession> StartThumbnailCapture(const base::Context& ctx, std::string_view id);
  base::Status CommitThumbnailCandidates(const base::Context& ctx, std::string_view id,
                                         const std::vector<std::string>& candidates);
  // Status and delivery (thumbnail_delivery.cpp): each holds mu; delivery
  // serves the decrypted PNG from memory through short-lived sessions.
  base::Result<library::ThumbnailAssetStatus> ThumbnailAssetStatus(const base::Context& ctx, std::string_view id);
  base::Result<PlaybackSession> StartThumbnailPlayback(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<PlaybackSession>> StartThumbnailPreviewPlayback(const base::Context& ctx,
                                                                           std::string_view id);

private:
  friend struct thumbnailTestAccess;
  base::Result<PlaybackSession> startThumbnailImageSessionLocked(const std::string& assetID,
                                                                 const std::string& mimeType, base::Bytes png)
      REQUIRES(mu);
  base::Result<thumbnailDeliverable> deliverableThumbnailLocked(const base::Context& ctx,
                                                                const thumbnailResolution& r, bool reportMigration)
      REQUIRES(mu);
  void rememberThumbnailFailure(const std::string& canonical, const base::Error& err) EXCLUDES(thumbnailMu);
  // ---- The job and the worker ----
  // Under thumbnailMu: a new job over the ids, handed to the worker.
  void createThumbnailJob(const std::vector<std::string>& ids) REQUIRES(thumbnailMu);
  // With known, the assets as the caller has listed them (its unprotected
  // entries' counterparts are looked for there).
  thumbnailResolution resolveThumbnailAssetLocked(const base::Context& ctx, std::string_view id,
                                                  const std::vector<catalogue::Asset>* known = nullptr) REQUIRES(mu);
  base::Result<std::vector<std::string>> thumbnailCandidateIDsLocked(const base::Context& ctx) REQUIRES(mu);
  base::Result<std::vector<std::string>> thumbnailEligibleIDsLocked(const base::Context& ctx,
                                                                    const std::vector<std::string>& ids)
      REQUIRES(mu);
  // Whether a stored record still stands for the asset; delivery leaves the
  // algorithm version out.
  bool thumbnailRecordCurrent(const catalogue::ThumbnailRecord& r, const catalogue::Asset& asset,
                              bool checkAlgorithm);
  void thumbnailWorkerLoop() EXCLUDES(thumbnailMu, mu);
  // Stops the worker and joins it; outside mu only.
  void joinThumbnailWorker() EXCLUDES(thumbnailMu, mu);
  void runThumbnailJob(const std::shared_ptr<thumbnailJobState>& job) EXCLUDES(thumbnailMu, mu);
  bool waitForThumbnailResume(const base::Context& ctx) EXCLUDES(thumbnailMu, mu);
  void finishThumbnailJob(const std::shared_ptr<thumbnailJobState>& job, std::string_view word)
      EXCLUDES(thumbnailMu);
  std::string thumbnailDisplayName(const base::Context& ctx, const std::string& id) EXCLUDES(mu);
  base::Status generateThumbnailItem(const base::Context& ctx, const std::string& id) EXCLUDES(mu, thumbnailMu);
  base::Result<thumbnailEmbedded> embeddedThumbnailSource(const base::Context& ctx, const std::string& id)
      EXCLUDES(mu);
  base::Result<thumbnailSource> openThumbnailSource(const base::Context& ctx, const std::string& id) EXCLUDES(mu);
  void closeThumbnailSource(const std::string& token) EXCLUDES(mu);
  base::Status persistThumbnailDuration(const base::Context& ctx, std::uint64_t durationMS,
                                        const thumbnailSource& src) EXCLUDES(mu);
  bool plainSourceUnchangedLocked(const base::Context& ctx, std::string_view indexID) REQUIRES(mu);
  void thumbnailFailureDiagnostic(const std::string& event, std::string_view id, std::string_view stage,
                                  const base::Error& err, const diagnostics::Fields& extra = {});
  // ---- The system status ----
  base::Result<std::string> thumbnailConfiguredPath(const base::Context& ctx) EXCLUDES(mu);
  void detectThumbnailProvider(const base::Context& ctx, const std::string& saved);
  // The frame engine's grab and probe, bound in New; tests replace them.
  std::shared_ptr<const thumbnailGenerationHooks> thumbnailHooks;
  std::string primaryThumbnailCacheRoot(const catalogue::QUARN7SettingsPrivate& settings) const;
  std::string defaultThumbnailCacheRoot() const;
  std::string fallbackThumbnailCacheRoot() const;
  void setThumbnailPrimaryState(const std::string& root, std::string_view state) EXCLUDES(thumbnailCacheStateMu);
  // Answered from memory for a custom root (30 s), which a background probe
  // refreshes; never waits for the probe.
  bool thumbnailPrimaryAvailable(const catalogue::QUARN7SettingsPrivate& settings) EXCLUDES(thumbnailCacheStateMu);
  base::Result<std::vector<catalogue::ThumbnailFrameRef>> writeThumbnailFramesLocked(
      std::string_view assetID, const std::vector<thumbnailFramePayload>& payloads) REQUIRES(mu);
  // The PNG the reference names; the caller wipes it.
  base::Result<base::SecretBuffer> readThumbnailFrameLocked(std::string_view assetID,
                                                            const catalogue::QUARN7SettingsPrivate& settings,
                                                            const catalogue::ThumbnailFrameRef& ref) REQUIRES(mu);
  void removeThumbnailFrameRefs(const std::vector<catalogue::ThumbnailFrameRef>& frames,
                                const catalogue::QUARN7SettingsPrivate& settings);
  base::Result<catalogue::ThumbnailRecord> migrateLegacyThumbnailLocked(const base::Context& ctx,
                                                                        catalogue::ThumbnailRecord record,
                                                                        std::uint64_t durationMS) REQUIRES(mu);
  base::Result<library::ThumbnailCacheStatus> thumbnailCacheStatusLocked(const base::Context& ctx) REQUIRES(mu);
  // The sum of the fallback references' sizes over every record.
  base::Result<std::uint64_t> thumbnailFallbackBytesLocked(const base::Context& ctx) REQUIRES(mu);
  // Joins the probe of the custom root; outside mu only.
  void joinThumbnailCacheProbe() EXCLUDES(thumbnailCacheStateMu);

  // The primary root's last availability answer (thumbnail_cache_state.h);
  // a leaf lock.
  base::Mutex thumbnailCacheStateMu;
  const std::unique_ptr<thumbnailCacheProbeState> thumbnailCacheProbe PT_GUARDED_BY(thumbnailCacheStateMu);

public:
  // ======== End of thumbnails ========
  // ======== Subtitle tracks (subtitle_tracks.cpp; records in
  // subtitle_tracks.h and servermode/subtitles.h) ========
  // Each holds mu for its whole run, the decryption and conversion included.
  base::Result<std::vector<SubtitleTrack>> ListSubtitleTracks(const base::Context& ctx, std::string_view videoID);
  base::Result<SubtitleSession> StartSubtitlePlayback(const base::Context& ctx, std::string_view token,
                                                      std::string_view videoID, std::string_view subtitleID);
  // The LAN server's subtitle authority: the access check first (it takes
  // mu itself), then mu and the epoch again. Every refusal is
  // servermode::ErrRefused.
  base::Result<std::vector<servermode::RemoteSubtitleTrack>> RemoteSubtitleTracks(const base::Context& ctx,
                                                                                  std::string_view mediaID,
                                                                                  std::uint64_t epoch,
                                                                                  std::string_view scope);
  base::Result<servermode::SubtitleSource> OpenRemoteSubtitle(const base::Context& ctx, std::string_view mediaID,
                                                              std::string_view subtitleID, std::uint64_t epoch,
                                                              std::string_view scope);

private:
  friend struct subtitleTestAccess;
  friend struct discoveryTestAccess;

public:
  // ======== Remote access: the LAN server's authority (remote_*.cpp) ========
  // Every data operation refuses (servermode::ErrRefused) a zero or stale
  // epoch before any lock, takes mu and checks the epoch again. The scope
  // is the request's, "FULL" or "FAMILY"; any other (none) is refused.
  // Lock-free: the epoch, the open catalogue and the session, the epoch.
  bool IsUnlocked(std::uint64_t epoch) const;
  // servermode::ErrUnavailable for a stale epoch or a library locked
  // meanwhile, servermode::ErrAuthenticationFailed for a wrong password,
  // servermode::ErrRefused for anything else; mu is never held across the
  // password check.
  base::Result<LibraryScope> AuthenticateLibraryScope(const base::Context& ctx, base::ByteView password,
                                                      std::uint64_t epoch);
  base::Status VerifyPassword(const base::Context& ctx, base::ByteView password, std::uint64_t epoch);
  // "FAMILY" when the desktop session is in the Family scope, else "FULL".
  LibraryScope ActiveLibraryScope();
  base::Result<servermode::CataloguePage> RemoteCatalogue(const base::Context& ctx, std::string_view query,
                                                          std::int64_t offset, std::int64_t limit,
                                                          std::uint64_t epoch, std::string_view scope);
  base::Result<servermode::RemoteMedia> RemoteMedia(const base::Context& ctx, std::string_view mediaID,
                                                    std::uint64_t epoch, std::string_view scope);
  // The item's plaintext: takes mu itself, never held while it is read.
  base::Result<servermode::MediaSource> OpenRemoteMedia(const base::Context& ctx, std::string_view mediaID,
                                                        std::uint64_t epoch, std::string_view scope);
  base::Result<servermode::MediaSource> OpenRemoteImage(const base::Context& ctx, std::string_view mediaID,
                                                        std::uint64_t epoch, std::string_view scope);
  base::Result<servermode::ThumbnailSource> RemoteThumbnailFrame(const base::Context& ctx, std::string_view mediaID,
                                                                 int frame, std::uint64_t epoch,
                                                                 std::string_view scope);
  base::Status QueueRemoteThumbnailRegeneration(const base::Context& ctx, std::string_view mediaID,
                                                std::uint64_t epoch, std::string_view scope);
  base::Result<servermode::RemotePlaylistCollection> RemotePlaylists(const base::Context& ctx, std::uint64_t epoch,
                                                                     std::string_view scope);
  base::Result<servermode::RemoteMedia> UpdateRemoteRating(const base::Context& ctx, std::string_view mediaID,
                                                           std::uint8_t rating, std::uint64_t epoch,
                                                           std::string_view scope);
  // History reads and writes the request scope's user record, as the
  // catalogue pages show it.
  base::Result<servermode::RemotePlaybackCheckpoint> BeginRemotePlaybackHistory(const base::Context& ctx,
                                                                                std::string_view mediaID,
                                                                                bool startFromBeginning,
                                                                                std::uint64_t epoch,
                                                                                std::string_view scope);
  servermode::CheckpointResult CheckpointRemotePlayback(const base::Context& ctx, std::string_view mediaID,
                                                        const servermode::RemotePlaybackUpdate& update,
                                                        std::uint64_t epoch, std::string_view scope);
  base::Result<servermode::RemoteSavedMoments> RemoteSavedMoments(const base::Context& ctx, std::string_view mediaID,
                                                                  std::uint64_t epoch, std::string_view scope);
  base::Result<servermode::RemoteMediaMarker> AddRemoteMediaMarker(const base::Context& ctx, std::string_view mediaID,
                                                                   std::uint64_t positionMS, const std::string& name,
                                                                   std::uint64_t epoch, std::string_view scope);
  base::Result<servermode::RemoteMediaMarker> RenameRemoteMediaMarker(const base::Context& ctx,
                                                                      std::string_view mediaID,
                                                                      std::string_view markerID,
                                                                      const std::string& name, std::uint64_t epoch,
                                                                      std::string_view scope);
  base::Status DeleteRemoteMediaMarker(const base::Context& ctx, std::string_view mediaID, std::string_view markerID,
                                       std::uint64_t epoch, std::string_view scope);
  base::Result<servermode::RemoteSavedPlaybackSession> SaveRemotePlaybackSession(
      const base::Context& ctx, std::string_view mediaID, const servermode::RemoteSavePlaybackSessionRequest& request,
      std::uint64_t epoch, std::string_view scope);
  base::Result<servermode::RemoteSavedPlaybackSession> RenameRemotePlaybackSession(
      const base::Context& ctx, std::string_view mediaID, std::string_view sessionID, const std::string& name,
      std::uint64_t epoch, std::string_view scope);
  base::Status DeleteRemotePlaybackSession(const base::Context& ctx, std::string_view mediaID,
                                           std::string_view sessionID, std::uint64_t epoch, std::string_view scope);
  base::Result<servermode::RemoteMediaSkipScene> AddRemoteMediaSkipScene(const base::Context& ctx,
                                                                         std::string_view mediaID,
                                                                         std::uint64_t startMS, std::uint64_t endMS,
                                                                         const std::string& name, std::uint64_t epoch,
                                                                         std::string_view scope);
  base::Result<servermode::RemoteMediaSkipScene> UpdateRemoteMediaSkipScene(
      const base::Context& ctx, std::string_view mediaID, std::string_view sceneID, std::uint64_t startMS,
      std::uint64_t endMS, const std::string& name, bool enabled, std::uint64_t epoch, std::string_view scope);
  base::Status DeleteRemoteMediaSkipScene(const base::Context& ctx, std::string_view mediaID,
                                          std::string_view sceneID, std::uint64_t epoch, std::string_view scope);
  // The managed ffprobe over the item's loopback session.
  base::Result<mediacompat::SourceProfile> InspectRemoteMedia(const base::Context& ctx, std::string_view mediaID,
                                                              std::uint64_t epoch, std::string_view scope);
  // A live FFmpeg conversion of the item through a synchronous in-memory
  // pipe; returns at once, the conversion waits for the slot.
  base::Result<servermode::CompatibleMediaSource> OpenRemoteCompatibleMedia(const base::Context& ctx,
                                                                            std::string_view mediaID,
                                                                            std::uint64_t epoch,
                                                                            const mediacompat::Plan& plan,
                                                                            std::string_view scope);
  // The casting folder; no lock (it never changes after New).
  std::string CompatibleReplayDirectory() const { return castTempDir; }

  // ======== Finalised cast conversions (cast_finalised.cpp; records in
  // cast_temp.h and cast_finalised.h) ========
  // The whole item converted by FFmpeg into a private file for the plan (a
  // converting kind with finalised output), in the scope given; shared with
  // every request for the same work (the preparation id on ctx included),
  // reused while it stays on disk. The caller closes the source once.
  base::Result<servermode::CompatibleMediaSource> PrepareRemoteCompatibleMedia(const base::Context& ctx,
                                                                               std::string_view mediaID,
                                                                               std::uint64_t epoch,
                                                                               const mediacompat::Plan& plan,
                                                                               std::string_view scope)
      EXCLUDES(mu, castTempMu);
  // Removes the finished, unheld jobs whose 5 minutes passed on the
  // Service's clock; a thread runs it each second until Shutdown.
  void SweepFinalisedCasts() EXCLUDES(castTempMu);

private:
  friend struct castFinalisedAccess;
  friend struct castFinalisedTestAccess;
  diagnostics::Fields castPreparationDiagnosticFields(const base::Context& ctx, const diagnostics::Fields& own);
  void castConversionEvent(const base::Context& ctx, const std::string& name, const diagnostics::Fields& own);
  // The files of the swept jobs, for the caller to delete outside the lock.
  std::vector<std::string> cleanupExpiredFinalisedCastsLocked(base::SteadyTime now) REQUIRES(castTempMu);
  void finishFinalisedCast(const std::shared_ptr<finalisedCastJob>& job, const std::string& path, std::int64_t size,
                           const base::Error& err) EXCLUDES(castTempMu);
  bool finalisedCastJobPresent(const std::string& workID, const std::shared_ptr<finalisedCastJob>& job)
      EXCLUDES(castTempMu);
  base::Result<servermode::CompatibleMediaSource> openFinalisedCast(const base::Context& ctx,
                                                                   const std::string& workID, bool reuse)
      EXCLUDES(castTempMu);
  void releaseFinalisedCast(const std::string& workID, const std::shared_ptr<finalisedCastJob>& job)
      EXCLUDES(castTempMu);
  base::Result<servermode::CompatibleMediaSource> waitForFinalisedCast(const base::Context& ctx,
                                                                      const std::string& workID,
                                                                      const std::shared_ptr<finalisedCastJob>& job)
      EXCLUDES(castTempMu);
  base::Status runFinalisedCast(const std::shared_ptr<finalisedCastJob>& job, const base::Context& ctx,
                                const base::Context& convCtx, const base::CancelFunc& cancel,
                                std::string_view mediaID, std::uint64_t epoch, const mediacompat::Plan& plan,
                                const std::string& ffmpeg, std::uint64_t estimate, std::string_view scope)
      EXCLUDES(mu, castTempMu);
  void startCastSweeper();
  // The run's watchdogs (tests lower them).
  std::chrono::nanoseconds castStallLimit = std::chrono::seconds(120);
  std::chrono::nanoseconds castStallTick = std::chrono::seconds(5);
  std::chrono::nanoseconds castOutputPoll = std::chrono::milliseconds(100);
  std::jthread castSweeper;

public:
  // ======== End of finalised cast conversions ========

private:
  friend struct remoteTestAccess;
  // The media-index entry passes the request's remote visibility: Family
  // marks (index or asset id) in the Family scope, then the policy.
  base::Status remoteEntryVisibleLocked(const base::Context& ctx, const catalogue::IndexedMedia& entry,
                                        std::string_view scope) REQUIRES(mu);
  base::Result<std::unordered_map<std::string, remoteMediaMetadata>> remoteMetadataLocked(const base::Context& ctx,
                                                                                         std::string_view scope)
      REQUIRES(mu);
  base::Result<remoteListing> remoteListingLocked(const base::Context& ctx, std::string_view scope) REQUIRES(mu);
  // The same reads on a catalogue the caller keeps open (mu, or taskMu and
  // taskCatalogue), with the policy the caller read.
  static base::Result<std::unordered_map<std::string, remoteMediaMetadata>> remoteMetadataOf(
      const base::Context& ctx, catalogue::Catalogue& c, std::string_view scope);
  static base::Result<remoteListing> remoteListingOf(const base::Context& ctx, catalogue::Catalogue& c,
                                                     std::string_view scope, remoteVisibilityPolicy policy);
  // Runs after a remote page's reads, before its second stamp (tests).
  std::function<void()> remotePageReadHook;
  // Whether the entry is listed remotely, and its record when it is.
  base::Result<std::optional<servermode::RemoteMedia>> remoteMediaFromIndexedLocked(
      const base::Context& ctx, const std::unordered_map<std::string, remoteMediaMetadata>& metadata,
      const catalogue::IndexedMedia& entry) REQUIRES(mu);
  // Takes mu itself, whatever its name says, and holds it across the open.
  base::Result<servermode::MediaSource> openRemoteMediaLocked(const base::Context& ctx, std::string_view mediaID,
                                                              std::uint64_t epoch, std::string_view scope,
                                                              bool (*filter)(std::string_view mimeType))
      EXCLUDES(mu);
  base::Result<catalogue::ThumbnailRecord> currentRemoteThumbnailLocked(
      const base::Context& ctx, std::string_view id, const std::vector<catalogue::Asset>* known = nullptr)
      REQUIRES(mu);
  // With a listing, an unprotected entry's protected counterparts are
  // looked for among the listing's protected entries at its path.
  bool remoteThumbnailAvailableLocked(const base::Context& ctx, std::string_view id, const remoteListing* listing)
      REQUIRES(mu);
  diagnostics::Fields remoteThumbnailPersistenceFieldsLocked(const base::Context& ctx, std::string_view id)
      REQUIRES(mu);
  // The shared gate of the history and saved-moment operations.
  base::Status remoteHistoryAllowed(const base::Context& ctx, std::string_view mediaID, std::uint64_t epoch,
                                    std::string_view scope) EXCLUDES(mu);
  base::Status remoteSavedMomentsAllowed(const base::Context& ctx, std::string_view mediaID, std::uint64_t epoch,
                                         std::string_view scope) EXCLUDES(mu);
  // The FFmpeg the remote conversions run, or empty when none is usable.
  std::string remoteConversionExecutable(const base::Context& ctx);
  // The policy computed again only when the epoch or the catalogue's
  // record-change count moved; how often it was computed.
  const std::unique_ptr<remoteVisibilityCache> remoteVisibility PT_GUARDED_BY(mu);
  // The live conversions' tasks, cancelled and joined before the Service goes.
  const std::unique_ptr<remoteConversionTasks> remoteConversions;

public:
  // ======== End of subtitle tracks ========

  // ======== Compatible playback (compatible_stream.cpp,
  // finalised_playback.cpp; records in compatible_stream.h) ========
  // Finds the token's endpoint state under mu and snapshots it outside.
  base::Result<library::CompatiblePlaybackStatus> CompatiblePlaybackStatus(std::string_view token);

private:
  friend struct compatibleTestAccess;
  base::Result<PlaybackSession> startFinalisedCompatiblePlayback(const base::Context& ctx,
                                                                 const PlaybackSession& session,
                                                                 const mediacompat::Plan& plan);
  std::function<void(const std::string&, const std::string&, const diagnostics::Fields&)> compatibleRecorder();
  base::Result<std::unique_ptr<httpserver::Listener>> compatibleListen();
  // Set before any use (tests replace them): the FFmpeg to use in place of
  // the managed tools', the streaming run, the listener, the watchdog.
  std::string compatibilityExecutable;
  std::function<base::Status(const base::Context&, const std::string&, std::string_view, const mediacompat::Plan&,
                             base::Writer*, base::Writer*)>
      compatibilityRunner;
  std::function<base::Result<std::unique_ptr<httpserver::Listener>>()> compatibilityListen;
  std::chrono::nanoseconds compatibilityStallLimit = std::chrono::seconds(120);
  std::chrono::nanoseconds compatibilityWatchdogTick = std::chrono::seconds(5);
  // The one conversion slot every FFmpeg conversion shares.
  const std::shared_ptr<conversionSlots> compatibilitySlots = newConversionSlots(1);
  // Tests replace the finished-file conversion here; empty: the desktop
  // session's own PrepareRemoteCompatibleMedia.
  std::function<base::Result<servermode::CompatibleMediaSource>(const base::Context& ctx, std::string_view assetID,
                                                                std::uint64_t epoch, const mediacompat::Plan& plan)>
      prepareRemoteCompatibleMedia;

public:
  // ======== End of compatible playback ========

  // ======== External Workspace (workspaces*.cpp; records in workspaces.h) ========
  // Each holds mu for its whole run (file work, hashing and the review's
  // settling wait included), answers ErrProfileLocked while locked and
  // refuses a Family session: a release writes plaintext, and plans and
  // views name items the Family Library must not see. Progress is called
  // under mu and must only forward.
  WorkspacePlanOutcome PlanWorkspace(const base::Context& ctx, const std::vector<std::string>& assetIDs,
                                     std::string_view destination);
  WorkspaceOutcome ReleaseWorkspace(const base::Context& ctx, const std::vector<std::string>& assetIDs,
                                    std::string_view destination, const WorkspaceProgressFunc& progress);
  // Every workspace not yet "complete", oldest first.
  base::Result<std::vector<WorkspaceView>> ListWorkspaces(const base::Context& ctx);
  WorkspaceOutcome ReviewWorkspace(const base::Context& ctx, std::string_view id,
                                   const WorkspaceProgressFunc& progress);
  WorkspaceOutcome LeaveWorkspaceUnprotected(const base::Context& ctx, std::string_view id);
  base::Status LaunchWorkspace(const base::Context& ctx, std::string_view id, std::string_view executable);
  base::Status RevealWorkspace(const base::Context& ctx, std::string_view id);
  WorkspaceOutcome RecoverWorkspace(const base::Context& ctx, std::string_view id,
                                    const WorkspaceProgressFunc& progress);
  WorkspaceOutcome ReprotectWorkspace(const base::Context& ctx, std::string_view id,
                                      const WorkspaceProgressFunc& progress);

private:
  friend struct workspaceTestAccess;
  WorkspacePlanOutcome planWorkspaceLocked(const base::Context& ctx, const std::vector<std::string>& assetIDs,
                                           std::string_view destination) REQUIRES(mu);
  // Each advances the caller's record in place, one checkpoint at a time.
  base::Status resumeWorkspaceRelease(const base::Context& ctx, workspace::Record& record,
                                      const WorkspaceProgressFunc& progress) REQUIRES(mu);
  base::Status updateWorkspaceRecord(const base::Context& ctx, workspace::Record& record, std::string_view state)
      REQUIRES(mu);
  base::Status reviewWorkspaceLocked(const base::Context& ctx, workspace::Record& record,
                                     const WorkspaceProgressFunc& progress) REQUIRES(mu);
  base::Status resumeWorkspaceReprotection(const base::Context& ctx, workspace::Record& record,
                                           const WorkspaceProgressFunc& progress) REQUIRES(mu);
  base::Status finishMissingWorkspaceEntry(const base::Context& ctx, workspace::Record& record, std::size_t index,
                                           const workspaceReporter& rep) REQUIRES(mu);
  base::Status finishUnchangedWorkspaceEntry(const base::Context& ctx, workspace::Record& record, std::size_t index,
                                             const workspaceReporter& rep) REQUIRES(mu);
  base::Status replaceWorkspaceEntry(const base::Context& ctx, workspace::Record& record, std::size_t index,
                                     const workspaceReporter& rep) REQUIRES(mu);
  // Test seam: called at named points of the release and the
  // re-protection; null outside tests.
  void workspaceStepReached(std::string_view point);
  std::function<void(std::string_view point)> workspaceStep;
  // Starts a player with files; opens a folder in the file manager.
  std::function<base::Status(const std::string& executable, const std::vector<std::string>& files)> workspaceLaunch;
  std::function<base::Status(const std::string& folder)> workspaceReveal;
  // Starts the players of workspaceLaunch and reaps them; Shutdown stops
  // its reaper, never a player.
  std::shared_ptr<workspace::Launcher> workspaceLauncher;

public:
  // ======== End of External Workspace ========

  // ======== Fast Mode sidecars and adoption (fast_sidecar.cpp), batch
  // import of discovered protected media (protected_media_batch.cpp) ========
  // Cleans the requests and hands each in turn to the recovery tools'
  // reconnect or adopt; holds no lock itself (each item takes mu for
  // itself) and stops between items on cancellation. Refuses a Family
  // session after its size check.
  ProtectedMediaBatchOutcome ImportDiscoveredProtectedMediaBatch(const base::Context& ctx,
                                                                 const std::vector<ProtectedMediaImportRequest>& requests,
                                                                 const RecoveryProgressFunc& progress) EXCLUDES(mu);

  // ======== Recovery of removed and moved protected media
  // (removed_media.cpp, moved_media_*.cpp) ========
  // Each but the drive list refuses a Family session after its lock check.
  // Proofs of whole files run outside mu; what a decision rests on is read
  // again under mu before anything is written.
  base::Result<std::vector<RemovedProtectedMediaView>> DiscoverRemovedProtectedMedia(const base::Context& ctx)
      EXCLUDES(mu);
  base::Result<std::vector<RemovedProtectedMediaView>> DiscoverRemovedProtectedMediaWithProgress(
      const base::Context& ctx, const RecoveryProgressFunc& progress) EXCLUDES(mu);
  base::Result<AssetView> RestoreRemovedProtectedMedia(const base::Context& ctx, std::string_view assetID)
      EXCLUDES(mu);
  base::Result<AssetView> RestoreRemovedProtectedMediaWithProgress(const base::Context& ctx, std::string_view assetID,
                                                                   const RecoveryProgressFunc& progress) EXCLUDES(mu);
  base::Result<std::vector<ProtectedMediaDiscoveryLocation>> ListProtectedMediaDiscoveryLocations();
  MovedMediaScanOutcome DiscoverMovedProtectedMedia(const base::Context& ctx, const std::vector<std::string>& folders,
                                                    const RecoveryProgressFunc& progress) EXCLUDES(mu);
  MovedMediaScanOutcome DiscoverMovedProtectedMediaOnAvailableDrives(const base::Context& ctx,
                                                                     const RecoveryProgressFunc& progress) EXCLUDES(mu);
  MovedMediaScanOutcome DiscoverMovedProtectedMediaOnSelectedDrives(const base::Context& ctx,
                                                                    const std::vector<std::string>& drives,
                                                                    const RecoveryProgressFunc& progress) EXCLUDES(mu);
  base::Result<AssetView> ReconnectMovedProtectedMedia(const base::Context& ctx, std::string_view assetID,
                                                       std::string_view candidatePath,
                                                       const RecoveryProgressFunc& progress) EXCLUDES(mu);
  base::Result<AssetView> AdoptDiscoveredProtectedMedia(const base::Context& ctx, std::string_view assetID,
                                                        std::string_view candidatePath,
                                                        const RecoveryProgressFunc& progress) EXCLUDES(mu);

private:
  friend struct recoveryWork;
  friend class movedScan;
  friend struct recoveryTestAccess;
  // Test seams of the recovery tools (recovery.h); null outside tests.
  std::shared_ptr<recoverySeams> recoveryTestSeams;

public:

private:
  friend struct fastPortabilityTestAccess;
  // Opens the sidecar with each ring key in turn; the platform's not-exist
  // error, unchanged, when there is none. Ring lock only.
  base::Result<fastPortabilityRead> readFastPortabilityMetadata(const base::Context& ctx,
                                                                const std::string& objectPath);
  // The asset the sidecar describes, under the given root id and protected
  // relative path, verified against the object. Ring lock only.
  base::Result<portableFastMedia> portableFastAsset(const base::Context& ctx, const std::string& objectPath,
                                                    std::string_view storageRootID,
                                                    std::string_view protectedRelativePath);
  // Adds the object beside its sidecar to the catalogue as a concealed item
  // (a hidden record is replaced). Reads and verifies before mu, then holds
  // mu from the presence check to the commit.
  base::Result<AssetView> adoptPortableFastMedia(const base::Context& ctx, std::string_view assetID,
                                                 const std::string& objectPath, const std::string& rootPath,
                                                 std::string_view relativePath, const RecoveryProgressFunc& progress,
                                                 bool queueThumbnails) EXCLUDES(mu);
  // Joins the adoptions' thumbnail tasks; outside mu only.
  void joinAdoptionThumbnailTasks() EXCLUDES(mu, adoptionThumbnailMu);

  // The recovery tools' single-item operations (protected_media_batch.h);
  // until recovery is built each answers ErrRecoveryNotAvailable. Set once
  // by the constructor (tests replace them).
  std::unique_ptr<recoveryPlaces> recovery;
  // The random source of sidecar nonces; null is the system's. Tests only.
  base::Reader* fastSidecarRandom = nullptr;
  // The short tasks that queue one adopted item's thumbnails; each ends by
  // itself, and Shutdown joins them outside mu.
  struct adoptionThumbnailTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex adoptionThumbnailMu;
  std::vector<adoptionThumbnailTask> adoptionThumbnailTasks GUARDED_BY(adoptionThumbnailMu);

public:
  // ======== End of Fast Mode sidecars and the batch import ========

  // ======== Connected-device policy (restricted.cpp; records in
  // restricted.h) ========
  // Each holds mu for its whole run and answers ErrProfileLocked while no
  // catalogue is open. A Family session may tighten the policy (keep
  // restricted content away, classify a root restricted) but not loosen
  // it; hiding a protected folder needs the Full scope either way.
  base::Result<library::ConnectedDeviceContentSettings> ConnectedDeviceContentSettings(const base::Context& ctx);
  base::Result<library::ConnectedDeviceContentSettings> SetAllowRestrictedContentOnConnectedDevices(
      const base::Context& ctx, bool allowed);
  base::Result<FolderView> SetStorageRootRestricted(const base::Context& ctx, std::string_view rootID,
                                                    bool restricted);
  base::Result<FolderView> SetProtectedFolderHidden(const base::Context& ctx, std::string_view rootID, bool hidden);

  // ======== Vault re-key (vault_rekey.cpp, vault_neighbours.cpp; records
  // in vault_rekey.h) ========
  // Holds no lock itself: the device list and the two steps each take mu.
  // A Family session is refused before the password is checked.
  base::Result<VaultRekeyStatus> StartVaultRekey(const base::Context& ctx, std::string_view password);
  // Every vault device record, oldest first; holds mu; Full scope only.
  base::Result<std::vector<VaultDeviceView>> ListVaultDevices(const base::Context& ctx);

private:
  friend struct rekeyTestAccess;
  // Each takes mu until it returns.
  base::Status prepareVaultRekey(const base::Context& ctx, std::string_view transactionID,
                                 const std::vector<std::string>& retained, const cryptofile::Key& key,
                                 const std::vector<std::string>& excluded) EXCLUDES(mu);
  base::Status activateVaultRekey(const base::Context& ctx, std::string_view transactionID) EXCLUDES(mu);
  // A re-key left between its steps: the id of a fully prepared one to
  // activate, or empty once a pending key without its transaction record
  // has been removed (or none was there).
  base::Result<std::string> settleInterruptedRekey(const base::Context& ctx) EXCLUDES(mu);
  // The server's vault identity; takes the Controller's lock, so never
  // called with mu held (the Controller's lock comes first).
  base::Result<servermode::PublicVaultIdentity> vaultIdentity() EXCLUDES(mu);
  // Tests substitute the identity and stop at the steps' writes
  // ("prepare_keys_written", "prepare_transaction_written",
  // "activate_keys_written", "activate_transaction_written").
  std::function<base::Result<servermode::PublicVaultIdentity>()> vaultIdentitySource;
  std::function<void(std::string_view point)> rekeyStep;

public:
  // ======== End of vault re-key ========

  // ======== Key ring transport and vault devices (vault_transport.cpp;
  // records in vault_transport.h and vaultprotocol/ring.h) ========
  // Each takes mu for its whole run unless it says otherwise.
  base::Result<vaultprotocol::TransportedRing> currentTransportedRing(const base::Context& ctx) EXCLUDES(mu);
  // Merges a received ring: every check of its keys precedes every write;
  // adopt takes the sender's Main key as this library's.
  base::Result<vaultprotocol::TransportedRing> mergeTransportedRing(const base::Context& ctx,
                                                                    std::string_view localDeviceID, bool adopt,
                                                                    const vaultprotocol::TransportedRing& ring)
      EXCLUDES(mu);
  base::Result<VaultLocalCounts> vaultLocalCounts(const base::Context& ctx) EXCLUDES(mu);
  // Marks another library's device removed; Full scope only.
  base::Status RemoveVaultDevice(const base::Context& ctx, std::string_view deviceID) EXCLUDES(mu);

private:
  base::Result<vaultprotocol::TransportedRing> currentTransportedRingUnlocked(const base::Context& ctx,
                                                                              std::string_view senderID)
      REQUIRES(mu);
  // Tests stop the merge at "before_replace", "keys_replaced" and
  // "ring_reloaded".
  std::function<void(std::string_view point)> vaultMergeStep;
  friend struct vaultTransportTestAccess;

public:
  // ======== End of key ring transport ========

  // ======== Shared Vault ceremony, host side (vault_enrolment.cpp; the
  // offer itself lives in vaultprotocol/host.h) ========
  // The desktop's operations. Each refuses a Family session
  // (ErrFullScopeRequired) after its lock check, before any password.
  base::Result<vaultprotocol::VaultOfferView> StartVaultOffer(const base::Context& ctx, std::string_view password)
      EXCLUDES(mu);
  base::Result<vaultprotocol::VaultOfferView> VaultOfferStatus() EXCLUDES(mu);
  base::Result<vaultprotocol::VaultOfferView> ConfirmVaultOffer(std::string_view offerID, bool codesMatch)
      EXCLUDES(mu);
  base::Result<vaultprotocol::VaultOfferView> CancelVaultOffer() EXCLUDES(mu);
  // The server's vault routes, through its VaultAuthority.
  base::Result<servermode::VaultOfferPublic> PublicVaultOffer(const base::Context& ctx, std::uint64_t epoch);
  base::Result<servermode::VaultBindResponse> BindVaultOffer(const base::Context& ctx,
                                                             const servermode::VaultBindRequest& request,
                                                             std::uint64_t epoch);
  base::Result<servermode::VaultCeremonyStatus> ConfirmVaultJoiner(const base::Context& ctx,
                                                                   const servermode::VaultConfirmRequest& request,
                                                                   std::uint64_t epoch);
  base::Result<servermode::VaultCeremonyStatus> VaultCeremonyStatus(const base::Context& ctx,
                                                                    const servermode::VaultProofRequest& request,
                                                                    std::uint64_t epoch);
  base::Result<servermode::VaultMergeSummary> AuthenticateVaultOffer(
      const base::Context& ctx, const servermode::VaultAuthenticateRequest& request, base::ByteView password,
      std::uint64_t epoch);
  base::Result<servermode::VaultMergeResponse> MergeVaultOffer(const base::Context& ctx,
                                                               const servermode::VaultMergeRequest& request,
                                                               std::uint64_t epoch);
  base::Result<servermode::VaultCeremonyStatus> ConfirmVaultCompletion(const base::Context& ctx,
                                                                       const servermode::VaultProofRequest& request,
                                                                       std::uint64_t epoch);
  // ErrPendingRekey while a re-key's pending key is in the ring.
  base::Status vaultRingAcceptsDevice(const base::Context& ctx) EXCLUDES(mu);

  // The joiner's side (vault_join.cpp; the session in vaultprotocol/join.h).
  base::Result<vaultprotocol::VaultJoinView> BeginJoinVault(const base::Context& ctx, std::string_view address)
      EXCLUDES(mu);
  base::Result<vaultprotocol::VaultJoinView> ConfirmJoinVault(const base::Context& ctx, bool codesMatch)
      EXCLUDES(mu);
  base::Result<vaultprotocol::VaultJoinView> VaultJoinStatus(const base::Context& ctx) EXCLUDES(mu);
  base::Result<servermode::VaultMergeSummary> AuthenticateJoinVault(const base::Context& ctx,
                                                                    std::string_view password) EXCLUDES(mu);
  base::Result<servermode::VaultMergeSummary> CompleteJoinVault(const base::Context& ctx, bool merge) EXCLUDES(mu);
  // The libraries on the network that take part in a Shared Vault.
  base::Result<std::vector<vaultprotocol::VaultDiscoveredLibraryView>> DiscoverVaultLibraries(
      const base::Context& ctx, int seconds) EXCLUDES(mu);

private:
  struct vaultEnrolment;  // vault_enrolment.cpp
  vaultprotocol::Host& vaultHost();
  vaultprotocol::Joiner& vaultJoiner();
  std::once_flag vaultEnrolmentOnce;
  std::shared_ptr<vaultEnrolment> vaultEnrolmentState;
  friend struct vaultEnrolmentTestAccess;

public:
  // ======== End of the Shared Vault host side ========

  // ======== Shared Vault by exchanged files (vault_offline.cpp; the
  // ceremony itself lives in vaultprotocol/offline_ceremony.h) ========
  // Each refuses a Family session (ErrFullScopeRequired) after its lock
  // check, step 1 before its password check. No lock spans a step.
  base::Result<vaultprotocol::OfflineVaultOffer> CreateOfflineVaultOffer(const base::Context& ctx,
                                                                         std::string_view password) EXCLUDES(mu);
  base::Result<vaultprotocol::OfflineJoinResult> JoinOfflineVaultOffer(const base::Context& ctx, base::ByteView file,
                                                                       std::string_view passphrase) EXCLUDES(mu);
  base::Result<vaultprotocol::OfflineVaultView> AcceptOfflineVaultResponse(const base::Context& ctx,
                                                                           base::ByteView file) EXCLUDES(mu);
  base::Result<base::Bytes> ConfirmOfflineJoiner(const base::Context& ctx, std::string_view offerID, bool codesMatch,
                                                 bool acceptMerge) EXCLUDES(mu);
  base::Result<vaultprotocol::OfflineVaultView> AcceptOfflineVaultConfirmation(const base::Context& ctx,
                                                                               base::ByteView file) EXCLUDES(mu);
  base::Status ConfirmOfflineVaultHost(const base::Context& ctx, std::string_view offerID, bool codesMatch)
      EXCLUDES(mu);
  base::Result<base::Bytes> ExportOfflineVaultPackage(const base::Context& ctx, std::string_view offerID)
      EXCLUDES(mu);
  // On a failed final write the error comes with the result in partial.
  base::Result<vaultprotocol::OfflinePackageResult> ImportOfflineVaultPackage(
      const base::Context& ctx, base::ByteView file, bool acceptMerge,
      vaultprotocol::OfflinePackageResult* partial = nullptr) EXCLUDES(mu);
  base::Result<servermode::VaultMergeSummary> ImportOfflineVaultCompletion(const base::Context& ctx,
                                                                           base::ByteView file) EXCLUDES(mu);

private:
  // The transaction store of the ceremony: each holds mu only around its
  // own catalogue access. With expectedVersion the write is a
  // compare-and-set on the record as read.
  base::Status putOfflineTransaction(const base::Context& ctx, const vaultprotocol::OfflineRecord& record,
                                     bool checkSession, const base::Bytes* expectedVersion) EXCLUDES(mu);
  base::Result<vaultprotocol::OfflineRecord> getOfflineTransaction(const base::Context& ctx, std::string_view id)
      EXCLUDES(mu);
  struct vaultOffline;  // vault_offline.cpp
  vaultprotocol::OfflineCeremony& offlineCeremony();
  std::once_flag vaultOfflineOnce;
  std::shared_ptr<vaultOffline> vaultOfflineState;
  friend struct vaultOfflineTestAccess;

public:
  // ======== End of the Shared Vault by exchanged files ========

private:
  friend base::Result<std::unique_ptr<Service>> New(const std::string&, const ServiceOptions&);
  friend struct ServiceTestAccess;
  friend class serviceAuthority;
  friend class rootRefresh;
  friend class secureRestoreJournal;

  Service(std::string dataDir, const ServiceOptions& options);

  // ---- Construction and state ----
  void diagnostic(const std::string& category, const std::string& name, const diagnostics::Fields& fields = {});
  bool profileExists() const;
  // Builds the answer only, so it needs no lock whatever its name says.
  library::State unlockedStateLocked(const LibraryScope& scope);
  std::uint64_t raiseSecurityEpoch() { return securityEpoch.fetch_add(1) + 1; }

  // ---- Credentials and unlock ----
  // createCatalogue: the new profile's first opening, the one that makes
  // the catalogue; every other unlock opens an existing library's
  // catalogue, which is never made afresh.
  base::Status unlockWithMasterObserved(const LibraryScope& scope, bool observed, const profile::MasterKey& master,
                                        bool createCatalogue) REQUIRES(mu);
  base::Status unlockRemoteWithMaster(const profile::MasterKey& master);
  std::string friendlyServerName();

  // ---- Lock ----
  void lock() REQUIRES(mu);
  void networkReset();
  // Closes what the Service keeps for one playback token; the Manager has
  // already stopped it.
  void closeSessionLocked(const std::string& token) REQUIRES(mu);
  // Stops and closes the sessions whose tokens the Manager reports gone.
  // Tries mu and gives up when it is busy: a long run holding it must not
  // hold up the sweep, which simply comes back later.
  void sweepGoneSessions();
  void startSessionSweeper();
  // The loopback source of a Secure Mode item: its decrypting file (not
  // yet wrapped), its plaintext size, and the file, its handle and its
  // shared lease to close. The caller holds mu.
  base::Result<playback::MediaSource> protectedMediaSourceLocked(const base::Context& ctx, std::string_view assetID) REQUIRES(mu);

  // ---- Scopes ----
  LibraryScope sessionScope();
  void setSessionScope(LibraryScope scope);
  // The scope of the password: the profile's first, then the family
  // credential's. Takes no lock; reads the credential files only.
  struct authenticated {
    LibraryScope scope;
    profile::MasterKey master;
  };
  base::Result<authenticated> authenticatePassword(base::ByteView password);
  // The unlock path stores the open catalogue as its last step and the
  // lock path stores none; the task list reads it without the main lock.
  void setTaskCatalogue(catalogue::Catalogue* c);
  // The catalogue open and, for Full-only actions, the Full scope.
  base::Status requireFullScopeLocked() REQUIRES(mu);
  // The library open and its session not locked (ErrProfileLocked), then a
  // Full Library session (ErrFullScopeRequired).
  base::Status requireFullLibraryLocked() REQUIRES(mu);
  // The Family gate: in the Family scope an item that is not family-visible
  // is "catalogue: not found", exactly like a missing one. Every item-level
  // operation calls it first.
  base::Status requireVisibleLocked(const base::Context& ctx, std::string_view id) REQUIRES(mu);
  // The ids written together when one item's family visibility changes.
  // A caller resolving many ids passes a slot for the media index, listed
  // on first need and reused for the rest.
  base::Result<std::vector<std::string>> assetFamilyIDsLocked(
      const base::Context& ctx, std::string_view id,
      std::optional<std::vector<catalogue::IndexedMedia>>* index = nullptr) REQUIRES(mu);
  // Per-item user data of the scope's table: the desktop session's when
  // no scope is given (a remote request passes its own).
  base::Result<std::vector<catalogue::MediaUserRecord>> listMediaUsersLocked(const base::Context& ctx,
                                                                             std::string_view scope = {})
      REQUIRES(mu);
  base::Result<catalogue::MediaUserRecord> getMediaUserLocked(const base::Context& ctx, std::string_view mediaID,
                                                              std::string_view scope = {}) REQUIRES(mu);
  base::Status putMediaUserLocked(const base::Context& ctx, catalogue::MediaUserRecord record,
                                  std::string_view scope = {}) REQUIRES(mu);

  // ---- Vault key ring ----
  base::Status loadVaultKeyRing(const base::Context& ctx, const cryptofile::Key& initialKey) REQUIRES(mu);
  void clearVaultKeyRing();
  // A copy of the ring; the caller's copy wipes itself.
  std::vector<vaultMediaKey> vaultKeyRingCopy();
  // Opens a Secure Mode container with the ring key that its envelope
  // names, else every ring key in order; records which key opened the
  // asset when assetID is not empty. Callers may hold mu or not.
  struct openedProtected {
    std::unique_ptr<cryptofile::File> file;
    std::string keyID;
    std::string source;  // "marker" or "trial"
  };
  // A run of many opens (a root refresh, on several threads) takes the
  // ring copy once and writes the key links together at its end.
  struct keyRingPass;  // keyring.h
  base::Result<openedProtected> openProtectedWithKeyRing(const base::Context& ctx, const base::ReaderAt* reader,
                                                         std::int64_t size, std::string_view assetID,
                                                         keyRingPass* pass = nullptr);
  // Publishes the open catalogue for the key-link write of an open that
  // runs without mu; null withdraws it, waiting for a write in flight.
  void setCatalogueHandle(std::shared_ptr<catalogue::Catalogue> c);

  // ---- Conversion to the Main key: private helpers ----
  friend struct vaultConversionTestAccess;
  // The Main key and the ring key whose id string is keyID, copied out of
  // the ring; "needs a key from another computer" when either is missing.
  struct conversionKeys;  // vault_conversion.h
  base::Result<conversionKeys> vaultConversionKeys(std::string_view keyID);
  // The scan with the dependants counted by key id.
  struct dependencyCount;
  base::Result<dependencyCount> countVaultKeyDependencies(const base::Context& ctx) EXCLUDES(mu);
  // Resume step: the backups that an interrupted conversion left beside
  // Secure Mode objects are put back or deleted; what stays is reported.
  base::Status restoreConversionBackupsLocked(const base::Context& ctx, ResumeReport& report) REQUIRES(mu);
  // A conversion's trace while its object may stand under a backup name:
  // one empty file per asset in the data folder, flushed before the object
  // is moved aside and removed once no backup is left. Only the objects of
  // marked assets are looked at by the resume step.
  base::Status markConversion(const std::string& assetID);
  // Rewrites a concealed Fast Mode item's sidecar under the Main key, so
  // that retiring the key that sealed it leaves the sidecar readable; under
  // mu, after the item is read again (still concealed, its object a
  // regular file). Nothing for any other item.
  base::Status resealFastSidecar(const base::Context& ctx, const std::string& assetID) EXCLUDES(mu);
  void clearConversionMark(const std::string& assetID);
  std::vector<std::string> conversionMarks();
  // Test seam: called before a conversion's steps 10 to 24 with the step's
  // number, and with 0 before a rollback; null outside tests.
  std::function<void(int step)> conversionStep;
  void conversionSeam(int step);
  // The temporaries of conversions in flight (root id, file name), which
  // the orphan sweep leaves alone; a leaf lock, held while one is made.
  base::Mutex conversionMu;
  std::set<std::pair<std::string, std::string>> conversionTemporaries GUARDED_BY(conversionMu);

  // ---- Persisted task list ----
  base::Result<TaskView> putAndReadTaskLocked(const base::Context& ctx, catalogue::Catalogue& c,
                                              const catalogue::OperationTaskRecord& record);

  // ---- Critical media work and thumbnails ----
  // Marks the start of a protection, restore or key-conversion run; the
  // run calls the release function on every way out.
  std::function<void()> beginCriticalMediaWork();
  void preemptThumbnailForCriticalWork();
  void cancelThumbnailJob(const std::string& reason);

  // ---- Family Library: private helpers (family.cpp) ----

  // ---- Storage roots: private helpers (roots*.cpp) ----
  // Rebuilds one root's media index from the disk; review is true only for
  // a refresh the user asked for. walked: a library scanner's walk of the
  // root taken just now (and moved from), in place of a walk of its own.
  RefreshResult refreshRootLocked(const base::Context& ctx, bool review, const catalogue::StorageRoot& root,
                                  scanner::ScanResult* walked = nullptr) REQUIRES(mu);
  // Every active root; trigger "Startup" or "Manual".
  RefreshResult refreshAllLocked(const base::Context& ctx, std::string_view trigger) REQUIRES(mu);
  // The one root-relative path whose object proves to be the asset's; none
  // when no object or two objects prove.
  std::optional<std::string> locateProtectedAsset(const base::Context& ctx, const std::vector<std::string>& backups,
                                                  const catalogue::StorageRoot& root, const catalogue::Asset& asset,
                                                  keyRingPass* pass = nullptr);
  // No error: the object at relativePath is the asset's protected object.
  base::Status verifyKnownAsset(const base::Context& ctx, std::string_view relativePath,
                                const catalogue::StorageRoot& root, const catalogue::Asset& asset,
                                keyRingPass* pass = nullptr);
  // known: a root whose rows and assets the caller has just written, taken
  // as given instead of read again.
  base::Result<catalogue::ActiveReferenceReconcileResult> reconcileActiveMediaReferencesLocked(
      const base::Context& ctx, const catalogue::KnownRootRecords* known = nullptr) REQUIRES(mu);
  // Subtitle discovery before a refresh the user asked for
  // (subtitle_discovery.cpp): new SRT sidecars of protected videos are
  // protected as their children; holds mu throughout, the settling wait
  // included.
  struct subtitlePass {
    std::int64_t protectedCount = 0;
    base::Error err;
    // It came to its settling wait: the tree may have changed since the
    // walk it was given.
    bool waited = false;
  };
  // walked: the sidecar files a walk of the root just listed (the regular
  // files with the sidecar extension, see kSubtitleSidecarExtension); none
  // walks the root here.
  subtitlePass protectNewSubtitlesLocked(const base::Context& ctx, const catalogue::StorageRoot& root,
                                         const std::vector<std::string>* walked = nullptr) REQUIRES(mu);
  // A refresh the user asked for: one walk of the root serves the subtitle
  // pass and then the refresh, which takes it (walked) unless the pass
  // waited for its files to settle (and then protected some of them, or saw
  // them change); walked is empty then.
  subtitlePass walkAndProtectNewSubtitlesLocked(const base::Context& ctx, const catalogue::StorageRoot& root,
                                                std::optional<scanner::ScanResult>& walked) REQUIRES(mu);
  // Availability of one root, decided from its own path and then from the
  // mounted volumes; writes nothing and needs no lock.
  struct probedRoot;  // roots_availability.h
  // The mounted volumes through the replaceable listing.
  base::Result<std::vector<rootid::Volume>> listMountedVolumes();
  // The same, none when they cannot be listed: a probe then relies on each
  // root's own folder.
  std::vector<rootid::Volume> mountedVolumesOrNone();
  probedRoot probeStorageRoot(const base::Context& ctx, const std::vector<rootid::Volume>& volumes,
                              catalogue::StorageRoot root);
  // Probes and stores an available root whose state changed.
  probedRoot reconcileStorageRootLocked(const base::Context& ctx, const std::vector<rootid::Volume>& volumes,
                                        const catalogue::StorageRoot& root) REQUIRES(mu);
  // Stores the probed root unavailable with its index rows; Roots 1 and
  // Missing 1 also on error.
  RefreshResult markRootUnavailableLocked(const base::Context& ctx, catalogue::StorageRoot root) REQUIRES(mu);
  bool shouldReportRootUnavailable(const std::string& rootID, const std::string& reason);
  void clearRootUnavailableReport(const std::string& rootID);
  // Brings an available root's index up to date (reconcile.cpp); with scan
  // set it also walks the folder for new supported files.
  ReconciliationOutcome reconcileAvailableRootLocked(const base::Context& ctx, bool scan,
                                                     const catalogue::StorageRoot& root) REQUIRES(mu);
  FolderView folderViewLocked(const base::Context& ctx, const catalogue::StorageRoot& root) REQUIRES(mu);
  // The root that stands for a folder: reused, enclosing, promoted over
  // nested roots (when allowed) or new.
  base::Result<catalogue::StorageRoot> ensureStorageRootForTaskLocked(const base::Context& ctx, std::string_view path,
                                                                      bool allowPromotion, std::string_view taskID) REQUIRES(mu);
  base::Status ensureRootRebaseSafeLocked(const base::Context& ctx, const std::string& folder, std::string_view taskID,
                                          const std::vector<catalogue::StorageRoot>& children) REQUIRES(mu);
  bool operationTaskAffectsRootPromotionLocked(const base::Context& ctx, const std::string& folder,
                                               const std::vector<catalogue::StorageRoot>& children,
                                               const catalogue::OperationTaskRecord& task) REQUIRES(mu);

  // ---- Identity and search: private helpers (search*.cpp, identity.cpp) ----
  // The media identity of an asset id or a media-index id, behind the
  // Family gate.
  base::Result<std::string> resolveMediaIdentityLocked(const base::Context& ctx, std::string_view id) REQUIRES(mu);
  // The scope's user record for the identity, or the default record when it
  // has none yet (nothing is written).
  base::Result<catalogue::MediaUserRecord> mediaUserOrDefaultLocked(const base::Context& ctx,
                                                                    std::string_view identity,
                                                                    std::string_view scope = {}) REQUIRES(mu);
  // The search proper over the catalogue the caller guards (taskMu for
  // SearchAssets, mu for the listings): the page and the number of matches.
  // everyPage: every match in one pass, whatever the offset and limit.
  // onlyPaths (path keys, see playlistPathKey): of every match, for each of
  // these keys only the one an every-page listing would give last, in
  // listing order (the answer's total is their number); pathItems holds,
  // for each key, the index of its item in items or -1.
  struct searchPage {
    std::vector<AssetView> items;
    std::int64_t total = 0;
    std::vector<std::int64_t> pathItems;
  };
  base::Result<searchPage> searchAssetsWithCatalogue(const base::Context& ctx, catalogue::Catalogue& c,
                                                     const SearchRequest& request, bool everyPage = false,
                                                     const std::vector<std::string>* onlyPaths = nullptr);
  // Every item of the catalogue opened and joined for a search in the
  // scope, before any filter; the caller guards the catalogue.
  base::Result<std::shared_ptr<searchRows>> readSearchRows(const base::Context& ctx, catalogue::Catalogue& c,
                                                           bool family);
  // Drops the search's kept rows, wiping them; every way of locking runs
  // it before it returns.
  void wipeSearchRows();

  // ---- Secure Mode import, leases and protected reads: private helpers ----
  // Drives one Secure Mode job from the stage it is at to complete; each
  // stage's step runs only while the job is at that stage and ends with its
  // compare-and-set advance. The caller holds mu for the whole call. The
  // engine runs over the open catalogue; reporter may be null.
  jobOutcome processJobLocked(const base::Context& ctx, jobs::Engine& engine, const jobs::Record& job,
                              const fileProgressReporter* reporter, const processJobOptions& options = {}) REQUIRES(mu);
  // Withdraws a job still before verified (its temporary object removed);
  // a later job is left as it is and the answer is success. Ignores the
  // caller's cancellation. The caller holds mu.
  base::Status cancelJobLocked(const base::Context& ctx, jobs::Engine& engine, std::string_view jobID,
                               std::string_view storageRootID) REQUIRES(mu);
  // What metadata extraction gives for a file (image size and orientation,
  // audio tags, book facts), read through the confinement layer.
  struct extractedMetadata;  // import_job.h
  extractedMetadata extractMetadata(const base::Context& ctx, const storage::LocalFileStorage& store,
                                    std::string_view rel, std::string_view mediaType, std::string_view format);
  // Every media fact a job's drive starts from for a source below the
  // store's root: the probe's, the capability record and the extracted
  // metadata. Only reads the file and touches no service state, so it may
  // run on another thread beside a job.
  gatheredSourceFacts gatherSourceFacts(const base::Context& ctx, const storage::LocalFileStorage& store,
                                        std::string_view rel);
  friend struct gatheredSourceFacts;  // holds an extractedMetadata
  // A Secure Mode item opened for reading, with what closes it.
  struct openedAsset;  // assets_open.h
  // The caller holds mu. Never waits for the lease: while a replacement
  // holds or waits for it, ErrMediaTemporarilyUnavailable.
  base::Result<openedAsset> openAsset(const base::Context& ctx, std::string_view id) REQUIRES(mu);
  // The same without the Family gate, for the resume of work a Full
  // session started (a Family unlock runs it too).
  base::Result<openedAsset> openAssetInAnyScope(const base::Context& ctx, std::string_view id) REQUIRES(mu);
  // Marks the supported, stable candidates whose path an asset of this very
  // folder's root (in any state but "error") already holds.
  base::Status markCatalogueDuplicatesLocked(const base::Context& ctx, std::string_view folder, ScanReport& report) REQUIRES(mu);
  base::Result<std::vector<AssetView>> listAssetsLocked(const base::Context& ctx, std::string_view text) REQUIRES(mu);
  // Queues the image, video and artwork-bearing items among fresh media.
  void enqueueAutomaticThumbnails(const std::vector<AssetView>& views);
  // Resume of the import jobs (step 1) and the sweep of orphan temporaries
  // after it; per-record outcomes go into the report.
  base::Status resumeImportJobsLocked(const base::Context& ctx, ResumeReport& report) REQUIRES(mu);
  // Moves a job that can never complete to "failed": its temporary object
  // removed, a pending asset row made "encrypted" when its committed object
  // verifies and "error" otherwise; the source is never touched.
  base::Status failJobLocked(const base::Context& ctx, jobs::Engine& engine, const jobs::Record& job) REQUIRES(mu);
  base::Status sweepOrphanTemporariesLocked(const base::Context& ctx, ResumeReport& report) REQUIRES(mu);
  // The resume steps of the journals, the folder records and the
  // subtitles found at start-up.
  base::Status recordDiscoveredSubtitleLocked(const base::Context& ctx, const catalogue::Asset& asset) REQUIRES(mu);
  base::Status resumeFastOperationsLocked(const base::Context& ctx, ResumeReport& report) REQUIRES(mu);
  base::Status resumeSecureOperationsLocked(const base::Context& ctx, ResumeReport& report) REQUIRES(mu);
  base::Status reconcileFolderRecordsLocked(const base::Context& ctx, ResumeReport& report) REQUIRES(mu);
  base::Status initialiseThumbnailSystem(const base::Context& ctx);

  // ---- Lock and unlock steps (the vault's in vault_enrolment.cpp and
  // vault_transport.cpp) ----
  void stopExternalPlaybackLocked(const std::string& reason) REQUIRES(mu);
  void cancelVaultCeremonies(const std::string& reason);
  void clearFinalisedCasts();
  base::Status ensureLocalVaultDevice(const base::Context& ctx) REQUIRES(mu);

  // ---- Folder views: revalidation, folder planning and selection, the
  // logical folder tree, subtitle association (revalidate.cpp,
  // folder_plan.cpp, folder_selection.cpp, logical_folders.cpp,
  // subtitles.cpp, remote_open.cpp) ----
public:
  // Detects the item's classification again through the reader it plays
  // by and stores it; holds mu for its whole run; Full scope only.
  base::Result<AssetView> RevalidateMedia(const base::Context& ctx, std::string_view id);
  // The preview of one folder with no exclusions; takes no lock and reads
  // no catalogue record; refuses a Family session.
  base::Result<FolderPlanView> PlanFolder(const base::Context& ctx, std::string_view path, std::string_view mode);
  // The selection as storage-root folders: one inside an active root is
  // that root; one that encloses active roots is marked promoting. Holds mu
  // for its catalogue work only; refuses a Family session.
  base::Result<FolderSelectionResolution> PrepareFolderSelection(const base::Context& ctx,
                                                                 const std::vector<std::string>& folders);
  // The preview of a whole selection: each resolved root planned with its
  // exclusions; refuses a Family session.
  base::Result<FolderSelectionPlanView> PlanFolderSelection(const base::Context& ctx,
                                                            const std::vector<std::string>& folders,
                                                            const std::vector<std::string>& exclusions,
                                                            std::string_view mode);

  // The logical folder tree of the desktop session's scope; holds mu while
  // it is built.
  base::Result<servermode::LogicalFolderTree> ListLogicalFolders(const base::Context& ctx);
  // Stores a display name for a folder of the desktop tree; Full scope only.
  base::Result<servermode::LogicalFolder> RenameLogicalFolder(const base::Context& ctx, std::string_view id,
                                                              std::string_view name);
  // The tree a LAN session may see. Its scope ("FULL" or "FAMILY") travels
  // with the request beside the security epoch it was admitted under; a
  // missing or unknown scope, like every other failure, is
  // servermode::ErrServerRequestUnavailable.
  base::Result<servermode::LogicalFolderTree> RemoteLogicalFolders(const base::Context& ctx, std::uint64_t epoch,
                                                                   std::string_view scope);

private:
  friend struct folderViewsTestAccess;
  // The tree, its revision and its diagnostics counts; requestScope is read
  // for a remote request only.
  base::Result<logicalTreeBuild> logicalFolderTreeLocked(const base::Context& ctx, bool remote,
                                                         std::string_view requestScope) REQUIRES(mu);
  // What connected devices may see (remote_visibility.cpp).
  base::Result<remoteVisibilityPolicy> remoteVisibilityPolicyLocked(const base::Context& ctx) REQUIRES(mu);
  // Two walks stableDelay apart and the plan; no lock, no catalogue.
  base::Result<folderPlan> planFolderWithExclusions(const base::Context& ctx, std::string_view path,
                                                    const std::vector<std::string>& exclusions, std::string_view mode);
  // Makes every selected folder a storage root (reused, enclosing, new or
  // promoted); takes mu. Roots ensured before a failure stay as they are.
  base::Result<FolderSelectionResolution> activateFolderSelection(const base::Context& ctx,
                                                                  const std::vector<std::string>& folders,
                                                                  std::string_view taskID);
  // Links the record's protected subtitles to their videos, labels them and
  // saves the record.
  // With goneSubtitles, a subtitle entry whose asset is no longer in the
  // catalogue loses its parent and is listed there instead of failing.
  base::Status associateFolderSubtitlesLocked(const base::Context& ctx, catalogue::FolderRecord& record,
                                              std::vector<std::string>* goneSubtitles = nullptr) REQUIRES(mu);
  // A protected item's plaintext as it is served: the Fast Mode overlay over
  // its verified concealed file, or the Secure Mode decrypting reader. No
  // epoch, request-scope or remote-visibility check.
  base::Result<playback::MediaSource> openRemoteFastLocked(const base::Context& ctx, const catalogue::Asset& asset)
      REQUIRES(mu);
  // The same overlay under the method name the diagnostics record; with
  // holdReadLock the file keeps a shared lock while it stays open, so an
  // exclusive open (a Fast Mode restore) is refused meanwhile.
  base::Result<fastOverlaySource> openFastOverlayLocked(const base::Context& ctx, const catalogue::Asset& asset,
                                                        std::string_view method, bool holdReadLock) REQUIRES(mu);
  base::Result<playback::MediaSource> openRemoteSecureLocked(const base::Context& ctx, const catalogue::Asset& asset)
      REQUIRES(mu);
  // Adds ids to the active thumbnail job or starts one; never waits.
  void enqueueThumbnailIDs(const std::vector<std::string>& ids);

  // ---- Restore, media lifecycle, reconciliation: private helpers ----
  base::Result<std::string> restoreAssetGroupLocked(const base::Context& ctx,
                                                    const std::vector<catalogue::Asset>& group,
                                                    const RestoreProgressFunc& progress) REQUIRES(mu);
  // The restore journals (a test's stand-in first, when set) and the
  // restore finalisation.
  base::Result<std::string> restoreFastLocked(const base::Context& ctx, const catalogue::Asset& asset) REQUIRES(mu);
  base::Result<std::string> restoreSecureLocked(const base::Context& ctx, const RestoreProgressFunc& progress,
                                                const catalogue::Asset& asset) REQUIRES(mu);
  // No error: the restored file under rootPath is still the asset's bytes.
  base::Status verifyRestoredAsset(const base::Context& ctx, const std::string& rootPath,
                                   const catalogue::Asset& asset);
  base::Status finalizeRestoredAssetsLocked(const base::Context& ctx, const catalogue::StorageRoot& root,
                                            const std::vector<catalogue::Asset>& assets, bool wholeRoot) REQUIRES(mu);
  // What follows a single item's restore once its journal is complete,
  // whichever run finished it: the item's exclusion is filed and its index,
  // user-data and thumbnail rows dropped, then its root is refreshed.
  // Cancellation is ignored; a root record that cannot be read leaves the
  // item "restored" as it is.
  base::Status finishRestoredAssetLocked(const base::Context& ctx, const std::string& storageRootID,
                                         const std::string& assetID) REQUIRES(mu);
  // The same for each item whose restore the unlock's resume finished,
  // unless another run finalises it with others (a protected folder's
  // items, a restore group's members) or it is no longer "restored".
  base::Status finishResumedRestoresLocked(const base::Context& ctx, ResumeReport& report) REQUIRES(mu);
  // Stops every playback of the items (thumbnail job, external player,
  // loopback sessions); the number of loopback tokens stopped.
  std::int64_t stopAssetPlaybackLocked(const std::set<std::string>& ids) REQUIRES(mu);
  // The Manager's stop, then what the Service keeps for the token.
  void stopPlaybackLocked(const std::string& token) REQUIRES(mu);
  // Deletes the encrypted thumbnail frames the references name, in the
  // roots the current settings give.
  void removeThumbnailFrameRefs(const std::vector<catalogue::ThumbnailFrameRef>& frames) REQUIRES(mu);
  base::Status ensureLifecycleSafeLocked(const base::Context& ctx, const std::vector<std::string>& ids) REQUIRES(mu);
  // The items and all their descendants, in catalogue order.
  base::Result<std::vector<catalogue::Asset>> expandManagedAssetsLocked(const base::Context& ctx,
                                                                        const std::vector<std::string>& ids)
      REQUIRES(mu);
  // Builds, but does not store, the exclusion of the item.
  base::Result<catalogue::MediaTombstone> newTombstoneLocked(std::string_view reason, const catalogue::Asset& asset)
      REQUIRES(mu);
  // The deletion runner from the journal's checkpoint.
  lifecycleRun resumeLifecycleDeletionLocked(const base::Context& ctx, catalogue::LifecycleOperation op) REQUIRES(mu);
  // Every incomplete journal, then the records of failed protections;
  // what could not proceed goes into the report.
  base::Status resumeLifecycleOperationsLocked(const base::Context& ctx, ResumeReport& report) REQUIRES(mu);
  // Test seams of the restore places and the deletion runner; null outside
  // tests.
  std::shared_ptr<lifecycleTestSeams> lifecycleSeams;
  // Writes what a probe made without mu found onto the root as it is
  // stored now (reconcile_internal.h); a root removed, deactivated, moved
  // or rebound meanwhile is skipped. A periodic write rescans an available
  // root only when it was unavailable or its path changed, and leaves a
  // root that stays away with the same reason as it was marked.
  struct probedWrite;
  // Probes the listed root without mu, then takes mu for the write.
  probedWrite probeAndWriteRoot(const base::Context& ctx, const std::vector<rootid::Volume>& volumes,
                                const catalogue::StorageRoot& listed, bool periodic) EXCLUDES(mu);
  probedWrite writeProbedRootLocked(const base::Context& ctx, const catalogue::StorageRoot& listed,
                                    const probedRoot& probed, bool periodic) REQUIRES(mu);
  // Test seam: called at "indexed" (a rescan's rows stored, the root's
  // record not yet) and "rows_unavailable" (a root's rows marked, its
  // record not yet); null outside tests.
  std::function<void(std::string_view point)> reconcileStep;
  base::Result<std::string> pendingMediaProtectionModeLocked(const base::Context& ctx, std::string_view mode,
                                                             const catalogue::IndexedMedia& row) REQUIRES(mu);

  // ---- The Network Server connection's helpers ----
  // Idle: no transition, no client, server mode "Off".
  bool networkIdleLocked() REQUIRES(networkModeMu);
  library::RemoteConnectionStatus remoteConnectionStatusLocked() REQUIRES(networkModeMu);
  // The client taken out of the state with the lock held, for clearing
  // after it is released.
  std::shared_ptr<remoteclient::Client> heldClient() EXCLUDES(networkModeMu);
  networkDiscoveryResult runNetworkDiscovery(const base::Context& ctx, std::chrono::nanoseconds total,
                                             bool includeKnown, const std::string& target,
                                             const networkSources& sources);
  // Finds a remembered server that no longer answers at its address.
  base::Result<remoteclient::Endpoint> relocateRememberedServer(const base::Context& ctx,
                                                                const servermode::RememberedServer& remembered,
                                                                const networkSources& sources,
                                                                const base::Error& directErr,
                                                                networkDiscoveryRun& run);

  // ======== Fields ========

  // Set once by New and read without a lock.
  std::string baseDir;
  std::string profilePath;
  std::string familyPath;
  const base::Clock* clock;
  profile::Params wrapParams;
  std::function<base::Result<std::string>()> hostName;
  std::shared_ptr<playback::Manager> manager;
  std::unique_ptr<playback::Server> server;
  // Releases expired playback sessions every sweepInterval until Shutdown.
  std::chrono::nanoseconds sweepInterval = std::chrono::seconds(15);
  std::jthread sessionSweeper;
  std::shared_ptr<diagnostics::Store> developerDiagnostics;
  std::unique_ptr<servermode::Authority> remoteAuthority;
  std::unique_ptr<servermode::Controller> remote;
  // Finds FFmpeg and runs frame grabs and duration probes (30 s a run).
  std::shared_ptr<thumbnail::Extractor> thumbnailExtractor;
  std::function<base::Result<rootid::Identity>(const std::string& path)> rootIdentity;
  std::function<base::Result<std::vector<rootid::Volume>>()> mountedVolumes;
  std::function<base::Result<std::uint64_t>(const std::string& path)> workspaceFreeSpace;
  std::function<base::Status(const std::string& rootPath, const std::string& relativePath)> workspaceRemove;
  std::chrono::nanoseconds stableDelay = std::chrono::seconds(2);
  bool thumbnailAutomatic = true;
  std::string castTempDir;
  const std::shared_ptr<mediaWorkloadCoordinator> workload;

  // Guarded by mu, the main lock.
  base::Mutex mu ACQUIRED_BEFORE(taskMu, scopeMu);
  std::shared_ptr<catalogue::Catalogue> catalogue GUARDED_BY(mu);
  profile::MasterKey master GUARDED_BY(mu);
  secureblob::Key catalogueKey GUARDED_BY(mu);
  cryptofile::Key mediaKey GUARDED_BY(mu);  // also written by the ring load under vaultMu
  base::SecretArray<32> thumbnailCacheKey GUARDED_BY(mu);
  const std::unique_ptr<playbackSessionState> playbackSessions PT_GUARDED_BY(mu);
  std::uint64_t thumbnailFallbackBytes GUARDED_BY(mu) = 0;

  // The locks after mu.
  base::Mutex taskMu ACQUIRED_BEFORE(scopeMu);
  std::atomic<catalogue::Catalogue*> taskCatalogue{nullptr};

  base::Mutex sessionMu;
  base::SecretArray<32> unlockVerifier GUARDED_BY(sessionMu);

  base::SharedMutex scopeMu;
  LibraryScope currentScope GUARDED_BY(scopeMu);

  base::SharedMutex vaultMu;
  const std::unique_ptr<vaultKeyRingState> keyRing PT_GUARDED_BY(vaultMu);

  // The catalogue as the key-link write sees it: held across the write, so
  // lock() withdraws it, after any write in flight, before closing the
  // catalogue. A plain mutex: a reader-preferring lock would let a stream
  // of opens hold a lock off.
  base::Mutex catalogueHandleMu;
  std::shared_ptr<catalogue::Catalogue> catalogueHandle GUARDED_BY(catalogueHandleMu);

  base::Mutex unavailableReportMu;
  const std::unique_ptr<unavailableRootReports> unavailableReports PT_GUARDED_BY(unavailableReportMu);

  base::Mutex networkModeMu;
  const std::unique_ptr<networkModeState> networkMode PT_GUARDED_BY(networkModeMu);

  // The firewall's bus and the operational transitions (server_network.h).
  std::shared_ptr<serverNetworkState> serverNetwork;

  base::Mutex thumbnailMu;
  const std::unique_ptr<thumbnailState> thumbnails PT_GUARDED_BY(thumbnailMu);

  base::Mutex castTempMu;
  const std::unique_ptr<castTempState> castTemp PT_GUARDED_BY(castTempMu);

  // One reader/replacement lease per asset; its own locks are leaves.
  const std::shared_ptr<mediaLeaseCoordinator> mediaLeases;

  // The search's opened rows, kept for the next search over the same
  // catalogue content in the same scope. Taken last: no other lock is
  // taken while it is held, and it is never held across a catalogue read.
  base::Mutex searchRowsMu;
  std::shared_ptr<searchRows> keptSearchRows GUARDED_BY(searchRowsMu);
  std::uint64_t searchRowsReads GUARDED_BY(searchRowsMu) = 0;  // how often rows were read afresh
  // The playlist records as last read, for the next listing over the same
  // catalogue content; dropped, wiped, with the search's rows. A leaf lock
  // like searchRowsMu.
  base::Mutex playlistsMu;
  std::shared_ptr<keptPlaylistRecords> keptPlaylists GUARDED_BY(playlistsMu);
  // The smart collections' views in the same way (smart_collections.cpp).
  std::shared_ptr<keptSmartCollectionViews> keptSmartCollections GUARDED_BY(playlistsMu);

  // Atomics, read and written without a lock.
  std::atomic<std::uint64_t> securityEpoch{0};
  std::atomic<bool> catalogueOpen{false};
  std::atomic<bool> sessionLocked{false};

  // The thumbnail worker, last of all: it uses every field above, so it is
  // joined before any of them goes.
  std::jthread thumbnailWorker GUARDED_BY(thumbnailMu);
};

}  // namespace zelvane::library
