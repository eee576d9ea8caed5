// The folder restore run over a folder record of stand-in protected
// entries: the restore journals are stood in by seams that write the
// original bytes back, while the checks of restored files are the real ones.
#include "library/folder_restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "crypto/crypto.h"
#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "cryptofile/errors.h"
#include "fastconceal/errors.h"
#include "library/error_category.h"
#include "library/restore_finalise.h"
#include "library/restore_waiting.h"
#include "library/startup.h"
#include "library/test_support.h"
#include "platform/confine.h"
#include "platform/creation_mode.h"
#include "rootid/rootid.h"
#include "storage/storage.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

// Takes the path by value and swaps separators on that copy, so the record's own spelling stays
// untouched: "Season 1\Episode 1.mkv" becomes "Season 1/Episode 1.mkv". Catalogue paths keep their
// backslashes, so a test that joins one to rootPath has to pass it through here first, unless the
// file lies directly in the root.
std::string native(std::string rel) {
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

// Ties a real catalogue to restore seams that need no protected objects on disk. entry() stores an
// asset and keeps its original bytes in plain, putRecord() wraps the entries in a folder record,
// and during a run the seams find those bytes again by asset ID and write them under rootPath. The
// counters and lists filled by the seams add up over several runs in one test, so a test clears
// them before it looks at a later run alone.
class FolderRestoreTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    rootPath = dir.file("root");
    fs::create_directories(rootPath);
    auto root = ServiceTestAccess::ensureStorageRoot(*s, rootPath, false);
    ASSERT_THAT(root, base::IsOk());
    // entry() and putRecord() both stamp this ID on what they store, so the root has to be
    // registered before either of them is called.
    rootID = root->ID;
    c = ServiceTestAccess::catalogue(*s);
    seams = std::make_shared<lifecycleTestSeams>();
    ServiceTestAccess::setLifecycleSeams(*s, seams);
    seams->restoreSecure = [this](const base::Context& cx, const RestoreProgressFunc& progress,
                                  const catalogue::Asset& a) -> base::Result<std::string> {
      // Counted before the failure check, so a refused attempt shows up in restores as well as a
      // successful one.
      ++restores[a.Private.RelativePath];
      // Returns before any progress record and before writeBack, so a failing entry leaves no file
      // behind and its asset stays in the encrypted state.
      if (failOn.contains(a.Private.RelativePath)) return failWith;
      if (progress) {
        RestoreProgress p;
        p.Phase = "restoring";
        // Deliberately unlike the entry's path: the forwarded record must carry the path from the
        // folder record instead, which the progress test checks.
        p.Name = "journal's own name";
        p.BytesProcessed = a.Private.PlaintextSize * 4;  // over the size: the share is capped
        p.BytesTotal = a.Private.PlaintextSize;
        progress(p);
        p.Phase = "verifying";
        progress(p);
      }
      return writeBack(cx, a);
    };
    // The Fast Mode counterpart sends no progress and does not consult failOn, so failures can be
    // staged only for secure entries, the mode that entry() gives.
    seams->restoreFast = [this](const base::Context& cx, const catalogue::Asset& a) -> base::Result<std::string> {
      ++restores[a.Private.RelativePath];
      return writeBack(cx, a);
    };
    // Only notes what it was asked to finalise. The folder record, the root and the assets stay in
    // the catalogue, which is why a test can read the record after a completed run or run the
    // restore again.
    seams->finalizeRestored = [this](const base::Context&, const catalogue::StorageRoot&,
                                     const std::vector<catalogue::Asset>& assets, bool wholeRoot) -> base::Status {
      finalised.emplace_back();
      for (const auto& a : assets) finalised.back().push_back(a.Private.RelativePath);
      // Pushed in the same call as the list in finalised, so equal indexes in the two vectors
      // describe the same finalisation.
      wholeRoots.push_back(wholeRoot);
      return base::Ok();
    };
  }

  // Leaves the traces of a completed restore: the parent folders, the original bytes, then the
  // asset marked restored. The mark comes last, so a failure to make the folders returns with the
  // asset unchanged. Tests also call it directly to stage files that were restored before a run
  // began, and then restores does not count them.
  base::Result<std::string> writeBack(const base::Context&, const catalogue::Asset& a) {
    const std::string rel = native(a.Private.RelativePath);
    const std::string parent = fs::path(rel).parent_path().string();
    // For a file directly in the root the parent is an empty string, which ensureRestoredHierarchy
    // accepts as the root itself.
    ZV_TRY(ensureRestoredHierarchy(rootPath, parent));
    // plain.at throws for an asset that entry() did not make, so an asset built by hand cannot
    // pass through here unnoticed.
    writeAll(rootPath + "/" + rel, plain.at(a.ID));
    catalogue::Asset restored = a;
    restored.State = std::string(catalogue::kAssetRestored);
    // Uses a fresh context, so storing the mark does not depend on the state of the caller's
    // context.
    ZV_TRY(c->PutAsset(base::Context(), restored));
    return rootPath + "/" + rel;
  }

  // A Secure Mode item whose plain bytes the stand-in journal writes back.
  catalogue::FolderEntry entry(const std::string& rel, std::size_t size, unsigned seed) {
    // The asset goes into the catalogue at once, while the entry is only returned. Until the
    // caller puts that entry in a record, the folder knows nothing of the asset; some tests use
    // exactly that gap.
    catalogue::Asset a;
    a.ID = catalogue::NewID();
    a.FormatVersion = 1;
    a.MetadataVersion = 1;
    a.State = std::string(catalogue::kAssetEncrypted);
    a.StorageRootID = rootID;
    a.OpaqueBasename = a.ID + ".bak";
    a.Private.Version = 1;
    a.Private.OriginalName = fs::path(native(rel)).filename().string();
    a.Private.RelativePath = rel;
    a.Private.ProtectionMode = "secure";
    plain[a.ID] = randomBytes(size, seed);
    a.Private.PlaintextSize = size;
    // Digest of the very bytes that writeBack will write. The real check of restored files
    // compares against it, so any other content in the file's place makes that check fail.
    const crypto::Digest d = crypto::Sha256(plain[a.ID]);
    std::copy(d.begin(), d.end(), a.Private.PlaintextSHA256.begin());
    EXPECT_THAT(c->PutAsset(ctx, a), base::IsOk());
    catalogue::FolderEntry e;
    e.AssetID = a.ID;
    e.RelativePath = rel;
    e.Kind = "playable_media";
    e.ActualMethod = "secure";
    e.Size = size;
    e.State = std::string(catalogue::kEntryProtected);
    return e;
  }

  // Stores the record as fully protected with its checkpoint left at the default; a test that
  // needs an interrupted state changes the record afterwards. The assertion leaves only this
  // helper when it fails, so the calling test carries on.
  void putRecord(std::vector<catalogue::FolderEntry> entries, std::vector<std::string> directories = {}) {
    catalogue::FolderRecord r;
    r.ID = catalogue::NewID();
    r.StorageRootID = rootID;
    r.MetadataVersion = 1;
    r.State = std::string(catalogue::kFolderFullyProtected);
    r.Private.Version = 1;
    r.Private.RequestedMode = "secure";
    r.Private.Directories = std::move(directories);
    r.Private.Entries = std::move(entries);
    ASSERT_THAT(c->PutFolderRecord(ctx, r), base::IsOk());
  }

  // Reads the record from the catalogue each time, so a test sees what a run has stored and not a
  // copy of its own. Changes to the returned value count only after PutFolderRecord. If the read
  // fails, the expectation is reported and an empty record comes back.
  catalogue::FolderRecord record() {
    auto r = c->GetFolderRecordByRoot(ctx, rootID);
    EXPECT_THAT(r, base::IsOk());
    return r.ok() ? *r : catalogue::FolderRecord{};
  }

  std::string rootPath, rootID;
  std::shared_ptr<catalogue::Catalogue> c;
  std::shared_ptr<lifecycleTestSeams> seams;
  // Original bytes by asset ID, filled by entry() and read by writeBack and by the comparisons
  // with the files on disk.
  std::map<std::string, base::Bytes> plain;
  // Restore attempts by the entry's path as the record spells it, backslashes included. An entry
  // that was recognised as already restored has no key at all.
  std::map<std::string, int> restores;
  // Paths whose secure restore fails with failWith. The seam reads both at the time of the call,
  // so a test can change them between two runs.
  std::set<std::string> failOn;
  base::Error failWith = base::NewError("stand-in restore failed");
  std::vector<std::vector<std::string>> finalised;
  std::vector<bool> wholeRoots;
};

TEST_F(FolderRestoreTest, AWholeFolderComesBackInPlaceWithItsFoldersAndRetiresTheRoot) {
  // Extras\Empty is listed before its parents and holds no entry, so it can exist afterwards only
  // if the run makes folders from the record's list and brings in missing parents on the way.
  putRecord({entry("Season 1\\Episode 1.mkv", 3000, 1), entry("Season 1\\Extras\\Making of.mkv", 2000, 2),
             entry("Poster.jpg", 500, 3)},
            {"Season 1\\Extras\\Empty", "Season 1", "Season 1\\Extras"});
  std::vector<RestoreProgress> seen;
  FolderRestoreOutcome run = s->RestoreFolderWithProgress(ctx, rootID, [&](const RestoreProgress& p) { seen.push_back(p); });
  ASSERT_THAT(run.err, base::IsOk()) << run.err.Text();
  const FolderRestoreResult& r = run.result;
  EXPECT_EQ(r.State, "Restored");
  EXPECT_EQ(r.Restored, 3);
  EXPECT_EQ(r.Unresolved, 0);
  EXPECT_EQ(r.RestoredNames, (std::vector<std::string>{"Season 1\\Episode 1.mkv", "Season 1\\Extras\\Making of.mkv",
                                                       "Poster.jpg"}));
  EXPECT_EQ(r.CleanupPerformed,
            (std::vector<std::string>{"Catalogue and search references removed",
                                      "Playlist and playback references reconciled",
                                      "Family Library and thumbnail references removed",
                                      "Protected folder registration removed", "Empty .zelvane storage removed"}));
  EXPECT_TRUE(r.ZelvaneRemoved);
  EXPECT_NE(r.CompletedUnixMS, 0);
  EXPECT_TRUE(fs::is_directory(rootPath + "/Season 1/Extras/Empty"));
  // One finalisation for the whole folder after the last entry, not one per file; the true flag is
  // what lets the root be retired.
  ASSERT_EQ(wholeRoots, std::vector<bool>{true});
  EXPECT_EQ(finalised.front().size(), 3u);

  const catalogue::FolderRecord after = record();
  EXPECT_EQ(after.State, "Restored");
  // The checkpoint counts the entries already dealt with, so after three of three it stands at 3,
  // one past the last index.
  EXPECT_EQ(after.Private.RestoreCheckpoint, 3);
  for (const auto& e : after.Private.Entries) {
    EXPECT_EQ(e.State, "restored") << e.RelativePath;
    EXPECT_EQ(readAll(rootPath + "/" + native(e.RelativePath)), plain[e.AssetID]) << e.RelativePath;
  }

  // preparing, then restoring (with the journal's records forwarded) and
  // file_complete per entry, reconciling, folder_complete.
  std::vector<std::string> phases;
  for (const auto& p : seen) phases.push_back(p.Phase);
  // Fifteen records in all: one for preparing, four for each of the three entries and two at the
  // end. Within an entry the first "restoring" comes from the run and the second from the journal,
  // which gives the second entry the indexes 5 to 8.
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "restoring", "restoring", "verifying", "file_complete",
                                              "restoring", "restoring", "verifying", "file_complete", "restoring",
                                              "restoring", "verifying", "file_complete", "reconciling",
                                              "folder_complete"}));
  EXPECT_EQ(seen[0].Name, "root");
  // The sum of the entry sizes, 3000 + 2000 + 500, is known before the first file is restored.
  EXPECT_EQ(seen[0].OverallTotal, 5500u);
  EXPECT_EQ(seen[1].Detail, "Restoring file 1 of 3");
  EXPECT_EQ(seen[1].DetailMessage->Parameters,
            (localisation::ParameterMap{{"index_1", "1"}, {"len_record_private_entries", "3"}}));
  // The journal's own record takes the entry's place in the folder; its
  // share is capped at the entry's size while restoring.
  EXPECT_EQ(seen[6].Name, "Season 1\\Extras\\Making of.mkv");
  EXPECT_EQ(seen[6].FileIndex, 2);
  EXPECT_EQ(seen[6].RootID, rootID);
  // The first entry contributes 3000 and the second 2000. The journal reported 8000 for the
  // second, and without the cap the total would read 11000 of 5500. The file_complete record at
  // index 8 shows the same 5000, so the bar does not jump back.
  EXPECT_EQ(seen[6].OverallProcessed, 5000u);
  EXPECT_EQ(seen[8].OverallProcessed, 5000u);
  const RestoreProgress& last = seen.back();
  EXPECT_EQ(last.Restored, 3);
  EXPECT_EQ(last.RestoredNames, r.RestoredNames);
  EXPECT_EQ(last.Folder, rootPath);
  // Position 1 is directly after the opening brace, so "rootId" is the first key. That holds
  // because ordered_json keeps the order in which keys were inserted.
  EXPECT_EQ(nlohmann::ordered_json(r).dump().substr(0, 60).find("\"rootId\""), 1u);
}

TEST_F(FolderRestoreTest, ARunAfterAnInterruptionRecognisesWhatWasRestoredAndRestoresNothingTwice) {
  putRecord({entry("a.mkv", 100, 1), entry("b.mkv", 200, 2), entry("c.mkv", 300, 3)});
  catalogue::FolderRecord r = record();
  // a.mkv restored and checkpointed; b.mkv restored on disk and marked
  // restored, but the process stopped before its checkpoint.
  ASSERT_THAT(writeBack(ctx, *c->GetAsset(ctx, r.Private.Entries[0].AssetID)), base::IsOk());
  // writeBack marks the asset restored, but the entry in the record still says protected. The run
  // has to learn from the asset and the file that this one is done.
  ASSERT_THAT(writeBack(ctx, *c->GetAsset(ctx, r.Private.Entries[1].AssetID)), base::IsOk());
  r.State = "Restoring";
  r.Private.Entries[0].State = "restored";
  r.Private.RestoreCheckpoint = 1;
  ASSERT_THAT(c->PutFolderRecord(ctx, r), base::IsOk());

  FolderRestoreOutcome run = s->RestoreFolder(ctx, rootID);
  ASSERT_THAT(run.err, base::IsOk()) << run.err.Text();
  EXPECT_EQ(run.result.Restored, 3);
  // Neither a.mkv nor b.mkv reached the journal again. They still count towards the three restored
  // files, and so the root is finalised as a whole.
  EXPECT_EQ(restores, (std::map<std::string, int>{{"c.mkv", 1}}));
  EXPECT_EQ(wholeRoots, std::vector<bool>{true});

  // A restored file that changed since fails the second check: nothing is
  // finalised and the run says so.
  finalised.clear();
  wholeRoots.clear();
  // The length stays at 200 bytes, so a check of the size alone would let this file through; only
  // its content tells it apart.
  writeAll(rootPath + "/b.mkv", randomBytes(200, 9));
  FolderRestoreOutcome again = s->RestoreFolder(ctx, rootID);
  EXPECT_THAT(again.err, base::ErrorIs(catalogue::ErrInvalidRecord));
  EXPECT_TRUE(finalised.empty());
}

TEST_F(FolderRestoreTest, FailuresStayOnTheirEntriesAndACancelStopsAfterItsCheckpoint) {
  catalogue::FolderEntry orphan = entry("orphan.mkv", 10, 1);
  // entry() has stored an asset for this path, but without an ID the entry can no longer lead to
  // it.
  orphan.AssetID.clear();
  putRecord({entry("a.mkv", 100, 2), orphan, entry("b.mkv", 100, 3), entry("c.mkv", 100, 4), entry("d.mkv", 100, 5)});
  failOn = {"b.mkv"};
  // The system error sits beneath a wrapping message, so the code recorded for the entry shows
  // that the whole chain is searched.
  failWith = base::Errorf("open: %w", base::PathErr("open", "/x", ENOENT));
  FolderRestoreOutcome run = s->RestoreFolder(ctx, rootID);
  // A failed entry does not end the run: a, c and d come back around the orphan and b.mkv, and the
  // run itself reports no error. The two failures show in the state, in the counts and in the
  // error code on each entry.
  ASSERT_THAT(run.err, base::IsOk()) << run.err.Text();
  EXPECT_EQ(run.result.State, "RestoreIncomplete");
  EXPECT_EQ(run.result.Restored, 3);
  EXPECT_EQ(run.result.Unresolved, 2);
  EXPECT_EQ(wholeRoots, std::vector<bool>{false});
  catalogue::FolderRecord r = record();
  EXPECT_EQ(r.Private.Entries[1].ErrorCode, "MISSING_ASSET_RECORD");
  EXPECT_EQ(r.Private.Entries[2].ErrorCode, "SOURCE_UNAVAILABLE");
  EXPECT_EQ(r.Private.Entries[2].State, "unresolved");

  // A cancelled journal: the run stops after that entry's checkpoint,
  // finalises what it restored (not the whole root) and says it was
  // cancelled.
  r.Private.Entries[3].State = "protected";
  // To make c.mkv and d.mkv unrestored again, the entry, the asset and the file on disk are all
  // turned back. If the asset still said restored and its file still verified, the run would
  // recognise it and never call the journal.
  r.Private.Entries[4].State = "protected";
  ASSERT_THAT(c->PutFolderRecord(ctx, r), base::IsOk());
  for (int i : {3, 4}) {
    auto a = c->GetAsset(ctx, r.Private.Entries[static_cast<std::size_t>(i)].AssetID);
    a->State = "encrypted";
    ASSERT_THAT(c->PutAsset(ctx, *a), base::IsOk());
    fs::remove(rootPath + "/" + r.Private.Entries[static_cast<std::size_t>(i)].RelativePath);
  }
  failOn = {"c.mkv"};
  failWith = base::Errorf("restore: %w", base::ErrCanceled);
  finalised.clear();
  wholeRoots.clear();
  restores.clear();
  FolderRestoreOutcome cancelled = s->RestoreFolder(ctx, rootID);
  EXPECT_THAT(cancelled.err, base::ErrorIs(base::ErrCanceled));
  EXPECT_EQ(cancelled.result.State, "RestoreIncomplete");
  // b.mkv was unresolved after the first run and is tried again, this time with success. c.mkv is
  // counted and then cancelled, and d.mkv has no count because the run stopped before it.
  EXPECT_EQ(restores, (std::map<std::string, int>{{"b.mkv", 1}, {"c.mkv", 1}}));
  EXPECT_EQ(wholeRoots, std::vector<bool>{false});
  EXPECT_EQ(finalised.front(), (std::vector<std::string>{"a.mkv", "b.mkv"}));
  r = record();
  // The cancelled entry is checkpointed too: a, orphan, b and c make 4, which is also the index of
  // d.mkv, the first entry not yet reached.
  EXPECT_EQ(r.Private.RestoreCheckpoint, 4);
  EXPECT_EQ(r.Private.Entries[3].ErrorCode, "CANCELLED");
  EXPECT_EQ(r.Private.Entries[4].State, "protected");
}

TEST_F(FolderRestoreTest, AnEmptyMountPointIsUnavailableAndABadFolderStopsBeforeAnyEntry) {
  putRecord({entry("Show\\a.mkv", 100, 1)}, {"Show", "Show\\Sub"});
  // Another volume mounted at the root's place: the folder is there but is
  // not the root's.
  auto stored = c->GetStorageRoot(ctx, rootID);
  // Gives the stored root a volume to be compared with what the identity seam reports. The folder
  // itself exists the whole time, so its presence alone must not be taken for the root being
  // there.
  stored->VolumeID = "root-volume";
  ASSERT_THAT(c->UpdateStorageRoot(ctx, *stored), base::IsOk());
  // Shared with the seam, so changing the string later swaps the mounted volume without installing
  // a new seam.
  auto mounted = std::make_shared<std::string>("another-volume");
  ServiceTestAccess::setRootIdentity(*s, [mounted](const std::string& p) -> base::Result<rootid::Identity> {
    rootid::Identity id;
    id.VolumeID = *mounted;
    id.MountPoint = p;
    return id;
  });
  FolderRestoreOutcome gone = s->RestoreFolder(ctx, rootID);
  EXPECT_THAT(gone.err, base::ErrorIs(ErrOriginalStorageUnavailable));
  EXPECT_EQ(gone.result.State, "Unavailable");
  EXPECT_EQ(gone.result.RootID, rootID);
  EXPECT_EQ(record().State, "Unavailable");
  *mounted = "root-volume";

  // A case twin of a folder to be made: refused before anything is made.
  fs::create_directories(rootPath + "/SHOW");
  // "Show" differs from the existing "SHOW" only in case. Making it would give two folders that
  // become one on a file system that ignores case.
  FolderRestoreOutcome twin = s->RestoreFolder(ctx, rootID);
  EXPECT_THAT(twin.err, base::ErrorIs(storage::ErrDestinationExists));
  EXPECT_EQ(twin.result.State, "RestoreIncomplete");
  // Distinguishes the two spellings only on a case-sensitive file system, which this test
  // therefore needs.
  EXPECT_FALSE(fs::exists(rootPath + "/Show"));
  EXPECT_TRUE(restores.empty());
  EXPECT_EQ(record().State, "RestoreIncomplete");
}

TEST_F(FolderRestoreTest, AnEmptyRecordIsRestoredWithoutRetiringTheRoot) {
  putRecord({});
  std::vector<RestoreProgress> seen;
  FolderRestoreOutcome run = s->RestoreFolderWithProgress(ctx, rootID, [&](const RestoreProgress& p) { seen.push_back(p); });
  ASSERT_THAT(run.err, base::IsOk());
  EXPECT_EQ(run.result.State, "Restored");
  // Three steps instead of the five of a retired root: the folder registration and the .zelvane
  // storage are left alone when nothing was restored.
  EXPECT_EQ(run.result.CleanupPerformed.size(), 3u);
  EXPECT_EQ(wholeRoots, std::vector<bool>{false});
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Phase, "folder_complete");
  EXPECT_EQ(seen.back().Restored, 0);
}

TEST_F(FolderRestoreTest, ALockedOrFamilyLibraryIsRefused) {
  putRecord({entry("a.mkv", 10, 1)});
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  EXPECT_THAT(s->RestoreFolder(ctx, rootID).err, base::ErrorIs(ErrFullScopeRequired));
  // Full scope is given back before locking, so the second refusal can come only from the lock and
  // not from the family scope.
  ServiceTestAccess::setScope(*s, std::string(kScopeFull));
  s->Lock();
  EXPECT_THAT(s->RestoreFolder(ctx, rootID).err, base::ErrorIs(ErrProfileLocked));
}

TEST_F(FolderRestoreTest, RestoredButUncheckpointedFilesAreFinalisedAndTheRootRetired) {
  putRecord({entry("a.mkv", 100, 1), entry("Sub\\b.mkv", 200, 2)}, {"Sub"});
  std::vector<catalogue::Asset> assets;
  // Each file is on disk and its asset marked restored, yet the record still calls the entries
  // protected and has no checkpoint, as if the process had stopped before the run stored anything.
  for (const auto& e : record().Private.Entries) {
    auto a = c->GetAsset(ctx, e.AssetID);
    ASSERT_THAT(writeBack(ctx, *a), base::IsOk());
    assets.push_back(*c->GetAsset(ctx, e.AssetID));
  }
  // The objects are gone from the store; the store itself is left empty.
  fs::create_directories(rootPath + "/.zelvane");
  seams->finalizeRestored = nullptr;
  FolderRestoreOutcome run = s->RestoreFolder(ctx, rootID);
  ASSERT_THAT(run.err, base::IsOk()) << run.err.Text();
  EXPECT_TRUE(restores.empty());
  EXPECT_TRUE(run.result.ZelvaneRemoved);
  EXPECT_EQ(run.result.CleanupPerformed.size(), 5u);
  EXPECT_EQ(run.result.CleanupPerformed.back(), "Empty .zelvane storage removed");
  EXPECT_FALSE(fs::exists(rootPath + "/.zelvane"));
  EXPECT_TRUE(fs::is_regular_file(rootPath + "/Sub/b.mkv"));
  EXPECT_THAT(c->GetFolderRecordByRoot(ctx, rootID), base::ErrorIs(catalogue::ErrNotFound));
  // The root is kept in the catalogue but switched off, whereas its folder record is deleted. The
  // assets also stay, marked restored.
  EXPECT_FALSE(c->GetStorageRoot(ctx, rootID)->Active);
  auto tombstones = c->ListMediaTombstones(ctx);
  ASSERT_THAT(tombstones, base::IsOk());
  EXPECT_EQ(tombstones->size(), 2u);
  for (const auto& t : *tombstones) EXPECT_EQ(t.Private.Reason, "completed_restore");
  EXPECT_EQ(c->GetAsset(ctx, assets[0].ID)->State, "restored");
}

TEST_F(FolderRestoreTest, OnlyAnEmptyOrdinaryStoreFolderIsRemoved) {
  // The reason a store was left in place is read from the diagnostic events, so recording is
  // switched on before the first case.
  ASSERT_THAT(s->SetDeveloperDiagnosticsEnabled(true), base::IsOk());
  catalogue::FolderEntry e = entry("a.mkv", 10, 1);
  auto a = c->GetAsset(ctx, e.AssetID);
  ASSERT_THAT(a, base::IsOk());
  struct caseRow {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string reason;
  };
  const std::vector<caseRow> rows = {
      {"not empty", [](const std::string& p) { writeAll(p + "/left.bak", base::ByteView()); }, "not_empty"},
      {"link", [&](const std::string& p) {
         // The name has to be free before a link can take it. The link's target is an empty
         // folder, so a removal that followed the link would succeed and delete it; the check
         // after the loop proves the target is still there.
         fs::remove(p);
         fs::create_directories(dir.file("elsewhere"));
         fs::create_directory_symlink(dir.file("elsewhere"), p);
       }, "not_ordinary_directory_or_reparse_point"},
      {"file", [](const std::string& p) {
         fs::remove(p);
         writeAll(p, base::ByteView());
       }, "not_ordinary_directory_or_reparse_point"},
  };
  for (const caseRow& r : rows) {
    const std::string store = rootPath + "/.zelvane";
    // Clears whatever the previous case left, be it a folder, a link or a file. For a link only
    // the link goes, since remove_all does not follow it.
    fs::remove_all(store);
    fs::create_directories(store);
    r.make(store);
    // Without this, the event of an earlier case could satisfy the check for the current one.
    ASSERT_THAT(s->ClearDeveloperDiagnostics(), base::IsOk());
    ServiceTestAccess::removeObsoleteProtectedStores(*s, rootPath, {*a});
    // symlink_status looks at the entry itself, so the link case tests whether the link survived
    // and not whether its target exists.
    EXPECT_TRUE(fs::exists(fs::symlink_status(store))) << r.name;
    EXPECT_FALSE(obsoleteProtectedStoresRemoved(rootPath, {*a})) << r.name;
    auto events = s->ListDeveloperDiagnosticEvents(ctx, {"Restore"});
    ASSERT_THAT(events, base::IsOk());
    bool skipped = false;
    for (const auto& ev : *events) {
      if (ev.Name != "RecoveryCleanupDirectorySkipped") continue;
      skipped = true;
      EXPECT_EQ(*ev.Fields.at("reason").text(), r.reason) << r.name;
    }
    // The loop above compares reasons only for events it finds, so with no event at all it would
    // pass silently.
    EXPECT_TRUE(skipped) << r.name;
  }
  EXPECT_TRUE(fs::exists(dir.file("elsewhere")));
  // An asset whose object never lay in a store gives no candidate.
  catalogue::Asset beside = *a;
  beside.Private.ProtectedPath = "a.mkv.bak";
  EXPECT_FALSE(obsoleteProtectedStoresRemoved(rootPath, {beside}));
}

TEST(RestoredHierarchy, LevelsAreMadeParentsFirstAndNothingElseIsAccepted) {
  TempFolder dir;
  const std::string root = dir.file("r");
  fs::create_directories(root);
  EXPECT_THAT(ensureRestoredHierarchy(root, "."), base::IsOk());
  EXPECT_THAT(ensureRestoredHierarchy(root, ""), base::IsOk());
  // Both separators split levels, even when mixed in one path: this makes a, then a/b, then a/b/c.
  ASSERT_THAT(ensureRestoredHierarchy(root, "a\\b/c"), base::IsOk());
  EXPECT_TRUE(fs::is_directory(root + "/a/b/c"));
  EXPECT_THAT(ensureRestoredHierarchy(root, "a\\b\\c"), base::IsOk());  // idempotent
  struct stat st {};
  ASSERT_EQ(::stat((root + "/a/b").c_str(), &st), 0);
  // The mask takes in the set-user, set-group and sticky bits as well, so a folder with any extra
  // bit fails too.
  EXPECT_EQ(st.st_mode & 07777, platform::DefaultFolderMode());

  writeAll(root + "/file", base::ByteView());
  EXPECT_THAT(ensureRestoredHierarchy(root, "file\\x\\y"), base::ErrorIs(storage::ErrDestinationExists));
  EXPECT_FALSE(fs::exists(root + "/x"));
  fs::create_directory_symlink(root + "/a", root + "/link");
  // The link points to an ordinary folder within the same root and is still refused, both as the
  // last level and, in the next check, as a level on the way to another.
  EXPECT_THAT(ensureRestoredHierarchy(root, "link"), base::ErrorIs(storage::ErrDestinationExists));
  EXPECT_THAT(ensureRestoredHierarchy(root, "link\\inside"), base::ErrorIs(storage::ErrDestinationExists));
  EXPECT_FALSE(fs::exists(root + "/a/inside"));
  // The folder "a" exists already, so the missing "A" counts as its case twin. The path fails at
  // that first level, before "new" is considered.
  EXPECT_THAT(ensureRestoredHierarchy(root, "A\\new"), base::ErrorIs(storage::ErrDestinationExists));
  EXPECT_FALSE(fs::exists(root + "/A"));
  // A leading separator leaves an empty first element, and ".." is refused wherever it stands,
  // even behind an ordinary level such as "a".
  for (const char* bad : {"..\\x", "\\x", "/x", "a\\..\\..\\x"}) {
    EXPECT_THAT(ensureRestoredHierarchy(root, bad), base::ErrorIs(ErrInvalidRestoredHierarchy)) << bad;
  }
  // The function for a single level reports an escape with a different error from the one for the
  // whole hierarchy, so callers cannot test for one and expect both.
  EXPECT_THAT(ensureRestoredDirectory(root, "..\\x"), base::ErrorIs(ErrPathOutsideRoot));
}

TEST(RestoredAssetCheck, SizeTypeAndContentDecide) {
  TempFolder dir;
  const std::string root = dir.file("r");
  const base::Bytes bytes = randomBytes(1000, 3);
  writeAll(root + "/d/film.mkv", bytes);
  catalogue::Asset a;
  a.Private.RelativePath = "d\\film.mkv";
  a.Private.ProtectionMode = "secure";
  a.Private.PlaintextSize = bytes.size();
  const crypto::Digest d = crypto::Sha256(bytes);
  std::copy(d.begin(), d.end(), a.Private.PlaintextSHA256.begin());
  EXPECT_THAT(checkRestoredAsset(root, a), base::IsOk());

  // 999 and 1001 bytes against a file of 1000. The digest still matches the file, so the identity
  // mismatch comes from the size alone.
  for (std::uint64_t size : {bytes.size() - 1, bytes.size() + 1}) {
    catalogue::Asset other = a;
    other.Private.PlaintextSize = size;
    EXPECT_THAT(checkRestoredAsset(root, other), base::ErrorIs(ErrRestoredIdentityMismatch)) << size;
  }
  catalogue::Asset changed = a;
  // One flipped bit in the expected digest with the size left right, so the check gets as far as
  // the content and fails there with a different error.
  changed.Private.PlaintextSHA256[0] ^= 1;
  EXPECT_THAT(checkRestoredAsset(root, changed), base::ErrorIs(cryptofile::ErrAuthenticationFailed));
  catalogue::Asset fast = a;
  // The size and digest still fit the file, but Fast Mode is judged by its recorded regions. This
  // asset has none, and the digest is not used in their place.
  fast.Private.ProtectionMode = "fast";
  EXPECT_THAT(checkRestoredAsset(root, fast), base::ErrorIs(catalogue::ErrInvalidRecord));
  catalogue::Asset away = a;
  away.Private.RelativePath = "d\\gone.mkv";
  EXPECT_THAT(checkRestoredAsset(root, away), base::ErrorIs(ErrRestoredIdentityMismatch));
  // A link in the file's place is never followed.
  fs::create_symlink(root + "/d/film.mkv", root + "/d/link.mkv");
  // The link leads to the correct file with the correct bytes, so following it would have made the
  // check pass.
  catalogue::Asset linked = a;
  linked.Private.RelativePath = "d\\link.mkv";
  EXPECT_THAT(checkRestoredAsset(root, linked), base::ErrorIs(ErrRestoredIdentityMismatch));
  catalogue::Asset escape = a;
  escape.Private.RelativePath = "..\\x";
  EXPECT_THAT(checkRestoredAsset(root, escape), base::ErrorIs(ErrPathOutsideRoot));
}

TEST(SafeErrorCode, EachFailureHasItsCode) {
  struct row {
    base::Error err;
    std::string code;
  };
  // Wrapped errors must give the same code as bare ones. Several causes share a code, such as
  // ENOENT and ENOTDIR or EACCES and EPERM. A passed deadline is not treated as a cancel: like EIO
  // and an unknown error it falls to the general code.
  const std::vector<row> rows = {
      {base::Errorf("x: %w", fastconceal::ErrUnsupportedFormat), "FAST_MODE_UNSUPPORTED_FORMAT"},
      {fastconceal::ErrFileChanged, "SOURCE_CHANGED"},
      {ErrSourceChanged, "SOURCE_CHANGED"},
      {ErrFastConcealPathExposed, "FAST_CONCEAL_VERIFICATION_FAILED"},
      {base::Errorf("publish: %w", storage::ErrDestinationExists), "DESTINATION_EXISTS"},
      {ErrInsufficientSecureSpace, "INSUFFICIENT_SPACE"},
      {ErrOriginalStorageUnavailable, "SOURCE_UNAVAILABLE"},
      {base::PathErr("open", "/a", ENOENT), "SOURCE_UNAVAILABLE"},
      {base::Errorf("walk: %w", base::PathErr("open", "/a/b", ENOTDIR)), "SOURCE_UNAVAILABLE"},
      {base::PathErr("open", "/a", EACCES), "ACCESS_DENIED"},
      {base::SyscallErr("unlinkat", EPERM), "ACCESS_DENIED"},
      {base::Errorf("run: %w", base::ErrCanceled), "CANCELLED"},
      {base::ErrDeadlineExceeded, "FILE_PROCESSING_FAILED"},
      {base::PathErr("read", "/a", EIO), "FILE_PROCESSING_FAILED"},
      {base::NewError("anything"), "FILE_PROCESSING_FAILED"},
  };
  for (const row& r : rows) EXPECT_EQ(safeErrorCode(r.err), r.code) << r.err.Text();
}

// The unlock's reconciliation of folder records, through the resume.
class FolderReconcileTest : public FolderRestoreTest {
protected:
  // An entry as it stands before its protection has finished: no asset ID, and nothing put in the
  // catalogue or on disk. The test decides which of those exist.
  catalogue::FolderEntry pending(const std::string& rel) {
    catalogue::FolderEntry e;
    e.RelativePath = rel;
    e.Kind = "playable_media";
    e.Size = 10;
    e.State = std::string(catalogue::kEntryPending);
    return e;
  }
  // Reads the stored record, changes its state and puts it back, so the entries survive. Needed
  // because putRecord stores every record as fully protected.
  void setState(std::string_view state) {
    catalogue::FolderRecord r = record();
    r.State = std::string(state);
    ASSERT_THAT(c->PutFolderRecord(ctx, r), base::IsOk());
  }
  ResumeReport resume() {
    auto report = s->ResumeIncomplete(ctx);
    EXPECT_THAT(report, base::IsOk());
    return report.ok() ? *report : ResumeReport{};
  }
  // Path and state in the record's order, so one comparison also catches entries that were
  // dropped, added or moved.
  static std::vector<std::pair<std::string, std::string>> states(const catalogue::FolderRecord& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : r.Private.Entries) out.emplace_back(e.RelativePath, e.State);
    return out;
  }
};

TEST_F(FolderReconcileTest, AnInterruptedProtectionSettlesFromWhatTheCatalogueAndTheDiskHold) {
  // The run died on its third file: the first two protected, the third's
  // job finished by the recovery without the record learning its id (its
  // source gone), the fourth still on disk, and a fifth whose job finished
  // with its source still there.
  catalogue::FolderEntry fifth = entry("e.mkv", 40, 5);
  // entry() was called for the asset it stores. Replacing the entry with a pending one then leaves
  // a finished asset that the record does not know, and the ID is kept to check that the resume
  // finds it.
  const std::string fifthID = fifth.AssetID;
  fifth = pending("e.mkv");
  putRecord({entry("a.mkv", 10, 1), entry("b.mkv", 20, 2), pending("c.mkv"), pending("d.mkv"), fifth});
  setState(catalogue::kFolderProtecting);
  writeAll(rootPath + "/d.mkv", randomBytes(10, 4));
  writeAll(rootPath + "/e.mkv", randomBytes(40, 5));
  resume();
  const catalogue::FolderRecord after = record();
  EXPECT_EQ(after.State, "PartiallyProtected");
  // c.mkv has neither an asset nor a file here, so its entry is dropped. d.mkv keeps its entry
  // because its file is on disk, and as it is still pending the folder is only partly protected.
  EXPECT_EQ(states(after), (std::vector<std::pair<std::string, std::string>>{
                               {"a.mkv", "protected"}, {"b.mkv", "protected"}, {"d.mkv", "pending"},
                               {"e.mkv", "protected"}}));
  // With c.mkv gone, e.mkv has moved from index 4 to 3. The asset was matched although the pending
  // entry says 10 bytes and the asset 40.
  EXPECT_EQ(after.Private.Entries[3].AssetID, fifthID);
  EXPECT_EQ(after.Private.Entries[3].ActualMethod, "secure");

  // Once the last file is protected and its source removed, the folder is
  // whole, its emptied folders go and it stays so at every later unlock.
  catalogue::FolderEntry d = entry("d.mkv", 10, 4);
  ASSERT_TRUE(fs::remove(rootPath + "/d.mkv"));
  ASSERT_TRUE(fs::remove(rootPath + "/e.mkv"));
  catalogue::FolderRecord r = record();
  // Index 2 is d.mkv since the earlier resume dropped c.mkv; the new entry brings the asset ID
  // that the pending one lacked.
  r.Private.Entries[2] = d;
  r.Private.Directories = {"Extras"};
  ASSERT_THAT(c->PutFolderRecord(ctx, r), base::IsOk());
  fs::create_directories(rootPath + "/Extras");
  resume();
  EXPECT_EQ(record().State, "FullyProtected");
  EXPECT_TRUE(record().Private.DirectoriesRemoved);
  EXPECT_FALSE(fs::exists(rootPath + "/Extras"));
  resume();
  EXPECT_EQ(record().State, "FullyProtected");
  // Settling a protection must not set off the clean-up that belongs to a restore, even over
  // several resumes.
  EXPECT_TRUE(finalised.empty());

  // No entry left at all: the protection failed.
  r = record();
  r.Private.Entries.clear();
  ASSERT_THAT(c->PutFolderRecord(ctx, r), base::IsOk());
  resume();
  EXPECT_EQ(record().State, "ProtectionFailed");
}

TEST_F(FolderReconcileTest, ARestoreIsFinishedOnlyForFilesThatStillVerify) {
  putRecord({entry("a.mkv", 100, 1), entry("b.mkv", 200, 2), entry("c.mkv", 300, 3)});
  setState(catalogue::kFolderRestoring);
  const catalogue::FolderRecord r = record();
  for (int i = 0; i < 2; ++i) ASSERT_THAT(writeBack(ctx, *c->GetAsset(ctx, r.Private.Entries[i].AssetID)), base::IsOk());
  // b.mkv was edited after its restore: it is no longer the asset's bytes.
  writeAll(rootPath + "/b.mkv", randomBytes(200, 9));
  resume();
  EXPECT_EQ(record().State, "RestoreIncomplete");
  // b.mkv goes back to protected although its asset says restored, because the file no longer
  // verifies. Its asset is therefore kept out of the finalisation, which receives a.mkv alone.
  EXPECT_EQ(states(record()), (std::vector<std::pair<std::string, std::string>>{
                                  {"a.mkv", "restored"}, {"b.mkv", "protected"}, {"c.mkv", "protected"}}));
  ASSERT_EQ(finalised, (std::vector<std::vector<std::string>>{{"a.mkv"}}));
  EXPECT_EQ(wholeRoots, std::vector<bool>{false});

  // The original bytes are enough here: the asset of b.mkv is still marked restored from the first
  // writeBack. c.mkv was not restored before, so it needs the full writeBack.
  writeAll(rootPath + "/b.mkv", plain.at(r.Private.Entries[1].AssetID));
  ASSERT_THAT(writeBack(ctx, *c->GetAsset(ctx, r.Private.Entries[2].AssetID)), base::IsOk());
  resume();
  EXPECT_EQ(record().State, "Restored");
  ASSERT_EQ(finalised.size(), 2u);
  // The closing finalisation is handed all three files, a.mkv for the second time, so finalising a
  // file twice has to be possible.
  EXPECT_EQ(finalised[1].size(), 3u);
  EXPECT_EQ(wholeRoots, (std::vector<bool>{false, true}));
}

TEST_F(FolderReconcileTest, AnAbsentDriveKeepsItsEntriesAndIsSettledAgainWhenBack) {
  putRecord({entry("a.mkv", 10, 1), pending("b.mkv")});
  auto stored = c->GetStorageRoot(ctx, rootID);
  stored->VolumeID = "root-volume";
  ASSERT_THAT(c->UpdateStorageRoot(ctx, *stored), base::IsOk());
  auto mounted = std::make_shared<std::string>("another-volume");
  ServiceTestAccess::setRootIdentity(*s, [mounted](const std::string& p) -> base::Result<rootid::Identity> {
    rootid::Identity id;
    id.VolumeID = *mounted;
    id.MountPoint = p;
    return id;
  });
  resume();
  EXPECT_EQ(record().State, "Unavailable");
  // b.mkv is pending with no file on disk, which on a present drive would cost it its entry. While
  // another volume is mounted, a missing file proves nothing, so both entries stay.
  EXPECT_EQ(record().Private.Entries.size(), 2u);

  *mounted = "root-volume";
  // The file is put in place before the second resume, since from now on the disk is believed
  // again and the entry would otherwise be dropped.
  writeAll(rootPath + "/b.mkv", randomBytes(10, 2));
  resume();
  EXPECT_EQ(record().State, "PartiallyProtected");
  EXPECT_EQ(record().Private.Entries.size(), 2u);
}

TEST_F(FolderReconcileTest, ASubtitleWhoseAssetIsGoneLosesItsParentAndTheRecordStillSettles) {
  catalogue::FolderEntry film = entry("Film.mkv", 10, 1);
  // The subtitle's asset was never written (or is gone): only its entry.
  catalogue::FolderEntry sub = film;
  // The copied entry still says protected, but the fresh ID leads to no asset in the catalogue.
  sub.AssetID = catalogue::NewID();
  sub.RelativePath = "Film.en.srt";
  sub.Kind = "subtitle";
  auto film_asset = c->GetAsset(ctx, film.AssetID);
  film_asset->Private.Facts.MIMEType = "video/x-matroska";
  ASSERT_THAT(c->PutAsset(ctx, *film_asset), base::IsOk());
  sub.ParentAssetID = film.AssetID;
  putRecord({film, sub});
  const ResumeReport report = resume();
  EXPECT_EQ(record().State, "FullyProtected");
  // Only the link to the parent is cleared; the entry stays at its index. The record is settled
  // and not passed over, which the zero in Skipped confirms.
  EXPECT_EQ(record().Private.Entries[1].ParentAssetID, "");
  EXPECT_EQ(report.Skipped, 0);
}

}  // namespace
}  // namespace zelvane::library
