// The process-wide count of committed writes to what remote visibility is
// made of: raised by each committed write of the settings, the roots or
// the folder records, never by a rolled back one or by other tables.
#include "catalogue/store_test_util.h"

namespace zelvane::catalogue {
namespace {

using PolicyChangesTest = StoreTest;

TEST_F(PolicyChangesTest, CommittedWritesOfTheWatchedTablesRaiseTheCount) {
  std::uint64_t before = PolicyRecordChanges();
  const std::string root = addRoot();
  EXPECT_EQ(PolicyRecordChanges(), before + 1) << "a root added";

  before = PolicyRecordChanges();
  ASSERT_TRUE(c->PutAsset(ctx, asset(root)).ok());
  MediaUserRecord u;
  u.ID = NewID();
  u.MetadataVersion = 1;
  u.Private.Version = 1;
  ASSERT_TRUE(c->PutMediaUser(ctx, u).ok());
  EXPECT_EQ(PolicyRecordChanges(), before) << "other tables leave it";

  auto settings = c->GetQUARN7Settings(ctx);
  ASSERT_TRUE(settings.ok());
  settings->AllowRestrictedOnConnectedDevices = true;
  ASSERT_TRUE(c->PutQUARN7Settings(ctx, *settings).ok());
  EXPECT_EQ(PolicyRecordChanges(), before + 1) << "the settings";

  // A transaction counts once, at its commit; a rolled back one not at all.
  before = PolicyRecordChanges();
  {
    auto tx = db().Begin(ctx);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(ctx, "UPDATE storage_roots SET active = 0 WHERE id = ?", {root}).ok());
    EXPECT_EQ(PolicyRecordChanges(), before) << "not before the commit";
    ASSERT_TRUE(tx->Rollback().ok());
  }
  EXPECT_EQ(PolicyRecordChanges(), before);
  {
    auto tx = db().Begin(ctx);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(ctx, "UPDATE storage_roots SET active = 0 WHERE id = ?", {root}).ok());
    ASSERT_TRUE(tx->Exec(ctx, "UPDATE storage_roots SET active = 1 WHERE id = ?", {root}).ok());
    ASSERT_TRUE(tx->Commit(ctx).ok());
  }
  EXPECT_EQ(PolicyRecordChanges(), before + 1);

  // A statement that fails changes nothing and counts nothing.
  before = PolicyRecordChanges();
  db().FailNthStatement(1, sql::MakeSqliteError("boom", 1));
  StorageRoot other;
  other.Path = "/media/other";
  EXPECT_FALSE(c->AddStorageRoot(ctx, other).ok());
  EXPECT_EQ(PolicyRecordChanges(), before);
}

}  // namespace
}  // namespace zelvane::catalogue
