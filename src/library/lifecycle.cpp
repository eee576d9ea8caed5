// Media lifecycle: unlisting Secure Mode items behind an exclusion,
// restoring and removing items, listing and removing exclusions, and the
// hard delete that removes protected objects behind a journal.
#include "library/lifecycle.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/lifecycle.h"
#include "catalogue/thumbnails.h"
#include "jobs/job.h"
#include "library/lifecycle_runner.h"
#include "library/restore_progress.h"
#include "library/restore_waiting.h"
#include "library/root_paths.h"
#include "library/roots_refresh.h"
#include "library/service.h"
#include "operations/operation.h"
#include "storage/storage.h"
#include "workspace/record.h"

namespace zelvane::library {

// Stands for the whole batch and carries a message key for translation; the reason for each item
// is in the result's Failed list.
base::Error unlistBatchError() {
  return localisation::Identify(base::NewError("one or more media items could not be unlisted safely"),
                                "errors.recovery.one_or_more_media_items_could_not_be_unlisted_safely");
}

base::Error restoreAndRemoveBatchError() {
  return base::NewError("one or more media items could not be restored and removed safely");
}

// The keys come out in the order they are set here, as the JSON type keeps insertion order. An
// empty failure list is written as null and not as [], so a reader of this JSON has to accept both
// null and an array.
void to_json(nlohmann::ordered_json& j, const LifecycleResult& r) {
  j = nlohmann::ordered_json::object();
  j["requested"] = r.Requested;
  j["completed"] = r.Completed;
  if (r.Failed.empty()) {
    j["failed"] = nullptr;
  } else {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const LifecycleFailure& f : r.Failed) {
      list.push_back(nlohmann::ordered_json{{"assetId", f.AssetID}, {"errorCode", f.ErrorCode}});
    }
    j["failed"] = std::move(list);
  }
}

void to_json(nlohmann::ordered_json& j, const ExclusionView& v) {
  j = nlohmann::ordered_json{
      {"id", v.ID}, {"assetId", v.AssetID}, {"name", v.Name}, {"reason", v.Reason}, {"createdUnixMs", v.CreatedUnixMS}};
}

// Turns an error into the short code stored with a failed item. Base::Is also matches wrapped
// errors. Errors not named here, such as a locked profile or an unknown ID, come out as
// operation_failed.
std::string lifecycleErrorCode(const base::Error& err) {
  if (base::Is(err, ErrFastUnlistForbidden)) return "fast_unlist_forbidden";
  if (base::Is(err, ErrOriginalStorageUnavailable)) return "storage_unavailable";
  if (base::Is(err, ErrLifecycleWorkspaceReview)) return "workspace_copy_requires_review";
  if (base::Is(err, ErrLifecycleWorkIncomplete)) return "unsafe_state";
  return "operation_failed";
}

// Keeps the first occurrence of each ID in the order given, and drops repeats and strings that are
// not 32 characters long. The characters themselves are not checked. Callers count after this
// step: for A, "x", A, B the result is A, B and Requested is 2.
std::vector<std::string> normaliseLifecycleIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (id.size() != 32 || !seen.insert(id).second) continue;
    out.push_back(id);
  }
  return out;
}

namespace {

bool fastMode(const catalogue::Asset& a) { return a.Private.ProtectionMode == "fast"; }

// Oldest first; the ID decides between items created in the same millisecond, so the order does
// not depend on how the catalogue lists them.
bool catalogueOrder(const catalogue::Asset& x, const catalogue::Asset& y) {
  return x.CreatedUnixMS != y.CreatedUnixMS ? x.CreatedUnixMS < y.CreatedUnixMS : x.ID < y.ID;
}

// States in which a task may still go on, paused ones included. Any other state counts as at rest.
bool taskInMotion(std::string_view state) {
  return state == "queued" || state == "paused" || state == "pausing" || state == "running" || state == "resuming";
}

}  // namespace

// Refuses lifecycle work while something else may be touching media. Unfinished operations, jobs,
// deletion journals and tasks block it for the whole library, whichever items they concern; an
// outstanding workspace blocks it only if it lists one of the given IDs. A list that cannot be
// read is an error, never taken as empty. The caller holds the service mutex, so the answer holds
// until it lets go.
base::Status Service::ensureLifecycleSafeLocked(const base::Context& ctx, const std::vector<std::string>& ids) {
  auto operations = catalogue->ListIncompleteOperations(ctx);
  if (!operations.ok()) return operations.error();
  if (!operations->empty()) return ErrLifecycleWorkIncomplete;
  auto jobs = catalogue->ListIncompleteJobs(ctx);
  if (!jobs.ok()) return jobs.error();
  if (!jobs->empty()) return ErrLifecycleWorkIncomplete;
  auto journals = catalogue->ListIncompleteLifecycleOperations(ctx);
  if (!journals.ok()) return journals.error();
  if (!journals->empty()) return ErrLifecycleWorkIncomplete;
  auto tasks = catalogue->ListOperationTasks(ctx);
  if (!tasks.ok()) return tasks.error();
  for (const catalogue::OperationTaskRecord& t : *tasks) {
    if (taskInMotion(t.State)) return ErrLifecycleWorkIncomplete;
  }
  auto workspaces = catalogue->ListOutstandingWorkspaces(ctx);
  if (!workspaces.ok()) return workspaces.error();
  const std::set<std::string> wanted(ids.begin(), ids.end());
  for (const workspace::Record& w : *workspaces) {
    for (const workspace::Entry& e : w.Manifest.Entries) {
      if (wanted.contains(e.AssetID)) return ErrLifecycleWorkspaceReview;
    }
  }
  return base::Ok();
}

// Returns the given items with their descendants, by parent ID, in catalogue order. It refuses the
// whole set if one member is unfinished, failed or restored, or if a given ID is unknown, so a
// caller never gets a partial set.
base::Result<std::vector<catalogue::Asset>> Service::expandManagedAssetsLocked(const base::Context& ctx,
                                                                               const std::vector<std::string>& ids) {
  auto all = catalogue->ListAssets(ctx);
  if (!all.ok()) return all.error();
  std::set<std::string> managed(ids.begin(), ids.end());
  // Repeats until a pass adds nothing, because a child may be listed before its parent. With C
  // under B, B under A, and the list C, B, A, asking for A adds B in the first pass and C in the
  // second; the third ends the loop. An ID is inserted only once, so even a ring of parents comes
  // to an end.
  for (bool grew = true; grew;) {
    grew = false;
    for (const catalogue::Asset& a : *all) {
      if (!a.Private.ParentAssetID.empty() && managed.contains(a.Private.ParentAssetID) &&
          managed.insert(a.ID).second) {
        grew = true;
      }
    }
  }
  std::vector<catalogue::Asset> out;
  std::set<std::string> found;
  for (const catalogue::Asset& a : *all) {
    if (managed.contains(a.ID)) {
      out.push_back(a);
      found.insert(a.ID);
    }
  }
  std::stable_sort(out.begin(), out.end(), catalogueOrder);
  for (const catalogue::Asset& a : out) {
    if (a.State == catalogue::kAssetPending || a.State == catalogue::kAssetError ||
        a.State == catalogue::kAssetRestored) {
      return ErrLifecycleWorkIncomplete;
    }
  }
  // Checked against what the catalogue listed, since managed holds the given IDs whether they
  // exist or not.
  for (const std::string& id : ids) {
    if (!found.contains(id)) return catalogue::ErrNotFound;
  }
  return out;
}

// Only builds the record; the caller stores it, together with the changed asset. It copies what is
// needed to recognise the media later, so the exclusion does not depend on the asset record for
// that.
base::Result<catalogue::MediaTombstone> Service::newTombstoneLocked(std::string_view reason,
                                                                    const catalogue::Asset& asset) {
  auto identity = catalogue->MediaIdentity(asset.StorageRootID, asset.Private.RelativePath);
  if (!identity.ok()) return identity.error();
  catalogue::MediaTombstone t;
  t.ID = catalogue::NewID();
  auto& p = t.Private;
  p.Version = 1;
  p.AssetID = asset.ID;
  p.StorageRootID = asset.StorageRootID;
  p.MediaIdentity = *identity;
  p.PlaintextSHA256 = asset.Private.PlaintextSHA256;
  // Items with fast recovery data use its fingerprint, the others their plaintext digest.
  // HardDeleteAssets chooses in the same way.
  p.ProtectedObjectFingerprint =
      asset.Private.FastRecovery ? asset.Private.FastRecovery->Fingerprint : asset.Private.PlaintextSHA256;
  p.Reason = std::string(reason);
  p.OriginalName = asset.Private.OriginalName;
  return t;
}

// Unlists one Secure Mode item and leaves its protected object in place. The refusals and the
// check of the object come before the catalogue is changed, so a failure up to there leaves the
// item listed.
base::Status Service::HideAsset(const base::Context& ctx, std::string_view id) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto asset = catalogue->GetAsset(ctx, id);
  if (!asset.ok()) return asset.error();
  if (fastMode(*asset)) return ErrFastUnlistForbidden;
  // A protection that has not finished, or failed, is no item to unlist:
  // its record is the only account of where its bytes are.
  if (asset->State == catalogue::kAssetPending || asset->State == catalogue::kAssetError) {
    return ErrLifecycleWorkIncomplete;
  }
  ZV_TRY(ensureLifecycleSafeLocked(ctx, {asset->ID}));
  // Playback ends before the object is verified, and stays ended if a later check refuses the
  // item.
  stopAssetPlaybackLocked({asset->ID});
  auto root = catalogue->GetStorageRoot(ctx, asset->StorageRootID);
  if (!root.ok() || !root->Active) return ErrOriginalStorageUnavailable;
  // The object must be present and match its record before the item is hidden. A missing root, an
  // inactive one and a failed check give the caller the same error.
  if (!verifyKnownAsset(ctx, protectedRelativeForAsset(*asset), *root, *asset).ok()) {
    return ErrOriginalStorageUnavailable;
  }
  auto tombstone = newTombstoneLocked(catalogue::kTombstoneSecureUnlist, *asset);
  if (!tombstone.ok()) return tombstone.error();
  asset->State = std::string(catalogue::kAssetHidden);
  asset->UpdatedUnixMS = clock->NowUnixMilli();
  // Asset and exclusion go to the catalogue in one call, so that a hidden item has the exclusion
  // by which it can be brought back.
  ZV_TRY(catalogue->UnlistAssetWithTombstone(ctx, *asset, *tombstone));
  if (auto r = reconcileActiveMediaReferencesLocked(ctx); !r.ok()) return r.error();
  diagnostic("Lifecycle", "SecureAssetUnlisted",
             {{"assetId", asset->ID}, {"mode", std::string("secure")}, {"tombstone", std::string("encrypted")}});
  return base::Ok();
}

// Takes the items one by one. HideAsset locks for itself, so other work may run between two items,
// and one failure does not stop the rest. Completed and Failed add up to Requested, and a single
// failure is enough to set the batch error.
LifecycleOutcome Service::UnlistSecureAssets(const base::Context& ctx, const std::vector<std::string>& ids) {
  LifecycleOutcome out;
  const std::vector<std::string> wanted = normaliseLifecycleIDs(ids);
  out.result.Requested = static_cast<std::int64_t>(wanted.size());
  for (const std::string& id : wanted) {
    if (base::Status st = HideAsset(ctx, id); !st.ok()) {
      out.result.Failed.push_back({id, lifecycleErrorCode(st.error())});
    } else {
      ++out.result.Completed;
    }
  }
  if (!out.result.Failed.empty()) out.err = unlistBatchError();
  return out;
}

base::Result<std::vector<ExclusionView>> Service::ListMediaExclusions(const base::Context& ctx) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto listed = catalogue->ListMediaTombstones(ctx);
  if (!listed.ok()) return listed.error();
  // The removals the user chose and can undo. A restore's own exclusion
  // only keeps the old item from matching its plain file again: that file
  // is listed in the library, so there is nothing to bring back.
  std::vector<ExclusionView> views;
  for (const catalogue::MediaTombstone& t : *listed) {
    if (t.Private.Reason == catalogue::kTombstoneCompletedRestore) continue;
    // An exclusion without a stored name still needs something to show.
    views.push_back({t.ID, t.Private.AssetID, t.Private.OriginalName.empty() ? "Excluded media" : t.Private.OriginalName,
                     t.Private.Reason, t.CreatedUnixMS});
  }
  return views;
}

// Takes an exclusion back: removes it, returns its hidden item to a listed state, then refreshes
// the root. The exclusion goes first because the refresh is meant to run without it.
base::Status Service::RemoveMediaExclusion(const base::Context& ctx, std::string_view id) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto listed = catalogue->ListMediaTombstones(ctx);
  if (!listed.ok()) return listed.error();
  auto found = std::find_if(listed->begin(), listed->end(), [&](const catalogue::MediaTombstone& t) { return t.ID == id; });
  if (found == listed->end()) return catalogue::ErrNotFound;
  // A copy, as its asset, reason and root are still needed after the record is deleted.
  const catalogue::MediaTombstone tombstone = *found;
  ZV_TRY(catalogue->DeleteMediaTombstone(ctx, tombstone.ID));
  // An asset that no longer exists, or is in some state other than hidden, is left alone; removing
  // the exclusion still succeeds.
  if (auto asset = catalogue->GetAsset(ctx, tombstone.Private.AssetID);
      asset.ok() && asset->State == catalogue::kAssetHidden) {
    // A restored-and-removed item's object is gone: it goes back to the
    // state its restore left, never to a protected state it no longer has.
    if (tombstone.Private.Reason == catalogue::kTombstoneRestoreAndRemove) {
      asset->State = std::string(catalogue::kAssetRestored);
    } else {
      asset->State = std::string(fastMode(*asset) ? catalogue::kAssetConcealed : catalogue::kAssetEncrypted);
    }
    asset->UpdatedUnixMS = clock->NowUnixMilli();
    ZV_TRY(catalogue->PutAsset(ctx, *asset));
  }
  // The refresh is an extra step. Its result is dropped, and an inactive or unknown root is passed
  // over, since the exclusion is already gone by then.
  if (auto root = catalogue->GetStorageRoot(ctx, tombstone.Private.StorageRootID); root.ok() && root->Active) {
    (void)refreshRootLocked(ctx, false, *root);
  }
  diagnostic("Lifecycle", "ExclusionRemoved", {{"result", std::string("eligible_for_refresh")}});
  return base::Ok();
}

LifecycleOutcome Service::RestoreAndRemoveAssets(const base::Context& ctx, const std::vector<std::string>& ids) {
  return RestoreAndRemoveAssetsWithProgress(ctx, ids, nullptr);
}

// Restores each item and then unlists it behind an exclusion. An item is unlisted only after its
// restore succeeded; one that failed keeps its place in the library and the loop goes on. The
// mutex is held for short steps only and is let go around the restore and the progress calls made
// here.
LifecycleOutcome Service::RestoreAndRemoveAssetsWithProgress(const base::Context& ctx,
                                                             const std::vector<std::string>& ids,
                                                             const RestoreProgressFunc& progress) {
  LifecycleOutcome out;
  const std::vector<std::string> wanted = normaliseLifecycleIDs(ids);
  const auto n = static_cast<std::int64_t>(wanted.size());
  out.result.Requested = n;
  // The scope is checked once, before the first item; a library locked
  // meanwhile fails each item instead.
  {
    base::MutexLock held(mu);
    if (catalogue && sessionScope() != kScopeFull) {
      out.err = ErrFullScopeRequired;
      return out;
    }
  }
  // Begun after the scope check, so the early return above has nothing to release. One span covers
  // the whole batch and ends after the last item.
  const std::function<void()> release = beginCriticalMediaWork();
  for (std::int64_t k = 1; k <= n; ++k) {
    const std::string& id = wanted[static_cast<std::size_t>(k - 1)];
    // Used only in the failure report below; it stays like this if the record cannot be read or
    // its name is blank.
    std::string name = "Media item";
    {
      base::MutexLock held(mu);
      if (catalogue) {
        if (auto a = catalogue->GetAsset(ctx, id); a.ok() && !base::TrimSpace(a->Private.OriginalName).empty()) {
          name = a->Private.OriginalName;
        }
      }
      stopAssetPlaybackLocked({id});
    }
    // Each restore reports on its own item only, so the place in the batch is added to a copy: for
    // the second of three items, FileIndex 2 and FileTotal 3.
    auto restored = RestoreAssetWithProgress(ctx, id, [&](const RestoreProgress& p) {
      if (!progress) return;
      RestoreProgress q = p;
      q.FileIndex = k;
      q.FileTotal = n;
      progress(q);
    });
    if (!restored.ok()) {
      if (progress) {
        RestoreProgress failed;
        failed.Phase = "failed";
        failed.Detail = "This media item could not be restored safely";
        failed.DetailMessage = localisation::Message{"", "recovery.instruction.this_media_item_could_not_be_restored_safely", {}};
        failed.Name = name;
        failed.FileIndex = k;
        failed.FileTotal = n;
        progress(failed);
      }
      out.result.Failed.push_back({id, lifecycleErrorCode(restored.error())});
      continue;
    }
    base::MutexLock held(mu);
    // The item is restored by now. A cancel that arrives late must not stop the unlisting and
    // leave the batch half done for this item.
    const base::Context quiet = base::WithoutCancel(ctx);
    base::Status unlisted = [&]() -> base::Status {
      mu.AssertHeld();
      // Checked again, because the mutex was free during the restore and the library may have been
      // locked meanwhile.
      if (!catalogue) return ErrProfileLocked;
      // Read anew, as the restore may have changed the record; an older copy would write its old
      // values back.
      auto asset = catalogue->GetAsset(quiet, id);
      if (!asset.ok()) return asset.error();
      auto tombstone = newTombstoneLocked(catalogue::kTombstoneRestoreAndRemove, *asset);
      if (!tombstone.ok()) return tombstone.error();
      asset->State = std::string(catalogue::kAssetHidden);
      asset->UpdatedUnixMS = clock->NowUnixMilli();
      return catalogue->UnlistAssetWithTombstone(quiet, *asset, *tombstone);
    }();
    if (!unlisted.ok()) {
      out.result.Failed.push_back({id, lifecycleErrorCode(unlisted.error())});
    } else {
      ++out.result.Completed;
    }
  }
  if (release) release();
  if (!out.result.Failed.empty()) out.err = restoreAndRemoveBatchError();
  return out;
}

// Deletes the protected objects of the given items and their descendants, as one request.
// Everything is checked and written to a journal before the first object is removed. The result
// has no failures by item: Completed is either the full number or 0, with the reason in err.
LifecycleOutcome Service::HardDeleteAssets(const base::Context& ctx, const std::vector<std::string>& ids) {
  LifecycleOutcome out;
  const std::vector<std::string> wanted = normaliseLifecycleIDs(ids);
  const auto n = static_cast<std::int64_t>(wanted.size());
  out.result.Requested = n;
  base::MutexLock held(mu);
  // A lambda, so that each early return and ZV_TRY ends up as the one error of the outcome while
  // the mutex stays held.
  out.err = [&]() -> base::Error {
    mu.AssertHeld();
    if (!catalogue) return ErrProfileLocked;
    // With no usable ID left there is nothing to delete, which is an error here and not an empty
    // success.
    if (n == 0) return catalogue::ErrInvalidRecord;
    ZV_TRY(requireFullScopeLocked());
    ZV_TRY(ensureLifecycleSafeLocked(ctx, wanted));
    auto managed = expandManagedAssetsLocked(ctx, wanted);
    if (!managed.ok()) return managed.error();

    catalogue::LifecycleOperation op;
    op.ID = catalogue::NewID();
    op.MetadataVersion = 1;
    op.Stage = std::string(catalogue::kLifecyclePlanned);
    op.Private.Version = 1;
    std::map<std::string, catalogue::StorageRoot> roots;
    // Goes through the whole set before anything is deleted; one item that does not pass ends the
    // request with its objects untouched.
    for (const catalogue::Asset& a : *managed) {
      auto root = catalogue->GetStorageRoot(ctx, a.StorageRootID);
      if (!root.ok() || !root->Active) return ErrOriginalStorageUnavailable;
      struct stat st {};
      // Asks the file system too, since a root can be active in the catalogue while its drive is
      // not mounted. Unlike the lookup of the object, stat follows links, so a root path that
      // links to a folder is accepted.
      if (root->Path.empty() || ::stat(root->Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return ErrOriginalStorageUnavailable;
      }
      const std::string rel = protectedRelativeForAsset(a);
      if (rel.empty() || !verifyKnownAsset(ctx, rel, *root, a).ok()) return ErrLifecycleWorkIncomplete;
      // The path comes from a record, so it must also resolve inside the root before it may be
      // deleted.
      if (!confinedRootPath(root->Path, rel).ok()) return ErrLifecycleWorkIncomplete;
      // Looked up without following links: a link, a FIFO or a folder at
      // the object's path is no object to delete.
      auto store = storage::NewLocalFileStorage(root->Path);
      if (!store.ok()) return ErrOriginalStorageUnavailable;
      auto info = store->Lstat(rel);
      if (!info.ok() || !info->IsRegular()) return ErrLifecycleWorkIncomplete;
      catalogue::ManagedRepresentation r;
      r.AssetID = a.ID;
      r.StorageRootID = a.StorageRootID;
      r.RelativePath = rel;
      r.Kind = std::string(catalogue::kAuthoritativeProtectedObject);
      // Size and fingerprint describe the object as it was just verified, and go into the journal
      // with its path.
      r.ExpectedSize = info->size;
      r.Fingerprint = a.Private.FastRecovery ? a.Private.FastRecovery->Fingerprint : a.Private.PlaintextSHA256;
      op.Private.AssetIDs.push_back(a.ID);
      op.Private.Representations.push_back(std::move(r));
    }
    std::set<std::string> managedIDs(op.Private.AssetIDs.begin(), op.Private.AssetIDs.end());
    // Done after the expansion, so that playback of descendants stops as well.
    stopAssetPlaybackLocked(managedIDs);
    if (auto tombstones = catalogue->ListMediaTombstones(ctx); tombstones.ok()) {
      for (const catalogue::MediaTombstone& t : *tombstones) {
        // The journal also names the exclusions that belong to the items being deleted.
        if (managedIDs.contains(t.Private.AssetID)) op.Private.TombstoneIDs.push_back(t.ID);
      }
    }
    // The journal is stored before the first removal, so a deletion cut short leaves a record of
    // what it was about. While it is incomplete, ensureLifecycleSafeLocked refuses further
    // lifecycle work.
    ZV_TRY(catalogue->PutLifecycleOperation(ctx, op));
    // A hook for tests between the stored plan and the first deletion; without one it is skipped.
    if (lifecycleSeams && lifecycleSeams->deletionStep) lifecycleSeams->deletionStep("planned", -1, "");
    lifecycleRun ran = resumeLifecycleDeletionLocked(ctx, op);
    if (ran.err) return ran.err;
    (void)reconcileActiveMediaReferencesLocked(ctx);
    // The two counts can differ: one requested item with two descendants gives requested 1 and
    // managedAssets 3.
    diagnostic("Lifecycle", "HardDeleteCompleted",
               {{"requested", n},
                {"managedAssets", static_cast<std::int64_t>(op.Private.AssetIDs.size())},
                {"representations", static_cast<std::int64_t>(op.Private.Representations.size())},
                {"ordinaryDeletion", true}});
    return {};
  }();
  // Counts the requested items, not the descendants deleted with them.
  if (!out.err) out.result.Completed = n;
  return out;
}

}  // namespace zelvane::library
