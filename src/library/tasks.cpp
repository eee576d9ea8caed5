/*
 * Stores operation tasks in the catalogue and steers them through their states, handing callers
 * views rather than records. Methods that touch the catalogue hold taskMu from loading
 * taskCatalogue to their last read or write, so no other call here comes between a check and the
 * write that rests on it; a null pointer means ErrProfileLocked. Creating a task or setting its
 * state ends in putAndReadTaskLocked. NormaliseInterruptedTasks parks tasks left in motion as
 * paused, which HasPausedTask can then report.
 */
#include <algorithm>

#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "library/id_list.h"
#include "library/service.h"
#include "library/task_view.h"

namespace zelvane::library {

namespace {

using catalogue::OperationTaskRecord;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The allowed state changes besides setting a state to itself.
bool allowedTaskChange(std::string_view from, std::string_view to) {
  using namespace catalogue;
  if (from == to) return true;
  if (from == kTaskQueued) return to == kTaskRunning || to == kTaskCancelled;
  if (from == kTaskRunning) {
    return to == kTaskPausing || to == kTaskPaused || to == kTaskCompleted || to == kTaskCancelled ||
           to == kTaskFailed;
  }
  if (from == kTaskPausing) return to == kTaskPaused || to == kTaskCancelled || to == kTaskFailed;
  // A paused task goes through resuming first; paused straight to running is refused.
  if (from == kTaskPaused) return to == kTaskResuming || to == kTaskCancelled;
  if (from == kTaskResuming) {
    return to == kTaskRunning || to == kTaskPausing || to == kTaskPaused || to == kTaskCompleted ||
           to == kTaskCancelled || to == kTaskFailed;
  }
  // Completed, cancelled and failed have no way out: completed to running ends here, while
  // completed to completed has passed on the first line.
  return false;
}

// False once a task is completed, cancelled or failed, so a finished restore does not stop a new
// one for the same folder.
bool inQueue(std::string_view state) {
  using namespace catalogue;
  return state == kTaskQueued || state == kTaskRunning || state == kTaskPausing || state == kTaskPaused ||
         state == kTaskResuming;
}

bool inMotion(std::string_view state) {
  using namespace catalogue;
  return state == kTaskRunning || state == kTaskPausing || state == kTaskResuming;
}

OperationTaskRecord newTask(std::string_view kind, std::string_view state) {
  OperationTaskRecord r;
  r.ID = catalogue::NewID();
  r.MetadataVersion = 1;
  r.Kind = std::string(kind);
  r.State = std::string(state);
  r.Private.Version = 1;
  return r;
}

}  // namespace

// The caller must hold taskMu. Reads the record back so the view shows what the catalogue stored;
// when that read fails, the error is returned although the write has been made.
base::Result<TaskView> Service::putAndReadTaskLocked(const base::Context& ctx, catalogue::Catalogue& c,
                                                     const OperationTaskRecord& record) {
  ZV_TRY(c.PutOperationTask(ctx, record));
  auto stored = c.GetOperationTask(ctx, record.ID);
  if (!stored.ok()) return stored.error();
  return taskView(*stored);
}

base::Result<TaskView> Service::CreateFolderSelectionTask(const base::Context& ctx,
                                                          const std::vector<std::string>& paths,
                                                          const std::vector<std::string>& exclusions,
                                                          std::string_view mode) {
  base::MutexLock lock(taskMu);
  catalogue::Catalogue* c = taskCatalogue.load();
  if (!c) return ErrProfileLocked;
  if (sessionScope() == kScopeFamily) return ErrFullScopeRequired;
  OperationTaskRecord r = newTask(catalogue::kTaskProtectFolder, catalogue::kTaskRunning);
  // Path repeats the first of Paths. front() on an empty vector is undefined, so with no paths
  // Path stays empty.
  if (!paths.empty()) r.Private.Path = paths.front();
  r.Private.Paths = paths;
  r.Private.Exclusions = exclusions;
  r.Private.Mode = trimmed(mode);
  return putAndReadTaskLocked(ctx, *c, r);
}

base::Result<TaskView> Service::CreateOperationTask(const base::Context& ctx, std::string_view kind,
                                                    std::string_view path, std::string_view mode,
                                                    const std::vector<std::string>& assetIDs) {
  base::MutexLock lock(taskMu);
  catalogue::Catalogue* c = taskCatalogue.load();
  if (!c) return ErrProfileLocked;
  if (sessionScope() == kScopeFamily) return ErrFullScopeRequired;
  // Kinds may be spelt loosely: " Protect-Folder " becomes "protect_folder".
  std::string normalisedKind = base::SimpleLower(base::TrimSpace(kind));
  std::replace(normalisedKind.begin(), normalisedKind.end(), '-', '_');
  OperationTaskRecord r = newTask(normalisedKind, catalogue::kTaskRunning);
  r.Private.Path = trimmed(path);
  r.Private.Mode = trimmed(mode);
  r.Private.AssetIDs = distinctNonEmpty(assetIDs);
  return putAndReadTaskLocked(ctx, *c, r);
}

base::Result<TaskView> Service::CreateQueuedRestoreTask(const base::Context& ctx, std::string_view path) {
  base::MutexLock lock(taskMu);
  catalogue::Catalogue* c = taskCatalogue.load();
  if (!c) return ErrProfileLocked;
  std::string folder = trimmed(path);
  if (folder.empty()) return catalogue::ErrInvalidRecord;
  // Before the queue is read: reusing a queued task must not hand a Full
  // Library task to a Family session either.
  if (sessionScope() == kScopeFamily) return ErrFullScopeRequired;

  auto open = c->ListOperationTasks(ctx);
  if (!open.ok()) return open.error();
  for (const OperationTaskRecord& t : *open) {
    // Compares the trimmed path exactly, so the same path in other case makes a second task. A
    // match is returned as it stands, even if paused, and nothing is written.
    if (t.Kind == catalogue::kTaskRestoreFolder && t.Private.Path == folder && inQueue(t.State)) return taskView(t);
  }
  // Strictly later than every open task, so the new one sorts behind them
  // all even when the clock has gone back.
  std::int64_t created = clock->NowUnixMilli();
  // With the clock at 100 and tasks created at 90, 150 and 120, created goes 100, 151, 151.
  for (const OperationTaskRecord& t : *open) {
    if (created <= t.CreatedUnixMS) created = t.CreatedUnixMS + 1;
  }
  OperationTaskRecord r = newTask(catalogue::kTaskRestoreFolder, catalogue::kTaskQueued);
  r.Private.Path = folder;
  r.CreatedUnixMS = created;
  return putAndReadTaskLocked(ctx, *c, r);
}

base::Result<TaskView> Service::SetOperationTaskState(const base::Context& ctx, std::string_view id,
                                                      std::string_view state, std::string_view errorCode) {
  base::MutexLock lock(taskMu);
  catalogue::Catalogue* c = taskCatalogue.load();
  if (!c) return ErrProfileLocked;
  std::string next = trimmed(state);
  if (!catalogue::validTaskState(next)) return catalogue::ErrInvalidRecord;
  auto task = c->GetOperationTask(ctx, id);
  if (!task.ok()) return task.error();
  // Checked against the stored state under the same lock as the write, so no other call here can
  // change the state in between.
  if (!allowedTaskChange(task->State, next)) return catalogue::ErrInvalidRecord;
  task->State = next;
  // Replaces the old code each time, so setting the same state again with an empty code clears it.
  task->Private.ErrorCode = trimmed(errorCode);
  return putAndReadTaskLocked(ctx, *c, *task);
}

base::Result<std::vector<TaskView>> Service::ListOperationTasks(const base::Context& ctx) {
  base::MutexLock lock(taskMu);
  catalogue::Catalogue* c = taskCatalogue.load();
  if (!c) return ErrProfileLocked;
  // A Family session sees an empty list rather than ErrFullScopeRequired, so HasPausedTask is
  // false there too.
  if (sessionScope() == kScopeFamily) return std::vector<TaskView>{};
  auto open = c->ListOperationTasks(ctx);
  if (!open.ok()) return open.error();
  std::vector<TaskView> views;
  views.reserve(open->size());
  for (const auto& t : *open) views.push_back(taskView(t));
  return views;
}

base::Result<TaskView> Service::GetOperationTask(const base::Context& ctx, std::string_view id) {
  base::MutexLock lock(taskMu);
  catalogue::Catalogue* c = taskCatalogue.load();
  if (!c) return ErrProfileLocked;
  // Answered before the id is looked up, so the reply is the same whether or not the task exists.
  if (sessionScope() == kScopeFamily) return catalogue::ErrNotFound;
  auto task = c->GetOperationTask(ctx, id);
  if (!task.ok()) return task.error();
  return taskView(*task);
}

base::Status Service::NormaliseInterruptedTasks(const base::Context& ctx) {
  base::MutexLock lock(taskMu);
  catalogue::Catalogue* c = taskCatalogue.load();
  if (!c) return ErrProfileLocked;
  auto open = c->ListOperationTasks(ctx);
  if (!open.ok()) return open.error();
  for (OperationTaskRecord& t : *open) {
    if (!inMotion(t.State)) continue;
    t.State = std::string(catalogue::kTaskPaused);
    // Stops at the first failed write, with earlier tasks already paused. Calling again is
    // harmless, as paused tasks are skipped.
    ZV_TRY(c->PutOperationTask(ctx, t));
  }
  return base::Ok();
}

// Locking is left to ListOperationTasks. False also covers a locked profile and a failed read, so
// it does not prove that nothing is paused.
bool Service::HasPausedTask(const base::Context& ctx) {
  auto tasks = ListOperationTasks(ctx);
  if (!tasks.ok()) return false;
  for (const TaskView& t : *tasks) {
    if (t.State == catalogue::kTaskPaused || t.State == catalogue::kTaskPausing) return true;
  }
  return false;
}

}  // namespace zelvane::library
