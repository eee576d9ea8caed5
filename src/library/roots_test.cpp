/*
 * Checks how library folders are compared, described, located after a drive moves, merged, removed
 * and rebound. The first tests call plain helper functions on paths, folder views and capacities.
 * The later ones use a service `s`, a catalogue `cat()` and a temporary directory `dir` from a
 * shared fixture, and reach internal steps through ServiceTestAccess. They start with unlocked()
 * and replace the drive identity lookup with a lambda, so the outcome does not depend on the disks
 * of the machine. State is built up within a test, so the order of its steps matters.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "library/root_paths.h"
#include "library/root_volumes.h"
#include "library/roots_availability.h"
#include "library/roots_refresh.h"
#include "library/task_view.h"
#include "library/test_support.h"
#include "rootid/rootid.h"

namespace zelvane::library {
namespace {

TEST(RootPaths, PathCases) {
  struct eq {
    const char* a;
    const char* b;
    bool equal;
  };
  // Absolute paths compare exactly (case-only differences are different
  // folders on Linux); root-relative paths ignore case and separators.
  for (const eq& c : std::initializer_list<eq>{{"/media/Film", "/media//Film/./", true},
                                               {"/media/Film", "/media/film", false},
                                               {"/media/Film", "Film", false},
                                               {"a/b//./C.MKV", "A\\B\\c.mkv", true},
                                               {"\\a", "a", true}}) {
    EXPECT_EQ(pathsEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
  // A key folds letter case and separators for a root-relative path, while an absolute path loses
  // only doubled and trailing slashes and keeps its capital M.
  EXPECT_EQ(pathKey("Films//./A.MKV"), pathKey("films\\a.mkv"));
  EXPECT_EQ(pathKey("/Media//x/"), "/Media/x");

  struct within {
    const char* parent;
    const char* candidate;
    bool inside;
  };
  // Containment is strict and goes by whole segments: a folder is not inside itself, and
  // "/mediaX/a" is not inside "/media" although the text starts the same. A relative candidate
  // does not fall under an absolute parent.
  for (const within& c : std::initializer_list<within>{{"/media", "/media/Film", true},
                                                       {"/media", "/media", false},
                                                       {"/media", "/mediaX/a", false},
                                                       {"/media", "/Media/Film", false},
                                                       {"/", "/a", true},
                                                       {"/media", "media/Film", false},
                                                       {"Shows", "shows\\A.mkv", true}}) {
    EXPECT_EQ(pathWithin(c.parent, c.candidate), c.inside) << c.parent << " / " << c.candidate;
  }

  struct confined {
    const char* root;
    const char* rel;
    const char* want;  // empty: refused
  };
  // What counts is where the path ends up, not whether it contains "..": "a\..\b" stays inside and
  // gives "/r/b", while "a\..\..\b" climbs out and is refused. A leading slash is taken as
  // relative to the root, so "/x/y" becomes "/r/x/y". Drive letters and an empty path are refused,
  // but "." gives the root itself.
  for (const confined& c : std::initializer_list<confined>{{"/r", "..\\x", ""},
                                                           {"/r", "C:\\x", ""},
                                                           {"/r", "C:x", ""},
                                                           {"/r", "", ""},
                                                           {"/r", "a\\..\\..\\b", ""},
                                                           {"/r", "a\\..\\b", "/r/b"},
                                                           {"/r/", ".", "/r"},
                                                           {"/r", "/x/y", "/r/x/y"},
                                                           {"relative", "x", ""},
                                                           {"", "x", ""}}) {
    auto got = confinedRootPath(c.root, c.rel);
    if (*c.want == '\0') {
      EXPECT_FALSE(got.ok()) << c.root << " + " << c.rel;
    } else {
      // Dereferencing a failed result would be invalid, so a failure here must end the test before
      // the next line.
      ASSERT_TRUE(got.ok()) << c.rel;
      EXPECT_EQ(*got, c.want);
    }
  }
  // The two refusals have their own errors: one for leaving the root, one for a base that is not
  // absolute. A blank folder path counts as not absolute.
  EXPECT_EQ(confinedRootPath("/r", "..").error(), ErrPathOutsideRoot);
  EXPECT_EQ(confinedRootPath("rel", "x").error(), ErrPathNotAbsolute);
  EXPECT_EQ(absoluteFolderPath("  ").error(), ErrPathNotAbsolute);
}

TEST(RootPaths, ProtectedObjects) {
  const std::string name = "00112233445566778899aabbccddeeff.bak";
  catalogue::Asset a;
  a.OpaqueBasename = name;
  a.Private.RelativePath = "A.mkv";
  a.Private.ProtectionMode = "fast";
  // In "fast" mode the protected object lies beside the media file, so "A.mkv" gives the bare name
  // and "Shows\A.mkv" gives "Shows\" plus the name. With an empty mode it goes under ".zelvane"
  // instead, and the media's own folder plays no part.
  EXPECT_EQ(protectedRelativeForAsset(a), name);
  a.Private.RelativePath = "Shows\\A.mkv";
  EXPECT_EQ(protectedRelativeForAsset(a), "Shows\\" + name);
  a.Private.ProtectionMode = "";
  EXPECT_EQ(protectedRelativeForAsset(a), ".zelvane\\" + name);
  // A recorded path wins over one derived from the mode and basename.
  a.Private.ProtectedPath = "elsewhere\\x.bak";
  EXPECT_EQ(protectedRelativeForAsset(a), "elsewhere\\x.bak");

  auto lower = protectedObjectIDForAsset(a);
  ASSERT_TRUE(lower.ok());
  // Upper and lower case hex digits must give the same object ID, yet the ".bak" ending is matched
  // exactly, so ".BAK" is rejected.
  a.OpaqueBasename = "00112233445566778899AABBCCDDEEFF.bak";
  auto upper = protectedObjectIDForAsset(a);
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*lower, *upper);
  a.OpaqueBasename = "00112233445566778899AABBCCDDEEFF.BAK";
  EXPECT_EQ(protectedObjectIDForAsset(a).error(), ErrInvalidOpaqueAssetName);
  // Without a basename, the ID can still be obtained from the recorded protected path.
  a.OpaqueBasename.clear();
  a.Private.ProtectedPath = ".zelvane\\" + name;
  EXPECT_TRUE(protectedObjectIDForAsset(a).ok());
}

TEST(RootPaths, FolderViews) {
  catalogue::StorageRoot r;
  r.ID = "r1";
  r.Path = "/media/Film";
  r.AvailabilityReason = catalogue::kAvailableOriginal;
  // With no OriginalPath stored, the view falls back to the current path, and the folder does not
  // count as relocated.
  FolderView v = folderView(r);
  EXPECT_EQ(v.OriginalPath, "/media/Film");
  EXPECT_FALSE(v.Relocated);
  // A trailing slash is a difference in spelling, not a move.
  r.OriginalPath = "/media/Film/";
  EXPECT_FALSE(folderView(r).Relocated);
  // Letter case names another folder here.
  r.OriginalPath = "/media/film";
  EXPECT_TRUE(folderView(r).Relocated);

  r.Unavailable = true;
  r.AvailabilityReason = catalogue::kDriveMissing;
  catalogue::FolderRecord rec;
  rec.State = std::string(catalogue::kFolderFullyProtected);
  // `none` is in state "protected" but has no method. It stays out of the first record and is
  // added later to change the outcome.
  catalogue::FolderEntry fast, secure, none, failed;
  fast.State = secure.State = none.State = "protected";
  fast.ActualMethod = "fast";
  fast.Kind = "playable_media";
  fast.AssetID = "x";
  secure.ActualMethod = "secure";
  secure.Kind = "subtitle";
  failed.State = "failed";
  // One fast and one secure entry make the method "mixed". They count as one playable and one
  // subtitle, and the failed entry is left as the one readable file.
  rec.Private.Entries = {fast, secure, failed};
  v = folderView(r);
  // applyFolderRecord fills in a view that folderView has already built, so it must come second.
  // The record says fully protected, but the unavailable root still decides the status and
  // lifecycle state.
  applyFolderRecord(v, rec);
  EXPECT_EQ(v.Status, "unavailable");
  EXPECT_FALSE(v.DriveAvailable);
  EXPECT_FALSE(v.FolderAvailable);
  EXPECT_EQ(v.LifecycleState, "Unavailable");
  EXPECT_EQ(v.ProtectionMethod, "mixed");
  EXPECT_EQ(v.ProtectedPlayable, 1);
  EXPECT_EQ(v.ProtectedSubtitles, 1);
  EXPECT_EQ(v.ReadableRemaining, 1);
  EXPECT_TRUE(v.RestoreAvailable);
  // One protected entry without a method is enough to turn "mixed" into "unknown", since the
  // method can no longer be stated for the whole folder.
  rec.Private.Entries.push_back(none);
  applyFolderRecord(v, rec);
  EXPECT_EQ(v.ProtectionMethod, "unknown");

  // A missing folder implies that its drive is present, unlike kDriveMissing above.
  r.AvailabilityReason = catalogue::kFolderMissing;
  v = folderView(r);
  EXPECT_TRUE(v.DriveAvailable);
  // ordered_json keeps insertion order, so begin() shows which key was written first; plain json
  // would sort the keys. Fields without a value are left out rather than written as empty strings.
  nlohmann::ordered_json j = v;
  EXPECT_FALSE(j.contains("protectionMethod"));
  EXPECT_FALSE(j.contains("volumeId"));
  EXPECT_EQ(j.begin().key(), "id");
}

TEST(RootVolumes, CapacityTolerance) {
  constexpr std::uint64_t GB = 1000ull * 1000 * 1000;
  constexpr std::uint64_t MiB = 1024ull * 1024;
  // One percent of 1000 GB is 10 GB, so 990 GB agrees and 989 GB does not.
  EXPECT_TRUE(capacitiesAgree(1000 * GB, 990 * GB));
  EXPECT_FALSE(capacitiesAgree(1000 * GB, 989 * GB));
  EXPECT_TRUE(capacitiesAgree(100 * GB, 99 * GB));
  // One percent of 4 GB would be 40 MB, yet a gap of 64 MiB (about 67 MB) still agrees. Small
  // drives therefore get a fixed allowance, which ends before 65 MiB.
  EXPECT_TRUE(capacitiesAgree(4 * GB, 4 * GB - 64 * MiB));
  EXPECT_FALSE(capacitiesAgree(4 * GB, 4 * GB - 65 * MiB));
  // Two unknown sizes must not pass as a match.
  EXPECT_FALSE(capacitiesAgree(0, 0));
  // Blank input gives a fixed word instead of a hash-like value. Otherwise the fingerprint has 16
  // characters and ignores letter case and surrounding spaces.
  EXPECT_EQ(identityFingerprint(" ", ""), "unavailable");
  EXPECT_EQ(identityFingerprint("ABC", "x").size(), 16u);
  EXPECT_EQ(identityFingerprint("ABC", "x"), identityFingerprint("abc ", "X"));
}

// Adds real folders under the temporary directory and made-up drive identities to the service
// fixture.
class RootsTest : public ServiceFixture {
protected:
  // Creates missing parents too and accepts a folder that already exists, so nested folders can be
  // requested in any order.
  std::string folder(const std::string& rel) {
    auto p = dir.path() / rel;
    std::filesystem::create_directories(p);
    return p.string();
  }
  // The id goes into both the volume ID and the serial, so drives with different ids differ in
  // both, while label and capacity can be kept alike. VolumeRelative stays empty.
  static rootid::Identity drive(const std::string& id, std::uint64_t capacity, const std::string& label = "Films") {
    rootid::Identity i;
    i.VolumeID = "linux-uuid:" + id;
    i.VolumeSerialID = "linux:" + id + ":ext4";
    i.VolumeLabel = label;
    i.VolumeCapacity = capacity;
    i.DriveKind = "removable";
    return i;
  }
};

TEST_F(RootsTest, DriveFoundAgainAfterItMovedBetweenMountTables) {
  unlocked();
  // Both mount points get a Media folder, so the existence of the folder cannot settle which one
  // is right; the drive identity has to.
  const std::string first = folder("mnt1"), second = folder("mnt2");
  folder("mnt1/Media");
  folder("mnt2/Media");
  const rootid::Identity usb = drive("aaaa", 500'000'000'000);
  catalogue::StorageRoot root;
  root.ID = "0123456789abcdef0123456789abcdef";
  root.Path = first + "/Media";
  root.OriginalPath = root.Path;
  applyIdentity(root, usb);
  // The made-up identity has no folder position, so it is set by hand. The path expected after the
  // move is the new mount point plus this value.
  root.VolumeRelative = "Media";
  root.Active = true;
  root.AvailabilityReason = catalogue::kAvailableOriginal;

  // Its own path now shows the system disk: the drive is elsewhere.
  ServiceTestAccess::setRootIdentity(*s, [&](const std::string&) {
    return base::Result<rootid::Identity>(drive("system", 100'000'000'000, "root"));
  });
  // The old mount point now holds another drive, and the USB drive is listed under mnt2.
  std::vector<rootid::Volume> moved{{first, drive("other", 80'000'000'000, "Backup")}, {second, usb}};
  auto [probed, available] = ServiceTestAccess::probeStorageRoot(*s, moved, root);
  ASSERT_TRUE(available);
  EXPECT_EQ(probed.Path, second + "/Media");
  EXPECT_EQ(probed.AvailabilityReason, catalogue::kAvailableRelocated);
  // The original path must survive the move, because the next probe needs it to recognise the
  // return.
  EXPECT_EQ(probed.OriginalPath, first + "/Media");

  // Back at its first mount point: original again.
  std::vector<rootid::Volume> back{{first, usb}};
  // This starts from the relocated record, not from `root`, so it proves the way back. The
  // identity lookup still reports the system disk, which leaves the volume list to supply the
  // match.
  auto [again, ok] = ServiceTestAccess::probeStorageRoot(*s, back, probed);
  ASSERT_TRUE(ok);
  EXPECT_EQ(again.Path, first + "/Media");
  EXPECT_EQ(again.AvailabilityReason, catalogue::kAvailableOriginal);

  // A replacement with the same label but another capacity is no match; one
  // with the same capacity asks the user to rebind.
  ServiceTestAccess::setRootIdentity(
      *s, [](const std::string&) { return base::Result<rootid::Identity>(base::NewError("no identity")); });
  std::vector<rootid::Volume> replaced{{second, drive("bbbb", 250'000'000'000)}};
  auto [gone, none] = ServiceTestAccess::probeStorageRoot(*s, replaced, root);
  EXPECT_FALSE(none);
  EXPECT_EQ(gone.AvailabilityReason, catalogue::kDriveMissing);
  EXPECT_TRUE(gone.Unavailable);
  // 499 GB against 500 GB is within one percent, and the label is the same, but the volume ID
  // differs. That is enough for suspicion and not for a match, so the root stays unavailable.
  std::vector<rootid::Volume> lookalike{{second, drive("bbbb", 499'000'000'000)}};
  auto [suspect, no] = ServiceTestAccess::probeStorageRoot(*s, lookalike, root);
  EXPECT_FALSE(no);
  EXPECT_EQ(suspect.AvailabilityReason, catalogue::kIdentityReconciliationRequired);
}

TEST_F(RootsTest, MarkUnavailableNeverStoresAnAvailableReason) {
  unlocked();
  ServiceTestAccess::setRootIdentity(
      *s, [](const std::string&) { return base::Result<rootid::Identity>(base::NewError("no identity")); });
  auto root = ServiceTestAccess::ensureStorageRoot(*s, folder("plain"), false);
  ASSERT_TRUE(root.ok()) << root.error().Text();
  // The folder still exists on disk, so the reason stored must be a missing one even though a look
  // at the path would find it.
  RefreshResult r = ServiceTestAccess::markRootUnavailable(*s, *root);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.report.Missing, 1);
  auto stored = cat().GetStorageRoot(ctx, root->ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->Unavailable);
  EXPECT_EQ(stored->AvailabilityReason, catalogue::kDriveMissing);
}

TEST_F(RootsTest, NestedRootsPromotedWithBothScopesUserDataRekeyed) {
  unlocked();
  ServiceTestAccess::setRootIdentity(
      *s, [](const std::string&) { return base::Result<rootid::Identity>(base::NewError("no identity")); });
  const std::string parent = folder("lib"), a = folder("lib/A"), b = folder("lib/B");
  auto rootA = ServiceTestAccess::ensureStorageRoot(*s, a, true);
  ASSERT_TRUE(rootA.ok()) << rootA.error().Text();
  auto rootB = ServiceTestAccess::ensureStorageRoot(*s, b, true);
  ASSERT_TRUE(rootB.ok());
  // Just one child is restricted. The merged root must end up restricted whichever child survives,
  // or the promotion would drop the restriction.
  rootB->Restricted = true;
  ASSERT_TRUE(cat().UpdateStorageRoot(ctx, *rootB).ok());

  catalogue::IndexedMedia row;
  row.StorageRootID = rootB->ID;
  row.MetadataVersion = 1;
  row.Private.Version = 1;
  row.Private.Kind = "unprotected";
  row.Private.RelativePath = "v.mp4";
  row.Private.OriginalName = "v.mp4";
  row.Private.Size = 10;
  ASSERT_TRUE(cat().ReplaceMediaIndexForRoot(ctx, row.StorageRootID, {row}).ok());
  // The media ID depends on the root and the relative path. Promotion changes the path from
  // "v.mp4" to "B\v.mp4", so user data stored under this ID has to move to a new one.
  const std::string oldID = *cat().MediaIdentity(rootB->ID, "v.mp4");
  catalogue::MediaUserRecord full;
  full.ID = oldID;
  full.Private.Version = 1;
  full.Private.Rating = 4;
  ASSERT_TRUE(cat().PutMediaUser(ctx, full).ok());
  catalogue::MediaUserRecord fam = full;
  // Ratings of 4 and 2 differ on purpose: a mix-up between the full and family records would show
  // after the move.
  fam.Private.Rating = 2;
  ASSERT_TRUE(cat().PutFamilyMediaUser(ctx, fam).ok());
  ASSERT_TRUE(cat().SetFamilyVisible(ctx, oldID, true).ok());

  // Saved work on a child blocks the promotion; the caller's own task and a
  // finished one do not.
  auto task = s->CreateQueuedRestoreTask(ctx, parent);
  ASSERT_TRUE(task.ok()) << task.error().Text();
  EXPECT_EQ(ServiceTestAccess::ensureStorageRoot(*s, parent, true).error(), ErrPromotionBlocked);

  auto promoted = ServiceTestAccess::ensureStorageRoot(*s, parent, true, task->ID);
  ASSERT_TRUE(promoted.ok()) << promoted.error().Text();
  // The older child keeps its ID. Both may be created within the same millisecond, so the lower ID
  // breaks the tie, and the test works out the survivor by the same rule.
  const auto& first = rootA->CreatedUnixMS != rootB->CreatedUnixMS ? (rootA->CreatedUnixMS < rootB->CreatedUnixMS ? *rootA : *rootB)
                                                                   : (rootA->ID < rootB->ID ? *rootA : *rootB);
  EXPECT_EQ(promoted->ID, first.ID);
  EXPECT_EQ(promoted->Path, parent);
  EXPECT_EQ(promoted->OriginalPath, parent);  // not "relocated" for good
  EXPECT_TRUE(promoted->Restricted);
  EXPECT_FALSE(folderView(*promoted).Relocated);

  auto active = cat().ListActiveStorageRoots(ctx);
  ASSERT_TRUE(active.ok());
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].ID, first.ID);

  // The new ID is looked up with the path as seen from the parent, joined by a backslash as in the
  // index.
  const std::string newID = *cat().MediaIdentity(first.ID, "B\\v.mp4");
  auto movedFull = cat().GetMediaUser(ctx, newID);
  ASSERT_TRUE(movedFull.ok()) << movedFull.error().Text();
  EXPECT_EQ(movedFull->Private.Rating, 4);
  auto movedFamily = cat().GetFamilyMediaUser(ctx, newID);
  ASSERT_TRUE(movedFamily.ok()) << movedFamily.error().Text();
  EXPECT_EQ(movedFamily->Private.Rating, 2);
  EXPECT_TRUE(*cat().FamilyVisible(ctx, newID));
  // The records are moved, not copied, so nothing may remain under the old ID.
  EXPECT_FALSE(cat().GetMediaUser(ctx, oldID).ok());
  EXPECT_FALSE(cat().GetFamilyMediaUser(ctx, oldID).ok());

  // Adding a folder inside the parent now returns the parent unchanged.
  auto inside = ServiceTestAccess::ensureStorageRoot(*s, a, true);
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(inside->ID, first.ID);
}

TEST_F(RootsTest, RemoveFolderAndClearIndex) {
  unlocked();
  ServiceTestAccess::setRootIdentity(
      *s, [](const std::string&) { return base::Result<rootid::Identity>(base::NewError("no identity")); });
  EXPECT_EQ(s->AddMonitoredFolder(ctx, "relative/folder").error(), ErrPathNotAbsolute);
  EXPECT_EQ(s->AddMonitoredFolder(ctx, "").error(), ErrPathNotAbsolute);
  const std::string file = dir.file("a-file");
  // The temporary stream closes at the end of this statement, so the file exists before the next
  // call looks at it.
  std::ofstream(file) << "x";
  EXPECT_EQ(s->AddMonitoredFolder(ctx, file).error(), ErrRootNotFolder);

  const std::string one = folder("one"), two = folder("two");
  auto r1 = ServiceTestAccess::ensureStorageRoot(*s, one, true);
  auto r2 = ServiceTestAccess::ensureStorageRoot(*s, two, true);
  ASSERT_TRUE(r1.ok() && r2.ok());
  // Both roots hold the same relative path, so the root ID is what tells the rows apart when one
  // folder is removed.
  for (const auto* r : {&*r1, &*r2}) {
    catalogue::IndexedMedia row;
    row.StorageRootID = r->ID;
    row.MetadataVersion = 1;
    row.MetadataVersion = 1;
  row.Private.Version = 1;
    row.Private.Kind = "unprotected";
    row.Private.RelativePath = "m.mkv";
    row.Private.OriginalName = "m.mkv";
    row.Private.Size = 1;
    ASSERT_TRUE(cat().ReplaceMediaIndexForRoot(ctx, row.StorageRootID, {row}).ok());
  }

  // The arguments are otherwise valid, so the scope is what causes these refusals. It must be set
  // back to full before the steps below can work.
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  EXPECT_EQ(s->RemoveMonitoredFolder(ctx, r1->ID).error(), ErrFullScopeRequired);
  EXPECT_EQ(s->ClearMediaLibrary(ctx).error(), ErrFullScopeRequired);
  EXPECT_EQ(s->AddMonitoredFolder(ctx, one).error(), ErrFullScopeRequired);
  EXPECT_EQ(s->RebindStorageRootIdentity(ctx, r1->ID, one).error(), ErrFullScopeRequired);
  ServiceTestAccess::setScope(*s, std::string(kScopeFull));

  ASSERT_TRUE(s->RemoveMonitoredFolder(ctx, r1->ID).ok());
  auto gone = cat().GetStorageRoot(ctx, r1->ID);
  ASSERT_TRUE(gone.ok());
  // Removal deactivates the record and keeps it, which lets a later add return the same ID. Its
  // index rows and its folder view disappear, while those of the other root stay.
  EXPECT_FALSE(gone->Active);
  auto rows = cat().ListIndexedMedia(ctx);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].StorageRootID, r2->ID);
  auto views = s->ListFolderViews(ctx);
  ASSERT_TRUE(views.ok());
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0].ID, r2->ID);

  // Adding the removed folder again brings back the same record.
  auto again = ServiceTestAccess::ensureStorageRoot(*s, one, true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID, r1->ID);
  EXPECT_TRUE(again->Active);

  ASSERT_TRUE(s->ClearMediaLibrary(ctx).ok());
  EXPECT_TRUE(cat().ListIndexedMedia(ctx)->empty());
  // Clearing empties the media index but leaves both root records in place.
  EXPECT_EQ(cat().ListStorageRoots(ctx)->size(), 2u);
}

TEST_F(RootsTest, RebindNeedsAStableIdentity) {
  unlocked();
  ServiceTestAccess::setRootIdentity(
      *s, [](const std::string&) { return base::Result<rootid::Identity>(base::NewError("no identity")); });
  auto root = ServiceTestAccess::ensureStorageRoot(*s, folder("old"), false);
  ASSERT_TRUE(root.ok());
  const std::string target = folder("new");
  // The target is a real folder, so the missing identity is the reason for this refusal.
  EXPECT_EQ(s->RebindStorageRootIdentity(ctx, root->ID, target).error(), ErrRebindNoStableIdentity);
  // The lookup still fails here, yet the error concerns the folder: that check comes before the
  // identity is considered.
  EXPECT_EQ(s->RebindStorageRootIdentity(ctx, root->ID, dir.file("missing")).error(), ErrRebindNotFolder);
  // With an identity available, the same call on the same target now succeeds.
  ServiceTestAccess::setRootIdentity(
      *s, [](const std::string&) { return base::Result<rootid::Identity>(drive("cccc", 1'000'000'000)); });
  auto view = s->RebindStorageRootIdentity(ctx, root->ID, target);
  ASSERT_TRUE(view.ok()) << view.error().Text();
  EXPECT_EQ(view->CurrentPath, target);
  EXPECT_EQ(view->Status, "available_relocated");
}

}  // namespace
}  // namespace zelvane::library

namespace zelvane::library {
namespace {

class RootCaseTest : public ServiceFixture {};

// Two folders of one volume whose names differ only in letter case are two
// folders on Linux, so they stay two roots.
TEST_F(RootCaseTest, CaseOnlyTwinFoldersOfOneVolumeAreTwoRoots) {
  unlocked();
  // These are just path strings until the folders are created below. The test needs a file system
  // that tells letter case apart, or both names would lead to one folder.
  const std::string upper = dir.file("vol/Media"), lower = dir.file("vol/media");
  std::filesystem::create_directories(upper);
  std::filesystem::create_directories(lower);
  ServiceTestAccess::setRootIdentity(*s, [](const std::string& path) {
    rootid::Identity i;
    i.VolumeID = "linux-uuid:1111";
    i.VolumeSerialID = "linux:1111:ext4";
    i.VolumeLabel = "Data";
    i.VolumeCapacity = 1'000'000'000;
    i.DriveKind = "fixed";
    // The last path segment becomes the position on the volume, "Media" or "media". Everything
    // else is identical, so letter case is the sole difference between the two identities.
    i.VolumeRelative = path.substr(path.rfind('/') + 1);
    return base::Result<rootid::Identity>(i);
  });
  auto a = ServiceTestAccess::ensureStorageRoot(*s, upper, true);
  auto b = ServiceTestAccess::ensureStorageRoot(*s, lower, true);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->ID, b->ID);
  // Read back from the catalogue, because adding the second folder must not have rewritten the
  // path of the first.
  EXPECT_EQ(cat().GetStorageRoot(ctx, a->ID)->Path, upper);
}

}  // namespace
}  // namespace zelvane::library
