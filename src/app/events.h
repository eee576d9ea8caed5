// The events the page listens to: their names and the payloads the App
// sends with them. Each event carries at most one JSON value ("null" when
// it has none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "library/workspaces.h"
#include "localisation/localisation.h"

namespace zelvane::library {
struct ImportProgress;
struct TaskView;
}  // namespace zelvane::library

namespace zelvane::app {

class App;

namespace events {
inline constexpr std::string_view kAuthenticationState = "authentication-state";
inline constexpr std::string_view kSecurityLock = "security-lock";
inline constexpr std::string_view kStorageLibraryChanged = "storage-library-changed";
inline constexpr std::string_view kStartupLibraryChanged = "startup-library-changed";
inline constexpr std::string_view kImportProgress = "import-progress";
inline constexpr std::string_view kRestoreProgress = "restore-progress";
inline constexpr std::string_view kRestoreQueueChanged = "restore-queue-changed";
inline constexpr std::string_view kRestoreLibraryChanged = "restore-library-changed";
inline constexpr std::string_view kRecoveryProgress = "recovery-progress";
inline constexpr std::string_view kWorkspaceProgress = "workspace-progress";
inline constexpr std::string_view kExternalPlayback = "external-playback";
}  // namespace events

// A progress report of an External Workspace release, review or
// re-protection, as the library makes it.
using WorkspaceProgress = library::WorkspaceProgress;

// The progress callbacks: sent with the stored window context, as they run
// only after start-up. They only encode and send, never call the library.
void emitWorkspaceProgress(App& app, const WorkspaceProgress& progress);
void emitImportProgress(App& app, const library::ImportProgress& progress);
// Payloads defined by their own features, already encoded.
void emitRestoreProgress(App& app, std::string progressJSON);
void emitRecoveryProgress(App& app, std::string progressJSON);
void emitExternalPlayback(App& app, std::string eventJSON);

// Sent only once the runtime is ready. The unfinished tasks, oldest first;
// an empty list is an empty JSON array.
void emitRestoreQueueChanged(App& app, const std::vector<library::TaskView>& unfinished);
void emitRestoreLibraryChanged(App& app, std::string_view taskID, std::string_view rootID, std::string_view state);

// "storage-library-changed", by sender.
void emitStorageLocationsChanged(App& app);                  // the storage monitor
void emitStorageRootChanged(App& app, std::string_view rootID);  // a root watcher
void emitStorageViewStale(App& app);                         // no payload
void emitPendingMediaDismissed(App& app, std::string_view pendingMediaID);
void emitPendingMediaProtected(App& app, std::string_view pendingMediaID, std::string_view mode);
void emitPendingMediaBatchProtected(App& app, std::int64_t count, std::string_view mode);

}  // namespace zelvane::app
