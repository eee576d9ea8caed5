/*
 * Checks which references to media survive a reconciliation and which are removed. Each test
 * writes index rows, assets, user rows, side-table rows and playlists through the fixture's
 * helpers, runs ReconcileActiveMediaReferences, then counts what is left with referenceRows and
 * reads the playlist back where it made one. The helpers share one storage root, and an id from
 * NewID that nothing indexes stands for media that is gone. The tests also cover the marker in
 * maintenance_state, which decides whether another run is needed.
 */
#include "catalogue/store_test_util.h"

namespace zelvane::catalogue {
namespace {

class ActiveReferencesTest : public StoreTest {
protected:
  void SetUp() override {
    StoreTest::SetUp();
    root = addRoot();
  }
  // Paths that differ only in case or separators give the same id: a row stored under films/p.mkv
  // is later found under Films\P.mkv.
  std::string identity(const std::string& rel) { return *c->MediaIdentity(root, rel); }
  // An unprotected index row for rel; its id is the media identity.
  void indexPlain(const std::string& rel) {
    IndexedMedia m;
    m.StorageRootID = root;
    m.Private.Version = 1;
    m.Private.Kind = "unprotected";
    m.Private.RelativePath = rel;
    m.Private.OriginalName = "x.mkv";
    ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, root, {m}).ok());
  }
  // Writes to one of two separate scopes, so the same id can hold a row in each. A lastPlayed of 0
  // makes a row that is removed as metadata but not counted as a recent entry.
  void user(const std::string& id, std::int64_t lastPlayed, bool family = false) {
    MediaUserRecord u;
    u.ID = id;
    u.Private.Version = 1;
    u.Private.Rating = 4;
    u.Private.LastPlayedUnixMS = lastPlayed;
    ASSERT_TRUE((family ? c->PutFamilyMediaUser(ctx, u) : c->PutMediaUser(ctx, u)).ok());
  }
  // A row in each of the four reference tables for id.
  void references(const std::string& id) {
    for (const char* sql : {"INSERT INTO family_visibility(media_id, visible, updated_ms) VALUES(?, 1, 1)",
                            "INSERT INTO saved_moment_media(media_id, created_ms) VALUES(?, 1)",
                            "INSERT INTO media_thumbnails(asset_id, metadata_version, protected, created_ms, "
                            "updated_ms) VALUES(?, 1, x'00', 1, 1)",
                            "INSERT INTO compatibility_verdicts(asset_id, metadata_version, protected, created_ms, "
                            "updated_ms) VALUES(?, 1, x'00', 1, 1)"}) {
      ASSERT_TRUE(db().Exec(ctx, sql, {id}).ok()) << sql;
    }
  }
  // Adds up the four side tables and both user scopes, so an id with everything scores 6, and one
  // with a single user row scores 5. Each string carries its own key column because the tables
  // name it differently.
  std::int64_t referenceRows(const std::string& id) {
    std::int64_t n = 0;
    for (const char* t : {"family_visibility WHERE media_id", "saved_moment_media WHERE media_id",
                          "media_thumbnails WHERE asset_id", "compatibility_verdicts WHERE asset_id",
                          "media_user_metadata WHERE id", "family_media_user_metadata WHERE id"}) {
      n += CountRows(db(), std::string("SELECT count(*) FROM ") + t + " = '" + id + "'");
    }
    return n;
  }
  Playlist playlist(const std::vector<std::string>& rels) {
    Playlist p;
    p.ID = NewID();
    p.MetadataVersion = 1;
    p.Private.Version = 1;
    p.Private.Name = "Mix";
    for (const std::string& rel : rels) p.Private.Items.push_back({NewID(), root, rel});
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_TRUE(c->PutPlaylist(ctx, p).ok());
    return p;
  }
  std::string root;
};

// A root handed over as just written stands for what is stored of it, and
// every other root is still read: the same references stay and go.
TEST_F(ActiveReferencesTest, AKnownRootCountsAsItsRowsAndTheOtherRootsAreRead) {
  const std::string other = addRoot("/media/other");
  indexPlain("Here.mkv");
  IndexedMedia there;
  there.StorageRootID = other;
  there.Private.Version = 1;
  there.Private.Kind = "unprotected";
  there.Private.RelativePath = "There.mkv";
  there.Private.OriginalName = "There.mkv";
  ASSERT_TRUE(c->ReplaceMediaIndexForRoot(ctx, other, {there}).ok());
  // Has no index row, so only its state can keep its references. That is why ActiveMedia below is
  // 2 while three ids survive.
  Asset parked = asset(other);
  parked.State = "missing";
  ASSERT_TRUE(c->PutAsset(ctx, parked).ok());
  const std::string here = identity("Here.mkv"), thereID = *c->MediaIdentity(other, "There.mkv"), gone = NewID();
  for (const std::string& id : {here, thereID, parked.ID, gone}) {
    user(id, 5);
    references(id);
  }
  auto rows = c->ListIndexedMediaOfRoot(ctx, root);
  auto assets = c->ListAssetsOfRoot(ctx, root);
  ASSERT_TRUE(rows.ok() && assets.ok());
  // Holds pointers into rows and assets, so both must outlive the reconciliation.
  const KnownRootRecords known{root, &*rows, &*assets};
  auto result = c->ReconcileActiveMediaReferences(ctx, &known);
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(result->ActiveMedia, 2);
  for (const std::string& id : {here, thereID, parked.ID}) EXPECT_EQ(referenceRows(id), 5);
  EXPECT_EQ(referenceRows(gone), 0);
}

TEST_F(ActiveReferencesTest, AnEmptyIndexRemovesEveryReferenceAndMarksTheRepairDone) {
  ASSERT_TRUE(*c->ActiveReferenceReconciliationNeeded(ctx));
  const std::string gone = NewID();
  user(gone, 5);
  user(gone, 0, true);
  references(gone);
  Playlist p = playlist({"Films\\A.mkv", "B.mkv"});
  // Moves time past the playlist's creation, so the two nowMS checks below can only pass on stamps
  // made by the reconciliation.
  clock.Advance(std::chrono::seconds(5));

  auto r = c->ReconcileActiveMediaReferences(ctx);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // In field order: no active media, one playlist checked and changed, two items removed, one
  // recent entry (the family row was never played), and six rows, four from the side tables plus
  // two user rows.
  EXPECT_EQ(*r, (ActiveReferenceReconcileResult{0, 1, 1, 2, 1, 6}));
  EXPECT_EQ(referenceRows(gone), 0);
  auto stored = c->GetPlaylist(ctx, p.ID);
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  // The playlist itself stays, even with no items left.
  EXPECT_TRUE(stored->Private.Items.empty());
  EXPECT_EQ(stored->UpdatedUnixMS, nowMS());
  EXPECT_FALSE(*c->ActiveReferenceReconciliationNeeded(ctx));
  EXPECT_EQ(CountRows(db(), "SELECT completed_ms FROM maintenance_state WHERE key = 'active-media-references'"),
            nowMS());

  // Another version of the rules asks for the repair again.
  ASSERT_TRUE(db().Exec(ctx, "UPDATE maintenance_state SET version = 2").ok());
  EXPECT_TRUE(*c->ActiveReferenceReconciliationNeeded(ctx));
}

TEST_F(ActiveReferencesTest, IndexedMediaKeepsItsReferencesByIdIdentityAssetAndPath) {
  // The plain row's own id is its identity. The protected row carries an
  // asset id other than its own id (and that asset is hidden, so only the
  // row keeps its references), and user data under the recomputed identity
  // of its path stays too.
  Asset a = asset(root);
  a.State = "hidden";
  a.Private.RelativePath = "Films\\P.mkv";
  ASSERT_TRUE(c->PutAsset(ctx, a).ok());
  IndexedMedia plain;
  plain.StorageRootID = root;
  plain.Private.Version = 1;
  plain.Private.Kind = "unprotected";
  plain.Private.RelativePath = "Films\\A.mkv";
  plain.Private.OriginalName = "A.mkv";
  IndexedMedia prot = plain;
  prot.ID = NewID();
  prot.Private.Kind = "protected";
  prot.Private.AssetID = a.ID;
  prot.Private.RelativePath = "Films\\P.mkv";
  prot.Private.OriginalName = "P.mkv";
  auto put = c->ReplaceMediaIndexForRoot(ctx, root, {plain, prot});
  ASSERT_TRUE(put.ok()) << put.error().Text();
  user(identity("Films\\A.mkv"), 7);
  user(identity("films/p.mkv"), 7, true);
  references(a.ID);
  // The first two spellings reduce to the same key as the indexed Films\A.mkv; the third matches
  // no row and is the one item removed.
  Playlist p = playlist({"films/a.MKV/", "\\Films\\.\\A.mkv", "Films\\Other.mkv"});

  auto r = c->ReconcileActiveMediaReferences(ctx);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ActiveMedia, 2);
  EXPECT_EQ(r->PlaylistItemsRemoved, 1);
  EXPECT_EQ(r->MetadataRowsRemoved, 0);
  // One user row each: A's in the main scope, P's in the family scope.
  EXPECT_EQ(referenceRows(identity("Films\\A.mkv")), 1);
  EXPECT_EQ(referenceRows(identity("Films\\P.mkv")), 1);
  // Only the four side-table rows, as no user row was stored under the asset's own id.
  EXPECT_EQ(referenceRows(a.ID), 4);
  auto stored = c->GetPlaylist(ctx, p.ID);
  ASSERT_EQ(stored->Private.Items.size(), 2u);
  // Kept items come back as they were written, with their odd spelling untouched.
  EXPECT_EQ(stored->Private.Items[0], p.Private.Items[0]);
  EXPECT_EQ(stored->Private.Items[1], p.Private.Items[1]);
}

// A live asset that left the index (its drive was briefly away, or its
// object was found twice) keeps its user data and playlist entries; a
// hidden, restored or tombstoned one does not.
TEST_F(ActiveReferencesTest, ALiveAssetOutsideTheIndexKeepsItsUserData) {
  struct Case {
    const char* state;
    bool tombstone;
    bool kept;
  };
  for (const Case& tc : {Case{"missing", false, true}, Case{"encrypted", false, true}, Case{"pending", false, true},
                         Case{"hidden", false, false}, Case{"restored", false, false},
                         Case{"missing", true, false}}) {
    // The cases share one catalogue, so each takes a fresh asset and path. Rows kept by earlier
    // cases stay, and the removal counts below belong to the current case alone.
    Asset a = asset(root);
    a.State = tc.state;
    a.Private.RelativePath = "Shows\\" + NewID() + ".mkv";
    ASSERT_TRUE(c->PutAsset(ctx, a).ok());
    if (tc.tombstone) {
      MediaTombstone t;
      t.ID = NewID();
      t.Private.Version = 1;
      t.Private.AssetID = a.ID;
      t.Private.StorageRootID = root;
      t.Private.MediaIdentity = identity(a.Private.RelativePath);
      t.Private.Reason = "secure_unlist";
      ASSERT_TRUE(c->PutMediaTombstone(ctx, t).ok());
    }
    user(a.ID, 9);
    user(identity(a.Private.RelativePath), 9, true);
    references(a.ID);
    Playlist p = playlist({a.Private.RelativePath});

    auto r = c->ReconcileActiveMediaReferences(ctx);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Six is the asset id's user row and four side-table rows, plus the family row under the
    // path's identity.
    EXPECT_EQ(referenceRows(a.ID) + referenceRows(identity(a.Private.RelativePath)), tc.kept ? 6 : 0)
        << tc.state << tc.tombstone;
    EXPECT_EQ(c->GetPlaylist(ctx, p.ID)->Private.Items.size(), tc.kept ? 1u : 0u) << tc.state;
    // Both user rows were played, one in each scope, so a dropped asset loses two recent entries.
    EXPECT_EQ(r->RecentEntriesRemoved, tc.kept ? 0 : 2) << tc.state;
  }
}

TEST_F(ActiveReferencesTest, AFailedMarkerWriteLeavesEverythingAsItWas) {
  const std::string gone = NewID();
  user(gone, 5);
  references(gone);
  Playlist p = playlist({"A.mkv"});
  db().SetFaultHook([](std::string_view sql) -> base::Error {
    // Fails only the marker's insert. Other statements pass, including reads of the same table,
    // which the last check depends on.
    if (sql.find("maintenance_state") != std::string_view::npos && sql.starts_with("INSERT")) {
      return base::NewError("disk full");
    }
    return {};
  });
  auto r = c->ReconcileActiveMediaReferences(ctx);
  db().SetFaultHook(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "disk full");
  // One user row and four side-table rows: the failed marker write must take every removal back
  // with it, or the repair would be half done.
  EXPECT_EQ(referenceRows(gone), 5);
  EXPECT_EQ(c->GetPlaylist(ctx, p.ID)->Private.Items.size(), 1u);
  EXPECT_TRUE(*c->ActiveReferenceReconciliationNeeded(ctx));
}

}  // namespace
}  // namespace zelvane::catalogue
