#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "catalogue/job_store.h"
#include "catalogue/test_util.h"
#include "cryptofile/reader.h"
#include "diagnostics/store.h"
#include "jobs/engine.h"
#include "library/assets_open.h"
#include "library/import_job.h"
#include "library/leases.h"
#include "library/roots_refresh.h"
#include "library/scan_import.h"
#include "library/startup.h"
#include "library/test_support.h"
#include "rootid/rootid.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

// Moves the file's modification time by one nanosecond: a rewrite that a
// coarse timestamp would hide.
void touchNanosecond(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class StartupTest : public ServiceFixture {
protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    unlocked();
    rootPath = dir.file("root");
    fs::create_directories(rootPath);
    auto root = ServiceTestAccess::ensureStorageRoot(*s, rootPath, false);
    ASSERT_TRUE(root.ok()) << root.error().Text();
    rootID = root->ID;
    jobStore = std::make_unique<catalogue::CatalogueJobStore>(cat());
    engine = std::make_unique<jobs::Engine>(*jobStore, base::SystemClock());
  }
  std::string at(const std::string& rel) { return rootPath + "/" + rel; }
  jobs::Record createJob(const std::string& root, const std::string& rootDir, const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((rootDir + "/" + rel).c_str(), &st), 0);
    jobs::Plan p;
    p.Version = 1;
    p.StorageRootID = root;
    p.SourceRelative = rel;
    p.OriginalName = rel;
    p.SourceSize = static_cast<std::uint64_t>(st.st_size);
    p.SourceModifiedUnixNano = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    p.RetireSource = true;
    auto job = engine->Create(ctx, p);
    EXPECT_TRUE(job.ok());
    return *job;
  }
  jobs::Record job(const std::string& id) { return *cat().GetJob(ctx, id); }
  // Drives a job until the reporter's hook stops it.
  jobOutcome driveWith(const jobs::Record& j, std::function<void(const ImportProgress&)> hook) {
    fileProgressReporter r{std::move(hook), j.Plan.OriginalName, 1, 1, 0, 4 * j.Plan.SourceSize};
    return ServiceTestAccess::processJob(*s, ctx, *engine, j, &r);
  }

  std::string rootPath, rootID;
  std::unique_ptr<catalogue::CatalogueJobStore> jobStore;
  std::unique_ptr<jobs::Engine> engine;
};

TEST_F(StartupTest, PlanCountsInterruptedWork) {
  auto fresh = s->StartupPlan(ctx);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
  EXPECT_EQ(fresh->CriticalRecoveryCount, 0);
  EXPECT_EQ(fresh->ActiveRoots, 1);
  EXPECT_TRUE(fresh->CatalogueMigrationRan);
  EXPECT_TRUE(fresh->ReferenceRepairNeeded);
  ASSERT_TRUE(s->ReconcileActiveMediaReferences(ctx).ok());

  writeBytes(at("a.mkv"), 1000, 1);
  createJob(rootID, rootPath, "a.mkv");
  int n = 0;
  for (auto state : {catalogue::kFolderProtecting, catalogue::kFolderFullyProtected, catalogue::kFolderRestored}) {
    const std::string folder = dir.file("folder" + std::to_string(++n));
    fs::create_directories(folder);
    auto root = ServiceTestAccess::ensureStorageRoot(*s, folder, false);
    ASSERT_TRUE(root.ok());
    catalogue::FolderRecord f;
    f.ID = catalogue::NewID();
    f.StorageRootID = root->ID;
    f.MetadataVersion = 1;
    f.State = std::string(state);
    f.Private.Version = 1;
    f.Private.RequestedMode = "secure";
    auto put = cat().PutFolderRecord(ctx, f);
    ASSERT_TRUE(put.ok()) << put.error().Text();
  }
  auto plan = s->StartupPlan(ctx);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->CriticalRecoveryCount, 2);  // the job and the "Protecting" folder
  EXPECT_FALSE(plan->ReferenceRepairNeeded);
  nlohmann::ordered_json j = *plan;
  EXPECT_EQ(j.dump(),
            R"({"activeMedia":0,"activeRoots":4,"criticalRecoveryCount":2,"referenceRepairNeeded":false,)"
            R"("catalogueMigrationRan":true})");

  // Either scope; locked, every start-up call refuses.
  ServiceTestAccess::setScope(*s, std::string(kScopeFamily));
  EXPECT_TRUE(s->StartupPlan(ctx).ok());
  EXPECT_TRUE(s->ResumeIncomplete(ctx).ok());
  s->Lock();
  EXPECT_EQ(s->StartupPlan(ctx).error(), ErrProfileLocked);
  EXPECT_EQ(s->ResumeIncomplete(ctx).error(), ErrProfileLocked);
  EXPECT_EQ(s->ReconcileActiveMediaReferences(ctx).error(), ErrProfileLocked);
}

// Every kind of record a resume meets, in one pass: what is left on disk
// and in the catalogue for each.
TEST_F(StartupTest, ResumeGoesOnPastRecordsThatCannotProceed) {
  // An offline root: its folder is there but holds another volume, as an
  // empty mount point does.
  const std::string offlinePath = dir.file("mount");
  fs::create_directories(offlinePath);
  std::string volume = "vol-A";
  ServiceTestAccess::setMountedVolumes(*s, [] { return base::Result<std::vector<rootid::Volume>>(std::vector<rootid::Volume>{}); });
  ServiceTestAccess::setRootIdentity(*s, [&](const std::string& path) -> base::Result<rootid::Identity> {
    if (path != offlinePath) return rootid::ForPath(path);
    rootid::Identity id;
    id.VolumeID = volume;
    id.DriveKind = "removable";
    id.MountPoint = offlinePath;
    id.VolumeRelative = ".";
    return id;
  });
  auto offline = ServiceTestAccess::ensureStorageRoot(*s, offlinePath, false);
  ASSERT_TRUE(offline.ok());
  writeBytes(offlinePath + "/away.mkv", 2000, 2);
  const jobs::Record away = createJob(offline->ID, offlinePath, "away.mkv");
  volume = "vol-B";

  // Not found: the source went before the job ran.
  writeBytes(at("gone.mkv"), 2000, 3);
  const jobs::Record gone = createJob(rootID, rootPath, "gone.mkv");
  fs::remove(at("gone.mkv"));

  // Busy lease: a replacement holds the asset the job is writing.
  writeBytes(at("busy.mkv"), 2000, 4);
  const jobs::Record busyCreated = createJob(rootID, rootPath, "busy.mkv");
  const std::string busyAsset = catalogue::NewID();
  ASSERT_TRUE(engine->Advance(ctx, busyCreated.ID, jobs::kStageProbed).ok());
  ASSERT_TRUE(engine->Advance(ctx, busyCreated.ID, jobs::kStageEncryptingTemp, [&](jobs::Plan& p) {
                      p.FinalRelative = ".zelvane\\" + busyAsset + ".bak";
                      return base::Ok();
                    }).ok());
  auto replacement = ServiceTestAccess::mediaLeases(*s).acquireReplacement(busyAsset);

  // Changed before the commit: withdrawn, so the file can be imported again.
  writeBytes(at("early.mkv"), 2000, 5);
  const jobs::Record early = createJob(rootID, rootPath, "early.mkv");
  touchNanosecond(at("early.mkv"));

  // Changed after the commit: the object holds the confirmed bytes.
  writeBytes(at("late.mkv"), 3000, 6);
  const base::Bytes lateOriginal = readAll(at("late.mkv"));
  const jobs::Record late = createJob(rootID, rootPath, "late.mkv");
  jobOutcome lateRun = driveWith(late, [&](const ImportProgress& p) {
    if (p.Phase == "verifying" && p.Detail.starts_with("Verifying the committed") && p.BytesProcessed == 0) {
      writeBytes(at("late.mkv"), 3000, 60);
    }
  });
  ASSERT_EQ(lateRun.err, ErrSourceChanged);
  ASSERT_EQ(lateRun.job.Stage, jobs::kStageFinalRenamed);
  const base::Bytes lateNewer = readAll(at("late.mkv"));

  // Can never complete: both objects gone at the commit.
  writeBytes(at("broken.mkv"), 2000, 7);
  const base::Bytes brokenOriginal = readAll(at("broken.mkv"));
  const jobs::Record broken = createJob(rootID, rootPath, "broken.mkv");
  catalogue::Catalogue& c = cat();
  jobOutcome brokenRun = driveWith(broken, [&](const ImportProgress& p) {
    if (p.Phase == "committing" && p.Detail.starts_with("Committing")) {
      const jobs::Record now = *c.GetJob(ctx, broken.ID);  // mu is held here
      fs::remove(at(".zelvane/" + now.Plan.TempRelative.substr(9)));
    }
  });
  ASSERT_EQ(brokenRun.err, ErrAmbiguousCommitState) << brokenRun.err.Text();
  const std::string brokenAsset = fs::path(job(broken.ID).Plan.FinalRelative.substr(9)).stem().string();

  // An orphan temporary that no job names, and look-alikes that stay.
  const std::string orphan = ".zelvane-" + catalogue::NewID() + ".bak.tmp";
  writeBytes(at(".zelvane/" + orphan), 10, 8);
  writeBytes(at(".zelvane/.zelvane-notes.bak.tmp"), 10, 9);
  fs::create_directories(at(".zelvane/.zelvane-" + catalogue::NewID() + ".bak.tmp"));

  const std::uint64_t busySequence = job(busyCreated.ID).Sequence;
  auto resumed = s->ResumeIncomplete(ctx);
  ASSERT_TRUE(resumed.ok()) << resumed.error().Text();
  EXPECT_EQ(resumed->Completed, 1);
  EXPECT_EQ(resumed->Skipped, 3);
  EXPECT_EQ(resumed->Withdrawn, 1);
  EXPECT_EQ(resumed->Failed, 1);
  EXPECT_EQ(resumed->TemporariesRemoved, 1);
  std::map<std::string, std::pair<std::string, std::string>> outcomes;
  for (const ResumeRecord& r : resumed->Records) outcomes[r.ID] = {r.Outcome, r.Reason};

  struct row {
    std::string name;
    jobs::Record created;
    std::string outcome, reason, stage;
  };
  for (const row& r : std::vector<row>{
           {"offline root", away, "skipped", "root_offline", std::string(jobs::kStageDiscovered)},
           {"not found", gone, "skipped", "not_found", std::string(jobs::kStageEncryptingTemp)},
           {"busy lease", busyCreated, "skipped", "lease_busy", std::string(jobs::kStageEncryptingTemp)},
           {"changed before commit", early, "withdrawn", "source_changed", std::string(jobs::kStageCancelled)},
           {"changed after commit", late, "completed", "source_changed", std::string(jobs::kStageComplete)},
           {"never completes", broken, "failed", "permanent", ""},
       }) {
    EXPECT_EQ(outcomes[r.created.ID], std::make_pair(r.outcome, r.reason)) << r.name;
    // A job that failed for good goes with the record of its failed
    // protection, later in the same resume.
    if (r.stage.empty()) {
      EXPECT_FALSE(cat().GetJob(ctx, r.created.ID).ok()) << r.name;
    } else {
      EXPECT_EQ(job(r.created.ID).Stage, r.stage) << r.name;
    }
  }

  // Offline: nothing written inside the mount point.
  EXPECT_FALSE(fs::exists(offlinePath + "/.zelvane"));
  EXPECT_TRUE(fs::exists(offlinePath + "/away.mkv"));
  // Not found: its temporary is still named by the job and stays.
  const jobs::Record goneNow = job(gone.ID);
  EXPECT_TRUE(fs::exists(at(".zelvane/" + fs::path(goneNow.Plan.TempRelative.substr(9)).string())));
  // Busy: nothing of the job changed.
  EXPECT_EQ(job(busyCreated.ID).Sequence, busySequence);
  EXPECT_TRUE(fs::exists(at("busy.mkv")));
  // Withdrawn: the source is intact, its temporary removed, no asset.
  EXPECT_TRUE(fs::exists(at("early.mkv")));
  const jobs::Record earlyNow = job(early.ID);
  EXPECT_FALSE(fs::exists(at(".zelvane/" + fs::path(earlyNow.Plan.TempRelative.substr(9)).string())));
  EXPECT_FALSE(cat().GetAsset(ctx, fs::path(earlyNow.Plan.FinalRelative.substr(9)).stem().string()).ok());
  // Completed after the commit: the object holds the confirmed bytes and
  // the newer file stays a plain file.
  const std::string lateAsset = fs::path(job(late.ID).Plan.FinalRelative.substr(9)).stem().string();
  EXPECT_EQ(cat().GetAsset(ctx, lateAsset)->State, catalogue::kAssetEncrypted);
  EXPECT_EQ(readAll(at("late.mkv")), lateNewer);
  {
    auto opened = ServiceTestAccess::openAsset(*s, ctx, lateAsset);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    base::Bytes got(lateOriginal.size());
    EXPECT_EQ(opened->file->ReadAt(got, 0).n, got.size());
    EXPECT_EQ(got, lateOriginal);
    for (auto& c : opened->closers) (void)c->Close();
  }
  // Failed: the source intact; the "error" asset it left accounts for
  // nothing and is removed, so the file can be imported again.
  EXPECT_EQ(readAll(at("broken.mkv")), brokenOriginal);
  EXPECT_FALSE(cat().GetAsset(ctx, brokenAsset).ok());
  EXPECT_EQ(outcomes[brokenAsset], std::make_pair(std::string("removed"), std::string("failed_protection_record_removed")));
  // Sweep: the orphan only.
  EXPECT_FALSE(fs::exists(at(".zelvane/" + orphan)));
  EXPECT_TRUE(fs::exists(at(".zelvane/.zelvane-notes.bak.tmp")));

  (void)replacement->Close();
  ServiceTestAccess::setStableDelay(*s, std::chrono::milliseconds(10));
  auto scan = s->Scan(ctx, rootPath);
  ASSERT_TRUE(scan.ok());
  std::map<std::string, std::string> status;
  for (const Candidate& c : scan->Candidates) status[c.RelativePath] = c.Status;
  EXPECT_EQ(status["broken.mkv"], "supported_stable");
  EXPECT_EQ(status["early.mkv"], "supported_stable");
  EXPECT_EQ(status["late.mkv"], kStatusDuplicateCandidate);

  // The next unlock's plan still counts the records left for it.
  auto plan = s->StartupPlan(ctx);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->CriticalRecoveryCount, 3);
}

TEST_F(StartupTest, CancellationStopsTheResumeAndRecordsNothing) {
  writeBytes(at("a.mkv"), 1000, 1);
  const jobs::Record j = createJob(rootID, rootPath, "a.mkv");
  auto [c, cancel] = base::WithCancel(ctx);
  cancel();
  auto resumed = s->ResumeIncomplete(c);
  ASSERT_FALSE(resumed.ok());
  EXPECT_TRUE(base::Is(resumed.error(), base::ErrCanceled));
  EXPECT_EQ(job(j.ID).Stage, jobs::kStageDiscovered);
  EXPECT_TRUE(fs::exists(at("a.mkv")));

  // Uncancelled, the job runs to its end and the source is retired.
  auto done = s->ResumeIncomplete(ctx);
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(done->Completed, 1);
  EXPECT_EQ(job(j.ID).Stage, jobs::kStageComplete);
  EXPECT_FALSE(fs::exists(at("a.mkv")));
}

TEST_F(StartupTest, DeferredStartupWithAndWithoutRoots) {
  ASSERT_TRUE(s->SetDeveloperDiagnosticsEnabled(true).ok());
  RefreshResult none = s->RunDeferredStartup(ctx, 0);
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.report, RefreshReport{});
  RefreshResult some = s->RunDeferredStartup(ctx, 1);
  EXPECT_FALSE(some.err) << some.err.Text();
  EXPECT_EQ(some.report.Roots, 1);
  EXPECT_EQ(some.report.Available, 1);
  auto events = s->ListDeveloperDiagnosticEvents(ctx, {"Startup"});
  ASSERT_TRUE(events.ok());
  std::vector<std::string> names;
  for (const auto& e : *events) names.push_back(e.Name);
  EXPECT_NE(std::find(names.begin(), names.end(), "FilesystemRootChecksSkipped"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "StorageAvailabilityReconciliationStarted"), names.end())
      << testing::PrintToString(names);
}

}  // namespace
}  // namespace zelvane::library

namespace zelvane::library {
namespace {

// The drive goes between the resume's check of the root and the run of a
// committed job, leaving an empty folder where the object was: the job is
// skipped as offline, not written off, and completes once the drive is back.
TEST_F(StartupTest, ADriveGoneDuringTheResumeSkipsTheJobInsteadOfFailingIt) {
  writeBytes(at("clip.mkv"), 3000, 11);
  const jobs::Record created = createJob(rootID, rootPath, "clip.mkv");
  jobOutcome run = driveWith(created, [&](const ImportProgress& p) {
    if (p.Phase == "verifying" && p.Detail.starts_with("Verifying the committed") && p.BytesProcessed == 0) {
      writeBytes(at("clip.mkv"), 3000, 12);  // stops the run at its source check
    }
  });
  ASSERT_EQ(run.job.Stage, jobs::kStageFinalRenamed);
  fs::remove(at("clip.mkv"));
  const std::string assetID = fs::path(run.job.Plan.FinalRelative.substr(9)).stem().string();

  // The root on a drive of its own identity.
  rootid::Identity drive;
  drive.VolumeID = "linux-uuid:test-drive";
  drive.VolumeSerialID = "linux:test-drive:ext4";
  drive.VolumeLabel = "Test";
  drive.VolumeCapacity = 64'000'000'000;
  drive.DriveKind = "removable";
  drive.MountPoint = rootPath;
  drive.VolumeRelative = ".";
  auto stored = cat().GetStorageRoot(ctx, rootID);
  ASSERT_TRUE(stored.ok());
  stored->VolumeID = drive.VolumeID;
  stored->VolumeSerialID = drive.VolumeSerialID;
  stored->VolumeLabel = drive.VolumeLabel;
  stored->VolumeCapacity = drive.VolumeCapacity;
  stored->VolumeKind = drive.DriveKind;
  stored->VolumeRelative = drive.VolumeRelative;
  ASSERT_TRUE(cat().UpdateStorageRoot(ctx, *stored).ok());

  fs::rename(rootPath, rootPath + ".away");
  fs::create_directories(rootPath);
  // The resume's first look at the mounted volumes still sees the drive;
  // by its second the drive is gone and its mount point holds another.
  int listings = 0;
  bool gone = false;
  ServiceTestAccess::setMountedVolumes(*s, [&] {
    if (++listings == 2) gone = true;
    return base::Result<std::vector<rootid::Volume>>(std::vector<rootid::Volume>{});
  });
  ServiceTestAccess::setRootIdentity(*s, [&](const std::string& path) -> base::Result<rootid::Identity> {
    if (path != rootPath) return rootid::ForPath(path);
    rootid::Identity id = drive;
    if (gone) {
      id.VolumeID = "linux-uuid:another-drive";
      id.VolumeSerialID = "linux:another-drive:ext4";
      id.VolumeLabel = "Another";
      id.VolumeCapacity = 8'000'000'000;
    }
    return id;
  });
  auto first = s->ResumeIncomplete(ctx);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(job(created.ID).Stage, jobs::kStageFinalRenamed);
  EXPECT_EQ(cat().GetAsset(ctx, assetID)->State, catalogue::kAssetPending);
  bool skippedOffline = false;
  for (const ResumeRecord& r : first->Records) {
    if (r.ID == created.ID) skippedOffline = r.Outcome == "skipped" && r.Reason == "root_offline";
  }
  EXPECT_TRUE(skippedOffline);

  fs::remove_all(rootPath);
  fs::rename(rootPath + ".away", rootPath);
  gone = false;
  listings = 10;
  auto second = s->ResumeIncomplete(ctx);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(job(created.ID).Stage, jobs::kStageComplete);
  EXPECT_EQ(cat().GetAsset(ctx, assetID)->State, catalogue::kAssetEncrypted);
}

}  // namespace
}  // namespace zelvane::library

namespace zelvane::library {
namespace {

// One damaged job row is reported and set aside; the plan and the rest of
// the resume go on.
TEST_F(StartupTest, ADamagedJobRowHoldsUpNothingElse) {
  writeBytes(at("a.mkv"), 2000, 21);
  writeBytes(at("b.mkv"), 2000, 22);
  const jobs::Record damaged = createJob(rootID, rootPath, "a.mkv");
  const jobs::Record healthy = createJob(rootID, rootPath, "b.mkv");
  {
    auto raw = catalogue::OpenRaw(dir.file("data/catalogue.sqlite3"));
    ASSERT_TRUE(raw->Exec(ctx, "UPDATE jobs SET protected = x'00112233' WHERE id = ?", {damaged.ID}).ok());
  }
  auto plan = s->StartupPlan(ctx);
  ASSERT_TRUE(plan.ok()) << plan.error().Text();
  EXPECT_EQ(plan->CriticalRecoveryCount, 2);
  auto resumed = s->ResumeIncomplete(ctx);
  ASSERT_TRUE(resumed.ok()) << resumed.error().Text();
  EXPECT_EQ(job(healthy.ID).Stage, jobs::kStageComplete);
  bool reported = false;
  for (const ResumeRecord& r : resumed->Records) {
    if (r.ID == damaged.ID) reported = r.Outcome == "skipped" && r.Reason == "unreadable";
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(fs::exists(at("a.mkv")));
}

}  // namespace
}  // namespace zelvane::library
