// The fix rule of failed operation reports.
#pragma once

#include <string>

#include "base/error.h"
#include "hostservice/report.h"

namespace zelvane::hostservice {

inline constexpr char kSourceStageHelperName[] = "elevated-stage-helper";

struct FixRecommendation {
  std::string next;
  std::string missing;
};
// The first rule that holds for the error's symbol, the failure stage and
// the reason.
FixRecommendation fixFor(const std::string& symbol, const std::string& stage, const std::string& reason);

// The error's text without a leading "background service:", trimmed.
std::string reportReasonOf(const base::Error& err);
// A failed snapshot query as an error (its message, or a fixed text).
base::Error snapshotError(const WindowsServiceSnapshot& s);

}  // namespace zelvane::hostservice
