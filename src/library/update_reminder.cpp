/*
 * Decides when the reminder to look for a newer program version is shown, and keeps its state in
 * the settings record. Evaluate turns the stored state and the current time into a repaired state,
 * a notice and a flag for whether the state needs saving; Dismiss computes the postponed state.
 * The two Service methods wrap these in a read, compute and write of the settings under mu, with
 * the profile unlocked.
 */
#include "library/update_reminder.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "library/service.h"

namespace zelvane::library {

void to_json(nlohmann::ordered_json& j, const UpdateReminderNotice& n) {
  j = nlohmann::ordered_json{{"show", n.show},
                             {"escalated", n.escalated},
                             {"version", n.version},
                             {"firstUsedUnixMs", n.firstUsedUnixMs},
                             {"daysInUse", n.daysInUse}};
}

UpdateReminderEvaluation Evaluate(const UpdateReminderState& state, std::string_view current, std::int64_t nowMS) {
  UpdateReminderEvaluation out;
  if (current.empty()) {
    out.state = state;
    return out;
  }
  // A new version or an unset time starts a fresh count, so the notice stays empty for the next 7
  // days.
  if (state.version != current || state.firstUsedMS < 1 || state.nextDueMS < 1) {
    out.state = {std::string(current), nowMS, nowMS + kUpdateReminderPeriodMS};
    out.changed = true;
    return out;
  }
  std::int64_t first = std::min(state.firstUsedMS, nowMS);
  // Caps the wait at one period from now, so a clock set back cannot put the reminder off for
  // longer.
  std::int64_t next = std::min(state.nextDueMS, nowMS + kUpdateReminderPeriodMS);
  bool moved = false;
  // A due date before first use is moved to a period after it; as first is never past nowMS, the
  // cap above still holds.
  if (next < first) {
    next = first + kUpdateReminderPeriodMS;
    moved = true;
  }
  out.changed = state.firstUsedMS > nowMS || state.nextDueMS > nowMS + kUpdateReminderPeriodMS || moved;
  // Due at the exact millisecond. Days are whole days rounded down: 7 days and 23 hours give 7.
  if (nowMS >= next) {
    out.notice = {true, nowMS - first >= kUpdateReminderEscalationMS, state.version, first, (nowMS - first) / kDayMS};
  }
  out.state = {state.version, first, next};
  return out;
}

UpdateReminderState Dismiss(const UpdateReminderState& state, std::string_view current, std::int64_t nowMS) {
  // First use survives a dismissal, so the days keep adding up towards escalation.
  if (state.version == current && state.firstUsedMS > 0) {
    return {state.version, std::min(state.firstUsedMS, nowMS), nowMS + kUpdateReminderPeriodMS};
  }
  return {std::string(current), nowMS, nowMS + kUpdateReminderPeriodMS};
}

namespace {
UpdateReminderState reminderOf(const catalogue::QUARN7SettingsPrivate& s) {
  return {s.UpdateReminderVersion, s.UpdateReminderFirstUsedMS, s.UpdateReminderNextDueMS};
}
void putReminder(catalogue::QUARN7SettingsPrivate& s, const UpdateReminderState& r) {
  s.UpdateReminderVersion = r.version;
  s.UpdateReminderFirstUsedMS = r.firstUsedMS;
  s.UpdateReminderNextDueMS = r.nextDueMS;
}
}  // namespace

// The profile's own bookkeeping, not a user setting: blind to the scope.
base::Result<UpdateReminderNotice> Service::UpdateReminder(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  auto eval = Evaluate(reminderOf(*settings), kProductVersion, clock->NowUnixMilli());
  // Most calls change nothing and so skip the write.
  if (eval.changed) {
    putReminder(*settings, eval.state);
    ZV_TRY(catalogue->PutQUARN7Settings(ctx, *settings));
  }
  return eval.notice;
}

base::Result<UpdateReminderNotice> Service::DismissUpdateReminder(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto settings = catalogue->GetQUARN7Settings(ctx);
  if (!settings.ok()) return settings.error();
  auto next = Dismiss(reminderOf(*settings), kProductVersion, clock->NowUnixMilli());
  putReminder(*settings, next);
  ZV_TRY(catalogue->PutQUARN7Settings(ctx, *settings));
  return Evaluate(next, kProductVersion, clock->NowUnixMilli()).notice;
}

}  // namespace zelvane::library
