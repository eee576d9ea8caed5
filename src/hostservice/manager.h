// The desktop side of the background host: one per desktop process. The
// calls over the control socket are here; status, install, update, mode
// changes and reports join it with the operations that need them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "diagnostics/value.h"
#include "hostservice/control.h"
#include "hostservice/journal.h"
#include "hostservice/report.h"
#include "hostservice/types.h"

namespace zelvane::hostservice {

using DiagnosticRecorder =
    std::function<void(const std::string& category, const std::string& name, const diagnostics::Fields& fields)>;

// A Status with the operation's error.
struct OperationResult {
  hostservice::Status status;
  base::Error err;
};

class Manager {
public:
  // The folder made absolute; the owner is this process's uid.
  static base::Result<std::unique_ptr<Manager>> NewManager(const std::string& dataDir);
  // The same for another owner than this process's uid (tests running as
  // root act for an ordinary desktop user).
  static base::Result<std::unique_ptr<Manager>> NewManagerForOwner(const std::string& dataDir,
                                                                   const std::string& ownerSID);
  void SetDiagnosticRecorder(DiagnosticRecorder recorder);

  // The whole record: configuration, service manager, the running
  // service's own answer (bounded by ctx), registered executable, latest
  // report. Never fails: failures are inside the record.
  hostservice::Status Status(const base::Context& ctx);
  // "lock" over the socket, sent only while the service runs.
  base::Error Lock(const base::Context& ctx);
  // The release identity and the latest report, appended to an existing
  // developer diagnostics export.
  base::Status AppendModeChangeDiagnosticExport(const std::string& exportPath);
  // "status" and "lock" over the socket as they are.
  CallResult callStatus(const base::Context& ctx);
  CallResult callLock(const base::Context& ctx);
  // "authorise" with a private copy of the key, wiped when the call returns.
  CallResult Authorise(const base::Context& ctx, base::ByteView key, const std::string& scope);
  CallResult Rename(const base::Context& ctx, const std::string& name);
  CallResult RevokeDevice(const base::Context& ctx, const std::string& id);
  CallResult RevokeSession(const base::Context& ctx, const std::string& id);
  CallResult UpdateCasting(const base::Context& ctx, const CastingSettingsView& casting);
  CallResult StopCast(const base::Context& ctx, const std::string& id);
  CallResult DecidePairing(const base::Context& ctx, const std::string& id, bool approve);

  // Installs the service through the install helper (or updates an
  // installed one that is out of date).
  OperationResult InstallWithOperation(const base::Context& ctx, const std::vector<std::string>& roots,
                                       const std::string& id);
  base::Error PrepareLibraryAccess(const base::Context& ctx, const std::string& id,
                                   const std::vector<std::string>& roots);
  OperationResult Update(const base::Context& ctx);
  base::Error PrepareServiceExecutable(const base::Context& ctx, const std::string& id);
  OperationResult Remove(const base::Context& ctx);

  // Mode changes. SetMode begins its own report and prepares library
  // access; SetModeWithOperation runs the change for a report the caller
  // began under id. The status is always filled.
  OperationResult SetMode(const base::Context& ctx, const std::string& mode, base::ByteView key,
                          const std::string& scope, const std::vector<std::string>& roots);
  OperationResult SetModeWithOperation(const base::Context& ctx, const std::string& id, const std::string& mode,
                                       base::ByteView key, const std::string& scope,
                                       const std::vector<std::string>& roots);
  // Finishes a begun report as failed at one of the caller's own stages.
  OperationResult CompleteModeChangeDiagnosticFailure(const base::Context& ctx, const std::string& id,
                                                      const std::string& mode, const std::string& stage,
                                                      const base::Error& err);
  // After a failed change: the foreground server restarted (or not), and
  // why no restart was tried.
  void RecordDesktopFallback(const std::string& id, std::chrono::system_clock::time_point started,
                             const base::Error& err);
  void RecordDesktopFallbackSkipped(const std::string& id, const std::string& reason);
  // The mode helper for "AUTOMATIC" or "OFF", its result and, when the
  // service is to run, its readiness over the socket.
  base::Error applyServiceModeElevated(const base::Context& ctx, const std::string& id, bool automatic,
                                       bool fullReadiness);
  OperationResult finishModeChange(ServiceModeDiagnostic report, const std::string& stage, const base::Error& err,
                                   bool cleanup);
  base::Error runModeChangeStage(const std::string& id, const std::string& stage, std::chrono::nanoseconds timeout,
                                 const std::function<base::Error()>& step, Details details = {});

  // Operation reports.
  base::Error BeginModeChangeDiagnostic(const std::string& id, const std::string& requestedMode);
  void RecordModeChangeDiagnosticStage(const std::string& id, const std::string& stage,
                                       std::chrono::system_clock::time_point started, std::chrono::nanoseconds timeout,
                                       const base::Error& err, Details details = {});
  void recordModeChangeEvent(const ServiceDiagnosticEvent& entry);
  base::Error beginInstallDiagnostic(const std::string& id);
  base::Error beginUpdateDiagnostic(const std::string& id, const hostservice::Status& status);
  ServiceModeDiagnostic initialModeChangeDiagnostic(const std::string& id, const std::string& requestedMode);
  OperationResult completeInstallDiagnostic(const base::Context& ctx, const std::string& id, const std::string& stage,
                                            const base::Error& err);
  OperationResult completeUpdateDiagnostic(const base::Context& ctx, const std::string& id, const std::string& stage,
                                           const base::Error& err);

  // The program handed to the launcher: this build's staged program, the
  // running program when it is installed where only root writes, else a
  // root-owned copy made by the launcher first.
  base::Result<std::string> trustedHelperProgram(const base::Context& ctx);
  base::Status launchHelper(const base::Context& ctx, const std::vector<std::string>& args);
  // This process's program ("/proc/self/exe"), or the one tests name.
  std::string desktopExecutable() const;
  void setDesktopImageForTesting(std::string path) { testImage_ = std::move(path); }

  const std::string& dataDir() const { return dataDir_; }
  const std::string& ownerSID() const { return ownerSID_; }
  std::chrono::system_clock::time_point sessionStarted() const { return sessionStarted_; }
  void setTimeoutsForTesting(ControlTimeouts t) { timeouts_ = t; }

private:
  Manager(std::string dataDir, std::string ownerSID);
  CallResult call(const base::Context& ctx, const ControlRequest& request);

  const std::string dataDir_;
  const std::string ownerSID_;
  DiagnosticRecorder diagnosticRecorder_;
  std::mutex installMu;
  std::mutex updateMu;
  const std::chrono::system_clock::time_point sessionStarted_;
  ControlTimeouts timeouts_;
  std::string testImage_;
};

// The decimal uid of this process, the system's "SID" text.
std::string currentUserSID();

}  // namespace zelvane::hostservice
