/*
 * Checks that storage roots survive adding, reading, updating, listing and deactivating through
 * the catalogue's calls, and uses direct SQL on the same database where those calls can't show or
 * set a state. Time comes from the fixture's clock, which the tests advance by hand where creation
 * order or an unchanged creation time matters. Faults injected into chosen statements show that a
 * failed deactivation leaves both the root and its index rows as they were.
 */
#include "catalogue/store_test_util.h"

namespace zelvane::catalogue {
namespace {

using RootsTest = StoreTest;

// The sample root sets an explicit availability reason, so the derived default stays out of this
// test, and sets Active to false to show that adding overrides it. The expected value starts as a
// copy of the input and changes only the fields the catalogue fills in or overrules.
TEST_F(RootsTest, RoundTripAndDefaults) {
  StorageRoot r;
  r.Path = "/media/films";
  r.VolumeID = "uuid:1";
  r.VolumeSerialID = "serial";
  r.VolumeLabel = "Films";
  r.VolumeCapacity = 1ull << 40;
  r.VolumeKind = "removable";
  r.VolumeRelative = "films";
  r.AvailabilityReason = "folder_missing";
  r.Active = false;
  r.Restricted = true;
  ASSERT_TRUE(c->AddStorageRoot(ctx, r).ok());
  auto all = c->ListStorageRoots(ctx);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  StorageRoot got = (*all)[0];
  EXPECT_TRUE(validID(got.ID));
  EXPECT_EQ(got.CreatedUnixMS, nowMS());
  StorageRoot want = r;
  want.ID = got.ID;
  want.CreatedUnixMS = nowMS();
  want.OriginalPath = r.Path;  // an empty original path becomes the path
  want.Active = true;          // a new root is always active
  EXPECT_EQ(got, want);
  EXPECT_EQ(*c->GetStorageRoot(ctx, got.ID), want);
}

// With no reason given, the add derives one. In the second case both spellings clean to
// /media/films, so the root counts as being at its original place. In the last case the paths are
// equal too, yet the unavailable flag wins and gives drive_missing.
TEST_F(RootsTest, AvailabilityDefault) {
  // Absolute paths compare exactly after a POSIX clean, as the file system
  // does: a change of letter case alone is another folder on Linux.
  struct Case {
    std::string path, original;
    bool unavailable;
    std::string want;
  } cases[] = {
      {"/media/films", "/media/films", false, "available_original"},
      {"/media/films/", "/media//films", false, "available_original"},
      {"/media/x/../films", "/media/films", false, "available_original"},
      {"/media/Films", "/media/films", false, "available_relocated"},
      {"/mnt/films", "/media/films", false, "available_relocated"},
      {"/media/films", "/media/films", true, "drive_missing"},
  };
  for (const auto& cs : cases) {
    StorageRoot r;
    // A fresh id chosen here lets the root be read back directly, without searching a list that
    // grows with each case.
    r.ID = NewID();
    r.Path = cs.path;
    r.OriginalPath = cs.original;
    r.Unavailable = cs.unavailable;
    ASSERT_TRUE(c->AddStorageRoot(ctx, r).ok());
    auto got = c->GetStorageRoot(ctx, r.ID);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->AvailabilityReason, cs.want) << cs.path << " / " << cs.original;
  }
}

TEST_F(RootsTest, AddErrors) {
  std::string id = addRoot();
  StorageRoot dup;
  dup.ID = id;
  dup.Path = "/elsewhere";
  auto st = c->AddStorageRoot(ctx, dup);
  EXPECT_TRUE(StartsWith(st.error(), "catalogue: insert storage root: ")) << st.error().Text();
  // The clash on the id must not act as an update: the first root still has its own path, not
  // /elsewhere.
  EXPECT_EQ(c->GetStorageRoot(ctx, id)->Path, "/media/films");

  StorageRoot noPath;
  EXPECT_EQ(c->AddStorageRoot(ctx, noPath).error(), ErrInvalidRecord);
  // A given id must be an id.
  StorageRoot badID;
  badID.ID = "root-1";
  badID.Path = "/x";
  EXPECT_EQ(c->AddStorageRoot(ctx, badID).error(), ErrInvalidRecord);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM storage_roots"), 1);
}

TEST_F(RootsTest, Update) {
  std::string id = addRoot();
  auto root = *c->GetStorageRoot(ctx, id);
  std::int64_t created = root.CreatedUnixMS;
  // Moving the clock makes the stored creation time differ from the present, so an update that
  // stamped the current time over it would be caught below, as would one that took the 1 from the
  // caller.
  clock.Advance(std::chrono::seconds(5));
  root.Path = "/mnt/films";
  root.AvailabilityReason = "available_relocated";
  root.Active = false;
  root.CreatedUnixMS = 1;
  ASSERT_TRUE(c->UpdateStorageRoot(ctx, root).ok());
  auto got = *c->GetStorageRoot(ctx, id);
  EXPECT_EQ(got.Path, "/mnt/films");
  EXPECT_EQ(got.OriginalPath, "/media/films");
  EXPECT_FALSE(got.Active);
  EXPECT_EQ(got.CreatedUnixMS, created);

  StorageRoot missing = root;
  missing.ID = NewID();
  EXPECT_EQ(c->UpdateStorageRoot(ctx, missing).error(), ErrNotFound);
  // Dropping one character makes the id malformed, which an update reports as an invalid record,
  // while a well-formed unknown id is not found. A read makes no such distinction: the last check
  // gets not found for a malformed id as well.
  missing.ID = missing.ID.substr(1);
  EXPECT_EQ(c->UpdateStorageRoot(ctx, missing).error(), ErrInvalidRecord);
  root.Path.clear();
  EXPECT_EQ(c->UpdateStorageRoot(ctx, root).error(), ErrInvalidRecord);
  EXPECT_EQ(c->GetStorageRoot(ctx, NewID()).error(), ErrNotFound);
  EXPECT_EQ(c->GetStorageRoot(ctx, "short").error(), ErrNotFound);
}

TEST_F(RootsTest, DeactivateClearsTheIndexAndKeepsAssets) {
  std::string keep = addRoot("/media/a");
  // One millisecond separates the creation times, so the place of the second root in the full list
  // doesn't hang on a tie.
  clock.Advance(std::chrono::milliseconds(1));
  std::string gone = addRoot("/media/b");
  ASSERT_TRUE(c->PutAsset(ctx, asset(gone)).ok());
  // Two index rows belong to the root being deactivated and one to the root that stays, so exactly
  // one must be left afterwards.
  for (const auto& [id, root, token] : {std::tuple{"m1", gone, "t1"}, {"m2", gone, "t2"}, {"m3", keep, "t3"}}) {
    ASSERT_TRUE(db().Exec(ctx, "INSERT INTO media_index VALUES(?, ?, 1, ?, x'00', 1, 1)",
                          {id, root, base::AsBytes(token)})
                    .ok());
  }
  ASSERT_TRUE(c->DeactivateStorageRoot(ctx, gone).ok());
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM media_index"), 1);
  EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM assets"), 1);
  auto active = c->ListActiveStorageRoots(ctx);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].ID, keep);
  auto all = c->ListStorageRoots(ctx);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].ID, gone);
  EXPECT_FALSE((*all)[1].Active);
  // Already inactive counts as changed.
  EXPECT_TRUE(c->DeactivateStorageRoot(ctx, gone).ok());
  EXPECT_EQ(c->DeactivateStorageRoot(ctx, NewID()).error(), ErrNotFound);
  EXPECT_EQ(c->DeactivateStorageRoot(ctx, NewID().substr(1)).error(), ErrInvalidRecord);
}

TEST_F(RootsTest, AFailedDeactivationChangesNothing) {
  std::string id = addRoot();
  ASSERT_TRUE(db().Exec(ctx, "INSERT INTO media_index VALUES('m', ?, 1, x'01', x'00', 1, 1)", {id}).ok());
  // BEGIN, UPDATE, DELETE, COMMIT: fail each of the last three.
  for (int n : {2, 3, 4}) {
    // The count starts anew in each round, so n picks the statement in the order given above. The
    // table of expected prefixes is indexed by n, hence its two empty entries for 0 and 1.
    db().FailNthStatement(n, sql::MakeSqliteError("disk I/O error", 10));
    auto st = c->DeactivateStorageRoot(ctx, id);
    ASSERT_FALSE(st.ok());
    const char* want[] = {"", "", "catalogue: deactivate storage root: ", "catalogue: clear deactivated root index: ",
                          "catalogue: commit root deactivation: "};
    EXPECT_TRUE(StartsWith(st.error(), want[n])) << st.error().Text();
    // The fault goes before the checks, which run statements of their own. The root must still be
    // active here, or the next round would not start from the same state.
    db().SetFaultHook(nullptr);
    EXPECT_TRUE(c->GetStorageRoot(ctx, id)->Active) << n;
    EXPECT_EQ(CountRows(db(), "SELECT count(*) FROM media_index"), 1) << n;
  }
}

TEST_F(RootsTest, ListsEndAtTheFirstBadRecord) {
  std::string a = addRoot("/a");
  clock.Advance(std::chrono::milliseconds(1));
  std::string b = addRoot("/b");
  // b's record moved into a's row: it no longer opens there.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE storage_roots SET protected = (SELECT protected FROM storage_roots WHERE id = ?) "
                             "WHERE id = ?",
                        {b, a})
                  .ok());
  auto all = c->ListStorageRoots(ctx);
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(StartsWith(all.error(), "catalogue: open private record: "));
  // Here the query itself fails before a record is opened, so the error is the listing's own and
  // not the one about private records.
  db().FailNthStatement(1, sql::MakeSqliteError("boom", 1));
  EXPECT_EQ(c->ListStorageRoots(ctx).error().Text(), "catalogue: list storage roots: boom");
}

}  // namespace
}  // namespace zelvane::catalogue
