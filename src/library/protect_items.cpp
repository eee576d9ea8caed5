// The protection run over items the user picked in the media index: each
// unprotected file is protected in the requested mode (Fast Mode in place
// through its journal, Secure Mode through an import job), with progress,
// a pause at file boundaries, one coded failure per failed item, and the
// after-run steps over every root it touched: new subtitles, emptied source
// folders, the index and the thumbnail queue.
#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/job_store.h"
#include "catalogue/media_index.h"
#include "diagnostics/value.h"
#include "jobs/engine.h"
#include "library/asset_view.h"
#include "library/error_category.h"
#include "library/folder_plan.h"
#include "library/import_job.h"
#include "library/roots_refresh.h"
#include "library/scan_import.h"
#include "library/service.h"
#include "library/source_cleanup.h"
#include "library/workload.h"

namespace zelvane::library {

namespace {

// The run's order: root by root, and within a root by the lower-cased path,
// both byte by byte.
void orderSelection(std::vector<catalogue::IndexedMedia>& selected) {
  // The sort is stable, so entries of one root whose lower-cased paths are equal keep the order in
  // which they were requested. Lower-casing puts "a.mkv" ahead of "B.mkv", which a plain byte
  // comparison would reverse.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const catalogue::IndexedMedia& a, const catalogue::IndexedMedia& b) {
                     if (a.StorageRootID != b.StorageRootID) return a.StorageRootID < b.StorageRootID;
                     return base::SimpleLower(a.Private.RelativePath) < base::SimpleLower(b.Private.RelativePath);
                   });
}

// Fills only the fields common to each item's reports. The byte and overall counters keep their
// defaults, so a caller that wants them must set them on the returned value.
ImportProgress itemProgress(std::string_view phase, std::string_view detail, const std::string& name,
                            std::int64_t index, std::int64_t total, std::int64_t completed) {
  ImportProgress p;
  p.Phase = std::string(phase);
  p.Detail = std::string(detail);
  p.CurrentName = name;
  p.FileIndex = index;
  p.FileTotal = total;
  p.FilesCompleted = completed;
  return p;
}

// Builds the closing report. FilesCompleted counts only protected items, while the overall pair is
// set to the full total so the bar ends full: with three items and one failure it gives 2 files
// completed and 3 of 3 overall.
ImportProgress summaryProgress(std::int64_t protectedCount, std::int64_t failed, std::int64_t incomplete,
                               std::int64_t total) {
  ImportProgress p;
  p.Phase = "complete";
  p.Detail = base::Sprintf("%d protected successfully; %d failed", protectedCount, failed);
  // Detail and DetailMessage state the same result, once as plain text and once as a message key
  // with parameters, so a change to one needs the same change to the other. The incomplete part
  // appears only from a count of one.
  if (incomplete >= 1) {
    p.Detail += base::Sprintf("; %d recoverable operation incomplete", incomplete);
    p.DetailMessage = localisation::Presentation("target.protection.summary.incomplete",
                                                 {{"protected_count", std::to_string(protectedCount)},
                                                  {"failed_count", std::to_string(failed)},
                                                  {"incomplete_count", std::to_string(incomplete)}});
  } else {
    p.DetailMessage = localisation::Presentation("manage_media.other.value1_protected_successfully_value2_failed",
                                                 {{"len_result_imported", std::to_string(protectedCount)},
                                                  {"len_result_failures", std::to_string(failed)}});
  }
  p.FileTotal = total;
  p.FilesCompleted = protectedCount;
  p.OverallProcessed = static_cast<std::uint64_t>(total);
  p.OverallTotal = static_cast<std::uint64_t>(total);
  return p;
}

}  // namespace

// Splits one error in two: the returned failure carries just the item ID and the code, while the
// error type, its text and the root go to the diagnostic event. It doesn't touch the result, so
// the caller has to append what it returns.
ImportFailure Service::recordIndexedProtectionFailure(std::string_view mode, const base::Error& err,
                                                      const catalogue::IndexedMedia& entry) {
  ImportFailure failure{entry.ID, safeErrorCode(err)};
  diagnostics::Fields f{{"itemId", entry.ID},
                        {"rootId", entry.StorageRootID},
                        {"mode", std::string(mode)},
                        {"errorCode", failure.ErrorCode},
                        {"errorType", errorTypeName(err)},
                        {"errorDetail", err.Text()}};
  if (const auto* path = base::As<base::PathError>(err)) {
    f["filesystemOperation"] = path->op();
    // An error number of zero means there is no system code to report, so the field is left out
    // rather than logged as zero.
    if (path->errnum() != 0) f["systemErrorCode"] = static_cast<std::uint64_t>(path->errnum());
  }
  diagnostic("Protect", "IndexedMediaProtectionFailed", f);
  return failure;
}

// Rebuilds the index of each given root as a best effort: a root that can't be loaded is passed
// over and a refresh result is dropped, so neither changes the outcome of the run. The caller must
// hold mu.
void Service::refreshProtectedRootsLocked(const base::Context& ctx, const std::set<std::string>& rootIDs) {
  for (const std::string& id : rootIDs) {
    auto root = catalogue->GetStorageRoot(ctx, id);
    if (!root.ok()) continue;
    (void)refreshRootLocked(ctx, false, *root);
  }
}

ImportOutcome Service::ProtectIndexedItemsWithProgressControlled(const base::Context& ctx,
                                                                const std::vector<std::string>& ids,
                                                                std::string_view mode,
                                                                const ImportProgressFunc& progress,
                                                                const std::function<bool()>& pause) {
  // Declared before the lock, so it is destroyed after the lock is released and covers the whole
  // run, early returns included.
  criticalWorkGuard critical{beginCriticalMediaWork()};
  ImportOutcome out;
  ImportResult& result = out.result;
  // The match is exact, so "Secure" or an empty mode is refused here, before the lock is taken or
  // the catalogue is read.
  if (mode != "fast" && mode != "secure") {
    out.err = ErrInvalidProtectionMode;
    return out;
  }
  const bool secure = mode == "secure";
  base::MutexLock held(mu);
  if (base::Status st = requireFullScopeLocked(); !st.ok()) {
    out.err = st.error();
    return out;
  }

  std::vector<catalogue::IndexedMedia> selected;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    // A repeated ID is dropped at its second appearance, so no item can be run twice and the total
    // counts distinct items.
    if (!seen.insert(id).second) continue;
    auto entry = catalogue->GetIndexedMedia(ctx, id);
    if (!entry.ok()) {
      // An ID with no entry is passed over, as the item may have left the index since it was
      // picked. Any other lookup error ends the call before a single file is touched.
      if (base::Is(entry.error(), catalogue::ErrNotFound)) continue;
      out.err = entry.error();
      return out;
    }
    // Entries of any other kind are dropped silently. This is what lets a caller resume a paused
    // run with the same IDs: items already protected no longer qualify once their root has been
    // refreshed.
    if (entry->Private.Kind == catalogue::kMediaIndexUnprotected) selected.push_back(std::move(*entry));
  }
  if (selected.empty()) {
    out.err = ErrNoStableSupportedMedia;
    return out;
  }
  // Set only once there is something to run. From here on an empty failure list is written as []
  // in JSON, whereas the refusals above give null.
  result.FailuresListed = true;
  orderSelection(selected);
  const auto total = static_cast<std::int64_t>(selected.size());

  // Secure Mode progress: every file weighs four times its size.
  std::uint64_t overallTotal = 0;
  // Files of 3000, 5000 and 4000 bytes give a total of 48000. The arithmetic saturates, so huge
  // sizes stop at the maximum instead of wrapping to a small total.
  if (secure) {
    for (const auto& e : selected) overallTotal = saturatingAdd(overallTotal, saturatingMul(e.Private.Size, 4));
  }
  catalogue::CatalogueJobStore jobStore(*catalogue, jobStageDurability);
  jobs::Engine engine(jobStore, *clock);

  // Shares the values of ctx but not its cancellation, for the closing steps that should still run
  // after the caller has cancelled.
  const base::Context quiet = base::WithoutCancel(ctx);
  std::set<std::string> touched;
  std::map<std::string, std::vector<std::string>> protectedPaths;
  // Used at both pause points. It refreshes the roots handled so far, so the index shows the
  // finished items as protected before the caller sees ErrOperationPaused and tries again.
  auto paused = [&]() {
    mu.AssertHeld();
    refreshProtectedRootsLocked(quiet, touched);
    out.err = ErrOperationPaused;
  };

  std::uint64_t overallBase = 0;
  for (std::int64_t k = 0; k < total; ++k) {
    const catalogue::IndexedMedia& entry = selected[static_cast<std::size_t>(k)];
    const std::int64_t n = k + 1;
    const std::string& name = entry.Private.OriginalName;
    if (pause && pause()) {
      paused();
      return out;
    }
    if (auto err = ctx.Err()) {
      out.err = err;
      return out;
    }
    auto root = catalogue->GetStorageRoot(ctx, entry.StorageRootID);
    if (!root.ok()) {
      result.Failures.push_back(recordIndexedProtectionFailure(mode, root.error(), entry));
      continue;
    }

    // Only a placeholder: each branch below assigns either an asset or an error, and the shared
    // code after the branches looks at nothing else.
    base::Result<catalogue::Asset> asset = catalogue::Asset{};
    if (!secure) {
      if (progress) {
        ImportProgress p = itemProgress("preparing", "Preparing durable Fast Mode recovery data", name, n, total, k);
        p.BytesTotal = 1;
        // Fast Mode counts overall progress in items, not bytes. The report goes out before the
        // work, so it shows k items processed while the file index is already k + 1.
        p.OverallProcessed = static_cast<std::uint64_t>(k);
        p.OverallTotal = static_cast<std::uint64_t>(total);
        progress(p);
      }
      asset = fastProtectionSeam ? fastProtectionSeam(*root, entry)
                                 : prepareFastProtectionLocked(ctx, progress, k, total, *root, entry);
    } else {
      const std::uint64_t weight = saturatingMul(entry.Private.Size, 4);
      auto free = workspaceFreeSpace(root->Path);
      if (!free.ok()) {
        // A shortage of space, or a failure to measure it, becomes this item's error and not the
        // run's, so a smaller file later in the order can still pass. Free space exactly equal to
        // the estimate is enough.
        asset = free.error();
      } else if (*free < secureTempEstimate(entry.Private.Size)) {
        asset = ErrInsufficientSecureSpace;
      } else {
        jobs::Plan job;
        job.Version = 1;
        job.StorageRootID = root->ID;
        job.SourceRelative = entry.Private.RelativePath;
        job.OriginalName = name;
        // Size and modification time come from the index entry, not from a new look at the file,
        // so the job records the source as it was when indexed.
        job.SourceSize = entry.Private.Size;
        job.SourceModifiedUnixNano = entry.Private.ModifiedUnixNano;
        job.RetireSource = true;
        auto created = engine.Create(ctx, job);
        if (!created.ok()) {
          asset = created.error();
        } else {
          fileProgressReporter reporter{progress, name, n, total, overallBase, overallTotal};
          jobOutcome ran = processJobLocked(ctx, engine, *created, &reporter);
          if (ran.ok()) {
            asset = std::move(ran.asset);
          } else {
            // As in a folder import, a file the user stopped withdraws its
            // job (only before its object is verified), so the next unlock
            // does not carry on with it.
            if (ran.failure == jobFailure::cancelled) (void)cancelJobLocked(quiet, engine, created->ID, root->ID);
            asset = ran.err;
          }
        }
      }
      // Advances whether the item succeeded or failed, so the next file starts at its own offset:
      // after a 3000-byte file the base is 12000.
      overallBase = saturatingAdd(overallBase, weight);
    }

    if (!asset.ok()) {
      // Cancellation is the one item error that ends the run. It is not recorded as a failure, and
      // the items already imported stay in the result.
      if (base::Is(asset.error(), base::ErrCanceled)) {
        out.err = asset.error();
        return out;
      }
      result.Failures.push_back(recordIndexedProtectionFailure(mode, asset.error(), entry));
      if (progress) {
        ImportProgress p = itemProgress("failed", "File was left untouched or remains safely recoverable", name, n,
                                        total, static_cast<std::int64_t>(result.Imported.size()));
        p.DetailMessage =
            localisation::Presentation("manage_media.instruction.file_was_left_untouched_or_remains_safely_recoverable");
        p.OverallProcessed = static_cast<std::uint64_t>(n);
        p.OverallTotal = static_cast<std::uint64_t>(total);
        progress(p);
      }
      // A failed item's root counts as touched too, so it also gets the subtitle pass and the
      // refresh.
      touched.insert(entry.StorageRootID);
      continue;
    }
    result.Imported.push_back(assetView(*asset));
    protectedPaths[entry.StorageRootID].push_back(asset->Private.RelativePath);
    touched.insert(entry.StorageRootID);
    // Asked again straight after a success, so a pause request takes effect before the next item
    // starts. After a failure, the check at the top of the loop does this.
    if (pause && pause()) {
      paused();
      return out;
    }
  }

  for (const std::string& id : touched) {
    auto root = catalogue->GetStorageRoot(quiet, id);
    if (!root.ok()) {
      result.Failures.push_back({id, safeErrorCode(root.error())});
      continue;
    }
    // Runs with ctx, not quiet, so the user can still cancel here. Any other error is listed under
    // the root's ID, and like an item failure it blocks the folder clean-up below.
    subtitlePass subtitles = protectNewSubtitlesLocked(ctx, *root);
    if (!subtitles.err) continue;
    if (base::Is(subtitles.err, base::ErrCanceled)) {
      out.err = subtitles.err;
      return out;
    }
    result.Failures.push_back({id, safeErrorCode(subtitles.err)});
  }

  // Both lists cover the whole catalogue, not just this run, so an unfinished job for an unrelated
  // file also raises the count and keeps the source folders.
  if (auto ops = catalogue->ListIncompleteOperations(quiet); ops.ok()) {
    result.Incomplete += static_cast<std::int64_t>(ops->size());
  }
  if (auto jobsLeft = catalogue->ListIncompleteJobs(quiet); jobsLeft.ok()) {
    result.Incomplete += static_cast<std::int64_t>(jobsLeft->size());
  }

  // Folders are removed only after a run with no failure and nothing incomplete, since a source
  // folder may still be needed for recovery or another attempt.
  if (!result.Failures.empty() || result.Incomplete > 0) {
    diagnostic("Protect", "ProtectionCleanupSkipped",
               {{"reason", "protection_incomplete"},
                {"failed", static_cast<std::int64_t>(result.Failures.size())},
                {"incomplete", result.Incomplete}});
  } else {
    for (const auto& [id, paths] : protectedPaths) {
      auto root = catalogue->GetStorageRoot(quiet, id);
      if (!root.ok()) {
        diagnostic("Protect", "ProtectionCleanupSkipped",
                   {{"rootId", id}, {"reason", "root_unavailable"}, {"errorDetail", root.error().Text()}});
        continue;
      }
      (void)removeOriginalDirectoriesSafely(root->Path, protectedSourceDirectories(paths));
    }
  }

  // Comes after the clean-up, so the index is rebuilt from the folders as they finally stand.
  refreshProtectedRootsLocked(quiet, touched);
  if (progress) {
    progress(summaryProgress(static_cast<std::int64_t>(result.Imported.size()),
                             static_cast<std::int64_t>(result.Failures.size()), result.Incomplete, total));
  }
  // Reached only when the run gets to its end; a paused or cancelled run has returned earlier and
  // queues nothing here.
  enqueueAutomaticThumbnails(result.Imported);
  return out;
}

ImportOutcome Service::ProtectIndexedItemsWithProgress(const base::Context& ctx, const std::vector<std::string>& ids,
                                                       std::string_view mode, const ImportProgressFunc& progress) {
  // A null pause function means the run is never asked to pause; it can still be cancelled through
  // ctx.
  return ProtectIndexedItemsWithProgressControlled(ctx, ids, mode, progress, nullptr);
}

ImportOutcome Service::ProtectIndexedItems(const base::Context& ctx, const std::vector<std::string>& ids,
                                           std::string_view mode) {
  return ProtectIndexedItemsWithProgressControlled(ctx, ids, mode, nullptr, nullptr);
}

ImportOutcome Service::ProtectFolderWithMode(const base::Context& ctx, std::string_view folder, std::string_view mode,
                                             const ImportProgressFunc& progress) {
  return ProtectFolderWithModeControlled(ctx, folder, mode, progress, nullptr);
}

}  // namespace zelvane::library
