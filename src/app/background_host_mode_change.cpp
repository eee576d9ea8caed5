// The Manager's entries of a mode change the desktop drives. The host's
// side of the change (its helper run, the transition and the report's
// close) is not in this build yet: the change itself is refused, and the
// report's entries the desktop makes around it go to the journal as
// stage events.
#include "app/background_host_manager.h"

namespace zelvane::app {

namespace {
const base::Error ErrModeChangeWaiting =
    base::NewError("background service: changing the operating mode is not available in this build");
}  // namespace

OperationResult ManagerHost::SetModeWithOperation(const base::Context& ctx, const std::string&, const std::string&,
                                                  base::ByteView, const std::string&,
                                                  const std::vector<std::string>&) {
  return {manager_->Status(ctx), ErrModeChangeWaiting};
}

OperationResult ManagerHost::CompleteModeChangeDiagnosticFailure(const base::Context& ctx, const std::string&,
                                                                 const std::string&, const std::string&,
                                                                 const base::Error& err) {
  return {manager_->Status(ctx), err};
}

void ManagerHost::RecordDesktopFallback(const std::string& id, std::chrono::system_clock::time_point started,
                                        const base::Error& err) {
  manager_->RecordModeChangeDiagnosticStage(
      id, "desktop_fallback", started, std::chrono::seconds(12), err,
      {{"scope", hostservice::DetailValue::Text("foreground server stopped by this mode-change operation")}});
}

void ManagerHost::RecordDesktopFallbackSkipped(const std::string& id, const std::string& reason) {
  hostservice::ServiceDiagnosticEvent e;
  e.CorrelationID = id;
  e.Source = hostservice::kSourceDesktop;
  e.Stage = "desktop_fallback";
  e.Result = "NOT_ATTEMPTED";
  e.StartedAt = hostservice::formatJournalTime(std::chrono::system_clock::now());
  e.Details = {{"reason", hostservice::DetailValue::Text(reason)}};
  manager_->recordModeChangeEvent(e);
}

}  // namespace zelvane::app
