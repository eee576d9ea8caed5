// What one run of the deletion runner came to: done, or stopped with an
// error and, for the resume, whether the journal can go on later.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jobs/job.h"
#include "library/service.h"
#include "operations/operation.h"

namespace zelvane::library {

struct lifecycleRun {
  base::Error err;
  // With an error: false when the journal can go on at a later unlock
  // (reason says why it waits), true when it never can.
  bool terminal = false;
  std::string reason;  // "root_offline", "root_inactive", "io_error", "key_missing", "lease_busy",
                       // "retryable", "permanent", "not_found"
  // Cancellation or a lock: the resume stops and records nothing.
  bool stopsPass = false;
};

// An incomplete Secure Mode job (by its final object's name) or protect or
// restore operation (by its plan) names the asset.
bool namedByWork(std::string_view assetID, const std::vector<jobs::Record>& jobs,
                 const std::vector<operations::Record>& operations);

}  // namespace zelvane::library
