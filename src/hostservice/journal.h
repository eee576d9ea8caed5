// The service diagnostics journal: the correlation id that ties the stages
// of one service operation together across the desktop, its privileged
// helper and the service process, the journal entry with the error's
// Windows view, and the files that begin an operation and collect its
// entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zelvane::hostservice {

inline constexpr char kJournalFileName[] = "background-service-diagnostic-events.jsonl";
inline constexpr char kActiveFileName[] = "background-service-diagnostic-active";

inline const base::Error ErrInvalidCorrelationID =
    base::NewError("background service: invalid diagnostic correlation ID");

inline constexpr char kSourceDesktop[] = "desktop-gui";
inline constexpr char kSourceService[] = "windows-service";

// ---- The Windows view of an error ----

// An error carrying a Windows error number (service-specific failures such
// as 1063), so the journal can name it.
class WindowsError : public base::ErrorImpl {
public:
  WindowsError(std::uint32_t code, std::string text) : ErrorImpl(std::move(text)), code_(code) {}
  std::uint32_t code() const { return code_; }

private:
  std::uint32_t code_;
};
base::Error NewWindowsError(std::uint32_t code, std::string text);

struct WindowsErrorDetail {
  std::uint32_t Code = 0;  // each omitted when empty
  std::string Symbol;
  std::string Message;
  bool operator==(const WindowsErrorDetail&) const = default;
};

std::string windowsErrorSymbol(std::uint32_t code);
// The error's text, the Windows number found in its chain (a WindowsError,
// or the errno of a system call: EACCES and EPERM 5, ENOENT 2, ENOTDIR 3)
// and "TIMEOUT" / "CANCELLED" for a context's end (cancelled wins).
WindowsErrorDetail windowsErrorDetail(const base::Error& err);

// ---- Journal entries ----

// A "details" value: kept as its JSON text, so entries read back carry
// whatever the writer put there. Written with the keys in byte order.
struct DetailValue {
  std::string JSON;
  static DetailValue Text(std::string_view s);
  static DetailValue Int(std::int64_t n);
  static DetailValue Bool(bool b);
  static DetailValue Texts(const std::vector<std::string>& list);
  // The number it holds, in any numeric JSON form.
  std::optional<double> Number() const;
};
using Details = std::map<std::string, DetailValue>;

struct ServiceDiagnosticEvent {
  std::int64_t FormatVersion = 0;
  std::string CorrelationID;
  std::string OperationID;
  std::string Timestamp;
  std::string StartedAt;
  std::string CompletedAt;
  std::int64_t ElapsedMS = 0;
  std::int64_t TimeoutMS = 0;
  std::string Source;
  std::string Stage;
  std::string Result;
  std::string Message;
  WindowsErrorDetail Error;
  hostservice::Details Details;
};

// The journal's time form: RFC 3339 in UTC, trailing zeros of the fraction
// dropped (none when it is zero), "Z".
std::string formatJournalTime(std::chrono::system_clock::time_point t);
// Parses an RFC 3339 time to Unix nanoseconds; nullopt otherwise.
std::optional<std::int64_t> parseJournalTime(std::string_view text);

std::string NewModeChangeID();
bool validModeChangeID(std::string_view id);

base::Status beginServiceDiagnostic(const std::string& dataDir, const std::string& id);
std::string activeServiceDiagnosticID(const std::string& dataDir);
// One O_APPEND write of a line feed, the entry and a line feed, then
// fdatasync. Sets FormatVersion (2) and an empty Timestamp on the entry.
base::Status appendServiceDiagnosticEvent(const std::string& dataDir, ServiceDiagnosticEvent& entry);
// The entries of the id, sorted stably by their parsed time stamps.
base::Result<std::vector<ServiceDiagnosticEvent>> loadServiceDiagnosticEvents(const std::string& dataDir,
                                                                             const std::string& id);
// Decodes the journal's text (what loadServiceDiagnosticEvents reads).
base::Result<std::vector<ServiceDiagnosticEvent>> decodeServiceDiagnosticEvents(std::string_view text,
                                                                               const std::string& id);
ServiceDiagnosticEvent diagnosticStageEvent(const std::string& id, const std::string& source, const std::string& stage,
                                            std::chrono::system_clock::time_point started,
                                            std::chrono::nanoseconds timeout, const base::Error& err,
                                            Details details = {});

// JSON forms, shared with the report.
base::Result<std::string> encodeServiceDiagnosticEvent(const ServiceDiagnosticEvent& e);
// The lenient reading of one entry's JSON text; nullopt when it is not an
// object of the entry's shape.
std::optional<ServiceDiagnosticEvent> decodeServiceDiagnosticEvent(std::string_view text);

inline constexpr std::size_t kMaxJournalLine = 1 << 20;
inline constexpr std::size_t kMaxJournalFile = 256u << 20;

}  // namespace zelvane::hostservice
