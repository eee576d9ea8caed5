// The catalogue half of restore finalisation: what is forgotten, what is
// pruned, and that a refused or failed call leaves every row as it was.
#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "catalogue/sqlite.h"
#include "catalogue/store_test_util.h"

namespace zelvane::catalogue {
namespace {

// Builds assets, tombstones, references and folder records for one root, and turns the affected
// tables into text so that a test can compare the state before and after a call.
class RestoreReconcileTest : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    root = addRoot("/media/films");
  }

  // Every row of the tables the pass touches, as text.
  std::string dump() {
    std::string out;
    // A table that the pass starts to write must be added here, or the checks that nothing changed
    // would not see it.
    for (const char* table : {"media_tombstones", "media_index", "media_user_metadata", "family_media_user_metadata",
                              "family_visibility", "saved_moment_media", "media_thumbnails", "compatibility_verdicts",
                              "playlists", "folder_manifests", "storage_roots"}) {
      out += std::string(table) + ":";
      // The fixed order makes two dumps of unchanged tables equal as text.
      auto q = db().Query(ctx, std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      EXPECT_TRUE(q.ok());
      if (!q.ok()) continue;
      while (*q->Next()) {
        const sql::Row row = q->Current();
        for (std::size_t i = 0; i < row.size(); ++i) {
          const sql::Value& v = row.at(i);
          // Each value goes in as its integer, its text and its blob length whatever the column's
          // type, so no table needs code of its own.
          out += std::to_string(v.i) + "/" + v.text + "/" + std::to_string(v.blob.size()) + ",";
        }
        out += ";";
      }
      out += "\n";
    }
    return out;
  }

  // The state is set before storing because the pass refuses an asset in any other state. The path
  // matters too, as playlists are matched by it.
  Asset restored(const std::string& rel) {
    Asset a = asset(root);
    a.State = "restored";
    a.Private.RelativePath = rel;
    EXPECT_TRUE(c->PutAsset(ctx, a).ok());
    return a;
  }

  MediaTombstone tombstone(const Asset& a) {
    MediaTombstone t;
    t.ID = NewID();
    t.Private.Version = 1;
    t.Private.AssetID = a.ID;
    t.Private.StorageRootID = a.StorageRootID;
    // A fresh ID, different from the asset's, so a test can place rows under either one and see
    // whether both are cleared.
    t.Private.MediaIdentity = NewID();
    t.Private.Reason = "completed_restore";
    return t;
  }

  // The rows that refer to one media id, for the pass to remove.
  void references(const std::string& id) {
    // The ID's own bytes serve as path token, which gives different media different tokens. The
    // single-byte sealed records are enough because the pass deletes these rows without opening
    // them. ASSERT macros need a function that returns void, so this helper returns nothing.
    ASSERT_TRUE(db().Exec(ctx,
                          "INSERT INTO media_index(id, storage_root_id, metadata_version, path_token, protected, "
                          "created_ms, updated_ms) VALUES(?, ?, 1, ?, x'00', 1, 1)",
                          {id, root, base::ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size())})
                    .ok());
    for (const char* t : {"media_user_metadata", "family_media_user_metadata"}) {
      ASSERT_TRUE(db().Exec(ctx,
                            std::string("INSERT INTO ") + t +
                                "(id, metadata_version, protected, created_ms, updated_ms) VALUES(?, 1, x'00', 1, 1)",
                            {id})
                      .ok());
    }
    ASSERT_TRUE(db().Exec(ctx, "INSERT INTO family_visibility(media_id, visible, updated_ms) VALUES(?, 1, 1)", {id}).ok());
    ASSERT_TRUE(db().Exec(ctx, "INSERT INTO saved_moment_media(media_id, created_ms) VALUES(?, 1)", {id}).ok());
  }

  std::int64_t rows(const std::string& sql, const std::string& id) {
    auto row = db().QueryRow(ctx, sql, {id});
    EXPECT_TRUE(row.ok());
    // A failed query gives -1, which no expected count equals.
    return row.ok() ? *row->Int64(0) : -1;
  }

  // Both checkpoints get the same value, so a test can see that each is lowered. The starting
  // state, Restored, differs from the one the pass writes, which makes that change visible.
  FolderRecord folder(const std::vector<std::string>& assetIDs, std::int64_t checkpoint, std::string rootID = "") {
    FolderRecord f;
    f.ID = NewID();
    f.StorageRootID = rootID.empty() ? root : rootID;
    f.MetadataVersion = 1;
    f.State = "Restored";
    f.Private.Version = 1;
    f.Private.RequestedMode = "secure";
    for (const std::string& id : assetIDs) {
      FolderEntry e;
      e.AssetID = id;
      e.RelativePath = "Films\\" + id + ".mkv";
      e.Kind = "playable_media";
      e.State = "restored";
      f.Private.Entries.push_back(e);
    }
    f.Private.ProtectionCheckpoint = checkpoint;
    f.Private.RestoreCheckpoint = checkpoint;
    EXPECT_TRUE(c->PutFolderRecord(ctx, f).ok());
    return f;
  }

  std::string root;
};

TEST_F(RestoreReconcileTest, RefusedRequestsChangeNothing) {
  const Asset a = restored("Films\\a.mkv");
  Asset encrypted = asset(root);
  ASSERT_TRUE(c->PutAsset(ctx, encrypted).ok());
  const std::string other = addRoot("/media/other");
  // Not stored on purpose: the pass judges the asset in the request, and this one is refused for
  // belonging to another root.
  Asset elsewhere = asset(other);
  elsewhere.State = "restored";
  // Taken after the setup, so that any difference later comes from the refused calls.
  const std::string before = dump();
  auto req = [&](std::vector<Asset> as, std::vector<MediaTombstone> ts) {
    return RestoreReconcileRequest{root, std::move(as), std::move(ts), false};
  };
  // This tombstone and the next each depart from an acceptable one in a single field, so the
  // refusal can be put down to that field.
  MediaTombstone foreign = tombstone(a);
  foreign.Private.AssetID = NewID();
  MediaTombstone badVersion = tombstone(a);
  badVersion.Private.Version = 2;
  // In order: an empty batch, unequal counts, a foreign root, an asset not yet restored, a
  // tombstone for another asset, a wrong tombstone version and a malformed root ID.
  const std::vector<RestoreReconcileRequest> bad = {
      req({}, {}),
      req({a}, {tombstone(a), tombstone(a)}),
      req({elsewhere}, {tombstone(elsewhere)}),
      req({encrypted}, {tombstone(encrypted)}),
      req({a}, {foreign}),
      req({a}, {badVersion}),
      RestoreReconcileRequest{"not-hex", {a}, {tombstone(a)}, false},
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_TRUE(base::Is(c->ReconcileCompletedRestore(ctx, bad[i]).error(), ErrInvalidRecord)) << i;
  }
  EXPECT_EQ(dump(), before);
}

TEST_F(RestoreReconcileTest, APartialRestoreForgetsItsAssetsAndPrunesPlaylistsAndRecords) {
  const Asset a = restored("Films\\a.mkv");
  const Asset b = restored("Films\\b.mkv");
  const Asset single = restored("Films\\single.mkv");
  const MediaTombstone ta = tombstone(a), tb = tombstone(b), ts = tombstone(single);
  // One asset has its rows under its own ID and the other under its media identity, so both halves
  // of the pass's ID pairs are put to use.
  references(a.ID);
  references(tb.Private.MediaIdentity);
  // Same root but not in the batch. It must survive, because a partial restore may not clear the
  // root as a whole.
  const std::string keptID = NewID();
  references(keptID);
  const FolderRecord three = folder({a.ID, b.ID, NewID()}, 3);
  // Lies under another root while its asset belongs to this one, which shows that entries are
  // matched by asset ID and not by the record's root.
  const FolderRecord one = folder({single.ID}, 1, addRoot("/media/other"));

  Playlist only;
  only.ID = NewID();
  only.MetadataVersion = 1;
  only.Private.Version = 1;
  only.Private.Name = "Only restored";
  // Differs from the restored asset's path in letter case and must still be recognised as the same
  // file.
  only.Private.Items = {PlaylistItem{NewID(), root, "films\\A.MKV"}};
  Playlist mixed = only;
  mixed.ID = NewID();
  mixed.Private.Name = "Mixed";
  mixed.Private.Items = {PlaylistItem{NewID(), root, "Films\\b.mkv"}, PlaylistItem{NewID(), root, "Films\\kept.mkv"}};
  ASSERT_TRUE(c->PutPlaylist(ctx, only).ok());
  ASSERT_TRUE(c->PutPlaylist(ctx, mixed).ok());

  ASSERT_TRUE(c->ReconcileCompletedRestore(ctx, {root, {a, b}, {ta, tb}, false}).ok());
  for (const std::string& id : {a.ID, tb.Private.MediaIdentity}) {
    EXPECT_EQ(rows("SELECT COUNT(*) FROM media_index WHERE id = ?", id), 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM media_user_metadata WHERE id = ?", id), 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM family_media_user_metadata WHERE id = ?", id), 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM family_visibility WHERE media_id = ?", id), 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM saved_moment_media WHERE media_id = ?", id), 0);
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM media_index WHERE id = ?", keptID), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM media_tombstones WHERE id = ?", ta.ID), 1);
  // The playlist is emptied but not deleted, unlike a folder record that loses its last entry.
  EXPECT_EQ(c->GetPlaylist(ctx, only.ID)->Private.Items.size(), 0u);
  auto m = c->GetPlaylist(ctx, mixed.ID);
  ASSERT_EQ(m->Private.Items.size(), 1u);
  EXPECT_EQ(m->Private.Items[0].RelativePath, "Films\\kept.mkv");
  auto f = c->GetFolderRecord(ctx, three.ID);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->State, "RestoreIncomplete");
  EXPECT_EQ(f->Private.Entries.size(), 1u);
  // The checkpoint was 3 and two of the entries before it were dropped, so 3 - 2 = 1: the entry
  // that is left still counts as handled.
  EXPECT_EQ(f->Private.RestoreCheckpoint, 1);
  EXPECT_EQ(f->Private.ProtectionCheckpoint, 1);

  // The only entry of a record restored on its own: the record goes, the
  // root stays active.
  ASSERT_TRUE(c->ReconcileCompletedRestore(ctx, {root, {single}, {ts}, false}).ok());
  EXPECT_TRUE(base::Is(c->GetFolderRecord(ctx, one.ID).error(), ErrNotFound));
  EXPECT_TRUE(c->GetStorageRoot(ctx, root)->Active);

  // The same tombstone again keeps its first creation time.
  const std::int64_t created = *db().QueryRow(ctx, "SELECT created_ms FROM media_tombstones WHERE id = ?", {ta.ID})->Int64(0);
  // Without a later clock the second run would write the same time again, and the update time
  // could not be told from the creation time.
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(c->ReconcileCompletedRestore(ctx, {root, {a}, {ta}, false}).ok());
  auto again = db().QueryRow(ctx, "SELECT created_ms, updated_ms FROM media_tombstones WHERE id = ?", {ta.ID});
  EXPECT_EQ(*again->Int64(0), created);
  EXPECT_GT(*again->Int64(1), created);
}

TEST_F(RestoreReconcileTest, AWholeRootDropsEverythingOfItAndAFailingStatementNothing) {
  const Asset a = restored("Films\\a.mkv");
  // Indexed under the root but not part of the batch, so its rows can go only through the
  // statements for a whole root.
  const std::string plainMedia = NewID();
  references(plainMedia);
  const FolderRecord record = folder({a.ID}, 1);
  const std::string before = dump();

  // A failure at the last statement rolls the whole call back.
  db().SetFaultHook([](std::string_view s) { return s == "COMMIT" ? base::NewError("disk gone") : base::Error(); });
  // The hook fails the statement whose text is COMMIT, so the deletes and updates have already run
  // inside the transaction and the unchanged dump proves that they were undone.
  EXPECT_FALSE(c->ReconcileCompletedRestore(ctx, {root, {a}, {tombstone(a)}, true}).ok());
  // The hook has to go before the next call, which needs its commit to succeed.
  db().SetFaultHook(nullptr);
  EXPECT_EQ(dump(), before);

  // The same asset and root now go through, so the failure above came from the hook and not from
  // the request.
  ASSERT_TRUE(c->ReconcileCompletedRestore(ctx, {root, {a}, {tombstone(a)}, true}).ok());
  EXPECT_FALSE(c->GetStorageRoot(ctx, root)->Active);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM media_index WHERE storage_root_id = ?", root), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM media_user_metadata WHERE id = ?", plainMedia), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM family_visibility WHERE media_id = ?", plainMedia), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM saved_moment_media WHERE media_id = ?", plainMedia), 0);
  // The record is deleted along with the root's media, while the root itself can still be read and
  // is merely inactive.
  EXPECT_TRUE(base::Is(c->GetFolderRecord(ctx, record.ID).error(), ErrNotFound));
}

}  // namespace
}  // namespace zelvane::catalogue
