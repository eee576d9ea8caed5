// The report of one service operation ("background-service-diagnostic-
// latest.json"), with the service snapshot and executable identity records
// it embeds. How reports are begun and completed lives with the operations;
// this is the record and its file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "hostservice/journal.h"

namespace zelvane::hostservice {

// The writer and the loader both join this name to the data folder, so each write replaces the
// report before it.
inline constexpr char kReportFileName[] = "background-service-diagnostic-latest.json";

// Used for the desktop's program, for the service's program and inside each service snapshot, so
// the three can be compared field by field.
struct ServiceExecutableIdentity {
  std::string ConfiguredPath;
  std::string ResolvedPath;
  bool Exists = false;
  std::string FileVersion;
  std::string ProductVersion;
  std::string BuildIdentity;
  std::string ModifiedAt;
  // Signed and SignatureValid are separate flags, so a signature that is present but did not
  // verify can be told from no signature at all.
  bool Signed = false;
  bool SignatureValid = false;
  std::string SignatureStatus;
  std::string Signer;
  bool MatchesDesktopBinary = false;
};

// One look at the service at one moment. A report holds up to four of these, and Label and
// CapturedAt travel with each copy.
struct WindowsServiceSnapshot {
  std::string Label;
  std::string CapturedAt;
  // Read this before ServiceExists: both start false, so a false ServiceExists says nothing by
  // itself when the query failed.
  bool QuerySucceeded = false;
  bool ServiceExists = false;
  // Starts as "UNKNOWN" so that a snapshot nobody filled does not read as proof that the service
  // is absent.
  std::string ServiceExistence = "UNKNOWN";
  std::string ServiceName;
  std::string DisplayName;
  std::string ConfiguredExecutable;
  std::string ConfiguredCommandLine;
  std::string ConfiguredWorkingDirectory;
  std::string WorkingDirectoryEvidence;
  std::string StartType;
  std::string ServiceAccount;
  std::string SCMState;
  std::uint32_t ProcessID = 0;
  std::uint32_t Win32ExitCode = 0;
  std::uint32_t ServiceSpecificExitCode = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHintMS = 0;
  WindowsErrorDetail Error;
  ServiceExecutableIdentity Executable;
};

// The record starts with every flag false and every text empty, so a step that was never reached
// looks the same as one that reported false. The stage and timeline fields tell the two apart.
struct ServiceModeDiagnostic {
  // Stays 0 until writeServiceDiagnosticReport sets it to 2. The decoder accepts 2 alone, so a
  // record encoded without going through the writer is refused on reading.
  std::int64_t FormatVersion = 0;
  // Must satisfy validModeChangeID, or the decoder returns ErrInvalidReport. The writer does not
  // check it, so set it before writing.
  std::string CorrelationID;
  std::string OperationID;
  std::string Operation;
  std::string RequestedMode;
  std::string StartedAt;
  std::string CompletedAt;
  std::int64_t ElapsedMS = 0;
  std::string FinalResult;
  std::string FailureStage;
  std::string Reason;
  WindowsErrorDetail Error;
  std::string WindowsVersion;
  std::uint32_t WindowsBuild = 0;
  std::string Architecture;
  std::string DesktopProcessAccount;
  bool DesktopProcessElevated = false;
  bool ElevationRequired = false;
  bool ElevationRequested = false;
  std::string ElevationResult;
  std::string ServiceAccount;
  ServiceExecutableIdentity DesktopExecutable;
  ServiceExecutableIdentity ServiceExecutable;
  bool ServiceAlreadyExisted = false;
  bool ServiceRegistrationTried = false;
  bool ServiceConfigurationTried = false;
  bool ServiceStartAccepted = false;
  bool ServiceProcessLaunched = false;
  std::uint32_t ServiceProcessID = 0;
  std::string ServiceProcessAccount;
  bool ServiceProcessExited = false;
  std::uint32_t ServiceProcessExitCode = 0;
  std::string ServiceWorkingDirectory;
  bool ProfileConfigurationReady = false;
  bool ProtectedDataReady = false;
  bool ListenerInitialisationBegan = false;
  bool ListenerInitialised = false;
  bool ApplicationReady = false;
  bool FailureSnapshotCaptured = false;
  bool CleanupPerformed = false;
  std::string CleanupResult;
  bool FallbackAttempted = false;
  bool FallbackSucceeded = false;
  std::string EffectiveMode;
  std::string UserMessage;
  // Overwritten by each write with the path below the data folder given there; a value set by the
  // caller is lost.
  std::string ReportPath;
  std::string EventLogCorrelation;
  std::string EvidenceConclusion;
  std::string MissingEvidence;
  std::string RecommendedNextFix;
  // "scmStateTransitions" is always null: nothing fills it.
  std::optional<WindowsServiceSnapshot> PreTransition;
  // Empty when no snapshot was taken at that point, which differs from a snapshot whose query
  // failed.
  std::optional<WindowsServiceSnapshot> FailureState;
  std::optional<WindowsServiceSnapshot> PostCleanup;
  std::optional<WindowsServiceSnapshot> FinalState;
  std::optional<std::vector<ServiceDiagnosticEvent>> Timeline;         // null when never filled
  std::optional<std::vector<std::string>> ChronologicalTimeline;      // null when never filled
};

// Returned for JSON that reads well but has the wrong version or correlation id; broken JSON gives
// a separate decode error.
inline const base::Error ErrInvalidReport = base::NewError("background service: invalid diagnostic report");

// Sets FormatVersion 2 and ReportPath on the record, then replaces the file
// (indented JSON and a line feed, 0600).
base::Status writeServiceDiagnosticReport(const std::string& dataDir, ServiceModeDiagnostic& report);
// Read errors and decode errors both come back unchanged, so a caller can tell a missing file from
// an invalid one.
base::Result<ServiceModeDiagnostic> loadServiceDiagnosticReport(const std::string& dataDir);
// The file's text form and its lenient reading.
base::Result<std::string> encodeServiceDiagnosticReport(const ServiceModeDiagnostic& report);
base::Result<ServiceModeDiagnostic> decodeServiceDiagnosticReport(std::string_view text);

}  // namespace zelvane::hostservice
