// The application object: the one object the desktop window binds to the
// page. It builds the library at start-up, runs the lock screen's phases and
// the unlock flow, locks automatically (idle time, the desktop session's
// lock, suspend), holds the single media-operation slot and answers the
// page's calls through the dispatch.
//
// Locks, in order: securityMu before opMu, hostMu, authMu and startupMu; startupMu
// before authMu. authMu, activityMu, startupPlanMu and tasksMu are leaves.
// securityMu may be held when the library's main lock is taken, never the
// other way round; the finish step of an operation lets opMu go before it
// takes securityMu.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/background_host.h"
#include "app/eula.h"
#include "app/folder_browser.h"
#include "app/storage_monitor.h"
#include "app/window_host.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "library/folder_restore.h"
#include "library/lifecycle.h"
#include "library/server_mode.h"
#include "library/service.h"
#include "library/root_paths.h"
#include "library/scan_import.h"
#include "library/restore_progress.h"
#include "library/task_view.h"
#include "library/startup.h"
#include "library/update_reminder.h"
#include "localisation/localisation.h"

namespace zelvane::hostservice {
class Manager;
}

namespace zelvane::platform {
class SessionWatch;
struct SessionEvent;
}  // namespace zelvane::platform

namespace zelvane::app {

inline const base::Error ErrStillStarting =
    localisation::Identify(base::NewError("Zelvane is still starting"), "errors.other.zelvane_is_still_starting");
inline const base::Error ErrOperationBusy =
    localisation::Identify(base::NewError("another media operation is already running"),
                           "errors.other.another_media_operation_is_already_running");
extern const base::Error ErrNoPausableOperation;
inline const base::Error ErrStartupTimingInvalid = base::NewError("startup timing is invalid");

// Phase texts and the messages of the lock screen.
inline constexpr std::string_view kPhaseLocked = "locked";
inline constexpr std::string_view kPhaseAuthenticating = "authenticating";
inline constexpr std::string_view kPhaseOpening = "opening";
inline constexpr std::string_view kPhaseUnlocked = "unlocked";

inline constexpr std::string_view kMsgStartupFailed = "Private library startup failed. Try again.";
inline constexpr std::string_view kMsgStartupNotReady = "Private library startup is not ready. Try again.";
inline constexpr std::string_view kMsgCreateFailed = "The private library could not be created.";
inline constexpr std::string_view kMsgPasswordRefused = "The password was not accepted.";
inline constexpr std::string_view kMsgRecoveryRefused = "The recovery file was not accepted.";
inline constexpr std::string_view kMsgOpeningFailed = "The library could not finish opening. Try again.";
inline constexpr std::string_view kMsgLockedWhileOpening = "The library was locked while opening.";

// Lock reasons, as the "security-lock" event carries them.
inline constexpr std::string_view kReasonBossKey = "BossKey";
inline constexpr std::string_view kReasonInactivity = "Inactivity";
inline constexpr std::string_view kReasonSuspend = "WindowsSuspend";
inline constexpr std::string_view kReasonSessionLock = "WindowsSessionLock";

struct AuthenticationState {
  std::string phase;
  bool hasProfile = false;
  std::string version;
  std::string milestone;
  std::string error;     // left out when empty
  std::string progress;  // left out when empty
  std::string scope;     // left out when empty
  bool operator==(const AuthenticationState&) const = default;
};
// "phase", "hasProfile", "version", "milestone", then "error", "progress",
// "scope" when not empty.
void to_json(nlohmann::ordered_json& j, const AuthenticationState& s);

struct RuntimeIdentity {
  std::string version;
  std::string buildCommit;
  std::string runtimeMode;
};
void to_json(nlohmann::ordered_json& j, const RuntimeIdentity& r);

// The idle clock: time that keeps running while the machine sleeps.
using IdleClock = std::function<std::chrono::nanoseconds()>;
// CLOCK_BOOTTIME.
std::chrono::nanoseconds BootTimeNow();

// Starts the desktop session's lock watcher; the callback gets each change.
// None: no watcher.
using SessionWatchFactory = std::function<std::unique_ptr<platform::SessionWatch>(
    const base::Context& ctx, std::function<void(const platform::SessionEvent&)> onEvent,
    std::function<void()> onSleep)>;
// The diagnostics export's suggested file name at a local time.
std::string DiagnosticsExportName(base::WallTime now);
// The folders the library would plan for one selected folder: the storage
// root it lies in, when it lies in one.
base::Result<std::vector<std::string>> prepareFolderSelection(library::Service& svc, const base::Context& ctx,
                                                              const std::string& folder);

// The watcher of the session on the system bus's logind.
std::unique_ptr<platform::SessionWatch> logindSessionWatch(
    const base::Context& ctx, std::function<void(const platform::SessionEvent&)> onEvent,
    std::function<void()> onSleep);

struct AppOptions {
  // The application data folder; empty: ApplicationDataFolder().
  std::string dataDir;
  library::ServiceOptions service;
  // Wall and steady readings for timings; the system clock when null.
  const base::Clock* clock = nullptr;
  IdleClock idleClock;  // BootTimeNow when empty
  std::chrono::nanoseconds idleTick = std::chrono::seconds(10);
  // One minute of the automatic lock's idle time; the test switch
  // shortens it.
  std::chrono::nanoseconds idleMinute = std::chrono::minutes(1);
  // The logind watcher on the system bus when empty; tests pass their own.
  SessionWatchFactory sessionWatch;
  bool watchSession = true;
  // The start-up status of the background service (it asks the system
  // bus's systemd); tests that build an App turn it off.
  bool warmUpHostService = true;
  // Tests: the background host in place of the host Manager (none when it
  // answers null).
  std::function<std::shared_ptr<BackgroundHost>(const std::string& dataDir)> backgroundHost;
  // The licence-agreement check; the pass-through stand-in when null.
  std::shared_ptr<EulaGate> eula;
  // The window's placement: applied on page ready, saved on shutdown.
  std::function<void(const base::Context&)> domReady;
  std::function<void()> saveWindowPlacement;
  // The storage monitor's library calls, watch and wait; the real ones
  // where a hook is empty.
  StorageMonitorHooks storageMonitor;
  // The test switch: runs once the Service is made, before any page calls
  // it (the sources discovery goes through, say).
  std::function<void(library::Service&)> serviceMade;
  // Tests: runs after the opening steps of an unlock, before the check for
  // a lock that arrived meanwhile.
  std::function<void()> afterOpening;
  // Tests: the folder restore the restore queue and RestoreFolder run in
  // place of the library's.
  std::function<library::FolderRestoreOutcome(const base::Context&, const std::string& rootID,
                                              const library::RestoreProgressFunc&)>
      restoreFolderRun;
};

class App final : public WindowCallbacks {
public:
  App(WindowHost& host, AppOptions options = {});
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- The window's callbacks ----
  void startup(base::Context ctx) override;
  void domReady(base::Context ctx) override;
  void shutdown(base::Context ctx) override;
  void suspend() override { windowsSuspend(); }
  std::string invokeLocalisedAction(std::string& requestText) override;
  // The page's direct calls: no gate, plain errors.
  base::Error openHelpGuide(const std::string& name) override;
  base::Error openSupportEmail() override;

  // ---- Licence agreement (no gate) ----
  EULAState GetEULAState() { return eula->GetEULAState(); }
  base::Result<EULAState> AcceptEULA() { return eula->AcceptEULA(); }
  // Quits through the window's normal close once the runtime is up.
  void DeclineEULA();

  // ---- Native dialogs and the folder browser ----
  base::Result<std::string> ChooseMediaFolder();
  base::Result<std::string> ChooseWorkspaceFolder();
  base::Result<library::ThumbnailCacheStatus> ChooseThumbnailCacheLocation(bool moveExisting);
  // Gated: the chosen FFmpeg goes to the library, which answers the status
  // on every path; a cancelled dialog answers the current status.
  library::ThumbnailProviderOutcome ChooseThumbnailProvider();
  // Gated: the folder or drive to look in for a moved encrypted library.
  base::Result<std::string> ChooseMovedProtectedMediaLocation();
  base::Result<std::string> ChooseExternalPlayer();
  base::Result<std::string> ChooseRecoveryDestination();
  base::Result<std::string> ChooseRecoveryFile();
  base::Result<std::vector<FolderTreeNode>> ListFolderTree(const std::string& path);  // gated
  // No gate: it also checks drops on the lock screen.
  FolderSelectionValidation ValidateFolderSelection(const std::vector<std::string>& paths);

  // ---- Shared Vault exchange files ----
  // Asks where to write a file the library made and creates it new (mode
  // 0600, never over an existing file; nothing is left when a write
  // fails). An empty path when the user cancelled.
  base::Result<std::string> saveVaultExchange(std::string_view title, std::string_view defaultName,
                                              std::string_view filterName, std::string_view pattern,
                                              base::ByteView bytes);
  // Asks which file to read next and reads it whole (1 to 163,840 bytes of
  // a regular file, else the invalid-argument error). No bytes when the
  // user cancelled.
  base::Result<base::SecretBuffer> openVaultExchange(std::string_view title, std::string_view filterName,
                                                     std::string_view pattern);

  // ---- Server mode from the desktop (server_mode_ops.cpp) ----
  // Both hold hostMu, so they never overlap a host operation, and both are
  // refused while the background host owns the server.
  library::ServerModeAnswer StartServerMode(std::int64_t port) EXCLUDES(hostMu);
  library::ServerModeAnswer StopServerMode() EXCLUDES(hostMu);
  // Whether the background host owns server mode (its service runs), with
  // the status read to decide it (3 s, on its own context). Asked anew on
  // every call.
  struct HostRoute {
    bool active = false;
    hostservice::Status status;
  };
  HostRoute activeBackgroundHost();

  // ---- The background service (background_service_ops.cpp) ----
  // Each answers the host's status; the default one with a gate's refusal
  // or without a background host.
  OperationResult GetBackgroundServiceStatus();
  OperationResult InstallBackgroundService() EXCLUDES(hostMu);
  OperationResult UpdateBackgroundService() EXCLUDES(hostMu);
  OperationResult SetBackgroundServiceMode(const std::string& mode) EXCLUDES(hostMu);
  OperationResult RemoveBackgroundService() EXCLUDES(hostMu);

  // ---- Settings and diagnostics (gated) ----
  base::Result<std::string> ExportDeveloperDiagnostics();
  base::Status RecordServerSetupEvent(const std::string& event, const std::string& state,
                                      const std::string& errorCategory);
  base::Status OpenDeveloperDiagnosticsFolder();
  base::Result<library::FolderView> RebindManagedFolder(const std::string& rootID);

  // ---- Start-up and state (no gate unless said) ----
  AuthenticationState RetryStartup();
  AuthenticationState GetAuthenticationState();
  base::Result<library::State> GetState();  // the start-up gate
  RuntimeIdentity GetRuntimeIdentity();

  // ---- Credentials ----
  base::Result<library::State> CreateProfile(std::string_view password, const std::string& recoveryPath);
  base::Result<library::State> Unlock(std::string_view password);
  base::Result<library::State> Recover(const std::string& recoveryPath);
  base::Status ChangePassword(std::string_view currentPassword, std::string_view newPassword);
  base::Status NotifyStartupInteractive(std::int64_t submitToInteractiveMs, std::int64_t processLaunchToInteractiveMs);

  // ---- Locking ----
  base::Status Lock();
  base::Status BossKey();
  base::Status RecordUserActivity();
  base::Result<library::AutomaticLockSettings> GetAutomaticLockSettings();
  base::Result<library::AutomaticLockSettings> SetAutomaticLockMinutes(std::int64_t minutes);
  void windowsSuspend();

  // ---- Update reminder ----
  base::Result<library::UpdateReminderNotice> GetUpdateReminder();
  base::Result<library::UpdateReminderNotice> DismissUpdateReminder();

  // ---- Media runs and the task list (gated) ----
  library::ImportOutcome ImportFolder(const std::string& path);
  // Restores hold the media operation slot and report "restore-progress".
  base::Result<std::string> RestoreAsset(const std::string& assetID);
  library::LifecycleOutcome RestoreAndRemoveAssets(const std::vector<std::string>& assetIDs);
  // The External Workspace's long runs hold the media operation slot and
  // report "workspace-progress"; each answers the workspace's view beside
  // the library's error.
  library::WorkspaceOutcome ReleaseExternalWorkspace(const std::vector<std::string>& assetIDs,
                                                     const std::string& destination);
  library::WorkspaceOutcome ReviewExternalWorkspace(const std::string& id);
  library::WorkspaceOutcome RecoverExternalWorkspace(const std::string& id);
  library::WorkspaceOutcome ReprotectExternalWorkspace(const std::string& id);
  // Protection of one folder in place, as a persisted, pausable task.
  library::ImportOutcome ProtectFolder(const std::string& path, const std::string& mode);
  library::ImportOutcome ProtectFolderSelection(const std::vector<std::string>& paths,
                                                const std::vector<std::string>& exclusions, const std::string& mode);
  // Chosen index items, as a persisted, pausable "protect_items" task.
  library::ImportOutcome ProtectLibraryItems(const std::vector<std::string>& itemIDs, const std::string& mode);
  // Pending items through ProtectLibraryItems, in the mode the library
  // decides; "storage-library-changed" once every item was protected.
  library::ImportOutcome ProtectPendingMedia(const std::string& itemID, const std::string& mode);
  library::ImportOutcome ProtectPendingMediaBatch(const std::vector<std::string>& itemIDs, const std::string& mode);
  library::ImportOutcome ResumeOperation(const std::string& taskID);
  // The restore queue: folders restored one after another by one worker.
  base::Result<library::TaskView> QueueRestoreFolder(const std::string& rootID);
  base::Result<library::TaskView> CancelRestoreTask(const std::string& taskID);
  // One folder at once, under the slot, without the worker.
  library::FolderRestoreOutcome RestoreFolder(const std::string& rootID);
  // Playback starts that prepare under the media operation slot: the route
  // choice, probing and the external player's prebuffer and launch.
  base::Result<library::PlaybackSession> StartPreferredPlayback(const std::string& assetID, bool consent);
  base::Result<library::PlaybackSession> StartSecureExternalPlaybackAt(const std::string& assetID, bool consent,
                                                                       std::uint64_t startMS);
  base::Result<library::TaskView> PauseCurrentOperation();
  base::Result<library::TaskView> CancelPausedOperation(const std::string& taskID);
  base::Result<std::vector<library::TaskView>> ListOperationTasks();
  // Asks the storage monitor to probe the roots now; never waits, and does
  // nothing before the monitor started.
  void wakeStorageMonitor();
  // Starts the monitor once per process, at the first unlock.
  void startStorageMonitor();

  // ---- Media operation slot ----
  void CancelCurrentOperation() { cancelCurrentOperation(true); }
  struct OperationSlot {
    base::Context ctx;
    std::function<void()> finish;  // call exactly once
  };
  base::Result<OperationSlot> beginOperation();
  void cancelCurrentOperation(bool user);
  // Cancels the running operation as the user's cancel only when it runs
  // for this task; false when another task (or none) holds the slot.
  bool cancelOperationOfTask(std::string_view taskID);
  void attachOperationTask(std::string taskID);
  bool pauseRequested();
  bool operationUserCancelled();
  bool operationActive();
  // Sets the pause flag while an operation with a task holds the slot.
  bool requestPause();

  // ---- Gates ----
  base::Error startupGate();
  base::Error ready();
  // Only a built library (the locked-profile error otherwise).
  base::Error serviceGate();

  // ---- Events ----
  // Emits when the runtime is ready and the window context exists.
  void emitWhenReady(std::string_view name, std::string payloadJson);
  // Emits with the stored window context unconditionally (progress
  // callbacks, which run only after start-up).
  void emitEvent(std::string_view name, std::string payloadJson);
  // A progress callback that emits each restore report as "restore-progress".
  library::RestoreProgressFunc restoreProgressEvents();
  library::ImportProgressFunc importProgressEvents();
  library::WorkspaceProgressFunc workspaceProgressEvents();
  template <class T, class Run>
  base::Result<T> inSlot(Run&& run);

  // The built library, or null (tests and bindings).
  std::shared_ptr<library::Service> service() const { return service_.load(); }
  std::shared_ptr<hostservice::Manager> hostManager() const { return hostManager_.load(); }
  std::shared_ptr<BackgroundHost> backgroundHost() const { return backgroundHost_.load(); }
  base::Context context() const;
  std::int64_t IdleLockMinutes() const { return idleLockMinutes.load(); }
  bool SessionLockedFlag() const { return sessionLocked.load(); }
  bool DeferredLockFlag() const { return deferredLock.load(); }
  library::StartupPlan LastStartupPlan();
  // The data folder that start-up used (empty before).
  std::string DataDir();

  // Internal entry points, public for the platform watchers and tests.
  void securityLock(std::string_view reason);
  void noteActivity();
  // One idle check, as the monitor runs it every tick.
  void checkIdle();
  void onSessionEvent(const platform::SessionEvent& event);

private:
  void initialiseService();
  void establishColdStartInvariant(bool hasProfile);
  void setAuthenticationState(std::string_view phase, bool hasProfile, std::string_view error);
  void setAuthenticationProgress(std::string_view progress);
  void recordDiagnostic(const std::string& category, const std::string& name, const diagnostics::Fields& fields = {});
  base::Status loadAutomaticLockSettings();
  base::Status finishOpeningAfterUnlock();
  base::Status resumeAfterUnlock();
  base::Result<library::State> openingFailure(const base::Error& cause);
  // Steps 6 to 12 of the password unlock, shared with the recovery.
  base::Result<library::State> finishUnlock(const library::State& state, bool timed,
                                            base::SteadyTime submitted);
  void lockLibrary(library::Service& svc, bool operationRunning) REQUIRES(securityMu);
  void stopAutomaticLocking();
  void stopStorageMonitor();
  void requestStorageProbe();
  bool waitForProbeRequest(const base::Context& ctx, std::chrono::nanoseconds interval);
  void monitorStorage(const base::Context& ctx, const StorageMonitorHooks& hooks);
  void syncStorageWatchers(const base::Context& ctx, const std::vector<library::FolderView>& views,
                           const StorageMonitorHooks& hooks);
  void watchStorageRoot(const base::Context& ctx, const std::string& rootID, const std::string& path,
                        const StorageMonitorHooks& hooks);
  // The background host's side of an unlock and of a lock (background_host.cpp).
  // Both hold hostMu, so an authorisation never overlaps a lock or a host
  // operation; callers may hold securityMu.
  void authoriseBackgroundHost() EXCLUDES(hostMu);
  void lockBackgroundHost() EXCLUDES(hostMu);
  // A mode change's steps once hostMu is held and the gate passed.
  OperationResult changeBackgroundServiceMode(BackgroundHost& host, library::Service& svc, const std::string& mode)
      REQUIRES(hostMu);
  // While the library is unlocked the session watcher holds a sleep
  // inhibitor, so a suspend waits until the lock has run.
  void holdSleepInhibitor(bool hold) EXCLUDES(startupMu);
  void finishOperation(const base::CancelFunc& cancel);
  void runDeferredMaintenance(library::StartupPlan plan);
  void monitorAutomaticLock(base::Context ctx);
  // Starts a background task owned by the App, joined at destruction.
  void spawn(std::function<void(std::stop_token)> fn);
  std::int64_t millisSinceProcessStart() const;
  library::State lockedState() const;

  WindowHost& host;
  AppOptions opts;
  const base::Clock& clock;
  IdleClock idleNow;
  std::shared_ptr<EulaGate> eula;
  const base::SteadyTime processStarted;

  // Published whole: readers never wait for startupMu.
  std::atomic<std::shared_ptr<const base::Context>> ctx_;
  std::atomic<std::shared_ptr<library::Service>> service_;
  // The background host's desktop side; none when it could not be built.
  std::atomic<std::shared_ptr<hostservice::Manager>> hostManager_;
  // The host as the desktop's operations reach it: the Manager, or the
  // tests' own.
  std::atomic<std::shared_ptr<BackgroundHost>> backgroundHost_;
  std::atomic<std::shared_ptr<const base::Error>> startupErr;

  base::Mutex securityMu ACQUIRED_BEFORE(opMu, hostMu, authMu, startupMu);
  base::Mutex startupMu ACQUIRED_BEFORE(authMu);
  base::Mutex hostMu;
  base::Mutex opMu;
  base::Mutex authMu;
  base::Mutex activityMu;
  base::Mutex startupPlanMu;
  base::Mutex tasksMu;

  std::string dataDir GUARDED_BY(startupMu);
  base::CancelFunc autoCancel GUARDED_BY(startupMu);
  std::unique_ptr<platform::SessionWatch> sessionWatch GUARDED_BY(startupMu);

  AuthenticationState authentication GUARDED_BY(authMu);

  // Cancelled when the operation gives the slot back; shutdown waits on it.
  struct doneSignal {
    std::pair<base::Context, base::CancelFunc> signal = base::WithCancel(base::Context::Background());
  };
  base::CancelFunc opCancel GUARDED_BY(opMu);
  std::shared_ptr<doneSignal> opDone GUARDED_BY(opMu);
  bool opPause GUARDED_BY(opMu) = false;
  std::string opTaskID GUARDED_BY(opMu);
  bool opUserCancel GUARDED_BY(opMu) = false;

  std::chrono::nanoseconds lastActive GUARDED_BY(activityMu){0};
  library::StartupPlan startupPlan GUARDED_BY(startupPlanMu);
  std::vector<std::jthread> tasks GUARDED_BY(tasksMu);

  // The storage monitor and its watchers, one per available root.
  struct storageWatcher {
    std::string path;
    base::CancelFunc cancel;
    std::jthread thread;
  };
  std::atomic<bool> storageMonitorStarted{false};
  base::Mutex storageWatchMu;
  std::map<std::string, storageWatcher> storageWatchers GUARDED_BY(storageWatchMu);
  base::CancelFunc storageMonitorCancel GUARDED_BY(storageWatchMu);
  std::jthread storageMonitor GUARDED_BY(storageWatchMu);

  library::ImportOutcome finishProtectionTask(const std::string& taskID, library::ImportOutcome run);
  template <class Create, class Run>
  library::ImportOutcome protectionTask(Create&& create, Run&& run);
  library::ImportOutcome protectPendingItems(const std::vector<std::string>& ids, const std::string& mode, bool batch);
  library::ImportOutcome runProtectFolderTask(const base::Context& ctx, const library::TaskView& task,
                                              const library::ImportProgressFunc& progress);

  // The restore queue's worker (restore_queue.cpp): one thread, started at
  // the first kick, that sleeps while nothing waits.
  void kickRestoreQueue();
  void restoreWorkerLoop();
  void runRestoreQueue();
  base::Status runRestoreTask(const library::TaskView& task);
  std::optional<library::TaskView> nextRestoreTask();
  std::int64_t restoreQueueRemaining(std::string_view taskID);
  std::string restoreFolderPath(std::string_view rootID);
  library::FolderRestoreOutcome runFolderRestore(const base::Context& ctx, const std::string& rootID,
                                                 const library::RestoreProgressFunc& progress);
  void emitRestoreQueueNow();
  void emitRestoreProgressNow(const library::RestoreProgress& p);
  bool waitBeforeRestoreRetry(std::chrono::nanoseconds d);
  bool restoreQueueStopping();
  // Shutdown: no new restore starts after the first; the second joins.
  void beginStoppingRestoreQueue();
  void joinRestoreQueue();
  static constexpr std::chrono::milliseconds kRestoreSlotPoll{250};
  static constexpr std::chrono::nanoseconds kRestoreRetryFirst = std::chrono::milliseconds(250);
  static constexpr std::chrono::nanoseconds kRestoreRetryLongest = std::chrono::seconds(30);
  base::Mutex restoreWorkerMu;
  base::CondVar restoreWorkerCv;
  bool restoreWorkerRunning GUARDED_BY(restoreWorkerMu) = false;
  bool restoreKicked GUARDED_BY(restoreWorkerMu) = false;
  bool restoreStopping GUARDED_BY(restoreWorkerMu) = false;
  std::jthread restoreWorker GUARDED_BY(restoreWorkerMu);
  // Only the worker thread touches it.
  std::chrono::nanoseconds restoreRetryDelay = kRestoreRetryFirst;
  // The wake-up queue: room for one probe request.
  base::Mutex probeMu;
  base::CondVar probeCv;
  bool probeRequested GUARDED_BY(probeMu) = false;

  std::atomic<bool> sessionLocked{true};
  std::atomic<bool> deferredLock{false};
  std::atomic<std::int64_t> idleLockMinutes{30};
  std::atomic<bool> runtimeReady{false};
  std::atomic<std::int64_t> startupBackendReadyMS{0};
  std::atomic<std::int64_t> startupReconciledCount{0};
  std::atomic<bool> deferredStartupStarted{false};
};

}  // namespace zelvane::app
