/*
 * Runs the workspace methods of the catalogue against a test database: round trips, creation
 * rules, state moves, compare-and-set and the joint asset commit. The fixture builds a minimal
 * valid record, stores it and walks it from state to state while keeping a local copy equal to the
 * stored row. Tests then break one thing at a time and check both the error and what the database
 * still holds. Where the public methods cannot produce a situation, the row is changed or read
 * with plain SQL.
 */
#include <algorithm>
#include <map>
#include <set>

#include "catalogue/journal_checks.h"
#include "catalogue/store_test_util.h"
#include "workspace/record.h"

namespace zelvane::catalogue {
namespace {

using base::Is;
// Adds a form for Status beside the one for errors. The ok() test comes first, so a success
// matches no target and its error is never asked for.
bool Is(const base::Status& st, const base::Error& target) { return !st.ok() && base::Is(st.error(), target); }

// Supplies records at known points of their life. The helpers rely on each other: created() stores
// what record() builds, and walk() sends what moved() returns.
class WorkspaceStoreTest : public StoreTest {
protected:
  // The smallest record that creation accepts: sequence 1, "releasing", version 1 and a single
  // entry without an asset id. Nothing is stored yet, so a test can still alter it.
  workspace::Record record() {
    workspace::Record r;
    r.ID = NewID();
    r.Sequence = 1;
    r.State = "releasing";
    r.CreatedUnixMS = r.UpdatedUnixMS = nowMS();
    r.Manifest.Version = 1;
    r.Manifest.RootPath = "/home/u/Workspace";
    r.Manifest.DefaultStorageRootID = NewID();
    workspace::Entry e;
    e.ID = NewID();
    e.RelativePath = "Holiday.mkv";
    e.OriginalName = "Holiday.mkv";
    e.DestinationStorageRootID = r.Manifest.DefaultStorageRootID;
    r.Manifest.Entries.push_back(e);
    return r;
  }
  // Uses EXPECT because gtest's fatal ASSERT macros cannot be used in a function that returns a
  // value.
  workspace::Record created() {
    workspace::Record r = record();
    EXPECT_TRUE(c->CreateWorkspace(ctx, r).ok());
    return r;
  }
  // The record moved to state with the sequence one up.
  static workspace::Record moved(workspace::Record r, std::string_view state) {
    r.State = std::string(state);
    r.Sequence++;
    return r;
  }
  // Takes the old state and sequence from r and replaces r only on success. After a refusal r
  // therefore still describes the stored row and can be used for the next attempt.
  base::Status walk(workspace::Record& r, std::string_view state) {
    workspace::Record next = moved(r, state);
    base::Status st = c->UpdateWorkspace(ctx, next, r.State, r.Sequence);
    if (st.ok()) r = next;
    return st;
  }
};

TEST_F(WorkspaceStoreTest, ARecordRoundTripsWithEveryEntryField) {
  workspace::Record r = record();
  workspace::Entry& e = r.Manifest.Entries[0];
  e.AssetID = NewID();
  // The sizes 10, 11 and 12 differ, and each digest has a different byte set, so two fields
  // swapped in the field list would show up in the comparison.
  e.ExpectedSize = 10;
  e.ExpectedSHA256[0] = 1;
  e.Released = true;
  e.Classification = "edited";
  e.ObservedSize = 11;
  e.ObservedSHA256[1] = 2;
  e.PreviousProtected = "a.bak";
  e.ReplacementTemp = "b.tmp";
  e.ReplacementProtected = "b.bak";
  e.ReplacementSize = 12;
  e.ReplacementSHA256[2] = 3;
  e.ReplacementReady = e.CatalogueCommitted = e.PlaintextRemoved = e.PreviousRemoved = e.Complete = true;
  r.Manifest.RemovePlaintext = true;
  ASSERT_TRUE(c->CreateWorkspace(ctx, r).ok());
  auto got = c->GetWorkspace(ctx, r.ID);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, r);

  // Zero digests are written, empty optional keys are not.
  workspace::Record plain = created();
  // Reads the blob directly and opens it with the test key, because GetWorkspace would hide
  // whether a key was absent or held a zero value.
  auto row = db().QueryRow(ctx, "SELECT protected FROM workspaces WHERE id = ?", {plain.ID});
  auto text = secureblob::Open(*row->Blob(0), base::AsBytes(recordAAD("workspaces", plain.ID, 1)), key);
  std::string json(base::AsString(text->view()));
  for (const char* k : {"\"observed_sha256\":[0,", "\"replacement_sha256\":[0,", "\"released\":false",
                        "\"classification\":\"\""}) {
    EXPECT_NE(json.find(k), std::string::npos) << k << " in " << json;
  }
  // One or more keys from each omitting form: an empty name, a zero size and false flags.
  for (const char* k : {"asset_id", "observed_size", "replacement_ready", "\"complete\""}) {
    EXPECT_EQ(json.find(k), std::string::npos) << k << " in " << json;
  }
}

TEST_F(WorkspaceStoreTest, CreationNeedsAFreshValidRecord) {
  // Each case spoils one thing in an otherwise valid record, so a refusal can be traced to that
  // rule.
  struct Case {
    const char* name;
    void (*breakIt)(workspace::Record&);
  };
  const std::vector<Case> cases = {
      {"sequence 2", [](workspace::Record& r) { r.Sequence = 2; }},
      {"unprotected", [](workspace::Record& r) { r.State = "unprotected"; }},
      {"no entries", [](workspace::Record& r) { r.Manifest.Entries.clear(); }},
      {"twin entries", [](workspace::Record& r) { r.Manifest.Entries.push_back(r.Manifest.Entries[0]); }},
      {"bad asset id", [](workspace::Record& r) { r.Manifest.Entries[0].AssetID = "nope"; }},
      {"no root path", [](workspace::Record& r) { r.Manifest.RootPath.clear(); }},
      {"bad default root", [](workspace::Record& r) { r.Manifest.DefaultStorageRootID = ""; }},
      {"bad destination", [](workspace::Record& r) { r.Manifest.Entries[0].DestinationStorageRootID = "x"; }},
      {"version 2", [](workspace::Record& r) { r.Manifest.Version = 2; }},
  };
  for (const Case& k : cases) {
    workspace::Record r = record();
    k.breakIt(r);
    EXPECT_TRUE(Is(c->CreateWorkspace(ctx, r), workspace::ErrInvalidRecord)) << k.name;
  }
  // The refusals came before the INSERT, so no row was left behind.
  EXPECT_EQ(CountRows(db(), "SELECT COUNT(*) FROM workspaces"), 0);

  workspace::Record r = created();
  // The record itself is valid, so the failure comes from the database and is recognised by its
  // prefix instead of a fixed error.
  base::Status dup = c->CreateWorkspace(ctx, r);
  EXPECT_TRUE(StartsWith(dup.error(), "catalogue: create workspace: ")) << dup.error().Text();
  // A malformed id is refused without a query; a well-formed but unknown one gets as far as the
  // missing row.
  EXPECT_TRUE(Is(c->GetWorkspace(ctx, "short").error(), workspace::ErrInvalidRecord));
  EXPECT_TRUE(Is(c->GetWorkspace(ctx, NewID()).error(), workspace::ErrNotFound));
}

// The table is written out by hand rather than taken from the code under test, and all 36 pairs of
// states are tried against it.
TEST_F(WorkspaceStoreTest, EveryMoveOfTheTable) {
  const std::vector<std::string> states = {"releasing", "unprotected", "reprotecting", "left_unprotected",
                                           "complete", "error"};
  const std::map<std::string, std::set<std::string>> allowed = {
      {"releasing", {"unprotected", "error"}},
      {"unprotected", {"reprotecting", "left_unprotected", "error"}},
      {"reprotecting", {"complete", "unprotected", "error"}},
      {"left_unprotected", {"reprotecting", "error"}},
      {"error", {"releasing", "unprotected", "reprotecting", "left_unprotected"}},
      {"complete", {}},
  };
  for (const auto& from : states) {
    for (const auto& to : states) {
      workspace::Record r = created();
      // Sets the starting state with SQL, since "complete" for one cannot be reached in a single
      // move. The sequence stays at 1, so an accepted move has to store 2.
      ASSERT_TRUE(db().Exec(ctx, "UPDATE workspaces SET state = ? WHERE id = ?", {from, r.ID}).ok());
      r.State = from;
      // Staying in the same state is allowed everywhere except in "complete".
      bool want = from != "complete" && (from == to || allowed.at(from).count(to) > 0);
      base::Status st = walk(r, to);
      EXPECT_EQ(st.ok(), want) << from << " -> " << to;
      if (!want) {
        EXPECT_TRUE(Is(st, workspace::ErrInvalidStateTransition)) << from << " -> " << to;
      }
      auto stored = c->GetWorkspace(ctx, r.ID);
      EXPECT_EQ(stored->State, want ? to : from);
      EXPECT_EQ(stored->Sequence, want ? 2u : 1u);
    }
  }
}

TEST_F(WorkspaceStoreTest, UpdatesAreCompareAndSet) {
  workspace::Record r = created();
  // Two above the expected sequence.
  workspace::Record skip = moved(r, "unprotected");
  // moved() had made this 2. Going from 1 to 3 is refused before the database is asked.
  skip.Sequence = 3;
  EXPECT_TRUE(Is(c->UpdateWorkspace(ctx, skip, "releasing", 1), workspace::ErrInvalidStateTransition));
  // An invalid record is a refused transition in an update.
  workspace::Record invalid = moved(r, "unprotected");
  invalid.Manifest.Entries.clear();
  EXPECT_TRUE(Is(c->UpdateWorkspace(ctx, invalid, "releasing", 1), workspace::ErrInvalidStateTransition));
  EXPECT_EQ(c->GetWorkspace(ctx, r.ID)->Sequence, 1u);

  // Two updates from the same sequence: the second conflicts.
  workspace::Record first = moved(r, "unprotected");
  workspace::Record second = moved(r, "error");
  ASSERT_TRUE(c->UpdateWorkspace(ctx, first, "releasing", 1).ok());
  // The step from 1 to 2 is valid in itself, but the first update has already left the row at 2,
  // so no row matches.
  EXPECT_TRUE(Is(c->UpdateWorkspace(ctx, second, "releasing", 1), workspace::ErrPersistedStateConflict));
  // A wrong fromState conflicts even when the move itself is allowed.
  workspace::Record wrongFrom = moved(first, "unprotected");
  // Going from "error" to "unprotected" with sequence 2 to 3 is valid and the sequence matches the
  // row. Only the state differs, which shows that the state is compared as well.
  EXPECT_TRUE(Is(c->UpdateWorkspace(ctx, wrongFrom, "error", 2), workspace::ErrPersistedStateConflict));
  // A same-state checkpoint.
  first.Manifest.Entries[0].Released = true;
  // walk() copies the new sequence 3 into first, so the comparison below covers both the changed
  // entry and the sequence.
  ASSERT_TRUE(walk(first, "unprotected").ok());
  EXPECT_EQ(*c->GetWorkspace(ctx, r.ID), first);
}

// Two walks bring the row to sequence 3 in "reprotecting", and the checkpoint under test is
// sequence 4. Every attempt before the last must leave the row at 3 and the asset absent.
TEST_F(WorkspaceStoreTest, CommittingAnAssetWritesBothRowsOrNeither) {
  std::string root = addRoot();
  workspace::Record r = created();
  ASSERT_TRUE(walk(r, "unprotected").ok());
  ASSERT_TRUE(walk(r, "reprotecting").ok());
  Asset a = asset(root);
  a.CreatedUnixMS = a.UpdatedUnixMS = nowMS();
  workspace::Record next = moved(r, "reprotecting");
  next.Manifest.Entries[0].AssetID = a.ID;
  next.Manifest.Entries[0].CatalogueCommitted = true;

  // An invalid asset, or an invalid record, is an invalid record here.
  Asset bad = a;
  bad.OpaqueBasename = "x";
  EXPECT_TRUE(Is(c->CommitWorkspaceAsset(ctx, bad, next, r.State, r.Sequence), workspace::ErrInvalidRecord));
  workspace::Record badRecord = next;
  // Now 5, while r is still at 3, so the step is no longer exactly one.
  badRecord.Sequence += 1;
  EXPECT_TRUE(
      Is(c->CommitWorkspaceAsset(ctx, a, badRecord, r.State, r.Sequence), workspace::ErrInvalidRecord));

  // A failed compare-and-set rolls the asset back.
  EXPECT_TRUE(Is(c->CommitWorkspaceAsset(ctx, a, moved(next, "reprotecting"), "reprotecting", next.Sequence),
                       workspace::ErrPersistedStateConflict));
  // That attempt claimed a step from 4 to 5 while the row was at 3. The asset had already been
  // written inside the transaction, so its absence shows the rollback.
  EXPECT_TRUE(Is(c->GetAsset(ctx, a.ID).error(), ErrNotFound));
  // So does a failing checkpoint statement or commit (BEGIN, asset, checkpoint, COMMIT).
  const base::Error boom = base::NewError("disk on fire");
  // Statement 3 fails after the asset is written, and statement 4 after both writes are done but
  // not yet committed.
  for (int n : {3, 4}) {
    CatalogueTestAccess::db(*c).FailNthStatement(n, boom);
    base::Status st = c->CommitWorkspaceAsset(ctx, a, next, r.State, r.Sequence);
    EXPECT_TRUE(Is(st, boom)) << n;
    EXPECT_TRUE(Is(c->GetAsset(ctx, a.ID).error(), ErrNotFound)) << n;
    EXPECT_EQ(*c->GetWorkspace(ctx, r.ID), r) << n;
  }

  // The same arguments now succeed, so the failed attempts left neither rows nor an open
  // transaction in the way.
  ASSERT_TRUE(c->CommitWorkspaceAsset(ctx, a, next, r.State, r.Sequence).ok());
  EXPECT_EQ(*c->GetAsset(ctx, a.ID), a);
  EXPECT_EQ(*c->GetWorkspace(ctx, r.ID), next);
}

TEST_F(WorkspaceStoreTest, ReadsAndTheOutstandingList) {
  workspace::Record releasing = created();
  workspace::Record errored = created();
  ASSERT_TRUE(walk(errored, "error").ok());
  workspace::Record left = created();
  ASSERT_TRUE(walk(left, "unprotected").ok());
  ASSERT_TRUE(walk(left, "left_unprotected").ok());
  workspace::Record done = created();
  // The only workspace walked to the end, and so the only one the list must leave out.
  for (const char* s : {"unprotected", "reprotecting", "complete"}) ASSERT_TRUE(walk(done, s).ok());

  auto list = c->ListOutstandingWorkspaces(ctx);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  std::vector<std::string> ids, want = {releasing.ID, errored.ID, left.ID};
  for (const auto& r : *list) ids.push_back(r.ID);
  std::sort(want.begin(), want.end());  // one creation time: ordered by id
  EXPECT_EQ(ids, want);

  // A stored state outside the six is refused before the manifest is opened.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE workspaces SET state = 'lost', protected = x'00' WHERE id = ?",
                        {releasing.ID})
                  .ok());
  EXPECT_TRUE(Is(c->GetWorkspace(ctx, releasing.ID).error(), workspace::ErrInvalidRecord));
  // "lost" is not "complete", so the id is still selected, and its failing read fails the whole
  // list.
  EXPECT_TRUE(Is(c->ListOutstandingWorkspaces(ctx).error(), workspace::ErrInvalidRecord));
}

}  // namespace
}  // namespace zelvane::catalogue
