/*
 * Builds a Service on a data folder and adapts it for the server-mode controller. New starts the
 * playback server, opens the diagnostics store, fills the function fields and then creates the
 * controller, which calls back through serviceAuthority with the library scope taken from each
 * request's context. The security epoch ties remote requests to a session, and the atomic lock
 * flags let State and SessionUnlocked answer without waiting behind a long run that holds the main
 * lock. The order of the steps in New and in the destructor matters, because background threads
 * and callbacks hold plain pointers to the Service.
 */
#include "library/service.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "cryptofile/envelope.h"
#include "diagnostics/store.h"
#include "discovery/dnssd.h"
#include "library/cast_temp.h"
#include "library/keyring.h"
#include "library/leases.h"
#include "library/network_mode.h"
#include "library/playback_sessions.h"
#include "library/protected_media_batch.h"
#include "library/recovery.h"
#include "library/remote_pipe.h"
#include "library/remote_visibility.h"
#include "library/roots_availability.h"
#include "library/server_network.h"
#include "library/thumbnail_cache_state.h"
#include "library/thumbnails.h"
#include "thumbnail/errors.h"
#include "thumbnail/extractor.h"
#include "library/workload.h"
#include "localisation/localisation.h"
#include "platform/confine.h"
#include "playback/manager.h"
#include "playback/server.h"
#include "provider/provider.h"
#include "rootid/rootid.h"
#include "servermode/build_info.h"
#include "servermode/connectivity.h"
#include "servermode/controller.h"
#include "servermode/friendly_name.h"
#include "servermode/host.h"
#include "servermode/media_check.h"
#include "servermode/subtitles.h"
#include "storage/storage.h"
#include "workspace/free_space.h"
#include "workspace/launch.h"

namespace zelvane::library {

// Writes the keys in a fixed order, since ordered_json keeps the order of insertion. The scope key
// is left out when the scope is empty, as it is for a locked session, so a reader must accept its
// absence.
void to_json(nlohmann::ordered_json& j, const State& s) {
  j = nlohmann::ordered_json::object();
  j["hasProfile"] = s.hasProfile;
  j["unlocked"] = s.unlocked;
  j["version"] = s.version;
  j["milestone"] = s.milestone;
  if (!s.scope.empty()) j["scope"] = s.scope;
}

// The inner braces form a key and value pair, so the result is an object with one key and not an
// array.
void to_json(nlohmann::ordered_json& j, const CustomPlaybackSettings& s) {
  j = nlohmann::ordered_json{{"automaticallyUseCustomPlayback", s.automaticallyUseCustomPlayback}};
}

void to_json(nlohmann::ordered_json& j, const AutomaticLockSettings& s) {
  j = nlohmann::ordered_json{{"minutes", s.minutes}};
}

namespace {

// A development or test build is recognised by where it runs from: a test
// or benchmark executable of the build, or any program inside a CMake build
// tree (a folder above it holds CMakeCache.txt).
bool packagedProcess() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. When the
  // link cannot be read the process counts as not packaged.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string exe(buf, static_cast<std::size_t>(n));
  std::string name = base::SimpleLower(base::BaseName(exe));
  // The name was put in lower case first, so the case of the file name does not matter.
  // "server_network_test" ends in "_test" and gives false. The length test must come first: for a
  // two-letter name the subtraction from size would wrap round.
  for (std::string_view suffix : {"_test", "_bench", "_fuzz"}) {
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return false;
    }
  }
  // Walks from the program's own folder towards the root, which itself is not looked at. For a
  // program in /opt/app/bin the folders tried are /opt/app/bin, /opt/app and /opt.
  for (std::string dir = base::DirName(exe); dir != "/" && !dir.empty(); dir = base::DirName(dir)) {
    struct stat st;
    if (::stat(base::JoinPath(dir, "CMakeCache.txt").c_str(), &st) == 0) return false;
  }
  return true;
}

// Turns the playback server's fields into the store's own type. Each value is a variant, and visit
// builds a diagnostics value from whichever alternative it holds, so a new alternative there must
// be convertible here or this stops compiling.
diagnostics::Fields fromPlayback(const playback::Fields& fields) {
  diagnostics::Fields out;
  for (const auto& field : fields) {
    std::visit([&](const auto& x) { out.emplace(field.first, diagnostics::Value(x)); }, field.second);
  }
  return out;
}

// The scope slot of a request's context, or the refusal when it is empty.
#define ZV_SCOPE_OR_REFUSE(name)                                     \
  auto name = servermode::LibraryScopeFromContext(ctx);              \
  if (!name) return servermode::ErrRefused

}  // namespace

// The Service as the server-mode controller's authority: thin calls into
// the Service. The request's scope is read from the context's slot once per
// call and passed on; a call whose context carries none is refused, never
// read as the Full scope.
class serviceAuthority final : public servermode::Authority,
                               public servermode::RemoteMediaCheckAuthority,
                               public servermode::ScopedPasswordAuthority,
                               public servermode::ActiveLibraryScopeAuthority,
                               public servermode::LogicalFolderAuthority,
                               public servermode::PlaylistAuthority,
                               public servermode::RatingAuthority,
                               public servermode::ThumbnailFrameAuthority,
                               public servermode::ThumbnailRegenerationAuthority,
                               public servermode::ImageAuthority,
                               public servermode::SavedMomentsAuthority,
                               public servermode::PlaybackHistoryAuthority,
                               public servermode::CompatibilityAuthority,
                               public servermode::FinalisedCompatibilityAuthority,
                               public servermode::CompatibilityInspectionAuthority,
                               public servermode::CompatibleReplayStorage,
                               public servermode::SubtitleAuthority,
                               public servermode::VaultAuthority {
public:
  // Keeps a reference and no state of its own, so what it answers follows the Service at the
  // moment of the call.
  explicit serviceAuthority(Service& s) : s_(s) {}
  // The vault calls do not read the scope slot. They pass the request and the epoch on, so a
  // context without a scope is not refused here, unlike in the library calls below.
  base::Result<servermode::VaultMergeSummary> AuthenticateVaultOffer(const base::Context& ctx,
                                                                     const servermode::VaultAuthenticateRequest& r,
                                                                     base::ByteView password,
                                                                     std::uint64_t epoch) override {
    return s_.AuthenticateVaultOffer(ctx, r, password, epoch);
  }
  base::Result<servermode::VaultBindResponse> BindVaultOffer(const base::Context& ctx,
                                                             const servermode::VaultBindRequest& r,
                                                             std::uint64_t epoch) override {
    return s_.BindVaultOffer(ctx, r, epoch);
  }
  base::Result<servermode::VaultCeremonyStatus> ConfirmVaultCompletion(const base::Context& ctx,
                                                                       const servermode::VaultCompleteRequest& r,
                                                                       std::uint64_t epoch) override {
    return s_.ConfirmVaultCompletion(ctx, r, epoch);
  }
  base::Result<servermode::VaultCeremonyStatus> ConfirmVaultJoiner(const base::Context& ctx,
                                                                   const servermode::VaultConfirmRequest& r,
                                                                   std::uint64_t epoch) override {
    return s_.ConfirmVaultJoiner(ctx, r, epoch);
  }
  base::Result<servermode::VaultMergeResponse> MergeVaultOffer(const base::Context& ctx,
                                                               const servermode::VaultMergeRequest& r,
                                                               std::uint64_t epoch) override {
    return s_.MergeVaultOffer(ctx, r, epoch);
  }
  base::Result<servermode::VaultOfferPublic> PublicVaultOffer(const base::Context& ctx,
                                                              std::uint64_t epoch) override {
    return s_.PublicVaultOffer(ctx, epoch);
  }
  base::Result<servermode::VaultCeremonyStatus> VaultCeremonyStatus(const base::Context& ctx,
                                                                    const servermode::VaultStatusRequest& r,
                                                                    std::uint64_t epoch) override {
    return s_.VaultCeremonyStatus(ctx, r, epoch);
  }
  bool IsUnlocked(std::uint64_t epoch) override { return s_.IsUnlocked(epoch); }
  base::Result<servermode::MediaSource> OpenRemoteMedia(const base::Context& ctx, std::string_view id,
                                                        std::uint64_t epoch) override {
    // The macro returns ErrRefused from this method when the slot is empty, so the scope can be
    // dereferenced after it without another test. The same holds wherever it is used below.
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.OpenRemoteMedia(ctx, id, epoch, *scope);
  }
  // OpenRemoteMedia's checks in its order, opening nothing: the epoch and
  // scope, the entry and its type, the remote visibility, the asset's state
  // and, for a Secure Mode item, the desktop's own scope. Two indexed reads
  // under mu; the visibility policy is cached.
  base::Status CheckRemoteMedia(const base::Context& ctx, std::string_view id, std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    // Tested before the lock is taken, so a request from an ended session fails without waiting
    // for mu. Epoch 0 is refused outright, and a scope must be exactly Full or Family; an unknown
    // value is not treated as either.
    if (epoch == 0 || epoch != s_.securityEpoch.load() || (*scope != kScopeFull && *scope != kScopeFamily)) {
      return servermode::ErrRefused;
    }
    // Held to the end of the method, because the catalogue pointer and the helpers named Locked
    // are used under it.
    base::MutexLock held(s_.mu);
    // The epoch is compared a second time because the session can end while this waits for mu. A
    // request with epoch 5 may pass the first test and find the epoch at 6 here. A null catalogue
    // means that no library is open.
    if (!s_.catalogue || epoch != s_.securityEpoch.load()) return servermode::ErrRefused;
    auto entry = s_.catalogue->GetIndexedMedia(ctx, std::string(id));
    // A missing entry, an entry of a type that cannot be played and an invisible one give the same
    // ErrRefused, so the answer does not tell the caller which it was.
    if (!entry.ok() || !remotePlayable(entry->Private.Facts.MIMEType)) return servermode::ErrRefused;
    if (!s_.remoteEntryVisibleLocked(ctx, *entry, *scope).ok()) return servermode::ErrRefused;
    // An unprotected entry has no protected asset behind it, so the asset checks below do not
    // apply and the answer is already complete.
    if (entry->Private.Kind == catalogue::kMediaIndexUnprotected) return base::Ok();
    auto asset = s_.catalogue->GetAsset(ctx, entry->Private.AssetID);
    // A failed lookup is refused like an asset that is missing, restored or hidden.
    if (!asset.ok() || asset->State == catalogue::kAssetMissing || asset->State == catalogue::kAssetRestored ||
        asset->State == catalogue::kAssetHidden) {
      return servermode::ErrRefused;
    }
    // For a "fast" asset the visibility helper is not called and the check ends with success. Any
    // other mode also has to pass the desktop session's own visibility rule.
    if (asset->Private.ProtectionMode != "fast" && !s_.requireVisibleLocked(ctx, asset->ID).ok()) {
      return servermode::ErrRefused;
    }
    return base::Ok();
  }
  void RecordRemoteDiagnostic(const std::string& category, const std::string& name,
                              const diagnostics::Fields& fields) override {
    s_.RecordRemoteDiagnostic(category, name, fields);
  }
  base::Result<servermode::CataloguePage> RemoteCatalogue(const base::Context& ctx, std::string_view query,
                                                          std::int64_t offset, std::int64_t limit,
                                                          std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.RemoteCatalogue(ctx, query, offset, limit, epoch, *scope);
  }
  base::Result<servermode::RemoteMedia> RemoteMedia(const base::Context& ctx, std::string_view id,
                                                    std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.RemoteMedia(ctx, id, epoch, *scope);
  }
  // The plain thumbnail is frame 0. The scope is read in RemoteThumbnailFrame, which refuses an
  // empty slot, so no check is needed here.
  base::Result<servermode::ThumbnailSource> RemoteThumbnail(const base::Context& ctx, std::string_view id,
                                                            std::uint64_t epoch) override {
    return RemoteThumbnailFrame(ctx, id, 0, epoch);
  }
  std::uint64_t SecurityEpoch() override { return s_.SecurityEpoch(); }
  // Checks a password against the given epoch and reads no scope from the context.
  base::Status VerifyPassword(const base::Context& ctx, base::ByteView password, std::uint64_t epoch) override {
    return s_.VerifyPassword(ctx, password, epoch);
  }
  // Here the scope is the result and not an input: the password decides which one the caller gets,
  // so the context's slot is not read.
  base::Result<servermode::LibraryScope> AuthenticateLibraryScope(const base::Context& ctx, base::ByteView password,
                                                                  std::uint64_t epoch) override {
    return s_.AuthenticateLibraryScope(ctx, password, epoch);
  }
  // The scope of the desktop's session, which may differ from the scope a remote request carries
  // in its context.
  servermode::LibraryScope ActiveLibraryScope() override { return s_.ActiveLibraryScope(); }
  base::Result<servermode::LogicalFolderTree> RemoteLogicalFolders(const base::Context& ctx,
                                                                   std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.RemoteLogicalFolders(ctx, epoch, *scope);
  }
  base::Result<servermode::RemotePlaylistCollection> RemotePlaylists(const base::Context& ctx,
                                                                     std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.RemotePlaylists(ctx, epoch, *scope);
  }
  // The changes take the scope by the same route as the reads and pass it on, so the Service can
  // judge the write by the request's scope and not by the desktop's.
  base::Result<servermode::RemoteMedia> UpdateRemoteRating(const base::Context& ctx, std::string_view id,
                                                           std::uint8_t rating, std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.UpdateRemoteRating(ctx, id, rating, epoch, *scope);
  }
  base::Result<servermode::ThumbnailSource> RemoteThumbnailFrame(const base::Context& ctx, std::string_view id,
                                                                 int frame, std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.RemoteThumbnailFrame(ctx, id, frame, epoch, *scope);
  }
  base::Status QueueRemoteThumbnailRegeneration(const base::Context& ctx, std::string_view id,
                                                std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.QueueRemoteThumbnailRegeneration(ctx, id, epoch, *scope);
  }
  base::Result<servermode::MediaSource> OpenRemoteImage(const base::Context& ctx, std::string_view id,
                                                        std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.OpenRemoteImage(ctx, id, epoch, *scope);
  }
  base::Result<servermode::RemoteMediaMarker> AddRemoteMediaMarker(const base::Context& ctx, std::string_view id,
                                                                   std::uint64_t positionMS, const std::string& name,
                                                                   std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.AddRemoteMediaMarker(ctx, id, positionMS, name, epoch, *scope);
  }
  base::Result<servermode::RemoteMediaSkipScene> AddRemoteMediaSkipScene(const base::Context& ctx,
                                                                         std::string_view id, std::uint64_t startMS,
                                                                         std::uint64_t endMS, const std::string& name,
                                                                         std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.AddRemoteMediaSkipScene(ctx, id, startMS, endMS, name, epoch, *scope);
  }
  base::Status DeleteRemoteMediaMarker(const base::Context& ctx, std::string_view id, std::string_view markerID,
                                       std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.DeleteRemoteMediaMarker(ctx, id, markerID, epoch, *scope);
  }
  base::Status DeleteRemoteMediaSkipScene(const base::Context& ctx, std::string_view id, std::string_view sceneID,
                                          std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.DeleteRemoteMediaSkipScene(ctx, id, sceneID, epoch, *scope);
  }
  base::Status DeleteRemotePlaybackSession(const base::Context& ctx, std::string_view id,
                                           std::string_view sessionID, std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.DeleteRemotePlaybackSession(ctx, id, sessionID, epoch, *scope);
  }
  base::Result<servermode::RemoteSavedMoments> RemoteSavedMoments(const base::Context& ctx, std::string_view id,
                                                                  std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.RemoteSavedMoments(ctx, id, epoch, *scope);
  }
  base::Result<servermode::RemoteMediaMarker> RenameRemoteMediaMarker(const base::Context& ctx, std::string_view id,
                                                                      std::string_view markerID,
                                                                      const std::string& name,
                                                                      std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.RenameRemoteMediaMarker(ctx, id, markerID, name, epoch, *scope);
  }
  base::Result<servermode::RemoteSavedPlaybackSession> RenameRemotePlaybackSession(const base::Context& ctx,
                                                                                   std::string_view id,
                                                                                   std::string_view sessionID,
                                                                                   const std::string& name,
                                                                                   std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.RenameRemotePlaybackSession(ctx, id, sessionID, name, epoch, *scope);
  }
  base::Result<servermode::RemoteSavedPlaybackSession> SaveRemotePlaybackSession(
      const base::Context& ctx, std::string_view id, const servermode::RemoteSavePlaybackSessionRequest& request,
      std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.SaveRemotePlaybackSession(ctx, id, request, epoch, *scope);
  }
  base::Result<servermode::RemoteMediaSkipScene> UpdateRemoteMediaSkipScene(
      const base::Context& ctx, std::string_view id, std::string_view sceneID, std::uint64_t startMS,
      std::uint64_t endMS, const std::string& name, bool enabled, std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.UpdateRemoteMediaSkipScene(ctx, id, sceneID, startMS, endMS, name, enabled, epoch, *scope);
  }
  base::Result<servermode::RemotePlaybackCheckpoint> BeginRemotePlaybackHistory(const base::Context& ctx,
                                                                                std::string_view id,
                                                                                bool startFromBeginning,
                                                                                std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.BeginRemotePlaybackHistory(ctx, id, startFromBeginning, epoch, *scope);
  }
  // CheckpointResult carries two parts and is not a base::Result, so the macro's bare error does
  // not fit. The same refusal is written out here with an empty first part.
  servermode::CheckpointResult CheckpointRemotePlayback(const base::Context& ctx, std::string_view id,
                                                        const servermode::RemotePlaybackUpdate& update,
                                                        std::uint64_t epoch) override {
    auto scope = servermode::LibraryScopeFromContext(ctx);
    if (!scope) return {{}, servermode::ErrRefused};
    return s_.CheckpointRemotePlayback(ctx, id, update, epoch, *scope);
  }
  base::Result<servermode::CompatibleMediaSource> OpenRemoteCompatibleMedia(const base::Context& ctx,
                                                                            std::string_view id, std::uint64_t epoch,
                                                                            const mediacompat::Plan& plan) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.OpenRemoteCompatibleMedia(ctx, id, epoch, plan, *scope);
  }
  base::Result<servermode::CompatibleMediaSource> PrepareRemoteCompatibleMedia(
      const base::Context& ctx, std::string_view id, std::uint64_t epoch, const mediacompat::Plan& plan) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.PrepareRemoteCompatibleMedia(ctx, id, epoch, plan, *scope);
  }
  base::Result<mediacompat::SourceProfile> InspectRemoteMedia(const base::Context& ctx, std::string_view id,
                                                              std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.InspectRemoteMedia(ctx, id, epoch, *scope);
  }
  // Takes neither context nor epoch, so there is no request whose scope could be read.
  std::string CompatibleReplayDirectory() override { return s_.CompatibleReplayDirectory(); }
  base::Result<std::vector<servermode::RemoteSubtitleTrack>> RemoteSubtitleTracks(const base::Context& ctx,
                                                                                  std::string_view id,
                                                                                  std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.RemoteSubtitleTracks(ctx, id, epoch, *scope);
  }
  base::Result<servermode::SubtitleSource> OpenRemoteSubtitle(const base::Context& ctx, std::string_view id,
                                                              std::string_view subtitleID,
                                                              std::uint64_t epoch) override {
    ZV_SCOPE_OR_REFUSE(scope);
    return s_.OpenRemoteSubtitle(ctx, id, subtitleID, epoch, *scope);
  }

private:
  // The Service owns this object through remoteAuthority, so the reference stays valid for as long
  // as the Service exists.
  Service& s_;
};

#undef ZV_SCOPE_OR_REFUSE

// Members are initialised in the order the class declares them, not in the order of this list. The
// paths are built from baseDir, so baseDir has to stay declared before them. A null clock means
// the system clock. With an empty cacheDir the cast folder lies in the data folder; with cacheDir
// /c it is /c/cast-representations. The steps that can fail are left to New, which can return an
// error.
Service::Service(std::string dataDir, const ServiceOptions& options)
    : thumbnailCacheProbe(std::make_unique<thumbnailCacheProbeState>()),
      remoteVisibility(std::make_unique<remoteVisibilityCache>()),
      remoteConversions(std::make_unique<remoteConversionTasks>()),
      baseDir(std::move(dataDir)),
      profilePath(base::JoinPath(baseDir, "profile.zlv")),
      familyPath(base::JoinPath(baseDir, "family.zlv")),
      clock(options.clock ? options.clock : &base::SystemClock()),
      wrapParams(options.wrapParams),
      hostName(options.hostName),
      castTempDir(base::JoinPath(options.cacheDir.empty() ? baseDir : options.cacheDir, "cast-representations")),
      workload(mediaWorkloadCoordinator::create()),
      playbackSessions(std::make_unique<playbackSessionState>()),
      keyRing(std::make_unique<vaultKeyRingState>()),
      unavailableReports(std::make_unique<unavailableRootReports>()),
      networkMode(std::make_unique<networkModeState>()),
      thumbnails(std::make_unique<thumbnailState>()),
      castTemp(std::make_unique<castTempState>()),
      mediaLeases(std::make_shared<mediaLeaseCoordinator>()) {
  // The recovery code reaches the two operations below through these function fields. Both capture
  // this, so they must not be called once the Service is gone.
  recovery = std::make_unique<recoveryPlaces>();
  recovery->reconnectMovedProtectedMedia = [this](const base::Context& ctx, std::string_view assetID,
                                                  std::string_view candidatePath, const RecoveryProgressFunc& progress,
                                                  bool singleItem) {
    return recoveryWork::reconnect(*this, ctx, assetID, candidatePath, progress, singleItem);
  };
  recovery->adoptDiscoveredProtectedMedia = [this](const base::Context& ctx, std::string_view assetID,
                                                   std::string_view candidatePath, const RecoveryProgressFunc& progress,
                                                   bool singleItem) {
    return recoveryWork::adopt(*this, ctx, assetID, candidatePath, progress, singleItem);
  };
}

// Stops the background work while every field is still alive, since members are destroyed only
// after this body has run. It must also work on a Service that New gave up on halfway.
Service::~Service() {
  remoteConversions->stopAll();
  // The thread is not joinable when New returned before its last step, which is where it is
  // started. Otherwise it is asked to stop first, so that the join does not wait for a loop that
  // goes on.
  if (castSweeper.joinable()) {
    castSweeper.request_stop();
    castSweeper.join();
  }
  // These tasks work on the Service's fields, so each group has to be finished before the fields
  // go.
  joinExternalObservers();
  joinAdoptionThumbnailTasks();
  joinThumbnailWorker();
  joinThumbnailCacheProbe();
  // The sweeper uses fields declared after it; stop it before any goes.
  if (sessionSweeper.joinable()) {
    sessionSweeper.request_stop();
    sessionSweeper.join();
  }
}

// Returns a working Service or the first error that stops it. The early returns leave the tidying
// to the destructor, helped by an explicit Close or Shutdown once servers exist. The sequence is
// deliberate: a step may use what the steps before it created.
base::Result<std::unique_ptr<Service>> New(const std::string& dataDir, const ServiceOptions& options) {
  if (dataDir.empty()) {
    return localisation::Identify(base::NewError("library: application data path is empty"),
                                  "errors.manage_media.library_application_data_path_is_empty");
  }
  // An absolute path keeps the data folder in place if the process later changes its working
  // directory.
  auto abs = base::Absolute(dataDir);
  if (!abs.ok()) {
    return localisation::Wrapf("errors.manage_media.library_application_data_path_w", "library: application data path: %w", abs.error());
  }
  // Mode 0700 gives access to the owner alone, because the folder holds the profile and the
  // diagnostics.
  if (base::Status made = base::MakeDirs(*abs, 0700); !made.ok()) {
    return localisation::Wrapf("errors.manage_media.library_create_application_data_w", "library: create application data: %w", made.error());
  }

  std::unique_ptr<Service> s(new Service(*abs, options));
  // The callbacks below capture this plain pointer and not s: s is moved to the caller on return,
  // while the object it points to keeps its address.
  Service* self = s.get();

  playback::ManagerOptions mo;
  mo.Clock = s->clock;
  // The epoch is read at each call, so the manager notices a change without being told of it.
  mo.Epoch = [self] { return self->securityEpoch.load(); };
  // The manager comes first because the server is built on it, and the two share its ownership.
  s->manager = std::make_shared<playback::Manager>(mo);
  s->server = std::make_unique<playback::Server>(s->manager);
  ZV_TRY(s->server->Start());

  diagnostics::Header header;
  header.ProductVersion = std::string(kProductVersion);
  header.BuildCommit = servermode::BuildCommit();
  header.CatalogueSchema = catalogue::kSchemaVersion;
  header.SecureFormat = cryptofile::kFormatVersion;
  header.FastPlanVersion = 1;  // the Fast Mode recovery plan format
  header.ToolkitVersion = options.toolkitVersion;
  header.WebView2Version = options.webViewVersion;
  // Decided once from where the program runs, so the journal's header can tell an installed
  // program from a build tree or a test.
  header.Packaged = packagedProcess();
  // The store takes a clock that is not const while the Service keeps a const pointer, hence the
  // cast. Both use the same clock, so a test clock given in the options also stamps the events.
  auto store = diagnostics::Open(base::JoinPath(s->baseDir, "developer-diagnostics"), header,
                                 const_cast<base::Clock*>(s->clock));
  // The playback server is already running at this point, so it is closed explicitly before the
  // error goes out.
  if (!store.ok()) {
    (void)s->server->Close(base::Context());
    return localisation::Wrapf("errors.manage_media.library_open_developer_diagnostics_w", "library: open developer diagnostics: %w", store.error());
  }
  // Shared ownership is what allows the notice below to hold a weak reference: it is registered
  // for the whole process and can be called after this Service has gone.
  s->developerDiagnostics = std::shared_ptr<diagnostics::Store>(std::move(*store));
  // The confinement layer says when this system makes it fall back to a
  // slower path; the notice outlives no store.
  platform::SetFallbackNotice([weak = std::weak_ptr<diagnostics::Store>(s->developerDiagnostics)](
                                  std::string_view event, std::string_view detail) {
    // The locked pointer keeps the store alive until Record returns, even if the Service is
    // destroyed meanwhile.
    if (auto store = weak.lock()) store->Record("Storage", std::string(event), {{"detail", std::string(detail)}});
  });
  // Set once the store exists, so that the playback server's events have somewhere to go. The
  // fields are converted to the store's type on the way.
  s->server->SetObserver([self](std::string_view category, std::string_view event, const playback::Fields& f) {
    self->diagnostic(std::string(category), std::string(event), fromPlayback(f));
  });

  // The calls that reach volumes, free space and workspace files are kept as function fields, so
  // another implementation can be put in place without touching the code that calls them.
  s->rootIdentity = [](const std::string& path) { return rootid::ForPath(path); };
  s->mountedVolumes = [] { return rootid::MountedVolumes(); };
  s->workspaceFreeSpace = [](const std::string& path) { return workspace::FreeSpace(path); };
  s->workspaceRemove = [](const std::string& rootPath, const std::string& rel) -> base::Status {
    // The storage is opened on the root for each removal and the path is given relative to it. If
    // the root cannot be opened its error is returned and nothing is removed.
    auto st = storage::NewLocalFileStorage(rootPath);
    if (!st.ok()) return st.error();
    return st->Remove(rel);
  };
  s->workspaceLauncher = std::make_shared<workspace::Launcher>();
  // The lambda holds its own share of the launcher, so a copy of this function stays usable even
  // after the Service has let go of the launcher.
  s->workspaceLaunch = [launcher = s->workspaceLauncher](const std::string& executable,
                                                         const std::vector<std::string>& files) {
    return launcher->LaunchExternal(executable, files);
  };
  // The opener is copied into the lambda because options is a reference to the caller's object,
  // which may be gone when a folder is revealed.
  s->workspaceReveal = [open = options.openFolder](const std::string& folder) {
    return workspace::Reveal(folder, open);
  };
  s->thumbnailExtractor = std::make_shared<thumbnail::Extractor>(std::chrono::seconds(30));
  // Zero or less means that the option was not set, and the probe keeps its own default.
  if (options.thumbnailCacheFreshFor > std::chrono::milliseconds(0)) {
    // freshFor is written under the mutex that guards the cache state, even though nobody else has
    // the Service yet.
    base::MutexLock held(s->thumbnailCacheStateMu);
    s->thumbnailCacheProbe->freshFor = options.thumbnailCacheFreshFor;
  }
  {
    auto hooks = std::make_shared<thumbnailGenerationHooks>();
    // The hooks hold the extractor weakly, so a task that still has the hooks does not keep the
    // extractor alive. Each call takes a strong pointer for its own duration.
    std::weak_ptr<thumbnail::Extractor> ex = s->thumbnailExtractor;
    hooks->generate = [ex](const base::Context& c, std::string_view url, std::uint64_t ms) {
      auto e = ex.lock();
      // When the extractor has gone, the caller gets the same error as for a missing dependency, a
      // case it has to handle anyway. The duration probe below answers in the same way.
      if (!e) return thumbnail::Extractor::Generated{{}, thumbnail::ErrDependencyNotDetected};
      return e->Generate(c, url, ms);
    };
    hooks->probeDuration = [ex](const base::Context& c, std::string_view url) -> base::Result<std::uint64_t> {
      auto e = ex.lock();
      if (!e) return thumbnail::ErrDependencyNotDetected;
      return e->ProbeDuration(c, url);
    };
    s->thumbnailHooks = std::move(hooks);
  }
  s->webViewVersion = options.webViewVersion;
  s->secureProvider = std::make_shared<provider::VLC>();
  // The epoch starts at 1 because 0 is refused as no epoch at all, as in CheckRemoteMedia. It is
  // set before the session sweeper and the controller exist, so neither sees the value before it.
  s->securityEpoch.store(1);
  s->startSessionSweeper();

  // Made before the controller, which receives a plain pointer to it. The authority therefore has
  // to live at least as long as the controller.
  s->remoteAuthority = std::make_unique<serviceAuthority>(*s);
  // A running server announces itself by DNS-SD and answers broadcast
  // discovery on the addresses it serves.
  servermode::ControllerOptions controllerOptions;
  // The server has a clock option of its own, separate from the one the Service and its
  // diagnostics use.
  controllerOptions.Clock = options.serverClock;
  controllerOptions.Advertise = discovery::AdvertiseHook();
  controllerOptions.BrowserTrustStore = servermode::NewNSSTrustStore(options.browserTrustHome);
  // As with the thumbnail cache, a value of zero keeps the controller's default window.
  if (options.serverConnectedWindow > std::chrono::milliseconds(0)) {
    controllerOptions.ConnectedWindow = options.serverConnectedWindow;
  }
  // The firewall members dereference both this and the controller without a null test, so the two
  // must exist before New hands out the Service.
  s->serverNetwork = std::make_shared<serverNetworkState>(options.firewallBusAddress);
  // The controller keeps its state file in the data folder, beside the profile.
  s->remote = servermode::NewController(s->remoteAuthority.get(), base::JoinPath(s->baseDir, servermode::kStateFileName),
                                        std::move(controllerOptions));

  // A function in the options takes the place of the environment variable, even when it returns
  // empty text. getenv gives null for an unset variable, which is turned into empty text here
  // because a string cannot be built from null.
  std::string cidr = options.zeroTierDemoCIDR ? options.zeroTierDemoCIDR() : [] {
    const char* v = std::getenv("ZELVANE_DEMO_ZEROTIER_CIDR");
    return std::string(v ? v : "");
  }();
  // Empty text means that no demo provider is wanted, and the controller keeps the providers it
  // has.
  if (!cidr.empty()) {
    auto provider = servermode::NewZeroTierDemoProvider(cidr);
    // A range the provider does not accept ends New with the provider's error and does not fall
    // back to running without it. From here on the failures go through Shutdown, since the
    // controller now exists.
    if (!provider.ok()) {
      (void)s->Shutdown(base::Context());
      return provider.error();
    }
    s->remote->SetConnectivityProviders({*provider});
  }

  // The folder must exist before its mode is set and its leftovers are counted.
  if (base::Status made = base::MakeDirs(s->castTempDir, 0700); !made.ok()) {
    (void)s->Shutdown(base::Context());
    return made.error();
  }
  // The folder is private whatever made it before.
  (void)::chmod(base::DirName(s->castTempDir).c_str(), 0700);
  (void)::chmod(s->castTempDir.c_str(), 0700);
  // Runs before the sweeper starts and before any cast of this Service, so what lies in the folder
  // now was left by an earlier run.
  CastCleanupResult cleaned = cleanupAbandonedCastTemp(s->castTempDir);
  // Earlier versions kept the folder among the application data: its
  // leftovers go, and so does the folder once empty.
  if (const std::string old = base::JoinPath(s->baseDir, "cast-representations"); old != s->castTempDir) {
    // The old place is looked at only when it differs from the current one. With an empty cacheDir
    // both are the same folder, which has just been cleaned and must stay.
    struct stat st;
    // lstat does not follow a symbolic link, so a link under the old name is left alone and just a
    // real folder is cleaned.
    if (::lstat(old.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      CastCleanupResult before = cleanupAbandonedCastTemp(old);
      // The event below reports both places together: 2 files removed from the new folder and 3
      // from the old one give 5.
      cleaned.removed += before.removed;
      // The first error is kept, so a failure in the current folder is not replaced by the result
      // of the old one.
      if (!cleaned.err) cleaned.err = before.err;
      (void)::rmdir(old.c_str());
    }
  }
  // Recorded before the error is tested, so a failed cleanup also leaves its trace in the journal.
  s->diagnostic("MediaConversion", "CrashCleanup",
                {{"removedCount", static_cast<std::int64_t>(cleaned.removed)}, {"successful", !cleaned.err}});
  if (cleaned.err) {
    (void)s->Shutdown(base::Context());
    return cleaned.err;
  }
  // The last step, after each return that can fail: the sweeper does not run while the leftovers
  // are being cleared, and a failed New does not have to stop it.
  s->startCastSweeper();
  return s;
}

// The Service's common way into the journal. Without a store the event is dropped silently, so
// callers need no test of their own.
void Service::diagnostic(const std::string& category, const std::string& name, const diagnostics::Fields& fields) {
  if (developerDiagnostics) developerDiagnostics->Record(category, name, fields);
}

// Asks the file system each time and does not read the file. Any failure of stat, not just a
// missing file, counts as no profile.
bool Service::profileExists() const {
  struct stat st;
  return ::stat(profilePath.c_str(), &st) == 0;
}

// Sets both flags without testing anything and takes the scope from the caller, so it is meant for
// the moment when the caller already knows that the session is open.
library::State Service::unlockedStateLocked(const LibraryScope& scope) {
  return library::State{true, true, std::string(kProductVersion), std::string(kMilestone), scope};
}

// Answers for the desktop in one of two ways: from the atomic flag and the profile file alone when
// the session is locked, or under mu when the catalogue has to be looked at. The locked answer has
// an empty scope.
library::State Service::State() {
  library::State st{false, false, std::string(kProductVersion), std::string(kMilestone), ""};
  // Read without mu, so a locked session is reported at once even while another thread holds the
  // lock.
  if (sessionLocked.load()) {
    st.hasProfile = profileExists();
    return st;
  }
  // A session lock can begin while this waits for the main lock, which a
  // long run may hold for minutes: wait in short tries and answer as locked
  // as soon as the session is.
  base::MutexLock held(mu, base::kDeferLock);
  // Each failed try looks at the flag again and then sleeps for 2 milliseconds. If a lock begins
  // while a long run holds mu, the caller hears of it after about one such pause and not at the
  // end of the run.
  while (!held.TryLock()) {
    if (sessionLocked.load()) {
      st.hasProfile = profileExists();
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  st.hasProfile = profileExists();
  // The flag is read once more because a session lock can begin between the last try and the
  // moment mu is taken. The catalogue pointer is read only here, where mu is held.
  if (catalogue != nullptr && !sessionLocked.load()) {
    st.unlocked = true;
    st.scope = sessionScope();
  }
  return st;
}

// Combines two atomics and takes no lock, so the scope checks of the network changes do not wait
// for mu. The answer describes the moment of the call, and the session may be locked right after
// it.
bool Service::SessionUnlocked() const { return catalogueOpen.load() && !sessionLocked.load(); }

// Without a store this gives a default status and not an error.
diagnostics::Status Service::DeveloperDiagnosticsStatus() {
  return developerDiagnostics ? developerDiagnostics->Status() : diagnostics::Status{};
}

base::Result<diagnostics::Status> Service::SetDeveloperDiagnosticsEnabled(bool on) {
  if (!developerDiagnostics) return diagnostics::Status{};
  // A failure to switch is returned at once. Otherwise the status is read back from the store, so
  // the caller sees the state it really has and not an echo of the argument.
  ZV_TRY(developerDiagnostics->SetEnabled(on));
  return developerDiagnostics->Status();
}

// The store does the filtering by category. Without a store the list is empty, which a caller
// cannot tell from a store with no matching events.
base::Result<std::vector<diagnostics::Event>> Service::ListDeveloperDiagnosticEvents(
    const base::Context& ctx, const std::vector<std::string>& categories) {
  if (!developerDiagnostics) return std::vector<diagnostics::Event>{};
  return developerDiagnostics->Events(ctx, categories);
}

base::Status Service::ClearDeveloperDiagnostics() {
  // With no store there is nothing to clear, and that counts as success.
  return developerDiagnostics ? developerDiagnostics->Clear() : base::Ok();
}

base::Status Service::ExportDeveloperDiagnostics(const std::string& destination) {
  // Without a store this succeeds and writes no file at the destination.
  if (!developerDiagnostics) return base::Ok();
  return developerDiagnostics->Export(destination);
}

// The way in for events from the user interface, which may name its own category. The list below
// limits that, so these events cannot appear under a category such as "Server" or "Network" that
// the library records itself.
void Service::RecordFrontendDiagnostic(const std::string& category, const std::string& name,
                                       const diagnostics::Fields& fields) {
  // Built once, on the first call, and not changed after that. A new category of the interface has
  // to be added here or its events are lost.
  static const std::set<std::string, std::less<>> allowed = {"Crash",    "Player",   "Library",
                                                             "Startup",  "Recovery", "Frontend",
                                                             "Security", "Playback", "Thumbnail"};
  // An unlisted category is dropped without an error. The comparison is exact, so "player" does
  // not pass for "Player".
  if (!allowed.contains(category)) return;
  diagnostic(category, name, fields);
}

}  // namespace zelvane::library
