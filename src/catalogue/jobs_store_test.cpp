/*
 * Tests how the catalogue keeps jobs, against a database. Some tests drive a jobs::Engine over the
 * store, which brings the stage rules into play; others hand records straight to the catalogue, to
 * reach refusals and conflicts the engine would not produce by itself. Engine and direct calls
 * work on the same catalogue, so what one writes the other reads back. Raw SQL is used to look at
 * sealed rows or to change them behind a writer's back.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include "catalogue/job_store.h"
#include "catalogue/store_test_util.h"
#include "jobs/engine.h"

namespace zelvane::catalogue {
namespace {

using base::Is;
// Lets the status of a create or transition be tested without unwrapping it first. A success
// matches no error, and error() is asked only after ok() has said no.
bool Is(const base::Status& st, const base::Error& target) { return !st.ok() && base::Is(st.error(), target); }

class JobsStoreTest : public StoreTest {
protected:
  // The smallest plan these tests store, with the optional fields left empty. The modification
  // time is too large and too fine for a double to hold exactly, so a detour through floating
  // point would show up as a mismatch.
  jobs::Plan plan() {
    jobs::Plan p;
    p.Version = 1;
    p.StorageRootID = NewID();
    p.SourceRelative = "Films\\Holiday.mkv";
    p.OriginalName = "Holiday.mkv";
    p.SourceSize = 1234;
    p.SourceModifiedUnixNano = 1700000000123456789;
    return p;
  }
  // Opens the stored blob by hand and returns the JSON exactly as it was sealed. The table name,
  // id and version form the associated data, so a version other than the one used at sealing makes
  // the opening fail.
  std::string plainPlan(const std::string& id, std::uint16_t version = 1) {
    auto row = db().QueryRow(ctx, "SELECT protected FROM jobs WHERE id = ?", {id});
    auto plain = secureblob::Open(*row->Blob(0), base::AsBytes(recordAAD("jobs", id, version)), key);
    return std::string(base::AsString(plain->view()));
  }
  // The store is set over *c after the base set-up has run. Tests can then mix engine calls with
  // direct calls on c and see the same rows.
  void SetUp() override {
    StoreTest::SetUp();
    store_ = std::make_unique<CatalogueJobStore>(*c);
  }
  std::unique_ptr<CatalogueJobStore> store_;
};

TEST_F(JobsStoreTest, ANewJobReadsBackWithItsWholePlan) {
  jobs::Engine e(*store_, clock);
  jobs::Plan p = plan();
  p.TempRelative = "Films\\.tmp";
  p.FinalRelative = "Films\\x.bak";
  p.RetireSource = true;
  // One non-zero byte is enough to tell a digest that was read back from one left at its default.
  p.PlaintextSHA256[0] = 7;
  p.ObjectKind = "subtitle";
  p.ParentAssetID = NewID();
  p.SubtitleLanguage = "en";
  p.SubtitleLabel = "English";
  p.SubtitleLabelIdentity = localisation::Message{"English", "subtitles.language", {{"lang", "en"}}};
  p.SubtitleFormat = "srt";
  p.SubtitleForced = true;
  p.SubtitleDefault = true;
  auto created = e.Create(ctx, p);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  auto got = c->GetJob(ctx, created->ID);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, *created);
  EXPECT_EQ(got->Sequence, 1u);
  EXPECT_EQ(got->Stage, "discovered");
  EXPECT_EQ(got->ErrorCode, "");
  // The clock is not advanced in this test, so both times must equal the present reading.
  EXPECT_EQ(got->CreatedUnixMS, nowMS());
  EXPECT_EQ(got->UpdatedUnixMS, nowMS());
}

TEST_F(JobsStoreTest, TheSealedPlanLeavesOutEmptyOptionalKeys) {
  jobs::Engine e(*store_, clock);
  auto created = e.Create(ctx, plan());
  ASSERT_TRUE(created.ok());
  // Comparing the whole text pins the key order as well as the omissions. An unset flag and an
  // all-zero digest are still written, while the unset temporary path, parent and subtitle fields
  // leave no key behind.
  EXPECT_EQ(plainPlan(created->ID),
            R"({"version":1,"storage_root_id":")" + created->Plan.StorageRootID +
                R"(","source_relative":"Films\\Holiday.mkv","original_name":"Holiday.mkv","source_size":1234,)"
                R"("source_modified_unix_nano":1700000000123456789,"retire_source":false,)"
                R"("plaintext_sha256":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})");
  // The query selects the version itself and not a count, so the 1 is the value of the
  // plan_version column, which can be read without opening the blob.
  EXPECT_EQ(CountRows(db(), "SELECT plan_version FROM jobs"), 1);
}

TEST_F(JobsStoreTest, CreateRefusesAnythingButAFreshJob) {
  jobs::Record fresh;
  fresh.ID = NewID();
  fresh.Sequence = 1;
  fresh.Stage = "discovered";
  fresh.Plan = plan();
  // Four copies of a valid record, each then spoiled in a single field, so each refusal has just
  // one possible cause.
  std::vector<jobs::Record> bad(4, fresh);
  bad[0].ID = "short";
  bad[1].Sequence = 2;
  bad[2].Stage = "probed";
  bad[3].Plan.Version = 0;
  for (const auto& r : bad) EXPECT_TRUE(Is(c->CreateJob(ctx, r), jobs::ErrInvalidStateTransition));
  // Refusals must come before anything is stored, which leaves the table empty.
  EXPECT_EQ(CountRows(db(), "SELECT COUNT(*) FROM jobs"), 0);

  ASSERT_TRUE(c->CreateJob(ctx, fresh).ok());
  // The record itself is acceptable, as the line before proved, so the failure comes from storing
  // an id twice. That is reported as a wrapped error, known here by its prefix.
  base::Status dup = c->CreateJob(ctx, fresh);
  EXPECT_TRUE(StartsWith(dup.error(), "catalogue: create job: ")) << dup.error().Text();
  // An id in capitals is accepted and kept as given.
  fresh.ID = "ABCDEF0123456789ABCDEF0123456789";
  ASSERT_TRUE(c->CreateJob(ctx, fresh).ok());
  EXPECT_EQ(c->GetJob(ctx, fresh.ID)->ID, fresh.ID);
}

TEST_F(JobsStoreTest, AJobWalksTheWholeChainAndNoFurther) {
  jobs::Engine e(*store_, clock);
  auto job = e.Create(ctx, plan());
  ASSERT_TRUE(job.ok());
  std::uint64_t seq = 1;
  for (const char* stage : {"probed", "encrypting_temp", "encrypted_temp_complete", "verified",
                            "catalogue_prepared", "final_renamed", "source_retired", "complete"}) {
    // Moves the time on between stages, so a stale update time in the row would break the
    // comparison of whole records below.
    clock.Advance(std::chrono::milliseconds(10));
    auto next = e.Advance(ctx, job->ID, stage, [&](jobs::Plan& p) {
      // The view makes this a comparison of text; two const char pointers would be compared by
      // address.
      if (std::string_view(stage) == "encrypting_temp") p.TempRelative = "Films\\.tmp";
      return base::Ok();
    });
    ASSERT_TRUE(next.ok()) << stage << ": " << next.error().Text();
    EXPECT_EQ(next->Sequence, ++seq);
    auto stored = c->GetJob(ctx, job->ID);
    EXPECT_EQ(*stored, *next);
    // The job starts at sequence 1 and is probed at 2, so encrypting_temp is 3. The path must be
    // empty at 2, and from 3 on it must survive the later advances that do not touch it.
    EXPECT_EQ(stored->Plan.TempRelative, seq >= 3 ? "Films\\.tmp" : "");
  }
  // A complete job is final: even failing, cancelling or completing it again is refused.
  for (const char* stage : {"failed", "cancelled", "complete", "discovered"}) {
    EXPECT_TRUE(Is(e.Advance(ctx, job->ID, stage).error(), jobs::ErrInvalidStateTransition)) << stage;
  }
}

TEST_F(JobsStoreTest, RefusedMovesWriteNothing) {
  jobs::Engine e(*store_, clock);
  auto job = e.Create(ctx, plan());
  ASSERT_TRUE(job.ok());
  auto probed = e.Advance(ctx, job->ID, "probed");
  ASSERT_TRUE(probed.ok());
  // To itself, skipping, going back.
  for (const char* stage : {"probed", "verified", "discovered"}) {
    EXPECT_TRUE(Is(e.Advance(ctx, job->ID, stage).error(), jobs::ErrInvalidStateTransition)) << stage;
  }
  // A mutation that bumps the plan version.
  auto v2 = e.Advance(ctx, job->ID, "encrypting_temp", [](jobs::Plan& p) {
    p.Version = 2;
    return base::Ok();
  });
  EXPECT_TRUE(Is(v2.error(), jobs::ErrInvalidStateTransition));
  // A sequence that is not one more.
  jobs::Record skip = *probed;
  // The step from probed to encrypting_temp is allowed, so only the sequence is wrong here: 2
  // should be followed by 3, not 4.
  skip.Stage = "encrypting_temp";
  skip.Sequence = 4;
  EXPECT_TRUE(Is(c->TransitionJob(ctx, skip, "probed", 2), jobs::ErrInvalidStateTransition));
  // The whole record is compared, so the plan and the update time must be untouched too, not just
  // the stage.
  EXPECT_EQ(*c->GetJob(ctx, job->ID), *probed);
}

TEST_F(JobsStoreTest, CancelAndFailFollowTheirRules) {
  jobs::Engine e(*store_, clock);
  const std::vector<std::string> chain = {"discovered", "probed", "encrypting_temp", "encrypted_temp_complete",
                                          "verified", "catalogue_prepared", "final_renamed", "source_retired"};
  for (std::size_t k = 0; k < chain.size(); ++k) {
    auto job = e.Create(ctx, plan());
    // Brings a new job to chain[k]; for k = 0 the loop does not run, since creation already leaves
    // it at discovered.
    for (std::size_t i = 1; i <= k; ++i) ASSERT_TRUE(e.Advance(ctx, job->ID, chain[i]).ok());
    auto cancelled = e.Advance(ctx, job->ID, "cancelled");
    // Cancelling works up to encrypted_temp_complete, index 3, and is refused from verified, index
    // 4, onwards.
    EXPECT_EQ(cancelled.ok(), k < 4) << chain[k];
    if (!cancelled.ok()) {
      EXPECT_TRUE(Is(cancelled.error(), jobs::ErrInvalidStateTransition));
    }
    // From index 4 on, the refused cancellation has left the job where it was, so it can still
    // fail. Below that the job is already cancelled, which is why failing is refused; an
    // uncancelled discovered job may fail.
    auto failed = e.Advance(ctx, job->ID, "failed");
    EXPECT_EQ(failed.ok(), k >= 4) << chain[k];  // a cancelled job cannot fail
  }
}

TEST_F(JobsStoreTest, StaleCopiesAndMissingRowsConflict) {
  jobs::Engine e(*store_, clock);
  auto job = e.Create(ctx, plan());
  ASSERT_TRUE(job.ok());
  // Built from the copy taken at creation, this stays a valid step from discovered, 1 to probed,
  // 2, however the row changes below.
  jobs::Record next = *job;
  next.Stage = "probed";
  next.Sequence = 2;

  // The row's stage changed behind the writer's back.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE jobs SET stage = 'probed' WHERE id = ?", {job->ID}).ok());
  EXPECT_TRUE(Is(c->TransitionJob(ctx, next, "discovered", 1), jobs::ErrPersistedStateConflict));
  // The stage is put back and only the sequence differs, which shows that a matching stage alone
  // is not enough.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE jobs SET stage = 'discovered', sequence = 5 WHERE id = ?", {job->ID}).ok());
  EXPECT_TRUE(Is(c->TransitionJob(ctx, next, "discovered", 1), jobs::ErrPersistedStateConflict));

  // A direct transition on an unknown id finds no row in the expected state and reports a
  // conflict, whereas reading by that id reports not found.
  next.ID = NewID();
  EXPECT_TRUE(Is(c->TransitionJob(ctx, next, "discovered", 1), jobs::ErrPersistedStateConflict));
  EXPECT_TRUE(Is(e.Advance(ctx, next.ID, "probed").error(), jobs::ErrNotFound));
  EXPECT_TRUE(Is(c->GetJob(ctx, next.ID).error(), jobs::ErrNotFound));
}

TEST_F(JobsStoreTest, OfRacingAdvancesExactlyOneWins) {
  jobs::Engine e(*store_, clock);
  auto job = e.Create(ctx, plan());
  ASSERT_TRUE(job.ok());
  jobs::Record next = *job;
  next.Stage = "probed";
  next.Sequence = 2;
  std::atomic<int> wins{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // All eight threads offer the same step from the same expected stage and sequence. The first
      // write moves the row on, so the other seven no longer match it.
      base::Status st = c->TransitionJob(ctx, next, "discovered", 1);
      if (st.ok()) ++wins;
      else if (Is(st.error(), jobs::ErrPersistedStateConflict)) ++conflicts;
    });
  }
  // The threads hold references to locals of this test, so they must be joined before the counters
  // are read or the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  // An error of another kind would be counted nowhere, so exactly 7 also shows that nobody lost
  // for a different reason.
  EXPECT_EQ(conflicts.load(), 7);
}

TEST_F(JobsStoreTest, OfRacingEnginesExactlyOneAdvances) {
  jobs::Engine e(*store_, clock);
  auto job = e.Create(ctx, plan());
  ASSERT_TRUE(job.ok());
  std::atomic<int> wins{0}, losses{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = e.Advance(ctx, job->ID, "probed");
      if (r.ok()) {
        ++wins;
      } else if (Is(r.error(), jobs::ErrPersistedStateConflict) || Is(r.error(), jobs::ErrInvalidStateTransition)) {
        ++losses;  // lost the write, or read the winner's stage
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(losses.load(), 7);
  // One step from 1 to 2; a second write slipping through would have left a higher sequence.
  EXPECT_EQ(c->GetJob(ctx, job->ID)->Sequence, 2u);
}

TEST_F(JobsStoreTest, IncompleteJobsInCreationOrderTiesByID) {
  jobs::Engine e(*store_, clock);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(e.Create(ctx, plan())->ID);  // same millisecond
  // With equal creation times the ids decide the order, so the expected list is sorted the same
  // way. The later job is appended after the sort, because its time puts it last whatever its id.
  std::sort(ids.begin(), ids.end());
  clock.Advance(std::chrono::seconds(1));
  auto later = e.Create(ctx, plan());
  ids.push_back(later->ID);
  for (const char* end : {"failed", "cancelled"}) {
    auto done = e.Create(ctx, plan());
    ASSERT_TRUE(e.Advance(ctx, done->ID, end).ok());
  }
  auto done = e.Create(ctx, plan());
  // Sets the final stage directly in the row, sparing the walk through the chain.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE jobs SET stage = 'complete' WHERE id = ?", {done->ID}).ok());

  auto list = c->ListIncompleteJobs(ctx);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  std::vector<std::string> got;
  for (const auto& r : *list) got.push_back(r.ID);
  EXPECT_EQ(got, ids);

  ASSERT_TRUE(db().Exec(ctx, "DELETE FROM jobs").ok());
  EXPECT_TRUE(c->ListIncompleteJobs(ctx)->empty());
}

TEST_F(JobsStoreTest, APlanWhoseVersionDisagreesWithItsRowIsInvalid) {
  std::string id = NewID();
  json::Writer w;
  // The sealed text says version 2, while the associated data and the plan_version column say 1.
  // The blob therefore opens without trouble and only the comparison of versions can refuse it.
  w.Uint("version", 2);
  w.Name("storage_root_id", NewID());
  auto sealed = CatalogueTestAccess::seal(*c, "jobs", id, 1, w);
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(db().Exec(ctx,
                        "INSERT INTO jobs(id, sequence, stage, error_code, protected, created_ms, updated_ms, "
                        "plan_version) VALUES(?, 1, 'discovered', '', ?, 1, 1, 1)",
                        {id, *sealed})
                  .ok());
  EXPECT_TRUE(Is(c->GetJob(ctx, id).error(), ErrInvalidRecord));
  // The listing stops at it.
  EXPECT_TRUE(Is(c->ListIncompleteJobs(ctx).error(), ErrInvalidRecord));
}

}  // namespace
}  // namespace zelvane::catalogue
