// What the desktop asks of the background host: the host Manager's calls
// that the service page, the server-mode routing and the desktop's unlock
// and lock make. The program's is the host Manager itself; tests put their
// own in its place to steer each answer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "hostservice/control.h"
#include "hostservice/journal.h"
#include "hostservice/manager.h"
#include "hostservice/types.h"

namespace zelvane::app {

using hostservice::CallResult;
using hostservice::OperationResult;

class BackgroundHost {
public:
  virtual ~BackgroundHost() = default;

  // Never fails: failures are inside the record.
  virtual hostservice::Status Status(const base::Context& ctx) = 0;
  virtual base::Error Lock(const base::Context& ctx) = 0;
  // The key is copied for the call only.
  virtual CallResult Authorise(const base::Context& ctx, base::ByteView key, const std::string& scope) = 0;

  // The changes routed to the host's own server.
  virtual CallResult Rename(const base::Context& ctx, const std::string& name) = 0;
  virtual CallResult RevokeDevice(const base::Context& ctx, const std::string& id) = 0;
  virtual CallResult RevokeSession(const base::Context& ctx, const std::string& id) = 0;
  virtual CallResult UpdateCasting(const base::Context& ctx, const hostservice::CastingSettingsView& casting) = 0;
  virtual CallResult StopCast(const base::Context& ctx, const std::string& id) = 0;
  virtual CallResult DecidePairing(const base::Context& ctx, const std::string& id, bool approve) = 0;

  // Install, update and removal.
  virtual OperationResult InstallWithOperation(const base::Context& ctx, const std::vector<std::string>& roots,
                                               const std::string& id) = 0;
  virtual OperationResult Update(const base::Context& ctx) = 0;
  virtual OperationResult Remove(const base::Context& ctx) = 0;

  // A mode change the desktop drives: the report it opens, the stages it
  // journals itself, the two preparations the host makes, the change, and
  // the report's close on an early failure or after a failed hand-over.
  virtual base::Error BeginModeChangeDiagnostic(const std::string& id, const std::string& requestedMode) = 0;
  virtual void RecordModeChangeDiagnosticStage(const std::string& id, const std::string& stage,
                                               std::chrono::system_clock::time_point started,
                                               std::chrono::nanoseconds timeout, const base::Error& err,
                                               hostservice::Details details) = 0;
  virtual base::Error PrepareServiceExecutable(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Error PrepareLibraryAccess(const base::Context& ctx, const std::string& id,
                                           const std::vector<std::string>& roots) = 0;
  // The key is empty, the scope empty and no roots for "OFF".
  virtual OperationResult SetModeWithOperation(const base::Context& ctx, const std::string& id,
                                               const std::string& mode, base::ByteView key,
                                               const std::string& scope, const std::vector<std::string>& roots) = 0;
  virtual OperationResult CompleteModeChangeDiagnosticFailure(const base::Context& ctx, const std::string& id,
                                                              const std::string& mode, const std::string& stage,
                                                              const base::Error& err) = 0;
  virtual void RecordDesktopFallback(const std::string& id, std::chrono::system_clock::time_point started,
                                     const base::Error& err) = 0;
  virtual void RecordDesktopFallbackSkipped(const std::string& id, const std::string& reason) = 0;
};

// The host Manager behind the interface.
std::shared_ptr<BackgroundHost> managerBackgroundHost(std::shared_ptr<hostservice::Manager> manager);

}  // namespace zelvane::app
