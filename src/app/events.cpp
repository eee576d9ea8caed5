/*
 * Turns things that happen in the library into named events for the page, each with one JSON text
 * as its payload. Payloads are either built and encoded here or arrive already encoded and are
 * passed on. They leave by one of two routes on the App: emitEvent for progress, playback and
 * pending-media choices, and emitWhenReady for the restore queue, restored libraries and storage
 * changes, which can come up before the window is ready. Several senders share the
 * storage-library-changed name, so a listener tells them apart by the keys in the payload.
 */
#include "app/events.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "library/import_job.h"
#include "library/task_view.h"

namespace zelvane::app {

namespace {
// Progress structs reach this parameter through their to_json conversions, and braced key and
// value pairs become an object whose keys keep the order written. dump() throws on a string that
// is not valid UTF-8, so callers must pass valid text.
std::string encode(const nlohmann::ordered_json& j) { return j.dump(); }
}  // namespace

void emitWorkspaceProgress(App& app, const WorkspaceProgress& progress) {
  app.emitEvent(events::kWorkspaceProgress, encode(progress));
}

void emitImportProgress(App& app, const library::ImportProgress& progress) {
  app.emitEvent(events::kImportProgress, encode(progress));
}

// The text is already JSON. Putting it through encode() would wrap it in quotes as one string, and
// the page would get a string instead of an object.
void emitRestoreProgress(App& app, std::string progressJSON) {
  app.emitEvent(events::kRestoreProgress, std::move(progressJSON));
}

void emitRecoveryProgress(App& app, std::string progressJSON) {
  app.emitEvent(events::kRecoveryProgress, std::move(progressJSON));
}

void emitExternalPlayback(App& app, std::string eventJSON) {
  app.emitEvent(events::kExternalPlayback, std::move(eventJSON));
}

void emitRestoreQueueChanged(App& app, const std::vector<library::TaskView>& unfinished) {
  // Starts as an explicit array because a default JSON value is null, and an empty queue would
  // then be sent as "null" instead of "[]".
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : unfinished) list.push_back(t);
  app.emitWhenReady(events::kRestoreQueueChanged, list.dump());
}

void emitRestoreLibraryChanged(App& app, std::string_view taskID, std::string_view rootID, std::string_view state) {
  app.emitWhenReady(events::kRestoreLibraryChanged,
                    encode({{"taskId", taskID}, {"rootId", rootID}, {"state", state}}));
}

void emitStorageLocationsChanged(App& app) {
  app.emitWhenReady(events::kStorageLibraryChanged, encode({{"source", "storage-location-reconciliation"}}));
}

void emitStorageRootChanged(App& app, std::string_view rootID) {
  app.emitWhenReady(events::kStorageLibraryChanged, encode({{"rootId", rootID}}));
}

// The payload is the four-letter JSON literal, not an empty string, which would not parse as JSON.
void emitStorageViewStale(App& app) { app.emitEvent(events::kStorageLibraryChanged, "null"); }

void emitPendingMediaDismissed(App& app, std::string_view pendingMediaID) {
  app.emitEvent(events::kStorageLibraryChanged, encode({{"pendingMediaId", pendingMediaID}, {"choice", "not_now"}}));
}

void emitPendingMediaProtected(App& app, std::string_view pendingMediaID, std::string_view mode) {
  app.emitEvent(events::kStorageLibraryChanged,
                encode({{"pendingMediaId", pendingMediaID}, {"choice", "protect"}, {"mode", mode}}));
}

// Carries a count in place of an identifier: three items protected together give one event with
// pendingMediaCount 3 and the choice protect_batch, not three events.
void emitPendingMediaBatchProtected(App& app, std::int64_t count, std::string_view mode) {
  app.emitEvent(events::kStorageLibraryChanged,
                encode({{"pendingMediaCount", count}, {"choice", "protect_batch"}, {"mode", mode}}));
}

}  // namespace zelvane::app
