// The long media operations the page starts (a folder import, for now) and
// the small operations around the slot and the persisted task list.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/events.h"
#include "library/import_job.h"
#include "library/lifecycle.h"
#include "library/playback.h"
#include "library/restore_progress.h"
#include "library/scan_import.h"
#include "library/task_view.h"
#include "localisation/localisation.h"

namespace zelvane::app {

const base::Error ErrNoPausableOperation = localisation::Identify(
    base::NewError("there is no pausable protection operation running"),
    "errors.other.there_is_no_pausable_protection_operation_running", {});

library::ImportOutcome App::ImportFolder(const std::string& path) {
  library::ImportOutcome out;
  if ((out.err = ready())) return out;
  auto slot = beginOperation();
  if (!slot.ok()) {
    out.err = slot.error();
    return out;
  }
  // Called with the library's main lock held: it only forwards.
  auto progress = [this](const library::ImportProgress& p) {
    nlohmann::ordered_json j = p;
    emitEvent(events::kImportProgress, j.dump());
  };
  out = service()->ImportFolderWithProgress(slot->ctx, path, progress);
  slot->finish();
  return out;
}

// Called with the library's main lock held: it only forwards.
library::RestoreProgressFunc App::restoreProgressEvents() {
  return [this](const library::RestoreProgress& p) {
    nlohmann::ordered_json j = p;
    emitEvent(events::kRestoreProgress, j.dump());
  };
}

base::Result<std::string> App::RestoreAsset(const std::string& assetID) {
  if (auto err = ready()) return err;
  auto slot = beginOperation();
  if (!slot.ok()) return slot.error();
  auto out = service()->RestoreAssetWithProgress(slot->ctx, assetID, restoreProgressEvents());
  slot->finish();
  return out;
}

library::LifecycleOutcome App::RestoreAndRemoveAssets(const std::vector<std::string>& assetIDs) {
  library::LifecycleOutcome out;
  if ((out.err = ready())) return out;
  auto slot = beginOperation();
  if (!slot.ok()) {
    out.err = slot.error();
    return out;
  }
  out = service()->RestoreAndRemoveAssetsWithProgress(slot->ctx, assetIDs, restoreProgressEvents());
  slot->finish();
  return out;
}

base::Result<library::PlaybackSession> App::StartPreferredPlayback(const std::string& assetID, bool consent) {
  if (auto err = ready()) return err;
  auto slot = beginOperation();
  if (!slot.ok()) return slot.error();
  auto out = service()->StartPreferredPlayback(slot->ctx, assetID, consent);
  slot->finish();
  return out;
}

base::Result<library::PlaybackSession> App::StartSecureExternalPlaybackAt(const std::string& assetID, bool consent,
                                                                          std::uint64_t startMS) {
  if (auto err = ready()) return err;
  auto slot = beginOperation();
  if (!slot.ok()) return slot.error();
  auto out = service()->StartSecureExternalPlaybackAt(slot->ctx, assetID, consent, startMS);
  slot->finish();
  return out;
}

base::Result<library::TaskView> App::PauseCurrentOperation() {
  if (auto err = ready()) return err;
  base::MutexLock held(opMu);
  if (!opCancel || opTaskID.empty()) return ErrNoPausableOperation;
  opPause = true;
  library::TaskView v;
  v.ID = opTaskID;
  v.State = "pausing";
  return v;
}

base::Result<library::TaskView> App::CancelPausedOperation(const std::string& taskID) {
  if (auto err = ready()) return err;
  return service()->SetOperationTaskState(context(), taskID, "cancelled", "");
}

base::Result<std::vector<library::TaskView>> App::ListOperationTasks() {
  if (auto err = ready()) return err;
  return service()->ListOperationTasks(context());
}

void App::wakeStorageMonitor() {
  if (storageMonitorStarted.load()) requestStorageProbe();
}

}  // namespace zelvane::app
