// Whether a storage root is available now and where its folder is: the
// root's own path first, then a search of the mounted volumes for its
// volume. A look-alike volume whose stable ids disagree is never adopted
// silently; only the user's rebind moves a root onto it.
#include <sys/stat.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/fs.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "crypto/crypto.h"
#include "library/root_paths.h"
#include "library/reconcile_internal.h"
#include "library/root_volumes.h"
#include "library/roots_availability.h"
#include "library/roots_refresh.h"
#include "library/service.h"
#include "paths/paths.h"
#include "rootid/rootid.h"

namespace zelvane::library {

namespace {

// Works out whether storage roots can be reached, and stores the answer. A probe works on a copy
// of the root and returns it with a verdict. The locked reconcile step writes that copy only if
// something changed, while a root out of reach goes to a second step that marks its media rows and
// then the root. The matching rules come in two strengths, stable ids and label with capacity, and
// the rebind replaces a stored identity after its own checks. Callers of the methods named Locked
// hold mu; the record of reported roots has a lock of its own.
constexpr std::uint64_t kCapacitySlack = 64ull * 1024 * 1024;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// Zero means the capacity is unknown and agrees with nothing, another zero included. Otherwise the
// larger of one percent and the slack is allowed: a stored 1,000,000,000,000 bytes may differ by
// 10,000,000,000, while a stored 4,000,000,000 gets the 67,108,864 of the slack, since one percent
// is only 40,000,000.
bool capacitiesAgree(std::uint64_t stored, std::uint64_t observed) {
  if (stored == 0 || observed == 0) return false;
  // The values are unsigned, so the smaller is taken from the larger; the other way round would
  // wrap to a huge difference.
  const std::uint64_t diff = stored > observed ? stored - observed : observed - stored;
  return diff <= std::max(stored / 100, kCapacitySlack);
}

// A stored VolumeID settles the answer alone and may match either observed id; the stored serial
// is asked only when there is no VolumeID. A root without both never matches here, and an empty
// observed id cannot equal a stored one that is not empty.
bool sameStoredVolume(const catalogue::StorageRoot& root, const rootid::Identity& id) {
  if (!root.VolumeID.empty()) {
    return base::EqualFold(root.VolumeID, id.VolumeID) || base::EqualFold(root.VolumeID, id.VolumeSerialID);
  }
  if (!root.VolumeSerialID.empty()) return base::EqualFold(root.VolumeSerialID, id.VolumeSerialID);
  return false;
}

// The fallback for roots stored without stable ids: label and capacity must both agree. One stored
// id is enough to rule it out, so a label can never outvote an id.
bool weakVolumeMatch(const catalogue::StorageRoot& root, const rootid::Identity& id) {
  if (!root.VolumeID.empty() || !root.VolumeSerialID.empty()) return false;
  if (root.VolumeLabel.empty() || id.VolumeLabel.empty()) return false;
  return base::EqualFold(root.VolumeLabel, id.VolumeLabel) && capacitiesAgree(root.VolumeCapacity, id.VolumeCapacity);
}

// Tells whether a volume that failed the id test still looks like the stored one. It does not make
// the volume a candidate; the probe uses it to ask for reconciliation instead of reporting a
// missing drive. A kind unknown on either side does not count against the volume.
bool credibleReplacementVolume(const catalogue::StorageRoot& root, const rootid::Identity& id) {
  if (root.VolumeLabel.empty() || id.VolumeLabel.empty()) return false;
  if (!base::EqualFold(root.VolumeLabel, id.VolumeLabel)) return false;
  if (!root.VolumeKind.empty() && !id.DriveKind.empty() && root.VolumeKind != id.DriveKind) return false;
  return capacitiesAgree(root.VolumeCapacity, id.VolumeCapacity);
}

// Lets diagnostics compare identities without carrying the ids themselves. Case and outer blanks
// are removed first, so they do not change the result, which is the first 8 digest bytes as 16 hex
// digits. The bar keeps "ab" with "c" apart from "a" with "bc".
std::string identityFingerprint(std::string_view volumeID, std::string_view serialID) {
  const std::string joined =
      base::SimpleLower(base::TrimSpace(volumeID)) + "|" + base::SimpleLower(base::TrimSpace(serialID));
  if (joined == "|") return "unavailable";
  const crypto::Digest d = crypto::Sha256(base::ByteView(reinterpret_cast<const std::uint8_t*>(joined.data()),
                                                         joined.size()));
  return base::HexEncode(base::ByteView(d.data(), 8));
}

// An empty or "." relative path means the root is the mount point itself. A relative path that is
// refused gives an empty string, which isDirectory then turns down.
std::string volumeRelativePath(std::string_view mountPoint, std::string_view volumeRelative) {
  if (volumeRelative.empty() || volumeRelative == ".") return base::CleanPOSIX(std::string(mountPoint));
  auto joined = confinedRootPath(mountPoint, volumeRelative);
  return joined.ok() ? *joined : std::string();
}

// Replaces the identity as a whole, empty values included, so facts of two volumes never mix.
// Path, OriginalPath and the availability fields are left to the caller.
void applyIdentity(catalogue::StorageRoot& root, const rootid::Identity& id) {
  root.VolumeID = id.VolumeID;
  root.VolumeSerialID = id.VolumeSerialID;
  root.VolumeLabel = id.VolumeLabel;
  root.VolumeCapacity = id.VolumeCapacity;
  root.VolumeKind = id.DriveKind;
  root.VolumeRelative = id.VolumeRelative;
}

// Reads root.Path, so a caller that moves the root must set the new path before asking for the
// reason.
std::string availableReason(const catalogue::StorageRoot& root) {
  // An empty original path counts as the current one, as the folder view
  // reads it.
  const std::string& original = root.OriginalPath.empty() ? root.Path : root.OriginalPath;
  return pathsEqual(original, root.Path) ? catalogue::kAvailableOriginal : catalogue::kAvailableRelocated;
}

// Compares exactly, unlike the matching rules above: an id that differs only in case is the same
// volume but still a changed record, which is then written.
bool storageRootIdentityEqual(const catalogue::StorageRoot& a, const catalogue::StorageRoot& b) {
  return a.VolumeID == b.VolumeID && a.VolumeSerialID == b.VolumeSerialID && a.VolumeLabel == b.VolumeLabel &&
         a.VolumeKind == b.VolumeKind && a.VolumeCapacity == b.VolumeCapacity &&
         a.VolumeRelative == b.VolumeRelative;
}

// Decides whether a probe's result needs a write; a field the probe can change but this test
// leaves out would not be stored on its own account.
bool storageRootStateEqual(const catalogue::StorageRoot& stored, const catalogue::StorageRoot& probed) {
  return pathsEqual(stored.Path, probed.Path) && pathsEqual(stored.OriginalPath, probed.OriginalPath) &&
         storageRootIdentityEqual(stored, probed) && stored.Unavailable == probed.Unavailable &&
         stored.AvailabilityReason == probed.AvailabilityReason;
}

// Takes the relative path off the end of the stored path: "/mnt/usb/Films/2020" with "Films/2020"
// gives "/mnt/usb". An empty answer means the mount cannot be told from what is stored.
std::string rootMountPoint(const catalogue::StorageRoot& root) {
  if (root.Path.empty() || root.Path[0] != '/') return "";
  const std::string path = base::CleanPOSIX(root.Path);
  auto rel = paths::CanonicalRelative(root.VolumeRelative);
  if (root.VolumeRelative.empty() || !rel.ok()) return "";
  if (*rel == ".") return path;
  // The leading slash makes the match start at a whole folder name, so "/mnt/usb/MyFilms" does not
  // pass for the relative path "Films".
  const std::string tail = "/" + paths::ToNative(*rel);
  if (path.size() <= tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail) != 0) return "";
  const std::string mount = path.substr(0, path.size() - tail.size());
  return mount.empty() ? "/" : mount;
}

// Changes only its own copy of the root and writes nothing to the catalogue. The stored path is
// tried first; the volumes are searched when that does not settle it, and the search must end with
// exactly one candidate.
Service::probedRoot Service::probeStorageRoot(const base::Context& ctx, const std::vector<rootid::Volume>& volumes,
                                              catalogue::StorageRoot root) {
  // A cancelled probe answers unavailable without setting an error.
  if (ctx.Err()) return {std::move(root), false, {}};
  // Filled before the path can change, so the first known location survives a remap.
  if (root.OriginalPath.empty()) root.OriginalPath = root.Path;

  bool identityDisagreed = false;
  rootid::Identity observed;
  const bool accessible = isDirectory(root.Path);
  if (accessible) {
    auto id = rootIdentity(root.Path);
    if (id.ok() && (root.VolumeID.empty() || sameStoredVolume(root, *id))) {
      // Even a matching volume may have a new label or capacity, so the stored facts are brought
      // up to date.
      applyIdentity(root, *id);
      root.Unavailable = false;
      root.AvailabilityReason = availableReason(root);
      return {std::move(root), true, {}};
    }
    if (id.ok()) {
      // The folder is there but on another volume. The search still runs, because the right volume
      // may be mounted elsewhere; the disagreement counts only if that fails.
      observed = *id;
      identityDisagreed = true;
    } else if (root.VolumeKind == "network" || root.VolumeID.empty()) {
      // The identity could not be read, and the folder's presence is accepted instead. The stored
      // identity stays as it was, since there is nothing newer to put in its place.
      root.Unavailable = false;
      root.AvailabilityReason = availableReason(root);
      return {std::move(root), true, {}};
    }
  }

  struct candidate {
    std::string path;
    rootid::Identity identity;
    bool strong = false;
  };
  std::vector<candidate> candidates;
  // Separates a missing folder on a recognised volume from a volume that was not found.
  bool driveSeen = false;
  const bool hasStableIDs = !root.VolumeID.empty() || !root.VolumeSerialID.empty();
  for (const rootid::Volume& v : volumes) {
    rootid::Identity id = v.Identity;
    id.MountPoint = v.MountPoint;
    // The volume list describes whole volumes, so the root's own relative path is put in;
    // applyIdentity would otherwise replace it later.
    id.VolumeRelative = root.VolumeRelative;
    const bool strong = sameStoredVolume(root, id);
    const bool weak = !strong && weakVolumeMatch(root, id);
    if (hasStableIDs) {
      if (!strong) {
        // Kept for the diagnostic and the reason only. The volume is passed over in either case.
        if (credibleReplacementVolume(root, id)) {
          identityDisagreed = true;
          observed = id;
        }
        continue;
      }
      driveSeen = true;
    } else if (strong || weak) {
      driveSeen = true;
    }
    const std::string folder = volumeRelativePath(v.MountPoint, root.VolumeRelative);
    if ((strong || weak) && isDirectory(folder)) candidates.push_back({folder, id, strong});
  }

  // With two matches, such as a disk and its clone, nothing tells which one is meant, so neither
  // is chosen.
  if (candidates.size() != 1) {
    root.Unavailable = true;
    root.AvailabilityReason = driveSeen ? catalogue::kFolderMissing : catalogue::kDriveMissing;
    if (identityDisagreed) {
      // Outranks the missing drive and missing folder reasons, because here the user has a
      // decision to make.
      root.AvailabilityReason = catalogue::kIdentityReconciliationRequired;
      diagnostic("Library", "DriveIdentityDidNotMatch",
                 {{"rootId", root.ID},
                  {"reason", std::string("stable_identity_disagreed")},
                  {"pathAccessible", accessible},
                  {"persistedIdentityFingerprint", identityFingerprint(root.VolumeID, root.VolumeSerialID)},
                  {"observedIdentityFingerprint", identityFingerprint(observed.VolumeID, observed.VolumeSerialID)},
                  {"persistedMount", rootMountPoint(root)},
                  {"observedMount", observed.MountPoint}});
    }
    if (candidates.size() >= 2) {
      diagnostic("Library", "DriveIdentityAmbiguous",
                 {{"rootId", root.ID}, {"candidateCount", static_cast<std::int64_t>(candidates.size())}});
    }
    return {std::move(root), false, {}};
  }

  const candidate& found = candidates.front();
  // Taken before the path and identity are overwritten, as it is worked out from both.
  const std::string previousMount = rootMountPoint(root);
  root.Path = base::CleanPOSIX(found.path);
  applyIdentity(root, found.identity);
  root.Unavailable = false;
  root.AvailabilityReason = availableReason(root);
  const std::string currentMount = base::CleanPOSIX(found.identity.MountPoint);
  diagnostic("Library", "KnownDriveMatched",
             {{"rootId", root.ID}, {"matchStrength", std::string(found.strong ? "stable" : "corroborated")}});
  const diagnostics::Fields moved{{"rootId", root.ID}, {"previousMount", previousMount}, {"currentMount", currentMount}};
  // Mount points compare exactly, as every absolute path here does.
  if (previousMount != currentMount) diagnostic("Library", "DriveLetterChanged", moved);
  diagnostic("Library", "LibraryPathRemapped", moved);
  return {std::move(root), true, {}};
}

// Applies the acceptance test of the probe's first step without searching volumes or updating the
// root. The two need to stay in step, or they would disagree about the same folder.
bool Service::rootFolderPresent(const catalogue::StorageRoot& root) {
  if (!isDirectory(root.Path)) return false;
  auto id = rootIdentity(root.Path);
  if (id.ok()) return root.VolumeID.empty() || sameStoredVolume(root, *id);
  return root.VolumeKind == "network" || root.VolumeID.empty();
}

// An unavailable root comes back unwritten, for the caller to mark. Callers must look at err
// before available, since a failed write also clears available.
Service::probedRoot Service::reconcileStorageRootLocked(const base::Context& ctx,
                                                        const std::vector<rootid::Volume>& volumes,
                                                        const catalogue::StorageRoot& root) {
  probedRoot probed = probeStorageRoot(ctx, volumes, root);
  if (!probed.available) return probed;
  if (!storageRootStateEqual(root, probed.root)) {
    if (!catalogue) {
      probed.available = false;
      probed.err = ErrProfileLocked;
      return probed;
    }
    // A failed write is the caller's error to return: marking the root
    // unavailable now would store it with an "available_*" reason.
    base::Status st = catalogue->UpdateStorageRoot(base::WithoutCancel(ctx), probed.root);
    if (!st.ok()) {
      probed.available = false;
      probed.err = st.error();
      return probed;
    }
  }
  // Forgetting the old report lets a later loss for the same reason be reported again.
  clearRootUnavailableReport(probed.root.ID);
  return probed;
}

// Missing counts the root here, not its files. The diagnostic is sent even when a write failed,
// and the error still goes back to the caller.
RefreshResult Service::markRootUnavailableLocked(const base::Context& ctx, catalogue::StorageRoot root) {
  RefreshResult out;
  out.report.Roots = 1;
  out.report.Missing = 1;
  // An unavailable root never carries an "available_*" reason (a probe cut
  // short by cancellation hands back the stored root unchanged).
  if (root.AvailabilityReason.empty() || root.AvailabilityReason == catalogue::kAvailableOriginal ||
      root.AvailabilityReason == catalogue::kAvailableRelocated) {
    root.AvailabilityReason = catalogue::kDriveMissing;
  }
  root.Unavailable = true;
  if (!catalogue) {
    out.err = ErrProfileLocked;
    return out;
  }
  // Cancellation must not fall between the two writes and leave the rows and the root telling
  // different stories.
  const base::Context quiet = base::WithoutCancel(ctx);
  // The rows first: a run cut short between the two writes leaves the root
  // stored as it was, so the next probe marks it again.
  base::Status st = catalogue->SetMediaIndexAvailabilityForRoot(quiet, root.ID, true, root.AvailabilityReason);
  if (st.ok() && reconcileStep) reconcileStep("rows_unavailable");
  if (st.ok()) st = catalogue->UpdateStorageRoot(quiet, root);
  if (!st.ok()) out.err = st.error();
  if (shouldReportRootUnavailable(root.ID, root.AvailabilityReason)) {
    const bool reconciliation = root.AvailabilityReason == catalogue::kIdentityReconciliationRequired;
    const bool driveMissing = root.AvailabilityReason == catalogue::kDriveMissing;
    std::string kind = root.VolumeKind;
    // The volume is not there to be examined, so the kind is marked as remembered: "usb" becomes
    // "usb_when_last_seen".
    if (driveMissing) kind = blank(root.VolumeKind) ? "unknown" : root.VolumeKind + "_when_last_seen";
    diagnostic("Library", reconciliation ? "StorageIdentityReconciliationRequired" : "DriveUnavailable",
               {{"rootId", root.ID},
                {"volumeKind", kind},
                {"availabilityReason", root.AvailabilityReason},
                {"driveAvailable", !driveMissing},
                {"folderAvailable", false},
                {"historicalPath", root.OriginalPath},
                {"currentPath", root.Path}});
  }
  return out;
}

// The test and the record happen under one hold, so two threads cannot both report the same loss.
// Only the latest reason is kept: a change from one reason to another and back is reported each
// time.
bool Service::shouldReportRootUnavailable(const std::string& rootID, const std::string& reason) {
  base::MutexLock held(unavailableReportMu);
  auto it = unavailableReports->reportedUnavailableRoots.find(rootID);
  if (it != unavailableReports->reportedUnavailableRoots.end() && it->second == reason) return false;
  unavailableReports->reportedUnavailableRoots[rootID] = reason;
  return true;
}

void Service::clearRootUnavailableReport(const std::string& rootID) {
  base::MutexLock held(unavailableReportMu);
  unavailableReports->reportedUnavailableRoots.erase(rootID);
}

// Without a volume source the list is empty and no error is raised; roots can then be found only
// at their stored paths.
base::Result<std::vector<rootid::Volume>> Service::listMountedVolumes() {
  if (!mountedVolumes) return std::vector<rootid::Volume>{};
  return mountedVolumes();
}

std::vector<rootid::Volume> Service::mountedVolumesOrNone() {
  auto listed = listMountedVolumes();
  return listed.ok() ? std::move(*listed) : std::vector<rootid::Volume>{};
}

// Holds mu just long enough to copy the list of roots, so enumerating volumes does not keep others
// waiting. A root may change meanwhile, which is why a result of gone or moved is skipped rather
// than treated as an error.
RefreshResult Service::RefreshStorageAvailability(const base::Context& ctx) {
  RefreshResult out;
  std::vector<catalogue::StorageRoot> roots;
  {
    base::MutexLock held(mu);
    if (!catalogue) {
      out.err = ErrProfileLocked;
      return out;
    }
    auto listed = catalogue->ListActiveStorageRoots(ctx);
    if (!listed.ok()) {
      out.err = listed.error();
      return out;
    }
    roots = std::move(*listed);
  }

  std::vector<rootid::Volume> volumes;
  if (auto v = listMountedVolumes(); v.ok()) {
    volumes = std::move(*v);
  } else {
    // Not fatal: the pass goes on with no volumes, and roots still at their stored paths can be
    // confirmed.
    diagnostic("Library", "AvailabilityDriveEnumerationFailed",
               {{"errorCategory", std::string(base::Is(v.error(), base::ErrCanceled) ? "ContextError"
                                                                                             : "VolumeEnumerationError")}});
  }

  // Counts the roots as listed, including those skipped later, so it need not equal available plus
  // missing.
  out.report.Roots = static_cast<std::int64_t>(roots.size());
  for (const catalogue::StorageRoot& listedRoot : roots) {
    if (base::Error err = ctx.Err()) {
      out.err = err;
      return out;
    }
    probedWrite written = probeAndWriteRoot(ctx, volumes, listedRoot, false);
    out.report.Missing += written.missing;
    if (written.skip == probedWrite::gone || written.skip == probedWrite::moved) continue;
    if (written.err) {
      out.err = written.err;
      return out;
    }
    if (written.available) ++out.report.Available;
  }
  diagnostic("Library", "AvailabilityReconciliationCompleted",
             {{"roots", out.report.Roots},
              {"available", out.report.Available},
              {"unavailable", out.report.Missing},
              {"directoryEnumeration", true},
              {"mediaPayloadInspection", false},
              {"thumbnailWork", false}});
  return out;
}

// Every check comes before the first write, so a refused rebind leaves the stored root as it was.
// mu is held throughout.
base::Result<FolderView> Service::RebindStorageRootIdentity(const base::Context& ctx, std::string_view rootID,
                                                            std::string_view location) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  ZV_TRY(requireFullScopeLocked());
  auto stored = catalogue->GetStorageRoot(ctx, rootID);
  if (!stored.ok()) return stored.error();
  if (!stored->Active) return catalogue::ErrNotFound;
  catalogue::StorageRoot root = std::move(*stored);

  auto folder = absoluteFolderPath(location);
  if (!folder.ok()) return folder.error();
  if (!isDirectory(*folder)) return ErrRebindNotFolder;
  auto id = rootIdentity(*folder);
  // One stable id is required; without it the new binding would rest on label and capacity alone.
  if (!id.ok() || (id->VolumeID.empty() && id->VolumeSerialID.empty())) return ErrRebindNoStableIdentity;

  auto assets = catalogue->ListAssets(ctx);
  if (!assets.ok()) return assets.error();
  std::int64_t known = 0, matched = 0;
  for (const catalogue::Asset& a : *assets) {
    if (a.StorageRootID != root.ID || (a.State != "encrypted" && a.State != "concealed")) continue;
    ++known;
    auto object = confinedRootPath(*folder, protectedRelativeForAsset(a));
    struct stat st {};
    if (object.ok() && ::lstat(object->c_str(), &st) == 0) ++matched;
  }
  // One known object at its expected place is enough: 1 of 200 passes, 0 of 200 is refused. A root
  // with no such objects has nothing to compare and passes. Only presence is checked, not content.
  if (known > 0 && matched == 0) return ErrRebindNoKnownObjects;

  // Must be taken before applyIdentity replaces the ids it is made from.
  const std::string previous = identityFingerprint(root.VolumeID, root.VolumeSerialID);
  if (root.OriginalPath.empty()) root.OriginalPath = root.Path;
  root.Path = *folder;
  applyIdentity(root, *id);
  root.Unavailable = false;
  root.AvailabilityReason = availableReason(root);
  ZV_TRY(catalogue->UpdateStorageRoot(ctx, root));
  ZV_TRY(catalogue->SetMediaIndexAvailabilityForRoot(ctx, root.ID, false, ""));
  diagnostic("Library", "StorageIdentityRebound",
             {{"rootId", root.ID},
              {"previousIdentityFingerprint", previous},
              {"currentIdentityFingerprint", identityFingerprint(root.VolumeID, root.VolumeSerialID)},
              {"matchedProtectedObjects", matched},
              {"protectedObjects", known},
              {"explicitOperatorAction", true}});
  return folderViewLocked(ctx, root);
}

}  // namespace zelvane::library
