// Single-item restore: one protected item (and, for a media item, its
// linked subtitle files) back to ordinary files at their original place.
// The journals own the on-disk steps; this decides what is restored and in
// which order, stops playback, reports progress and finalises the
// catalogue afterwards.
#include <algorithm>
#include <map>
#include <set>

#include "base/context.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "cryptofile/errors.h"
#include "library/error_category.h"
#include "library/restore_progress.h"
#include "library/root_paths.h"
#include "library/roots_refresh.h"
#include "library/service.h"
#include "library/startup.h"
#include "library/workload.h"

namespace zelvane::library {

namespace {

// Any other value, an empty one included, takes the secure path.
bool fastMode(const catalogue::Asset& a) { return a.Private.ProtectionMode == "fast"; }

localisation::Message keyOnly(std::string key) {
  localisation::Message m;
  m.Key = std::move(key);
  return m;
}

// Byte counts cover this one item: callers pass 0 for the start and the full plaintext size for
// completion.
RestoreProgress record(std::string phase, std::string detail, std::string key, const catalogue::Asset& a,
                       std::uint64_t done) {
  RestoreProgress p;
  p.Phase = std::move(phase);
  p.Detail = std::move(detail);
  p.DetailMessage = keyOnly(std::move(key));
  p.Name = a.Private.OriginalName;
  p.BytesProcessed = done;
  p.BytesTotal = a.Private.PlaintextSize;
  return p;
}

// A stop can surface as a context error or as the encryption layer's own error, so both kinds are
// tested. The answer affects which diagnostic is written, not the error returned.
bool cancellation(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded) ||
         base::Is(err, cryptofile::ErrOperationCancelled);
}


}  // namespace

base::Result<std::string> Service::RestoreAsset(const base::Context& ctx, std::string_view id) {
  return RestoreAssetWithProgress(ctx, id, nullptr);
}

// Holds mu for the whole restore, so progress callbacks run under it. A media item with visible
// subtitles is handed to restoreAssetGroupLocked; anything else is restored and finalised here.
// Returns the path of the restored file.
base::Result<std::string> Service::RestoreAssetWithProgress(const base::Context& ctx, std::string_view id,
                                                            const RestoreProgressFunc& progress) {
  // Declared before the lock, so it is destroyed after it and still covers the moment mu is
  // released.
  criticalWorkGuard critical{beginCriticalMediaWork()};
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  const std::string assetID(id);
  stopAssetPlaybackLocked({assetID});
  auto asset = catalogue->GetAsset(ctx, assetID);
  if (!asset.ok()) return asset.error();

  const std::string& kind = asset->Private.ObjectKind;
  // A record with no kind is treated as media, so its subtitles are looked for as well.
  if (kind.empty() || kind == "playable_media") {
    auto all = catalogue->ListAssets(ctx);
    if (!all.ok()) return all.error();
    std::vector<catalogue::Asset> group{*asset};
    for (const catalogue::Asset& a : *all) {
      if (a.Private.ObjectKind == "subtitle" && a.Private.ParentAssetID == assetID &&
          a.State != catalogue::kAssetHidden) {
        group.push_back(a);
      }
    }
    // Sorting starts after the first element because the requested item must stay in front: its
    // path is the group's result. Subtitles go by creation time, then by ID: (200, "b"), (100,
    // "z"), (200, "a") become z, a, b.
    std::stable_sort(group.begin() + 1, group.end(), [](const catalogue::Asset& x, const catalogue::Asset& y) {
      return x.CreatedUnixMS != y.CreatedUnixMS ? x.CreatedUnixMS < y.CreatedUnixMS : x.ID < y.ID;
    });
    if (group.size() > 1) return restoreAssetGroupLocked(ctx, group, progress);
  }

  const base::SteadyTime started = clock->SteadyNow();
  const bool fast = fastMode(*asset);
  diagnostic("Restore", "AssetRestoreStarted",
             {{"assetId", assetID},
              {"protectionMode", std::string(fast ? "fast" : "secure")},
              {"size", static_cast<std::int64_t>(asset->Private.PlaintextSize)}});
  // Starts below any real value so that the first report, at 0 percent, is logged too.
  int lastDecile = -1;
  auto send = [&](const RestoreProgress& p) {
    if (p.BytesTotal != 0) {
      // Whole tenths limit the log to one entry per change while the callback still gets each
      // report: 350 of 1000 bytes gives 3, logged as 30 percent. At or past the total the answer
      // is 10 without multiplying.
      const std::uint64_t tenths = p.BytesProcessed >= p.BytesTotal ? 10 : p.BytesProcessed * 10 / p.BytesTotal;
      const int decile = static_cast<int>(std::min<std::uint64_t>(tenths, 10));
      if (decile != lastDecile) {
        lastDecile = decile;
        diagnostic("Restore", "AssetRestoreProgress",
                   {{"assetId", assetID}, {"phase", p.Phase}, {"percent", std::int64_t{decile} * 10}});
      }
    }
    if (progress) progress(p);
  };
  auto failed = [&](const base::Error& err, bool secure) {
    diagnostic("Restore", secure && cancellation(err) ? "AssetRestoreCancelled" : "AssetRestoreFailed",
               {{"assetId", assetID}, {"errorCategory", errorCategory(err)}, {"elapsedMs", clock->MillisSince(started)}});
    return err;
  };
  // Recording a finished restore ignores the caller's cancellation: a
  // cancel may stop the bytes, never the bookkeeping of what is done.
  auto finalise = [&]() -> base::Status {
    mu.AssertHeld();
    return finishRestoredAssetLocked(ctx, asset->StorageRootID, assetID);
  };

  const std::uint64_t size = asset->Private.PlaintextSize;
  base::Result<std::string> path = std::string();
  if (fast) {
    send(record("restoring", "Restoring the concealed identifying bytes and original filename",
                "manage_media.instruction.restoring_the_concealed_identifying_bytes_and_original_filename", *asset, 0));
    path = restoreFastLocked(ctx, *asset);
    if (!path.ok()) return failed(path.error(), false);
    // Comes before the completion report, so the caller is not told "complete" when the catalogue
    // could not be updated.
    ZV_TRY(finalise());
    send(record("complete", "Original identifying bytes and filename restored",
                "manage_media.instruction.original_identifying_bytes_and_filename_restored", *asset, size));
  } else {
    // Progress on this path comes from inside the secure restore through send, which also logs the
    // tenths.
    path = restoreSecureLocked(ctx, send, *asset);
    if (!path.ok()) return failed(path.error(), true);
    ZV_TRY(finalise());
  }
  diagnostic("Restore", "AssetRestoreCompleted", {{"assetId", assetID}, {"elapsedMs", clock->MillisSince(started)}});
  return path;
}

base::Status Service::finishRestoredAssetLocked(const base::Context& ctx, const std::string& storageRootID,
                                                const std::string& assetID) {
  const base::Context quiet = base::WithoutCancel(ctx);
  auto root = catalogue->GetStorageRoot(quiet, storageRootID);
  if (!root.ok()) return base::Ok();
  // Read again so that finalisation works from the record as it stands after the restore, not from
  // a copy taken before it.
  auto again = catalogue->GetAsset(quiet, assetID);
  if (!again.ok()) return again.error();
  // Passing false marks this as less than a whole root, which leaves the hidden stores in place.
  ZV_TRY(finalizeRestoredAssetsLocked(quiet, *root, {*again}, false));
  (void)refreshRootLocked(quiet, false, *root);
  return base::Ok();
}

// Completes the bookkeeping of restores that a resume finished on disk. A failed lookup of folders
// or assets returns early and leaves the list in the report as it was.
base::Status Service::finishResumedRestoresLocked(const base::Context& ctx, ResumeReport& report) {
  if (report.RestoresFinished.empty()) return base::Ok();
  const base::Context quiet = base::WithoutCancel(ctx);
  auto folders = catalogue->ListFolderRecords(quiet);
  if (!folders.ok()) return folders.error();
  // Items finalised together by another run: a folder's by the folder
  // reconciliation, a restore group's (an item and its subtitle files) by
  // the group's restore, which passes over the members already restored.
  std::set<std::string> together;
  for (const catalogue::FolderRecord& f : *folders) {
    for (const catalogue::FolderEntry& e : f.Private.Entries) {
      if (!e.AssetID.empty()) together.insert(e.AssetID);
    }
  }
  auto all = catalogue->ListAssets(quiet);
  if (!all.ok()) return all.error();
  // Points into the list read above, which must stay alive and unchanged while the map is used.
  std::map<std::string, const catalogue::Asset*> byID;
  for (const catalogue::Asset& a : *all) {
    byID[a.ID] = &a;
    // The same test as in a requested restore decides what forms a group. If only subtitle S of
    // item M was finished, both IDs are held back here; a hidden subtitle ties nothing, so its
    // parent can still be finalised alone.
    if (a.Private.ObjectKind == "subtitle" && !a.Private.ParentAssetID.empty() && a.State != catalogue::kAssetHidden) {
      together.insert(a.ID);
      together.insert(a.Private.ParentAssetID);
    }
  }
  for (const std::string& id : report.RestoresFinished) {
    auto found = byID.find(id);
    if (together.contains(id) || found == byID.end()) continue;
    const catalogue::Asset& asset = *found->second;
    if (asset.State != catalogue::kAssetRestored) continue;
    // The files are restored whatever happens here; an item whose
    // bookkeeping fails stays "restored" and holds up no other.
    if (base::Status st = finishRestoredAssetLocked(quiet, asset.StorageRootID, id); !st.ok()) {
      diagnostic("Startup", "RestoreFinaliseFailed", {{"assetId", id}, {"errorCategory", errorCategory(st.error())}});
    }
  }
  // Emptied even when items were passed over or failed, so an empty list does not mean that each
  // one was finalised.
  report.RestoresFinished.clear();
  return base::Ok();
}

// Restores the members one after another and finalises them together at the end. If one fails, the
// earlier ones stay restored on disk but unfinalised, and a later run can pass over them. The
// first member must be the main item.
base::Result<std::string> Service::restoreAssetGroupLocked(const base::Context& ctx,
                                                           const std::vector<catalogue::Asset>& group,
                                                           const RestoreProgressFunc& progress) {
  std::set<std::string> ids;
  for (const catalogue::Asset& a : group) ids.insert(a.ID);
  stopAssetPlaybackLocked(ids);
  auto root = catalogue->GetStorageRoot(ctx, group.front().StorageRootID);
  if (!root.ok()) return root.error();
  // The restores themselves still use ctx and can be cancelled; the catalogue steps around them
  // use this one.
  const base::Context quiet = base::WithoutCancel(ctx);
  const auto total = static_cast<std::int64_t>(group.size());

  std::vector<catalogue::Asset> restored;
  std::string firstPath;
  for (std::int64_t k = 1; k <= total; ++k) {
    const catalogue::Asset& member = group[static_cast<std::size_t>(k - 1)];
    // One root path and one finalisation serve the whole group, so a member from another root
    // cannot be handled.
    if (member.StorageRootID != group.front().StorageRootID) return ErrLifecycleWorkIncomplete;
    // The inner restore knows nothing of the group, so position, total and name are set on a copy
    // before forwarding: the second of three files is sent as 2 of 3.
    auto relabel = [&](const RestoreProgress& p) {
      if (!progress) return;
      RestoreProgress q = p;
      q.FileIndex = k;
      q.FileTotal = total;
      q.Name = member.Private.OriginalName;
      progress(q);
    };
    base::Result<std::string> path = std::string();
    // The recorded state alone is not enough: the plain file must also verify, otherwise the
    // member is restored again.
    if (member.State == catalogue::kAssetRestored && verifyRestoredAsset(ctx, root->Path, member).ok()) {
      auto joined = confinedRootPath(root->Path, member.Private.RelativePath);
      path = joined.ok() ? *joined : std::string();
    } else {
      path = fastMode(member) ? restoreFastLocked(ctx, member) : restoreSecureLocked(ctx, relabel, member);
    }
    // The folder records are brought up to date even after a cancel, then the error names the
    // member that stopped the run and carries its cause.
    if (!path.ok()) {
      ResumeReport unreported;
      (void)reconcileFolderRecordsLocked(quiet, unreported);
      return base::Errorf("library: restore group needs attention at %s: %w", member.Private.OriginalName,
                          path.error());
    }
    if (k == 1) firstPath = *path;
    auto again = catalogue->GetAsset(quiet, member.ID);
    if (!again.ok()) return again.error();
    restored.push_back(*again);
    if (progress) {
      // Sent for each member as it finishes, including one that was passed over, so the last
      // "complete" arrives before the group is finalised below.
      RestoreProgress done = record("complete", "Restored with linked subtitle files",
                                    "manage_media.instruction.restored_with_linked_subtitle_files", member,
                                    member.Private.PlaintextSize);
      done.FileIndex = k;
      done.FileTotal = total;
      progress(done);
    }
  }
  // A single call puts all members into one catalogue transaction, so an item and its subtitles
  // are forgotten together or not at all.
  ZV_TRY(finalizeRestoredAssetsLocked(quiet, *root, restored, false));
  (void)refreshRootLocked(quiet, false, *root);
  return firstPath;
}

}  // namespace zelvane::library
