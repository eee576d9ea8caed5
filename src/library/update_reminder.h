// The update reminder: once the same program version has been in use for
// 7 days the page reminds the user to look for a newer one; dismissing it
// postpones it by 7 days, and from 28 days of use it is escalated. Pure
// functions over the three fields of the settings record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelvane::library {

inline constexpr std::int64_t kUpdateReminderPeriodMS = 7LL * 24 * 60 * 60 * 1000;
inline constexpr std::int64_t kUpdateReminderEscalationMS = 28LL * 24 * 60 * 60 * 1000;
inline constexpr std::int64_t kDayMS = 24LL * 60 * 60 * 1000;

struct UpdateReminderState {
  std::string version;
  std::int64_t firstUsedMS = 0;
  std::int64_t nextDueMS = 0;
  bool operator==(const UpdateReminderState&) const = default;
};

// Every field empty while the reminder is not due.
struct UpdateReminderNotice {
  bool show = false;
  bool escalated = false;
  std::string version;
  std::int64_t firstUsedUnixMs = 0;
  std::int64_t daysInUse = 0;
  bool operator==(const UpdateReminderNotice&) const = default;
};
// "show", "escalated", "version", "firstUsedUnixMs", "daysInUse".
void to_json(nlohmann::ordered_json& j, const UpdateReminderNotice& n);

struct UpdateReminderEvaluation {
  UpdateReminderState state;
  UpdateReminderNotice notice;
  bool changed = false;
};

UpdateReminderEvaluation Evaluate(const UpdateReminderState& state, std::string_view current, std::int64_t nowMS);
UpdateReminderState Dismiss(const UpdateReminderState& state, std::string_view current, std::int64_t nowMS);

}  // namespace zelvane::library
