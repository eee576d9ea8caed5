// The update reminder's rule over a run of days, including a clock set
// back and a new program version.
#include <gtest/gtest.h>

#include "library/update_reminder.h"

namespace zelvane::library {
namespace {

constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::int64_t kHour = 60LL * 60 * 1000;
constexpr std::string_view kVersion = "0.38.1-quarn42a";

// Each step passes its own time, so weeks of use run without waiting.
TEST(UpdateReminder, ACycleFromFirstUseToEscalation) {
  auto first = Evaluate({}, kVersion, kStart);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.state, (UpdateReminderState{std::string(kVersion), kStart, kStart + kUpdateReminderPeriodMS}));
  EXPECT_EQ(first.notice, UpdateReminderNotice{});

  // One hour short of the period: nothing is shown and nothing needs saving.
  auto early = Evaluate(first.state, kVersion, kStart + 6 * kDayMS + 23 * kHour);
  EXPECT_FALSE(early.changed);
  EXPECT_FALSE(early.notice.show);

  // Exactly 7 days is already due, and showing the notice leaves the state unchanged.
  auto due = Evaluate(first.state, kVersion, kStart + 7 * kDayMS);
  EXPECT_FALSE(due.changed);
  EXPECT_EQ(due.notice, (UpdateReminderNotice{true, false, std::string(kVersion), kStart, 7}));

  // Dismissed on day 7, the reminder is next due on day 14, still counted from kStart.
  auto dismissed = Dismiss(due.state, kVersion, kStart + 7 * kDayMS);
  EXPECT_EQ(dismissed, (UpdateReminderState{std::string(kVersion), kStart, kStart + 14 * kDayMS}));
  EXPECT_FALSE(Evaluate(dismissed, kVersion, kStart + 7 * kDayMS).notice.show);

  // Built by hand to be due on day 28, so the escalation limit is tested at its exact value.
  UpdateReminderState late{std::string(kVersion), kStart, kStart + 28 * kDayMS};
  auto escalated = Evaluate(late, kVersion, kStart + 28 * kDayMS);
  EXPECT_TRUE(escalated.notice.escalated);
  EXPECT_EQ(escalated.notice.daysInUse, 28);
}

TEST(UpdateReminder, ClockSetBackAndFarDueDatesAreRepaired) {
  UpdateReminderState stored{std::string(kVersion), kStart, kStart + kUpdateReminderPeriodMS};
  // With the clock a day back, first use drops to that time and the due date to kStart plus 6
  // days.
  auto back = Evaluate(stored, kVersion, kStart - kDayMS);
  EXPECT_TRUE(back.changed);
  EXPECT_EQ(back.state.firstUsedMS, kStart - kDayMS);
  EXPECT_LE(back.state.nextDueMS, kStart - kDayMS + kUpdateReminderPeriodMS);

  // Due on day 30 but read on day 1, it is pulled in to day 8.
  UpdateReminderState far{std::string(kVersion), kStart, kStart + 30 * kDayMS};
  auto pulled = Evaluate(far, kVersion, kStart + kDayMS);
  EXPECT_TRUE(pulled.changed);
  EXPECT_EQ(pulled.state.nextDueMS, kStart + kDayMS + kUpdateReminderPeriodMS);

  // Day 20 would be overdue for the stored version; the new one starts over instead.
  auto updated = Evaluate(stored, "0.39.0", kStart + 20 * kDayMS);
  EXPECT_TRUE(updated.changed);
  EXPECT_EQ(updated.state.version, "0.39.0");
  EXPECT_FALSE(updated.notice.show);
  EXPECT_EQ(Dismiss(stored, "0.39.0", kStart).version, "0.39.0");

  // Without a current version the stored state comes back untouched.
  auto none = Evaluate(stored, "", kStart);
  EXPECT_FALSE(none.changed);
  EXPECT_EQ(none.state, stored);
}

}  // namespace
}  // namespace zelvane::library
