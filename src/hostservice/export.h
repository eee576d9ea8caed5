// The release identity line and the appending of JSON lines to a developer
// diagnostics export (Manager::AppendModeChangeDiagnosticExport).
#pragma once

#include <string>

#include "base/result.h"
#include "hostservice/json_forms.h"
#include "hostservice/report.h"
#include "hostservice/types.h"

namespace zelvane::hostservice {

// Given a status and a snapshot taken with the signature checked.
json_forms::ojson backgroundServiceReleaseIdentity(const Status& s, const WindowsServiceSnapshot& n);
// One compact line to an existing file (O_APPEND, never created), flushed
// to disk.
base::Status appendDiagnosticJSON(const std::string& path, const json_forms::ojson& value);

}  // namespace zelvane::hostservice
