// The deletion runner of a hard delete and its resume at unlock. The
// journal is stored before anything is touched and checkpointed after each
// removed object, so a crash at any point leaves a journal that the next
// unlock finishes from its checkpoint.
#include "library/lifecycle_runner.h"

#include <openssl/crypto.h>

#include <optional>

#include "base/context.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/lifecycle.h"
#include "catalogue/thumbnails.h"
#include "cryptofile/errors.h"
#include "fastconceal/errors.h"
#include "jobs/job.h"
#include "library/leases.h"
#include "library/restore_waiting.h"
#include "library/root_paths.h"
#include "library/roots_availability.h"
#include "library/startup.h"
#include "operations/operation.h"
#include "platform/confine.h"
#include "rootid/rootid.h"
#include "storage/storage.h"

namespace zelvane::library {

namespace {

lifecycleRun waits(base::Error err, std::string reason) { return {std::move(err), false, std::move(reason), false}; }
lifecycleRun never(base::Error err, std::string reason) { return {std::move(err), true, std::move(reason), false}; }

// A catalogue or file read that failed for a reason that may pass.
lifecycleRun afterReadError(const base::Error& err, const base::Context& ctx) {
  if (ctx.Err()) return {ctx.Err(), false, "", true};
  return waits(err, base::ErrnoOf(err) != 0 ? "io_error" : "retryable");
}

}  // namespace

lifecycleRun Service::resumeLifecycleDeletionLocked(const base::Context& ctx, catalogue::LifecycleOperation op) {
  const base::Context quiet = base::WithoutCancel(ctx);
  auto step = [&](std::string_view point, std::int64_t i, const std::string& path) {
    if (lifecycleSeams && lifecycleSeams->deletionStep) lifecycleSeams->deletionStep(point, i, path);
  };
  std::optional<std::vector<rootid::Volume>> volumes;
  const auto total = static_cast<std::int64_t>(op.Private.Representations.size());
  for (std::int64_t i = op.Private.Checkpoint; i < total; ++i) {
    if (base::Error err = ctx.Err()) return {err, false, "", true};
    if (!catalogue) return {ErrProfileLocked, false, "", true};
    const catalogue::ManagedRepresentation& rep = op.Private.Representations[static_cast<std::size_t>(i)];

    auto stored = catalogue->GetStorageRoot(ctx, rep.StorageRootID);
    if (!stored.ok()) {
      if (base::Is(stored.error(), catalogue::ErrNotFound)) return waits(ErrOriginalStorageUnavailable, "not_found");
      return afterReadError(stored.error(), ctx);
    }
    // A root removed from the library keeps its journal until the folder
    // is added again: the objects may still be there.
    if (!stored->Active) return waits(ErrOriginalStorageUnavailable, "root_inactive");
    // The folder counts as the root only when its volume identity matches:
    // an unplugged drive leaves an empty mount point behind.
    if (!volumes) volumes = mountedVolumesOrNone();
    probedRoot probed = reconcileStorageRootLocked(ctx, *volumes, *stored);
    if (base::Error err = ctx.Err()) return {err, false, "", true};
    if (probed.err) return waits(probed.err, "retryable");
    if (!probed.available) return waits(ErrOriginalStorageUnavailable, "root_offline");
    const catalogue::StorageRoot& root = probed.root;

    auto full = confinedRootPath(root.Path, rep.RelativePath);
    if (!full.ok()) return never(ErrLifecycleWorkIncomplete, "permanent");
    auto store = storage::NewLocalFileStorage(root.Path);
    if (!store.ok()) return waits(ErrOriginalStorageUnavailable, "root_offline");

    auto info = store->Lstat(rep.RelativePath);
    if (!info.ok() && !base::Is(info.error(), base::ErrNotExist)) return afterReadError(info.error(), ctx);
    if (info.ok()) {
      // Looked up without following links: a link, a FIFO or a folder here
      // is not the object that was planned, nor is a file of another size.
      if (!info->IsRegular() || info->size != rep.ExpectedSize) return never(ErrLifecycleWorkIncomplete, "permanent");
      auto asset = catalogue->GetAsset(ctx, rep.AssetID);
      if (!asset.ok()) {
        if (base::Is(asset.error(), catalogue::ErrNotFound)) return never(ErrLifecycleWorkIncomplete, "not_found");
        return afterReadError(asset.error(), ctx);
      }
      std::shared_ptr<base::Closer> lease = mediaLeases->tryAcquireRead(rep.AssetID);
      if (!lease) return waits(ErrMediaTemporarilyUnavailable, "lease_busy");
      if (base::Status proved = verifyKnownAsset(ctx, rep.RelativePath, root, *asset); !proved.ok()) {
        if (ctx.Err()) return {ctx.Err(), false, "", true};
        if (base::Is(proved.error(), ErrNeedsKeyFromAnotherComputer)) return waits(proved.error(), "key_missing");
        const bool changed = base::Is(proved.error(), cryptofile::ErrAuthenticationFailed) ||
                             base::Is(proved.error(), fastconceal::ErrFileChanged) ||
                             base::Is(proved.error(), ErrProtectedObjectUnavailable);
        if (!changed && base::ErrnoOf(proved.error()) != 0) return waits(proved.error(), "io_error");
        return never(ErrLifecycleWorkIncomplete, "permanent");
      }
      step("checked", i, *full);
      // Files only: a folder put in the object's place since the check is
      // refused (EISDIR), never emptied.
      if (base::Status removed = store->RemoveFile(rep.RelativePath); !removed.ok()) {
        const int e = base::ErrnoOf(removed.error());
        if (e == EISDIR) return never(ErrLifecycleWorkIncomplete, "permanent");
        if (e != ENOENT) return waits(removed.error(), "io_error");
      }
      (void)lease->Close();
    }

    auto asset = catalogue->GetAsset(ctx, rep.AssetID);
    if (!asset.ok()) {
      if (base::Is(asset.error(), catalogue::ErrNotFound)) return never(asset.error(), "not_found");
      return afterReadError(asset.error(), ctx);
    }
    if (asset->Private.ProtectionMode == "fast") {
      const std::string companion = rep.RelativePath + ".zvfast";
      auto c = store->Lstat(companion);
      if (c.ok()) {
        if (!c->IsRegular()) return never(ErrLifecycleWorkIncomplete, "permanent");
        if (base::Status removed = store->RemoveFile(companion); !removed.ok()) {
          const int e = base::ErrnoOf(removed.error());
          if (e == EISDIR) return never(ErrLifecycleWorkIncomplete, "permanent");
          if (e != ENOENT) return waits(removed.error(), "io_error");
        }
      } else if (!base::Is(c.error(), base::ErrNotExist)) {
        return afterReadError(c.error(), ctx);
      }
    }
    step("removed", i, *full);

    op.Stage = std::string(catalogue::kLifecycleMutating);
    op.Private.Checkpoint = i + 1;
    if (base::Status st = catalogue->PutLifecycleOperation(quiet, op); !st.ok()) return waits(st.error(), "retryable");
    step("checkpoint", i, *full);
  }

  op.Stage = std::string(catalogue::kLifecycleComplete);
  std::vector<catalogue::ThumbnailFrameRef> frames;
  const base::Context background;
  for (const std::string& id : op.Private.AssetIDs) {
    auto thumb = catalogue->GetThumbnail(background, id);
    if (!thumb.ok()) continue;
    frames.insert(frames.end(), thumb->Private.Frames.begin(), thumb->Private.Frames.end());
    auto wipe = [](base::Bytes& b) {
      if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    };
    wipe(thumb->Private.Image);
    for (auto& f : thumb->Private.PreviewFrames) wipe(f.Image);
  }
  step("completing", total, "");
  {
    // The clean-up plan and its transaction must not see a task written in
    // between, and task writes take taskMu alone.
    base::MutexLock tasks(taskMu);
    if (base::Status st = catalogue->CompleteLifecycleDeletion(quiet, op); !st.ok()) {
      return waits(st.error(), "retryable");
    }
  }
  removeThumbnailFrameRefs(frames);
  return {};
}

bool namedByWork(std::string_view assetID, const std::vector<jobs::Record>& jobs,
                 const std::vector<operations::Record>& operations) {
  for (const jobs::Record& j : jobs) {
    if (assetIDFromFinal(j.Plan.FinalRelative).ok() && opaqueName(j.Plan.FinalRelative) == assetID) return true;
  }
  for (const operations::Record& o : operations) {
    if (o.Plan.AssetID == assetID) return true;
  }
  return false;
}

base::Status Service::resumeLifecycleOperationsLocked(const base::Context& ctx, ResumeReport& report) {
  const base::Context quiet = base::WithoutCancel(ctx);
  auto journals = catalogue->ListIncompleteLifecycleOperations(ctx);
  if (!journals.ok()) return journals.error();
  for (catalogue::LifecycleOperation& op : *journals) {
    ResumeRecord rec{"lifecycle_operation", op.ID, op.Stage, "", ""};
    lifecycleRun ran = resumeLifecycleDeletionLocked(ctx, op);
    if (!ran.err) {
      ++report.Completed;
      continue;
    }
    if (ran.stopsPass) return ran.err;
    rec.Reason = ran.reason;
    if (ran.terminal) {
      // Read again: the runner stored checkpoints on its own copy.
      auto latest = catalogue->GetLifecycleOperation(quiet, op.ID);
      if (latest.ok()) {
        catalogue::LifecycleOperation failed = *latest;
        failed.Stage = std::string(catalogue::kLifecycleFailed);
        // Only the exclusions of the assets whose objects are gone go with
        // them; the others still keep their media out of the library.
        std::set<std::string> gone;
        for (std::int64_t i = 0; i < failed.Private.Checkpoint; ++i) {
          gone.insert(failed.Private.Representations[static_cast<std::size_t>(i)].AssetID);
        }
        auto tombstones = catalogue->ListMediaTombstones(quiet);
        std::vector<std::string> kept;
        if (tombstones.ok()) {
          for (const std::string& id : failed.Private.TombstoneIDs) {
            for (const catalogue::MediaTombstone& t : *tombstones) {
              if (t.ID == id && gone.contains(t.Private.AssetID)) kept.push_back(id);
            }
          }
        }
        failed.Private.TombstoneIDs = kept;
        base::MutexLock tasks(taskMu);
        if (catalogue->CompleteLifecycleDeletion(quiet, failed).ok()) {
          rec.Outcome = "failed";
          ++report.Failed;
          diagnostic("Startup", "LifecycleOperationFailed", {{"operationId", op.ID}, {"reason", rec.Reason}});
          report.Records.push_back(rec);
          continue;
        }
      }
      rec.Reason = "retryable";
    }
    rec.Outcome = "skipped";
    ++report.Skipped;
    diagnostic("Startup", "LifecycleOperationSkipped", {{"operationId", op.ID}, {"reason", rec.Reason}});
    report.Records.push_back(rec);
  }

  // Records of protections that failed for good: a Secure Mode one that no
  // unfinished work names is an account of nothing (its source stayed
  // where it was), so it goes; no file is touched. A Fast Mode one holds
  // the only plan for undoing its concealment, so it stays.
  auto assets = catalogue->ListAssets(ctx);
  if (!assets.ok()) return assets.error();
  auto jobs = catalogue->ListIncompleteJobsSettingAsideUnreadable(ctx);
  if (!jobs.ok()) return jobs.error();
  auto operations = catalogue->ListIncompleteOperations(ctx);
  if (!operations.ok()) return operations.error();
  std::vector<std::string> removable;
  for (const catalogue::Asset& a : *assets) {
    if (a.State != catalogue::kAssetError) continue;
    if (a.Private.ProtectionMode == "fast") {
      ++report.Skipped;
      report.Records.push_back(ResumeRecord{"asset", a.ID, std::string(a.State), "skipped", "fast_protection_failed"});
      continue;
    }
    // A job row that cannot be read may name any asset: then none goes.
    if (jobs->Unreadable.empty() && !namedByWork(a.ID, jobs->Records, *operations)) removable.push_back(a.ID);
  }
  if (removable.empty()) return base::Ok();
  catalogue::LifecycleOperation op;
  op.ID = catalogue::NewID();
  op.MetadataVersion = 1;
  op.Stage = std::string(catalogue::kLifecyclePlanned);
  op.Private.Version = 1;
  op.Private.AssetIDs = removable;
  ZV_TRY(catalogue->PutLifecycleOperation(quiet, op));
  op.Stage = std::string(catalogue::kLifecycleComplete);
  {
    base::MutexLock tasks(taskMu);
    ZV_TRY(catalogue->CompleteLifecycleDeletion(quiet, op));
  }
  for (const std::string& id : removable) {
    report.Records.push_back(
        ResumeRecord{"asset", id, std::string(catalogue::kAssetError), "removed", "failed_protection_record_removed"});
  }
  return base::Ok();
}

}  // namespace zelvane::library
