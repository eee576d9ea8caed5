// The folder protection run: one folder plan carried out file by file on
// the root's checkpointed folder record, and the selection call that runs
// it once per planned root with one progress count.
#include <algorithm>
#include <chrono>
#include <map>

#include "base/format.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/job_store.h"
#include "jobs/engine.h"
#include "library/asset_view.h"
#include "library/error_category.h"
#include "library/folder_plan.h"
#include "library/folder_selection.h"
#include "library/facts_ahead.h"
#include "library/import_job.h"
#include "library/root_paths.h"
#include "library/roots_refresh.h"
#include "library/scan_import.h"
#include "library/service.h"
#include "library/workload.h"
#include "library/source_cleanup.h"

namespace zelvane::library {

namespace {



// Carries out folder protection plans and keeps the state of each file in a folder record that
// outlives the process. The public calls at the end lead to one selection call, which makes all
// plans first and then runs them in turn. A plan run takes mu, merges its plan into the root's
// record, walks the record's entries in order and settles subtitles, source folders and the final
// state last. Entries begin as pending; one becomes protected once its asset is stored, and that
// state is what lets a later run pass it over.
catalogue::FolderEntry pendingEntry(const folderPlanItem& item) {
  catalogue::FolderEntry e;
  e.RelativePath = item.RelativePath;
  e.Kind = item.Kind;
  e.ActualMethod = item.Method;
  e.Size = item.Size;
  e.State = std::string(catalogue::kEntryPending);
  return e;
}

}  // namespace

// Called with mu held. The result is ordered: entries kept from earlier runs, then the plan's
// files, then the rows that are not ready. With stored entries A protected, B failed and C
// pending, and a plan of B and D, the record becomes A protected, B pending, D pending, and C is
// gone unless the plan view lists it as not ready.
base::Result<catalogue::FolderRecord> Service::prepareFolderRecordLocked(const base::Context& ctx,
                                                                        const catalogue::StorageRoot& root,
                                                                        const folderPlan& plan) {
  catalogue::FolderRecord record;
  auto stored = catalogue->GetFolderRecordByRoot(ctx, root.ID);
  if (stored.ok()) {
    record = std::move(*stored);
  } else if (base::Is(stored.error(), catalogue::ErrNotFound)) {
    // A new record is made just for a root that has none. Any other read error goes back to the
    // caller, so a record that could not be read is not overwritten by an empty one.
    record.ID = catalogue::NewID();
    record.StorageRootID = root.ID;
    record.MetadataVersion = 1;
    record.CreatedUnixMS = clock->NowUnixMilli();
  } else {
    return stored.error();
  }
  // A restored or unprotected folder starts over with an empty private part. Its old entries could
  // otherwise still say protected, and the run would then skip files that lie in the folder as
  // plain originals.
  if (record.State == catalogue::kFolderRestored || record.State == catalogue::kFolderUnprotected ||
      record.Private.Version == 0) {
    record.Private = catalogue::FolderManifestPrivate{};
  }
  record.State = std::string(catalogue::kFolderProtecting);
  record.MetadataVersion = 1;
  record.Private.Version = 1;
  record.Private.RequestedMode = plan.View.RequestedMode;
  // The stored folder list goes into the merge together with the plan's, so the clean-up at the
  // end of the run works from one list that spans earlier runs too.
  record.Private.Directories = mergeDirectoryManifest(record.Private.Directories, plan.Directories);
  // The end of a run sets this again just when nothing failed, so without the reset a true from an
  // earlier run could stay in a record that now has failures.
  record.Private.DirectoriesRemoved = false;

  std::vector<catalogue::FolderEntry>& entries = record.Private.Entries;
  // Failed, pending and unresolved entries are rebuilt from the new plan, and one whose file is no
  // longer planned disappears. This has to come before the index is built, because erasing shifts
  // the positions that byKey holds.
  std::erase_if(entries, [](const catalogue::FolderEntry& e) { return e.State != catalogue::kEntryProtected; });
  std::map<std::string, std::size_t> byKey;
  for (std::size_t i = 0; i < entries.size(); ++i) byKey.emplace(pathKey(entries[i].RelativePath), i);
  for (const folderPlanItem& item : plan.Items) {
    const std::string key = pathKey(item.RelativePath);
    auto found = byKey.find(key);
    if (found == byKey.end()) {
      byKey.emplace(key, entries.size());
      entries.push_back(pendingEntry(item));
    } else if (entries[found->second].State != catalogue::kEntryProtected) {
      // After the erase above, an unprotected entry can be found here just when two plan items
      // share a key. The later item then replaces the earlier one, which matches the ready map of
      // the run, where the later item wins as well. A protected entry is left as it is, with its
      // asset ID.
      entries[found->second] = pendingEntry(item);
    }
  }
  for (const FolderPlanItemView& row : plan.View.Items) {
    // Rows that are not ready are kept as failed entries, so the record shows why the folder is
    // not complete. The status in capitals serves as the error code: system_metadata is stored as
    // SYSTEM_METADATA.
    if (row.Status == "ready") continue;
    const std::string key = pathKey(row.RelativePath);
    // A path that already has a protected or pending entry keeps it; a row that is not ready does
    // not turn it into a failure.
    if (byKey.contains(key)) continue;
    catalogue::FolderEntry e;
    e.RelativePath = row.RelativePath;
    e.Kind = "ancillary";
    e.Size = row.Size;
    e.State = std::string(catalogue::kEntryFailed);
    e.ErrorCode = base::SimpleUpper(row.Status);
    byKey.emplace(key, entries.size());
    entries.push_back(std::move(e));
  }
  record.UpdatedUnixMS = clock->NowUnixMilli();
  // The pending entries are stored before any file is touched, so a run that is killed early still
  // leaves a record of what it meant to do. If this write fails, the run ends here.
  ZV_TRY(catalogue->PutFolderRecord(ctx, record));
  return record;
}

// Errors of a single file go to result.Failures and the run carries on; out.err is for what stops
// the whole run, and the files done by then stay in the result beside it. From the lock below
// until the return mu is held, also while progress and pause are called, so neither callback may
// wait for work that needs mu.
ImportOutcome Service::protectFolderPlanControlled(const base::Context& ctx, const ImportProgressFunc& progress,
                                                   const std::function<bool()>& pause, folderPlan plan) {
  ImportOutcome out;
  ImportResult& result = out.result;
  const FolderPlanView& view = plan.View;
  // A folder with nothing to protect and nothing blocked is refused. If files are blocked the run
  // goes on even with no ready file, so that their failed entries get into the record.
  if (!view.CanProtect && view.Counts.Blocked == 0) {
    out.err = ErrNoStableMedia;
    return out;
  }
  const auto readyCount = static_cast<std::int64_t>(plan.Items.size());
  if (progress) {
    ImportProgress p;
    p.Phase = "checking";
    p.Detail = "Complete folder plan confirmed";
    p.DetailMessage = localisation::Presentation("manage_media.instruction.complete_folder_plan_confirmed");
    p.FileTotal = readyCount;
    p.OverallTotal = static_cast<std::uint64_t>(readyCount);
    progress(p);
  }
  diagnostic("Protect", "FolderProtectionStarted",
             {{"path", view.Root},
              {"requestedMode", view.RequestedMode},
              {"eligible", view.Counts.Eligible},
              {"fastObjects", view.Counts.FastObjects},
              {"secureObjects", view.Counts.SecureObjects},
              {"blocked", view.Counts.Blocked}});

  base::MutexLock held(mu);
  // The plan was made before mu was taken here, and mu is free between the roots of a selection,
  // so the profile may have been locked in the meantime. The check therefore has to follow the
  // lock.
  if (!catalogue) {
    out.err = ErrProfileLocked;
    return out;
  }
  auto root = ensureStorageRootForTaskLocked(ctx, view.Root, true, "");
  if (!root.ok()) {
    out.err = root.error();
    return out;
  }
  auto opened = prepareFolderRecordLocked(ctx, *root, plan);
  if (!opened.ok()) {
    out.err = opened.error();
    return out;
  }
  catalogue::FolderRecord record = std::move(*opened);
  // Cancelling ctx must stop the files but not the bookkeeping. With ctx itself, the cancellation
  // that ends the run would also stop the save that marks the record as interrupted.
  const base::Context quiet = base::WithoutCancel(ctx);
  auto save = [&]() -> base::Status {
    mu.AssertHeld();
    record.UpdatedUnixMS = clock->NowUnixMilli();
    return catalogue->PutFolderRecord(quiet, record);
  };
  // Saves the record at once, whatever the save timing in the loop says, and returns the results
  // so far with err. The caller gets err, the reason for the stop, whatever the save returns.
  auto interrupted = [&](base::Error err) {
    mu.AssertHeld();
    record.State = std::string(catalogue::kFolderInterruptedRecoverable);
    (void)save();
    out.err = std::move(err);
    return out;
  };

  // The pointers lead into plan.Items. The plan is this call's own copy and its items are not
  // changed below, so they stay valid for the whole run.
  std::map<std::string, const folderPlanItem*> ready;
  for (const folderPlanItem& item : plan.Items) ready[pathKey(item.RelativePath)] = &item;

  catalogue::CatalogueJobStore jobStore(*catalogue, jobStageDurability);
  jobs::Engine engine(jobStore, *clock);
  // Counts all entries of the record, not just the ready files, so j + 1 is a position in the
  // record. No entry is added or removed in the loops below, which keeps both this number and the
  // references into the vector good.
  const auto total = static_cast<std::int64_t>(record.Private.Entries.size());
  // The Secure Mode files the loop below will run, in its order, their
  // facts gathered ahead of their jobs.
  std::vector<std::string> secureFiles;
  // Leads from an entry's position in the record to its place in secureFiles. For entries
  // protected, fast, secure, failed, secure it holds 2 to 0 and 4 to 1.
  std::map<std::int64_t, std::size_t> secureIndex;
  for (std::int64_t j = 0; j < total; ++j) {
    const catalogue::FolderEntry& entry = record.Private.Entries[static_cast<std::size_t>(j)];
    auto found = ready.find(pathKey(entry.RelativePath));
    // This has to pick the same entries as the Secure Mode branch of the main loop, because that
    // loop looks up each of its files in secureIndex.
    if (found == ready.end() || entry.State == catalogue::kEntryProtected || found->second->Method == "fast") continue;
    secureIndex[j] = secureFiles.size();
    secureFiles.push_back(found->second->RelativePath);
  }
  // Declared before ahead and so destroyed after it, which matters because gather keeps a
  // reference to the store. If the store does not open, gather stays an empty function and the run
  // goes on.
  auto factsStore = storage::NewLocalFileStorage(root->Path);
  sourceFactsAhead::Gather gather;
  if (factsStore.ok()) {
    gather = [this, &ctx, &store = *factsStore](const std::string& rel) { return gatherSourceFacts(ctx, store, rel); };
  }
  sourceFactsAhead ahead(std::move(secureFiles), std::move(gather));
  std::int64_t protectedNow = 0;
  // Both values start at zero, which makes the save after the first file due at once.
  std::chrono::steady_clock::time_point lastSaveEnd{};
  std::chrono::steady_clock::duration lastSaveTook{};
  for (std::int64_t j = 0; j < total; ++j) {
    catalogue::FolderEntry& entry = record.Private.Entries[static_cast<std::size_t>(j)];
    auto found = ready.find(pathKey(entry.RelativePath));
    // Protected entries and those with no ready item are passed over before pause is asked. Pause
    // is thus asked twice for each file that is run, once before it and once after its checkpoint.
    if (found == ready.end() || entry.State == catalogue::kEntryProtected) continue;
    const folderPlanItem& item = *found->second;
    if (pause && pause()) return interrupted(ErrOperationPaused);
    if (auto err = ctx.Err()) return interrupted(err);

    // Built from the plan and not stored here. Size and time are those the plan saw, and the new
    // ID names the file in Failures if it ends without an asset.
    catalogue::IndexedMedia row;
    row.ID = catalogue::NewID();
    row.StorageRootID = root->ID;
    row.MetadataVersion = 1;
    row.Private.Version = 1;
    row.Private.Kind = std::string(catalogue::kMediaIndexUnprotected);
    row.Private.RelativePath = item.RelativePath;
    row.Private.OriginalName = std::string(lastElement(item.RelativePath));
    row.Private.Size = item.Size;
    row.Private.ModifiedUnixNano = item.ModifiedUnixNano;

    // The empty asset is just a starting value: each path below assigns either a real asset or an
    // error before it is read.
    base::Result<catalogue::Asset> asset = catalogue::Asset{};
    if (item.Method == "fast") {
      if (progress) {
        ImportProgress p;
        p.Phase = "preparing";
        p.Detail = "Preparing durable Fast Mode recovery data";
        p.CurrentName = row.Private.OriginalName;
        p.FileIndex = j + 1;
        p.FileTotal = total;
        p.FilesCompleted = j;
        p.BytesTotal = 1;
        p.OverallProcessed = static_cast<std::uint64_t>(j);
        p.OverallTotal = static_cast<std::uint64_t>(total);
        progress(p);
      }
      asset = prepareFastProtectionLocked(ctx, progress, j, total, *root, row);
    } else {
      // Asked again for each file, since the files before it have changed the free space. Free
      // space equal to the estimate is enough. A file that does not fit fails before a job exists
      // for it, and smaller files after it still run.
      auto free = workspaceFreeSpace(root->Path);
      if (!free.ok()) {
        asset = free.error();
      } else if (*free < secureTempEstimate(item.Size)) {
        asset = ErrInsufficientSecureSpace;
      } else {
        jobs::Plan job;
        job.Version = 1;
        job.StorageRootID = root->ID;
        job.SourceRelative = item.RelativePath;
        job.OriginalName = row.Private.OriginalName;
        job.SourceSize = item.Size;
        job.SourceModifiedUnixNano = item.ModifiedUnixNano;
        job.RetireSource = true;
        auto created = engine.Create(ctx, job);
        if (!created.ok()) {
          asset = created.error();
        } else {
          // Four times the size, so a file of 3000 bytes gets 12000. From 2^62 bytes on the
          // product would pass 64 bits and wrap, 2^62 itself to 0, so the largest value is used
          // instead.
          const std::uint64_t budget = item.Size >= (std::uint64_t{1} << 62) ? ~std::uint64_t{0} : item.Size * 4;
          fileProgressReporter reporter{progress, row.Private.OriginalName, j + 1, total, 0, budget};
          // options.facts points into this local value, so it has to live until processJobLocked
          // returns. The pointer is null when no facts were gathered.
          std::optional<gatheredSourceFacts> facts = ahead.take(secureIndex[j]);
          processJobOptions options;
          options.facts = facts ? &*facts : nullptr;
          jobOutcome ran = processJobLocked(ctx, engine, *created, &reporter, options);
          if (ran.ok()) {
            asset = std::move(ran.asset);
          } else {
            // As in a folder import, a cancelled file withdraws its job
            // (only before verified), so the next unlock does not carry
            // on with a file the user stopped.
            if (ran.failure == jobFailure::cancelled) (void)cancelJobLocked(quiet, engine, created->ID, root->ID);
            // The file is marked failed below like any other. If ctx was cancelled, the check
            // before the next ready file then ends the run as interrupted.
            asset = ran.err;
          }
        }
      }
    }

    if (!asset.ok()) {
      // A failed file does not end the run. Its entry keeps the folder from being counted as fully
      // protected, and the next run's plan decides whether it is tried again.
      entry.State = std::string(catalogue::kEntryFailed);
      entry.ErrorCode = safeErrorCode(asset.error());
      result.Failures.push_back({row.ID, entry.ErrorCode});
      if (progress) {
        ImportProgress p;
        p.Phase = "failed";
        p.Detail = "File was left untouched or remains safely recoverable";
        p.DetailMessage =
            localisation::Presentation("manage_media.instruction.file_was_left_untouched_or_remains_safely_recoverable.2");
        p.CurrentName = row.Private.OriginalName;
        p.FileIndex = j + 1;
        p.FileTotal = total;
        p.FilesCompleted = protectedNow;
        progress(p);
      }
    } else {
      asset->Private.ObjectKind = item.Kind;
      asset->Private.ProtectionMode = item.Method;
      asset->UpdatedUnixMS = clock->NowUnixMilli();
      // A stop at this point leaves the protection work done but the asset not yet stored with its
      // kind and mode, while the saved record still has the entry as it was before.
      if (folderRunStep) folderRunStep("before_asset", j + 1);
      if (base::Status put = catalogue->PutAsset(quiet, *asset); !put.ok()) {
        // Unresolved and not failed, because the protection itself succeeded and just storing the
        // asset did not. The entry gets no asset ID, so the record does not name an asset in a
        // state it cannot vouch for.
        entry.State = std::string(catalogue::kEntryUnresolved);
        entry.ErrorCode = safeErrorCode(put.error());
        result.Failures.push_back({asset->ID, entry.ErrorCode});
      } else {
        // The asset is stored before the entry names it. In the other order a stop in between
        // could leave a record that points to an asset the catalogue lacks.
        entry.AssetID = asset->ID;
        entry.ActualMethod = item.Method;
        entry.Kind = item.Kind;
        entry.Size = item.Size;
        entry.State = std::string(catalogue::kEntryProtected);
        entry.ErrorCode.clear();
        result.Imported.push_back(assetView(*asset));
        ++protectedNow;
      }
    }

    diagnostic("Protect", "ItemCheckpoint",
               {{"parentId", record.ID},
                {"path", entry.RelativePath},
                {"method", entry.ActualMethod},
                {"kind", entry.Kind},
                {"state", entry.State},
                {"errorCategory", entry.ErrorCode},
                {"checkpoint", j + 1}});
    // The position of the last entry handled. The loop does not read it back: a new run starts at
    // the first entry again and goes by the states.
    record.Private.ProtectionCheckpoint = j + 1;
    if (folderRunStep) folderRunStep("before_checkpoint", j + 1);
    // The record holds every entry of the folder and each save writes all
    // of it, so a save after every file makes a large folder's run grow
    // with the square of its size. The checkpoint is saved once the time
    // since the last save is at least ten times what that save took: saves
    // then cost at most about a tenth of the run at any size (a small
    // folder's record is still saved after each file). A file protected
    // since the last save is found again at the next unlock, by its asset
    // at its path, exactly as after a stop between a file and its save;
    // a pause, a cancellation and the end save the record at once.
    if (const auto now = std::chrono::steady_clock::now(); now - lastSaveEnd >= 10 * lastSaveTook) {
      // With no working record, further files would be protected without a trace in it, so the run
      // ends here.
      if (base::Status st = save(); !st.ok()) {
        out.err = st.error();
        return out;
      }
      lastSaveEnd = std::chrono::steady_clock::now();
      // A save that took 20 ms puts the next one at least 200 ms after its end. The steady clock
      // keeps this right when the system time is changed.
      lastSaveTook = lastSaveEnd - now;
    }
    // Asked again after the file, so a pause during the last file still stops the run before
    // subtitles and clean-up.
    if (pause && pause()) return interrupted(ErrOperationPaused);
  }

  // A subtitle is tied to its film by asset ID, so this waits until all files have had their turn,
  // and it precedes the final save so that the links are part of it.
  if (base::Status st = associateFolderSubtitlesLocked(quiet, record); !st.ok()) {
    out.err = st.error();
    return out;
  }
  std::int64_t protectedCount = 0;
  std::int64_t failures = view.Counts.Blocked;
  // Goes over the whole record, so files protected in earlier runs count too, and any state other
  // than protected counts as a failure.
  for (const catalogue::FolderEntry& e : record.Private.Entries) {
    if (e.State == catalogue::kEntryProtected) {
      ++protectedCount;
    } else {
      ++failures;
    }
  }
  bool cleanupComplete = true;
  // Source folders are removed just when nothing failed or was blocked. Even then the folder is
  // complete only if all listed directories went and no eligible file is left, such as one added
  // during the run; the search for such files is skipped when a directory stayed.
  if (failures == 0) {
    record.Private.DirectoriesRemoved = removeOriginalDirectoriesSafely(root->Path, record.Private.Directories);
    cleanupComplete = record.Private.DirectoriesRemoved && !hasReadableEligibleFiles(root->Path);
  }
  // With three files protected and an excluded file keeping its directory, failures is 0 but
  // cleanupComplete is false, so the folder is partly protected. With no entry protected it is a
  // failed protection, even if nothing was counted as a failure.
  if (failures == 0 && protectedCount > 0 && cleanupComplete) {
    record.State = std::string(catalogue::kFolderFullyProtected);
  } else if (protectedCount > 0) {
    record.State = std::string(catalogue::kFolderPartiallyProtected);
  } else {
    record.State = std::string(catalogue::kFolderProtectionFailed);
  }
  if (folderRunStep) folderRunStep("before_final_save", 0);
  if (base::Status st = save(); !st.ok()) {
    out.err = st.error();
    return out;
  }
  diagnostic("Protect", "FolderProtectionCompleted",
             {{"parentId", record.ID},
              {"path", root->Path},
              {"state", record.State},
              {"protected", protectedCount},
              {"failures", failures},
              {"directoriesRemoved", record.Private.DirectoriesRemoved},
              {"cleanupComplete", cleanupComplete}});
  // Read again because root dates from before the run. From here on an error changes nothing in
  // the outcome: the files are done and the final state is saved.
  if (auto refreshed = catalogue->GetStorageRoot(quiet, root->ID); refreshed.ok()) {
    (void)refreshRootLocked(quiet, false, *refreshed);
  }
  if (auto ops = catalogue->ListIncompleteOperations(quiet); ops.ok()) {
    result.Incomplete += static_cast<std::int64_t>(ops->size());
  }
  if (auto jobsLeft = catalogue->ListIncompleteJobs(quiet); jobsLeft.ok()) {
    result.Incomplete += static_cast<std::int64_t>(jobsLeft->size());
  }
  if (progress) {
    const auto imported = static_cast<std::int64_t>(result.Imported.size());
    const auto failed = static_cast<std::int64_t>(result.Failures.size());
    ImportProgress p;
    p.Phase = "complete";
    p.Detail = base::Sprintf("%d protected successfully; %d failed", imported, failed);
    p.DetailMessage = localisation::Presentation("manage_media.other.value1_protected_successfully_value2_failed.2",
                                                 {{"len_result_imported", std::to_string(imported)},
                                                  {"len_result_failures", std::to_string(failed)}});
    p.FileTotal = readyCount;
    p.FilesCompleted = imported;
    // Equal to the total even when files failed, because each ready file has had its turn; the
    // successes are in FilesCompleted.
    p.OverallProcessed = static_cast<std::uint64_t>(readyCount);
    p.OverallTotal = static_cast<std::uint64_t>(readyCount);
    progress(p);
  }
  // Reached just at the normal end; a paused, cancelled or failed run has returned before this.
  enqueueAutomaticThumbnails(result.Imported);
  return out;
}

// Checks come first, then the plans of all roots, then the runs, one after the other. The first
// root that ends with an error ends the selection, and the results of the roots before it are
// returned with that error.
ImportOutcome Service::protectFolderSelectionWithModeControlled(const base::Context& ctx,
                                                                const std::vector<std::string>& folders,
                                                                const std::vector<std::string>& exclusions,
                                                                std::string_view mode, std::string_view taskID,
                                                                const ImportProgressFunc& progress,
                                                                const std::function<bool()>& pause) {
  // Lives until the return, so it also covers the planning and the gaps between roots in which mu
  // is free.
  criticalWorkGuard critical{beginCriticalMediaWork()};
  ImportOutcome out;
  // The match is exact: "Secure" is refused.
  if (mode != "fast" && mode != "secure") {
    out.err = ErrInvalidProtectionMode;
    return out;
  }
  {
    // The lock ends with this block because each plan run takes mu itself.
    base::MutexLock held(mu);
    if (base::Status st = requireFullScopeLocked(); !st.ok()) {
      out.err = st.error();
      return out;
    }
  }
  auto resolved = activateFolderSelection(ctx, folders, taskID);
  if (!resolved.ok()) {
    out.err = resolved.error();
    return out;
  }
  auto assigned = assignFolderExclusions(resolved->Roots, exclusions);
  if (!assigned.ok()) {
    out.err = assigned.error();
    return out;
  }
  // All plans exist before the first one runs. A root that cannot be planned thus stops the
  // selection before any file is touched, and the total for the progress count is known from the
  // start.
  std::vector<folderPlan> plans;
  std::int64_t fileTotal = 0;
  static const std::vector<std::string> none;
  for (const std::string& root : resolved->Roots) {
    auto own = assigned->find(pathKey(root));
    auto plan = planFolderWithExclusions(ctx, root, own == assigned->end() ? none : own->second, mode);
    if (!plan.ok()) {
      out.err = plan.error();
      return out;
    }
    fileTotal += static_cast<std::int64_t>(plan->Items.size());
    plans.push_back(std::move(*plan));
  }
  std::int64_t offset = 0;
  for (folderPlan& plan : plans) {
    // Taken now because the plan is moved into its run below, while the offset still needs the
    // number afterwards.
    const auto items = static_cast<std::int64_t>(plan.Items.size());
    // Without this, a promoted root with nothing left to do could come back as ErrNoStableMedia
    // and end the whole selection. Other empty roots do go through and give that error.
    if (items == 0 && plan.View.Counts.Blocked == 0 && resolved->promoted.contains(pathKey(plan.View.Root))) continue;
    ImportProgressFunc wrapped;
    if (progress) {
      // Shifts a root's own count into the common one. With plans of 3, 1 and 1 files the last
      // root has offset 4, so its file 1 is reported as 5 of 5. The offset is copied, so each root
      // keeps its own.
      wrapped = [&progress, offset, fileTotal](const ImportProgress& p) {
        ImportProgress q = p;
        q.FileIndex += offset;
        q.FilesCompleted += offset;
        q.FileTotal = fileTotal;
        progress(q);
      };
    }
    ImportOutcome run = protectFolderPlanControlled(ctx, wrapped, pause, std::move(plan));
    ImportResult& r = run.result;
    out.result.Imported.insert(out.result.Imported.end(), r.Imported.begin(), r.Imported.end());
    out.result.Failures.insert(out.result.Failures.end(), r.Failures.begin(), r.Failures.end());
    out.result.Incomplete += r.Incomplete;
    out.result.Scan.Candidates.insert(out.result.Scan.Candidates.end(), r.Scan.Candidates.begin(),
                                      r.Scan.Candidates.end());
    out.result.Scan.Stable += r.Scan.Stable;
    if (!r.Scan.Root.empty()) out.result.Scan.Root = r.Scan.Root;
    // Tested after the merge above, so files that were protected before a pause or an error are
    // still reported.
    if (run.err) {
      out.err = run.err;
      return out;
    }
    offset += items;
  }
  return out;
}

ImportOutcome Service::ProtectFolderSelectionWithModeControlled(const base::Context& ctx,
                                                                const std::vector<std::string>& folders,
                                                                const std::vector<std::string>& exclusions,
                                                                std::string_view mode,
                                                                const ImportProgressFunc& progress,
                                                                const std::function<bool()>& pause) {
  return protectFolderSelectionWithModeControlled(ctx, folders, exclusions, mode, "", progress, pause);
}

// The ID is trimmed, so blanks around it do no harm, and one made of blanks alone counts as no
// task.
ImportOutcome Service::ProtectFolderSelectionTaskControlled(const base::Context& ctx,
                                                            const std::vector<std::string>& folders,
                                                            const std::vector<std::string>& exclusions,
                                                            std::string_view mode, std::string_view taskID,
                                                            const ImportProgressFunc& progress,
                                                            const std::function<bool()>& pause) {
  return protectFolderSelectionWithModeControlled(ctx, folders, exclusions, mode, base::TrimSpace(taskID), progress,
                                                  pause);
}

// One folder as a selection of one, with no exclusions and no task.
ImportOutcome Service::ProtectFolderWithModeControlled(const base::Context& ctx, std::string_view folder,
                                                       std::string_view mode, const ImportProgressFunc& progress,
                                                       const std::function<bool()>& pause) {
  return protectFolderSelectionWithModeControlled(ctx, {std::string(folder)}, {}, mode, "", progress, pause);
}

}  // namespace zelvane::library
