// Whether the installed service must be brought up to this build: the rule
// that compares the registered program with this build's staged one and the
// recorded service contract, and the wait with which the desktop follows an
// update helper until the service meets its postconditions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "hostservice/staging.h"

namespace zelvane::hostservice {

struct ServiceUpdatePlan {
  bool Required = false;
  std::string Reason;
};

struct ServiceUpdateFacts {
  bool Installed = false;
  bool ServiceRunning = false;
  std::string RegisteredExecutable;
  std::string CurrentExecutable;
  std::string ExpectedStagedExecutable;
  std::string ServiceVersion;
  std::string CurrentVersion;
  std::string ServiceBuild;
  std::string CurrentBuild;
  std::int64_t ServiceContract = 0;
  std::int64_t ExpectedContract = 1;
};

inline const base::Error ErrUpdatePostconditions = base::NewError(
    "background service: update helper completed but the required service postconditions were not satisfied");
inline const base::Error ErrUpdateHelperTimedOut =
    base::NewError("background service: timed out waiting for the elevated update helper");

// Reads only the installed flag, the three paths and the two contracts.
ServiceUpdatePlan planServiceUpdate(const ServiceUpdateFacts& f);
// The same "Service" staging root two levels above both programs, each
// named as this build's staged program.
bool sameServiceStagingFamily(std::string_view registered, std::string_view target);

struct ReconciliationProbe {
  bool completed = false;
  bool satisfied = false;
  base::Error err;
};
using ReconciliationCheck = std::function<ReconciliationProbe()>;
// Checks at once, then every interval until the limit (0: 250 ms and
// 120 s), and once more after it.
base::Status waitForServiceUpdateReconciliation(const base::Context& ctx, std::chrono::milliseconds interval,
                                                std::chrono::milliseconds limit, const ReconciliationCheck& check);

}  // namespace zelvane::hostservice
