/*
 * Tests the stage rules and the life of a record. The transition test compares CanTransition with
 * its own lists of allowed steps, and the record tests start from validPlan and use a fake clock,
 * so that times can be compared exactly. Stages are written as plain strings here, so a changed
 * constant shows up as a failure.
 */
#include "operations/operation.h"

#include <gtest/gtest.h>

#include <set>

namespace zelvane::operations {
namespace {

// The transition test sees only the stages listed here, so a new stage must be added to be
// covered.
const std::vector<std::string> kStages = {"prepared",        "renamed",   "concealed",         "verified",
                                          "complete",        "output_written", "output_verified", "published",
                                          "protected_removed", "bytes_restored", "failed"};

TEST(CanTransition, ProtectAndRestoreChains) {
  const std::set<std::pair<std::string, std::string>> protect = {
      {"prepared", "renamed"}, {"renamed", "concealed"}, {"concealed", "verified"}, {"verified", "complete"}};
  const std::set<std::pair<std::string, std::string>> restore = {
      {"prepared", "output_written"},  {"output_written", "output_verified"}, {"output_verified", "published"},
      {"published", "protected_removed"}, {"protected_removed", "complete"}, {"prepared", "bytes_restored"},
      {"bytes_restored", "renamed"},    {"renamed", "verified"},             {"verified", "complete"}};
  // All 121 ordered pairs of the 11 stages are tried for both kinds, so forbidden steps, including
  // a stage to itself, are checked as well as allowed ones.
  for (const auto& from : kStages) {
    for (const auto& to : kStages) {
      bool toFailed = to == "failed" && from != "complete" && from != "failed";
      EXPECT_EQ(CanTransition("protect", from, to), toFailed || protect.count({from, to}) > 0) << from << to;
      EXPECT_EQ(CanTransition("restore", from, to), toFailed || restore.count({from, to}) > 0) << from << to;
    }
  }
}

// Fills just the fields that NewRecord requires.
Plan validPlan() {
  Plan p;
  p.Version = 1;
  p.AssetID = std::string(32, 'a');
  p.StorageRootID = std::string(32, 'b');
  p.OriginalRelative = "Films\\a.mp4";
  p.ProtectedRelative = "Films\\a.bak";
  p.OriginalName = "a.mp4";
  return p;
}

TEST(NewRecord, RefusesWhatDoesNotQualify) {
  base::FakeClock clock;
  struct Case {
    const char* name;
    std::string mode, kind;
    // A lambda without captures converts to this plain function pointer. Each case spoils one
    // thing only, so a refusal can be traced to it; the mode and kind cases leave the plan intact.
    void (*breakIt)(Plan&);
  };
  const std::vector<Case> cases = {
      {"version 2", "fast", "protect", [](Plan& p) { p.Version = 2; }},
      {"mode", "quick", "protect", [](Plan&) {}},
      {"kind", "fast", "move", [](Plan&) {}},
      {"asset id", "fast", "protect", [](Plan& p) { p.AssetID.clear(); }},
      {"root id", "fast", "protect", [](Plan& p) { p.StorageRootID.clear(); }},
      {"original path", "fast", "protect", [](Plan& p) { p.OriginalRelative.clear(); }},
      {"protected path", "fast", "protect", [](Plan& p) { p.ProtectedRelative.clear(); }},
      {"name", "fast", "protect", [](Plan& p) { p.OriginalName.clear(); }},
  };
  for (const Case& c : cases) {
    Plan p = validPlan();
    c.breakIt(p);
    auto r = NewRecord(c.mode, c.kind, p, &clock);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidRecord)) << c.name;
  }
}

TEST(NewRecord, StartsPreparedAndAdvanceReplacesTheErrorCode) {
  base::FakeClock clock;
  auto r = NewRecord("secure", "restore", validPlan(), &clock);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Sequence, 1u);
  EXPECT_EQ(r->Stage, "prepared");
  EXPECT_EQ(r->ErrorCode, "");
  EXPECT_EQ(r->CreatedUnixMS, clock.NowUnixMilli());
  EXPECT_EQ(r->UpdatedUnixMS, r->CreatedUnixMS);
  EXPECT_EQ(r->ID.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A restore may take either chain, whatever its mode.
  EXPECT_TRUE(Advance(*r, "bytes_restored", "", &clock).ok());
  // Moving the clock makes the update time differ from the creation time, which the check for 5 ms
  // below relies on.
  clock.Advance(std::chrono::milliseconds(5));
  auto written = Advance(*r, "output_written", "SLOW_DISK", &clock);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->Sequence, 2u);
  EXPECT_EQ(written->ErrorCode, "SLOW_DISK");
  EXPECT_EQ(written->UpdatedUnixMS, r->CreatedUnixMS + 5);
  // The empty code must clear SLOW_DISK rather than keep it.
  auto verified = Advance(*written, "output_verified", "", &clock);
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified->ErrorCode, "");

  // Advance returns copies, so r is still at prepared after the moves above, and complete is not a
  // direct step from there.
  auto refused = Advance(*r, "complete", "", &clock);
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalidTransition));
  auto p = NewRecord("fast", "protect", validPlan(), &clock);
  // The step from prepared to bytes_restored exists only for a restore.
  EXPECT_TRUE(base::Is(Advance(*p, "bytes_restored", "", &clock).error(), ErrInvalidTransition));
}

}  // namespace
}  // namespace zelvane::operations
