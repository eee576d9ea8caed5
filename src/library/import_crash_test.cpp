// A folder import stopped by SIGKILL at points across its files: at the
// next unlock and refresh every file is either protected (its source gone,
// its plaintext whole) or a plain file listed once for review with the
// reason, and none is both.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <set>

#include "catalogue/catalogue.h"
#include "library/import_job.h"
#include "library/reconcile.h"
#include "library/roots_refresh.h"
#include "library/scan_import.h"
#include "library/startup.h"
#include "library/test_crash_child.h"
#include "library/test_support.h"
#include "testsupport/matchers.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 5;

std::string fileName(int i) { return "clip" + std::to_string(i) + ".mkv"; }

// The child: imports ZELVANE_IMPORT_CRASH_FOLDER on the library in
// ZELVANE_IMPORT_CRASH_DATA. Started by runTestChildKilledAt it reports
// every progress record and goes on until the parent's kill lands; given
// ZELVANE_IMPORT_CRASH_AT it kills itself inside that progress record.
TEST(ImportCrashChild, ImportsAFolderUntilKilled) {
  const char* data = std::getenv("ZELVANE_IMPORT_CRASH_DATA");
  if (!data) GTEST_SKIP() << "started by the crash test only";
  const std::string folder = std::getenv("ZELVANE_IMPORT_CRASH_FOLDER");
  const char* at = std::getenv("ZELVANE_IMPORT_CRASH_AT");
  const int stopAt = at ? std::atoi(at) : 0;
  // Named progress records ("phase:detail:file"): at the first the
  // catalogue as it stands is copied aside, what a power cut would leave of
  // it when the write just before was the last flushed one; the child dies
  // in the second.
  const char* copyAt = std::getenv("ZELVANE_IMPORT_CRASH_COPY_AT");
  const char* dieAt = std::getenv("ZELVANE_IMPORT_CRASH_DIE_AT");
  auto made = New(data, testServiceOptions());
  ASSERT_THAT(made, base::IsOk());
  std::unique_ptr<Service> s = std::move(*made);
  ASSERT_THAT(s->Unlock(kTestPassword), base::IsOk());
  ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(1));
  int seen = 0;
  const std::string dataDir = data;
  ImportOutcome run = s->ImportFolderWithProgress(base::Context(), folder, [&](const ImportProgress& p) {
    if (++seen == stopAt) ::raise(SIGKILL);
    const std::string here = p.Phase + ":" + p.Detail + ":" + std::to_string(p.FileIndex);
    if (copyAt && here == copyAt) {
      fs::create_directories(dataDir + "/durable");
      for (const char* name : {"catalogue.sqlite3", "catalogue.sqlite3-wal"}) {
        std::error_code ec;
        fs::copy_file(dataDir + "/" + name, dataDir + "/durable/" + name, fs::copy_options::overwrite_existing, ec);
        if (ec) ::_exit(14);
      }
    }
    if (dieAt && here == dieAt) ::raise(SIGKILL);
    reportTestPoint();
  });
  std::fprintf(stderr, "the import ended before the kill: %s\n", run.err ? run.err.Text().c_str() : "done");
  ::_exit(3);
}

class ImportCrashTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(1));
  }

  // A folder of kFiles media files of 96 KiB, with their bytes.
  std::map<std::string, base::Bytes> makeFolder(const std::string& folder, unsigned seed) {
    fs::create_directories(folder);
    std::map<std::string, base::Bytes> originals;
    for (int i = 0; i < kFiles; ++i) {
      writeBytes(folder + "/" + fileName(i), 96 * 1024, seed + static_cast<unsigned>(i));
      originals[fileName(i)] = readAll(folder + "/" + fileName(i));
    }
    return originals;
  }

  // What the desktop does after an unlock: the plan, then the resume of
  // interrupted work when the plan asks for it; then the user's Refresh.
  RefreshResult unlockAndRefresh() {
    open();
    EXPECT_THAT(s->Unlock(kTestPassword), base::IsOk());
    auto plan = s->StartupPlan(ctx);
    EXPECT_THAT(plan, base::IsOk());
    if (plan.ok() && plan->CriticalRecoveryCount > 0) EXPECT_THAT(s->ResumeIncomplete(ctx), base::IsOk());
    return s->RefreshAll(ctx);
  }

  std::string rootOf(const std::string& folder) {
    auto roots = cat().ListStorageRoots(ctx);
    EXPECT_THAT(roots, base::IsOk());
    for (const catalogue::StorageRoot& r : *roots) {
      if (r.Path == folder) return r.ID;
    }
    return "";
  }

  // Every file protected or listed for review, exactly one of the two, its
  // bytes whole either way. The number of files left plain.
  int checkEachFileOnce(const std::string& folder, const std::map<std::string, base::Bytes>& originals) {
    const std::string root = rootOf(folder);
    std::map<std::string, std::string> protectedIDs;
    auto assets = cat().ListAssets(ctx);
    EXPECT_THAT(assets, base::IsOk());
    for (const catalogue::Asset& a : *assets) {
      if (a.StorageRootID != root || a.State != catalogue::kAssetEncrypted) continue;
      EXPECT_FALSE(protectedIDs.contains(a.Private.RelativePath)) << a.Private.RelativePath << " protected twice";
      protectedIDs[a.Private.RelativePath] = a.ID;
    }
    std::map<std::string, int> listed;
    auto pending = s->ListPendingMedia(ctx);
    EXPECT_THAT(pending, base::IsOk());
    for (const PendingMediaView& v : *pending) {
      if (v.RootID != root) continue;
      listed[v.RelativePath]++;
      EXPECT_TRUE(v.ImportCutShort) << v.RelativePath;
    }
    int plain = 0;
    for (const auto& [name, bytes] : originals) {
      SCOPED_TRACE(name);
      const bool isProtected = protectedIDs.contains(name);
      const bool isPlain = fs::exists(folder + "/" + name);
      EXPECT_NE(isProtected, isPlain);
      if (isProtected) {
        EXPECT_EQ(readAssetPlaintext(*s, protectedIDs[name]), bytes);
        EXPECT_EQ(listed[name], 0);
      } else {
        ++plain;
        EXPECT_EQ(readAll(folder + "/" + name), bytes);
        EXPECT_EQ(listed[name], 1);
      }
    }
    return plain;
  }

  int killed(const std::string& folder, int stopAt, int reported) {
    EXPECT_THAT(s->Shutdown(ctx), base::IsOk());
    s.reset();
    std::vector<std::string> env{"ZELVANE_IMPORT_CRASH_DATA=" + dir.file("data"),
                                 "ZELVANE_IMPORT_CRASH_FOLDER=" + folder};
    if (stopAt > 0) {
      env.push_back("ZELVANE_IMPORT_CRASH_AT=" + std::to_string(stopAt));
      return runTestChild("ImportCrashChild.ImportsAFolderUntilKilled", env, std::chrono::seconds(120));
    }
    return runTestChildKilledAt("ImportCrashChild.ImportsAFolderUntilKilled", env, reported);
  }
};

TEST_F(ImportCrashTest, AKilledImportLeavesEveryFileProtectedOrListedOnce) {
  // The number of progress records of a whole import of such a folder.
  int records = 0;
  {
    const std::string calibration = dir.file("calibration");
    makeFolder(calibration, 1000);
    ImportOutcome run = s->ImportFolderWithProgress(ctx, calibration, [&](const ImportProgress&) { ++records; });
    ASSERT_THAT(run.err, base::IsOk()) << run.err.Text();
  }
  ASSERT_GT(records, 4 * kFiles);
  const int perFile = (records - 2) / kFiles;

  struct killCase {
    std::string name;
    int stopAt;    // the record the child dies inside, or 0
    int reported;  // else the records after which the parent kills it
  };
  const std::vector<killCase> cases = {
      {"in the first file's first record", 2, 0},
      {"between two files", 2 + 2 * perFile, 0},
      {"inside the third file's job", 2 + 2 * perFile + perFile / 2, 0},
      {"near the last file's end", records - 2, 0},
      {"while a job goes on", 0, 1 + perFile + perFile / 3},
      {"while a later job goes on", 0, 1 + 3 * perFile + 2 * perFile / 3},
  };
  unsigned seed = 1;
  for (const killCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.file("incoming" + std::to_string(seed));
    const auto originals = makeFolder(folder, seed * 100);
    ++seed;
    const int status = killed(folder, c.stopAt, c.reported);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    RefreshResult refreshed = unlockAndRefresh();
    ASSERT_THAT(refreshed.err, base::IsOk()) << refreshed.err.Text();
    const int plain = checkEachFileOnce(folder, originals);
    EXPECT_EQ(refreshed.report.PendingReview, plain);

    // A second refresh lists the same files again, no more; importing
    // the folder again protects exactly the plain ones and ends the
    // review and its reason.
    ASSERT_THAT(s->RefreshAll(ctx).err, base::IsOk());
    EXPECT_EQ(checkEachFileOnce(folder, originals), plain);
    if (plain > 0) {
      ImportOutcome again = s->ImportFolder(ctx, folder);
      ASSERT_THAT(again.err, base::IsOk()) << again.err.Text();
      EXPECT_EQ(static_cast<int>(again.result.Imported.size()), plain);
    }
    EXPECT_EQ(checkEachFileOnce(folder, originals), 0);
    auto marks = cat().ListFolderImportMarks(ctx);
    ASSERT_THAT(marks, base::IsOk());
    EXPECT_TRUE(marks->empty());
  }
}

// A power cut keeps only what was flushed: the job records written in
// order after the last flushed one may be lost, while the files written
// before them stay. The child copies the catalogue aside at a flushed point,
// goes on and dies further on; the copy is put back before the unlock.
// - the record that lets the object take its final name is flushed: lost
//   after it, the job is back there with its object renamed and its source
//   deleted, and the resume completes it;
// - before it, nothing the job wrote need survive (the job itself may be
//   gone): the temporary object is swept and the file is listed for review.
TEST_F(ImportCrashTest, APowerCutLosingTheOrderedJobRecordsLosesNoFile) {
  struct cut {
    std::string name, durable, dies;
    int protectedAfter;
  };
  const std::vector<cut> cuts = {
      {"after the name's record, dead after the first file's end",
       "committing:Committing the verified opaque .bak file:1", "preparing:Preparing one protected replacement:2", 1},
      {"after the mark, dead before the first object's rename", "preparing:Preparing one protected replacement:1",
       "committing:Preparing the private catalogue record:1", 0},
  };
  unsigned seed = 50;
  for (const cut& c : cuts) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.file("cut" + std::to_string(seed));
    const auto originals = makeFolder(folder, seed++ * 100);
    EXPECT_THAT(s->Shutdown(ctx), base::IsOk());
    s.reset();
    const std::string data = dir.file("data");
    const int status = runTestChild("ImportCrashChild.ImportsAFolderUntilKilled",
                                    {"ZELVANE_IMPORT_CRASH_DATA=" + data, "ZELVANE_IMPORT_CRASH_FOLDER=" + folder,
                                     "ZELVANE_IMPORT_CRASH_COPY_AT=" + c.durable, "ZELVANE_IMPORT_CRASH_DIE_AT=" + c.dies},
                                    std::chrono::seconds(120));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    for (const char* name : {"catalogue.sqlite3", "catalogue.sqlite3-wal"}) {
      fs::copy_file(data + "/durable/" + name, data + "/" + name, fs::copy_options::overwrite_existing);
    }
    fs::remove(data + "/catalogue.sqlite3-shm");
    fs::remove_all(data + "/durable");

    RefreshResult refreshed = unlockAndRefresh();
    ASSERT_THAT(refreshed.err, base::IsOk()) << refreshed.err.Text();
    EXPECT_EQ(checkEachFileOnce(folder, originals), kFiles - c.protectedAfter);
    // No temporary object is left in the hidden store.
    for (const auto& e : fs::directory_iterator(folder + "/.zelvane")) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
    ImportOutcome again = s->ImportFolder(ctx, folder);
    ASSERT_THAT(again.err, base::IsOk()) << again.err.Text();
    EXPECT_EQ(checkEachFileOnce(folder, originals), 0);
  }
}

// An import that ends on its own, or by the user's cancellation, leaves no
// mark: a later refresh lists nothing it did not list before.
TEST_F(ImportCrashTest, AnImportThatEndsLeavesNoMark) {
  const std::string folder = dir.file("incoming");
  makeFolder(folder, 7);
  auto [cancellable, cancelRun] = base::WithCancel(ctx);
  auto cancel = cancelRun;
  int records = 0;
  ImportOutcome run = s->ImportFolderWithProgress(cancellable, folder, [&](const ImportProgress& p) {
    if (p.Phase == "preparing" && ++records == 3) cancel();
  });
  ASSERT_TRUE(run.err);
  auto marks = cat().ListFolderImportMarks(ctx);
  ASSERT_THAT(marks, base::IsOk());
  EXPECT_TRUE(marks->empty());
  auto plan = s->StartupPlan(ctx);
  ASSERT_THAT(plan, base::IsOk());
  EXPECT_EQ(plan->CriticalRecoveryCount, 0);
}

}  // namespace
}  // namespace zelvane::library
