/*
 * Turns a diagnostic report into indented JSON and back, and keeps it as one file in the data
 * folder. Writing stamps the record, encodes it and replaces the file; loading reads a bounded
 * number of bytes and passes them through the same decoder that checks version and correlation id.
 */
#include "hostservice/report.h"

#include "base/format.h"
#include "base/file.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "hostservice/json_forms.h"

namespace zelvane::hostservice {

base::Result<std::string> encodeServiceDiagnosticReport(const ServiceModeDiagnostic& r) {
  auto compact = base::EncodeGoJSON(json_forms::report(r));
  if (!compact.ok()) return compact.error();
  return json_forms::indent(*compact) + "\n";
}

base::Result<ServiceModeDiagnostic> decodeServiceDiagnosticReport(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, tested below.
  auto j = nlohmann::json::parse(text, nullptr, false);
  ServiceModeDiagnostic r;
  if (j.is_discarded() || !json_forms::readReport(j, r)) {
    return base::Errorf("background service: decode diagnostic report: %w", base::NewError("invalid JSON"));
  }
  if (r.FormatVersion != 2 || !validModeChangeID(r.CorrelationID)) return ErrInvalidReport;
  return r;
}

base::Status writeServiceDiagnosticReport(const std::string& dataDir, ServiceModeDiagnostic& r) {
  r.FormatVersion = 2;
  // Set before encoding, so the file names its own path.
  r.ReportPath = base::JoinPath(dataDir, kReportFileName);
  auto text = encodeServiceDiagnosticReport(r);
  if (!text.ok()) return text.error();
  return base::ReplaceStateFile(r.ReportPath, base::AsBytes(*text), 0600);
}

base::Result<ServiceModeDiagnostic> loadServiceDiagnosticReport(const std::string& dataDir) {
  // At most 16 << 20 = 16777216 bytes, 16 MiB.
  auto bytes = base::ReadFileBounded(base::JoinPath(dataDir, kReportFileName), 16 << 20);
  if (!bytes.ok()) return bytes.error();
  auto r = decodeServiceDiagnosticReport(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // The raw text is zeroed whether or not it decoded.
  std::fill(bytes->begin(), bytes->end(), 0);
  return r;
}

}  // namespace zelvane::hostservice
