#include "library/service.h"

namespace zelvane::library {

std::unique_ptr<Service> New(const std::string& dataDir, const ServiceOptions& options) {
  return std::unique_ptr<Service>(new Service(dataDir, options));
}

Service::Service(std::string dir, const ServiceOptions& options)
    : dataDir(std::move(dir)),
      clock(options.clock ? options.clock : &base::SystemClock()),
      workload(mediaWorkloadCoordinator::create()),
      developerDiagnostics(options.developerDiagnostics) {}

LibraryScope Service::sessionScope() {
  std::shared_lock lock(scopeMu);
  return currentScope;
}

void Service::setSessionScope(LibraryScope scope) {
  std::unique_lock lock(scopeMu);
  currentScope = std::move(scope);
}

void Service::setTaskCatalogue(catalogue::Catalogue* c) {
  std::lock_guard lock(taskMu);
  taskCatalogue.store(c);
}

ReleaseFunc Service::beginCriticalMediaWork() {
  ReleaseFunc release = workload->beginCritical();
  preemptThumbnailForCriticalWork();
  if (developerDiagnostics) {
    developerDiagnostics->Record("Thumbnail", "WaitingForCriticalWork", {{"state", "waiting_for_encryption"}});
  }
  return release;
}

void Service::preemptThumbnailForCriticalWork() {
  std::lock_guard lock(thumbnailMu);
  if (!thumbnailJob || !thumbnailJob->StatusCancellable) return;
  thumbnailJob->StatusState = "waiting_for_encryption";
  if (thumbnailJob->cancelCurrent) thumbnailJob->cancelCurrent();
}

}  // namespace zelvane::library
