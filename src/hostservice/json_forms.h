// The JSON forms the journal, the report and the control socket share.
// Included by this package's sources only: it brings nlohmann/json in.
#pragma once

#include <nlohmann/json.hpp>

#include "hostservice/journal.h"
#include "hostservice/report.h"
#include "hostservice/types.h"

namespace zelvane::hostservice::json_forms {

using ojson = nlohmann::ordered_json;

ojson errorDetail(const WindowsErrorDetail& d);
ojson event(const ServiceDiagnosticEvent& e);
ojson report(const ServiceModeDiagnostic& r);
ojson status(const Status& s);
// The same text EncodeGoJSON gives for status(s), appended to out without
// building the tree: the control socket's answer is made for every call.
base::Status appendStatus(std::string& out, const Status& s);
ojson serviceSnapshot(const WindowsServiceSnapshot& s);

// Lenient readers: unknown keys ignored, missing keys left empty, null the
// zero value; a known key of the wrong type makes the whole value unreadable.
bool readErrorDetail(const nlohmann::json& j, WindowsErrorDetail& out);
bool readEvent(const nlohmann::json& j, ServiceDiagnosticEvent& out);
bool readReport(const nlohmann::json& j, ServiceModeDiagnostic& out);
// Strict: any key the record does not have refuses it.
bool readStatusStrict(const nlohmann::json& j, Status& out);

// Typed lenient field readers.
bool getString(const nlohmann::json& j, const char* key, std::string& out);
bool getBool(const nlohmann::json& j, const char* key, bool& out);
bool getInt(const nlohmann::json& j, const char* key, std::int64_t& out);
bool getUint32(const nlohmann::json& j, const char* key, std::uint32_t& out);

// Go's json.MarshalIndent layout of a compact text (two spaces).
std::string indent(std::string_view compact);

}  // namespace zelvane::hostservice::json_forms
