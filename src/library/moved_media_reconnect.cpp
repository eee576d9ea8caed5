// Reconnecting a moved object to its catalogue record, and adopting an
// object that no live record claims. Nothing a scan found is trusted: the
// file is proved again, outside mu (a whole-file authentication on a dead
// drive must not stop every library call), keeping its descriptor; then,
// under mu, the decision is checked again on a fresh read and the path must
// still name the very file that was proved.
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "base/bytes.h"
#include "base/fs.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "catalogue/settings.h"
#include "library/errors.h"
#include "library/fast_portability.h"
#include "library/recovery.h"
#include "library/root_paths.h"
#include "library/roots_refresh.h"
#include "library/service.h"
#include "rootid/rootid.h"

namespace zelvane::library {

namespace {

// The message carries just its key here, and the callers put the English sentence beside it in
// Detail.
localisation::Message keyed(std::string key) { return localisation::Message{"", std::move(key), {}}; }

// Returns null when the asset's root is no longer listed, and callers then test against an empty
// StorageRoot. The pointer leads into the caller's vector, so that vector must outlive it and must
// not change.
const catalogue::StorageRoot* findRoot(const std::vector<catalogue::StorageRoot>& roots, std::string_view id) {
  for (const catalogue::StorageRoot& r : roots) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

// The file at path opened without following a link or blocking, and its
// look; ErrMovedMediaNotFound for anything but a regular file.
base::Result<std::pair<base::File, struct stat>> openProved(const std::string& path) {
  // O_NONBLOCK keeps a FIFO under this name from hanging the open, and O_NOFOLLOW makes a link as
  // the last path element fail.
  auto file = base::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file.ok()) return ErrMovedMediaNotFound;
  struct stat st {};
  // The type is read from the descriptor, not the path, so it describes the thing that was really
  // opened. The same stat is later handed to sameFileStill as the identity of the proved file.
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return ErrMovedMediaNotFound;
  return std::pair<base::File, struct stat>{std::move(*file), st};
}

// lstat looks at the link itself, so a link to a regular file gives false, as does a missing or
// unreadable path.
bool regularNoLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Works in three steps: refusals under mu, the proof of the file without mu, then the whole
// decision once more under mu before relocateProtectedAssetLocked stores the new place. Up to that
// call nothing is written to the catalogue here, so an earlier return leaves the record as it was.
// Records that are hidden or restored are refused; a hidden one goes through adopt instead.
base::Result<AssetView> recoveryWork::reconnect(Service& s, const base::Context& ctx, std::string_view assetID,
                                                std::string_view candidatePath, const RecoveryProgressFunc& progress,
                                                bool singleItem) {
  catalogue::Asset asset;
  std::uint64_t epoch = 0;
  {
    // The cheap refusals, before any file is read.
    base::MutexLock held(s.mu);
    if (!s.catalogue) return ErrProfileLocked;
    ZV_TRY(s.requireFullScopeLocked());
    // Taken under mu and compared after the proof. It shows whether the profile changed state
    // during the time in which mu was free.
    epoch = s.securityEpoch.load();
    auto read = s.catalogue->GetAsset(ctx, assetID);
    if (!read.ok()) return read.error();
    asset = std::move(*read);
    if (asset.State == catalogue::kAssetHidden || asset.State == catalogue::kAssetRestored) {
      return ErrProtectedMediaMismatch;
    }
    auto roots = s.catalogue->ListStorageRoots(ctx);
    if (!roots.ok()) return roots.error();
    // A record whose root row is gone is still examined, against an empty root, so a lost root
    // does not by itself stop a reconnect.
    const catalogue::StorageRoot* current = findRoot(*roots, asset.StorageRootID);
    if (currentProtectedAssetExists(current ? *current : catalogue::StorageRoot{}, asset)) {
      return ErrProtectedMediaStillAvailable;
    }
  }
  // The mode picks the kind of proof. The fresh record must later show the same mode, because a
  // header proof says nothing about a fast plan and the reverse.
  const bool fast = asset.Private.ProtectionMode == "fast";
  auto loc = movedCandidateLocation(candidatePath);
  if (!loc.ok()) return loc.error();

  // The proof, without mu.
  std::optional<base::File> file;
  struct stat proved {};
  cryptofile::PrivateHeader header;
  if (fast) {
    // A fast object is first matched by file name, without regard to letter case: "AB12.bak" on
    // the drive fits a recorded "ab12.bak". The regions are read just for a name that fits.
    if (base::SimpleLower(base::BaseName(loc->path)) !=
        base::SimpleLower(lastElement(protectedRelativeForAsset(asset)))) {
      return ErrProtectedMediaMismatch;
    }
    // Opened before the verification, so that the descriptor kept for the last check already
    // exists while the contents are being compared.
    auto opened = openProved(loc->path);
    if (!opened.ok()) return ErrProtectedMediaMismatch;
    if (!verifyFastMovedCandidate(loc->path, asset).ok()) return ErrProtectedMediaMismatch;
    file = std::move(opened->first);
    proved = opened->second;
  } else {
    // A root that exists in memory alone, so that the reader can resolve loc->relative under the
    // folder found. Its random ID is not stored by this function.
    catalogue::StorageRoot provisional;
    provisional.ID = catalogue::randomID();
    provisional.Path = loc->root;
    provisional.Active = true;
    recoveryRead read = readProtectedRecoveryCandidate(s, ctx, loc->relative, progress, "reconnect", 1, provisional, 1);
    if (read.err) {
      // Cancellation and deadline reach the caller as they are; the other read errors become a
      // mismatch.
      if (base::Is(read.err, base::ErrCanceled) || base::Is(read.err, base::ErrDeadlineExceeded)) return read.err;
      return ErrProtectedMediaMismatch;
    }
    if (!recoveryHeaderMatchesAsset(read.header, asset)) return ErrProtectedMediaMismatch;
    // Kept for the second comparison under mu, which can then test the fresh record without
    // reading the whole file again.
    header = read.header;
    file = std::move(read.file);
    proved = read.st;
  }
  if (!regularNoLink(loc->path)) return ErrMovedMediaNotFound;
  afterProof(s, "reconnect");

  base::MutexLock held(s.mu);
  // An open catalogue is not enough: if the profile was locked and opened again during the proof,
  // the epoch differs and the work is refused.
  if (!s.catalogue || s.securityEpoch.load() != epoch) return ErrProfileLocked;
  catalogue::Catalogue& cat = *s.catalogue;
  // All the decision rested on, read again.
  auto fresh = cat.GetAsset(ctx, assetID);
  if (!fresh.ok()) return fresh.error();
  // A changed root ID means that the record was moved in the meantime, so the earlier decision no
  // longer applies to it.
  if (fresh->State == catalogue::kAssetHidden || fresh->State == catalogue::kAssetRestored ||
      fresh->StorageRootID != asset.StorageRootID || (fresh->Private.ProtectionMode == "fast") != fast) {
    return ErrProtectedMediaMismatch;
  }
  auto roots = cat.ListStorageRoots(ctx);
  if (!roots.ok()) return roots.error();
  const catalogue::StorageRoot* current = findRoot(*roots, fresh->StorageRootID);
  if (currentProtectedAssetExists(current ? *current : catalogue::StorageRoot{}, *fresh)) {
    return ErrProtectedMediaStillAvailable;
  }
  if (fast) {
    // The plan as stored now, against the file as it is now: only its
    // regions are read, so this costs little under mu.
    if (!verifyFastMovedCandidate(loc->path, *fresh).ok()) return ErrProtectedMediaMismatch;
  } else if (!recoveryHeaderMatchesAsset(header, *fresh)) {
    return ErrProtectedMediaMismatch;
  }
  // The last check before the write. The open descriptor keeps the proved file's inode in use, so
  // a replacement put under the same path cannot receive the same inode number.
  ZV_TRY(sameFileStill(*file, proved, loc->path));

  catalogue::StorageRoot destination;
  const catalogue::StorageRoot* known = nullptr;
  for (const catalogue::StorageRoot& r : *roots) {
    // An existing row for the same folder is used again, so a reconnect into a known root does not
    // create a second root for it.
    if (pathsEqual(r.Path, loc->root)) {
      known = &r;
      break;
    }
  }
  if (known) {
    destination = *known;
    // A file was just proved under this folder, so the root counts as active and reachable
    // whatever its stored flags said.
    destination.Active = true;
    destination.Unavailable = false;
  } else {
    destination.ID = catalogue::randomID();
    destination.Path = loc->root;
    destination.Active = true;
    // A new root takes over the restriction of the old one, so that moving an object does not lift
    // it. Without an old root it is unrestricted.
    destination.Restricted = current ? current->Restricted : false;
    if (s.rootIdentity) {
      // A failed identity lookup is not an error; the root is then stored without volume details.
      if (auto id = s.rootIdentity(loc->root); id.ok()) {
        destination.VolumeID = id->VolumeID;
        destination.VolumeSerialID = id->VolumeSerialID;
        destination.VolumeLabel = id->VolumeLabel;
        destination.VolumeCapacity = id->VolumeCapacity;
        destination.VolumeKind = id->DriveKind;
        destination.VolumeRelative = id->VolumeRelative;
      }
    }
  }
  writePoint(s, "before_commit");
  ZV_TRY(s.relocateProtectedAssetLocked(ctx, assetID, fresh->StorageRootID, loc->relative, destination));
  writePoint(s, "after_commit");
  s.diagnostic("Recovery", "MovedProtectedMediaReconnected",
               {{"assetId", std::string(assetID)}, {"rootChanged", destination.ID != fresh->StorageRootID}});
  // mu is still held here, so the callback must not wait for other work that needs mu.
  if (progress) {
    RecoveryProgress p;
    p.Operation = "reconnect";
    p.Phase = "complete";
    p.Detail = "Protected media reconnected to its existing library record";
    p.DetailMessage = keyed("recovery.instruction.protected_media_reconnected_to_its_existing_library_record");
    p.Name = fresh->Private.OriginalName;
    p.ItemIndex = 1;
    p.ItemTotal = 1;
    progress(p);
  }
  // A single reconnect answers with the view from a full listing. With singleItem false the view
  // is built from the record instead, which spares a listing for each item. The move is already
  // committed at this point, so an error from the listing does not undo it.
  if (singleItem) {
    auto listed = s.listAssetsLocked(ctx, "");
    if (!listed.ok()) return listed.error();
    for (AssetView& v : *listed) {
      if (v.ID == assetID) return std::move(v);
    }
    return catalogue::ErrNotFound;
  }
  // Repeats on a copy what was just stored (root, path and state), so these fields must stay in
  // step with relocateProtectedAssetLocked.
  catalogue::Asset moved = *fresh;
  moved.StorageRootID = destination.ID;
  moved.Private.ProtectedPath = loc->relative;
  moved.State = std::string(fast ? catalogue::kAssetConcealed : catalogue::kAssetEncrypted);
  AssetView view = assetView(moved);
  view.Available = true;
  return view;
}

// Cheap checks of the id and the path come first, then the proof without mu, then one stretch
// under mu that checks, makes sure of the root and writes. An object with a sidecar beside it
// leaves early for adoptPortableFastMedia; the rest of the function deals with secure objects.
base::Result<AssetView> recoveryWork::adopt(Service& s, const base::Context& ctx, std::string_view assetID,
                                            std::string_view candidatePath, const RecoveryProgressFunc& progress,
                                            bool singleItem) {
  auto decoded = base::HexDecode(assetID);
  // The id must be 16 bytes in hex, thus 32 digits; a shorter or longer one is refused before any
  // file is touched.
  if (!decoded.ok() || decoded->size() != 16) return catalogue::ErrInvalidRecord;
  auto loc = movedCandidateLocation(candidatePath);
  if (!loc.ok() || !protectedStoreRelative(loc->relative)) return ErrProtectedMediaMismatch;
  if (!regularNoLink(loc->path)) return ErrMovedMediaNotFound;
  std::uint64_t epoch = 0;
  {
    base::MutexLock held(s.mu);
    if (!s.catalogue) return ErrProfileLocked;
    ZV_TRY(s.requireFullScopeLocked());
    epoch = s.securityEpoch.load();
  }
  // The sidecar alone chooses the path: a regular file named like the object plus the suffix means
  // Fast Mode.
  if (regularNoLink(loc->path + std::string(kFastSidecarSuffix))) {
    return s.adoptPortableFastMedia(ctx, assetID, loc->path, loc->root, loc->relative, progress, singleItem);
  }

  catalogue::StorageRoot provisional;
  provisional.ID = catalogue::randomID();
  provisional.Path = loc->root;
  provisional.Active = true;
  recoveryRead read = readProtectedRecoveryCandidate(s, ctx, loc->relative, progress, "readd", 1, provisional, 1);
  // Errors pass through unchanged, unlike in reconnect, so the caller can tell a missing key from
  // a damaged file.
  if (read.err) return read.err;
  // The id asked for must be the one in the authenticated header, compared as exact text.
  // Otherwise a caller could add one object under the id of another.
  if (headerObjectID(read.header) != assetID) return ErrProtectedMediaMismatch;
  const std::string id(assetID);
  auto report = [&](std::string_view phase, std::string_view detail, std::string key, std::string name) {
    if (!progress) return;
    RecoveryProgress p;
    p.Operation = "readd";
    p.Phase = std::string(phase);
    p.Detail = std::string(detail);
    p.DetailMessage = keyed(std::move(key));
    p.Name = std::move(name);
    progress(p);
  };
  report("adding_catalogue", "Adding authenticated protected media to the private catalogue",
         "recovery.instruction.adding_authenticated_protected_media_to_the_private_catalogue",
         read.header.OriginalName);
  afterProof(s, "adopt");

  AssetView view;
  {
    base::MutexLock held(s.mu);
    if (!s.catalogue || s.securityEpoch.load() != epoch) return ErrProfileLocked;
    catalogue::Catalogue& cat = *s.catalogue;
    auto existing = cat.GetAsset(ctx, id);
    // Just an absent or a hidden record may be adopted; a live one belongs to reconnect.
    if (existing.ok() && existing->State != catalogue::kAssetHidden) return ErrProtectedMediaPresent;
    // A lookup that failed for another reason must not pass for "absent", or a new record could be
    // written over one that exists.
    if (!existing.ok() && !base::Is(existing.error(), catalogue::ErrNotFound)) return existing.error();
    // A refused file adds no root: the record is checked before the root
    // is made sure of.
    if (existing.ok() && !recoveryHeaderMatchesAsset(read.header, *existing)) return ErrProtectedMediaMismatch;
    ZV_TRY(sameFileStill(read.file, read.st, loc->path));
    auto root = s.ensureStorageRootForTaskLocked(ctx, loc->root, false, "");
    if (!root.ok()) return root.error();
    writePoint(s, "root_written");
    catalogue::Asset asset = assetFromProtectedRecovery(root->ID, loc->relative, read.header, s.clock->NowUnixMilli());
    // A hidden record is revived instead of replaced: it keeps its own stored details, and only
    // state, root, mode and path are set anew.
    if (existing.ok()) {
      catalogue::Asset revived = *existing;
      revived.State = std::string(catalogue::kAssetEncrypted);
      revived.StorageRootID = root->ID;
      revived.Private.ProtectionMode = "secure";
      revived.Private.ProtectedPath = loc->relative;
      asset = std::move(revived);
    }
    auto tombstones = cat.ListMediaTombstones(ctx);
    if (!tombstones.ok()) return tombstones.error();
    std::vector<std::string> dropped;
    // Tombstones of this asset go into the same call as the record and its index row.
    for (const catalogue::MediaTombstone& t : *tombstones) {
      if (t.Private.AssetID == id) dropped.push_back(t.ID);
    }
    catalogue::IndexedMedia row = indexedProtected(asset);
    report("indexing", "Finalising the searchable private catalogue entry",
           "recovery.instruction.finalising_the_searchable_private_catalogue_entry", read.header.OriginalName);
    writePoint(s, "before_commit");
    ZV_TRY(cat.RecoverProtectedAssetAndIndex(ctx, asset, row, dropped));
    writePoint(s, "after_commit");
    // The adoption is already committed, so a failed link is ignored, and the context without
    // cancel lets a late cancellation pass without losing it. An empty key ID writes no link.
    if (!read.keyID.empty()) {
      catalogue::AssetVaultKeyRecord link;
      link.AssetID = id;
      link.Private.Version = 1;
      link.Private.KeyID = read.keyID;
      link.Private.LastAuthenticatedUnixMS = s.clock->NowUnixMilli();
      link.Private.Source = read.keySource;
      (void)cat.PutAssetVaultKey(base::WithoutCancel(ctx), std::move(link));
      writePoint(s, "key_linked");
    }
    view = assetView(asset);
    view.Available = true;
  }
  // Runs after mu is released. With singleItem false no thumbnails are queued here.
  if (singleItem) {
    s.enqueueAutomaticThumbnails({view});
    report("thumbnails", "Queued encrypted thumbnail and preview generation where needed",
           "recovery.instruction.queued_encrypted_thumbnail_and_preview_generation_where_needed", view.Name);
  }
  if (progress) {
    RecoveryProgress p;
    p.Operation = "readd";
    p.Phase = "complete";
    p.Detail = "Protected media restored to the library";
    p.DetailMessage = keyed("recovery.instruction.protected_media_restored_to_the_library");
    p.Name = view.Name;
    p.BytesProcessed = read.header.PlaintextSize;
    p.BytesTotal = read.header.PlaintextSize;
    progress(p);
  }
  return view;
}

// Passes singleItem as true, so the returned view comes from a fresh listing.
base::Result<AssetView> Service::ReconnectMovedProtectedMedia(const base::Context& ctx, std::string_view assetID,
                                                              std::string_view candidatePath,
                                                              const RecoveryProgressFunc& progress) {
  return recoveryWork::reconnect(*this, ctx, assetID, candidatePath, progress, true);
}

// Passes singleItem as true, so adopt queues the thumbnails of the new item itself.
base::Result<AssetView> Service::AdoptDiscoveredProtectedMedia(const base::Context& ctx, std::string_view assetID,
                                                               std::string_view candidatePath,
                                                               const RecoveryProgressFunc& progress) {
  return recoveryWork::adopt(*this, ctx, assetID, candidatePath, progress, true);
}

}  // namespace zelvane::library
