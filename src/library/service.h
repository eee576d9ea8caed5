// The library Service: the one object the shell talks to. It grows with
// every feature; here it holds the session scope, the persisted task list
// and the critical-work counter.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "catalogue/catalogue.h"
#include "diagnostics/store.h"
#include "library/errors.h"
#include "library/task_view.h"
#include "library/workload.h"

namespace zelvane::library {

// "FULL" after a full unlock, "FAMILY" after a family unlock, empty while
// locked.
using LibraryScope = std::string;
inline constexpr std::string_view kScopeFull = "FULL";
inline constexpr std::string_view kScopeFamily = "FAMILY";

// What tests substitute; the defaults are the real ones.
struct ServiceOptions {
  const base::Clock* clock = nullptr;                   // the system clock
  diagnostics::Store* developerDiagnostics = nullptr;  // none; must outlive the service
};

class Service;

// Builds the Service for the application data folder.
std::unique_ptr<Service> New(const std::string& dataDir, const ServiceOptions& options = {});

class Service {
public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The persisted task list. Each operation holds taskMu for its whole run
  // and never the main lock.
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

private:
  friend std::unique_ptr<Service> New(const std::string&, const ServiceOptions&);
  friend struct ServiceTestAccess;

  // The thumbnail job as far as critical work needs to see it.
  struct thumbnailJobState {
    std::string StatusState;
    bool StatusCancellable = false;
    // Cancels the item being generated; empty when none runs.
    std::function<void()> cancelCurrent;
  };

  Service(std::string dataDir, const ServiceOptions& options);

  LibraryScope sessionScope();
  void setSessionScope(LibraryScope scope);
  // The unlock path stores the open catalogue as its last step and the
  // lock path stores none; the task list reads it without the main lock.
  void setTaskCatalogue(catalogue::Catalogue* c);

  // Marks the start of a protection, restore or key-conversion run; the
  // run calls the release function on every way out.
  ReleaseFunc beginCriticalMediaWork();
  void preemptThumbnailForCriticalWork();

  base::Result<TaskView> putAndReadTaskLocked(const base::Context& ctx, catalogue::Catalogue& c,
                                              const catalogue::OperationTaskRecord& record);

  std::string dataDir;
  const base::Clock* clock;

  std::mutex mu;

  std::mutex taskMu;
  std::atomic<catalogue::Catalogue*> taskCatalogue{nullptr};

  std::shared_mutex scopeMu;
  LibraryScope currentScope;

  std::mutex thumbnailMu;
  std::shared_ptr<thumbnailJobState> thumbnailJob;

  const std::shared_ptr<mediaWorkloadCoordinator> workload;
  diagnostics::Store* developerDiagnostics;
};

}  // namespace zelvane::library
