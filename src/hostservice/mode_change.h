// The pieces of a mode change that need no Manager: the plan decided by the
// installation state, the requested mode and whether the host
// authorisation is at hand, the report's evidence drawn from the journal,
// and its readable timeline. The Manager's SetMode, SetModeWithOperation
// and the completion of the report use them.
#pragma once

#include <string>

#include "base/result.h"
#include "hostservice/report.h"
#include "hostservice/types.h"

namespace zelvane::hostservice {

struct modeTransitionPlan {
  Mode mode;
  bool startService = false;                 // the helper is asked for "AUTOMATIC", else "OFF"
  bool authoriseAfterStart = false;          // the key is sent once the service answers
  bool storeProtectedAuthorisation = false;  // the key is sealed before the configuration is written
  bool clearProtectedAuthorisation = true;   // any sealed key goes first
};

// A pure decision; the mode is compared exactly.
base::Result<modeTransitionPlan> planModeTransition(const std::string& installation, const std::string& mode,
                                                    bool keyPresent);

// The host authorisation counts only as a 32-byte key with the scope
// "FULL" or "FAMILY".
bool hostKeyPresent(std::size_t keySize, const std::string& scope);

// Recomputes the evidence fields of the report from its timeline and
// snapshots.
void applyTimelineEvidence(ServiceModeDiagnostic& report);
// The service journalled its own successful readiness under the id.
bool serviceReportedApplicationReady(const std::string& dataDir, const std::string& id);
// One line of the readable timeline: time, stage and result two spaces
// apart, then " — N ms" and " — message" when there are any.
std::string chronologicalLine(const ServiceDiagnosticEvent& e);
// Where the service's own records of the change are: the unit's journal
// between the two times.
std::string eventLogCorrelation(const std::string& startedAt, const std::string& completedAt);

// The service's start-up stages whose failure is the service's own.
bool serviceOwnFailureStage(const std::string& stage);

}  // namespace zelvane::hostservice
