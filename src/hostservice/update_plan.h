// Where the installed service is judged against this build, and where the
// staged copy of this build lives. Both land with the install and update
// helpers; until then nothing is staged and an installed service is always
// due an update.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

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

// Waiting: the staged executable of this build for the running one.
inline base::Result<std::string> expectedStagedServiceExecutable(const std::string&) {
  return base::NewError("background service: service executable staging is not available");
}

// Waiting: the update rule. An installed service needs an update.
inline ServiceUpdatePlan planServiceUpdate(const ServiceUpdateFacts& f) {
  ServiceUpdatePlan p;
  p.Required = f.Installed;
  if (p.Required) p.Reason = "update rule not available";
  return p;
}

}  // namespace zelvane::hostservice
