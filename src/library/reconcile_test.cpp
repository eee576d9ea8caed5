#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/folder_manifests.h"
#include "catalogue/ids.h"
#include "library/reconcile.h"
#include "library/root_paths.h"
#include "library/roots_refresh.h"
#include "library/test_support.h"
#include "rootid/rootid.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

// Volumes the tests mount by hand: mount point to volume id. A path below
// no mount reads as another volume.
struct fixtureMounts {
  std::map<std::string, std::string> volumeOf;
  // Called once per identity read (the probe's first look at a root).
  std::function<void()> duringProbe;

  void install(Service& s) {
    ServiceTestAccess::setRootIdentity(s, [this](const std::string& path) -> base::Result<rootid::Identity> {
      if (duringProbe) {
        auto once = std::move(duringProbe);
        duringProbe = nullptr;
        once();
      }
      for (const auto& [mount, volume] : volumeOf) {
        if (path == mount || path.starts_with(mount + "/")) {
          rootid::Identity id;
          id.VolumeID = volume;
          id.MountPoint = mount;
          id.VolumeRelative = path == mount ? "." : path.substr(mount.size() + 1);
          return id;
        }
      }
      rootid::Identity other;
      other.VolumeID = "vol-other";
      other.VolumeRelative = ".";
      return other;
    });
    ServiceTestAccess::setMountedVolumes(s, [this]() -> base::Result<std::vector<rootid::Volume>> {
      std::vector<rootid::Volume> out;
      for (const auto& [mount, volume] : volumeOf) {
        rootid::Volume v;
        v.MountPoint = mount;
        v.Identity.VolumeID = volume;
        out.push_back(v);
      }
      return out;
    });
  }
};

class ReconcileTest : public ServiceFixture {
protected:
  const base::Clock* clockForService() override { return &clock; }
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    rootPath = dir.file("root");
    rootID = addRoot(rootPath);
  }
  std::string addRoot(const std::string& path, const std::string& volume = "", const std::string& rel = "") {
    fs::create_directories(path);
    catalogue::StorageRoot root;
    root.ID = catalogue::NewID();
    root.Path = path;
    root.Active = true;
    root.VolumeID = volume;
    root.VolumeRelative = rel;
    EXPECT_THAT(cat().AddStorageRoot(ctx, root), base::IsOk());
    return root.ID;
  }
  std::string at(const std::string& rel) const { return rootPath + "/" + rel; }
  LocationReconciliationReport reconcile(const std::string& id = "") {
    ReconciliationOutcome out = s->ReconcileStorageRoot(ctx, id.empty() ? rootID : id);
    EXPECT_THAT(out.err, base::IsOk()) << out.err.Text();
    return out.report;
  }
  // Index rows by relative path ("\" between elements).
  std::map<std::string, catalogue::IndexedMedia> rows() {
    auto listed = cat().ListIndexedMedia(ctx);
    EXPECT_THAT(listed, base::IsOk());
    std::map<std::string, catalogue::IndexedMedia> out;
    if (listed.ok()) {
      for (auto& r : *listed) out[r.Private.RelativePath] = r;
    }
    return out;
  }
  std::map<std::string, PendingMediaView> pending() {
    auto listed = s->ListPendingMedia(ctx);
    EXPECT_THAT(listed, base::IsOk());
    std::map<std::string, PendingMediaView> out;
    if (listed.ok()) {
      for (const auto& v : *listed) out[v.RelativePath] = v;
    }
    return out;
  }
  void setModified(const std::string& path, std::int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  catalogue::StorageRoot root(const std::string& id) {
    auto got = cat().GetStorageRoot(ctx, id);
    EXPECT_THAT(got, base::IsOk());
    return got.ok() ? *got : catalogue::StorageRoot{};
  }

  base::FakeClock clock;
  std::string rootPath, rootID;
};

// A new file waits for review; dismissed, it leaves the list until it
// changes on disk; gone, its row stays unavailable and unlisted until the
// file is back.
TEST_F(ReconcileTest, ANewFileIsPendingUntilDismissedAndPendingAgainWhenItChanges) {
  writeBytes(at("films/new.mkv"), 1000, 1);
  writeBytes(at("films/kept.mkv"), 1000, 2);
  writeBytes(at("notes.unknownext"), 10, 3);
  LocationReconciliationReport first = reconcile();
  EXPECT_EQ(first, (LocationReconciliationReport{rootID, rootPath, rootPath, "available_original", 0, 0, 2, 2}));
  EXPECT_EQ(nlohmann::ordered_json(first).dump(),
            R"({"rootId":")" + rootID + R"(","originalPath":")" + rootPath + R"(","currentPath":")" + rootPath +
                R"(","availability":"available_original","availableFiles":0,"missingFiles":0,"pendingReview":2,)"
                R"("newlyDiscovered":2})");
  auto listed = pending();
  ASSERT_EQ(listed.size(), 2u);
  const PendingMediaView view = listed["films\\new.mkv"];
  EXPECT_EQ(view.Name, "new.mkv");
  EXPECT_EQ(view.RootID, rootID);
  EXPECT_EQ(view.FolderPath, rootPath);
  EXPECT_EQ(view.AvailabilityReason, "available_original");
  EXPECT_EQ(view.DetectedUnixMS, clock.NowUnixMilli());
  EXPECT_FALSE(view.ModeKnown);
  EXPECT_EQ(nlohmann::ordered_json(view).dump(),
            R"({"id":")" + view.ID + R"(","name":"new.mkv","rootId":")" + rootID +
                R"(","relativePath":"films\\new.mkv","folderPath":")" + rootPath +
                R"(","modeKnown":false,"detectedUnixMs":)" + std::to_string(view.DetectedUnixMS) +
                R"(,"availabilityReason":"available_original"})");

  // Known now: nothing is added twice.
  EXPECT_EQ(reconcile(), (LocationReconciliationReport{rootID, rootPath, rootPath, "available_original", 2, 0, 2, 0}));

  ASSERT_THAT(s->DismissPendingMedia(ctx, view.ID), base::IsOk());
  EXPECT_FALSE(pending().contains("films\\new.mkv"));
  EXPECT_THAT(s->DismissPendingMedia(ctx, view.ID), base::ErrorIs(catalogue::ErrInvalidRecord));
  EXPECT_THAT(s->DismissPendingMedia(ctx, std::string(32, 'a')), base::ErrorIs(catalogue::ErrNotFound));
  EXPECT_TRUE(rows()["films\\new.mkv"].Private.ReviewDismissed);

  // Both change on disk: the dismissed one asks again with a new time, the
  // one still pending keeps its time and only takes the new snapshot.
  clock.Advance(std::chrono::seconds(5));
  setModified(at("films/new.mkv"), 1000000);
  writeBytes(at("films/kept.mkv"), 1200, 2);
  EXPECT_EQ(reconcile().PendingReview, 2);
  listed = pending();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed["films\\new.mkv"].DetectedUnixMS, view.DetectedUnixMS + 5000);
  EXPECT_EQ(listed["films\\kept.mkv"].DetectedUnixMS, view.DetectedUnixMS);
  auto now = rows();
  EXPECT_FALSE(now["films\\new.mkv"].Private.ReviewDismissed);
  EXPECT_EQ(now["films\\new.mkv"].Private.ModifiedUnixNano, std::int64_t{1000000} * 1000000000);
  EXPECT_EQ(now["films\\kept.mkv"].Private.Size, 1200u);
  EXPECT_EQ(now["films\\new.mkv"].ID, view.ID);

  // Gone: the row stays, unavailable, and is not listed; back, it is.
  fs::rename(at("films/new.mkv"), at("new.mkv.away"));
  LocationReconciliationReport gone = reconcile();
  EXPECT_EQ(gone.MissingFiles, 1);
  EXPECT_EQ(gone.AvailableFiles, 1);
  EXPECT_EQ(rows()["films\\new.mkv"].Private.AvailabilityReason, "file_missing");
  EXPECT_TRUE(rows()["films\\new.mkv"].Private.Unavailable);
  EXPECT_FALSE(pending().contains("films\\new.mkv"));
  fs::rename(at("new.mkv.away"), at("films/new.mkv"));
  reconcile();
  EXPECT_TRUE(pending().contains("films\\new.mkv"));
}

// Present means a regular file reached inside the root without a link:
// anything else at a known path counts as missing, and is not added again.
TEST_F(ReconcileTest, OnlyARegularFileInsideTheRootIsPresent) {
  const std::vector<std::string> names = {"link.mkv", "fifo.mkv", "folder.mkv", "through\\file.mkv"};
  for (const std::string& n : names) writeBytes(at(n == "through\\file.mkv" ? "through/file.mkv" : n), 100, 4);
  ASSERT_EQ(reconcile().NewlyDiscovered, 4);
  writeBytes(dir.file("outside/file.mkv"), 100, 5);
  fs::remove(at("link.mkv"));
  fs::create_symlink(dir.file("outside/file.mkv"), at("link.mkv"));
  fs::remove(at("fifo.mkv"));
  ASSERT_EQ(::mkfifo(at("fifo.mkv").c_str(), 0600), 0);
  fs::remove(at("folder.mkv"));
  fs::create_directory(at("folder.mkv"));
  fs::remove_all(at("through"));
  fs::create_directory_symlink(dir.file("outside"), at("through"));

  LocationReconciliationReport r = reconcile();
  EXPECT_EQ(r.MissingFiles, 4);
  EXPECT_EQ(r.AvailableFiles, 0);
  EXPECT_EQ(r.NewlyDiscovered, 0);
  auto now = rows();
  EXPECT_EQ(now.size(), 4u);
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(now[n].Private.AvailabilityReason, "file_missing");
  }
}

// A protected row whose item left the library is dropped; the plain file
// at its path comes back as new only where no exclusion names it (a restore
// not yet finalised). A current item is present through its object.
TEST_F(ReconcileTest, StaleProtectionClaimsExclusionsAndCurrentObjects) {
  struct row {
    std::string name, state, exclusion;
    bool plainFile, object;
    // What the pass leaves: "" no row, else the row's kind and reason.
    std::string kind, reason;
    bool pendingReview;
  };
  const std::vector<row> table = {
      {"unlisted.mkv", "hidden", "secure_unlist", true, false, "", "", false},
      {"restored.mkv", "restored", "completed_restore", true, false, "", "", false},
      {"unfinished.mkv", "restored", "", true, false, "unprotected", "available_original", true},
      {"current.mkv", "encrypted", "", false, true, "protected", "available_original", false},
      {"lost.mkv", "encrypted", "", false, false, "protected", "file_missing", false},
  };
  std::vector<catalogue::IndexedMedia> index;
  for (const row& r : table) {
    catalogue::Asset a;
    a.ID = catalogue::NewID();
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = r.state;
    a.StorageRootID = rootID;
    a.OpaqueBasename = a.ID + ".bak";
    a.Private.Version = 1;
    a.Private.OriginalName = r.name;
    a.Private.RelativePath = r.name;
    ASSERT_THAT(cat().PutAsset(ctx, a), base::IsOk());
    catalogue::IndexedMedia m = indexedProtected(a);
    index.push_back(m);
    if (!r.exclusion.empty()) {
      catalogue::MediaTombstone t;
      t.ID = catalogue::NewID();
      t.Private.Version = 1;
      t.Private.AssetID = a.ID;
      t.Private.StorageRootID = rootID;
      t.Private.MediaIdentity = *cat().MediaIdentity(rootID, r.name);
      t.Private.Reason = r.exclusion;
      t.Private.OriginalName = r.name;
      ASSERT_THAT(cat().PutMediaTombstone(ctx, t), base::IsOk());
    }
    if (r.plainFile) writeBytes(at(r.name), 500, 6);
    if (r.object) writeBytes(at(".zelvane/" + a.OpaqueBasename), 700, 7);
  }
  ASSERT_THAT(cat().ReplaceMediaIndexForRoot(ctx, rootID, index), base::IsOk());

  LocationReconciliationReport report = reconcile();
  EXPECT_EQ(report.AvailableFiles, 1);
  EXPECT_EQ(report.MissingFiles, 1);
  EXPECT_EQ(report.NewlyDiscovered, 1);
  auto now = rows();
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    auto found = now.find(r.name);
    ASSERT_EQ(found != now.end(), !r.kind.empty());
    if (r.kind.empty()) continue;
    EXPECT_EQ(found->second.Private.Kind, r.kind);
    EXPECT_EQ(found->second.Private.AvailabilityReason, r.reason);
    EXPECT_EQ(found->second.Private.PendingReview, r.pendingReview);
  }
  // The object's path is known: it is never offered as a new file.
  EXPECT_EQ(now.size(), 3u);
}

// The monitor's probe: a root that stays put keeps its rows untouched, a
// root whose drive moved to another mount is followed and rescanned there,
// one that went is marked once with its rows, and a root removed or moved
// while it was probed is left as it is now.
TEST_F(ReconcileTest, TheProbeFollowsMovedRootsAndWritesOnlyWhatChanged) {
  fixtureMounts mounts;
  mounts.install(*s);
  const std::string mountA = dir.file("mnt-a"), mountB = dir.file("mnt-b");
  fs::create_directories(mountB);
  mounts.volumeOf = {{mountA, "vol-1"}};
  const std::string movedID = addRoot(mountA + "/library", "vol-1", "library");
  writeBytes(mountA + "/library/old.mkv", 800, 8);
  writeBytes(at("here.mkv"), 800, 9);

  // The first probe: both available where they were stored; nothing to
  // rescan there.
  auto first = s->ProbeStorageLocations(ctx);
  ASSERT_THAT(first, base::IsOk());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_TRUE(pending().empty());
  reconcile(movedID);
  reconcile();
  ASSERT_EQ(pending().size(), 2u);
  // A row the probe would correct if it rescanned a root that stayed.
  fs::remove(at("here.mkv"));
  ASSERT_THAT(s->ProbeStorageLocations(ctx), base::IsOk());
  EXPECT_FALSE(rows()["here.mkv"].Private.Unavailable);

  // The drive now mounts elsewhere; the old mount point is empty.
  fs::create_directories(mountA);
  fs::rename(mountA + "/library", mountB + "/library");
  writeBytes(mountB + "/library/arrived.mkv", 800, 10);
  mounts.volumeOf = {{mountB, "vol-1"}};
  auto second = s->ProbeStorageLocations(ctx);
  ASSERT_THAT(second, base::IsOk());
  ASSERT_EQ(second->size(), 2u);
  catalogue::StorageRoot stored = root(movedID);
  EXPECT_EQ(stored.Path, mountB + "/library");
  EXPECT_EQ(stored.OriginalPath, mountA + "/library");
  EXPECT_EQ(stored.AvailabilityReason, "available_relocated");
  auto listed = pending();
  EXPECT_TRUE(listed.contains("arrived.mkv"));
  EXPECT_EQ(listed["old.mkv"].FolderPath, mountB + "/library");
  EXPECT_EQ(listed["old.mkv"].AvailabilityReason, "available_relocated");

  // Unplugged: the root and its rows are marked; a later probe that finds
  // the same writes nothing (a row set available by hand stays so).
  mounts.volumeOf.clear();
  fs::rename(mountB, dir.file("unplugged"));
  auto away = s->ProbeStorageLocations(ctx);
  ASSERT_THAT(away, base::IsOk());
  stored = root(movedID);
  EXPECT_TRUE(stored.Unavailable);
  EXPECT_EQ(stored.AvailabilityReason, "drive_missing");
  EXPECT_EQ(rows()["old.mkv"].Private.AvailabilityReason, "drive_missing");
  EXPECT_FALSE(pending().contains("old.mkv"));
  ASSERT_THAT(cat().SetIndexedMediaAvailability(ctx, rows()["old.mkv"].ID, false, "marker"), base::IsOk());
  ASSERT_THAT(s->ProbeStorageLocations(ctx), base::IsOk());
  EXPECT_EQ(rows()["old.mkv"].Private.AvailabilityReason, "marker");
  // The watcher's reconciliation marks it whatever was stored: its paths,
  // the reason, no counts.
  ReconciliationOutcome missing = s->ReconcileStorageRoot(ctx, movedID);
  EXPECT_THAT(missing.err, base::IsOk());
  EXPECT_EQ(missing.report, (LocationReconciliationReport{movedID, mountA + "/library", mountB + "/library",
                                                          "drive_missing", 0, 0, 0, 0}));
  EXPECT_EQ(rows()["old.mkv"].Private.AvailabilityReason, "drive_missing");

  // Back: removed from the library while the probe looked, it stays
  // removed and drops out of the answer.
  fs::rename(dir.file("unplugged"), mountB);
  mounts.volumeOf = {{mountB, "vol-1"}};
  mounts.duringProbe = [&] { ASSERT_THAT(cat().DeactivateStorageRoot(ctx, movedID), base::IsOk()); };
  auto removed = s->ProbeStorageLocations(ctx);
  ASSERT_THAT(removed, base::IsOk());
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ((*removed)[0].ID, rootID);
  EXPECT_FALSE(root(movedID).Active);
  EXPECT_TRUE(root(movedID).Unavailable);

  // Rebound elsewhere while a watcher's probe looked: what the probe saw
  // is not written, and the report is the root as it stands.
  catalogue::StorageRoot rebound = root(rootID);
  rebound.Path = dir.file("elsewhere");
  fs::create_directories(rebound.Path);
  mounts.duringProbe = [&] { ASSERT_THAT(cat().UpdateStorageRoot(ctx, rebound), base::IsOk()); };
  ReconciliationOutcome raced = s->ReconcileStorageRoot(ctx, rootID);
  EXPECT_THAT(raced.err, base::IsOk());
  EXPECT_EQ(raced.report.CurrentPath, rebound.Path);
  EXPECT_EQ(raced.report.AvailableFiles + raced.report.MissingFiles, 0);
  EXPECT_EQ(root(rootID), rebound);
  EXPECT_FALSE(rows()["here.mkv"].Private.Unavailable);

  EXPECT_THAT(s->ReconcileStorageRoot(ctx, std::string(32, 'c')).err, base::ErrorIs(catalogue::ErrNotFound));
}

TEST_F(ReconcileTest, LockedAndFamilySessions) {
  writeBytes(at("a.mkv"), 100, 11);
  ServiceTestAccess::setScope(*s, LibraryScope(kScopeFamily));
  // Probe and reconciliation ignore the scope; the review does not.
  EXPECT_THAT(s->ProbeStorageLocations(ctx), base::IsOk());
  EXPECT_EQ(reconcile().NewlyDiscovered, 1);
  const std::string id = rows()["a.mkv"].ID;
  EXPECT_THAT(s->ListPendingMedia(ctx), base::ErrorIs(ErrFullScopeRequired));
  EXPECT_THAT(s->DismissPendingMedia(ctx, id), base::ErrorIs(ErrFullScopeRequired));
  EXPECT_THAT(s->PendingMediaProtectionMode(ctx, id, "fast"), base::ErrorIs(ErrFullScopeRequired));
  EXPECT_TRUE(rows()["a.mkv"].Private.PendingReview);

  s->Lock();
  EXPECT_THAT(s->ProbeStorageLocations(ctx), base::ErrorIs(ErrProfileLocked));
  EXPECT_THAT(s->ReconcileStorageRoot(ctx, rootID).err, base::ErrorIs(ErrProfileLocked));
  EXPECT_THAT(s->ListPendingMedia(ctx), base::ErrorIs(ErrProfileLocked));
  EXPECT_THAT(s->DismissPendingMedia(ctx, id), base::ErrorIs(ErrProfileLocked));
  EXPECT_THAT(s->PendingMediaBatchProtectionMode(ctx, {id}, "fast"), base::ErrorIs(ErrProfileLocked));
}

TEST_F(ReconcileTest, TheFolderModeDecidesThenTheRequest) {
  const std::string second = addRoot(dir.file("second"));
  catalogue::FolderRecord record;
  record.ID = catalogue::NewID();
  record.StorageRootID = second;
  record.MetadataVersion = 1;
  record.State = std::string(catalogue::kFolderUnprotected);
  record.Private.Version = 1;
  record.Private.RequestedMode = "fast";
  ASSERT_THAT(cat().PutFolderRecord(ctx, record), base::IsOk());
  writeBytes(at("plain.mkv"), 300, 12);
  writeBytes(dir.file("second/fast.mkv"), 300, 13);
  writeBytes(dir.file("second/other.mkv"), 300, 14);
  reconcile();
  reconcile(second);
  auto listed = pending();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed["fast.mkv"].ProtectionMode, "fast");
  EXPECT_TRUE(listed["fast.mkv"].ModeKnown);
  EXPECT_EQ(nlohmann::ordered_json(listed["fast.mkv"])["protectionMode"], "fast");
  EXPECT_FALSE(listed["plain.mkv"].ModeKnown);
  const std::string plain = listed["plain.mkv"].ID, fast = listed["fast.mkv"].ID,
                    other = listed["other.mkv"].ID;
  ASSERT_THAT(s->DismissPendingMedia(ctx, other), base::IsOk());

  struct row {
    std::vector<std::string> ids;
    std::string requested;
    std::string mode;
    base::Error err;
  };
  const std::vector<row> table = {
      {{fast}, "secure", "fast", {}},
      {{plain}, "secure", "secure", {}},
      {{plain}, "", "", ErrInvalidProtectionMode},
      {{plain}, "Fast", "", ErrInvalidProtectionMode},
      {{plain, plain}, "fast", "fast", {}},
      {{other}, "fast", "", catalogue::ErrInvalidRecord},
      {{}, "fast", "", catalogue::ErrInvalidRecord},
      {{plain, fast}, "fast", "", catalogue::ErrInvalidRecord},
      {{std::string(32, 'd')}, "fast", "", catalogue::ErrNotFound},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.requested + " " + std::to_string(r.ids.size()));
    auto batch = s->PendingMediaBatchProtectionMode(ctx, r.ids, r.requested);
    if (r.err) {
      EXPECT_THAT(batch, base::ErrorIs(r.err));
    } else {
      ASSERT_THAT(batch, base::IsOk());
      EXPECT_EQ(*batch, r.mode);
    }
    if (r.ids.size() == 1) {
      auto single = s->PendingMediaProtectionMode(ctx, r.ids[0], r.requested);
      if (r.err) {
        EXPECT_THAT(single, base::ErrorIs(r.err));
      } else {
        ASSERT_THAT(single, base::IsOk());
        EXPECT_EQ(*single, r.mode);
      }
    }
  }
}

// The probe killed between a step's two writes (the rows, then the root's
// record) in a fresh process: the next probe does the whole step again.
TEST_F(ReconcileTest, CrashChild) {
  const char* point = std::getenv("ZELVANE_RECONCILE_CRASH");
  const char* folder = std::getenv("ZELVANE_RECONCILE_DIR");
  if (!point || !folder) GTEST_SKIP() << "run by AProbeCutShortIsFinishedByTheNext";
  (void)s->Shutdown(ctx);
  s.reset();
  auto made = New(std::string(folder) + "/data", testServiceOptions());
  ASSERT_THAT(made, base::IsOk());
  s = std::move(*made);
  ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
  const std::string want = point;
  ServiceTestAccess::setReconcileStep(*s, [want](std::string_view at) {
    if (at == want) ::raise(SIGKILL);
  });
  (void)s->ProbeStorageLocations(ctx);
  _exit(3);
}

TEST_F(ReconcileTest, AProbeCutShortIsFinishedByTheNext) {
  struct row {
    std::string point;
    bool folderThere;  // at the crashed probe
    bool unavailable;
    std::string reason;
  };
  const std::vector<row> table = {
      {"indexed", true, false, "available_original"},
      {"rows_unavailable", false, true, "drive_missing"},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.point);
    TempFolder run("-" + r.point);
    if (s) (void)s->Shutdown(ctx);
    auto fresh = New(run.file("data"), testServiceOptions());
    ASSERT_THAT(fresh, base::IsOk());
    s = std::move(*fresh);
    ASSERT_THAT(s->CreateProfile(kTestPassword, run.file("recovery.zlvrecovery")), base::IsOk());
    const std::string path = run.file("root");
    writeBytes(path + "/a.mkv", 100, 15);
    const std::string id = addRoot(path);
    reconcile(id);
    if (r.folderThere) {
      // Stored away, with its rows: the probe finds it back.
      catalogue::StorageRoot away = root(id);
      away.Unavailable = true;
      away.AvailabilityReason = "drive_missing";
      ASSERT_THAT(cat().UpdateStorageRoot(ctx, away), base::IsOk());
      ASSERT_THAT(cat().SetMediaIndexAvailabilityForRoot(ctx, id, true, "drive_missing"), base::IsOk());
      writeBytes(path + "/b.mkv", 100, 16);
    } else {
      fs::rename(path, run.file("gone"));
    }
    (void)s->Shutdown(ctx);
    s.reset();
    const int status = runTestChild("ReconcileTest.CrashChild", {"ZELVANE_RECONCILE_CRASH=" + r.point,
                                                                 "ZELVANE_RECONCILE_DIR=" + run.path().string()});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto made = New(run.file("data"), testServiceOptions());
    ASSERT_THAT(made, base::IsOk());
    s = std::move(*made);
    ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
    // Cut short: the root's record is as it was before the probe.
    EXPECT_NE(root(id).Unavailable, r.unavailable);
    ASSERT_THAT(s->ProbeStorageLocations(ctx), base::IsOk());
    catalogue::StorageRoot after = root(id);
    EXPECT_EQ(after.Unavailable, r.unavailable);
    EXPECT_EQ(after.AvailabilityReason, r.reason);
    auto now = rows();
    EXPECT_EQ(now.size(), r.folderThere ? 2u : 1u);
    for (const auto& [rel, m] : now) {
      EXPECT_EQ(m.Private.Unavailable, r.unavailable) << rel;
      EXPECT_EQ(m.Private.AvailabilityReason, r.reason) << rel;
    }
    (void)s->Shutdown(ctx);
    s.reset();
  }
  open();
}

}  // namespace
}  // namespace zelvane::library
