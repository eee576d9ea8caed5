// After each unlock: the start-up plan that tells the shell whether
// recovery is needed, the resume of interrupted work in a fixed order, and
// the maintenance deferred until the page is interactive.
//
// The resume goes on past a record that cannot proceed now. Cancellation
// and a lock stop the pass and record nothing; a job whose root is offline
// (an empty mount point whose volume identity does not match counts), whose
// file is not found, whose key is missing or whose lease is busy is skipped
// unchanged and tried again at the next unlock; a job whose source changed
// before its object was committed is withdrawn, so the changed file can be
// imported again; after the commit it completes and the changed file stays;
// only a job that can never complete is moved to "failed".
#include <chrono>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/job_store.h"
#include "jobs/engine.h"
#include "library/import_job.h"
#include "library/leases.h"
#include "library/root_paths.h"
#include "library/roots_availability.h"
#include "library/roots_refresh.h"
#include "library/service.h"
#include "library/startup.h"
#include "platform/confine.h"
#include "rootid/rootid.h"
#include "storage/storage.h"

namespace zelvane::library {

namespace {

bool beforeVerified(std::string_view stage) {
  return stage == jobs::kStageDiscovered || stage == jobs::kStageProbed || stage == jobs::kStageEncryptingTemp ||
         stage == jobs::kStageEncryptedTempComplete;
}

// The asset id a job's final object is named after; empty before the job
// has drawn one.
std::string jobAssetID(const jobs::Plan& plan) {
  return assetIDFromFinal(plan.FinalRelative).ok() ? std::string(opaqueName(plan.FinalRelative)) : "";
}

// ".zelvane-" followed by 32 lower-case hex digits and ".bak.tmp".
bool temporaryObjectName(std::string_view name) {
  constexpr std::string_view head = ".zelvane-", tail = ".bak.tmp";
  if (name.size() != head.size() + 32 + tail.size()) return false;
  if (!name.starts_with(head) || !name.ends_with(tail)) return false;
  for (char c : name.substr(head.size(), 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const char* reasonOf(jobFailure f) {
  switch (f) {
    case jobFailure::rootOffline: return "root_offline";
    case jobFailure::notFound: return "not_found";
    case jobFailure::keyMissing: return "key_missing";
    case jobFailure::leaseBusy: return "lease_busy";
    case jobFailure::sourceChanged: return "source_changed";
    case jobFailure::permanent: return "permanent";
    default: return "retryable";
  }
}


}  // namespace

void to_json(nlohmann::ordered_json& j, const StartupPlan& p) {
  j = nlohmann::ordered_json{{"activeMedia", p.ActiveMedia},
                             {"activeRoots", p.ActiveRoots},
                             {"criticalRecoveryCount", p.CriticalRecoveryCount},
                             {"referenceRepairNeeded", p.ReferenceRepairNeeded},
                             {"catalogueMigrationRan", p.CatalogueMigrationRan}};
}

void to_json(nlohmann::ordered_json& j, const ResumeReport& r) {
  j = nlohmann::ordered_json::object();
  j["completed"] = r.Completed;
  j["skipped"] = r.Skipped;
  j["withdrawn"] = r.Withdrawn;
  j["failed"] = r.Failed;
  j["temporariesRemoved"] = r.TemporariesRemoved;
  j["records"] = nlohmann::ordered_json::array();
  for (const ResumeRecord& rec : r.Records) {
    nlohmann::ordered_json one{
        {"kind", rec.Kind}, {"id", rec.ID}, {"stage", rec.Stage}, {"outcome", rec.Outcome}, {"reason", rec.Reason}};
    if (!rec.Path.empty()) one["path"] = rec.Path;
    j["records"].push_back(std::move(one));
  }
}

base::Result<library::StartupPlan> Service::StartupPlan(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto index = catalogue->ListIndexedMedia(ctx);
  if (!index.ok()) return index.error();
  auto roots = catalogue->ListActiveStorageRoots(ctx);
  if (!roots.ok()) return roots.error();
  auto operations = catalogue->ListIncompleteOperations(ctx);
  if (!operations.ok()) return operations.error();
  auto jobsLeft = catalogue->ListIncompleteJobsSettingAsideUnreadable(ctx);
  if (!jobsLeft.ok()) return jobsLeft.error();
  auto lifecycle = catalogue->ListIncompleteLifecycleOperations(ctx);
  if (!lifecycle.ok()) return lifecycle.error();
  auto folders = catalogue->ListFolderRecords(ctx);
  if (!folders.ok()) return folders.error();
  auto repair = catalogue->ActiveReferenceReconciliationNeeded(ctx);
  if (!repair.ok()) return repair.error();
  auto imports = catalogue->ListFolderImportMarks(ctx);
  if (!imports.ok()) return imports.error();

  std::int64_t interruptedFolders = 0;
  for (const catalogue::FolderRecord& f : *folders) {
    if (f.State == catalogue::kFolderRestoring || f.State == catalogue::kFolderProtecting ||
        f.State == catalogue::kFolderRestoreIncomplete || f.State == catalogue::kFolderInterruptedRecoverable) {
      ++interruptedFolders;
    }
  }
  // A folder import stopped between two files leaves no job, only its
  // mark: it counts, so that the resume's refresh lists its files.
  for (const catalogue::FolderImportMark& m : *imports) {
    if (m.State == catalogue::kFolderImportRunning) ++interruptedFolders;
  }
  library::StartupPlan plan;
  plan.ActiveMedia = static_cast<std::int64_t>(index->size());
  plan.ActiveRoots = static_cast<std::int64_t>(roots->size());
  plan.CriticalRecoveryCount = static_cast<std::int64_t>(operations->size() + jobsLeft->Records.size() +
                                                   jobsLeft->Unreadable.size() + lifecycle->size()) +
                               interruptedFolders;
  plan.ReferenceRepairNeeded = *repair;
  plan.CatalogueMigrationRan = catalogue->OpenedFromSchemaVersion() != catalogue::kSchemaVersion;
  return plan;
}

base::Status Service::failJobLocked(const base::Context& ctx, jobs::Engine& engine, const jobs::Record& job) {
  const base::Context steady = base::WithoutCancel(ctx);
  const jobs::Plan& plan = job.Plan;
  std::optional<storage::LocalFileStorage> store;
  if (auto root = catalogue->GetStorageRoot(steady, plan.StorageRootID); root.ok()) {
    if (auto opened = storage::NewLocalFileStorage(root->Path); opened.ok()) store.emplace(std::move(*opened));
  }
  // The temporary object is never the committed one; a removal that fails
  // here is left to the sweep of a later unlock.
  if (store && !plan.TempRelative.empty() && localFileExists(*store, plan.TempRelative)) {
    (void)store->Remove(plan.TempRelative);
  }
  if (const std::string id = jobAssetID(plan); !id.empty()) {
    auto asset = catalogue->GetAsset(steady, id);
    if (asset.ok() && asset->State == catalogue::kAssetPending) {
      // A committed object that proves to be the job's is the item: it
      // becomes a live asset the user can open or delete. Otherwise the row
      // records a protection that failed, which never counts as the file
      // being protected, so the file can be imported again.
      bool committed = false;
      if (store && localFileExists(*store, plan.FinalRelative)) {
        base::Status proved = verifyProtectedExpected(steady, *store, plan.FinalRelative, mediaKey, plan, nullptr);
        // An object there that could not be read (an I/O error, a drive
        // going) is left for a later unlock, never recorded as failed.
        if (!proved.ok() && base::ErrnoOf(proved.error()) != 0) return proved.error();
        committed = proved.ok();
      }
      asset->State = std::string(committed ? catalogue::kAssetEncrypted : catalogue::kAssetError);
      ZV_TRY(catalogue->PutAsset(steady, *asset));
    } else if (!asset.ok() && !base::Is(asset.error(), catalogue::ErrNotFound)) {
      return asset.error();
    }
  }
  auto failed = engine.Advance(steady, job.ID, jobs::kStageFailed);
  if (!failed.ok()) return failed.error();
  return base::Ok();
}

base::Status Service::resumeImportJobsLocked(const base::Context& ctx, ResumeReport& report) {
  auto listed = catalogue->ListIncompleteJobsSettingAsideUnreadable(ctx);
  if (!listed.ok()) return listed.error();
  // A row that cannot be read can never be driven; it is reported at every
  // unlock and holds up nothing else.
  for (const std::string& id : listed->Unreadable) {
    ++report.Skipped;
    report.Records.push_back(ResumeRecord{"import_job", id, "", "skipped", "unreadable"});
    diagnostic("Startup", "ImportJobResumeSkipped", {{"jobId", id}, {"reason", std::string("unreadable")}});
  }
  std::vector<jobs::Record>* pending = &listed->Records;
  if (pending->empty()) return base::Ok();
  catalogue::CatalogueJobStore jobStore(*catalogue, jobStageDurability);
  jobs::Engine engine(jobStore, *clock);

  std::optional<std::vector<rootid::Volume>> volumes;
  std::map<std::string, bool> rootAvailable;
  auto available = [&](const std::string& rootID) -> base::Result<std::optional<jobFailure>> {
    mu.AssertHeld();  // called only inside this function's hold of mu
    if (auto known = rootAvailable.find(rootID); known != rootAvailable.end()) {
      return known->second ? std::nullopt : std::optional(jobFailure::rootOffline);
    }
    auto stored = catalogue->GetStorageRoot(ctx, rootID);
    if (!stored.ok()) {
      if (ctx.Err()) return ctx.Err();
      // The driver tells a missing record (never) from a failed read.
      return std::optional<jobFailure>();
    }
    if (!volumes) volumes = mountedVolumesOrNone();
    // A folder counts as the root only when its volume identity matches:
    // an unplugged drive leaves an empty mount point behind.
    probedRoot probed = reconcileStorageRootLocked(ctx, *volumes, *stored);
    if (ctx.Err()) return ctx.Err();
    if (probed.err) return std::optional(jobFailure::retryable);
    rootAvailable[rootID] = probed.available;
    return probed.available ? std::nullopt : std::optional(jobFailure::rootOffline);
  };

  for (const jobs::Record& job : *pending) {
    if (ctx.Err()) return ctx.Err();
    if (!catalogue) return ErrProfileLocked;
    ResumeRecord rec{"import_job", job.ID, job.Stage, "", ""};
    auto skip = [&](jobFailure why) {
      rec.Outcome = "skipped";
      rec.Reason = reasonOf(why);
      ++report.Skipped;
      diagnostic("Startup", "ImportJobResumeSkipped", {{"jobId", job.ID}, {"stage", job.Stage}, {"reason", rec.Reason}});
      report.Records.push_back(rec);
    };

    auto root = available(job.Plan.StorageRootID);
    if (!root.ok()) return root.error();
    if (*root) {
      skip(**root);
      continue;
    }
    // A job whose asset id is drawn holds that asset's shared lease while
    // it runs, so no replacement of the object runs meanwhile; the lease is
    // never waited for under mu.
    std::shared_ptr<base::Closer> lease;
    if (const std::string id = jobAssetID(job.Plan); !id.empty()) {
      lease = mediaLeases->tryAcquireRead(id);
      if (!lease) {
        skip(jobFailure::leaseBusy);
        continue;
      }
    }

    jobOutcome ran = processJobLocked(ctx, engine, job, nullptr);
    if (!ran.ok() && ran.failure == jobFailure::sourceChanged && ran.job.Stage == jobs::kStageFinalRenamed) {
      // The object holds the bytes that were confirmed and has verified;
      // the user's newer file stays a plain file for the next refresh.
      ran = processJobLocked(ctx, engine, ran.job, nullptr, processJobOptions{true});
      if (ran.ok()) {
        rec.Outcome = "completed";
        rec.Reason = reasonOf(jobFailure::sourceChanged);
        report.Records.push_back(rec);
      }
    }
    if (ran.ok()) {
      ++report.Completed;
      if (ran.asset.Private.ObjectKind == "subtitle") {
        ZV_TRY(recordDiscoveredSubtitleLocked(base::WithoutCancel(ctx), ran.asset));
      }
      continue;
    }
    switch (ran.failure) {
      case jobFailure::cancelled: return ran.err;
      case jobFailure::locked: return ErrProfileLocked;
      case jobFailure::sourceChanged:
        if (beforeVerified(ran.job.Stage)) {
          if (cancelJobLocked(ctx, engine, job.ID, job.Plan.StorageRootID).ok()) {
            rec.Outcome = "withdrawn";
            rec.Reason = reasonOf(jobFailure::sourceChanged);
            ++report.Withdrawn;
            diagnostic("Startup", "ImportJobWithdrawn", {{"jobId", job.ID}, {"stage", ran.job.Stage}});
            report.Records.push_back(rec);
          } else {
            skip(jobFailure::retryable);
          }
        } else {
          skip(jobFailure::sourceChanged);
        }
        break;
      case jobFailure::permanent: {
        // The drive may have gone since the check before the run, leaving
        // an empty mount point where the object was: look again, afresh,
        // before anything is written off.
        rootAvailable.erase(job.Plan.StorageRootID);
        volumes.reset();
        auto again = available(job.Plan.StorageRootID);
        if (!again.ok()) return again.error();
        if (*again) {
          skip(**again);
          break;
        }
        if (failJobLocked(ctx, engine, ran.job).ok()) {
          rec.Outcome = "failed";
          rec.Reason = reasonOf(jobFailure::permanent);
          ++report.Failed;
          diagnostic("Startup", "ImportJobFailed", {{"jobId", job.ID}, {"stage", ran.job.Stage}});
          report.Records.push_back(rec);
        } else {
          skip(jobFailure::retryable);
        }
        break;
      }
      default: skip(ran.failure); break;
    }
  }
  return base::Ok();
}

base::Status Service::sweepOrphanTemporariesLocked(const base::Context& ctx, ResumeReport& report) {
  auto pending = catalogue->ListIncompleteJobsSettingAsideUnreadable(ctx);
  if (!pending.ok()) return pending.error();
  // An unreadable job may name any temporary: then none is removed.
  if (!pending->Unreadable.empty()) return base::Ok();
  std::set<std::pair<std::string, std::string>> named;
  for (const jobs::Record& j : pending->Records) {
    if (!j.Plan.TempRelative.empty()) {
      named.emplace(j.Plan.StorageRootID, std::string(lastElement(j.Plan.TempRelative)));
    }
  }
  auto roots = catalogue->ListActiveStorageRoots(ctx);
  if (!roots.ok()) return roots.error();
  const std::vector<rootid::Volume> volumes = roots->empty() ? std::vector<rootid::Volume>{} : mountedVolumesOrNone();
  for (const catalogue::StorageRoot& listed : *roots) {
    if (ctx.Err()) return ctx.Err();
    probedRoot probed = probeStorageRoot(ctx, volumes, listed);
    if (!probed.available) continue;
    auto root = platform::ConfinedRoot::Open(probed.root.Path);
    if (!root.ok()) continue;
    auto store = root->OpenDir(kHiddenStore);
    if (!store.ok()) continue;
    // Held over the root's pass: a key conversion runs without mu, and
    // registers its temporary under this lock while it makes it.
    base::MutexLock inFlight(conversionMu);
    auto names = store->Names();
    if (!names.ok()) continue;
    bool removed = false;
    for (const std::string& name : *names) {
      if (!temporaryObjectName(name) || named.contains({listed.ID, name})) continue;
      if (conversionTemporaries.contains({listed.ID, name})) continue;
      auto info = store->Lstat(name);
      if (!info.ok() || !info->IsRegular()) continue;
      if (store->Remove(name).ok()) {
        ++report.TemporariesRemoved;
        removed = true;
      }
    }
    if (removed) (void)store->Sync();
  }
  return base::Ok();
}

base::Result<ResumeReport> Service::ResumeIncomplete(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  ResumeReport report;
  ZV_TRY(resumeImportJobsLocked(ctx, report));
  // A stop between a discovered subtitle's finished job and its manifest
  // write leaves no job to resume: every protected subtitle its root's
  // folder record does not list yet is recorded now.
  {
    auto records = catalogue->ListFolderRecords(ctx);
    if (!records.ok()) return records.error();
    if (!records->empty()) {
      auto assets = catalogue->ListAssets(ctx);
      if (!assets.ok()) return assets.error();
      for (const catalogue::FolderRecord& record : *records) {
        std::set<std::string> listedIDs, listedPaths;
        for (const catalogue::FolderEntry& e : record.Private.Entries) {
          if (!e.AssetID.empty()) listedIDs.insert(e.AssetID);
          listedPaths.insert(relativePathKey(e.RelativePath));
        }
        for (const catalogue::Asset& a : *assets) {
          if (a.StorageRootID != record.StorageRootID || a.State != catalogue::kAssetEncrypted ||
              a.Private.ObjectKind != "subtitle" || a.Private.ParentAssetID.empty() || listedIDs.contains(a.ID) ||
              listedPaths.contains(relativePathKey(a.Private.RelativePath))) {
            continue;
          }
          ZV_TRY(recordDiscoveredSubtitleLocked(base::WithoutCancel(ctx), a));
        }
      }
    }
  }
  ZV_TRY(sweepOrphanTemporariesLocked(ctx, report));
  ZV_TRY(restoreConversionBackupsLocked(ctx, report));
  ZV_TRY(resumeFastOperationsLocked(ctx, report));
  ZV_TRY(resumeSecureOperationsLocked(ctx, report));
  ZV_TRY(resumeLifecycleOperationsLocked(ctx, report));
  ZV_TRY(reconcileFolderRecordsLocked(ctx, report));
  ZV_TRY(finishResumedRestoresLocked(ctx, report));
  if (RefreshResult refreshed = refreshAllLocked(ctx, "Startup"); refreshed.err) return refreshed.err;
  if (auto repaired = reconcileActiveMediaReferencesLocked(ctx); !repaired.ok()) return repaired.error();
  diagnostic("Startup", "InterruptedWorkResumed",
             {{"completed", report.Completed},
              {"skipped", report.Skipped},
              {"withdrawn", report.Withdrawn},
              {"failed", report.Failed},
              {"temporariesRemoved", report.TemporariesRemoved}});
  return report;
}

RefreshResult Service::RunDeferredStartup(const base::Context& ctx, std::int64_t activeRoots) {
  RefreshResult out;
  const base::SteadyTime started = clock->SteadyNow();
  diagnostic("Startup", "ThumbnailInitialisationStarted", {{"uiThread", false}});
  if (auto st = initialiseThumbnailSystem(ctx); !st.ok()) {
    diagnostic("Startup", "ThumbnailInitialisationFailed",
               {{"uiThread", false}, {"elapsedMs", clock->MillisSince(started)}});
    out.err = st.error();
    return out;
  }
  diagnostic("Startup", "ThumbnailInitialisationCompleted",
             {{"uiThread", false}, {"elapsedMs", clock->MillisSince(started)}});
  if (activeRoots == 0) {
    diagnostic("Startup", "FilesystemRootChecksSkipped", {{"uiThread", false}, {"activeRoots", std::int64_t{0}}});
    return out;
  }
  diagnostic("Startup", "FilesystemRootChecksDeferred",
             {{"uiThread", false},
              {"activeRoots", activeRoots},
              {"policy", std::string("lightweight_background_reconciliation")},
              {"replacement", std::string("availability_and_pending_review_discovery")}});
  const base::SteadyTime checking = clock->SteadyNow();
  diagnostic("Startup", "StorageAvailabilityReconciliationStarted",
             {{"uiThread", false}, {"activeRoots", activeRoots}, {"policy", std::string("metadata_and_filename_only")}});
  out = RefreshStorageAvailability(ctx);
  diagnostic("Startup", "StorageAvailabilityReconciliationCompleted",
             {{"uiThread", false},
              {"activeRoots", activeRoots},
              {"rootsChecked", out.report.Roots},
              {"available", out.report.Available},
              {"unavailable", out.report.Missing},
              {"elapsedMs", clock->MillisSince(checking)},
              {"directoryEnumeration", true},
              {"mediaPayloadInspection", false}});
  return out;
}

}  // namespace zelvane::library
