// The fix rule of failed operation reports.
#pragma once

#include <string>

namespace zelvane::hostservice {

inline constexpr char kSourceStageHelperName[] = "elevated-stage-helper";

struct FixRecommendation {
  std::string next;
  std::string missing;
};
// The first rule that holds for the error's symbol, the failure stage and
// the reason.
FixRecommendation fixFor(const std::string& symbol, const std::string& stage, const std::string& reason);

}  // namespace zelvane::hostservice
