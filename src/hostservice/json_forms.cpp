/*
 * Converts journal entries, mode change reports and the service status to JSON and back. The
 * writers build ordered objects, so the order of assignment is the order in the output, and larger
 * records nest the smaller ones: a status holds a report, which holds snapshots and entries.
 * appendStatus writes the same status straight to text and has to be kept in step with status().
 * The readers fill a caller's struct: an absent or null member leaves the field as it was, a wrong
 * type returns false, and the struct may then be partly filled. indent lays out compact JSON for
 * reading.
 */
#include "hostservice/json_forms.h"

#include <limits>
#include <string>

#include "base/gojson.h"

namespace zelvane::hostservice::json_forms {

namespace {
// An empty text leaves no member when omitEmpty is set. Members that must appear even when empty
// are assigned directly by the callers.
void putText(ojson& j, const char* key, const std::string& v, bool omitEmpty) {
  if (!omitEmpty || !v.empty()) j[key] = v;
}
// A template so that signed 64-bit and unsigned 32-bit fields keep their own type in the JSON.
// With omitEmpty a zero leaves no member, and the reader then keeps the field's default.
template <typename N>
void putNum(ojson& j, const char* key, N v, bool omitEmpty) {
  if (!omitEmpty || v != 0) j[key] = v;
}

// The booleans are written even when false, so an unsigned or absent executable is stated
// outright; texts that are empty are left out.
ojson identity(const ServiceExecutableIdentity& x) {
  ojson j = ojson::object();
  putText(j, "configuredPath", x.ConfiguredPath, true);
  putText(j, "resolvedPath", x.ResolvedPath, true);
  j["exists"] = x.Exists;
  putText(j, "fileVersion", x.FileVersion, true);
  putText(j, "productVersion", x.ProductVersion, true);
  putText(j, "buildIdentity", x.BuildIdentity, true);
  putText(j, "modifiedAt", x.ModifiedAt, true);
  j["signed"] = x.Signed;
  j["signatureValid"] = x.SignatureValid;
  putText(j, "signatureStatus", x.SignatureStatus, true);
  putText(j, "signer", x.Signer, true);
  j["matchesDesktopBinary"] = x.MatchesDesktopBinary;
  return j;
}

// What identifies the snapshot and tells whether the query worked is written in every case; the
// rest appears only when it has a value, so a service that was not found gives a short object.
ojson snapshot(const WindowsServiceSnapshot& s) {
  ojson j = ojson::object();
  j["label"] = s.Label;
  j["capturedAt"] = s.CapturedAt;
  j["querySucceeded"] = s.QuerySucceeded;
  j["serviceExists"] = s.ServiceExists;
  j["serviceExistence"] = s.ServiceExistence;
  j["serviceName"] = s.ServiceName;
  putText(j, "displayName", s.DisplayName, true);
  putText(j, "configuredExecutable", s.ConfiguredExecutable, true);
  putText(j, "configuredCommandLine", s.ConfiguredCommandLine, true);
  putText(j, "configuredWorkingDirectory", s.ConfiguredWorkingDirectory, true);
  putText(j, "workingDirectoryEvidence", s.WorkingDirectoryEvidence, true);
  putText(j, "startType", s.StartType, true);
  putText(j, "serviceAccount", s.ServiceAccount, true);
  putText(j, "scmState", s.SCMState, true);
  putNum(j, "processId", s.ProcessID, true);
  // An exit code of 0 is left out like an unset one, so the absence of this member does not tell
  // the two apart.
  putNum(j, "win32ExitCode", s.Win32ExitCode, true);
  putNum(j, "serviceSpecificExitCode", s.ServiceSpecificExitCode, true);
  putNum(j, "checkPoint", s.CheckPoint, true);
  putNum(j, "waitHintMs", s.WaitHintMS, true);
  j["error"] = errorDetail(s.Error);
  j["executable"] = identity(s.Executable);
  return j;
}
}  // namespace

// Gives other files access to snapshot, which is local to this one.
ojson serviceSnapshot(const WindowsServiceSnapshot& s) { return snapshot(s); }

ojson errorDetail(const WindowsErrorDetail& d) {
  // Starting from an object matters: a default JSON value is null, and with no fields set the
  // result has to be {}.
  ojson j = ojson::object();
  putNum(j, "code", d.Code, true);
  putText(j, "symbol", d.Symbol, true);
  putText(j, "message", d.Message, true);
  return j;
}

// The order of these assignments is the order on the journal line, which the line form test
// compares as text. The same form is used inside a report's timeline.
ojson event(const ServiceDiagnosticEvent& e) {
  ojson j = ojson::object();
  j["formatVersion"] = e.FormatVersion;
  j["serviceModeChangeId"] = e.CorrelationID;
  putText(j, "operationId", e.OperationID, true);
  j["timestamp"] = e.Timestamp;
  putText(j, "startedAt", e.StartedAt, true);
  putText(j, "completedAt", e.CompletedAt, true);
  putNum(j, "elapsedMs", e.ElapsedMS, true);
  putNum(j, "timeoutMs", e.TimeoutMS, true);
  j["source"] = e.Source;
  j["stage"] = e.Stage;
  j["result"] = e.Result;
  putText(j, "message", e.Message, true);
  j["error"] = errorDetail(e.Error);
  if (!e.Details.empty()) {
    ojson d = ojson::object();
    // std::map keeps the keys in byte order, as Go writes a map.
    for (const auto& [k, v] : e.Details) {
      // Parsing without exceptions gives a discarded value for text that is not JSON, which is
      // then written as null so that one bad detail does not spoil the entry. The text 3 becomes
      // the number 3, and "3" in quotes stays a string.
      auto parsed = ojson::parse(v.JSON, nullptr, false);
      d[k] = parsed.is_discarded() ? ojson(nullptr) : parsed;
    }
    j["details"] = d;
  }
  return j;
}

// Puts the whole report together in a fixed order. A member added here needs its counterpart in
// readReport, or it will be lost when the report is read back.
ojson report(const ServiceModeDiagnostic& r) {
  ojson j = ojson::object();
  j["formatVersion"] = r.FormatVersion;
  j["serviceModeChangeId"] = r.CorrelationID;
  putText(j, "operationId", r.OperationID, true);
  putText(j, "operation", r.Operation, true);
  j["requestedMode"] = r.RequestedMode;
  j["startedAt"] = r.StartedAt;
  putText(j, "completedAt", r.CompletedAt, true);
  putNum(j, "elapsedMs", r.ElapsedMS, true);
  j["finalResult"] = r.FinalResult;
  putText(j, "failureStage", r.FailureStage, true);
  putText(j, "reason", r.Reason, true);
  j["error"] = errorDetail(r.Error);
  putText(j, "windowsVersion", r.WindowsVersion, true);
  putNum(j, "windowsBuild", r.WindowsBuild, true);
  putText(j, "architecture", r.Architecture, true);
  putText(j, "desktopProcessAccount", r.DesktopProcessAccount, true);
  j["desktopProcessElevated"] = r.DesktopProcessElevated;
  j["elevationRequired"] = r.ElevationRequired;
  j["elevationRequested"] = r.ElevationRequested;
  putText(j, "elevationResult", r.ElevationResult, true);
  putText(j, "serviceAccount", r.ServiceAccount, true);
  j["desktopExecutable"] = identity(r.DesktopExecutable);
  j["serviceExecutable"] = identity(r.ServiceExecutable);
  j["serviceAlreadyExisted"] = r.ServiceAlreadyExisted;
  j["serviceRegistrationAttempted"] = r.ServiceRegistrationTried;
  j["serviceConfigurationAttempted"] = r.ServiceConfigurationTried;
  j["serviceStartAccepted"] = r.ServiceStartAccepted;
  j["serviceProcessLaunched"] = r.ServiceProcessLaunched;
  putNum(j, "serviceProcessId", r.ServiceProcessID, true);
  putText(j, "serviceProcessAccount", r.ServiceProcessAccount, true);
  // Written even when false, because an exit code of 0 leaves no member below and so cannot show
  // by itself that the process ended.
  j["serviceProcessExited"] = r.ServiceProcessExited;
  putNum(j, "serviceProcessExitCode", r.ServiceProcessExitCode, true);
  putText(j, "serviceWorkingDirectory", r.ServiceWorkingDirectory, true);
  j["profileConfigurationReady"] = r.ProfileConfigurationReady;
  j["protectedDataReady"] = r.ProtectedDataReady;
  j["listenerInitialisationBegan"] = r.ListenerInitialisationBegan;
  j["listenerInitialised"] = r.ListenerInitialised;
  j["applicationReady"] = r.ApplicationReady;
  j["failureSnapshotCaptured"] = r.FailureSnapshotCaptured;
  j["cleanupPerformed"] = r.CleanupPerformed;
  putText(j, "cleanupResult", r.CleanupResult, true);
  j["fallbackAttempted"] = r.FallbackAttempted;
  j["fallbackSucceeded"] = r.FallbackSucceeded;
  putText(j, "effectiveMode", r.EffectiveMode, true);
  putText(j, "userMessage", r.UserMessage, true);
  putText(j, "reportPath", r.ReportPath, true);
  putText(j, "eventLogCorrelation", r.EventLogCorrelation, true);
  putText(j, "evidenceConclusion", r.EvidenceConclusion, true);
  putText(j, "missingEvidence", r.MissingEvidence, true);
  putText(j, "recommendedNextFix", r.RecommendedNextFix, true);
  // Written as null each time, and readReport does not look at it; the report test expects the
  // member to be there.
  j["scmStateTransitions"] = nullptr;
  // An unset snapshot leaves no member at all, unlike the two timelines below, which are written
  // as null.
  if (r.PreTransition) j["preTransition"] = snapshot(*r.PreTransition);
  if (r.FailureState) j["failureState"] = snapshot(*r.FailureState);
  if (r.PostCleanup) j["postCleanup"] = snapshot(*r.PostCleanup);
  if (r.FinalState) j["finalState"] = snapshot(*r.FinalState);
  if (r.Timeline) {
    // Starting from an array keeps a timeline that is set but empty as [], distinct from the null
    // of an unset one. readReport preserves that difference.
    ojson t = ojson::array();
    for (const auto& e : *r.Timeline) t.push_back(event(e));
    j["timeline"] = t;
  } else {
    j["timeline"] = nullptr;
  }
  if (r.ChronologicalTimeline) {
    j["chronologicalTimeline"] = *r.ChronologicalTimeline;
  } else {
    j["chronologicalTimeline"] = nullptr;
  }
  return j;
}

// The status as a JSON tree. appendStatus produces the same members in the same order as text, so
// a change to one has to be made in the other.
ojson status(const Status& s) {
  ojson j = ojson::object();
  j["version"] = s.Version;
  j["installation"] = s.Installation;
  j["mode"] = s.Mode;
  j["configuredMode"] = s.ConfiguredMode;
  j["modeInEffect"] = s.ModeInEffect;
  j["serviceRunning"] = s.ServiceRunning;
  j["library"] = s.Library;
  j["server"] = s.Server;
  j["lan"] = s.LAN;
  j["unlockRequired"] = s.UnlockRequired;
  j["canInstall"] = s.CanInstall;
  j["canRemove"] = s.CanRemove;
  putText(j, "lastError", s.LastError, true);
  putText(j, "serviceVersion", s.ServiceVersion, true);
  putText(j, "installedFileVersion", s.InstalledFileVersion, true);
  putText(j, "serviceBuild", s.ServiceBuild, true);
  putText(j, "serviceIdentityBasis", s.ServiceIdentityBasis, true);
  putText(j, "serviceExecutable", s.ServiceExecutable, true);
  putText(j, "registeredExecutable", s.RegisteredExecutable, true);
  putText(j, "currentVersion", s.CurrentVersion, true);
  putText(j, "currentBuild", s.CurrentBuild, true);
  j["updateRequired"] = s.UpdateRequired;
  j["canUpdate"] = s.CanUpdate;
  j["updateInProgress"] = s.UpdateInProgress;
  putText(j, "updateStage", s.UpdateStage, true);
  putNum(j, "updateElapsedMs", s.UpdateElapsedMS, true);
  if (s.LastModeChange) j["lastModeChange"] = report(*s.LastModeChange);
  // The host record is held as its JSON text. Text that cannot be parsed becomes an empty object,
  // as in appendStatus.
  auto host = ojson::parse(s.Host.JSON, nullptr, false);
  j["host"] = host.is_discarded() ? ojson::object() : host;
  ojson ra = ojson::object();
  ra["state"] = s.RemoteAccess.State;
  ra["provider"] = s.RemoteAccess.Provider;
  ra["available"] = s.RemoteAccess.Available;
  ra["addresses"] = s.RemoteAccess.Addresses;
  // Without any addresses the member is still a list, matching the bare brackets appendStatus
  // writes.
  if (s.RemoteAccess.Addresses.empty()) ra["addresses"] = ojson::array();
  putText(ra, "diagnosticCode", s.RemoteAccess.DiagnosticCode, true);
  j["remoteAccess"] = ra;
  return j;
}

namespace {

// Members in the order status() puts them, each after a comma.
class statusText {
public:
  // Keeps a reference and appends at once, so the string must outlive this object, and the caller
  // may append to it directly between calls.
  explicit statusText(std::string& out) : out_(out) {}
  // The comma comes first, so the object must already hold a member, and the caller must write
  // exactly one value right after this.
  void key(const char* k) {
    out_.push_back(',');
    base::AppendGoJSONString(out_, k);
    out_.push_back(':');
  }
  void text(const char* k, const std::string& v, bool omitEmpty = false) {
    // Returning before key() keeps a stray comma and name out of the text.
    if (omitEmpty && v.empty()) return;
    key(k);
    base::AppendGoJSONString(out_, v);
  }
  void flag(const char* k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  void number(const char* k, std::int64_t v, bool omitEmpty = false) {
    // As with text(), the test comes before key(), so an omitted zero leaves nothing behind.
    if (omitEmpty && v == 0) return;
    key(k);
    out_ += std::to_string(v);
  }

private:
  std::string& out_;
};

}  // namespace

// Appends to what out already holds. If a nested record cannot be encoded it returns the error
// with the members so far still in out, so the text is usable only on success.
base::Status appendStatus(std::string& out, const Status& s) {
  // The first member is written by hand because statusText puts a comma before every member:
  // version 1 gives {"version":1 and then ,"installation": follows.
  out += "{\"version\":";
  out += std::to_string(s.Version);
  statusText t(out);
  t.text("installation", s.Installation);
  t.text("mode", s.Mode);
  t.text("configuredMode", s.ConfiguredMode);
  t.flag("modeInEffect", s.ModeInEffect);
  t.flag("serviceRunning", s.ServiceRunning);
  t.text("library", s.Library);
  t.text("server", s.Server);
  t.text("lan", s.LAN);
  t.flag("unlockRequired", s.UnlockRequired);
  t.flag("canInstall", s.CanInstall);
  t.flag("canRemove", s.CanRemove);
  // From here on the flag for omitting empty values has to agree with the one status() passes for
  // the same member.
  t.text("lastError", s.LastError, true);
  t.text("serviceVersion", s.ServiceVersion, true);
  t.text("installedFileVersion", s.InstalledFileVersion, true);
  t.text("serviceBuild", s.ServiceBuild, true);
  t.text("serviceIdentityBasis", s.ServiceIdentityBasis, true);
  t.text("serviceExecutable", s.ServiceExecutable, true);
  t.text("registeredExecutable", s.RegisteredExecutable, true);
  t.text("currentVersion", s.CurrentVersion, true);
  t.text("currentBuild", s.CurrentBuild, true);
  t.flag("updateRequired", s.UpdateRequired);
  t.flag("canUpdate", s.CanUpdate);
  t.flag("updateInProgress", s.UpdateInProgress);
  t.text("updateStage", s.UpdateStage, true);
  t.number("updateElapsedMs", s.UpdateElapsedMS, true);
  if (s.LastModeChange) {
    // Encoded before the name is written, so a failure does not leave a name without its value.
    auto r = base::EncodeGoJSON(report(*s.LastModeChange));
    if (!r.ok()) return r.error();
    t.key("lastModeChange");
    out += *r;
  }
  // The server's record is carried as it came, read again so that what is
  // sent is always one valid object. It seldom changes between answers, so
  // each thread keeps the text of the last record it read.
  thread_local std::string lastHostIn, lastHostOut;
  // An empty lastHostOut means that this thread has read nothing yet, since a stored result is at
  // least {}. Without that test an empty record would match the initial lastHostIn and nothing
  // would be written after the name.
  if (s.Host.JSON != lastHostIn || lastHostOut.empty()) {
    auto host = ojson::parse(s.Host.JSON, nullptr, false);
    std::string text = "{}";
    if (!host.is_discarded()) {
      auto h = base::EncodeGoJSON(host);
      if (!h.ok()) return h.error();
      text = std::move(*h);
    }
    // Input and result are stored together, after encoding has succeeded, so a failure leaves the
    // previous pair still matching.
    lastHostIn = s.Host.JSON;
    lastHostOut = std::move(text);
  }
  t.key("host");
  out += lastHostOut;
  t.key("remoteAccess");
  // A nested object begins like the outer one: its first member is written by hand, and a second
  // statusText on the same string adds the rest.
  out += "{\"state\":";
  base::AppendGoJSONString(out, s.RemoteAccess.State);
  statusText ra(out);
  ra.text("provider", s.RemoteAccess.Provider);
  ra.flag("available", s.RemoteAccess.Available);
  ra.key("addresses");
  out.push_back('[');
  for (std::size_t i = 0; i < s.RemoteAccess.Addresses.size(); ++i) {
    // The comma goes before every address but the first, so an empty list comes out as [].
    if (i > 0) out.push_back(',');
    base::AppendGoJSONString(out, s.RemoteAccess.Addresses[i]);
  }
  out.push_back(']');
  ra.text("diagnosticCode", s.RemoteAccess.DiagnosticCode, true);
  // The first brace closes remoteAccess, the second the status itself.
  out += "}}";
  return base::Ok();
}

// ---- Lenient readers ----

bool getString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // Absent and null both count as success and leave out untouched, so the caller's initial value
  // is the default. The other getters follow the same rule.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool getBool(const nlohmann::json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // Numbers and texts are not converted: 1 or "true" in place of true is refused.
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
bool getInt(const nlohmann::json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // True for signed and unsigned whole numbers. A value written as 12.0 is a floating-point number
  // and is refused here, although a detail value may take that form.
  if (it->is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion; 9223372036854775808
    // is the first one refused.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = it->get<std::int64_t>();
    return true;
  }
  return false;
}
bool getUint32(const nlohmann::json& j, const char* key, std::uint32_t& out) {
  // Starting at 0 lets an absent member pass the range check below.
  std::int64_t v = 0;
  if (!getInt(j, key, v)) return false;
  // 4294967295 still fits; -1 and 4294967296 are refused instead of wrapping around.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return false;
  auto it = j.find(key);
  // getInt also succeeds when the member is absent or null. Looking it up again keeps the 0 in v
  // from overwriting the caller's default in that case.
  if (it != j.end() && !it->is_null()) out = static_cast<std::uint32_t>(v);
  return true;
}

bool readErrorDetail(const nlohmann::json& j, WindowsErrorDetail& out) {
  // A null stands for no detail and leaves the fields at their defaults.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  return getUint32(j, "code", out.Code) && getString(j, "symbol", out.Symbol) && getString(j, "message", out.Message);
}

// Checks the shape of an entry, not its content: the version and the id are not judged here, and
// an object without any of these members is accepted. Unknown members are passed over.
bool readEvent(const nlohmann::json& j, ServiceDiagnosticEvent& e) {
  if (!j.is_object()) return false;
  // Stops at the first member of the wrong type; the fields before it have been filled by then.
  bool ok = getInt(j, "formatVersion", e.FormatVersion) && getString(j, "serviceModeChangeId", e.CorrelationID) &&
            getString(j, "operationId", e.OperationID) && getString(j, "timestamp", e.Timestamp) &&
            getString(j, "startedAt", e.StartedAt) && getString(j, "completedAt", e.CompletedAt) &&
            getInt(j, "elapsedMs", e.ElapsedMS) && getInt(j, "timeoutMs", e.TimeoutMS) &&
            getString(j, "source", e.Source) && getString(j, "stage", e.Stage) && getString(j, "result", e.Result) &&
            getString(j, "message", e.Message);
  if (!ok) return false;
  if (auto it = j.find("error"); it != j.end() && !readErrorDetail(*it, e.Error)) return false;
  if (auto it = j.find("details"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    // dump() turns each value back into JSON text, so numbers, lists and nested objects are
    // carried without being interpreted, and a string keeps its quotes.
    for (auto d = it->begin(); d != it->end(); ++d) e.Details[d.key()] = DetailValue{d->dump()};
  }
  return true;
}

namespace {
// Fills one executable's identity from the names identity() writes. A null is accepted and leaves
// the defaults.
bool readIdentity(const nlohmann::json& j, ServiceExecutableIdentity& x) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  return getString(j, "configuredPath", x.ConfiguredPath) && getString(j, "resolvedPath", x.ResolvedPath) &&
         getBool(j, "exists", x.Exists) && getString(j, "fileVersion", x.FileVersion) &&
         getString(j, "productVersion", x.ProductVersion) && getString(j, "buildIdentity", x.BuildIdentity) &&
         getString(j, "modifiedAt", x.ModifiedAt) && getBool(j, "signed", x.Signed) &&
         getBool(j, "signatureValid", x.SignatureValid) && getString(j, "signatureStatus", x.SignatureStatus) &&
         getString(j, "signer", x.Signer) && getBool(j, "matchesDesktopBinary", x.MatchesDesktopBinary);
}

// Takes the parent object and the key because the snapshot is optional: when the member is absent
// or null, out is left alone and the read still succeeds.
bool readSnapshot(const nlohmann::json& j, const char* key, std::optional<WindowsServiceSnapshot>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  // Read into a local value first, so out receives a complete snapshot or is not touched.
  WindowsServiceSnapshot s;
  // Dropping the type's initial value makes a snapshot without this member read back as empty
  // text, not as a statement about the service.
  s.ServiceExistence.clear();
  const auto& o = *it;
  bool ok = getString(o, "label", s.Label) && getString(o, "capturedAt", s.CapturedAt) &&
            getBool(o, "querySucceeded", s.QuerySucceeded) && getBool(o, "serviceExists", s.ServiceExists) &&
            getString(o, "serviceExistence", s.ServiceExistence) && getString(o, "serviceName", s.ServiceName) &&
            getString(o, "displayName", s.DisplayName) &&
            getString(o, "configuredExecutable", s.ConfiguredExecutable) &&
            getString(o, "configuredCommandLine", s.ConfiguredCommandLine) &&
            getString(o, "configuredWorkingDirectory", s.ConfiguredWorkingDirectory) &&
            getString(o, "workingDirectoryEvidence", s.WorkingDirectoryEvidence) &&
            getString(o, "startType", s.StartType) && getString(o, "serviceAccount", s.ServiceAccount) &&
            getString(o, "scmState", s.SCMState) && getUint32(o, "processId", s.ProcessID) &&
            getUint32(o, "win32ExitCode", s.Win32ExitCode) &&
            getUint32(o, "serviceSpecificExitCode", s.ServiceSpecificExitCode) &&
            getUint32(o, "checkPoint", s.CheckPoint) && getUint32(o, "waitHintMs", s.WaitHintMS);
  if (!ok) return false;
  if (auto e = o.find("error"); e != o.end() && !readErrorDetail(*e, s.Error)) return false;
  if (auto e = o.find("executable"); e != o.end() && !readIdentity(*e, s.Executable)) return false;
  out = std::move(s);
  return true;
}
}  // namespace

// The counterpart of report(). It tolerates unknown members and checks types only; the version and
// the id are left to the caller. After a false result r may be partly filled and should not be
// used.
bool readReport(const nlohmann::json& j, ServiceModeDiagnostic& r) {
  if (!j.is_object()) return false;
  // The names have to match those report() writes, and some differ from the field:
  // serviceRegistrationAttempted fills ServiceRegistrationTried. A misspelt name would go
  // unnoticed, since an absent member is not an error.
  bool ok =
      getInt(j, "formatVersion", r.FormatVersion) && getString(j, "serviceModeChangeId", r.CorrelationID) &&
      getString(j, "operationId", r.OperationID) && getString(j, "operation", r.Operation) &&
      getString(j, "requestedMode", r.RequestedMode) && getString(j, "startedAt", r.StartedAt) &&
      getString(j, "completedAt", r.CompletedAt) && getInt(j, "elapsedMs", r.ElapsedMS) &&
      getString(j, "finalResult", r.FinalResult) && getString(j, "failureStage", r.FailureStage) &&
      getString(j, "reason", r.Reason) && getString(j, "windowsVersion", r.WindowsVersion) &&
      getUint32(j, "windowsBuild", r.WindowsBuild) && getString(j, "architecture", r.Architecture) &&
      getString(j, "desktopProcessAccount", r.DesktopProcessAccount) &&
      getBool(j, "desktopProcessElevated", r.DesktopProcessElevated) &&
      getBool(j, "elevationRequired", r.ElevationRequired) && getBool(j, "elevationRequested", r.ElevationRequested) &&
      getString(j, "elevationResult", r.ElevationResult) && getString(j, "serviceAccount", r.ServiceAccount) &&
      getBool(j, "serviceAlreadyExisted", r.ServiceAlreadyExisted) &&
      getBool(j, "serviceRegistrationAttempted", r.ServiceRegistrationTried) &&
      getBool(j, "serviceConfigurationAttempted", r.ServiceConfigurationTried) &&
      getBool(j, "serviceStartAccepted", r.ServiceStartAccepted) &&
      getBool(j, "serviceProcessLaunched", r.ServiceProcessLaunched) &&
      getUint32(j, "serviceProcessId", r.ServiceProcessID) &&
      getString(j, "serviceProcessAccount", r.ServiceProcessAccount) &&
      getBool(j, "serviceProcessExited", r.ServiceProcessExited) &&
      getUint32(j, "serviceProcessExitCode", r.ServiceProcessExitCode) &&
      getString(j, "serviceWorkingDirectory", r.ServiceWorkingDirectory) &&
      getBool(j, "profileConfigurationReady", r.ProfileConfigurationReady) &&
      getBool(j, "protectedDataReady", r.ProtectedDataReady) &&
      getBool(j, "listenerInitialisationBegan", r.ListenerInitialisationBegan) &&
      getBool(j, "listenerInitialised", r.ListenerInitialised) && getBool(j, "applicationReady", r.ApplicationReady) &&
      getBool(j, "failureSnapshotCaptured", r.FailureSnapshotCaptured) &&
      getBool(j, "cleanupPerformed", r.CleanupPerformed) && getString(j, "cleanupResult", r.CleanupResult) &&
      getBool(j, "fallbackAttempted", r.FallbackAttempted) && getBool(j, "fallbackSucceeded", r.FallbackSucceeded) &&
      getString(j, "effectiveMode", r.EffectiveMode) && getString(j, "userMessage", r.UserMessage) &&
      getString(j, "reportPath", r.ReportPath) && getString(j, "eventLogCorrelation", r.EventLogCorrelation) &&
      getString(j, "evidenceConclusion", r.EvidenceConclusion) &&
      getString(j, "missingEvidence", r.MissingEvidence) && getString(j, "recommendedNextFix", r.RecommendedNextFix) &&
      readSnapshot(j, "preTransition", r.PreTransition) && readSnapshot(j, "failureState", r.FailureState) &&
      readSnapshot(j, "postCleanup", r.PostCleanup) && readSnapshot(j, "finalState", r.FinalState);
  if (!ok) return false;
  if (auto e = j.find("error"); e != j.end() && !readErrorDetail(*e, r.Error)) return false;
  if (auto e = j.find("desktopExecutable"); e != j.end() && !readIdentity(*e, r.DesktopExecutable)) return false;
  if (auto e = j.find("serviceExecutable"); e != j.end() && !readIdentity(*e, r.ServiceExecutable)) return false;
  if (auto t = j.find("timeline"); t != j.end() && !t->is_null()) {
    if (!t->is_array()) return false;
    // Setting the list before the loop lets [] read back as an empty timeline, while null or an
    // absent member leaves it unset.
    r.Timeline.emplace();
    for (const auto& x : *t) {
      ServiceDiagnosticEvent e;
      // One bad entry refuses the whole report, whereas the journal's reader skips such a line.
      if (!readEvent(x, e)) return false;
      r.Timeline->push_back(std::move(e));
    }
  }
  if (auto t = j.find("chronologicalTimeline"); t != j.end() && !t->is_null()) {
    if (!t->is_array()) return false;
    r.ChronologicalTimeline.emplace();
    for (const auto& x : *t) {
      // A single element that is not a string refuses the report as well.
      if (!x.is_string()) return false;
      r.ChronologicalTimeline->push_back(x.get<std::string>());
    }
  }
  return true;
}

// Reads a status and, unlike the other readers, refuses any unknown member at the top level.
// Absent members are still accepted and keep the defaults in s.
bool readStatusStrict(const nlohmann::json& j, Status& s) {
  if (!j.is_object()) return false;
  // Has to list every name that status() and appendStatus can write; a member added there but not
  // here would make this reader refuse the answer.
  static const char* const known[] = {
      "version", "installation", "mode", "configuredMode", "modeInEffect", "serviceRunning", "library", "server",
      "lan", "unlockRequired", "canInstall", "canRemove", "lastError", "serviceVersion", "installedFileVersion",
      "serviceBuild", "serviceIdentityBasis", "serviceExecutable", "registeredExecutable", "currentVersion",
      "currentBuild", "updateRequired", "canUpdate", "updateInProgress", "updateStage", "updateElapsedMs",
      "lastModeChange", "host", "remoteAccess"};
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The key is a std::string, so the comparison is by text although the list holds plain
    // pointers.
    if (std::find(std::begin(known), std::end(known), it.key()) == std::end(known)) return false;
  }
  bool ok = getInt(j, "version", s.Version) && getString(j, "installation", s.Installation) &&
            getString(j, "mode", s.Mode) && getString(j, "configuredMode", s.ConfiguredMode) &&
            getBool(j, "modeInEffect", s.ModeInEffect) && getBool(j, "serviceRunning", s.ServiceRunning) &&
            getString(j, "library", s.Library) && getString(j, "server", s.Server) && getString(j, "lan", s.LAN) &&
            getBool(j, "unlockRequired", s.UnlockRequired) && getBool(j, "canInstall", s.CanInstall) &&
            getBool(j, "canRemove", s.CanRemove) && getString(j, "lastError", s.LastError) &&
            getString(j, "serviceVersion", s.ServiceVersion) &&
            getString(j, "installedFileVersion", s.InstalledFileVersion) &&
            getString(j, "serviceBuild", s.ServiceBuild) && getString(j, "serviceIdentityBasis", s.ServiceIdentityBasis) &&
            getString(j, "serviceExecutable", s.ServiceExecutable) &&
            getString(j, "registeredExecutable", s.RegisteredExecutable) &&
            getString(j, "currentVersion", s.CurrentVersion) && getString(j, "currentBuild", s.CurrentBuild) &&
            getBool(j, "updateRequired", s.UpdateRequired) && getBool(j, "canUpdate", s.CanUpdate) &&
            getBool(j, "updateInProgress", s.UpdateInProgress) && getString(j, "updateStage", s.UpdateStage) &&
            getInt(j, "updateElapsedMs", s.UpdateElapsedMS);
  if (!ok) return false;
  if (auto it = j.find("lastModeChange"); it != j.end() && !it->is_null()) {
    // Read into a local report, so s receives it only when it is whole. Unknown members inside it
    // are tolerated, because readReport does the reading.
    ServiceModeDiagnostic r;
    if (!readReport(*it, r)) return false;
    s.LastModeChange = std::move(r);
  }
  if (auto it = j.find("host"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    HostServerStatus h;
    // The full text is kept, so members of the host record beyond the three picked out below
    // survive when the status is written again.
    h.JSON = it->dump();
    h.State.clear();
    if (!getString(*it, "state", h.State) || !getInt(*it, "port", h.Port)) return false;
    if (auto a = it->find("addresses"); a != it->end() && a->is_array()) {
      for (const auto& x : *a) {
        // An address that is not a string is skipped here, since the record's own text is kept
        // anyway. In remoteAccess below the same thing refuses the status.
        if (x.is_string()) h.Addresses.push_back(x.get<std::string>());
      }
    }
    s.Host = std::move(h);
  }
  if (auto it = j.find("remoteAccess"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    // Filled apart from s and moved over at the end, so a refused record leaves the earlier one in
    // place.
    RemoteAccessStatus ra;
    if (!getString(*it, "state", ra.State) || !getString(*it, "provider", ra.Provider) ||
        !getBool(*it, "available", ra.Available) || !getString(*it, "diagnosticCode", ra.DiagnosticCode)) {
      return false;
    }
    if (auto a = it->find("addresses"); a != it->end() && a->is_array()) {
      for (const auto& x : *a) {
        // Strict on the elements, although a member that is not a list at all is passed over.
        if (!x.is_string()) return false;
        ra.Addresses.push_back(x.get<std::string>());
      }
    }
    s.RemoteAccess = std::move(ra);
  }
  return true;
}

// Expects compact JSON: white space outside strings would be copied on top of what is added. It
// scans once, tracking the depth and whether it is inside a string. For example, {"a":[1],"b":{}}
// puts "a" and "b" at two spaces, the 1 at four, and leaves {} on its line.
std::string indent(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Inside a string, braces, commas and colons are text and are copied without any layout.
    if (inString) {
      out += c;
      // A backslash is copied together with the character after it, so an escaped quote does not
      // end the string.
      if (c == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty object or list stays on one line, as Go writes it.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          // Takes the closing bracket along with the opening one, so the depth stays as it is and
          // the closing case below does not run for it.
          out += in[++i];
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break, which lines the bracket up with the line that
        // opened it.
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        // Digits and the letters of true, false and null pass through unchanged.
        out += c;
    }
  }
  // No line feed is added at the end; the one that closes the report file comes from its writer.
  return out;
}

}  // namespace zelvane::hostservice::json_forms
