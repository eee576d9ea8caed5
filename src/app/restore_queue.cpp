// The restore queue: folder restores kept as persisted tasks and worked off
// one after another by a single worker thread, which shares the media
// operation slot with every other long operation and waits while it is
// busy. A restore cut short by the program's end is paused and taken up
// again, in its old place, after the next unlock.
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/events.h"
#include "base/fs.h"
#include "library/folder_restore.h"
#include "library/restore_progress.h"
#include "library/task_view.h"
#include "localisation/localisation.h"

namespace zelvane::app {

namespace {

constexpr std::string_view kRestoreKind = "restore_folder";

// Only passes from a run to the worker: the slot was busy.
const base::Error ErrRestoreQueueWaiting = base::NewError("restore queue: the media operation slot is busy");

const base::Error ErrNotARestoreTask =
    localisation::Identify(base::NewError("only a queued restore can be removed from the restore queue"),
                           "errors.recovery.only_a_queued_restore_can_be_removed_from_the_restore");
const base::Error ErrRestoreStateChanged =
    localisation::Identify(base::NewError("restore state changed; refresh the activity list and try again"),
                           "errors.recovery.restore_state_changed_refresh_the_activity_list_and_try_again");
const base::Error ErrRestoreNotWaiting =
    localisation::Identify(base::NewError("this restore is no longer waiting in the queue"),
                           "errors.recovery.this_restore_is_no_longer_waiting_in_the_queue");

// A paused restore counts as waiting just like a queued one, which is how an interrupted run gets
// picked up again.
bool waitingRestore(const library::TaskView& t) {
  return t.Kind == kRestoreKind && (t.State == "queued" || t.State == "paused");
}

localisation::Message keyed(std::string text, std::string key) {
  return localisation::Message{std::move(text), std::move(key), {}};
}

// The closing record of a queued run, by the task state it ended in.
struct closingRecord {
  std::string_view phase;
  std::string_view detail;
  std::string_view key;
};

// Any state but the three tested gets the completed record, so a new end state needs a branch of
// its own here. A paused run reports the phase "queued", because its task goes back to waiting.
const closingRecord& closingRecordOf(std::string_view state) {
  static const closingRecord failed{
      "failed", "Restore stopped safely; protected files that were not completed remain available for retry",
      "recovery.instruction.restore_stopped_safely_protected_files_that_were_not_completed_remain"};
  static const closingRecord paused{
      "queued", "Restore paused safely and will resume after the library is unlocked",
      "recovery.instruction.restore_paused_safely_and_will_resume_after_the_library_is"};
  static const closingRecord cancelled{
      "cancelled", "Restore cancelled at a safe file boundary; completed files remain restored",
      "recovery.instruction.restore_cancelled_at_a_safe_file_boundary_completed_files_remain"};
  static const closingRecord completed{
      "folder_complete", "Restore complete; this folder was removed from the protected library",
      "backend.run_restore_task.status_message.restore_complete_this_folder_was_removed_from_the_protected_library"};
  if (state == "failed") return failed;
  if (state == "paused") return paused;
  if (state == "cancelled") return cancelled;
  return completed;
}

// Measured on the steady clock, so a change of the system time cannot distort the elapsed time.
std::int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

library::FolderRestoreOutcome App::runFolderRestore(const base::Context& ctx, const std::string& rootID,
                                                    const library::RestoreProgressFunc& progress) {
  // A run function set in the options replaces the service call, for queued and direct restores
  // alike.
  if (opts.restoreFolderRun) return opts.restoreFolderRun(ctx, rootID, progress);
  return service()->RestoreFolderWithProgress(ctx, rootID, progress);
}

void App::emitRestoreQueueNow() {
  auto svc = service();
  if (!svc) return;
  // Read without cancellation, so the page can still be told about the queue after the app context
  // was cancelled. If the listing fails, nothing is sent.
  auto listed = svc->ListOperationTasks(base::WithoutCancel(context()));
  if (!listed.ok()) return;
  emitRestoreQueueChanged(*this, *listed);
}

void App::emitRestoreProgressNow(const library::RestoreProgress& p) {
  nlohmann::ordered_json j = p;
  emitWhenReady(events::kRestoreProgress, j.dump());
}

// Returns the first waiting restore in the order the service lists them. No service, no context, a
// locked session and a failed listing all look like an empty queue, so the worker simply stops
// picking tasks.
std::optional<library::TaskView> App::nextRestoreTask() {
  auto svc = service();
  if (!svc || !ctx_.load() || sessionLocked.load()) return std::nullopt;
  auto listed = svc->ListOperationTasks(context());
  if (!listed.ok()) return std::nullopt;
  for (const auto& t : *listed) {
    if (waitingRestore(t)) return t;
  }
  return std::nullopt;
}

// Counts the waiting restores other than taskID. With two queued and one paused, asking for one of
// the queued gives 2. A listing that cannot be read counts as 0.
std::int64_t App::restoreQueueRemaining(std::string_view taskID) {
  auto svc = service();
  if (!svc || !ctx_.load()) return 0;
  auto listed = svc->ListOperationTasks(base::WithoutCancel(context()));
  if (!listed.ok()) return 0;
  std::int64_t n = 0;
  for (const auto& t : *listed) {
    if (waitingRestore(t) && t.ID != taskID) ++n;
  }
  return n;
}

// Falls back to the id itself when the folder is not listed, so the caller has something to show.
std::string App::restoreFolderPath(std::string_view rootID) {
  if (auto svc = service()) {
    if (auto views = svc->ListFolderViews(context()); views.ok()) {
      for (const auto& v : *views) {
        if (v.ID == rootID) return v.Path;
      }
    }
  }
  return std::string(rootID);
}

void App::kickRestoreQueue() {
  if (!service() || !ctx_.load() || sessionLocked.load()) return;
  base::MutexLock held(restoreWorkerMu);
  // A kick during a running pass is dropped. Its task is still seen, because runRestoreQueue reads
  // the queue once more after clearing restoreWorkerRunning.
  if (restoreStopping || restoreWorkerRunning) return;
  restoreWorkerRunning = true;
  // Set before the thread exists, so a new worker finds the kick on its first check and does not
  // wait.
  restoreKicked = true;
  if (!restoreWorker.joinable()) {
    restoreWorker = std::jthread([this] { restoreWorkerLoop(); });
  } else {
    restoreWorkerCv.NotifyAll();
  }
}

void App::restoreWorkerLoop() {
  for (;;) {
    {
      base::MutexLock held(restoreWorkerMu);
      while (!restoreKicked && !restoreStopping) restoreWorkerCv.Wait(restoreWorkerMu);
      if (restoreStopping) {
        restoreWorkerRunning = false;
        return;
      }
      // The kick is consumed under the lock, but the pass runs after the lock is released, so that
      // others can kick or stop the queue meanwhile.
      restoreKicked = false;
    }
    runRestoreQueue();
  }
}

// Returns whether the worker should go on. The end time is fixed at the start, so a wake-up by a
// kick only waits out the remainder, while a stop ends the wait at once. A cancelled app context
// does not shorten the wait but makes the answer false.
bool App::waitBeforeRestoreRetry(std::chrono::nanoseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  base::MutexLock held(restoreWorkerMu);
  while (!restoreStopping && std::chrono::steady_clock::now() < until) {
    restoreWorkerCv.WaitUntil(restoreWorkerMu, until);
  }
  return !restoreStopping && !context().Done();
}

bool App::restoreQueueStopping() {
  base::MutexLock held(restoreWorkerMu);
  return restoreStopping;
}

// One pass over the queue. The list is read afresh for each task, so restores added or cancelled
// during a run are taken into account.
void App::runRestoreQueue() {
  std::string failedID;
  while (!sessionLocked.load() && !restoreQueueStopping()) {
    auto task = nextRestoreTask();
    if (!task) break;
    base::Status st = runRestoreTask(*task);
    if (st.ok()) continue;
    if (st.error() == ErrRestoreQueueWaiting) {
      // The slot was busy and the task has not changed state, so it is enough to wait and choose
      // again.
      if (!waitBeforeRestoreRetry(kRestoreSlotPoll)) break;
      continue;
    }
    // A run that was cancelled or failed also ends the pass here. Once its end state is stored the
    // task no longer waits, so the check below finds a different task, or none, and adds no delay.
    failedID = task->ID;
    break;
  }
  {
    // Must come before the queue is read again. In the other order, a task added between the read
    // and this reset would have its kick dropped and stay unnoticed.
    base::MutexLock held(restoreWorkerMu);
    restoreWorkerRunning = false;
  }
  auto next = nextRestoreTask();
  if (!next) {
    restoreRetryDelay = kRestoreRetryFirst;
    return;
  }
  // A task that could not even be marked running would fail again at once:
  // its next try waits, longer each time.
  if (next->ID == failedID) {
    // Each repeated failure doubles the next wait up to the limit: starting from a delay d the
    // waits are d, 2d, 4d. The delay returns to its first value when another task is next or none
    // is left.
    if (!waitBeforeRestoreRetry(restoreRetryDelay)) return;
    restoreRetryDelay = std::min(restoreRetryDelay * 2, kRestoreRetryLongest);
  } else {
    restoreRetryDelay = kRestoreRetryFirst;
  }
  // The worker kicks itself, so restoreWorkerLoop starts another pass instead of going to sleep.
  kickRestoreQueue();
}

// Returns ErrRestoreQueueWaiting only before anything has changed. A run that left files
// unresolved but gave no error still returns Ok once its failed state is stored, so the pass goes
// on to the next task.
base::Status App::runRestoreTask(const library::TaskView& task) {
  auto slot = beginOperation();
  if (!slot.ok()) return ErrRestoreQueueWaiting;
  auto svc = service();
  // Shutting down cancels the app context, and that is just when an interrupted run must still be
  // stored as paused. The state writes therefore use a context that cannot be cancelled.
  const base::Context steady = base::WithoutCancel(context());
  // Attached before the task is marked running, since CancelRestoreTask finds a running restore
  // through this id.
  attachOperationTask(task.ID);
  if (task.State == "paused") {
    // A paused task passes through "resuming", while a queued one goes straight to "running". If
    // either write fails, the slot is freed and the error goes to runRestoreQueue.
    if (auto moved = svc->SetOperationTaskState(steady, task.ID, "resuming", ""); !moved.ok()) {
      slot->finish();
      return moved.error();
    }
  }
  if (auto moved = svc->SetOperationTaskState(steady, task.ID, "running", ""); !moved.ok()) {
    slot->finish();
    return moved.error();
  }
  emitRestoreQueueNow();

  const std::string rootID = task.Path;
  const std::string folder = restoreFolderPath(rootID);
  const auto started = std::chrono::steady_clock::now();
  std::optional<library::RestoreProgress> completeRecord;
  // Called with the library's main lock held: it only builds and sends.
  auto progress = [&](const library::RestoreProgress& p) {
    library::RestoreProgress r = p;
    r.TaskID = task.ID;
    r.RootID = rootID;
    if (r.Folder.empty()) r.Folder = folder;
    r.ElapsedMS = millisSince(started);
    r.QueueRemaining = restoreQueueRemaining(task.ID);
    if (r.Phase == "folder_complete") {
      // Held back, because the run counts as complete only once its end state has been stored. The
      // record then becomes the base of the closing one.
      completeRecord = std::move(r);
      return;
    }
    emitRestoreProgressNow(r);
  };
  library::FolderRestoreOutcome out = runFolderRestore(slot->ctx, rootID, progress);
  const bool userCancelled = operationUserCancelled();

  std::string state = "completed";
  std::string code;
  if (out.err && base::Is(out.err, base::ErrCanceled)) {
    // A cancel by the user ends the task for good. Any other cancellation leaves it paused, so
    // nextRestoreTask can pick it again.
    state = userCancelled ? "cancelled" : "paused";
    code = userCancelled ? "cancelled" : "interrupted";
  } else if (out.err || out.result.Unresolved > 0) {
    // A run that left protected files behind did not restore the folder,
    // even when it ended without an error: saying it was removed from the
    // protected library would be false, and the task can be queued again.
    state = "failed";
    code = "restore_failed";
  }
  base::Error writeErr;
  if (auto written = svc->SetOperationTaskState(steady, task.ID, state, code); !written.ok()) {
    writeErr = written.error();
    // If the end state cannot be stored, a run without an error of its own is reported as failed,
    // so the page is not told of a completion that the task record lacks.
    if (!out.err) {
      state = "failed";
      code = "restore_failed";
    }
  }

  library::RestoreProgress last;
  // Starting from the held-back record keeps the fields the library filled in. Every other end
  // starts from a blank record.
  if (state == "completed" && completeRecord) last = *completeRecord;
  last.TaskID = task.ID;
  last.RootID = rootID;
  last.Folder = folder;
  last.QueueRemaining = restoreQueueRemaining(task.ID);
  last.Restored = out.result.Restored;
  last.Failed = out.result.Unresolved;
  const closingRecord& c = closingRecordOf(state);
  last.Phase = c.phase;
  last.Detail = c.detail;
  last.DetailMessage = keyed(std::string(c.detail), std::string(c.key));
  // Only a completed run keeps the name of the record the library sent.
  if (state != "completed") last.Name = base::BaseName(folder);
  // A paused run has not ended, so its elapsed time and restored names stay at their defaults.
  if (state != "paused") {
    last.ElapsedMS = millisSince(started);
    last.RestoredNames = out.result.RestoredNames;
  }
  if (state == "completed") {
    // A completion time of 0 is replaced by the current wall-clock time.
    last.CompletedUnixMS = out.result.CompletedUnixMS ? out.result.CompletedUnixMS : unixMillisNow();
    last.CleanupPerformed = out.result.CleanupPerformed;
    last.ZelvaneRemoved = out.result.ZelvaneRemoved;
  }
  emitRestoreProgressNow(last);
  emitRestoreQueueNow();
  emitRestoreLibraryChanged(*this, task.ID, rootID, state);
  // Freed last, so no other media operation can claim the slot before the closing events have been
  // handed over.
  slot->finish();
  if (out.err) return out.err;
  if (writeErr) return writeErr;
  return base::Ok();
}

// Only sets the flag and wakes the worker. A restore in progress is not cancelled by this, and it
// has to end before joinRestoreQueue can return.
void App::beginStoppingRestoreQueue() {
  base::MutexLock held(restoreWorkerMu);
  restoreStopping = true;
  restoreWorkerCv.NotifyAll();
}

void App::joinRestoreQueue() {
  std::jthread worker;
  {
    base::MutexLock held(restoreWorkerMu);
    restoreStopping = true;
    restoreWorkerCv.NotifyAll();
    // Moved out so that the join happens without the lock. The worker needs restoreWorkerMu to see
    // the stop flag, so joining while holding it would deadlock. A second call gets an empty
    // thread and returns at once.
    worker = std::move(restoreWorker);
  }
  if (worker.joinable()) worker.join();
}

// ---- Operations ----

base::Result<library::TaskView> App::QueueRestoreFolder(const std::string& rootID) {
  if (auto err = ready()) return err;
  auto task = service()->CreateQueuedRestoreTask(context(), rootID);
  if (!task.ok()) return task;
  emitRestoreQueueNow();
  // Kicked only after the task is stored, so the pass that follows can find it.
  kickRestoreQueue();
  return task;
}

base::Result<library::TaskView> App::CancelRestoreTask(const std::string& taskID) {
  if (auto err = ready()) return err;
  auto svc = service();
  auto task = svc->GetOperationTask(context(), taskID);
  if (!task.ok()) return task;
  if (task->Kind != kRestoreKind) return ErrNotARestoreTask;
  // A waiting restore has no run to stop, so its stored state is changed directly.
  if (task->State == "queued" || task->State == "paused") {
    auto moved = svc->SetOperationTaskState(context(), taskID, "cancelled", "cancelled_before_start");
    if (!moved.ok()) return moved;
    emitRestoreQueueNow();
    return moved;
  }
  // The run may have ended since the state was read. Then no current operation carries this id,
  // and the caller is told to refresh.
  if (task->State == "running" || task->State == "pausing" || task->State == "resuming") {
    // The worker records "cancelled" once the run stops at a file boundary.
    if (!cancelOperationOfTask(taskID)) return ErrRestoreStateChanged;
    emitRestoreQueueNow();
    // This copy was read before the cancel and still shows the old state.
    return task;
  }
  return ErrRestoreNotWaiting;
}

// Runs the restore on the caller's thread instead of the worker's. The slot is claimed before the
// task is created, so the worker may see the new queued task but cannot start it.
library::FolderRestoreOutcome App::RestoreFolder(const std::string& rootID) {
  library::FolderRestoreOutcome out;
  if ((out.err = ready())) return out;
  auto slot = beginOperation();
  if (!slot.ok()) {
    out.err = slot.error();
    return out;
  }
  auto svc = service();
  auto task = svc->CreateQueuedRestoreTask(slot->ctx, rootID);
  if (task.ok()) {
    attachOperationTask(task->ID);
    task = svc->SetOperationTaskState(slot->ctx, task->ID, "running", "");
  }
  if (!task.ok()) {
    slot->finish();
    out.err = task.error();
    return out;
  }
  const library::RestoreProgressFunc progress = restoreProgressEvents();
  out = runFolderRestore(slot->ctx, rootID, progress);
  std::string state = "completed";
  std::string code;
  // Every cancellation is stored as cancelled here, never as paused, so the queue does not take
  // this restore up again later.
  if (out.err && base::Is(out.err, base::ErrCanceled)) {
    state = "cancelled";
    code = "cancelled";
  } else if (out.err) {
    library::RestoreProgress failed;
    failed.Phase = "failed";
    failed.Detail = "Restore stopped safely; unresolved protected files remain available for retry";
    failed.DetailMessage =
        keyed(failed.Detail, "recovery.instruction.restore_stopped_safely_unresolved_protected_files_remain_available_for_retry");
    progress(failed);
    state = "failed";
    code = "restore_failed";
  }
  // The slot's context may be cancelled by now, so the end state is written with one that is not.
  auto written = svc->SetOperationTaskState(base::WithoutCancel(context()), task->ID, state, code);
  slot->finish();
  // A failed write is reported only when the restore gave no error of its own.
  if (!out.err && !written.ok()) out.err = written.error();
  return out;
}

}  // namespace zelvane::app
