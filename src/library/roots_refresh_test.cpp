/*
 * Builds small folder trees and catalogue entries, runs the library's refresh over them, and
 * compares the returned counts with what the catalogue then holds. Protected items are sealed
 * objects carrying an asset ID, and plain items are five-byte files. The tests seed assets and
 * files first, refresh, then read index rows and assets back, since rows and assets fetched
 * earlier are copies that do not follow later passes. Files are written under forward-slash paths,
 * while the catalogue's relative paths use backslashes. Several tests run further refreshes on the
 * same state, so the order of their steps matters.
 */
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "cryptofile/test_support.h"
#include "cryptofile/writer.h"
#include "library/media_fixtures.h"
#include "library/roots_refresh.h"
#include "library/test_support.h"
#include "testsupport/matchers.h"
#include "rootid/rootid.h"
#include "scanner/scanner.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

// Gives each test an unlocked library with one catalogued storage root over an empty folder, plus
// helpers that seed files and assets and read the results back.
class RefreshTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    // No volume identity: a root is available exactly when its folder is.
    ServiceTestAccess::setRootIdentity(
        *s, [](const std::string&) -> base::Result<rootid::Identity> { return base::NewError("no identity"); });
    // An empty list is a success, unlike the identity lookup above, which fails; with no volumes
    // reported, the result does not depend on the machine's real drives.
    ServiceTestAccess::setMountedVolumes(
        *s, []() -> base::Result<std::vector<rootid::Volume>> { return std::vector<rootid::Volume>{}; });
    tree = dir.path() / "tree";
    fs::create_directories(tree);
    catalogue::StorageRoot r;
    r.ID = catalogue::NewID();
    r.Path = tree.string();
    ASSERT_THAT(cat().AddStorageRoot(ctx, r), base::IsOk());
    // Read back from the catalogue, so the tests pass the stored form of the root to refreshes,
    // not the hand-built one.
    root = *cat().GetStorageRoot(ctx, r.ID);
  }
  void TearDown() override {
    // The fault hook is shared beyond this fixture, so it is cleared here even if a test leaves
    // early; otherwise a later test's scan could fail too.
    scanner::testhooks::SetFault(nullptr);
    ServiceFixture::TearDown();
  }

  // Takes a forward-slash path below the tree and creates its parent folders. The temporary stream
  // closes at the end of the statement, so the file is complete before a refresh can see it; an
  // existing file is overwritten.
  void write(const std::string& nativeRel, const base::Bytes& data) {
    fs::path p = tree / nativeRel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                             static_cast<std::streamsize>(data.size()));
  }
  void write(const std::string& nativeRel) { write(nativeRel, base::Bytes{'p', 'l', 'a', 'i', 'n'}); }

  // A Secure Mode asset of the root whose object (sealed under the
  // library's media key) is written at objectRel, when not empty.
  catalogue::Asset secureAsset(const std::string& relativePath, const std::string& objectRel,
                               std::string_view state = "encrypted", std::string_view kind = "") {
    catalogue::Asset a;
    a.ID = catalogue::NewID();
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = std::string(state);
    a.StorageRootID = root.ID;
    // This is the name that hidden() builds on. The ID is generated here, so a caller wanting the
    // object at that place passes an empty objectRel and writes the object afterwards.
    a.OpaqueBasename = a.ID + ".bak";
    a.Private.Version = 1;
    a.Private.RelativePath = relativePath;
    // "Films\Kept.mkv" gives "Kept.mkv". Without a backslash the search returns npos, and npos + 1
    // wraps to 0, so the whole path is the name.
    a.Private.OriginalName = relativePath.substr(relativePath.find_last_of('\\') + 1);
    a.Private.Facts.MIMEType = "video/x-matroska";
    // Matches the 100 bytes that sealed() encrypts; change both together.
    a.Private.PlaintextSize = 100;
    a.Private.ProtectionMode = "secure";
    a.Private.ObjectKind = std::string(kind);
    EXPECT_THAT(cat().PutAsset(ctx, a), base::IsOk());
    if (!objectRel.empty()) write(objectRel, sealed(a.ID));
    return a;
  }
  // Encrypts a 100-byte pattern in memory under the library's media key, with the given asset ID
  // in the header. That ID ties the object to an asset, whatever file name it is later written
  // under.
  base::Bytes sealed(const std::string& assetID) {
    base::Bytes plain = cryptofile::testing::Pattern(100);
    cryptofile::testing::SourceReader src(plain);
    cryptofile::testing::MemFile out;
    cryptofile::EncryptOptions o;
    o.Key = ServiceTestAccess::mediaKey(*s);
    // The ID must be valid hex that fits the header field, because the decoded result is used
    // without a check.
    auto id = base::HexDecode(assetID);
    std::copy(id->begin(), id->end(), o.Header.AssetID.begin());
    auto r = cryptofile::Encrypt(base::Context(), &src, &out, plain.size(), o);
    EXPECT_THAT(r, base::IsOk());
    return out.data;
  }
  // The object's place in the root's hidden store as a file path; catalogue paths spell the same
  // place with a backslash.
  std::string hidden(const catalogue::Asset& a) { return ".zelvane/" + a.OpaqueBasename; }

  // Returns a snapshot of this root's rows, leaving out those of other roots. Indexing the map
  // with an absent path inserts an empty row, so tests check the size before relying on fields
  // that would also hold for an empty one.
  std::map<std::string, catalogue::IndexedMedia> rowsByPath() {
    std::map<std::string, catalogue::IndexedMedia> out;
    auto listed = cat().ListIndexedMedia(ctx);
    EXPECT_THAT(listed, base::IsOk());
    for (auto& row : *listed) {
      if (row.StorageRootID == root.ID) out[row.Private.RelativePath] = row;
    }
    return out;
  }
  // The asset must exist, as the result is dereferenced unchecked. Each call reads the catalogue
  // anew, so it shows the state after the latest refresh.
  catalogue::Asset asset(const std::string& id) { return *cat().GetAsset(ctx, id); }

  fs::path tree;
  catalogue::StorageRoot root;
};

TEST_F(RefreshTest, RebuildsTheIndexFromProtectedPlainNewAndMovedMedia) {
  // Starts as missing although its object is written next, so the refresh has to find the object
  // and turn the state back to "encrypted".
  catalogue::Asset kept = secureAsset("Films\\Kept.mkv", "", "missing");
  write(hidden(kept), sealed(kept.ID));
  const std::string movedName = catalogue::NewID() + ".bak";
  // The object lies under a fresh name in another folder, not under the asset's own opaque name,
  // so a lookup by name would miss it.
  catalogue::Asset moved = secureAsset("Films\\Moved.mkv", "Archive/" + movedName);
  const std::string movedTo = "Archive\\" + movedName;
  catalogue::Asset gone = secureAsset("Films\\Gone.mkv", "");
  catalogue::Asset subtitle = secureAsset("Films\\Kept.srt", "", "encrypted", "subtitle");
  write(hidden(subtitle), sealed(subtitle.ID));
  catalogue::Asset pending = secureAsset("Films\\Pending.mkv", "", "pending");
  catalogue::Asset hiddenAsset = secureAsset("Films\\Hidden.mkv", "", "hidden");
  // A decoy: an object of another asset under the moved one's opaque name.
  write("Decoy/" + moved.OpaqueBasename, sealed(catalogue::NewID()));

  write("Films/Kept.mkv");  // the original path of a live, found asset
  write("Films/Gone.mkv");  // the original path of a missing one
  write("Films/Old.mp4");
  write("New.mp3");
  write("notes.txt");
  // Old.mp4 was seen before and dismissed by the user.
  catalogue::IndexedMedia old;
  old.StorageRootID = root.ID;
  old.Private.Version = 1;
  old.Private.Kind = "unprotected";
  old.Private.RelativePath = "Films\\Old.mp4";
  old.Private.OriginalName = "Old.mp4";
  old.Private.ReviewDismissed = true;
  // The row is stored without an ID, so the ID is read back afterwards to check that the refresh
  // keeps it.
  ASSERT_THAT(cat().ReplaceMediaIndexForRoot(ctx, root.ID, {old}), base::IsOk());
  const std::string oldID = rowsByPath()["Films\\Old.mp4"].ID;

  // The flag asks for plain files to be put up for review; the later passes with false add no new
  // ones.
  RefreshResult r = ServiceTestAccess::refreshRoot(*s, true, root);
  ASSERT_FALSE(r.err) << r.err.Text();
  RefreshReport want;
  want.Roots = 1;
  // The five are Kept and Moved as protected rows, and Gone, Old and New as plain files. The three
  // protected objects are Kept, Moved and the subtitle, which counts there but gets no row. The
  // unsupported one is notes.txt.
  want.Available = 5;
  want.Unprotected = 3;
  want.PendingReview = 3;
  want.NewlyDiscovered = 3;
  want.Protected = 3;
  want.Missing = 1;
  want.Unsupported = 1;
  want.Incomplete = 1;
  EXPECT_EQ(r.report, want);
  // An ordered_json keeps insertion order, so comparing the dumped text checks the order of the
  // keys as well as their values.
  nlohmann::ordered_json j = r.report;
  EXPECT_EQ(j.dump(),
            R"({"roots":1,"available":5,"unprotected":3,"pendingReview":3,"newlyDiscovered":3,"protected":3,)"
            R"("missing":1,"unsupported":1,"inaccessible":0,"incomplete":1,"subtitlesProtected":0})");

  EXPECT_EQ(asset(kept.ID).State, "encrypted");
  // The path is recorded where the object was found, with backslashes; for the moved asset that is
  // the Archive copy, not the decoy bearing its opaque name.
  EXPECT_EQ(asset(kept.ID).Private.ProtectedPath, ".zelvane\\" + kept.OpaqueBasename);
  EXPECT_EQ(asset(moved.ID).Private.ProtectedPath, movedTo);
  EXPECT_EQ(asset(gone.ID).State, "missing");
  EXPECT_EQ(asset(pending.ID).State, "pending");
  EXPECT_EQ(asset(hiddenAsset.ID).State, "hidden");

  auto rows = rowsByPath();
  // The subtitle, pending and hidden assets have no row, and the plain Kept.mkv shares its path
  // with the protected item, which takes the single row.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows["Films\\Kept.mkv"].ID, kept.ID);
  EXPECT_EQ(rows["Films\\Kept.mkv"].Private.Kind, "protected");
  EXPECT_EQ(rows["Films\\Moved.mkv"].ID, moved.ID);
  // The asset stays missing, yet a plain file at its original path is still listed, as an
  // unprotected item.
  EXPECT_EQ(rows["Films\\Gone.mkv"].Private.Kind, "unprotected");
  // The existing row keeps its ID, but a reviewing refresh clears the earlier dismissal and flags
  // the file again, which is why it is among the three newly discovered.
  EXPECT_EQ(rows["Films\\Old.mp4"].ID, oldID);
  EXPECT_TRUE(rows["Films\\Old.mp4"].Private.PendingReview);
  EXPECT_FALSE(rows["Films\\Old.mp4"].Private.ReviewDismissed);
  EXPECT_TRUE(rows["New.mp3"].Private.PendingReview);
  EXPECT_EQ(rows["New.mp3"].Private.Facts.MIMEType, "audio/mpeg");
  EXPECT_EQ(rows["New.mp3"].Private.Size, 5u);

  // A start-up refresh flags nothing new and keeps what is pending.
  write("Later.mp4");
  r = ServiceTestAccess::refreshRoot(*s, false, root);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.report.NewlyDiscovered, 0);
  rows = rowsByPath();
  EXPECT_FALSE(rows["Later.mp4"].Private.PendingReview);
  EXPECT_TRUE(rows["New.mp3"].Private.PendingReview);

  // Two objects that both prove to be the moved asset: neither is trusted.
  fs::copy_file(tree / "Archive" / movedName, tree / "Films" / "copy.bak");
  // With the copy made above, the object now exists twice and its recorded path is empty, so the
  // asset ends as missing instead of being bound to either file.
  fs::rename(tree / "Archive" / movedName, tree / "Films" / "other.bak");
  r = ServiceTestAccess::refreshRoot(*s, false, root);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(asset(moved.ID).State, "missing");
}

TEST_F(RefreshTest, PlainRowsCarryPictureAndAudioFacts) {
  if (!makeTaggedMedia((tree / "turned.jpg").string(), (tree / "tone.mp3").string())) {
    GTEST_SKIP() << "ffmpeg is not installed";
  }
  // A link to the picture is never read through.
  fs::create_symlink(tree / "turned.jpg", tree / "link.jpg");
  RefreshResult r = ServiceTestAccess::refreshRoot(*s, true, root);
  ASSERT_FALSE(r.err) << r.err.Text();
  auto rows = rowsByPath();
  const auto& picture = rows["turned.jpg"].Private;
  EXPECT_EQ(picture.Facts.Width, 64u);
  EXPECT_EQ(picture.Facts.Height, 48u);
  // The width and height stay 64 by 48 beside orientation 6: the turn is reported as a separate
  // fact and not applied to the size.
  EXPECT_EQ(picture.Facts.ImageOrientation, 6);
  const auto& audio = rows["tone.mp3"].Private;
  ASSERT_TRUE(audio.AudioMetadata.has_value());
  EXPECT_EQ(audio.AudioMetadata->Title, "Evening tone");
  EXPECT_EQ(audio.AudioMetadata->Track, 4);
  // The link may be listed or not; if it is, orientation 0 shows that the picture's 6 was not
  // picked up through it. Using count() avoids inserting a row.
  if (rows.count("link.jpg") != 0) {
    EXPECT_EQ(rows["link.jpg"].Private.Facts.ImageOrientation, 0);
  }
}

// Only a regular file beneath the root proves an asset: a link to the very
// object, a folder or a FIFO in its place does not.
TEST_F(RefreshTest, OnlyARegularObjectProvesTheAsset) {
  catalogue::Asset a = secureAsset("Films\\A.mkv", "Elsewhere/real.bak");
  // The same object passes at its real path, so the refusals below come from the kind of file and
  // not from a wrong key or ID.
  EXPECT_THAT(ServiceTestAccess::verifyKnownAsset(*s, "Elsewhere\\real.bak", root, a), base::IsOk());
  fs::create_directories(tree / ".zelvane");
  fs::create_symlink(tree / "Elsewhere/real.bak", tree / hidden(a));
  EXPECT_TRUE(base::Is(ServiceTestAccess::verifyKnownAsset(*s, ".zelvane\\" + a.OpaqueBasename, root, a).error(),
                       ErrProtectedObjectUnavailable));
  // The link has to go first, since mkfifo fails when the name is already taken.
  fs::remove(tree / hidden(a));
  // Opening a FIFO for reading normally blocks until a writer appears, so a check that simply
  // opened it would hang here instead of returning the error.
  ASSERT_EQ(::mkfifo((tree / hidden(a)).c_str(), 0600), 0);
  EXPECT_TRUE(base::Is(ServiceTestAccess::verifyKnownAsset(*s, ".zelvane\\" + a.OpaqueBasename, root, a).error(),
                       ErrProtectedObjectUnavailable));
}

TEST_F(RefreshTest, TombstonesHideOrReturnPlainFiles) {
  write("Unlisted.mkv");
  write("Restored.mkv");
  for (auto [rel, reason] : {std::pair{"Unlisted.mkv", "secure_unlist"}, std::pair{"Restored.mkv", "completed_restore"}}) {
    catalogue::MediaTombstone t;
    t.ID = catalogue::NewID();
    t.Private.Version = 1;
    t.Private.AssetID = catalogue::NewID();
    t.Private.StorageRootID = root.ID;
    // The catalogue derives the identity from the root and relative path, which is what ties the
    // tombstone to the file; its AssetID is a fresh one matching no asset.
    t.Private.MediaIdentity = *cat().MediaIdentity(root.ID, rel);
    t.Private.Reason = reason;
    ASSERT_THAT(cat().PutMediaTombstone(ctx, t), base::IsOk());
  }
  // A restored file is listed by every refresh and never offered as new;
  // an unlisted one stays hidden.
  for (bool review : {false, true, false}) {
    RefreshResult r = ServiceTestAccess::refreshRoot(*s, review, root);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.report.NewlyDiscovered, 0);
    auto rows = rowsByPath();
    // Checked before the lookup below: an absent Restored.mkv would be inserted as an empty row,
    // whose unset review flag would let the test pass.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows["Restored.mkv"].Private.PendingReview);
  }
}

// A drive that is away for a while (and, once back, a protected object not
// yet in its place) must not cost the item its user data or playlist
// entries.
TEST_F(RefreshTest, ADriveBrieflyAbsentKeepsUserDataAndPlaylistEntries) {
  catalogue::Asset a = secureAsset("Shows\\Pilot.mkv", "");
  write(hidden(a), sealed(a.ID));
  write("Shows/Plain.mp4");
  // This first pass creates the rows; the plain file has no asset, so its row ID is the one its
  // user data must hang on.
  ASSERT_FALSE(s->RefreshRoot(ctx, root.ID).err);
  const std::string plainID = rowsByPath()["Shows\\Plain.mp4"].ID;

  for (const std::string& id : {a.ID, plainID}) {
    catalogue::MediaUserRecord u;
    u.ID = id;
    u.Private.Version = 1;
    u.Private.Rating = 5;
    u.Private.LastPlayedUnixMS = 1000;
    ASSERT_THAT(cat().PutMediaUser(ctx, u), base::IsOk());
  }
  catalogue::Playlist p;
  p.ID = catalogue::NewID();
  p.MetadataVersion = 1;
  p.Private.Version = 1;
  p.Private.Name = "Evening";
  // Playlist entries point at a root and relative path, not at an item ID, so they are kept
  // separately from the user records above.
  p.Private.Items = {{catalogue::NewID(), root.ID, "Shows\\Pilot.mkv"}, {catalogue::NewID(), root.ID, "Shows\\Plain.mp4"}};
  ASSERT_THAT(cat().PutPlaylist(ctx, p), base::IsOk());
  auto stillThere = [&](const char* when) {
    EXPECT_EQ(cat().GetMediaUser(ctx, a.ID)->Private.Rating, 5) << when;
    EXPECT_EQ(cat().GetPlaylist(ctx, p.ID)->Private.Items.size(), 2u) << when;
  };

  // The drive goes away.
  const fs::path away = dir.path() / "away";
  // Renaming the folder makes the root unavailable, since the fixture supplies no volume identity.
  // The refresh still succeeds and counts the one asset as missing.
  fs::rename(tree, away);
  RefreshResult r = s->RefreshAll(ctx);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.report.Missing, 1);
  stillThere("drive away");
  EXPECT_EQ(cat().GetMediaUser(ctx, plainID)->Private.Rating, 5);

  // It comes back, but the hidden store is not in place yet.
  fs::rename(away, tree);
  // Now the root is available but the sealed object is not, so the asset's row goes while its
  // rating and playlist entry must stay.
  fs::rename(tree / ".zelvane", dir.path() / "store");
  r = s->RefreshRoot(ctx, root.ID);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(asset(a.ID).State, "missing");
  EXPECT_EQ(rowsByPath().count("Shows\\Pilot.mkv"), 0u);
  stillThere("object away");

  fs::rename(dir.path() / "store", tree / ".zelvane");
  r = s->RefreshRoot(ctx, root.ID);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(asset(a.ID).State, "encrypted");
  // The protected Pilot.mkv and Plain.mp4; the object was found again, so its row is back.
  EXPECT_EQ(r.report.Available, 2);
  stillThere("back");
  EXPECT_EQ(cat().GetMediaUser(ctx, plainID)->Private.Rating, 5);
}

TEST_F(RefreshTest, AnUnreadableSubfolderKeepsItsRows) {
  write("Sub/Deep/a.mp4");
  write("Sub/b.mp4");
  write("top.mp4");
  ASSERT_FALSE(ServiceTestAccess::refreshRoot(*s, true, root).err);
  const auto before = rowsByPath();
  ASSERT_EQ(before.size(), 3u);

  // The two faults cover a folder that cannot be opened and one that opens but fails while being
  // listed.
  for (const char* op : {"opendir", "readdir"}) {
    // Returns EIO for that operation on "Sub" itself and 0, meaning no fault, for other calls.
    scanner::testhooks::SetFault([op](std::string_view o, std::string_view rel) {
      return o == op && rel == "Sub" ? EIO : 0;
    });
    // Removes the file in the first round; in the second it is already gone, and fs::remove then
    // returns false without an error.
    fs::remove(tree / "top.mp4");
    RefreshResult r = ServiceTestAccess::refreshRoot(*s, true, root);
    scanner::testhooks::SetFault(nullptr);
    ASSERT_FALSE(r.err) << r.err.Text();
    // The folder counts once, however many files lie below it, while the two plain files kept from
    // the earlier index still count as unprotected.
    EXPECT_EQ(r.report.Inaccessible, 1) << op;
    EXPECT_EQ(r.report.Unprotected, 2) << op;
    auto rows = rowsByPath();
    ASSERT_EQ(rows.size(), 2u) << op;  // top.mp4 is really gone
    for (const char* kept : {"Sub\\Deep\\a.mp4", "Sub\\b.mp4"}) {
      EXPECT_EQ(rows[kept].ID, before.at(kept).ID) << op;
      EXPECT_EQ(rows[kept].CreatedUnixMS, before.at(kept).CreatedUnixMS) << op;
      // Compares the whole private record, so the review flags set by the first refresh must
      // survive along with the facts.
      EXPECT_EQ(rows[kept].Private, before.at(kept).Private) << op;
    }
  }
  // Readable again: the folder is listed as usual.
  RefreshResult r = ServiceTestAccess::refreshRoot(*s, true, root);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.report.Inaccessible, 0);
  EXPECT_EQ(rowsByPath().size(), 2u);
}

// Refreshes of two roots in turn carry nothing from one to the other: a
// second, smaller root gets only its own rows and assets, and the first
// root's rows come back unchanged, also after the library was locked and
// opened again.
TEST_F(RefreshTest, RootsRefreshedInTurnCarryNothingIntoEachOther) {
  catalogue::Asset a = secureAsset("Films\\A.mkv", "");
  write(hidden(a), sealed(a.ID));
  for (const char* name : {"one.mp4", "two.mp4", "Sub/three.mp4"}) write(name);
  ASSERT_FALSE(ServiceTestAccess::refreshRoot(*s, true, root).err);
  // Four rows: the protected A.mkv and the three plain files. The reviewing pass set their flags,
  // which the later passes with false must leave alone.
  const auto before = rowsByPath();
  ASSERT_EQ(before.size(), 4u);

  const fs::path otherTree = dir.path() / "other";
  fs::create_directories(otherTree);
  std::ofstream(otherTree / "only.mp4") << "plain";
  catalogue::StorageRoot other;
  other.ID = catalogue::NewID();
  other.Path = otherTree.string();
  ASSERT_THAT(cat().AddStorageRoot(ctx, other), base::IsOk());
  RefreshResult r = ServiceTestAccess::refreshRoot(*s, false, *cat().GetStorageRoot(ctx, other.ID));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.report.Available, 1);
  EXPECT_EQ(r.report.Protected, 0);
  auto otherRows = cat().ListIndexedMediaOfRoot(ctx, other.ID);
  ASSERT_THAT(otherRows, base::IsOk());
  ASSERT_EQ(otherRows->size(), 1u);
  EXPECT_EQ((*otherRows)[0].Private.RelativePath, "only.mp4");

  // Pass 0 follows directly on the other root's refresh; pass 1 repeats it after a lock and
  // unlock.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      s->Lock();
      ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
    }
    r = ServiceTestAccess::refreshRoot(*s, false, root);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.report.Available, 4) << pass;
    EXPECT_EQ(r.report.Protected, 1) << pass;
    const auto after = rowsByPath();
    ASSERT_EQ(after.size(), 4u) << pass;
    // With the size already checked as four, finding each earlier path again means the two sets of
    // paths are equal; at() throws if one is absent.
    for (const auto& [path, row] : before) {
      EXPECT_EQ(after.at(path).ID, row.ID) << path;
      EXPECT_EQ(after.at(path).Private, row.Private) << path;
    }
  }
}

TEST_F(RefreshTest, RequestedRefreshesNeedTheFullScopeAndTheStartUpPassDoesNot) {
  write("a.mp4");
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  EXPECT_EQ(s->RefreshAll(ctx).err, ErrFullScopeRequired);
  EXPECT_EQ(s->RefreshRoot(ctx, root.ID).err, ErrFullScopeRequired);
  // The refused calls left the index untouched, although a.mp4 was there to be found.
  EXPECT_TRUE(rowsByPath().empty());
  // This internal entry runs under the same family scope. It lists a.mp4 but does not report it as
  // newly discovered.
  RefreshResult r = ServiceTestAccess::refreshAll(*s, "Startup");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.report.Roots, 1);
  EXPECT_EQ(r.report.Available, 1);
  EXPECT_EQ(r.report.NewlyDiscovered, 0);

  ServiceTestAccess::setScope(*s, std::string(kScopeFull));
  // The full scope is restored first, since otherwise the scope error would come back before the
  // unknown root ID mattered.
  EXPECT_EQ(s->RefreshRoot(ctx, catalogue::NewID()).err, catalogue::ErrNotFound);
  s->Lock();
  EXPECT_EQ(s->RefreshAll(ctx).err, ErrProfileLocked);
}

}  // namespace
}  // namespace zelvane::library
