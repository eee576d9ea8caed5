// Storage-root availability: the probe's answer and the unavailable roots
// already reported, so each is reported once per reason.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "catalogue/roots.h"
#include "library/service.h"

namespace zelvane::library {

struct Service::probedRoot {
  catalogue::StorageRoot root;
  bool available = false;
  // A failed write of an available root: the caller returns it and does
  // not mark the root unavailable.
  base::Error err;
};

// Guarded by the Service's unavailableReportMu.
struct unavailableRootReports {
  // Root id to the reason already reported.
  std::map<std::string, std::string> reportedUnavailableRoots;
};

}  // namespace zelvane::library
