// The start-up resumption of interrupted Fast Mode journal records, protect
// and restore alike. It goes on past a record that cannot proceed now: a
// root that is offline (its folder counts only when its volume identity
// matches: an unplugged drive leaves an empty mount point), a file not
// found, a file another program holds open, an ambiguous rename and a
// restore whose original path is taken are skipped unchanged and tried at
// the next unlock; a record whose file fails its plan's fingerprint, or
// whose rename would cross file systems, can never complete and is moved
// to "failed" with its file left whole. Cancellation and a lock stop the
// pass; the library scope is never consulted.
#include <cerrno>
#include <map>
#include <optional>

#include "base/context.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/roots.h"
#include "fastconceal/conceal.h"
#include "fastconceal/errors.h"
#include "library/error_category.h"
#include "library/fast_journal.h"
#include "library/leases.h"
#include "library/roots_availability.h"
#include "library/service.h"
#include "library/startup.h"
#include "operations/operation.h"
#include "rootid/rootid.h"
#include "storage/storage.h"

namespace zelvane::library {

namespace {

constexpr std::string_view kResumeKind = "fast_operation";

bool permanentFailure(const base::Error& err) {
  return base::Is(err, fastconceal::ErrFileChanged) || base::ErrnoOf(err) == EXDEV;
}

// Why a record that may proceed later was left as it is.
std::string skipReason(const base::Error& err) {
  if (base::Is(err, ErrOriginalStorageUnavailable)) return "root_offline";
  if (base::Is(err, ErrAmbiguousFastRename) || base::Is(err, ErrAmbiguousFastRestoreRename)) return "ambiguous";
  if (base::Is(err, storage::ErrDestinationExists) || base::Is(err, ErrOriginalFilenameExists)) {
    return "destination_exists";
  }
  if (base::Is(err, ErrFastConcealPathExposed)) return "original_exposed";
  if (base::Is(err, catalogue::ErrNotFound) || base::Is(err, operations::ErrNotFound)) return "not_found";
  const int e = base::ErrnoOf(err);
  if (e == ENOENT || e == ENOTDIR) return "not_found";
  if (e == EAGAIN || e == EWOULDBLOCK) return "open_refused";
  return "retryable";
}

}  // namespace

base::Result<std::string> Service::failFastOperationLocked(const base::Context& ctx, const operations::Record& record,
                                                           const base::Error& cause) {
  const base::Context quiet = base::WithoutCancel(ctx);
  if (!catalogue) return ErrProfileLocked;
  const operations::Plan& p = record.Plan;
  auto root = catalogue->GetStorageRoot(quiet, p.StorageRootID);
  if (!root.ok()) return root.error();
  auto opened = storage::NewLocalFileStorage(root->Path);
  if (!opened.ok()) return opened.error();
  const storage::LocalFileStorage& store = *opened;
  auto plan = planFromOperation(p);
  if (!plan.ok()) return plan.error();
  auto failed = operations::Advance(record, operations::kStageFailed, safeErrorCode(cause), clock);
  if (!failed.ok()) return failed.error();

  std::string left;
  std::optional<catalogue::Asset> keep;
  if (record.Kind == operations::kKindProtect) {
    const fastPathLookup original = fastPathState(store, p.OriginalRelative);
    const fastPathLookup object = fastPathState(store, p.ProtectedRelative);
    if (original.state == fastPath::inaccessible) return original.err;
    if (object.state == fastPath::inaccessible) return object.err;
    if (object.state == fastPath::regular) {
      // What the fingerprint still proves is given back: the original
      // header bytes, so the file goes home as it came.
      if (auto file = openFastExclusive(store, p.ProtectedRelative); file.ok()) {
        (void)fastconceal::RepairOriginal(&*file, *plan);
        (void)file->Close();
      } else {
        return file.error();
      }
      base::Status back = original.state == fastPath::missing
                              ? renameFlushingBoth(store, p.ProtectedRelative, p.OriginalRelative)
                              : base::Status(storage::ErrDestinationExists);
      if (!back.ok()) {
        if (!base::Is(back.error(), storage::ErrDestinationExists)) return back.error();
        // The original path is taken: the file stays in the store, and its
        // asset records that it needs the user.
        left = p.ProtectedRelative;
      }
    } else if (original.state != fastPath::regular) {
      left = p.ProtectedRelative;
    }
    if (!left.empty()) {
      auto asset = catalogue->GetAsset(quiet, p.AssetID);
      if (!asset.ok()) return asset.error();
      asset->State = std::string(catalogue::kAssetError);
      keep = std::move(*asset);
    }
  } else {
    if (base::ErrnoOf(cause) == EXDEV && localFileExists(store, p.ProtectedRelative)) {
      // The object holds the original bytes and could not leave the store:
      // it is concealed again, so the store never keeps an unconcealed file.
      auto file = openFastExclusive(store, p.ProtectedRelative);
      if (!file.ok()) return file.error();
      fastconceal::IOCounts concealed = fastconceal::Conceal(&*file, *plan);
      base::Status closed = file->Close();
      if (concealed.err) return concealed.err;
      if (!closed.ok()) return closed.error();
    }
    // A restore's asset stays "concealed": the store still holds its object.
    auto asset = catalogue->GetAsset(quiet, p.AssetID);
    if (!asset.ok()) return asset.error();
    keep = std::move(*asset);
  }
  ZV_TRY(catalogue->FailOperationWithAsset(quiet, *failed, record.Stage, record.Sequence, keep ? &*keep : nullptr));
  return left;
}

base::Status Service::resumeFastOperationsLocked(const base::Context& ctx, ResumeReport& report) {
  auto listed = catalogue->ListIncompleteOperationsSettingAsideUnreadable(ctx);
  if (!listed.ok()) return listed.error();
  // A row that cannot be read names no mode and can never be driven: it is
  // reported here at every unlock and holds up nothing else.
  for (const std::string& id : listed->Unreadable) {
    ++report.Skipped;
    report.Records.push_back(ResumeRecord{std::string(kResumeKind), id, "", "skipped", "unreadable"});
    diagnostic("Startup", "FastOperationResumeSkipped", {{"operationId", id}, {"reason", std::string("unreadable")}});
  }

  std::optional<std::vector<rootid::Volume>> volumes;
  std::map<std::string, probedRoot> probedRoots;
  // The root's folder counts only when it holds the recorded volume; a
  // fresh look is taken before anything is written off.
  auto rootState = [&](const std::string& rootID, bool fresh) -> std::optional<std::string> {
    mu.AssertHeld();  // called only inside this function's hold of mu
    if (fresh) {
      probedRoots.erase(rootID);
      volumes.reset();
    }
    auto known = probedRoots.find(rootID);
    if (known == probedRoots.end()) {
      auto stored = catalogue->GetStorageRoot(ctx, rootID);
      if (!stored.ok()) {
        return base::Is(stored.error(), catalogue::ErrNotFound) ? "not_found" : "retryable";
      }
      if (!volumes) volumes = mountedVolumesOrNone();
      known = probedRoots.emplace(rootID, reconcileStorageRootLocked(ctx, *volumes, *stored)).first;
    }
    if (known->second.err) return "retryable";
    if (!known->second.available) return "root_offline";
    return std::nullopt;
  };

  for (const operations::Record& record : listed->Records) {
    if (record.Mode != operations::kModeFast) continue;
    if (base::Error err = ctx.Err()) return err;
    if (!catalogue) return ErrProfileLocked;
    ResumeRecord rec{std::string(kResumeKind), record.ID, record.Stage, "", ""};
    auto skip = [&](std::string reason, const base::Error& err) {
      rec.Outcome = "skipped";
      rec.Reason = std::move(reason);
      ++report.Skipped;
      diagnostics::Fields f{{"operationId", record.ID},
                            {"kind", record.Kind},
                            {"stage", record.Stage},
                            {"reason", rec.Reason}};
      if (err) f["errorCode"] = safeErrorCode(err);
      diagnostic("Startup", "FastOperationResumeSkipped", f);
      report.Records.push_back(rec);
    };

    auto offline = rootState(record.Plan.StorageRootID, false);
    if (base::Error err = ctx.Err()) return err;
    if (offline) {
      skip(*offline, {});
      continue;
    }
    base::Error err;
    if (record.Kind == operations::kKindProtect) {
      auto done = resumeFastProtectionLocked(ctx, nullptr, 0, 0, record);
      if (!done.ok()) err = done.error();
    } else {
      base::Status done = resumeFastRestoreLocked(ctx, record);
      if (!done.ok()) err = done.error();
    }
    if (!err) {
      ++report.Completed;
      if (record.Kind == operations::kKindRestore) report.RestoresFinished.push_back(record.Plan.AssetID);
      continue;
    }
    if (base::Error stopped = ctx.Err()) return stopped;
    if (!catalogue) return ErrProfileLocked;
    if (!permanentFailure(err)) {
      skip(skipReason(err), err);
      continue;
    }
    // The drive may have gone in the meantime, leaving an empty mount
    // point where the file was: look again before writing anything off.
    if (auto again = rootState(record.Plan.StorageRootID, true)) {
      skip(*again, err);
      continue;
    }
    // The record as stored now: the run may have moved it on before it
    // failed.
    auto current = catalogue->GetOperation(base::WithoutCancel(ctx), record.ID);
    if (!current.ok()) {
      skip("retryable", current.error());
      continue;
    }
    rec.Stage = current->Stage;
    auto left = failFastOperationLocked(ctx, *current, err);
    if (!left.ok()) {
      skip(skipReason(left.error()), left.error());
      continue;
    }
    rec.Outcome = "failed";
    rec.Reason = base::ErrnoOf(err) == EXDEV ? "other_file_system" : "source_changed";
    if (!left->empty()) rec.Path = *left;
    ++report.Failed;
    diagnostics::Fields f{{"operationId", record.ID},
                          {"kind", record.Kind},
                          {"stage", current->Stage},
                          {"reason", rec.Reason},
                          {"errorCode", safeErrorCode(err)}};
    if (!left->empty()) f["leftAt"] = *left;
    diagnostic("Startup", "FastOperationFailed", f);
    report.Records.push_back(rec);
  }
  return base::Ok();
}

}  // namespace zelvane::library
