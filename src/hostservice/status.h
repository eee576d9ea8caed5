// How the desktop's Manager assembles the background host's Status from
// the configuration, the service manager, the service's own answer, the
// registered executable and the latest operation report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "hostservice/report.h"
#include "hostservice/types.h"

namespace zelvane::hostservice {

inline constexpr std::int64_t kExpectedServiceContract = 1;

Status reconcileModeAgainstService(bool serviceActive, Status s);
Status decorateServiceIdentity(bool installed, std::int64_t serviceContract, Status s);
void applyStoppedExecutableIdentity(Status* s, const ServiceExecutableIdentity& identity);
bool activeServiceUpdateReport(const std::optional<ServiceModeDiagnostic>& report, const std::string& currentBuild,
                               std::chrono::system_clock::time_point now);
bool serviceUpdatePostconditionsSatisfied(bool requiresService, const Status& s);
// The latest report joined to the record (Manager's attachLatestDiagnostic,
// for the data folder given).
Status attachLatestDiagnostic(const std::string& dataDir, Status s, std::chrono::system_clock::time_point now);

}  // namespace zelvane::hostservice
