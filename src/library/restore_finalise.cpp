// Restore finalisation: once restored media is back as verified plain
// files, the catalogue forgets it in one transaction; only then are its
// thumbnail blobs and the emptied hidden stores removed, best effort.
#include "library/restore_finalise.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/bytes.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "library/error_category.h"
#include "library/restore_waiting.h"
#include "library/root_paths.h"
#include "library/source_cleanup.h"
#include "library/service.h"
#include "paths/paths.h"
#include "platform/confine.h"
#include "platform/reparse.h"

namespace zelvane::library {

namespace {

// The root-relative store folder of the asset's protected object, when it
// is a ".zelvane" folder; empty otherwise.
std::string storeFolderOf(const catalogue::Asset& asset) {
  // The canonical form separates elements with "\", so the last one splits the object's name from
  // its folder. With "Films\.zelvane\x" the parent is "Films\.zelvane", whose last element
  // matches, so that parent is returned. An object directly under the root has no separator and
  // yields an empty string.
  auto canonical = paths::CanonicalRelative(protectedRelativeForAsset(asset));
  if (!canonical.ok()) return "";
  const std::size_t cut = canonical->rfind('\\');
  if (cut == std::string::npos) return "";
  std::string parent = canonical->substr(0, cut);
  return lastElement(parent) == kHiddenStore ? parent : "";
}

// ENOTDIR counts as absence too, because nothing can exist below an element that is not a folder.
// Other errors, such as a refused permission, leave the question open and must not be read as
// "gone".
bool missing(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

// The relative form is what the descriptor-based calls work on; the absolute form serves to spot
// duplicates and to name the folder in diagnostics.
struct storeCandidate {
  std::string relative;  // canonical, "\" between elements
  std::string absolute;
};

// Each store folder once, confined to the root; the others are skipped.
std::vector<storeCandidate> storeCandidates(const std::string& rootPath, const std::vector<catalogue::Asset>& assets) {
  std::vector<storeCandidate> out;
  std::set<std::string> seen;
  for (const catalogue::Asset& a : assets) {
    std::string store = storeFolderOf(a);
    if (store.empty()) continue;
    auto joined = confinedRootPath(rootPath, store);
    // Many assets can share one store, so the joined path decides whether it is new. The set takes
    // a copy, which leaves the joined string free to be moved into the result below.
    if (!joined.ok() || !seen.insert(*joined).second) continue;
    out.push_back({std::move(store), std::move(*joined)});
  }
  return out;
}

}  // namespace

bool obsoleteProtectedStoresRemoved(const std::string& rootPath, const std::vector<catalogue::Asset>& assets) {
  auto root = platform::ConfinedRoot::Open(rootPath);
  // Stays false when no asset has a store folder, so an empty list is not taken as proof of
  // removal.
  bool seenOne = false;
  for (const catalogue::Asset& a : assets) {
    const std::string store = storeFolderOf(a);
    if (store.empty()) continue;
    if (!confinedRootPath(rootPath, store).ok()) return false;
    seenOne = true;
    if (!root.ok()) {
      // A root that is gone holds no store folder either.
      if (missing(root.error())) continue;
      return false;
    }
    auto info = root->Lstat(paths::ToNative(store));
    // A successful Lstat means something still bears that name, whatever its type, and an error
    // other than absence leaves its state unknown.
    if (info.ok() || !missing(info.error())) return false;
  }
  return seenOne;
}

// Returns nothing to the caller: an obstacle at one store goes to the diagnostics and the loop
// moves on to the next. A store or root that is already missing is passed over without a report,
// since that is the wanted outcome.
void Service::removeObsoleteProtectedStores(const std::string& rootPath, const std::vector<catalogue::Asset>& assets) {
  const std::vector<storeCandidate> candidates = storeCandidates(rootPath, assets);
  diagnostic("Restore", "RecoveryCleanupStarted",
             {{"root", rootPath},
              {"candidateDirectories", static_cast<std::int64_t>(candidates.size())},
              {"rootPreserved", true}});
  if (candidates.empty()) return;
  auto root = platform::ConfinedRoot::Open(rootPath);
  auto failed = [&](const std::string& path, const base::Error& err) {
    diagnostic("Restore", "RecoveryCleanupError", {{"root", rootPath}, {"path", path}, {"errorCategory", safeErrorCode(err)}});
  };
  auto skipped = [&](const std::string& path, std::string reason) {
    diagnostic("Restore", "RecoveryCleanupDirectorySkipped",
               {{"root", rootPath}, {"path", path}, {"reason", std::move(reason)}});
  };
  if (!root.ok()) {
    if (!missing(root.error())) failed(rootPath, root.error());
    return;
  }
  auto rootDir = root->OpenDir("");
  // Taken once and compared with each store. If it cannot be read, the check below skips the
  // stores that exist rather than remove one whose mount is unknown.
  auto rootMount = rootDir.ok() ? platform::MountKeyOf(rootDir->fd()) : base::Result<platform::MountKey>(rootDir.error());
  for (const storeCandidate& c : candidates) {
    const std::string native = paths::ToNative(c.relative);
    std::string leaf;
    auto parent = root->OpenParent(native, &leaf);
    if (!parent.ok()) {
      if (!missing(parent.error())) failed(c.absolute, parent.error());
      continue;
    }
    auto info = parent->Lstat(leaf);
    if (!info.ok()) {
      if (!missing(info.error())) failed(c.absolute, info.error());
      continue;
    }
    // A link, anything but a folder, or a folder that is another mount
    // (a bind mount or another drive) is never entered or removed.
    if (info->IsSymlink() || !info->IsDir() || !rootMount.ok() || onAnotherMount(*parent, leaf, *rootMount)) {
      skipped(c.absolute, "not_ordinary_directory_or_reparse_point");
      continue;
    }
    auto dir = root->OpenDir(native);
    auto names = dir.ok() ? dir->Names() : base::Result<std::vector<std::string>>(dir.error());
    if (!names.ok()) {
      skipped(c.absolute, "inaccessible");
      continue;
    }
    // Listing first reports leftover content as a skip. An entry that appears after the listing
    // makes the rmdir fail instead, and that is reported as an error.
    if (!names->empty()) {
      skipped(c.absolute, "not_empty");
      continue;
    }
    // rmdir on the parent's descriptor: only an empty folder can go.
    if (::unlinkat(parent->fd(), leaf.c_str(), AT_REMOVEDIR) != 0) {
      failed(c.absolute, base::PathErr("remove", c.absolute, errno));
      continue;
    }
    (void)parent->Sync();
    diagnostic("Restore", "RecoveryCleanupDirectoryRemoved", {{"root", rootPath}, {"path", c.absolute}});
  }
}

// Takes the records by mutable reference because the image bytes held in them are wiped in place;
// the caller must not use the images afterwards.
void Service::removeRestoredThumbnailFilesLocked(const base::Context& ctx,
                                                 std::vector<catalogue::ThumbnailRecord>& records) {
  if (records.empty()) return;
  // Read once; without it the default primary folder and the fallback are
  // still tried.
  auto settings = catalogue->GetQUARN7Settings(ctx);
  const catalogue::QUARN7SettingsPrivate chosen = settings.ok() ? *settings : catalogue::QUARN7SettingsPrivate{};
  for (catalogue::ThumbnailRecord& r : records) {
    removeThumbnailFrameRefs(r.Private.Frames, chosen);
    base::Wipe(r.Private.Image);
    for (catalogue::ThumbnailPreviewFrame& f : r.Private.PreviewFrames) base::Wipe(f.Image);
  }
}

// Works in three steps: gather a tombstone and any thumbnail record per asset, commit them in one
// reconcile call, then delete files. An error while gathering returns before the reconcile, so no
// asset of the batch is forgotten without the others.
base::Status Service::finalizeRestoredAssetsLocked(const base::Context& ctx, const catalogue::StorageRoot& root,
                                                   const std::vector<catalogue::Asset>& assets, bool wholeRoot) {
  if (lifecycleSeams && lifecycleSeams->finalizeRestored) {
    return lifecycleSeams->finalizeRestored(ctx, root, assets, wholeRoot);
  }
  if (assets.empty()) return base::Ok();
  catalogue::RestoreReconcileRequest request;
  request.StorageRootID = root.ID;
  request.FullRoot = wholeRoot;
  std::vector<catalogue::ThumbnailRecord> thumbnails;
  for (const catalogue::Asset& a : assets) {
    auto tombstone = newTombstoneLocked(catalogue::kTombstoneCompletedRestore, a);
    if (!tombstone.ok()) return tombstone.error();
    request.Tombstones.push_back(std::move(*tombstone));
    // Has to be read before the reconcile, since the frame references in the record are what later
    // locate the blobs to delete. An asset without a thumbnail is normal.
    auto thumb = catalogue->GetThumbnail(ctx, a.ID);
    if (thumb.ok()) {
      thumbnails.push_back(std::move(*thumb));
    } else if (!base::Is(thumb.error(), catalogue::ErrNotFound)) {
      return thumb.error();
    }
  }
  request.Assets = assets;
  // A failure returns here with the thumbnail files untouched, so the catalogue is not left
  // pointing at deleted blobs.
  ZV_TRY(catalogue->ReconcileCompletedRestore(ctx, request));
  removeRestoredThumbnailFilesLocked(ctx, thumbnails);
  // After a partial restore other items may still keep their protected objects in the same stores,
  // so these are considered only when the whole root was restored.
  if (wholeRoot) removeObsoleteProtectedStores(root.Path, assets);
  return base::Ok();
}

}  // namespace zelvane::library
