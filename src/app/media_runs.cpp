// The long media operations the page starts (a folder import, the
// protection runs of folders, library items and pending media) and the
// small operations around the slot and the persisted task list.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/events.h"
#include "base/text.h"
#include "catalogue/errors.h"
#include "diagnostics/value.h"
#include "library/error_category.h"
#include "library/errors.h"
#include "library/folder_selection.h"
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
  // The assignment inside the condition is meant: it stores the gate's error in the outcome and
  // tests it in one step. The other methods here that answer with an outcome do the same.
  if ((out.err = ready())) return out;
  auto slot = beginOperation();
  if (!slot.ok()) {
    out.err = slot.error();
    return out;
  }
  // An import takes the slot but creates and attaches no task, so its end is not written to the
  // task list as a protection run's is.
  out = service()->ImportFolderWithProgress(slot->ctx, path, importProgressEvents());
  slot->finish();
  return out;
}

// The progress senders of the slot's runs; the library calls them with
// its main lock held, so they only forward.
library::ImportProgressFunc App::importProgressEvents() {
  return [this](const library::ImportProgress& p) { emitImportProgress(*this, p); };
}

library::RestoreProgressFunc App::restoreProgressEvents() {
  return [this](const library::RestoreProgress& p) {
    // The ordered JSON type keeps the keys in the order they were inserted, where the plain one
    // would sort them by name.
    nlohmann::ordered_json j = p;
    emitRestoreProgress(*this, j.dump());
  };
}

// The shape of a slot operation that answers a Result: the gate, the slot,
// the run on the slot's context, and the slot given back on every way out.
template <class T, class Run>
base::Result<T> App::inSlot(Run&& run) {
  if (auto err = ready()) return err;
  auto slot = beginOperation();
  if (!slot.ok()) return slot.error();
  // The answer is kept in a local so that the slot is given back before the caller sees it,
  // whether the run succeeded or failed.
  base::Result<T> out = run(slot->ctx);
  slot->finish();
  return out;
}

base::Result<std::string> App::RestoreAsset(const std::string& assetID) {
  return inSlot<std::string>([&](const base::Context& ctx) {
    return service()->RestoreAssetWithProgress(ctx, assetID, restoreProgressEvents());
  });
}

// Spells out the steps of inSlot because a LifecycleOutcome carries its error in a field and is
// not a Result.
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
  // The slot covers only the call that starts playback. It is free again once the session is
  // returned, so playing on does not keep other operations out.
  return inSlot<library::PlaybackSession>(
      [&](const base::Context& ctx) { return service()->StartPreferredPlayback(ctx, assetID, consent); });
}

base::Result<library::PlaybackSession> App::StartSecureExternalPlaybackAt(const std::string& assetID, bool consent,
                                                                          std::uint64_t startMS) {
  return inSlot<library::PlaybackSession>([&](const base::Context& ctx) {
    return service()->StartSecureExternalPlaybackAt(ctx, assetID, consent, startMS);
  });
}

namespace {

const base::Error ErrOnlyPausedResumes = localisation::Identify(
    base::NewError("only a paused operation can be resumed"), "errors.other.only_a_paused_operation_can_be_resumed");
const base::Error ErrCannotResumeKind =
    localisation::Identify(base::NewError("this saved operation type cannot be resumed"),
                           "errors.other.this_saved_operation_type_cannot_be_resumed");

// Brings a mode to the form the runs take: " Example " becomes "example". New tasks store the mode
// trimmed but with its case kept, so a resumed task must pass through here again.
std::string runMode(std::string_view mode) { return base::SimpleLower(base::TrimSpace(mode)); }

}  // namespace

// Records how a protection run ended; a cancelled run still records its
// end, on a context that ignores the cancellation.
library::ImportOutcome App::finishProtectionTask(const std::string& taskID, library::ImportOutcome run) {
  // Only run.err decides the state. A run that returns no error counts as completed even when its
  // result lists failed items.
  std::string state = "completed";
  std::string code;
  base::Error returned;
  // A pause is an expected end, so returned stays empty and the caller gets no error, only the
  // task state "paused". Cancelled and failed runs keep their error.
  if (run.err && base::Is(run.err, library::ErrOperationPaused)) {
    state = "paused";
  } else if (run.err && base::Is(run.err, base::ErrCanceled)) {
    state = "cancelled";
    code = "cancelled";
    returned = run.err;
  } else if (run.err) {
    state = "failed";
    code = "operation_failed";
    returned = run.err;
  }
  // The run's own error outranks a failed write. If a failed run's state cannot be stored, the
  // caller still gets the run's error with the task ID and state. If a completed or paused run's
  // state cannot be stored, the caller gets the write error instead, and the task fields are left
  // as they were.
  auto written = service()->SetOperationTaskState(base::WithoutCancel(context()), taskID, state, code);
  if (written.ok() || returned) {
    run.result.TaskID = taskID;
    run.result.TaskState = state;
    run.err = returned;
  } else {
    run.err = written.error();
  }
  return run;
}

// A protection run as a task: the slot, the task that `create` makes on
// the slot's context, the run, and how it ended recorded, with the slot
// given back on every way out.
template <class Create, class Run>
library::ImportOutcome App::protectionTask(Create&& create, Run&& run) {
  library::ImportOutcome out;
  auto slot = beginOperation();
  if (!slot.ok()) {
    out.err = slot.error();
    return out;
  }
  base::Result<library::TaskView> task = create(slot->ctx);
  if (!task.ok()) {
    slot->finish();
    out.err = task.error();
    return out;
  }
  // Attached before the run starts, because PauseCurrentOperation refuses to act without a task
  // ID.
  attachOperationTask(task->ID);
  out = run(slot->ctx, task->ID);
  // The end is recorded while the slot is still held, so the slot is not offered to the next
  // operation before this task's state has been written.
  out = finishProtectionTask(task->ID, std::move(out));
  slot->finish();
  return out;
}

library::ImportOutcome App::runProtectFolderTask(const base::Context& ctx, const library::TaskView& task,
                                                 const library::ImportProgressFunc& progress) {
  // A task may name its folders as a list or as one path; the list wins. With no Paths and a Path
  // of "/a", the run gets the single folder "/a".
  std::vector<std::string> folders = task.Paths;
  if (folders.empty() && !task.Path.empty()) folders.push_back(task.Path);
  return service()->ProtectFolderSelectionTaskControlled(ctx, folders, task.Exclusions, runMode(task.Mode), task.ID,
                                                         progress, [this] { return pauseRequested(); });
}

library::ImportOutcome App::ProtectFolder(const std::string& path, const std::string& mode) {
  library::ImportOutcome out;
  if ((out.err = ready())) return out;
  // Resolved before the slot is taken, so a folder that cannot be used leaves no task behind and
  // does not occupy the slot.
  auto resolved = service()->PrepareFolderSelection(context(), {path});
  if (!resolved.ok()) {
    out.err = resolved.error();
    return out;
  }
  if (resolved->Roots.empty()) {
    out.err = catalogue::ErrInvalidRecord;
    return out;
  }
  const std::string folder = resolved->Roots.front();
  // Both lambdas capture locals by reference. That holds because protectionTask calls them before
  // it returns; they must not be stored or run later.
  return protectionTask(
      [&](const base::Context& ctx) {
        return service()->CreateOperationTask(ctx, "protect-folder", folder, base::TrimSpace(mode), {});
      },
      [&](const base::Context& ctx, const std::string&) {
        return service()->ProtectFolderWithModeControlled(ctx, folder, runMode(mode), importProgressEvents(),
                                                          [this] { return pauseRequested(); });
      });
}

library::ImportOutcome App::ProtectFolderSelection(const std::vector<std::string>& paths,
                                                   const std::vector<std::string>& exclusions,
                                                   const std::string& mode) {
  library::ImportOutcome out;
  if ((out.err = ready())) return out;
  auto resolved = service()->PrepareFolderSelection(context(), paths);
  if (!resolved.ok()) {
    out.err = resolved.error();
    return out;
  }
  // Task and run get the same resolved roots, while the exclusions pass on as the caller gave
  // them. Unlike in ProtectFolder, the run here is also given the task ID.
  return protectionTask(
      [&](const base::Context& ctx) {
        return service()->CreateFolderSelectionTask(ctx, resolved->Roots, exclusions, base::TrimSpace(mode));
      },
      [&](const base::Context& ctx, const std::string& taskID) {
        return service()->ProtectFolderSelectionTaskControlled(ctx, resolved->Roots, exclusions, runMode(mode), taskID,
                                                               importProgressEvents(),
                                                               [this] { return pauseRequested(); });
      });
}

library::ImportOutcome App::ProtectLibraryItems(const std::vector<std::string>& itemIDs, const std::string& mode) {
  library::ImportOutcome out;
  if ((out.err = ready())) return out;
  // The item IDs stand in for a folder, so the path is empty. The run reports through the same
  // progress sender and pause check as the folder runs.
  return protectionTask(
      [&](const base::Context& ctx) {
        return service()->CreateOperationTask(ctx, "protect-items", "", base::TrimSpace(mode), itemIDs);
      },
      [&](const base::Context& ctx, const std::string&) {
        return service()->ProtectIndexedItemsWithProgressControlled(ctx, itemIDs, runMode(mode), importProgressEvents(),
                                                                    [this] { return pauseRequested(); });
      });
}

namespace {

diagnostics::Value failureList(const std::vector<library::ImportFailure>& failures) {
  diagnostics::List list;
  for (const auto& f : failures) list.push_back(diagnostics::Fields{{"itemId", f.ItemID}, {"errorCode", f.ErrorCode}});
  return list;
}

}  // namespace

// A pending item's choice: the folder's own mode decides over the request,
// and the item becomes a one-item protection run. Only a run that
// protected everything asked for tells the page the library changed.
library::ImportOutcome App::protectPendingItems(const std::vector<std::string>& ids, const std::string& mode,
                                                bool batch) {
  library::ImportOutcome out;
  if ((out.err = ready())) return out;
  const std::string requested = runMode(mode);
  // The single form looks only at the first ID, and asks with an empty one when the list is empty.
  // A failure here ends the call before anything is recorded or started.
  auto chosen = batch ? service()->PendingMediaBatchProtectionMode(context(), ids, requested)
                      : service()->PendingMediaProtectionMode(context(), ids.empty() ? "" : ids.front(), requested);
  if (!chosen.ok()) {
    out.err = chosen.error();
    return out;
  }
  const std::string choice = batch ? "protect_batch" : "protect";
  const auto count = static_cast<std::int64_t>(ids.size());
  diagnostics::Fields named = batch ? diagnostics::Fields{{"itemCount", count}}
                                    : diagnostics::Fields{{"itemId", ids.empty() ? "" : ids.front()}};
  // A copy, because named is used again below as the base of the record of how the run ended.
  diagnostics::Fields chose = named;
  chose["choice"] = choice;
  chose["authoritativeMode"] = *chosen;
  recordDiagnostic("Library", "PendingMediaChoice", chose);

  // Called without holding the slot, since protectionTask takes it further down. The mode passed
  // on is the one the service chose, not the requested one.
  out = ProtectLibraryItems(ids, *chosen);
  const auto protectedCount = static_cast<std::int64_t>(out.result.Imported.size());
  const auto failed = static_cast<std::int64_t>(out.result.Failures.size());
  diagnostics::Fields f = named;
  f["mode"] = *chosen;
  f["protected"] = protectedCount;
  f["failed"] = failed;
  // Missing items count as incomplete even without an error: a batch of 3 with 2 protected and no
  // failures still lands here. So does a run paused early, whose error finishProtectionTask has
  // cleared. The caller gets the outcome either way, but no library-changed event is sent.
  if (out.err || failed != 0 || protectedCount != (batch ? count : 1)) {
    f["errorCategory"] = "protection_incomplete";
    f["failures"] = failureList(out.result.Failures);
    if (out.err) f["operationErrorType"] = library::errorTypeName(out.err);
    recordDiagnostic("Library", "PendingMediaProtectionFailed", f);
    return out;
  }
  recordDiagnostic("Library", "PendingMediaProtectionCompleted", f);
  if (batch) {
    emitPendingMediaBatchProtected(*this, count, *chosen);
  } else {
    // Needs at least one ID; ProtectPendingMedia, the single form's caller, passes exactly one.
    emitPendingMediaProtected(*this, ids.front(), *chosen);
  }
  return out;
}

library::ImportOutcome App::ProtectPendingMedia(const std::string& itemID, const std::string& mode) {
  return protectPendingItems({itemID}, mode, false);
}

library::ImportOutcome App::ProtectPendingMediaBatch(const std::vector<std::string>& itemIDs, const std::string& mode) {
  return protectPendingItems(itemIDs, mode, true);
}

library::ImportOutcome App::ResumeOperation(const std::string& taskID) {
  library::ImportOutcome out;
  if ((out.err = ready())) return out;
  auto svc = service();
  auto task = svc->GetOperationTask(context(), taskID);
  if (!task.ok()) {
    out.err = task.error();
    return out;
  }
  // Checked before the slot is taken, so a refused resume leaves both the slot and the stored task
  // untouched.
  if (task->State != "paused") {
    out.err = ErrOnlyPausedResumes;
    return out;
  }
  auto slot = beginOperation();
  if (!slot.ok()) {
    out.err = slot.error();
    return out;
  }
  attachOperationTask(task->ID);
  // The stored state moves through both steps before any work starts. If either write fails, the
  // slot is given back and nothing is run.
  for (std::string_view next : {"resuming", "running"}) {
    if (auto moved = svc->SetOperationTaskState(slot->ctx, task->ID, next, ""); !moved.ok()) {
      slot->finish();
      out.err = moved.error();
      return out;
    }
  }
  if (task->Kind == "protect_folder") {
    out = runProtectFolderTask(slot->ctx, *task, importProgressEvents());
  } else if (task->Kind == "protect_items") {
    // The run takes again only what is still unprotected.
    out = svc->ProtectIndexedItemsWithProgressControlled(slot->ctx, task->AssetIDs, runMode(task->Mode),
                                                         importProgressEvents(), [this] { return pauseRequested(); });
  } else {
    // This error goes through finishProtectionTask like a run's own, so the task ends as "failed"
    // with the code "operation_failed" and does not return to "paused".
    out.err = ErrCannotResumeKind;
  }
  // Same ending as a first run, so a resumed task can be paused again and resumed later.
  out = finishProtectionTask(task->ID, std::move(out));
  slot->finish();
  return out;
}

base::Result<library::TaskView> App::PauseCurrentOperation() {
  if (auto err = ready()) return err;
  base::MutexLock held(opMu);
  if (!opCancel || opTaskID.empty()) return ErrNoPausableOperation;
  // Only asks for the pause. The run learns of it through the pauseRequested callback it was
  // given, and the stored state becomes "paused" once the run ends with ErrOperationPaused. Until
  // then the page gets this hand-made view, which fills in just the ID and the state.
  opPause = true;
  library::TaskView v;
  v.ID = opTaskID;
  v.State = "pausing";
  return v;
}

base::Result<library::TaskView> App::CancelPausedOperation(const std::string& taskID) {
  if (auto err = ready()) return err;
  // Takes no slot and stops no run, because a paused run has already ended and given its slot
  // back; only the stored state changes.
  return service()->SetOperationTaskState(context(), taskID, "cancelled", "");
}

base::Result<std::vector<library::TaskView>> App::ListOperationTasks() {
  if (auto err = ready()) return err;
  return service()->ListOperationTasks(context());
}

void App::wakeStorageMonitor() {
  // Does nothing until the monitor has been started.
  if (storageMonitorStarted.load()) requestStorageProbe();
}

}  // namespace zelvane::app
