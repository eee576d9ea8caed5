/*
 * Checks how operation tasks are stored, through the catalogue that the base fixture opens for
 * each test. Tasks go in by the public put and come back by get or list, while direct SQL counts
 * rows and damages them in ways a put would refuse. Times come from the fake clock, which moves
 * only when a test advances it, so they can be compared exactly.
 */
#include "catalogue/store_test_util.h"
#include "catalogue/tasks.h"

namespace zelvane::catalogue {
namespace {

class TasksStoreTest : public StoreTest {
protected:
  // Leaves the ID, metadata version and times unset for the put to fill in. A test that reads the
  // task back sets the ID itself, since the put works on a copy.
  OperationTaskRecord task(std::string_view state = "running") {
    OperationTaskRecord r;
    r.Kind = "protect_items";
    r.State = std::string(state);
    r.Private.Version = 1;
    r.Private.AssetIDs = {NewID()};
    return r;
  }
};

TEST_F(TasksStoreTest, PutFillsInAndKeepsTheFirstCreationTime) {
  OperationTaskRecord r = task();
  r.ID = NewID();
  r.Private.Paths = {"/a", "/b"};
  r.Private.ErrorCode = "E";
  ASSERT_TRUE(c->PutOperationTask(ctx, r).ok());
  auto got = c->GetOperationTask(ctx, r.ID);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The expected record is the one passed in plus what the put fills in, so the comparison also
  // covers the sealed paths, asset IDs and error code.
  OperationTaskRecord want = r;
  want.MetadataVersion = 1;
  want.CreatedUnixMS = want.UpdatedUnixMS = nowMS();
  EXPECT_EQ(*got, want);

  clock.Advance(std::chrono::seconds(5));
  // This value must be ignored, as the row exists. The clock has moved by 5000 ms, so the first
  // creation time is now minus 5000.
  r.CreatedUnixMS = 7;
  r.State = "paused";
  ASSERT_TRUE(c->PutOperationTask(ctx, r).ok());
  got = c->GetOperationTask(ctx, r.ID);
  EXPECT_EQ(got->CreatedUnixMS, nowMS() - 5000);
  EXPECT_EQ(got->UpdatedUnixMS, nowMS());
  EXPECT_EQ(got->State, "paused");
}

TEST_F(TasksStoreTest, PutRefusesWhatDoesNotQualify) {
  // Each copy gets a single fault, so a refusal can have only that cause. The version is set to 2,
  // not 0, because the put turns 0 into 1.
  std::vector<OperationTaskRecord> bad(5, task());
  bad[0].ID = "short";
  bad[1].MetadataVersion = 2;
  bad[2].Private.Version = 0;
  bad[3].State = "asleep";
  bad[4].Kind = "defragment";
  for (const auto& r : bad) EXPECT_TRUE(base::Is(c->PutOperationTask(ctx, r).error(), ErrInvalidRecord));
  EXPECT_EQ(CountRows(db(), "SELECT COUNT(*) FROM operation_tasks"), 0);
}

TEST_F(TasksStoreTest, ReadsRefuseRowsThatDoNotQualify) {
  // A malformed ID is refused as invalid, while a well-formed one without a row is not found.
  EXPECT_TRUE(base::Is(c->GetOperationTask(ctx, "short").error(), ErrInvalidRecord));
  EXPECT_TRUE(base::Is(c->GetOperationTask(ctx, NewID()).error(), ErrNotFound));
  for (const char* fault : {"UPDATE operation_tasks SET kind = 'defragment'",
                            "UPDATE operation_tasks SET state = 'asleep'",
                            "UPDATE operation_tasks SET metadata_version = 2",
                            "UPDATE operation_tasks SET protected = x'00'"}) {
    // A fresh task for each fault keeps one fault from hiding another; the loop appends the WHERE
    // clause to each statement.
    OperationTaskRecord r = task();
    r.ID = NewID();
    ASSERT_TRUE(c->PutOperationTask(ctx, r).ok());
    ASSERT_TRUE(db().Exec(ctx, std::string(fault) + " WHERE id = ?", {r.ID}).ok());
    EXPECT_TRUE(base::Is(c->GetOperationTask(ctx, r.ID).error(), ErrInvalidRecord)) << fault;
    ASSERT_TRUE(db().Exec(ctx, "DELETE FROM operation_tasks").ok());
  }
}

TEST_F(TasksStoreTest, TheListLeavesOutCompletedAndCancelledTasks) {
  std::vector<std::string> want;
  for (const char* state : {"queued", "completed", "running", "cancelled", "failed", "paused"}) {
    OperationTaskRecord r = task(state);
    r.ID = NewID();
    ASSERT_TRUE(c->PutOperationTask(ctx, r).ok());
    if (std::string_view(state) != "completed" && std::string_view(state) != "cancelled") want.push_back(r.ID);
    // The list is ordered by creation time and then by ID. Without this step all tasks would share
    // one time, and their generated IDs would decide the order instead of the loop.
    clock.Advance(std::chrono::milliseconds(1));
  }
  auto list = c->ListOperationTasks(ctx);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> got;
  for (const auto& r : *list) got.push_back(r.ID);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zelvane::catalogue
