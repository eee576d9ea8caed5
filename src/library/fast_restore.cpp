// The Fast Mode restore journal: the original header bytes are written back
// into the object in the hidden store, the object is moved back to its
// original path and verified there, and the asset becomes "restored" in
// the transaction that completes the record; each stage is checkpointed,
// so an interrupted restore resumes at the next unlock.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/context.h"
#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/roots.h"
#include "fastconceal/conceal.h"
#include "library/error_category.h"
#include "library/fast_journal.h"
#include "library/folder_restore.h"
#include "library/leases.h"
#include "library/restore_waiting.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "paths/paths.h"

namespace zelvane::library {

namespace {

// A plain file has the name, or something has a name equal to it after
// simple lower-casing (a twin the catalogue could not tell apart). A
// folder of the very name does not count: the rename refuses it later.
base::Result<bool> originalTaken(const storage::LocalFileStorage& store, std::string_view rel) {
  auto canonical = storage::CanonicalBelowRoot(rel);
  if (!canonical.ok()) return canonical.error();
  auto root = platform::ConfinedRoot::Open(store.Root());
  if (!root.ok()) return root.error();
  std::string leaf;
  auto dir = root->OpenParent(paths::ToNative(*canonical), &leaf);
  if (!dir.ok()) {
    if (base::ErrnoOf(dir.error()) == ENOENT) return false;
    return dir.error();
  }
  auto own = dir->Lstat(leaf);
  if (own.ok()) return own->IsRegular();
  if (base::ErrnoOf(own.error()) != ENOENT) return own.error();
  auto names = dir->Names();
  if (!names.ok()) return names.error();
  const std::string fold = paths::FoldName(leaf);
  for (const std::string& n : *names) {
    if (paths::FoldName(n) == fold) return true;
  }
  return false;
}

// The device of the folder that holds rel (the root for a top-level name).
base::Result<dev_t> folderDevice(const storage::LocalFileStorage& store, std::string_view rel) {
  const std::string folder = relativeFolder(rel);
  auto root = platform::ConfinedRoot::Open(store.Root());
  if (!root.ok()) return root.error();
  auto dir = root->OpenDir(folder.empty() ? std::string() : paths::ToNative(folder));
  if (!dir.ok()) return dir.error();
  struct stat st {};
  if (::fstat(dir->fd(), &st) != 0) return base::PathErr("stat", dir->path(), errno);
  return st.st_dev;
}

}  // namespace

base::Result<std::string> Service::restoreFastLocked(const base::Context& ctx, const catalogue::Asset& asset) {
  if (lifecycleSeams && lifecycleSeams->restoreFast) return lifecycleSeams->restoreFast(ctx, asset);
  if (!catalogue) return ErrProfileLocked;
  auto root = catalogue->GetStorageRoot(ctx, asset.StorageRootID);
  if (!root.ok()) return root.error();
  auto store = availableOriginalStorage(*root);
  if (!store.ok()) return store.error();
  ZV_TRY(ensureRestoredHierarchy(store->Root(), relativeFolder(asset.Private.RelativePath)));
  auto taken = originalTaken(*store, asset.Private.RelativePath);
  if (!taken.ok()) return taken.error();
  if (*taken) return ErrOriginalFilenameExists;
  auto plan = planFromAsset(asset);
  if (!plan.ok()) return plan.error();

  const std::string objectRel = protectedRelativeForAsset(asset);
  // The rename back cannot cross file systems (a folder on another btrfs
  // subvolume, a mount inside the root): refused before any record exists.
  auto objectDev = folderDevice(*store, objectRel);
  if (!objectDev.ok()) return objectDev.error();
  auto originalDev = folderDevice(*store, asset.Private.RelativePath);
  if (!originalDev.ok()) return originalDev.error();
  const dev_t storeDev = fastSeams && fastSeams->storeDevice ? fastSeams->storeDevice(*objectDev) : *objectDev;
  if (storeDev != *originalDev) return ErrFastOtherFileSystem;

  operations::Plan p;
  p.Version = 1;
  p.AssetID = asset.ID;
  p.StorageRootID = root->ID;
  p.OriginalRelative = asset.Private.RelativePath;
  p.ProtectedRelative = objectRel;
  p.OriginalName = asset.Private.OriginalName;
  p.DetectedFormat = plan->Format;
  p.MIMEType = plan->MIMEType;
  p.SourceSize = static_cast<std::uint64_t>(plan->Size);
  p.Fingerprint = plan->Fingerprint;
  p.Regions = plan->Regions;
  auto record = operations::NewRecord(operations::kModeFast, operations::kKindRestore, p, clock);
  if (!record.ok()) return record.error();
  ZV_TRY(catalogue->CreateOperation(ctx, *record));

  if (base::Status ran = resumeFastRestoreLocked(ctx, *record); !ran.ok()) {
    if (base::Is(ran.error(), storage::ErrDestinationExists)) return ErrOriginalFilenameExists;
    return ran.error();
  }
  return store->Resolve(asset.Private.RelativePath);
}

base::Status Service::resumeFastRestoreLocked(const base::Context& ctx, const operations::Record& start) {
  if (!catalogue) return ErrProfileLocked;
  const operations::Plan& p = start.Plan;
  auto root = catalogue->GetStorageRoot(ctx, p.StorageRootID);
  if (!root.ok()) return root.error();
  auto opened = availableOriginalStorage(*root);
  if (!opened.ok()) return opened.error();
  const storage::LocalFileStorage& store = *opened;
  auto read = catalogue->GetAsset(ctx, p.AssetID);
  if (!read.ok()) return read.error();
  catalogue::Asset asset = std::move(*read);
  auto rebuilt = planFromOperation(p);
  if (!rebuilt.ok()) return rebuilt.error();
  const fastconceal::RecoveryPlan& plan = *rebuilt;

  operations::Record record = start;

  if (record.Stage == operations::kStagePrepared) {
    auto taken = originalTaken(store, p.OriginalRelative);
    if (!taken.ok()) return taken.error();
    if (*taken) return storage::ErrDestinationExists;
    auto file = openFastExclusive(store, p.ProtectedRelative);
    if (!file.ok()) return file.error();
    if (fastconceal::IOCounts restored = fastconceal::Restore(&*file, plan); restored.err) {
      // Regions a crash left already restored: the repair writes every
      // original byte once the fingerprint shows the file is the planned one.
      if (fastconceal::IOCounts repaired = fastconceal::RepairOriginal(&*file, plan); repaired.err) {
        (void)file->Close();
        return repaired.err;
      }
    }
    ZV_TRY(file->Close());
    ZV_TRY(advanceFastOperation(ctx, record, operations::kStageBytesRestored));
  }

  if (record.Stage == operations::kStageBytesRestored) {
    const bool atOriginal = localFileExists(store, p.OriginalRelative);
    const bool atObject = localFileExists(store, p.ProtectedRelative);
    if (!atOriginal && atObject) {
      ZV_TRY(verifyFastRestoredPath(store, p.ProtectedRelative, plan));
      auto taken = originalTaken(store, p.OriginalRelative);
      if (!taken.ok()) return taken.error();
      if (*taken) return storage::ErrDestinationExists;
      ZV_TRY(renameFlushingBoth(store, p.ProtectedRelative, p.OriginalRelative));
    } else if (atOriginal && !atObject) {
      // Moved back before a crash: checked where it now is.
      ZV_TRY(verifyFastRestoredPath(store, p.OriginalRelative, plan));
    } else {
      return ErrAmbiguousFastRestoreRename;
    }
    ZV_TRY(advanceFastOperation(ctx, record, operations::kStageRenamed));
  }

  if (record.Stage == operations::kStageRenamed) {
    ZV_TRY(verifyFastRestoredPath(store, p.OriginalRelative, plan));
    ZV_TRY(advanceFastOperation(ctx, record, operations::kStageVerified));
  }

  if (record.Stage == operations::kStageVerified) {
    asset.State = std::string(catalogue::kAssetRestored);
    asset.UpdatedUnixMS = clock->NowUnixMilli();
    if (fastSeams && fastSeams->step) {
      if (base::Error stop = fastSeams->step("before", record.Kind, operations::kStageComplete)) {
        return stop;
      }
    }
    auto completed = catalogue->CompleteOperationWithAsset(base::WithoutCancel(ctx), asset, record);
    if (!completed.ok()) return completed.error();
    if (fastSeams && fastSeams->step) (void)fastSeams->step("after", record.Kind, operations::kStageComplete);
    record = std::move(*completed);
    // The sidecar beside the object names the protection that is undone;
    // one that cannot be removed is only noted.
    if (store.Resolve(p.ProtectedRelative).ok()) {
      if (base::Status removed = store.RemoveFile(p.ProtectedRelative + ".zvfast");
          !removed.ok() && base::ErrnoOf(removed.error()) != ENOENT) {
        diagnostic("FastPortability", "MetadataCleanupFailed",
                   {{"assetId", p.AssetID}, {"errorCategory", safeErrorCode(removed.error())}});
      }
    }
  }

  if (record.Stage != operations::kStageComplete) return operations::ErrInvalidTransition;
  return base::Ok();
}

}  // namespace zelvane::library
