// Re-pointing a protected asset at its file found under another root: what
// moves with it, what stays, the refusals, and that a failed call leaves
// every row as it was.
#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/sqlite.h"
#include "catalogue/test_util.h"
#include "jobs/job.h"
#include "library/test_support.h"
#include "operations/operation.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

// The default path of putAsset and putRow and the fixed path of identity(), so that an asset, its
// index row and its user data belong together unless a test passes another path.
constexpr std::string_view kRel = "Films\\Holiday.mkv";

// Each test starts with an open catalogue and one stored root. The helpers write records straight
// into the catalogue, which lets a test set up states such as "missing" or "pending" directly,
// while relocate() goes through the service.
class AssetRelocationTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    from = addRoot(dir.file("old"));
  }

  // Uses EXPECT because a function that returns a value cannot hold a gtest ASSERT.
  std::string addRoot(const std::string& path) {
    catalogue::StorageRoot r;
    r.ID = catalogue::NewID();
    r.Path = path;
    EXPECT_THAT(cat().AddStorageRoot(ctx, r), base::IsOk());
    return r.ID;
  }

  // The private part holds two paths: RelativePath, where the original file belongs, and
  // ProtectedPath, where the protected file lies. A relocation changes the second and keeps the
  // first.
  catalogue::Asset putAsset(const std::string& root, std::string_view state, std::string_view mode = "secure",
                            std::string_view rel = kRel) {
    catalogue::Asset a;
    a.ID = catalogue::NewID();
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = std::string(state);
    a.StorageRootID = root;
    a.OpaqueBasename = a.ID + ".bak";
    a.Private.Version = 1;
    a.Private.OriginalName = "Holiday.mkv";
    a.Private.RelativePath = std::string(rel);
    a.Private.ProtectionMode = std::string(mode);
    a.Private.ProtectedPath = ".zelvane\\" + a.ID + ".bak";
    a.Private.PlaintextSize = 1234;
    a.UpdatedUnixMS = 1000;
    EXPECT_THAT(cat().PutAsset(ctx, a), base::IsOk());
    // Returns the asset as the catalogue gives it back, so later comparisons start from stored
    // values.
    return *cat().GetAsset(ctx, a.ID);
  }

  // A protected row takes the asset's id both as its own id and as AssetID; a plain file's row
  // takes its media identity as id and an empty AssetID. The row starts out unavailable so that a
  // test can see the move clear the flag.
  void putRow(const std::string& root, std::string_view kind, const std::string& id, const std::string& assetID,
              std::string_view rel = kRel) {
    catalogue::IndexedMedia m;
    m.ID = id;
    m.StorageRootID = root;
    m.MetadataVersion = 1;
    m.Private.Version = 1;
    m.Private.Kind = std::string(kind);
    m.Private.AssetID = assetID;
    m.Private.RelativePath = std::string(rel);
    m.Private.OriginalName = "Holiday.mkv";
    m.Private.Size = 1234;
    m.Private.Unavailable = true;
    m.Private.AvailabilityReason = "drive_missing";
    // The index of a root is written whole.
    auto rows = cat().ListIndexedMediaOfRoot(ctx, root);
    ASSERT_THAT(rows, base::IsOk());
    // Appending to the rows just read keeps those of earlier calls, which a replacement with this
    // row alone would drop.
    rows->push_back(m);
    ASSERT_THAT(cat().ReplaceMediaIndexForRoot(ctx, root, *rows), base::IsOk());
  }

  // One number serves as play time and as position, so the position also tells which play a record
  // came from.
  catalogue::MediaUserRecord user(const std::string& identity, std::uint8_t rating, const std::string& tag,
                                  std::int64_t lastPlayed) {
    catalogue::MediaUserRecord u;
    u.ID = identity;
    u.MetadataVersion = 1;
    u.Private.Version = 1;
    u.Private.Rating = rating;
    u.Private.TagIDs = {tag};
    u.Private.LastPlayedUnixMS = lastPlayed;
    u.Private.PositionMS = static_cast<std::uint64_t>(lastPlayed);
    return u;
  }

  // Every marker sits at 5000 ms, so two that meet under one identity differ by id and name but
  // not by position.
  void marker(const std::string& identity, const std::string& name) {
    catalogue::MediaMarkerRecord m;
    m.ID = catalogue::NewID();
    m.MediaID = identity;
    m.MetadataVersion = 1;
    m.Private.Version = 1;
    m.Private.MediaID = identity;
    m.Private.Name = name;
    m.Private.PositionMS = 5000;
    ASSERT_THAT(cat().PutMediaMarker(ctx, m), base::IsOk());
  }

  // Only builds the record and stores nothing: with a fresh id the relocation itself has to add
  // the root. Restricted is set so that a test can see it carried over.
  catalogue::StorageRoot destination(const std::string& id, const std::string& path) {
    catalogue::StorageRoot r;
    r.ID = id;
    r.Path = path;
    r.Restricted = true;
    return r;
  }

  base::Status relocate(std::string_view assetID, std::string_view fromRoot, std::string_view protectedRel,
                        const catalogue::StorageRoot& dest) {
    return ServiceTestAccess::relocateProtectedAsset(*s, ctx, assetID, fromRoot, protectedRel, dest);
  }

  // The identity depends on the root as well as the path, so kRel under two roots gives two
  // identities. That is why user data has to be rekeyed when an asset changes root.
  std::string identity(const std::string& root) { return *cat().MediaIdentity(root, kRel); }

  // A failed query gives -1, which cannot pass for an expected count of zero.
  std::int64_t count(const std::string& query, const std::string& arg) {
    auto row = catalogue::CatalogueTestAccess::db(cat()).QueryRow(ctx, query, {arg});
    EXPECT_THAT(row, base::IsOk());
    return row.ok() ? *row->Int64(0) : -1;
  }

  // Every row of the tables a relocation writes, as text.
  std::string dump() {
    std::string out;
    for (const char* table : {"storage_roots", "assets", "media_index", "playlists", "media_user_metadata",
                              "family_media_user_metadata", "saved_moment_media", "media_markers"}) {
      out += std::string(table) + ":";
      // A fixed row order keeps two dumps of unchanged tables equal as text.
      auto q = catalogue::CatalogueTestAccess::db(cat()).Query(ctx, std::string("SELECT * FROM ") + table +
                                                                        " ORDER BY rowid");
      EXPECT_TRUE(q.ok());
      if (!q.ok()) continue;
      while (*q->Next()) {
        const catalogue::sql::Row row = q->Current();
        for (std::size_t i = 0; i < row.size(); ++i) {
          const catalogue::sql::Value& v = row.at(i);
          // Writes all three fields of a value, whichever is in use: an integer 5 with no text and
          // no blob gives "5//,".
          out += std::to_string(v.i) + "/" + v.text + "/" + base::HexEncode(v.blob) + ",";
        }
        out += ";";
      }
      out += "\n";
    }
    return out;
  }

  // The id of the root that SetUp stores, the old place in most of the moves below.
  std::string from;
};

TEST_F(AssetRelocationTest, ANewRootTakesTheAssetWithItsRowPlaylistItemsUserDataAndMoments) {
  const catalogue::Asset a = putAsset(from, "missing");
  putRow(from, catalogue::kMediaIndexProtected, a.ID, a.ID);
  // Stays behind under the old root, to show that the move takes one asset and not the whole root.
  const std::string other = putAsset(from, "encrypted", "secure", "Films\\Other.mkv").ID;

  catalogue::Playlist p;
  p.ID = catalogue::NewID();
  p.MetadataVersion = 1;
  p.Private.Version = 1;
  p.Private.Name = "Evening";
  // The first item spells kRel in another case and must still be found as the moved asset's; the
  // second names the asset that stays.
  p.Private.Items = {{catalogue::NewID(), from, "films\\HOLIDAY.mkv"}, {catalogue::NewID(), from, "Films\\Other.mkv"}};
  ASSERT_THAT(cat().PutPlaylist(ctx, p), base::IsOk());
  // Kept to show that re-pointing an item does not count as an edit of the playlist.
  const std::int64_t playlistUpdated = cat().GetPlaylist(ctx, p.ID)->UpdatedUnixMS;

  // No root has this id yet, so the relocation must create one; an identity can be worked out for
  // it all the same.
  const std::string to = catalogue::NewID();
  const std::string oldID = identity(from), newID = identity(to);
  const std::string tagOld = catalogue::NewID(), tagNew = catalogue::NewID();
  ASSERT_THAT(cat().PutMediaUser(ctx, user(oldID, 4, tagOld, 2000)), base::IsOk());
  // A row already at the new identity: it keeps its rating when set (here
  // unset), and the later play wins.
  ASSERT_THAT(cat().PutMediaUser(ctx, user(newID, 0, tagNew, 9000)), base::IsOk());
  // The family table has a row at the old identity only, so this one moves across with its rating
  // of 2, with nothing to merge.
  ASSERT_THAT(cat().PutFamilyMediaUser(ctx, user(oldID, 2, tagOld, 100)), base::IsOk());
  marker(oldID, "Old place");
  marker(newID, "New place");
  const catalogue::StorageRoot oldRoot = *cat().GetStorageRoot(ctx, from);

  // The path is given with a doubled separator before the file name and is expected back with a
  // single one, so it is cleaned before it is stored.
  ASSERT_THAT(relocate(a.ID, from, "Moved\\.zelvane\\\\" + a.ID + ".bak", destination(to, dir.file("new"))),
              base::IsOk());

  const catalogue::StorageRoot root = *cat().GetStorageRoot(ctx, to);
  EXPECT_TRUE(root.Active);
  EXPECT_TRUE(root.Restricted);
  EXPECT_FALSE(root.Unavailable);
  EXPECT_EQ(root.AvailabilityReason, "available_original");
  // destination() sets neither OriginalPath nor a creation time; both are filled in when the root
  // is added.
  EXPECT_EQ(root.OriginalPath, dir.file("new"));
  EXPECT_GT(root.CreatedUnixMS, 0);
  EXPECT_EQ(*cat().GetStorageRoot(ctx, from), oldRoot);

  const catalogue::Asset moved = *cat().GetAsset(ctx, a.ID);
  EXPECT_EQ(moved.StorageRootID, to);
  EXPECT_EQ(moved.State, "encrypted");
  EXPECT_EQ(moved.Private.ProtectedPath, "Moved\\.zelvane\\" + a.ID + ".bak");
  EXPECT_EQ(moved.Private.RelativePath, kRel);
  // The asset keeps its old time: a new place is not a change to the asset.
  EXPECT_EQ(moved.UpdatedUnixMS, a.UpdatedUnixMS);
  EXPECT_EQ(cat().GetAsset(ctx, other)->StorageRootID, from);

  const catalogue::IndexedMedia row = *cat().GetIndexedMedia(ctx, a.ID);
  EXPECT_EQ(row.StorageRootID, to);
  EXPECT_FALSE(row.Private.Unavailable);
  // Only the flag is cleared. The old reason text stays in the row, so it says nothing unless
  // Unavailable is set.
  EXPECT_EQ(row.Private.AvailabilityReason, "drive_missing");
  ASSERT_EQ(cat().ListIndexedMediaOfRoot(ctx, to)->size(), 1u);
  EXPECT_TRUE(cat().ListIndexedMediaOfRoot(ctx, from)->empty());

  const catalogue::Playlist list = *cat().GetPlaylist(ctx, p.ID);
  EXPECT_EQ(list.Private.Items[0].StorageRootID, to);
  // The item changes root but keeps its own spelling of the path and its id.
  EXPECT_EQ(list.Private.Items[0].RelativePath, "films\\HOLIDAY.mkv");
  EXPECT_EQ(list.Private.Items[0].ID, p.Private.Items[0].ID);
  EXPECT_EQ(list.Private.Items[1].StorageRootID, from);
  EXPECT_EQ(list.UpdatedUnixMS, playlistUpdated);

  EXPECT_THAT(cat().GetMediaUser(ctx, oldID), base::ErrorIs(catalogue::ErrNotFound));
  // Merged from two rows: rating 4 from the old one because the new one had 0, tags of the new row
  // first and then the old, and the play at 9000 over the one at 2000.
  const catalogue::MediaUserRecord merged = *cat().GetMediaUser(ctx, newID);
  EXPECT_EQ(merged.Private.Rating, 4);
  EXPECT_EQ(merged.Private.TagIDs, (std::vector<std::string>{tagNew, tagOld}));
  EXPECT_EQ(merged.Private.LastPlayedUnixMS, 9000);
  EXPECT_THAT(cat().GetFamilyMediaUser(ctx, oldID), base::ErrorIs(catalogue::ErrNotFound));
  EXPECT_EQ(cat().GetFamilyMediaUser(ctx, newID)->Private.Rating, 2);

  // Markers are gathered, not merged: the one already at the new identity and the one that moved
  // are both there.
  EXPECT_EQ(cat().ListMediaMarkers(ctx, newID)->size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_moment_media WHERE media_id=?", oldID), 0);
}

// The active state of the mode, whatever the asset's state was, with or
// without an index row, and a new root's creation time from its record.
TEST_F(AssetRelocationTest, TheActiveStateOfItsModeWithOrWithoutAnIndexRow) {
  struct stateCase {
    std::string_view state, mode;
    bool indexed;
    std::string_view want;
  };
  // The mode alone picks the final state, "encrypted" for secure and "concealed" for fast. The
  // case that starts as "encrypted" in fast mode shows that even an active state is replaced when
  // it belongs to the other mode.
  const stateCase cases[] = {
      {"missing", "secure", true, "encrypted"}, {"pending", "secure", false, "encrypted"},
      {"error", "secure", true, "encrypted"},   {"encrypted", "fast", true, "concealed"},
      {"missing", "fast", false, "concealed"},  {"pending", "fast", true, "concealed"},
  };
  int n = 0;
  for (const stateCase& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + std::string(c.mode));
    // All cases share one source root, so each needs a path and a destination of its own: the
    // first uses f1.mkv, folder d1 and creation time 12346.
    const std::string rel = "f" + std::to_string(++n) + ".mkv";
    const catalogue::Asset a = putAsset(from, c.state, c.mode, rel);
    if (c.indexed) putRow(from, catalogue::kMediaIndexProtected, a.ID, a.ID, rel);
    const std::string to = catalogue::NewID();
    catalogue::StorageRoot dest = destination(to, dir.file("d" + std::to_string(n)));
    dest.CreatedUnixMS = 12345 + n;
    ASSERT_THAT(relocate(a.ID, from, rel + ".bak", dest), base::IsOk());
    const catalogue::Asset moved = *cat().GetAsset(ctx, a.ID);
    EXPECT_EQ(moved.State, c.want);
    EXPECT_EQ(moved.StorageRootID, to);
    EXPECT_EQ(cat().GetStorageRoot(ctx, to)->CreatedUnixMS, 12345 + n);
    auto row = cat().GetIndexedMedia(ctx, a.ID);
    if (c.indexed) {
      EXPECT_EQ(row->StorageRootID, to);
    } else {
      // The move updates an index row that exists but does not make one.
      EXPECT_THAT(row, base::ErrorIs(catalogue::ErrNotFound));
    }
  }
}

TEST_F(AssetRelocationTest, TheSameRootIsReactivatedAndItsUserDataStays) {
  const catalogue::Asset a = putAsset(from, "missing");
  putRow(from, catalogue::kMediaIndexProtected, a.ID, a.ID);
  const std::string id = identity(from);
  ASSERT_THAT(cat().PutMediaUser(ctx, user(id, 3, catalogue::NewID(), 10)), base::IsOk());
  marker(id, "Here");
  catalogue::Playlist p;
  p.ID = catalogue::NewID();
  p.MetadataVersion = 1;
  p.Private.Version = 1;
  p.Private.Name = "One";
  p.Private.Items = {{catalogue::NewID(), from, std::string(kRel)}};
  ASSERT_THAT(cat().PutPlaylist(ctx, p), base::IsOk());
  // Made inactive first, so that the active flag checked below can only come from the relocation.
  catalogue::StorageRoot inactive = *cat().GetStorageRoot(ctx, from);
  inactive.Active = false;
  ASSERT_THAT(cat().UpdateStorageRoot(ctx, inactive), base::IsOk());
  const catalogue::MediaUserRecord before = *cat().GetMediaUser(ctx, id);

  // Passed on just as it was read, still inactive: the caller need not set the flag.
  catalogue::StorageRoot same = *cat().GetStorageRoot(ctx, from);
  ASSERT_THAT(relocate(a.ID, from, "Moved\\x.bak", same), base::IsOk());
  EXPECT_TRUE(cat().GetStorageRoot(ctx, from)->Active);
  EXPECT_EQ(cat().GetAsset(ctx, a.ID)->State, "encrypted");
  EXPECT_EQ(cat().GetAsset(ctx, a.ID)->Private.ProtectedPath, "Moved\\x.bak");
  EXPECT_EQ(cat().GetIndexedMedia(ctx, a.ID)->StorageRootID, from);
  // Root and path are unchanged, so the identity is too, and the user record must come through
  // whole, without being merged with itself or deleted as the old one.
  EXPECT_EQ(*cat().GetMediaUser(ctx, id), before);
  EXPECT_EQ(cat().ListMediaMarkers(ctx, id)->size(), 1u);
  EXPECT_EQ(cat().GetPlaylist(ctx, p.ID)->Private, p.Private);
}

// A plain file's row that the destination's refresh left at the asset's
// path holds the unique path token: it goes with the move, and its user
// data (keyed by the new identity) merges with the asset's.
TEST_F(AssetRelocationTest, APlainRowAtTheAssetsPathUnderTheDestinationGivesWay) {
  // This destination is already stored, unlike the fresh id of the first test, and has an index of
  // its own.
  const std::string to = addRoot(dir.file("new"));
  const catalogue::Asset a = putAsset(from, "missing");
  putRow(from, catalogue::kMediaIndexProtected, a.ID, a.ID);
  const std::string newID = identity(to);
  putRow(to, catalogue::kMediaIndexUnprotected, newID, "");
  ASSERT_THAT(cat().PutMediaUser(ctx, user(identity(from), 5, catalogue::NewID(), 1)), base::IsOk());
  ASSERT_THAT(cat().PutMediaUser(ctx, user(newID, 0, catalogue::NewID(), 2)), base::IsOk());

  ASSERT_THAT(relocate(a.ID, from, ".zelvane\\" + a.ID + ".bak", *cat().GetStorageRoot(ctx, to)), base::IsOk());
  auto rows = cat().ListIndexedMediaOfRoot(ctx, to);
  // Two rows claimed the same path, one from each root; the one left is the asset's.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ID, a.ID);
  const catalogue::MediaUserRecord merged = *cat().GetMediaUser(ctx, newID);
  // The plain file's record had no rating, so the asset's 5 is taken, and the two different tags
  // are both kept.
  EXPECT_EQ(merged.Private.Rating, 5);
  EXPECT_EQ(merged.Private.TagIDs.size(), 2u);

  // The same within one root, for an asset that has no row of its own.
  const catalogue::Asset b = putAsset(to, "missing", "fast", "Other.mkv");
  const std::string plain = *cat().MediaIdentity(to, "Other.mkv");
  putRow(to, catalogue::kMediaIndexUnprotected, plain, "", "Other.mkv");
  // Source and destination are the same root here, so the plain row must give way even though the
  // asset changes neither root nor identity.
  ASSERT_THAT(relocate(b.ID, to, "Other.mkv", *cat().GetStorageRoot(ctx, to)), base::IsOk());
  EXPECT_THAT(cat().GetIndexedMedia(ctx, plain), base::ErrorIs(catalogue::ErrNotFound));
  EXPECT_EQ(cat().GetAsset(ctx, b.ID)->State, "concealed");
}

TEST_F(AssetRelocationTest, RefusalsAndAFailedLastStatementWriteNothing) {
  const catalogue::Asset a = putAsset(from, "missing");
  putRow(from, catalogue::kMediaIndexProtected, a.ID, a.ID);
  ASSERT_THAT(cat().PutMediaUser(ctx, user(identity(from), 4, catalogue::NewID(), 7)), base::IsOk());
  marker(identity(from), "Kept");
  const std::string to = catalogue::NewID();
  const catalogue::StorageRoot dest = destination(to, dir.file("new"));
  const catalogue::Asset hidden = putAsset(from, "hidden", "secure", "h.mkv");
  const catalogue::Asset restored = putAsset(from, "restored", "secure", "r.mkv");
  // Movable in itself, but it lies under a third root, so the "from" root given below does not
  // match.
  const catalogue::Asset elsewhere = putAsset(addRoot(dir.file("third")), "missing", "secure", "e.mkv");
  // An index row at the asset's id that is not its own.
  const catalogue::Asset foreign = putAsset(from, "missing", "secure", "w.mkv");
  // The row carries the asset's id but the path x.mkv, where the asset has w.mkv.
  putRow(from, catalogue::kMediaIndexProtected, foreign.ID, foreign.ID, "x.mkv");

  struct refusal {
    std::string name, asset, fromRoot, rel;
    catalogue::StorageRoot dest;
  };
  catalogue::StorageRoot blankPath = dest;
  blankPath.Path = "  ";
  catalogue::StorageRoot badID = dest;
  badID.ID = "not-an-id";
  // Each case departs from a valid call in one respect. The last path case starts harmlessly, but
  // x\..\..\a.bak cleans to ..\a.bak, so the climb has to be looked for after cleaning. Both
  // separators count as the start of an absolute path.
  const std::vector<refusal> refused = {
      {"bad asset id", "x", from, "a.bak", dest},
      {"bad from id", a.ID, "x", "a.bak", dest},
      {"bad destination id", a.ID, from, "a.bak", badID},
      {"blank destination path", a.ID, from, "a.bak", blankPath},
      {"blank protected path", a.ID, from, " ", dest},
      {"absolute", a.ID, from, "/etc/a.bak", dest},
      {"absolute, other separator", a.ID, from, "\\a.bak", dest},
      {"dot", a.ID, from, ".", dest},
      {"dot dot", a.ID, from, "..", dest},
      {"climbing", a.ID, from, "..\\up\\a.bak", dest},
      {"climbing after a clean", a.ID, from, "x\\..\\..\\a.bak", dest},
      {"hidden", hidden.ID, from, "a.bak", dest},
      {"restored", restored.ID, from, "a.bak", dest},
      {"under another root", elsewhere.ID, from, "a.bak", dest},
      {"a row of another path", foreign.ID, from, "a.bak", dest},
  };
  // Taken once after all the setup; the refusals and the failed writes are each held against this
  // same text.
  const std::string before = dump();
  for (const refusal& r : refused) {
    EXPECT_THAT(relocate(r.asset, r.fromRoot, r.rel, r.dest), base::ErrorIs(catalogue::ErrInvalidRecord)) << r.name;
  }
  // A well-formed id without an asset is told apart from a bad request by its own error.
  EXPECT_THAT(relocate(catalogue::NewID(), from, "a.bak", dest), base::ErrorIs(catalogue::ErrNotFound));
  EXPECT_EQ(dump(), before);

  // Each write of the transaction failing in turn, the commit last.
  auto& db = catalogue::CatalogueTestAccess::db(cat());
  // Statements are picked by how their SQL begins. If one is reworded the hook no longer fires,
  // the relocation succeeds and the ASSERT below stops the test, so this list must follow the SQL.
  for (const std::string failing : {"INSERT INTO storage_roots", "UPDATE assets", "UPDATE media_index",
                                    "INSERT INTO media_user_metadata", "DELETE FROM saved_moment_media", "COMMIT"}) {
    SCOPED_TRACE(failing);
    // An empty error lets the statement run, so the writes before the failing one really happen
    // and have to be rolled back.
    db.SetFaultHook([failing](std::string_view sql) {
      return sql.starts_with(failing) ? base::NewError("disk gone") : base::Error();
    });
    base::Status st = relocate(a.ID, from, "a.bak", dest);
    // Taken out before the tables are read again, so that the dump runs without a fault in place.
    db.SetFaultHook(nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Text().find("disk gone"), std::string::npos) << st.error().Text();
    EXPECT_EQ(dump(), before);
  }
  // Pins the whole message: the step that failed, then the cause from the database.
  db.SetFaultHook([](std::string_view sql) {
    return sql == "COMMIT" ? base::NewError("disk gone") : base::Error();
  });
  EXPECT_EQ(relocate(a.ID, from, "a.bak", dest).error().Text(),
            "catalogue: commit protected asset relocation: disk gone");
  db.SetFaultHook(nullptr);
  // The same call goes through once the hook is gone, so the refusals above came from the injected
  // faults and the failed commits did not leave the catalogue stuck.
  EXPECT_THAT(relocate(a.ID, from, "a.bak", dest), base::IsOk());
}

// Unfinished work that names the asset still works on its old place: a
// protection's pending asset under an open job, an open restore.
TEST_F(AssetRelocationTest, RefusedWhileAJobOrOperationNamesTheAsset) {
  const catalogue::Asset pending = putAsset(from, "pending", "secure", "p.mkv");
  jobs::Record job;
  job.ID = catalogue::NewID();
  job.Sequence = 1;
  job.Stage = std::string(jobs::kStageDiscovered);
  job.Plan.Version = 1;
  job.Plan.StorageRootID = from;
  job.Plan.SourceRelative = "p.mkv";
  job.Plan.OriginalName = "p.mkv";
  // The job's plan has no field set to the asset's id; the id appears only inside the temporary
  // and final file names, so the check for unfinished work has to find it there.
  job.Plan.TempRelative = ".zelvane\\.zelvane-" + pending.ID + ".bak.tmp";
  job.Plan.FinalRelative = ".zelvane\\" + pending.ID + ".bak";
  ASSERT_THAT(cat().CreateJob(ctx, job), base::IsOk());

  // An asset in state "encrypted" can be moved otherwise, as an earlier test shows, so the refusal
  // below comes from the open operation, whose plan names the asset by id.
  const catalogue::Asset restoring = putAsset(from, "encrypted", "secure", "r.mkv");
  operations::Plan plan;
  plan.Version = 1;
  plan.AssetID = restoring.ID;
  plan.StorageRootID = from;
  plan.OriginalRelative = "r.mkv";
  plan.ProtectedRelative = restoring.Private.ProtectedPath;
  plan.OriginalName = "r.mkv";
  auto op = operations::NewRecord("secure", "restore", plan);
  ASSERT_THAT(op, base::IsOk());
  ASSERT_THAT(cat().CreateOperation(ctx, *op), base::IsOk());

  const catalogue::StorageRoot dest = destination(catalogue::NewID(), dir.file("new"));
  EXPECT_THAT(relocate(pending.ID, from, "p.bak", dest), base::ErrorIs(catalogue::ErrInvalidRecord));
  EXPECT_THAT(relocate(restoring.ID, from, "r.bak", dest), base::ErrorIs(catalogue::ErrInvalidRecord));
  // A refusal must also leave the assets alone: the state stays with the job that will finish it,
  // and the root with the restore.
  EXPECT_EQ(cat().GetAsset(ctx, pending.ID)->State, "pending");
  EXPECT_EQ(cat().GetAsset(ctx, restoring.ID)->StorageRootID, from);

  // Once locked, the service has no catalogue and says so before it looks for unfinished work, so
  // the same call now gives a different error.
  s->Lock();
  EXPECT_THAT(relocate(pending.ID, from, "p.bak", dest), base::ErrorIs(ErrProfileLocked));
}

}  // namespace
}  // namespace zelvane::library
