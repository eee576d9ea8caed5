// The Fast Mode protect journal: a file is checked, inspected and recorded
// (the pending asset with its recovery data and the journal record in one
// transaction) before anything on disk changes; then it is moved into the
// root's hidden store, its identifying header bytes are concealed in place
// and the outcome is verified, each stage checkpointed, so a crash at any
// point resumes from the last stored stage at the next unlock.
//
// Every look at the source reads the descriptor that was opened through
// the confinement layer (no link followed), so nothing can be swapped in
// between a check and the open it describes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>

#include "base/context.h"
#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/media_index.h"
#include "catalogue/roots.h"
#include "fastconceal/conceal.h"
#include "fastconceal/errors.h"
#include "fastconceal/fingerprint.h"
#include "fastconceal/inspect.h"
#include "filelock/filelock.h"
#include "library/error_category.h"
#include "library/fast_journal.h"
#include "library/folder_restore.h"
#include "library/import_job.h"
#include "library/remote_open.h"
#include "library/root_paths.h"
#include "library/service.h"
#include "paths/paths.h"
#include "platform/acl.h"
#include "rootid/rootid.h"

namespace zelvane::library {

namespace {

constexpr int kNameAttempts = 16;

base::Result<std::string> nativeBelowRoot(std::string_view rel) {
  auto canonical = storage::CanonicalBelowRoot(rel);
  if (!canonical.ok()) return canonical.error();
  return paths::ToNative(*canonical);
}

std::int64_t modifiedUnixNano(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A link where the source was, or something other than a plain file, is
// not the file that was confirmed.
bool notTheSource(const base::Error& err) {
  return base::ErrnoOf(err) == ELOOP || base::Is(err, platform::ErrSymlink) || base::Is(err, platform::ErrNotRegular);
}

}  // namespace

std::string_view fastPathName(fastPath state) {
  switch (state) {
    case fastPath::missing: return "missing";
    case fastPath::nonRegular: return "non_regular";
    case fastPath::regular: return "regular";
    default: return "inaccessible";
  }
}

fastPathLookup fastPathState(const storage::LocalFileStorage& root, std::string_view rel) {
  auto info = root.Lstat(rel);
  if (info.ok()) return {info->IsRegular() ? fastPath::regular : fastPath::nonRegular, {}};
  if (base::ErrnoOf(info.error()) == ENOENT) return {fastPath::missing, {}};
  return {fastPath::inaccessible, info.error()};
}

base::Status verifyFastConcealedPath(const storage::LocalFileStorage& root, std::string_view rel,
                                     const fastconceal::RecoveryPlan& plan) {
  auto file = root.OpenRead(rel);
  if (!file.ok()) return file.error();
  base::Status out = base::Ok();
  auto size = file->Size();
  if (!size.ok() || *size != plan.Size) {
    out = fastconceal::ErrFileChanged;
  } else if (fastconceal::IOCounts counts = fastconceal::VerifyConcealed(&*file, plan); counts.err) {
    out = counts.err;
  }
  (void)file->Close();
  return out;
}

base::Status verifyFastProtectionOutcome(const storage::LocalFileStorage& root, std::string_view originalRel,
                                         std::string_view protectedRel, const fastconceal::RecoveryPlan& plan) {
  fastPathLookup original = fastPathState(root, originalRel);
  if (original.state == fastPath::inaccessible) {
    return base::Errorf("library: verify Fast Conceal original path: %w", original.err);
  }
  if (original.state != fastPath::missing) return ErrFastConcealPathExposed;
  fastPathLookup object = fastPathState(root, protectedRel);
  if (object.state == fastPath::inaccessible) {
    return base::Errorf("library: verify Fast Conceal protected path: %w", object.err);
  }
  if (object.state != fastPath::regular) return fastconceal::ErrFileChanged;
  return verifyFastConcealedPath(root, protectedRel, plan);
}

base::Status verifyFastMovedPath(const storage::LocalFileStorage& root, std::string_view rel,
                                 const fastconceal::RecoveryPlan& plan) {
  base::Status restored = verifyFastRestoredPath(root, rel, plan);
  if (restored.ok() || !base::Is(restored.error(), fastconceal::ErrFileChanged)) return restored;
  auto file = root.OpenRead(rel);
  if (!file.ok()) return file.error();
  struct closeOnExit {
    base::File& f;
    ~closeOnExit() { (void)f.Close(); }
  } closer{*file};
  auto size = file->Size();
  if (!size.ok() || *size != plan.Size) return restored;
  base::Bytes held;
  for (const fastconceal::Region& region : plan.Regions) {
    held.assign(region.Original.size(), 0);
    base::IOResult got = file->ReadAt(held, region.Offset);
    if (got.n < held.size() || (got.err && !base::Is(got.err, base::ErrEOF))) return restored;
    if (held != region.Original && held != region.Concealed) return restored;
  }
  fastconceal::FingerprintResult fp = fastconceal::Fingerprint(&*file, plan.Size, plan.Regions);
  if (fp.err || fp.Fingerprint != plan.Fingerprint) return restored;
  return base::Ok();
}

base::Result<dev_t> ensureProtectedStore(const std::string& rootPath) {
  if (auto joined = confinedRootPath(rootPath, kHiddenStore); !joined.ok()) return joined.error();
  auto root = platform::ConfinedRoot::Open(rootPath);
  if (!root.ok()) return root.error();
  auto top = root->OpenDir("");
  if (!top.ok()) return top.error();
  auto info = top->Lstat(kHiddenStore);
  if (info.ok()) {
    if (info->IsDir()) return info->dev;
    return ErrUnsafeProtectedStore;
  }
  if (base::ErrnoOf(info.error()) != ENOENT) return info.error();
  const std::string name(kHiddenStore);
  ZV_TRY(platform::MakeDirIn(*top, name, 0700));
  // The new entry must survive a crash before anything is moved into it.
  ZV_TRY(top->Sync());
  auto made = top->Lstat(kHiddenStore);
  if (!made.ok()) return made.error();
  if (!made->IsDir()) return ErrUnsafeProtectedStore;
  return made->dev;
}

base::Result<fastconceal::RecoveryPlan> planFromOperation(const operations::Plan& p) {
  if (p.SourceSize > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fastconceal::ErrInvalidRecoveryPlan;
  }
  fastconceal::RecoveryPlan plan;
  plan.Format = p.DetectedFormat;
  plan.MIMEType = p.MIMEType;
  plan.Size = static_cast<std::int64_t>(p.SourceSize);
  plan.Fingerprint = p.Fingerprint;
  plan.Regions = p.Regions;
  return plan;
}

base::Result<fastconceal::RecoveryPlan> planFromAsset(const catalogue::Asset& asset) {
  const auto& recovery = asset.Private.FastRecovery;
  if (!recovery || recovery->Version != 1 || recovery->Regions.empty() ||
      asset.Private.PlaintextSize > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return catalogue::ErrInvalidRecord;
  }
  return fastRecoveryPlanForAsset(asset);
}

base::Result<base::File> openFastExclusive(const storage::LocalFileStorage& store, std::string_view rel) {
  auto native = nativeBelowRoot(rel);
  if (!native.ok()) return native.error();
  std::optional<platform::ConfinedRoot> fresh;
  auto root = store.OpenRoot(fresh);
  if (!root.ok()) return root.error();
  auto file = (*root)->OpenFile(*native, O_RDWR);
  if (!file.ok()) {
    return localisation::Wrapf("errors.internal_backend.file_lock_exclusive_open_w", "file lock: exclusive open: %w",
                               file.error());
  }
  ZV_TRY(filelock::ClaimReadWrite(*file));
  return std::move(*file);
}

base::Status renameFlushingBoth(const storage::LocalFileStorage& store, std::string_view from, std::string_view to) {
  auto fromNative = nativeBelowRoot(from);
  if (!fromNative.ok()) return fromNative.error();
  auto toNative = nativeBelowRoot(to);
  if (!toNative.ok()) return toNative.error();
  std::optional<platform::ConfinedRoot> fresh;
  auto root = store.OpenRoot(fresh);
  if (!root.ok()) return base::Errorf("storage: check destination: %w", root.error());
  std::string fromLeaf, toLeaf;
  auto fromDir = (*root)->OpenParent(*fromNative, &fromLeaf);
  if (!fromDir.ok()) return base::Errorf("storage: commit rename: %w", fromDir.error());
  auto toDir = (*root)->OpenParent(*toNative, &toLeaf);
  if (!toDir.ok()) return base::Errorf("storage: check destination: %w", toDir.error());
  auto existing = toDir->Lstat(toLeaf);
  if (existing.ok()) return storage::ErrDestinationExists;
  if (base::ErrnoOf(existing.error()) != ENOENT) return base::Errorf("storage: check destination: %w", existing.error());
  if (auto st = fromDir->RenameNoReplace(fromLeaf, *toDir, toLeaf); !st.ok()) {
    if (base::ErrnoOf(st.error()) == EEXIST) return storage::ErrDestinationExists;
    return base::Errorf("storage: commit rename: %w", st.error());
  }
  // Both entries must be durable before the checkpoint that records the
  // move; a failed flush leaves the record where it was, and the next run
  // finds the file already moved.
  if (auto st = toDir->Sync(); !st.ok()) return base::Errorf("storage: flush destination folder: %w", st.error());
  if (auto st = fromDir->Sync(); !st.ok()) return base::Errorf("storage: flush source folder: %w", st.error());
  return base::Ok();
}

std::string relativeFolder(std::string_view rel) {
  auto canonical = paths::CanonicalRelative(rel);
  if (!canonical.ok()) return "";
  const std::size_t sep = canonical->rfind('\\');
  return sep == std::string::npos ? std::string() : canonical->substr(0, sep);
}

base::Result<storage::LocalFileStorage> Service::availableOriginalStorage(const catalogue::StorageRoot& root) {
  // An unplugged drive leaves an empty mount point behind: the folder
  // counts only when it carries the root's own volume identity.
  if (root.Path.empty() || root.Path.front() != '/' || !rootFolderPresent(root)) return ErrOriginalStorageUnavailable;
  auto store = storage::NewLocalFileStorage(root.Path);
  if (!store.ok()) return ErrOriginalStorageUnavailable;
  return std::move(*store);
}

base::Status Service::advanceOperationLocked(const base::Context& ctx, operations::Record& record,
                                             std::string_view next, const operationStepHook& hook,
                                             catalogue::Durability durability) {
  if (!catalogue) return ErrProfileLocked;
  auto advanced = operations::Advance(record, next, "", clock);
  if (!advanced.ok()) return advanced.error();
  if (hook) {
    if (base::Error stop = hook("before", next)) return stop;
  }
  ZV_TRY(catalogue->TransitionOperation(ctx, *advanced, record.Stage, record.Sequence, durability));
  record = std::move(*advanced);
  if (hook) (void)hook("after", next);
  return base::Ok();
}

base::Status Service::advanceFastOperation(const base::Context& ctx, operations::Record& record,
                                           std::string_view next, catalogue::Durability durability) {
  operationStepHook hook;
  if (fastSeams && fastSeams->step) {
    hook = [step = fastSeams->step, kind = record.Kind](std::string_view when, std::string_view stage) {
      return step(when, kind, stage);
    };
  }
  return advanceOperationLocked(ctx, record, next, hook, durability);
}

base::Result<catalogue::Asset> Service::prepareFastProtectionLocked(const base::Context& ctx,
                                                                    const ImportProgressFunc& progress,
                                                                    std::int64_t index, std::int64_t total,
                                                                    const catalogue::StorageRoot& root,
                                                                    const catalogue::IndexedMedia& row) {
  if (!catalogue) return ErrProfileLocked;
  auto available = availableOriginalStorage(root);
  if (!available.ok()) return available.error();
  auto storeDevice = ensureProtectedStore(available->Root());
  if (!storeDevice.ok()) return storeDevice.error();
  const dev_t storeDev = fastSeams && fastSeams->storeDevice ? fastSeams->storeDevice(*storeDevice) : *storeDevice;

  auto native = nativeBelowRoot(row.Private.RelativePath);
  if (!native.ok()) return native.error();
  // The open, the name look-ups and the stages that follow resolve
  // beneath one descriptor of the root.
  auto store = available->Held();
  if (!store.ok()) return store.error();
  std::optional<platform::ConfinedRoot> unused;
  auto confined = store->OpenRoot(unused);
  if (!confined.ok()) return confined.error();
  auto opened = (*confined)->OpenFile(*native, O_RDWR);
  if (!opened.ok()) {
    if (notTheSource(opened.error())) return ErrSourceChanged;
    return opened.error();
  }
  base::File file = std::move(*opened);
  fastconceal::RecoveryPlan plan;
  {
    struct closeOnExit {
      base::File& f;
      ~closeOnExit() {
        if (f.valid()) (void)f.Close();
      }
    } closer{file};
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return base::PathErr("stat", file.name(), errno);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != row.Private.Size ||
        modifiedUnixNano(st) != row.Private.ModifiedUnixNano) {
      return ErrSourceChanged;
    }
    if (st.st_nlink > 1) return ErrFastHardLinked;
    // A rename into the store cannot cross file systems; refused now, it
    // never leaves a record that could not move.
    if (st.st_dev != storeDev) return ErrFastOtherFileSystem;
    ZV_TRY(filelock::ClaimReadWrite(file));
    auto inspected = fastconceal::Inspect(&file, static_cast<std::int64_t>(st.st_size));
    base::Status closed = file.Close();
    if (!inspected.ok()) return inspected.error();
    if (!closed.ok()) return closed.error();
    plan = std::move(*inspected);
  }

  std::string id, objectRel;
  for (int attempt = 0; attempt < kNameAttempts && id.empty(); ++attempt) {
    const std::string candidate = catalogue::NewID();
    const std::string rel = std::string(kHiddenStore) + "\\" + candidate + ".bak";
    auto seen = store->Lstat(rel);
    if (!seen.ok() && base::ErrnoOf(seen.error()) == ENOENT) {
      id = candidate;
      objectRel = rel;
    }
  }
  if (id.empty()) return ErrOpaqueNameCollision;

  catalogue::Asset asset;
  asset.ID = id;
  asset.FormatVersion = 1;
  asset.MetadataVersion = 1;
  asset.State = std::string(catalogue::kAssetPending);
  asset.StorageRootID = root.ID;
  asset.OpaqueBasename = id + ".bak";
  asset.Private.Version = 1;
  asset.Private.OriginalName = row.Private.OriginalName;
  asset.Private.RelativePath = row.Private.RelativePath;
  asset.Private.Facts.MIMEType = plan.MIMEType;
  asset.Private.Facts.Container = plan.Format;
  asset.Private.Facts.VideoCodec = row.Private.Facts.VideoCodec;
  asset.Private.Facts.AudioCodec = row.Private.Facts.AudioCodec;
  asset.Private.Facts.DurationMS = row.Private.Facts.DurationMS;
  asset.Private.Facts.Width = row.Private.Facts.Width;
  asset.Private.Facts.Height = row.Private.Facts.Height;
  asset.Private.PlaintextSize = static_cast<std::uint64_t>(plan.Size);
  asset.Private.ProtectionMode = "fast";
  asset.Private.ProtectedPath = objectRel;
  catalogue::FastRecovery recovery;
  recovery.Version = 1;
  recovery.Format = plan.Format;
  recovery.Fingerprint = plan.Fingerprint;
  for (const fastconceal::Region& r : plan.Regions) recovery.Regions.push_back({r.Offset, r.Original, r.Concealed});
  asset.Private.FastRecovery = std::move(recovery);

  operations::Plan journal;
  journal.Version = 1;
  journal.AssetID = id;
  journal.StorageRootID = root.ID;
  journal.OriginalRelative = row.Private.RelativePath;
  journal.ProtectedRelative = objectRel;
  journal.OriginalName = row.Private.OriginalName;
  journal.DetectedFormat = plan.Format;
  journal.MIMEType = plan.MIMEType;
  journal.SourceSize = static_cast<std::uint64_t>(plan.Size);
  journal.SourceModifiedUnixNano = row.Private.ModifiedUnixNano;
  journal.Fingerprint = plan.Fingerprint;
  journal.Regions = plan.Regions;
  auto record = operations::NewRecord(operations::kModeFast, operations::kKindProtect, journal, clock);
  if (!record.ok()) return record.error();
  ZV_TRY(catalogue->PrepareOperationWithAsset(ctx, asset, *record));

  if (progress) {
    ImportProgress p;
    p.Phase = "preparing";
    p.Detail = "Recovery data committed; concealing in place";
    p.CurrentName = row.Private.OriginalName;
    p.FileIndex = index + 1;
    p.FileTotal = total;
    p.FilesCompleted = index;
    p.BytesTotal = 1;
    p.OverallProcessed = static_cast<std::uint64_t>(index);
    p.OverallTotal = static_cast<std::uint64_t>(total);
    progress(p);
  }
  return resumeFastProtectionLocked(ctx, progress, index, total, *record);
}

base::Result<catalogue::Asset> Service::resumeFastProtectionLocked(const base::Context& ctx,
                                                                   const ImportProgressFunc& progress,
                                                                   std::int64_t index, std::int64_t total,
                                                                   const operations::Record& start) {
  const base::SteadyTime started = clock->SteadyNow();
  if (!catalogue) return ErrProfileLocked;
  const operations::Plan& p = start.Plan;
  auto root = catalogue->GetStorageRoot(ctx, p.StorageRootID);
  if (!root.ok()) return root.error();
  auto opened = storage::NewLocalFileStorage(root->Path);
  if (!opened.ok()) return opened.error();
  // Every look-up, open and rename of the stages below resolves beneath
  // this one descriptor of the root, let go when the record is done.
  auto held = opened->Held();
  if (!held.ok()) return held.error();
  const storage::LocalFileStorage& store = *held;
  auto read = catalogue->GetAsset(ctx, p.AssetID);
  if (!read.ok()) return read.error();
  catalogue::Asset asset = std::move(*read);
  auto rebuilt = planFromOperation(p);
  if (!rebuilt.ok()) return rebuilt.error();
  const fastconceal::RecoveryPlan& plan = *rebuilt;

  auto send = [&](std::string phase, std::string detail, bool done) {
    if (!progress) return;
    ImportProgress e;
    e.Phase = std::move(phase);
    e.Detail = std::move(detail);
    e.CurrentName = p.OriginalName;
    e.FileIndex = index + 1;
    e.FileTotal = total;
    e.FilesCompleted = done ? index + 1 : index;
    e.BytesProcessed = done ? 1 : 0;
    e.BytesTotal = 1;
    e.OverallProcessed = static_cast<std::uint64_t>(done ? index + 1 : index);
    e.OverallTotal = static_cast<std::uint64_t>(total);
    progress(e);
  };

  const fastPathLookup originalBefore = fastPathState(store, p.OriginalRelative);
  const fastPathLookup objectBefore = fastPathState(store, p.ProtectedRelative);
  diagnostic("FastConceal", "OperationStarted",
             {{"assetId", p.AssetID},
              {"requestedMode", "fast"},
              {"operationStage", start.Stage},
              {"sourceRelative", p.OriginalRelative},
              {"protectedRelative", p.ProtectedRelative},
              {"originalStateBefore", fastPathName(originalBefore.state)},
              {"protectedStateBefore", fastPathName(objectBefore.state)}});

  operations::Record record = start;
  auto failed = [&](base::Error err) -> base::Error {
    diagnostic("FastConceal", "OperationFailed",
               {{"assetId", p.AssetID},
                {"requestedMode", "fast"},
                {"failureStage", record.Stage},
                {"sourceRelative", p.OriginalRelative},
                {"protectedRelative", p.ProtectedRelative},
                {"verificationResult", false},
                {"elapsedMs", clock->MillisSince(started)},
                {"errorCategory", errorCategory(err)},
                {"errorCode", safeErrorCode(err)}});
    return err;
  };
  if (originalBefore.state == fastPath::inaccessible) return failed(originalBefore.err);
  if (objectBefore.state == fastPath::inaccessible) return failed(objectBefore.err);

  if (record.Stage == operations::kStagePrepared) {
    if (originalBefore.state == fastPath::regular && objectBefore.state == fastPath::missing) {
      if (auto st = verifyFastRestoredPath(store, p.OriginalRelative, plan); !st.ok()) return failed(st.error());
      if (auto st = renameFlushingBoth(store, p.OriginalRelative, p.ProtectedRelative); !st.ok()) {
        return failed(st.error());
      }
    } else if (originalBefore.state == fastPath::missing && objectBefore.state == fastPath::regular) {
      // Moved before a crash: checked where it now is, never moved again.
      // The concealed bytes written after the lost "renamed" (see below)
      // may be there too; the next stage puts the original back first.
      if (auto st = verifyFastMovedPath(store, p.ProtectedRelative, plan); !st.ok()) return failed(st.error());
    } else {
      return failed(ErrAmbiguousFastRename);
    }
    // Written in order but not flushed: the rename is durable already (both
    // folders flushed), and the next flushed commit carries the checkpoint.
    // Lost in a power cut, the record is back at "prepared" with the file
    // in the store, original or partly or wholly concealed, which the
    // check above accepts by its regions and fingerprint.
    if (auto st = advanceFastOperation(ctx, record, operations::kStageRenamed, catalogue::Durability::Ordered);
        !st.ok()) {
      return failed(st.error());
    }
  }

  if (record.Stage == operations::kStageRenamed) {
    send("protecting", "Changing the bounded identifying bytes", false);
    auto file = openFastExclusive(store, p.ProtectedRelative);
    if (!file.ok()) return failed(file.error());
    fastconceal::IOCounts checked = fastconceal::VerifyRestored(&*file, plan);
    if (checked.err) {
      // A crash part-way through the writes: every original byte goes back
      // first, once the fingerprint shows the file is still the planned one.
      if (fastconceal::IOCounts repaired = fastconceal::RepairOriginal(&*file, plan); repaired.err) {
        (void)file->Close();
        return failed(checked.err);
      }
    }
    fastconceal::IOCounts concealed = fastconceal::Conceal(&*file, plan);
    base::Status closed = file->Close();
    if (concealed.err) return failed(concealed.err);
    if (!closed.ok()) return failed(closed.error());
    // "concealed" and "verified" are written in order but not flushed: no
    // file-system step depends on them. Lost in a power cut, the record
    // is back at "renamed" (or "prepared"), whose work repairs the
    // concealed bytes to the original and conceals them again.
    if (auto st = advanceFastOperation(ctx, record, operations::kStageConcealed, catalogue::Durability::Ordered);
        !st.ok()) {
      return failed(st.error());
    }
  }

  if (record.Stage == operations::kStageConcealed) {
    send("verifying", "Verifying concealed bytes and bounded identity", false);
    if (auto st = verifyFastProtectionOutcome(store, p.OriginalRelative, p.ProtectedRelative, plan); !st.ok()) {
      return failed(st.error());
    }
    if (auto st = advanceFastOperation(ctx, record, operations::kStageVerified, catalogue::Durability::Ordered);
        !st.ok()) {
      return failed(st.error());
    }
  }

  if (record.Stage == operations::kStageVerified) {
    if (auto st = verifyFastProtectionOutcome(store, p.OriginalRelative, p.ProtectedRelative, plan); !st.ok()) {
      return failed(st.error());
    }
    auto objectPath = store.Resolve(p.ProtectedRelative);
    if (!objectPath.ok()) return failed(objectPath.error());
    if (auto st = writeFastPortabilityMetadata(*objectPath, asset); !st.ok()) return failed(st.error());
    asset.State = std::string(catalogue::kAssetConcealed);
    asset.UpdatedUnixMS = clock->NowUnixMilli();
    if (fastSeams && fastSeams->step) {
      if (base::Error stop = fastSeams->step("before", record.Kind, operations::kStageComplete)) {
        return failed(stop);
      }
    }
    // Ordered too: the sidecar and the concealed bytes are flushed by now,
    // and the next flushed commit (the next item's preparation, which
    // comes before its rename, or the run's index refresh) makes the
    // completion durable. Lost in a power cut before then, the record is
    // back at an earlier stage and the resume finishes it.
    auto completed = catalogue->CompleteOperationWithAsset(base::WithoutCancel(ctx), asset, record,
                                                           catalogue::Durability::Ordered);
    if (!completed.ok()) return failed(completed.error());
    if (fastSeams && fastSeams->step) (void)fastSeams->step("after", record.Kind, operations::kStageComplete);
    record = std::move(*completed);
  }

  if (record.Stage != operations::kStageComplete) return failed(operations::ErrInvalidTransition);
  send("complete", "Fast Mode concealment verified", true);
  diagnostic("FastConceal", "OperationCompleted",
             {{"assetId", p.AssetID},
              {"requestedMode", "fast"},
              {"sourceRelative", p.OriginalRelative},
              {"protectedRelative", p.ProtectedRelative},
              {"originalStateAfter", fastPathName(fastPathState(store, p.OriginalRelative).state)},
              {"protectedStateAfter", fastPathName(fastPathState(store, p.ProtectedRelative).state)},
              {"verificationResult", true},
              {"elapsedMs", clock->MillisSince(started)}});
  asset.State = std::string(catalogue::kAssetConcealed);
  return asset;
}

}  // namespace zelvane::library
