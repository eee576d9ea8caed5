// The host Manager as the desktop's background host: each call passes
// through unchanged. The mode change's own entries are in
// background_host_mode_change.cpp.
#include "app/background_host_manager.h"

namespace zelvane::app {

// Hands the desktop's calls to the shared Manager and returns its answers untouched, so errors,
// waits and state stay the Manager's concern. Nothing here takes a lock or remembers anything
// between calls. The methods share only manager_ and dereference it without a check, so a host
// should come from managerBackgroundHost, which turns a missing Manager into a missing host.
hostservice::Status ManagerHost::Status(const base::Context& ctx) { return manager_->Status(ctx); }
base::Error ManagerHost::Lock(const base::Context& ctx) { return manager_->Lock(ctx); }
// The key goes on as a view, so the caller's buffer has to stay alive and unchanged until this
// returns.
CallResult ManagerHost::Authorise(const base::Context& ctx, base::ByteView key, const std::string& scope) {
  return manager_->Authorise(ctx, key, scope);
}
CallResult ManagerHost::Rename(const base::Context& ctx, const std::string& name) {
  return manager_->Rename(ctx, name);
}
CallResult ManagerHost::RevokeDevice(const base::Context& ctx, const std::string& id) {
  return manager_->RevokeDevice(ctx, id);
}
CallResult ManagerHost::RevokeSession(const base::Context& ctx, const std::string& id) {
  return manager_->RevokeSession(ctx, id);
}
CallResult ManagerHost::UpdateCasting(const base::Context& ctx, const hostservice::CastingSettingsView& casting) {
  return manager_->UpdateCasting(ctx, casting);
}
CallResult ManagerHost::StopCast(const base::Context& ctx, const std::string& id) {
  return manager_->StopCast(ctx, id);
}
CallResult ManagerHost::DecidePairing(const base::Context& ctx, const std::string& id, bool approve) {
  return manager_->DecidePairing(ctx, id, approve);
}
// The roots come before the id here, the reverse of PrepareLibraryAccess. The two types differ, so
// a mix-up does not compile.
OperationResult ManagerHost::InstallWithOperation(const base::Context& ctx, const std::vector<std::string>& roots,
                                                  const std::string& id) {
  return manager_->InstallWithOperation(ctx, roots, id);
}
OperationResult ManagerHost::Update(const base::Context& ctx) { return manager_->Update(ctx); }
OperationResult ManagerHost::Remove(const base::Context& ctx) { return manager_->Remove(ctx); }
// Takes no context, so a caller's timeout or cancellation cannot reach this call. The same holds
// for the other entries that only record.
base::Error ManagerHost::BeginModeChangeDiagnostic(const std::string& id, const std::string& requestedMode) {
  return manager_->BeginModeChangeDiagnostic(id, requestedMode);
}
void ManagerHost::RecordModeChangeDiagnosticStage(const std::string& id, const std::string& stage,
                                                  std::chrono::system_clock::time_point started,
                                                  std::chrono::nanoseconds timeout, const base::Error& err,
                                                  hostservice::Details details) {
  // details came in by value and is not used again, so it can be moved on without a copy.
  manager_->RecordModeChangeDiagnosticStage(id, stage, started, timeout, err, std::move(details));
}
base::Error ManagerHost::PrepareServiceExecutable(const base::Context& ctx, const std::string& id) {
  return manager_->PrepareServiceExecutable(ctx, id);
}
base::Error ManagerHost::PrepareLibraryAccess(const base::Context& ctx, const std::string& id,
                                              const std::vector<std::string>& roots) {
  return manager_->PrepareLibraryAccess(ctx, id, roots);
}

// A null Manager gives a null host instead of a wrapper that would dereference it on its first
// call. Callers then have one pointer to test.
std::shared_ptr<BackgroundHost> managerBackgroundHost(std::shared_ptr<hostservice::Manager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ManagerHost>(std::move(manager));
}

// The id, mode and scope are all plain strings, so the compiler would not notice two of them
// swapped. Keep this order in step with the caller in background_service_ops.cpp.
OperationResult ManagerHost::SetModeWithOperation(const base::Context& ctx, const std::string& id,
                                                  const std::string& mode, base::ByteView key,
                                                  const std::string& scope, const std::vector<std::string>& roots) {
  return manager_->SetModeWithOperation(ctx, id, mode, key, scope, roots);
}

// Here too id, mode and stage are interchangeable to the compiler; err is the reason the change
// ended at that stage.
OperationResult ManagerHost::CompleteModeChangeDiagnosticFailure(const base::Context& ctx, const std::string& id,
                                                                 const std::string& mode, const std::string& stage,
                                                                 const base::Error& err) {
  return manager_->CompleteModeChangeDiagnosticFailure(ctx, id, mode, stage, err);
}

void ManagerHost::RecordDesktopFallback(const std::string& id, std::chrono::system_clock::time_point started,
                                        const base::Error& err) {
  manager_->RecordDesktopFallback(id, started, err);
}

void ManagerHost::RecordDesktopFallbackSkipped(const std::string& id, const std::string& reason) {
  manager_->RecordDesktopFallbackSkipped(id, reason);
}

}  // namespace zelvane::app
