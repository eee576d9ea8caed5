// The single media-operation slot: at most one long media operation runs,
// with a context of its own, a pause request, and the full lock it owes
// when the desktop locked while it ran.
#include "app/app.h"

namespace zelvane::app {

// Refuses at once instead of waiting when the slot is taken. A set opCancel is what marks it as
// taken, from here until the returned finish function runs.
base::Result<App::OperationSlot> App::beginOperation() {
  base::MutexLock held(opMu);
  if (opCancel) return ErrOperationBusy;
  auto made = base::WithCancel(context());
  base::CancelFunc cancel = made.second;
  opCancel = cancel;
  opDone = std::make_shared<doneSignal>();
  opPause = false;
  opTaskID.clear();
  opUserCancel = false;
  return OperationSlot{made.first, [this, cancel] { finishOperation(cancel); }};
}

void App::finishOperation(const base::CancelFunc& cancel) {
  cancel();
  {
    base::MutexLock held(opMu);
    auto done = std::move(opDone);
    opCancel = nullptr;
    opDone = nullptr;
    opPause = false;
    opTaskID.clear();
    opUserCancel = false;
    // Signalled after the fields are cleared and still under opMu, so a waiter that then takes
    // opMu finds this run gone.
    if (done) done->signal.second();
  }
  base::MutexLock held(securityMu);
  // The debt is cleared in either case, but the library is locked only if the session is still
  // locked by now.
  bool owed = deferredLock.exchange(false);
  auto svc = service();
  if (owed && sessionLocked.load() && svc) {
    recordDiagnostic("Security", "ProcessingCompletedAfterSessionLock", {{"processingContinued", true}});
    svc->Lock();
  }
}

void App::cancelCurrentOperation(bool user) {
  base::MutexLock held(opMu);
  if (!opCancel) return;
  opUserCancel = user;
  opCancel();
}

// An id that is not the current run's returns false, so a late cancel cannot stop the run that
// followed.
bool App::cancelOperationOfTask(std::string_view taskID) {
  base::MutexLock held(opMu);
  if (!opCancel || opTaskID.empty() || opTaskID != taskID) return false;
  opUserCancel = true;
  opCancel();
  return true;
}

void App::attachOperationTask(std::string taskID) {
  base::MutexLock held(opMu);
  opTaskID = std::move(taskID);
}

bool App::pauseRequested() {
  base::MutexLock held(opMu);
  return opPause;
}

bool App::requestPause() {
  base::MutexLock held(opMu);
  // A run without an attached task cannot be paused.
  if (!opCancel || opTaskID.empty()) return false;
  opPause = true;
  return true;
}

// finishOperation resets this flag, so a run must read it before giving up the slot.
bool App::operationUserCancelled() {
  base::MutexLock held(opMu);
  return opUserCancel;
}

bool App::operationActive() {
  base::MutexLock held(opMu);
  return static_cast<bool>(opCancel);
}

}  // namespace zelvane::app
