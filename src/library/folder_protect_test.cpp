// The folder protection run over real folders in Secure Mode: records,
// states, the clean-up, progress across roots, pause and resume by task,
// and too little free space for one file.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "diagnostics/event.h"
#include "diagnostics/store.h"
#include "library/folder_plan.h"
#include "library/import_job.h"
#include "library/scan_import.h"
#include "library/source_cleanup.h"
#include "library/startup.h"
#include "library/task_view.h"
#include "library/test_support.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

// Runs the protection service on real temporary folders and compares the stored folder record with
// what is left on disk. The first fixture unlocks a profile and offers lookups into records; its
// tests cover a normal run, a pause with its resume, refusals and kills. For the kills, the crash
// test starts the child test as a process of its own, steered by environment variables, and then
// unlocks the same data folder to see what survived. The second fixture calls the directory
// clean-up directly and reads from diagnostic events why a directory stayed.
class FolderProtectTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // The catalogue exists just while the profile is unlocked, so this has to come before c is
    // fetched below. A test that locks and unlocks again must fetch c anew.
    unlocked();
    ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(20));
    c = ServiceTestAccess::catalogue(*s);
  }

  // Compares the path exactly. With no such root it reports a failure and returns an empty record,
  // so the checks that follow fail without crashing the test.
  catalogue::FolderRecord recordOf(const std::string& folder) {
    auto roots = c->ListActiveStorageRoots(ctx);
    EXPECT_THAT(roots, base::IsOk());
    for (const auto& r : *roots) {
      if (r.Path == folder) {
        auto rec = c->GetFolderRecordByRoot(ctx, r.ID);
        EXPECT_THAT(rec, base::IsOk()) << folder;
        return rec.ok() ? *rec : catalogue::FolderRecord{};
      }
    }
    ADD_FAILURE() << "no root for " << folder;
    return {};
  }
  // Records use backslashes between path parts, so rel has to as well. The pointer leads into r:
  // keep the record in a variable for as long as the entry is used.
  static const catalogue::FolderEntry* entryAt(const catalogue::FolderRecord& r, const std::string& rel) {
    for (const auto& e : r.Private.Entries) {
      if (e.RelativePath == rel) return &e;
    }
    return nullptr;
  }

  std::shared_ptr<catalogue::Catalogue> c;
};

// Each root shows another way to end. A has an excluded file that keeps its directories, so it is
// partly protected without a failure. B has a system file that is blocked, so it is partly
// protected with one. C has nothing in the way and is fully protected.
TEST_F(FolderProtectTest, ASelectionOfThreeRootsEndsInThePartsStatesWithOneProgressCount) {
  const std::string ffmpeg = findProgram("ffmpeg");
  const std::string a = dir.file("A"), b = dir.file("B"), d = dir.file("C");
  // With ffmpeg at hand the film is a real video; otherwise plain bytes take its place, and the
  // checks that tie the subtitle to the film are left out.
  if (!ffmpeg.empty()) {
    fs::create_directories(a + "/Film");
    ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt", "yuv420p",
                                 "-c:v", "mpeg4", a + "/Film/Movie.mkv"}),
              0);
  } else {
    writeBytes(a + "/Film/Movie.mkv", 3000, 1);
  }
  writeAll(a + "/Film/Movie.en.forced.srt", base::ByteView(reinterpret_cast<const std::uint8_t*>("1\n00:00:01,000 --> 00:00:02,000\nHi\n"), 36));
  writeBytes(a + "/Film/Extras/Skip/kept.mkv", 3000, 2);
  writeBytes(a + "/Show/S1/e1.mkv", 3000, 3);
  writeBytes(b + "/b1.mkv", 3000, 4);
  writeAll(b + "/.DS_Store", base::ByteView());
  writeBytes(d + "/Sub/c1.mkv", 3000, 5);

  std::vector<ImportProgress> seen;
  ImportOutcome run = s->ProtectFolderSelectionWithModeControlled(
      ctx, {a, b, d}, {a + "/Film/Extras/Skip"}, "secure", [&](const ImportProgress& p) { seen.push_back(p); },
      nullptr);
  ASSERT_THAT(run.err, base::IsOk()) << run.err.Text();
  // Three files of A and one each of B and C. The excluded kept.mkv and the blocked .DS_Store are
  // not among them.
  EXPECT_EQ(run.result.Imported.size(), 5u);

  const catalogue::FolderRecord ra = recordOf(a);
  EXPECT_EQ(ra.State, "PartiallyProtected");
  // Nothing failed in A, so the clean-up ran, but it could not remove the directories above
  // kept.mkv and the flag stays false.
  EXPECT_FALSE(ra.Private.DirectoriesRemoved);
  for (const char* rel : {"Film\\Movie.mkv", "Film\\Movie.en.forced.srt", "Show\\S1\\e1.mkv"}) {
    const auto* e = entryAt(ra, rel);
    ASSERT_NE(e, nullptr) << rel;
    EXPECT_EQ(e->State, "protected") << rel;
  }
  const auto* srt = entryAt(ra, "Film\\Movie.en.forced.srt");
  EXPECT_EQ(srt->Kind, "subtitle");
  if (!ffmpeg.empty()) {
    EXPECT_EQ(srt->ParentAssetID, entryAt(ra, "Film\\Movie.mkv")->AssetID);
    EXPECT_EQ(srt->SubtitleLanguage, "en");
    EXPECT_TRUE(srt->SubtitleForced);
  }
  // The excluded folder and its parents stay; the emptied ones go.
  EXPECT_TRUE(fs::is_regular_file(a + "/Film/Extras/Skip/kept.mkv"));
  EXPECT_FALSE(fs::exists(a + "/Show"));
  EXPECT_FALSE(fs::exists(a + "/Film/Movie.mkv"));

  const catalogue::FolderRecord rb = recordOf(b);
  EXPECT_EQ(rb.State, "PartiallyProtected");
  // The blocked file has an entry of its own with its status as the error code, and it stays on
  // disk.
  const auto* store = entryAt(rb, ".DS_Store");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->State, "failed");
  EXPECT_EQ(store->ErrorCode, "SYSTEM_METADATA");
  EXPECT_EQ(store->Kind, "ancillary");
  EXPECT_TRUE(fs::exists(b + "/.DS_Store"));

  const catalogue::FolderRecord rc = recordOf(d);
  EXPECT_EQ(rc.State, "FullyProtected");
  // With no failure and no file left in the root, its directories go and the record says so.
  EXPECT_TRUE(rc.Private.DirectoriesRemoved);
  EXPECT_FALSE(fs::exists(d + "/Sub"));

  // One count across the roots: the last root's file is the fifth of five.
  std::int64_t maxIndex = 0;
  for (const auto& p : seen) {
    // Each root would report its own count; the selection replaces it with the sum 3 + 1 + 1. The
    // highest index comes from C, whose file 1 is shifted by the 4 files before it.
    EXPECT_EQ(p.FileTotal, 5) << p.Phase;
    maxIndex = std::max(maxIndex, p.FileIndex);
  }
  EXPECT_EQ(maxIndex, 5);
  EXPECT_EQ(seen.front().Phase, "checking");
  EXPECT_EQ(seen.back().Phase, "complete");
}

TEST_F(FolderProtectTest, APauseAfterTheThirdFileResumesByTaskAndTooLittleSpaceFailsOneFile) {
  const std::string root = dir.file("R");
  // The fourth file is larger than the others, so a limit on free space can hit it alone.
  for (int i = 1; i <= 5; ++i) writeBytes(root + "/f" + std::to_string(i) + ".mkv", i == 4 ? 5000 : 3000, i);
  // One byte less than the fourth file needs; enough for the others.
  const std::uint64_t tight = secureTempEstimate(5000) - 1;
  // The reported free space stays the same however many files are done, so the result does not
  // depend on the disk the test runs on.
  ServiceTestAccess::setWorkspaceFreeSpace(*s, [tight](const std::string&) -> base::Result<std::uint64_t> {
    return tight;
  });
  auto task = s->CreateFolderSelectionTask(ctx, {root}, {}, "secure");
  ASSERT_THAT(task, base::IsOk());

  int calls = 0;
  // Pause is asked before and after each file: calls 1 and 2 belong to the first, 3 and 4 to the
  // second, 5 and 6 to the third. True on call 6 thus stops the run right after the third file.
  // The blanks around the task ID check that it is trimmed.
  ImportOutcome first = s->ProtectFolderSelectionTaskControlled(ctx, {root}, {}, "secure", "  " + task->ID + " ",
                                                                nullptr, [&] { return ++calls == 6; });
  EXPECT_THAT(first.err, base::ErrorIs(ErrOperationPaused));
  EXPECT_EQ(first.result.Imported.size(), 3u);
  catalogue::FolderRecord r = recordOf(root);
  EXPECT_EQ(r.State, "InterruptedRecoverable");
  // The pause saves the record at once, so the checkpoint is 3 even if the save after the third
  // file was not yet due. The fourth entry, at index 3, was not begun.
  EXPECT_EQ(r.Private.ProtectionCheckpoint, 3);
  EXPECT_EQ(r.Private.Entries[3].State, "pending");

  // The three protected files are passed over. The fourth fails for lack of space, which does not
  // stop the fifth, so there is one import and one failure.
  ImportOutcome second = s->ProtectFolderSelectionTaskControlled(ctx, {root}, {}, "secure", task->ID, nullptr, nullptr);
  ASSERT_THAT(second.err, base::IsOk()) << second.err.Text();
  EXPECT_EQ(second.result.Imported.size(), 1u);
  ASSERT_EQ(second.result.Failures.size(), 1u);
  EXPECT_EQ(second.result.Failures[0].ErrorCode, "INSUFFICIENT_SPACE");
  r = recordOf(root);
  EXPECT_EQ(r.State, "PartiallyProtected");
  // The indexes still fit after the resume: the three protected entries keep their places, and the
  // fourth and fifth are added again behind them.
  EXPECT_EQ(r.Private.Entries[3].ErrorCode, "INSUFFICIENT_SPACE");
  EXPECT_EQ(r.Private.Entries[4].State, "protected");
  // The space check comes before a job is made, so the original has not been touched.
  EXPECT_TRUE(fs::is_regular_file(root + "/f4.mkv"));
}

// Each call stops at an earlier check than the one before it can reach: the empty folder passes
// mode and scope and fails on its plan, "Secure" fails on its capital letter, and the last has a
// valid mode and so gets as far as the scope check.
TEST_F(FolderProtectTest, NothingToProtectAndTheRefusals) {
  const std::string empty = dir.file("E");
  fs::create_directories(empty + "/sub");
  ImportOutcome none = s->ProtectFolderWithModeControlled(ctx, empty, "secure", nullptr, nullptr);
  EXPECT_THAT(none.err, base::ErrorIs(ErrNoStableMedia));
  EXPECT_THAT(s->ProtectFolderWithModeControlled(ctx, empty, "Secure", nullptr, nullptr).err,
              base::ErrorIs(ErrInvalidProtectionMode));
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  EXPECT_THAT(s->ProtectFolderWithModeControlled(ctx, empty, "secure", nullptr, nullptr).err,
              base::ErrorIs(ErrFullScopeRequired));
}

// ---- Crash safety: a child killed at each step of the run ----

// The child's side: ZELVANE_FOLDER_CHILD_DATA names the data folder, _ROOT
// the folder to protect in Secure Mode and _POINT where to die
// ("<step>:<position>", the run's step points).
TEST(FolderProtectChild, Run) {
  const char* data = std::getenv("ZELVANE_FOLDER_CHILD_DATA");
  const char* root = std::getenv("ZELVANE_FOLDER_CHILD_ROOT");
  const char* point = std::getenv("ZELVANE_FOLDER_CHILD_POINT");
  // In an ordinary test run the variables are not set and this test is skipped.
  if (!data || !root || !point) GTEST_SKIP() << "runs only as the child of a crash test";
  auto made = New(data, testServiceOptions());
  // The exit codes differ so that the status shown by the parent tells how far the child came.
  // _exit leaves at once, without the clean-up of a normal end.
  if (!made.ok()) ::_exit(10);
  Service& s = **made;
  if (!s.Unlock(kTestPassword).ok()) ::_exit(11);
  ServiceTestAccess::setStableDelay(s, std::chrono::milliseconds(20));
  const std::string at = point;
  ServiceTestAccess::setFolderRunStep(s, [at](std::string_view step, std::int64_t position) {
    // SIGKILL cannot be caught, so no destructor runs and no further save is made: what the parent
    // finds is just what had been written by this step.
    if (at == std::string(step) + ":" + std::to_string(position)) ::kill(::getpid(), SIGKILL);
  });
  (void)s.ProtectFolderWithModeControlled(base::Context(), root, "secure", nullptr, nullptr);
  ::_exit(3);  // the kill point was never reached
}

// After the next unlock and its resume nothing is lost: every file is at
// its path as it was, or protected by an item that reads back as it; the
// record names only items that exist there, and a later run finishes the
// folder.
TEST_F(FolderProtectTest, KilledAtEachStepTheNextUnlockLosesNoFile) {
  // One file lies in the root itself and three share a directory, so the clean-up has something to
  // remove. Position 3 is Sub\3.mkv.
  const std::vector<std::string> rels = {"1.mkv", "Sub\\2.mkv", "Sub\\3.mkv", "Sub\\4.mkv"};
  int n = 0;
  // The points lie before an asset is stored, before a record save and before the final save, with
  // early, middle and last files. The final step reports position 0.
  for (const std::string point : {"before_asset:1", "before_asset:3", "before_checkpoint:2", "before_checkpoint:4",
                                  "before_final_save:0"}) {
    SCOPED_TRACE("killed at " + point);
    // Each point gets a folder of its own, while the data folder is shared, so the roots of
    // earlier rounds are still in the catalogue.
    const std::string root = dir.file("crash" + std::to_string(++n));
    std::map<std::string, base::Bytes> originals;
    for (std::size_t i = 0; i < rels.size(); ++i) {
      std::string path = rels[i];
      std::replace(path.begin(), path.end(), '\\', '/');
      // Size and seed differ for each file and round, so a file that came back under the wrong
      // path would not compare equal.
      originals[rels[i]] = randomBytes(200000 + i * 1000, static_cast<unsigned>(n * 10 + i));
      writeAll(root + "/" + path, originals[rels[i]]);
    }
    // The child unlocks the same data folder, so the parent gives up its own session first.
    s->Lock();
    const int status = runChildTest("FolderProtectChild.Run", {"ZELVANE_FOLDER_CHILD_DATA=" + dir.file("data"),
                                                               "ZELVANE_FOLDER_CHILD_ROOT=" + root,
                                                               "ZELVANE_FOLDER_CHILD_POINT=" + point});
    // An ordinary exit would mean that the child failed early or never reached the kill point, and
    // the checks below would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
    // The old pointer belongs to the session from before the lock.
    c = ServiceTestAccess::catalogue(*s);
    // After this no job may be left half done, and none may have failed.
    auto resumed = s->ResumeIncomplete(ctx);
    ASSERT_THAT(resumed, base::IsOk());
    EXPECT_EQ(resumed->Failed, 0);
    EXPECT_TRUE(c->ListIncompleteJobs(ctx)->empty());

    std::string rootID;
    auto roots = c->ListStorageRoots(ctx);
    ASSERT_THAT(roots, base::IsOk());
    for (const auto& r : *roots) {
      if (r.Path == root) rootID = r.ID;
    }
    ASSERT_FALSE(rootID.empty());
    // Asks the catalogue afresh on each call, as it is needed both after the resume and after the
    // later run.
    auto itemsAt = [&] {
      std::map<std::string, catalogue::Asset> out;
      auto assets = c->ListAssetsOfRoot(ctx, rootID);
      EXPECT_THAT(assets, base::IsOk());
      if (assets.ok()) {
        for (const catalogue::Asset& a : *assets) out[a.Private.RelativePath] = a;
      }
      return out;
    };
    std::map<std::string, catalogue::Asset> items = itemsAt();
    for (const auto& [rel, bytes] : originals) {
      std::string path = rel;
      std::replace(path.begin(), path.end(), '\\', '/');
      const bool original = fs::exists(root + "/" + path) && readAll(root + "/" + path) == bytes;
      const auto item = items.find(rel);
      const bool isProtected = item != items.end() && item->second.State == catalogue::kAssetEncrypted;
      // Exactly one of the two has to hold. Neither would mean a lost file, and both would mean an
      // original left beside its protected copy.
      EXPECT_TRUE(original != isProtected) << rel;
      if (isProtected) {
        EXPECT_EQ(readAssetPlaintext(*s, item->second.ID), bytes) << rel;
      }
    }
    const catalogue::FolderRecord record = recordOf(root);
    // This state would mean that the record still looks like a running protection although its
    // process is dead.
    EXPECT_NE(record.State, "Protecting");
    for (const catalogue::FolderEntry& e : record.Private.Entries) {
      if (e.State == catalogue::kEntryProtected) {
        ASSERT_TRUE(items.contains(e.RelativePath)) << e.RelativePath;
        // The ID has to match as well: an asset at the same path that the entry does not name is
        // not enough.
        EXPECT_EQ(items[e.RelativePath].ID, e.AssetID);
      } else {
        // An entry that is not protected still has its file.
        EXPECT_TRUE(e.AssetID.empty());
        std::string path = e.RelativePath;
        std::replace(path.begin(), path.end(), '\\', '/');
        EXPECT_TRUE(fs::exists(root + "/" + path)) << e.RelativePath;
      }
    }
    if (point == "before_asset:3") {
      // The Part's case: the third file's job finished, the record never
      // learnt its id, so its entry goes and the folder is partly done.
      EXPECT_EQ(record.State, "PartiallyProtected");
      EXPECT_EQ(entryAt(record, "Sub\\3.mkv"), nullptr);
      const auto* fourth = entryAt(record, "Sub\\4.mkv");
      ASSERT_NE(fourth, nullptr);
      // The kill came before the fourth file was begun, so its entry is still the one written
      // before the loop.
      EXPECT_EQ(fourth->State, "pending");
    }

    // A later run finishes what is left, and every file reads back.
    ImportOutcome again = s->ProtectFolderWithModeControlled(ctx, root, "secure", nullptr, nullptr);
    // After a kill at the last file or before the final save, the unlock may have left nothing to
    // do, and the run then refuses the folder. That is no error here.
    if (again.err) {
      EXPECT_THAT(again.err, base::ErrorIs(ErrNoStableMedia));
    }
    items = itemsAt();
    for (const auto& [rel, bytes] : originals) {
      ASSERT_TRUE(items.contains(rel)) << rel;
      EXPECT_EQ(items[rel].State, catalogue::kAssetEncrypted) << rel;
      EXPECT_EQ(readAssetPlaintext(*s, items[rel].ID), bytes) << rel;
    }
    // Has to hold even where the later run was refused, because that refusal comes before the
    // run's own clean-up.
    EXPECT_FALSE(fs::exists(root + "/Sub"));
  }
}

TEST(SourceDirectories, DerivedFromFilesDeepestFirst) {
  // The first path gives a\b and its parent a, the second gives a once more, which is listed once,
  // and e.jpg lies in the root and gives none. The deepest directory comes first because a parent
  // is empty only after its children have gone.
  EXPECT_EQ(protectedSourceDirectories({"a\\b\\c.mp4", "a\\d.mkv", "e.jpg"}), (std::vector<std::string>{"a\\b", "a"}));
  // Paths that climb out of the root or begin with a separator give no directory, so the clean-up
  // is not led outside the root.
  EXPECT_TRUE(protectedSourceDirectories({"..\\x\\y.mkv", "\\z\\w.mkv"}).empty());
}

// Calls the clean-up directly, with no protection run before it.
class SourceCleanupTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // skipped() reads diagnostic events, so they are switched on before a test begins.
    ASSERT_THAT(s->SetDeveloperDiagnosticsEnabled(true), base::IsOk());
    root = dir.file("root");
    fs::create_directories(root);
  }
  void TearDown() override {
    // The probe is set for the whole process, so one left in place would also answer for the tests
    // that follow.
    testhooks::SetMountProbe(nullptr);
    ServiceFixture::TearDown();
  }
  // Maps each directory that stayed to the reason given for it. A clean-up error carries no reason
  // here and is entered as "error".
  std::map<std::string, std::string> skipped() {
    std::map<std::string, std::string> out;
    auto events = s->ListDeveloperDiagnosticEvents(ctx, {"Protect"});
    EXPECT_THAT(events, base::IsOk());
    for (const auto& e : *events) {
      if (e.Name == "ProtectionCleanupDirectorySkipped" && e.Fields.contains("relative")) {
        out[*e.Fields.at("relative").text()] = *e.Fields.at("reason").text();
      }
      if (e.Name == "ProtectionCleanupError") out[*e.Fields.at("relative").text()] = "error";
    }
    return out;
  }
  std::string root;
};

TEST_F(SourceCleanupTest, OnlyEmptyOrdinaryFoldersOfTheManifestGo) {
  // Each name in the list below is a case of its own: a nested pair that can go, a directory with
  // a file in it, a link, a mount, one that does not exist, the root itself and a path outside it.
  fs::create_directories(root + "/a/b");
  fs::create_directories(root + "/full");
  writeAll(root + "/full/desktop.ini", base::ByteView());
  fs::create_directories(dir.file("outside"));
  fs::create_directory_symlink(dir.file("outside"), root + "/link");
  fs::create_directories(root + "/mounted");
  // Claims that one directory is a mount point, so this case needs no rights to mount anything.
  testhooks::SetMountProbe([](const std::string& p) { return p.ends_with("/mounted"); });
  const bool done = ServiceTestAccess::removeOriginalDirectories(
      *s, root, {"a\\b", "full", "link", "mounted", "gone", "a", ".", "..\\x"});
  // False because full, link and mounted stay and ..\x is refused. The others go on regardless:
  // a\b is removed first, and a is then empty and goes too.
  EXPECT_FALSE(done);
  EXPECT_FALSE(fs::exists(root + "/a"));
  EXPECT_TRUE(fs::exists(root + "/full/desktop.ini"));
  EXPECT_TRUE(fs::is_symlink(root + "/link"));
  EXPECT_TRUE(fs::is_directory(root + "/mounted"));
  EXPECT_TRUE(fs::exists(dir.file("outside")));
  // The missing directory and the root itself are absent from this map: neither counts as
  // something left behind.
  EXPECT_EQ(skipped(), (std::map<std::string, std::string>{{"full", "not_empty"},
                                                            {"link", "not_ordinary_directory_or_reparse_point"},
                                                            {"mounted", "not_ordinary_directory_or_reparse_point"},
                                                            {"..\\x", "error"}}));
  // A manifest whose folders are all gone or name the root is complete.
  EXPECT_TRUE(ServiceTestAccess::removeOriginalDirectories(*s, root, {"gone", "."}));
}

// A real bind mount inside the manifest, made in a mount namespace of one
// thread only (so nothing outside this test sees it): it is another mount
// and stays, mounted.
TEST_F(SourceCleanupTest, ARealBindMountIsAnotherMountAndStays) {
  fs::create_directories(dir.file("elsewhere"));
  // The directory mounted here is empty, so having content cannot be what keeps it; just the mount
  // check can.
  fs::create_directories(root + "/bound");
  std::string skip;
  bool done = true;
  bool stillMounted = false;
  std::thread([&] {
    // Needs a right that many test machines do not give. The reason is kept in skip, since a
    // return here leaves just the thread and not the test.
    if (::unshare(CLONE_NEWNS) != 0) {
      skip = std::string("no mount namespace here: ") + std::strerror(errno);
      return;
    }
    // A new namespace may still share mount events with the one it was copied from. Making all
    // mounts private first keeps the bind mount from showing up outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.file("elsewhere").c_str(), (root + "/bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      skip = std::string("no bind mount here: ") + std::strerror(errno);
      return;
    }
    // Has to run in this thread, since the others do not see the mount.
    done = ServiceTestAccess::removeOriginalDirectories(*s, root, {"bound"});
    struct stat inside {}, outside {};
    stillMounted = ::stat((root + "/bound").c_str(), &inside) == 0 && ::stat(root.c_str(), &outside) == 0 &&
                   fs::is_directory(root + "/bound");
    (void)::umount2((root + "/bound").c_str(), MNT_DETACH);
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_FALSE(done);
  EXPECT_TRUE(stillMounted);
  EXPECT_EQ(skipped(), (std::map<std::string, std::string>{{"bound", "not_ordinary_directory_or_reparse_point"}}));
}

TEST_F(SourceCleanupTest, WhatRemainsUnderARoot) {
  fs::create_directories(root + "/.zelvane");
  writeAll(root + "/.zelvane/x.bak", base::ByteView());
  fs::create_directories(root + "/empty/deeper");
  // Neither the content of .zelvane nor empty directories count as something left.
  EXPECT_FALSE(hasReadableEligibleFiles(root));
  writeAll(root + "/empty/.DS_Store", base::ByteView());
  // A system file does count, so a root that still holds one is not reported as fully protected.
  EXPECT_TRUE(hasReadableEligibleFiles(root));
  // A root that does not exist has nothing left in it and gives false, not an error.
  EXPECT_FALSE(hasReadableEligibleFiles(dir.file("missing")));
}

}  // namespace
}  // namespace zelvane::library
