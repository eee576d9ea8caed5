/*
 * Tests the journal of operations that the catalogue keeps in its database beside the asset rows
 * those operations change. The fixture builds a pending asset with a matching record, and its
 * advance helper moves the record on one stage at a time, naming the stage and sequence the store
 * should still hold. Around that path the tests check that writes of both rows succeed or roll
 * back together, that a stale stage or sequence ends in a conflict, and that damaged rows are
 * refused on reading. Times come from the fixture's clock, which the tests move by hand.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include "catalogue/journal_checks.h"
#include "catalogue/store_test_util.h"
#include "operations/operation.h"

namespace zelvane::catalogue {
namespace {

using base::Is;
// Lets a Status be matched like an Error. An ok status never matches, and ok() is tested first so
// that error() is not asked of a successful status.
bool Is(const base::Status& st, const base::Error& target) { return !st.ok() && base::Is(st.error(), target); }

class OperationsStoreTest : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    root = addRoot();
  }
  // A pending asset and the Fast Mode protection that will conceal it.
  std::pair<Asset, operations::Record> fastProtect() {
    Asset a = asset(root);
    // Preparation takes a pending asset; the same asset marked "encrypted" is refused in the
    // preparation test below.
    a.State = "pending";
    operations::Plan p;
    p.Version = 1;
    p.AssetID = a.ID;
    p.StorageRootID = root;
    p.OriginalRelative = "Films\\Holiday.mp4";
    // The protected name is built from the asset's own opaque basename, so the plan and the asset
    // row describe the same file.
    p.ProtectedRelative = "Films\\" + a.OpaqueBasename;
    p.OriginalName = "Holiday.mp4";
    p.DetectedFormat = "mp4";
    p.MIMEType = "video/mp4";
    p.SourceSize = 4096;
    p.Fingerprint[31] = 9;
    // A new record starts at stage "prepared" with sequence 1, which is the state the first
    // transition has to name as the one it replaces.
    auto r = operations::NewRecord("fast", "protect", p, &clock);
    EXPECT_TRUE(r.ok());
    return {a, *r};
  }
  // Reads the sealed plan straight from its row, going round GetOperation, so that a test can
  // check the exact JSON stored. The seal is opened with data built from the table name, the row
  // id and version 1, so these must match what the store used when it sealed the row.
  std::string plainPlan(const std::string& id) {
    auto row = db().QueryRow(ctx, "SELECT protected FROM operations WHERE id = ?", {id});
    auto plain = secureblob::Open(*row->Blob(0), base::AsBytes(recordAAD("operations", id, 1)), key);
    return std::string(base::AsString(plain->view()));
  }
  // Moves the record on both in memory and in the store. The old r supplies the expected stage and
  // sequence, so "prepared" at 1 becomes "renamed" at 2. Callers must carry on with the returned
  // record, because r is stale once this succeeds.
  operations::Record advance(operations::Record r, std::string_view stage) {
    auto next = operations::Advance(r, stage, "", &clock);
    EXPECT_TRUE(next.ok());
    EXPECT_TRUE(c->TransitionOperation(ctx, *next, r.Stage, r.Sequence).ok());
    return *next;
  }
  // The table name is pasted into the SQL because a bound parameter cannot stand for a table, so
  // pass fixed names only.
  std::int64_t rows(std::string_view table) {
    return CountRows(db(), "SELECT COUNT(*) FROM " + std::string(table));
  }
  std::string root;
};

TEST_F(OperationsStoreTest, AFastProtectionRunsItsJourneyAndCompletesWithItsAsset) {
  auto [a, op] = fastProtect();
  ASSERT_TRUE(c->PrepareOperationWithAsset(ctx, a, op).ok());
  EXPECT_EQ(*c->GetOperation(ctx, op.ID), op);
  EXPECT_EQ(c->GetAsset(ctx, a.ID)->State, "pending");
  // An unset temp_relative is left out of the JSON altogether, while an empty region list is
  // written as null and not as []. The closing brace in the second pattern also pins regions as
  // the last field.
  EXPECT_EQ(plainPlan(op.ID).find(R"("temp_relative")"), std::string::npos);
  EXPECT_NE(plainPlan(op.ID).find(R"(,"regions":null})"), std::string::npos) << plainPlan(op.ID);

  op = advance(op, "renamed");
  op.Plan.Regions = {operations::Region{0, {1, 2}, {3, 4}}};
  auto concealed = operations::Advance(op, "concealed", "", &clock);
  ASSERT_TRUE(c->TransitionOperation(ctx, *concealed, op.Stage, op.Sequence).ok());
  op = *concealed;
  // The transition stores the changed plan as well as the new stage. Bytes appear as base64: 1, 2
  // become AQI= and 3, 4 become AwQ=.
  EXPECT_NE(plainPlan(op.ID).find(R"("regions":[{"offset":0,"original":"AQI=","concealed":"AwQ="}])"),
            std::string::npos);
  EXPECT_EQ(*c->GetOperation(ctx, op.ID), op);

  // Only "verified" leads to "complete".
  a.State = "concealed";
  EXPECT_TRUE(Is(c->CompleteOperationWithAsset(ctx, a, op).error(), operations::ErrInvalidTransition));
  // The copy passed in already said "concealed", so a row that is still "pending" shows that the
  // refused completion did not write the asset.
  EXPECT_EQ(c->GetAsset(ctx, a.ID)->State, "pending");

  op = advance(op, "verified");
  EXPECT_EQ(c->ListIncompleteOperations(ctx)->size(), 1u);
  // Separates creation from completion, so that the finished asset must show a new update time and
  // a creation time exactly 1000 ms older.
  clock.Advance(std::chrono::seconds(1));
  auto done = c->CompleteOperationWithAsset(ctx, a, op);
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(done->Stage, "complete");
  EXPECT_EQ(done->Sequence, op.Sequence + 1);
  EXPECT_EQ(*c->GetOperation(ctx, op.ID), *done);
  auto stored = c->GetAsset(ctx, a.ID);
  EXPECT_EQ(stored->State, "concealed");
  EXPECT_EQ(stored->UpdatedUnixMS, nowMS());
  EXPECT_EQ(stored->CreatedUnixMS, nowMS() - 1000);
  EXPECT_TRUE(c->ListIncompleteOperations(ctx)->empty());
  // Completing twice is a stale write.
  EXPECT_TRUE(Is(c->CompleteOperationWithAsset(ctx, a, op).error(), operations::ErrPersistedStateConflict));
}

TEST_F(OperationsStoreTest, PreparationRefusesWhatDoesNotQualifyAndWritesNothing) {
  auto [a, op] = fastProtect();
  // Each case spoils one detail of a valid pair. The last expects the catalogue's own
  // ErrInvalidRecord, the others the one from operations, so the table holds a pointer to the
  // error wanted.
  struct Case {
    const char* name;
    void (*breakIt)(Asset&, operations::Record&);
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"encrypted asset", [](Asset& x, operations::Record&) { x.State = "encrypted"; }, &operations::ErrInvalidRecord},
      {"other asset id", [](Asset& x, operations::Record&) { x.ID = NewID(); }, &operations::ErrInvalidRecord},
      {"sequence 2", [](Asset&, operations::Record& r) { r.Sequence = 2; }, &operations::ErrInvalidRecord},
      {"stage", [](Asset&, operations::Record& r) { r.Stage = "renamed"; }, &operations::ErrInvalidRecord},
      {"plan root id", [](Asset&, operations::Record& r) { r.Plan.StorageRootID = "x"; },
       &operations::ErrInvalidRecord},
      {"asset basename", [](Asset& x, operations::Record&) { x.OpaqueBasename = "plain.mp4"; }, &ErrInvalidRecord},
  };
  for (const Case& k : cases) {
    // Fresh copies keep the damage of one case out of the next. The row counts are checked once
    // after the loop, which covers all the cases together.
    Asset x = a;
    operations::Record r = op;
    k.breakIt(x, r);
    base::Status st = c->PrepareOperationWithAsset(ctx, x, r);
    EXPECT_TRUE(Is(st.error(), *k.want)) << k.name << ": " << st.error().Text();
  }
  EXPECT_EQ(rows("assets"), 0);
  EXPECT_EQ(rows("operations"), 0);

  // An asset id that already has a row fails at the asset insert.
  Asset existing = a;
  // Stored with a state that differs from the pending copy prepared below, so that an overwrite of
  // the existing row would show in the last check.
  existing.State = "encrypted";
  ASSERT_TRUE(c->PutAsset(ctx, existing).ok());
  base::Status st = c->PrepareOperationWithAsset(ctx, a, op);
  // The prefix shows that the failure came from the insert and not from the validation before it.
  EXPECT_TRUE(StartsWith(st.error(), "catalogue: prepare operation asset: ")) << st.error().Text();
  EXPECT_EQ(rows("operations"), 0);
  EXPECT_EQ(c->GetAsset(ctx, a.ID)->State, "encrypted");
}

TEST_F(OperationsStoreTest, TwoRowWritesRollBackWholeWhenALaterStatementFails) {
  const base::Error boom = base::NewError("disk on fire");
  // BEGIN, asset insert, journal insert, COMMIT.
  for (int n : {3, 4}) {
    auto [a, op] = fastProtect();
    // Armed right before the call under test, so that the call's own statements are the ones
    // counted. Both values of n strike after the asset insert, so empty tables afterwards prove a
    // rollback.
    CatalogueTestAccess::db(*c).FailNthStatement(n, boom);
    base::Status st = c->PrepareOperationWithAsset(ctx, a, op);
    EXPECT_TRUE(Is(st.error(), boom)) << n;
    EXPECT_EQ(rows("assets"), 0) << n;
    EXPECT_EQ(rows("operations"), 0) << n;
  }

  auto [a, op] = fastProtect();
  ASSERT_TRUE(c->PrepareOperationWithAsset(ctx, a, op).ok());
  // Completion is accepted only from "verified", so the record must walk the whole chain before
  // the fault can reach the two updates.
  for (const char* s : {"renamed", "concealed", "verified"}) op = advance(op, s);
  a.State = "concealed";
  // BEGIN, asset update, journal update, COMMIT.
  for (int n : {3, 4}) {
    CatalogueTestAccess::db(*c).FailNthStatement(n, boom);
    auto done = c->CompleteOperationWithAsset(ctx, a, op);
    EXPECT_TRUE(Is(done.error(), boom)) << n;
    EXPECT_EQ(c->GetAsset(ctx, a.ID)->State, "pending") << n;
    EXPECT_EQ(c->GetOperation(ctx, op.ID)->Stage, "verified") << n;
  }
  // A journal that moved on rolls the asset update back too.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE operations SET sequence = 99 WHERE id = ?", {op.ID}).ok());
  // The row still says "verified" but now has sequence 99, while op carries 4 (prepared 1, renamed
  // 2, concealed 3, verified 4). The sequence alone causes the conflict.
  EXPECT_TRUE(Is(c->CompleteOperationWithAsset(ctx, a, op).error(), operations::ErrPersistedStateConflict));
  EXPECT_EQ(c->GetAsset(ctx, a.ID)->State, "pending");
}

TEST_F(OperationsStoreTest, CompletionNeedsTheAssetOfItsPlan) {
  auto [a, op] = fastProtect();
  ASSERT_TRUE(c->PrepareOperationWithAsset(ctx, a, op).ok());
  for (const char* s : {"renamed", "concealed", "verified"}) op = advance(op, s);

  // An asset that has no row: not found, and the journal keeps its stage.
  auto [b, op2] = fastProtect();
  ASSERT_TRUE(c->PrepareOperationWithAsset(ctx, b, op2).ok());
  for (const char* s : {"renamed", "concealed", "verified"}) op2 = advance(op2, s);
  // Deletes the asset directly in the database, leaving a journal row whose asset is gone.
  ASSERT_TRUE(db().Exec(ctx, "DELETE FROM assets WHERE id = ?", {b.ID}).ok());
  EXPECT_TRUE(Is(c->CompleteOperationWithAsset(ctx, b, op2).error(), ErrNotFound));
  EXPECT_EQ(c->GetOperation(ctx, op2.ID)->Stage, "verified");

  // The asset of another plan is refused before anything is written.
  auto [x, op3] = fastProtect();
  ASSERT_TRUE(c->PrepareOperationWithAsset(ctx, x, op3).ok());
  for (const char* s : {"renamed", "concealed", "verified"}) op3 = advance(op3, s);
  // A stored asset in the state that completion wants, so the refusal can only come from its
  // belonging to another plan.
  Asset wrong = a;
  wrong.State = "concealed";
  EXPECT_TRUE(Is(c->CompleteOperationWithAsset(ctx, wrong, op3).error(), operations::ErrInvalidRecord));
  EXPECT_EQ(c->GetAsset(ctx, a.ID)->State, "pending");
  EXPECT_EQ(c->GetOperation(ctx, op3.ID)->Stage, "verified");
}

TEST_F(OperationsStoreTest, RestoresTakeEitherChainAndStaleWritesConflict) {
  auto [a, protect] = fastProtect();
  // CreateOperation is given just the record, so the asset that the plans name is stored
  // separately.
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  // The first step out of "prepared" depends on the mode: a secure restore goes to
  // "bytes_restored", a fast one to "output_written".
  for (const char* mode : {"secure", "fast"}) {
    auto op = operations::NewRecord(mode, "restore", protect.Plan, &clock);
    ASSERT_TRUE(c->CreateOperation(ctx, *op).ok());
    // Creating the same id again is an error and does not replace the row.
    EXPECT_TRUE(StartsWith(c->CreateOperation(ctx, *op).error(), "catalogue: create operation: "));
    auto next = operations::Advance(*op, mode == std::string("secure") ? "bytes_restored" : "output_written", "",
                                    &clock);
    ASSERT_TRUE(c->TransitionOperation(ctx, *next, "prepared", 1).ok()) << mode;
    // The same move again from the old state and sequence: a stale copy.
    EXPECT_TRUE(Is(c->TransitionOperation(ctx, *next, "prepared", 1), operations::ErrPersistedStateConflict));
    // A wrong sequence, a refused move, an invalid record.
    operations::Record skip = *next;
    skip.Sequence = 5;
    EXPECT_TRUE(Is(c->TransitionOperation(ctx, skip, next->Stage, 2), operations::ErrInvalidTransition));
    operations::Record back = *next;
    back.Stage = "prepared";
    // The row is at sequence 2, so 3 is the right successor; what is refused here is the step back
    // to "prepared".
    back.Sequence = 3;
    EXPECT_TRUE(Is(c->TransitionOperation(ctx, back, next->Stage, 2), operations::ErrInvalidTransition));
    operations::Record badMode = *next;
    // An unknown mode is reported as a refused transition, not as an invalid record.
    badMode.Mode = "slow";
    badMode.Stage = "failed";
    badMode.Sequence = 3;
    EXPECT_TRUE(Is(c->TransitionOperation(ctx, badMode, next->Stage, 2), operations::ErrInvalidTransition));
    // A protect may only go to "renamed" from "prepared".
    EXPECT_FALSE(operations::CanTransition("protect", "prepared", "output_written"));
  }
  // This protect record was never written to the journal. A transition that finds no row to match
  // is a conflict, not a "not found".
  operations::Record missing = *operations::Advance(protect, "renamed", "", &clock);
  EXPECT_TRUE(Is(c->TransitionOperation(ctx, missing, "prepared", 1), operations::ErrPersistedStateConflict));
}

// Eight threads submit the identical move from "prepared" at sequence 1. The first to commit
// changes the stage and sequence, so the other seven no longer match.
TEST_F(OperationsStoreTest, OfRacingAdvancesExactlyOneWins) {
  auto [a, op] = fastProtect();
  ASSERT_TRUE(c->PrepareOperationWithAsset(ctx, a, op).ok());
  auto next = operations::Advance(op, "renamed", "", &clock);
  std::atomic<int> wins{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      base::Status st = c->TransitionOperation(ctx, *next, "prepared", 1);
      if (st.ok()) {
        ++wins;
      } else if (Is(st, operations::ErrPersistedStateConflict)) {
        // Other errors are counted in neither total, so they would leave the conflicts short of 7
        // and fail the test.
        ++conflicts;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(conflicts.load(), 7);
}

TEST_F(OperationsStoreTest, ReadsRefuseMalformedIDsAndRows) {
  // An id of 31 characters is malformed and refused as such; one of 32 is well formed, merely
  // unknown.
  EXPECT_TRUE(Is(c->GetOperation(ctx, std::string(31, 'a')).error(), operations::ErrInvalidRecord));
  EXPECT_TRUE(Is(c->GetOperation(ctx, std::string(32, 'a')).error(), operations::ErrNotFound));
  auto [a, op] = fastProtect();
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  ASSERT_TRUE(c->CreateOperation(ctx, op).ok());
  ASSERT_TRUE(db().Exec(ctx, "UPDATE operations SET stage = 'teleported' WHERE id = ?", {op.ID}).ok());
  // The stage was changed by plain SQL, past the store's checks, so reading has to validate again.
  // In the strict listing one such row fails the whole call.
  EXPECT_TRUE(Is(c->GetOperation(ctx, op.ID).error(), operations::ErrInvalidRecord));
  EXPECT_TRUE(Is(c->ListIncompleteOperations(ctx).error(), operations::ErrInvalidRecord));

  // The resume's listing sets the damaged rows apart (a bad stage, a seal
  // that does not open) and still reads the sound one.
  auto sealed = operations::NewRecord("secure", "restore", op.Plan, &clock);
  ASSERT_TRUE(c->CreateOperation(ctx, *sealed).ok());
  ASSERT_TRUE(db().Exec(ctx, "UPDATE operations SET protected = x'00112233' WHERE id = ?", {sealed->ID}).ok());
  auto sound = operations::NewRecord("secure", "restore", op.Plan, &clock);
  ASSERT_TRUE(c->CreateOperation(ctx, *sound).ok());
  auto aside = c->ListIncompleteOperationsSettingAsideUnreadable(ctx);
  ASSERT_TRUE(aside.ok());
  ASSERT_EQ(aside->Records.size(), 1u);
  EXPECT_EQ(aside->Records[0].ID, sound->ID);
  // Ids are generated, so both lists are sorted and compared as sets.
  std::vector<std::string> unreadable = aside->Unreadable, want = {op.ID, sealed->ID};
  std::sort(unreadable.begin(), unreadable.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(unreadable, want);
  // The clock has not moved since the rows were created, so the test does not fix which damaged
  // row is met first and accepts the error of either.
  EXPECT_TRUE(base::Is(aside->FirstUnreadable, operations::ErrInvalidRecord) ||
              base::Is(aside->FirstUnreadable, secureblob::ErrInvalidFormat));
}

TEST_F(OperationsStoreTest, IncompleteOperationsInCreationOrderTiesByID) {
  auto [a, base] = fastProtect();
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto op = operations::NewRecord("secure", "restore", base.Plan, &clock);
    ASSERT_TRUE(c->CreateOperation(ctx, *op).ok());
    ids.push_back(op->ID);
  }
  // The three records share one creation time, so the expected order rests on their ids alone.
  std::sort(ids.begin(), ids.end());
  clock.Advance(std::chrono::seconds(1));
  auto failed = operations::NewRecord("secure", "restore", base.Plan, &clock);
  ASSERT_TRUE(c->CreateOperation(ctx, *failed).ok());
  // A failed operation counts as finished, so this later record must be missing from the list.
  ASSERT_TRUE(c->TransitionOperation(ctx, *operations::Advance(*failed, "failed", "E", &clock), "prepared", 1).ok());
  auto list = c->ListIncompleteOperations(ctx);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> got;
  for (const auto& r : *list) got.push_back(r.ID);
  EXPECT_EQ(got, ids);
}

}  // namespace
}  // namespace zelvane::catalogue
