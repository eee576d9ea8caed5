// The host Manager behind the desktop's BackgroundHost.
#pragma once

#include <memory>

#include "app/background_host.h"

namespace zelvane::app {

// Fits a hostservice::Manager to the interface the desktop calls, so that the service operations
// run the same way against it and against a test's recording host. Calls go straight to the
// Manager it holds, and the object keeps no state of its own, so any ordering between calls is up
// to the caller.
class ManagerHost final : public BackgroundHost {
public:
  // Stores the pointer without checking it; managerBackgroundHost is the place that keeps a null
  // one out.
  explicit ManagerHost(std::shared_ptr<hostservice::Manager> manager) : manager_(std::move(manager)) {}

  // Returns a record with no error beside it, so a caller has only the record's fields to judge
  // by.
  hostservice::Status Status(const base::Context& ctx) override;
  base::Error Lock(const base::Context& ctx) override;
  CallResult Authorise(const base::Context& ctx, base::ByteView key, const std::string& scope) override;
  CallResult Rename(const base::Context& ctx, const std::string& name) override;
  CallResult RevokeDevice(const base::Context& ctx, const std::string& id) override;
  CallResult RevokeSession(const base::Context& ctx, const std::string& id) override;
  CallResult UpdateCasting(const base::Context& ctx, const hostservice::CastingSettingsView& casting) override;
  CallResult StopCast(const base::Context& ctx, const std::string& id) override;
  CallResult DecidePairing(const base::Context& ctx, const std::string& id, bool approve) override;
  OperationResult InstallWithOperation(const base::Context& ctx, const std::vector<std::string>& roots,
                                       const std::string& id) override;
  OperationResult Update(const base::Context& ctx) override;
  OperationResult Remove(const base::Context& ctx) override;
  base::Error BeginModeChangeDiagnostic(const std::string& id, const std::string& requestedMode) override;
  // details is taken by value so that an implementation can move it on.
  void RecordModeChangeDiagnosticStage(const std::string& id, const std::string& stage,
                                       std::chrono::system_clock::time_point started,
                                       std::chrono::nanoseconds timeout, const base::Error& err,
                                       hostservice::Details details) override;
  base::Error PrepareServiceExecutable(const base::Context& ctx, const std::string& id) override;
  base::Error PrepareLibraryAccess(const base::Context& ctx, const std::string& id,
                                   const std::vector<std::string>& roots) override;
  // For "OFF" the desktop passes an empty key, an empty scope and no roots; for other modes it
  // passes all three as prepared.
  OperationResult SetModeWithOperation(const base::Context& ctx, const std::string& id, const std::string& mode,
                                       base::ByteView key, const std::string& scope,
                                       const std::vector<std::string>& roots) override;
  OperationResult CompleteModeChangeDiagnosticFailure(const base::Context& ctx, const std::string& id,
                                                      const std::string& mode, const std::string& stage,
                                                      const base::Error& err) override;
  void RecordDesktopFallback(const std::string& id, std::chrono::system_clock::time_point started,
                             const base::Error& err) override;
  void RecordDesktopFallbackSkipped(const std::string& id, const std::string& reason) override;

private:
  // Shared ownership keeps the Manager alive for as long as this host exists. It is set once in
  // the constructor and not reassigned here.
  std::shared_ptr<hostservice::Manager> manager_;
};

}  // namespace zelvane::app
