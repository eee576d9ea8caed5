// The cast request trace: every stage of one cast creation request is
// recorded under the same request id with its timings and correlation ids,
// so a failed cast can be followed stage by stage and matched with what
// the sender and the TV logged. The field builders describe the item, the
// inspection and the plan by kind and class only: no item names, paths or
// tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "cast/grants.h"
#include "cast/preparations.h"
#include "diagnostics/value.h"
#include "mediacompat/planner.h"

namespace zelvane::cast {

// "castreq-" and the sequence number as 16 zero-padded lower-case hex digits.
std::string castRequestID(std::uint64_t sequence);

// One per request; not shared between threads.
class castSessionTrace {
public:
  // sequence: the controller's next cast request number.
  castSessionTrace(DiagnosticRecorder record, std::uint64_t sequence, const base::Clock* clock);

  const std::string& id() const { return id_; }
  void setCastAttemptID(std::string v) { castAttemptID_ = std::move(v); }
  void setClientRequestID(std::string v) { clientRequestID_ = std::move(v); }
  void setRepresentationID(std::string v) { representationID_ = std::move(v); }
  // Records "CastingLifecycle"/name with the common fields; a caller's
  // field replaces a common one of the same key.
  void stage(const std::string& name, const diagnostics::Fields& fields = {});

private:
  DiagnosticRecorder record_;
  const base::Clock* clock_;
  std::string id_;
  base::SteadyTime started_;
  base::SteadyTime lastStage_;
  std::string castAttemptID_;
  std::string clientRequestID_;
  std::string representationID_;
};

// The 25 inspection fields of a source profile and its missing facts.
diagnostics::Fields serverCompatibilityInspectionFields(const std::vector<std::string>& missing,
                                                        const mediacompat::SourceProfile& source);
// The item's 7 characteristic classes.
diagnostics::Fields castMediaCharacteristics(const CastMedia& item, const mediacompat::SourceProfile& source);
// "MediaCompatibility"/"PlanSelected" and the kind's own event.
void recordServerCompatibilityPlan(const DiagnosticRecorder& record, const mediacompat::Plan& plan);

}  // namespace zelvane::cast
