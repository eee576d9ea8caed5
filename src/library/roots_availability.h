// The unavailable roots already reported, so each is reported once per
// reason.
#pragma once

#include <map>
#include <string>

namespace zelvane::library {

// Guarded by the Service's unavailableReportMu.
struct unavailableRootReports {
  // Root id to the reason already reported.
  std::map<std::string, std::string> reportedUnavailableRoots;
};

}  // namespace zelvane::library
