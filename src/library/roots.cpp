// Monitored folders: adding, removing and clearing, the one routine through
// which every caller obtains the storage root for a folder, and the page's
// folder views. Roots are never deleted: removing one makes it inactive, and
// adding the same folder again re-activates the same record and id.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/tasks.h"
#include "library/folder_assets.h"
#include "library/folder_plan.h"
#include "library/root_paths.h"
#include "library/root_volumes.h"
#include "library/roots_refresh.h"
#include "library/service.h"
#include "paths/paths.h"
#include "rootid/rootid.h"

namespace zelvane::library {
namespace {

// The promotion prefix of a child below the new parent folder, in the
// canonical root-relative form; none when the child does not lie inside.
std::optional<std::string> childPrefix(const std::string& parent, const std::string& child) {
  const std::string p = base::CleanPOSIX(parent);
  const std::string c = base::CleanPOSIX(child);
  if (!pathWithin(p, c)) return std::nullopt;
  // For "/media" and "/media/Films" this skips seven bytes and leaves "Films". Under "/" the
  // parent is itself the separator, so one byte is skipped. pathWithin has already ensured that
  // something remains.
  const std::string rest = p == "/" ? c.substr(1) : c.substr(p.size() + 1);
  auto rel = paths::CanonicalRelative(rest);
  // A folder name legal on this file system can still be refused by the canonical form, such as
  // "C:x", which reads as a volume form. The caller then gives up the promotion.
  if (!rel.ok() || *rel == "." || *rel == ".." || rel->starts_with("..\\")) return std::nullopt;
  return std::move(*rel);
}

}  // namespace

// Joins the stored folder record with the protected assets the catalogue lists for the root, so
// items missing from the record still show. The result is only returned, not saved here.
base::Result<catalogue::FolderRecord> folderRecordWithAssets(const base::Context& ctx, catalogue::Catalogue& cat,
                                                             std::string_view rootID, std::int64_t nowMS) {
  catalogue::FolderRecord record;
  auto stored = cat.GetFolderRecordByRoot(ctx, rootID);
  const bool found = stored.ok();
  if (found) {
    record = std::move(*stored);
  } else if (!base::Is(stored.error(), catalogue::ErrNotFound)) {
    return stored.error();
  }
  auto assets = cat.ListAssetsOfRoot(ctx, rootID);
  // Without the asset list a stored record is still useful as it stands; with neither there is
  // nothing to show.
  if (!assets.ok()) return found ? base::Result<catalogue::FolderRecord>(std::move(record)) : assets.error();
  std::set<std::string> listed;
  // Relative paths are keyed without case, so "Films\A.mkv" in the record and "films\a.mkv" among
  // the assets are one item. The stored entry wins whatever its state, and a second asset with the
  // same key is dropped too.
  for (const catalogue::FolderEntry& e : record.Private.Entries) listed.insert(pathKey(e.RelativePath));
  std::size_t added = 0;
  for (const catalogue::Asset& a : *assets) {
    if (a.State != catalogue::kAssetEncrypted && a.State != catalogue::kAssetConcealed) continue;
    if (!listed.insert(pathKey(a.Private.RelativePath)).second) continue;
    catalogue::FolderEntry e;
    e.AssetID = a.ID;
    e.RelativePath = a.Private.RelativePath;
    e.Kind = a.Private.ObjectKind;
    if (!catalogue::validFolderObjectKind(e.Kind)) e.Kind = objectKindForPath(a.Private.RelativePath);
    // Whatever is not "fast" is taken as "secure", so entries added here never turn the view's
    // protection method to "unknown".
    e.ActualMethod = a.Private.ProtectionMode == "fast" ? "fast" : "secure";
    e.ParentAssetID = a.Private.ParentAssetID;
    e.Size = a.Private.PlaintextSize;
    e.State = std::string(catalogue::kEntryProtected);
    record.Private.Entries.push_back(std::move(e));
    ++added;
  }
  if (!found) {
    // With no record and no protected asset there is nothing to report; folderViewLocked then
    // shows the root alone.
    if (added == 0) return catalogue::ErrNotFound;
    // The id is drawn anew on each call that finds no stored record, so it identifies nothing
    // lasting unless the caller stores the result.
    record.ID = catalogue::NewID();
    record.StorageRootID = std::string(rootID);
    record.MetadataVersion = 1;
    record.CreatedUnixMS = record.UpdatedUnixMS = nowMS;
    record.Private.Version = 1;
    // What the items were protected with: an imported folder is Secure
    // Mode throughout.
    const bool allFast = std::all_of(record.Private.Entries.begin(), record.Private.Entries.end(),
                                     [](const catalogue::FolderEntry& e) { return e.ActualMethod == "fast"; });
    record.Private.RequestedMode = allFast ? "fast" : "secure";
    record.State = std::string(catalogue::kFolderFullyProtected);
  } else if (added > 0 &&
             (record.State == catalogue::kFolderRestored || record.State == catalogue::kFolderUnprotected)) {
    record.State = std::string(catalogue::kFolderFullyProtected);
  }
  return record;
}

// Call with mu held. A record that is absent or cannot be read does not fail the listing: the view
// then carries only what the root itself tells.
FolderView Service::folderViewLocked(const base::Context& ctx, const catalogue::StorageRoot& root) {
  FolderView view = folderView(root);
  if (!catalogue) return view;
  auto record = folderRecordWithAssets(ctx, *catalogue, root.ID, clock->NowUnixMilli());
  if (!record.ok()) return view;
  applyFolderRecord(view, *record);
  return view;
}

base::Result<std::vector<FolderView>> Service::ListFolderViews(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto roots = catalogue->ListActiveStorageRoots(ctx);
  if (!roots.ok()) return roots.error();
  std::vector<FolderView> out;
  if (sessionScope() != kScopeFamily) {
    for (const catalogue::StorageRoot& root : *roots) out.push_back(folderViewLocked(ctx, root));
    return out;
  }

  // The Family Library sees only roots with family-visible media, and never
  // where they are: the visible set and the index are read for it alone.
  catalogue::FamilyVisibilitySet visible = catalogue->FamilyVisibility(ctx);
  if (visible.err) return visible.err;
  auto rows = catalogue->ListIndexedMedia(ctx);
  if (!rows.ok()) return rows.error();
  // An id can be in the map with the value false, so being found is not enough.
  auto isVisible = [&](const std::string& id) {
    auto it = visible.Visible.find(id);
    return it != visible.Visible.end() && it->second;
  };
  for (const catalogue::StorageRoot& root : *roots) {
    std::int64_t count = 0;
    for (const catalogue::IndexedMedia& row : *rows) {
      if (row.StorageRootID != root.ID) continue;
      // A row counts once, even when both its own id and its asset id are visible.
      if (isVisible(row.ID) || (!row.Private.AssetID.empty() && isVisible(row.Private.AssetID))) ++count;
    }
    if (count == 0) continue;
    // Built from the root alone, not through folderViewLocked, so the record's mode, failures and
    // other counts keep their defaults. The paths and flags are then overwritten.
    FolderView v = folderView(root);
    v.Path = v.OriginalPath = v.CurrentPath = "Family Library";
    v.Relocated = false;
    v.Restricted = false;
    v.ProtectedPlayable = count;
    out.push_back(std::move(v));
  }
  return out;
}

// Tells whether an unfinished task could touch the folders about to be merged. Doubt counts as
// yes: a wrong yes only refuses the promotion, while a wrong no would move a root under running
// work.
bool Service::operationTaskAffectsRootPromotionLocked(const base::Context& ctx, const std::string& folder,
                                                      const std::vector<catalogue::StorageRoot>& children,
                                                      const catalogue::OperationTaskRecord& task) {
  if (task.Kind == catalogue::kTaskProtectItems) {
    for (const std::string& id : task.Private.AssetIDs) {
      auto asset = catalogue->GetAsset(ctx, id);
      // An asset that cannot be read might belong to a child root, so it blocks.
      if (!asset.ok()) return true;
      for (const catalogue::StorageRoot& c : children) {
        if (asset->StorageRootID == c.ID) return true;
      }
    }
    return false;
  }
  if (task.Kind == catalogue::kTaskProtectFolder) {
    std::vector<std::string> folders = task.Private.Paths;
    // The single path is consulted only when the list is empty; a task that names no folder at all
    // blocks.
    if (folders.empty() && !base::TrimSpace(task.Private.Path).empty()) folders.push_back(task.Private.Path);
    if (folders.empty()) return true;
    for (const std::string& f : folders) {
      // Overlap counts in both directions, and equality needs its own test because pathWithin is
      // strict. For a new parent "/media", tasks on "/media", "/media/Films" or "/" block, and one
      // on "/music" does not.
      if (pathsEqual(f, folder) || pathWithin(folder, f) || pathWithin(f, folder)) return true;
    }
    return false;
  }
  // Other task kinds are not examined and block every promotion while they are unfinished.
  return true;
}

// Refuses a promotion while unfinished work refers to one of the children. Such work holds a
// child's root id, and paths recorded under that id would no longer fit once the child becomes a
// prefix below the new parent.
base::Status Service::ensureRootRebaseSafeLocked(const base::Context& ctx, const std::string& folder,
                                                 std::string_view taskID,
                                                 const std::vector<catalogue::StorageRoot>& children) {
  // All five lists are read before any is judged, so a failed read ends the promotion with its own
  // error.
  auto jobs = catalogue->ListIncompleteJobs(ctx);
  if (!jobs.ok()) return jobs.error();
  auto ops = catalogue->ListIncompleteOperations(ctx);
  if (!ops.ok()) return ops.error();
  auto workspaces = catalogue->ListOutstandingWorkspaces(ctx);
  if (!workspaces.ok()) return workspaces.error();
  auto lifecycle = catalogue->ListIncompleteLifecycleOperations(ctx);
  if (!lifecycle.ok()) return lifecycle.error();
  auto tasks = catalogue->ListOperationTasks(ctx);
  if (!tasks.ok()) return tasks.error();

  for (const catalogue::OperationTaskRecord& t : *tasks) {
    // The task that asked for the folder is itself unfinished and would block itself.
    // AddMonitoredFolder has no task and passes an empty id.
    if (t.ID == taskID) continue;
    if (t.State == catalogue::kTaskCompleted || t.State == catalogue::kTaskCancelled ||
        t.State == catalogue::kTaskFailed) {
      continue;
    }
    if (operationTaskAffectsRootPromotionLocked(ctx, folder, children, t)) return ErrPromotionBlocked;
  }

  std::set<std::string> ids;
  for (const catalogue::StorageRoot& c : children) ids.insert(c.ID);
  for (const jobs::Record& j : *jobs) {
    if (ids.contains(j.Plan.StorageRootID)) return ErrPromotionBlocked;
  }
  for (const operations::Record& o : *ops) {
    if (ids.contains(o.Plan.StorageRootID)) return ErrPromotionBlocked;
  }
  for (const workspace::Record& w : *workspaces) {
    if (ids.contains(w.Manifest.DefaultStorageRootID)) return ErrPromotionBlocked;
    // A workspace entry may go to another root than the default one, so each destination is
    // checked as well.
    for (const workspace::Entry& e : w.Manifest.Entries) {
      if (ids.contains(e.DestinationStorageRootID)) return ErrPromotionBlocked;
    }
  }
  for (const catalogue::LifecycleOperation& l : *lifecycle) {
    for (const catalogue::ManagedRepresentation& r : l.Private.Representations) {
      if (ids.contains(r.StorageRootID)) return ErrPromotionBlocked;
    }
    for (const std::string& id : l.Private.AssetIDs) {
      auto asset = catalogue->GetAsset(ctx, id);
      // As with tasks, an asset that cannot be looked up is treated as belonging to a child.
      if (!asset.ok() || ids.contains(asset->StorageRootID)) return ErrPromotionBlocked;
    }
  }
  return {};
}

// Call with mu held. The choices are tried in order: a root already stored for this folder, the
// active root around it, a merge of the active roots inside it, and last a new root. Without
// promotion the middle two are skipped, so a root may then be nested in another.
base::Result<catalogue::StorageRoot> Service::ensureStorageRootForTaskLocked(const base::Context& ctx,
                                                                             std::string_view path,
                                                                             bool allowPromotion,
                                                                             std::string_view taskID) {
  if (!catalogue) return ErrProfileLocked;
  auto cleaned = absoluteFolderPath(path);
  if (!cleaned.ok()) return cleaned.error();
  const std::string folder = std::move(*cleaned);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return base::SyscallErr("stat " + folder, errno);
  if (!S_ISDIR(st.st_mode)) return ErrRootNotFolder;

  // A folder whose volume cannot be identified is still accepted. The identity stays empty, and
  // since empty ids never match, the root can then be found by path alone.
  rootid::Identity identity;
  if (auto id = rootIdentity(folder); id.ok()) identity = std::move(*id);

  auto all = catalogue->ListStorageRoots(ctx);
  if (!all.ok()) return all.error();

  // The active root that holds the folder, when promotion may use it.
  const catalogue::StorageRoot* enclosing = nullptr;
  if (allowPromotion) {
    for (const catalogue::StorageRoot& r : *all) {
      if (!r.Active || !pathWithin(r.Path, folder)) continue;
      // The longest path is the nearest root: with "/media" and "/media/Films" both active,
      // "/media/Films/2020" belongs to the second. The pointer refers into the list, which must
      // stay unchanged while it is used.
      if (!enclosing || r.Path.size() > enclosing->Path.size()) enclosing = &r;
    }
  }

  // The volume-relative path names one folder of a volume, as an absolute
  // path does: compared byte for byte, so "Media" and "media" stay two roots.
  for (const catalogue::StorageRoot& r : *all) {
    const bool byPath = pathsEqual(r.Path, folder);
    // Finds the same folder when its volume is mounted elsewhere. The record then takes the new
    // path but keeps its original one, which is how the view can show it as relocated.
    const bool byVolume = sameStoredVolume(r, identity) && r.VolumeRelative == identity.VolumeRelative;
    if (!byPath && !byVolume) continue;
    // A root merged into its parent keeps its old folder: waking it would
    // nest it inside the active parent again.
    if (!r.Active && enclosing) return *enclosing;
    // Changing a copy of the stored record keeps its id, creation time and restriction, so what
    // refers to the root by id stays valid.
    catalogue::StorageRoot root = r;
    root.Path = folder;
    applyIdentity(root, identity);
    root.Active = true;
    ZV_TRY(catalogue->UpdateStorageRoot(ctx, root));
    return root;
  }

  if (allowPromotion) {
    if (enclosing) return *enclosing;

    std::vector<catalogue::StorageRoot> children;
    for (const catalogue::StorageRoot& r : *all) {
      // Inactive roots are left out; merging them would bring back folders that were removed from
      // the library.
      if (r.Active && pathWithin(folder, r.Path)) children.push_back(r);
    }
    if (!children.empty()) {
      // Comes before the first write, so a refusal leaves the stored roots as they were.
      ZV_TRY(ensureRootRebaseSafeLocked(ctx, folder, taskID, children));
      // The oldest child lends its id to the merged root. Equal creation times are settled by id,
      // so the choice does not depend on the order in which the catalogue lists roots.
      std::stable_sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
        if (a.CreatedUnixMS != b.CreatedUnixMS) return a.CreatedUnixMS < b.CreatedUnixMS;
        return a.ID < b.ID;
      });
      catalogue::StorageRoot survivor = children.front();
      survivor.Path = folder;
      survivor.Active = true;
      survivor.Unavailable = false;
      applyIdentity(survivor, identity);
      // The parent folder is where the root now begins; keeping the child's
      // old folder as its original would show it "relocated" for good.
      survivor.OriginalPath = folder;
      survivor.AvailabilityReason = catalogue::kAvailableOriginal;
      std::map<std::string, std::string> promotion;
      // The survivor is in this list too: its own items also move one level or more down. For
      // "/media" over "/media/Films" and "/media/TV" the prefixes are "Films" and "TV".
      for (const catalogue::StorageRoot& c : children) {
        auto prefix = childPrefix(folder, c.Path);
        if (!prefix) return ErrFolderAlreadyCovered;
        promotion[c.ID] = *prefix;
        // A single restricted child makes the whole merged root restricted, so a merge never opens
        // up what was restricted before.
        if (c.Restricted) survivor.Restricted = true;
      }
      ZV_TRY(catalogue->RebaseStorageRoots(ctx, promotion, survivor));
      // The count includes the survivor, so merging two folders reports 2.
      diagnostic("Protect", "StorageRootPromoted", {{"mergedRoots", static_cast<std::int64_t>(children.size())}});
      return survivor;
    }
  }

  // Reached when no stored root was chosen and nothing was merged. Path and original path start
  // out equal, so the root does not show as relocated.
  catalogue::StorageRoot root;
  root.ID = base::NewRandomID();
  root.CreatedUnixMS = clock->NowUnixMilli();
  root.Path = folder;
  root.OriginalPath = folder;
  applyIdentity(root, identity);
  root.Unavailable = false;
  root.AvailabilityReason = catalogue::kAvailableOriginal;
  root.Active = true;
  root.Restricted = false;
  ZV_TRY(catalogue->AddStorageRoot(ctx, root));
  return root;
}

base::Result<FolderView> Service::AddMonitoredFolder(const base::Context& ctx, std::string_view path) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  auto root = ensureStorageRootForTaskLocked(ctx, path, true, "");
  if (!root.ok()) return root.error();
  RefreshResult refreshed = refreshRootLocked(ctx, false, *root);
  // The root is already stored at this point. Adding the same folder again after an error here
  // finds it by path and does not create a second one.
  if (refreshed.err) return refreshed.err;
  // The refresh may have moved or marked the root; show it as stored.
  auto stored = catalogue->GetStorageRoot(ctx, root->ID);
  return folderViewLocked(ctx, stored.ok() ? *stored : *root);
}

base::Status Service::RemoveMonitoredFolder(const base::Context& ctx, std::string_view rootID) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  // The root is made inactive first, so that the reconcile that follows already sees it that way.
  ZV_TRY(catalogue->DeactivateStorageRoot(ctx, rootID));
  auto reconciled = reconcileActiveMediaReferencesLocked(ctx);
  if (!reconciled.ok()) return reconciled.error();
  return {};
}

// Clears the index and then reconciles the references to it. Unlike RemoveMonitoredFolder it does
// not deactivate a root itself.
base::Status Service::ClearMediaLibrary(const base::Context& ctx) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullScopeLocked());
  ZV_TRY(catalogue->ClearMediaIndex(ctx));
  auto reconciled = reconcileActiveMediaReferencesLocked(ctx);
  if (!reconciled.ok()) return reconciled.error();
  return {};
}

}  // namespace zelvane::library
