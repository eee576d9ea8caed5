// The desktop side of the background host: one per desktop process. The
// calls over the control socket are here; status, install, update, mode
// changes and reports join it with the operations that need them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "diagnostics/value.h"
#include "hostservice/control.h"
#include "hostservice/types.h"

namespace zelvane::hostservice {

using DiagnosticRecorder =
    std::function<void(const std::string& category, const std::string& name, const diagnostics::Fields& fields)>;

class Manager {
public:
  // The folder made absolute; the owner is this process's uid.
  static base::Result<std::unique_ptr<Manager>> NewManager(const std::string& dataDir);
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
};

// The decimal uid of this process, the system's "SID" text.
std::string currentUserSID();

}  // namespace zelvane::hostservice
