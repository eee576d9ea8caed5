/*
 * Checks the stage rules for every pair of stages, then drives the engine over a map-backed store
 * and a fake clock. The store's call counters show which refusals stop before a write, and its
 * rows show what a failed advance left behind.
 */
#include "jobs/job.h"

#include <gtest/gtest.h>

#include <map>

#include "jobs/engine.h"

namespace zelvane::jobs {
namespace {

// The first nine are the chain in order and the test below slices them off by position, so
// "failed" and "cancelled" must stay last.
const std::vector<std::string> kAll = {"discovered", "probed", "encrypting_temp", "encrypted_temp_complete",
                                       "verified", "catalogue_prepared", "final_renamed", "source_retired",
                                       "complete", "failed", "cancelled"};

TEST(CanTransition, EveryPairOfStages) {
  const std::vector<std::string> chain(kAll.begin(), kAll.begin() + 9);
  for (const auto& from : kAll) {
    for (const auto& to : kAll) {
      // The expected answer is worked out here from literal names, not from the constants in
      // job.h, so a renamed or reordered stage shows up as a mismatch.
      bool want = false;
      bool terminal = from == "complete" || from == "failed" || from == "cancelled";
      if (to == "failed") {
        want = !terminal;
      } else if (to == "cancelled") {
        want = from == "discovered" || from == "probed" || from == "encrypting_temp" ||
               from == "encrypted_temp_complete";
      } else {
        for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
          if (chain[i] == from && chain[i + 1] == to) want = true;
        }
      }
      EXPECT_EQ(CanTransition(from, to), want) << from << " -> " << to;
    }
  }
  // A name outside the chain has no next stage, even when the target is a real one.
  EXPECT_FALSE(CanTransition("bogus", "probed"));
}

// A store in memory that counts its calls.
class MemoryStore final : public Store {
public:
  base::Status CreateJob(const base::Context&, const Record& r) override {
    ++creates;
    rows[r.ID] = r;
    return base::Ok();
  }
  base::Result<Record> GetJob(const base::Context&, std::string_view id) override {
    auto it = rows.find(std::string(id));
    if (it == rows.end()) return ErrNotFound;
    return it->second;
  }
  base::Result<std::vector<Record>> ListIncompleteJobs(const base::Context&) override { return std::vector<Record>{}; }
  base::Status TransitionJob(const base::Context&, const Record& r, std::string_view stage,
                             std::uint64_t sequence) override {
    // Counted before the comparison, so a conflicting write counts as a call too.
    ++transitions;
    // Advance has already found the row through GetJob, so the id is in the map by now.
    Record& cur = rows[r.ID];
    if (cur.Stage != stage || cur.Sequence != sequence) return ErrPersistedStateConflict;
    cur = r;
    return base::Ok();
  }
  std::map<std::string, Record> rows;
  int creates = 0;
  int transitions = 0;
};

Plan validPlan() {
  Plan p;
  p.Version = 1;
  p.StorageRootID = std::string(32, 'a');
  p.SourceRelative = "Films\\a.mkv";
  p.OriginalName = "a.mkv";
  return p;
}

TEST(Engine, CreateRefusesAnIncompletePlanWithoutCallingTheStore) {
  MemoryStore store;
  base::FakeClock clock;
  Engine e(store, clock);
  // Each function spoils one required field of a fresh valid plan, so a refusal can only come from
  // that field.
  for (auto breakIt : std::vector<void (*)(Plan&)>{
           [](Plan& p) { p.Version = 0; }, [](Plan& p) { p.StorageRootID.clear(); },
           [](Plan& p) { p.SourceRelative.clear(); }, [](Plan& p) { p.OriginalName.clear(); }}) {
    Plan p = validPlan();
    breakIt(p);
    auto r = e.Create(base::Context(), p);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidStateTransition));
  }
  EXPECT_EQ(store.creates, 0);
}

TEST(Engine, CreateAndAdvanceStampTheClockAndRaiseTheSequence) {
  MemoryStore store;
  base::FakeClock clock;
  Engine e(store, clock);
  auto created = e.Create(base::Context(), validPlan());
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->ID.size(), 32u);
  EXPECT_EQ(created->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(created->Sequence, 1u);
  EXPECT_EQ(created->Stage, "discovered");
  EXPECT_EQ(created->CreatedUnixMS, clock.NowUnixMilli());
  EXPECT_EQ(created->UpdatedUnixMS, created->CreatedUnixMS);

  // Two seconds on the fake clock are the 2000 ms expected in UpdatedUnixMS below; CreatedUnixMS
  // must not follow.
  clock.Advance(std::chrono::seconds(2));
  auto probed = e.Advance(base::Context(), created->ID, "probed");
  ASSERT_TRUE(probed.ok());
  EXPECT_EQ(probed->Sequence, 2u);
  EXPECT_EQ(probed->UpdatedUnixMS, created->CreatedUnixMS + 2000);
  EXPECT_EQ(probed->CreatedUnixMS, created->CreatedUnixMS);

  // A refused move never calls the mutation or the store.
  bool called = false;
  // The job already stands at "probed", and a stage is not its own successor.
  auto again = e.Advance(base::Context(), created->ID, "probed", [&](Plan&) {
    called = true;
    return base::Ok();
  });
  EXPECT_TRUE(base::Is(again.error(), ErrInvalidStateTransition));
  EXPECT_FALSE(called);
  // The one call is the first advance to "probed".
  EXPECT_EQ(store.transitions, 1);

  // A mutation's error is returned and nothing is written.
  const base::Error boom = base::NewError("boom");
  // The move itself is legal, so the mutation runs and changes the plan before it fails; the
  // stored TempRelative must still be empty.
  auto failed = e.Advance(base::Context(), created->ID, "encrypting_temp", [&](Plan& p) {
    p.TempRelative = "x";
    return base::Status(boom);
  });
  EXPECT_TRUE(base::Is(failed.error(), boom));
  EXPECT_EQ(store.transitions, 1);
  EXPECT_EQ(store.rows[created->ID].Plan.TempRelative, "");

  // With no row to read, the store's own error comes back before the stage is looked at.
  auto missing = e.Advance(base::Context(), std::string(32, '0'), "probed");
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
}

}  // namespace
}  // namespace zelvane::jobs
