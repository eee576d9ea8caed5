// Storage location reconciliation: the storage monitor's probe of every
// root, a root watcher's reconciliation of one, and the pass both share
// for an available root, which settles the root's index from the disk's
// metadata alone (no media payload is read).
#include "library/reconcile_internal.h"

#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/media_identity.h"
#include "catalogue/errors.h"
#include "library/root_paths.h"
#include "library/root_volumes.h"
#include "library/roots_availability.h"
#include "library/roots_refresh.h"
#include "library/service.h"
#include "mediafile/capability.h"
#include "rootid/rootid.h"
#include "scanner/library_scanner.h"
#include "storage/storage.h"

namespace zelvane::library {

bool validProtectionMode(std::string_view mode) { return mode == "fast" || mode == "secure"; }

void to_json(nlohmann::ordered_json& j, const LocationReconciliationReport& r) {
  j = nlohmann::ordered_json{{"rootId", r.RootID},
                             {"originalPath", r.OriginalPath},
                             {"currentPath", r.CurrentPath},
                             {"availability", r.Availability},
                             {"availableFiles", r.AvailableFiles},
                             {"missingFiles", r.MissingFiles},
                             {"pendingReview", r.PendingReview},
                             {"newlyDiscovered", r.NewlyDiscovered}};
}

namespace {

LocationReconciliationReport reportOf(const catalogue::StorageRoot& root) {
  LocationReconciliationReport r;
  r.RootID = root.ID;
  r.OriginalPath = root.OriginalPath;
  r.CurrentPath = root.Path;
  r.Availability = root.AvailabilityReason;
  return r;
}

// An unlisted or restored item no longer stands behind its index row.
bool assetProtectionIsCurrent(const catalogue::Asset& a) {
  return a.State != catalogue::kAssetHidden && a.State != catalogue::kAssetRestored;
}

bool supportedCandidate(const scanner::Candidate& cand) {
  return cand.Status == scanner::StatusSupportedStable || cand.Status == scanner::StatusSupportedChanging;
}

}  // namespace

ReconciliationOutcome Service::reconcileAvailableRootLocked(const base::Context& ctx, bool scan,
                                                            const catalogue::StorageRoot& root) {
  ReconciliationOutcome out;
  LocationReconciliationReport& report = out.report;
  report = reportOf(root);
  auto index = catalogue->ListIndexedMediaOfRoot(ctx, root.ID);
  if (!index.ok()) {
    out.err = index.error();
    return out;
  }
  auto listed = catalogue->ListAssets(ctx);
  if (!listed.ok()) {
    out.err = listed.error();
    return out;
  }
  std::unordered_map<std::string, const catalogue::Asset*> assets;
  for (const catalogue::Asset& a : *listed) assets[a.ID] = &a;
  const std::int64_t now = clock->NowUnixMilli();

  // Present: a regular file reached beneath the root with no link on the
  // way or at its end; anything else counts as missing.
  auto store = storage::NewLocalFileStorage(root.Path);
  auto look = [&](const std::string& rel) -> std::optional<storage::FileInfo> {
    if (!store.ok() || !confinedRootPath(root.Path, rel).ok()) return std::nullopt;
    auto info = store->Stat(rel);
    if (!info.ok() || !info->IsRegular()) return std::nullopt;
    return *info;
  };

  std::vector<catalogue::IndexedMedia> rows;
  rows.reserve(index->size());
  std::unordered_set<std::string> known;
  for (catalogue::IndexedMedia& row : *index) {
    auto& p = row.Private;
    const catalogue::Asset* asset = nullptr;
    if (p.Kind == catalogue::kMediaIndexProtected) {
      auto found = assets.find(p.AssetID);
      asset = found == assets.end() ? nullptr : found->second;
      if (!asset || !assetProtectionIsCurrent(*asset)) {
        diagnostic("Library", "StaleProtectionClaimCleared",
                   {{"rootId", root.ID}, {"assetKnown", asset != nullptr}, {"assetState", asset ? asset->State : ""}});
        continue;
      }
    }
    known.insert(pathKey(p.RelativePath));
    std::string sought = p.RelativePath;
    if (asset) {
      sought = protectedRelativeForAsset(*asset);
      known.insert(pathKey(sought));
    }
    if (auto info = look(sought)) {
      p.Unavailable = false;
      p.AvailabilityReason = root.AvailabilityReason;
      ++report.AvailableFiles;
      if (p.Kind == catalogue::kMediaIndexUnprotected) {
        const bool sizeChanged = p.Size != static_cast<std::uint64_t>(info->size);
        const bool modifiedChanged = p.ModifiedUnixNano != info->modifiedUnixNano;
        if (sizeChanged || modifiedChanged) {
          diagnostic("Library", "UnprotectedMediaSnapshotUpdated",
                     {{"rootId", root.ID},
                      {"itemId", row.ID},
                      {"pendingReview", p.PendingReview},
                      {"sizeChanged", sizeChanged},
                      {"modifiedChanged", modifiedChanged}});
          p.Size = static_cast<std::uint64_t>(info->size);
          p.ModifiedUnixNano = info->modifiedUnixNano;
          // A file the user set aside asks again once it changed.
          if (p.ReviewDismissed) {
            p.PendingReview = true;
            p.ReviewDismissed = false;
            p.DetectedUnixMS = now;
          }
        }
      }
    } else {
      p.Unavailable = true;
      p.AvailabilityReason = std::string(catalogue::kFileMissing);
      ++report.MissingFiles;
    }
    if (p.PendingReview) ++report.PendingReview;
    rows.push_back(std::move(row));
  }

  if (scan) {
    std::string mode;
    if (auto record = catalogue->GetFolderRecordByRoot(ctx, root.ID); record.ok()) {
      if (validProtectionMode(record->Private.RequestedMode)) mode = record->Private.RequestedMode;
    } else if (!base::Is(record.error(), catalogue::ErrNotFound)) {
      out.err = record.error();
      return out;
    }
    // A file whose media identity carries an exclusion stays out, as the
    // refresh without review keeps it out: unlisted media never comes back
    // on its own, nor does a file whose restore was recorded.
    std::unordered_set<std::string> excluded;
    bool exclusionsRead = false;

    scanner::ScanResult walked = scanner::NewLibraryScanner().Scan(root.Path);
    catalogue::MediaIdentityHasher identities = catalogue->MediaIdentities();
    for (const scanner::Candidate& cand : walked.Candidates) {
      if (!supportedCandidate(cand)) continue;
      const std::string key = pathKey(cand.RelativePath);
      if (known.contains(key)) continue;
      const std::string name(lastElement(cand.RelativePath));
      auto capability = mediafile::ForExtension(name);
      if (!capability) continue;
      if (!exclusionsRead) {
        auto tombstones = catalogue->ListMediaTombstones(ctx);
        if (!tombstones.ok()) {
          out.err = tombstones.error();
          return out;
        }
        for (const catalogue::MediaTombstone& t : *tombstones) excluded.insert(t.Private.MediaIdentity);
        exclusionsRead = true;
      }
      auto identity = identities.MediaIdentity(root.ID, cand.RelativePath);
      if (!identity.ok()) {
        out.err = identity.error();
        return out;
      }
      if (excluded.contains(*identity)) continue;
      catalogue::IndexedMedia row;
      row.StorageRootID = root.ID;
      row.MetadataVersion = 1;
      auto& p = row.Private;
      p.Version = 1;
      p.Kind = std::string(catalogue::kMediaIndexUnprotected);
      p.RelativePath = cand.RelativePath;
      p.OriginalName = name;
      p.Facts.MIMEType = capability->MIMEType;
      p.Facts.MediaType = std::string(capability->MediaType);
      p.Facts.MediaFormat = capability->Format;
      p.Facts.MediaCapability = std::string(capability->Status);
      p.Facts.CapabilityNote = capability->Message;
      p.Facts.CapabilityNoteIdentity = capability->MessageIdentity;
      p.Size = static_cast<std::uint64_t>(cand.Snapshot.Size);
      p.ModifiedUnixNano = cand.Snapshot.ModifiedUnixNano;
      p.AvailabilityReason = root.AvailabilityReason;
      p.PendingReview = true;
      p.DetectedUnixMS = now;
      known.insert(key);
      ++report.PendingReview;
      ++report.NewlyDiscovered;
      diagnostic("Library", "NewMediaPendingReview",
                 {{"rootId", root.ID},
                  {"relativePath", cand.RelativePath},
                  {"managedFolder", root.Path},
                  {"authoritativeMode", mode},
                  {"modeKnown", !mode.empty()},
                  {"pendingReview", true}});
      rows.push_back(std::move(row));
    }
  }

  if (base::Status st = catalogue->ReplaceMediaIndexForRoot(ctx, root.ID, std::move(rows)); !st.ok()) {
    out.err = st.error();
    return out;
  }
  diagnostic("Library", "LocationReconciliationCompleted",
             {{"rootId", root.ID},
              {"historicalPath", root.OriginalPath},
              {"currentPath", root.Path},
              {"availabilityReason", root.AvailabilityReason},
              {"driveAvailable", true},
              {"folderAvailable", true},
              {"availableFiles", report.AvailableFiles},
              {"missingFiles", report.MissingFiles},
              {"pendingReview", report.PendingReview},
              {"newlyDiscovered", report.NewlyDiscovered}});
  return out;
}

// The stored root with only the fields an availability probe decides taken
// from the probe, so a root restricted or otherwise changed while the probe
// ran keeps what was changed.
catalogue::StorageRoot withProbedAvailability(catalogue::StorageRoot stored, const catalogue::StorageRoot& probed) {
  stored.Path = probed.Path;
  if (stored.OriginalPath.empty()) stored.OriginalPath = probed.OriginalPath;
  stored.VolumeID = probed.VolumeID;
  stored.VolumeSerialID = probed.VolumeSerialID;
  stored.VolumeLabel = probed.VolumeLabel;
  stored.VolumeCapacity = probed.VolumeCapacity;
  stored.VolumeKind = probed.VolumeKind;
  stored.VolumeRelative = probed.VolumeRelative;
  stored.Unavailable = probed.Unavailable;
  stored.AvailabilityReason = probed.AvailabilityReason;
  return stored;
}

Service::probedWrite Service::writeProbedRootLocked(const base::Context& ctx, const catalogue::StorageRoot& listed,
                                                   const probedRoot& probed, bool periodic) {
  probedWrite out;
  // The root may have been removed, deactivated, moved or rebound while it
  // was probed without the lock: the probe then describes a place the root
  // no longer has, so nothing is written and the next pass looks again.
  auto current = catalogue->GetStorageRoot(ctx, listed.ID);
  if (!current.ok()) {
    out.skip = base::Is(current.error(), catalogue::ErrNotFound) ? probedWrite::gone : probedWrite::failed;
    out.err = current.error();
    return out;
  }
  out.root = *current;
  if (current->Active != listed.Active) {
    out.skip = probedWrite::gone;
    return out;
  }
  if (current->Path != listed.Path || !storageRootIdentityEqual(*current, listed)) {
    out.skip = probedWrite::moved;
    return out;
  }
  catalogue::StorageRoot merged = withProbedAvailability(*current, probed.root);
  out.root = merged;
  out.reconciled.report = reportOf(merged);
  const bool changed = !storageRootStateEqual(*current, merged);

  // Each write below puts the index rows first and the root record last, so
  // a run cut short leaves the root as it was stored and the next pass does
  // the whole step again.
  if (!probed.available) {
    // The storage monitor comes by every few seconds: a root that stays
    // away with the same reason was marked, rows first, when it went.
    if (periodic && current->Unavailable && !changed) return out;
    RefreshResult marked = markRootUnavailableLocked(ctx, merged);
    out.missing = marked.report.Missing;
    out.err = marked.err;
    return out;
  }
  out.available = true;
  // The monitor rescans a root only when it came back or moved.
  const bool rescan = !periodic || current->Unavailable || !pathsEqual(current->Path, merged.Path);
  if (rescan) {
    out.reconciled = reconcileAvailableRootLocked(ctx, true, merged);
    if (out.reconciled.err) {
      out.err = out.reconciled.err;
      return out;
    }
    if (reconcileStep) reconcileStep("indexed");
  }
  if (changed) {
    if (base::Status st = catalogue->UpdateStorageRoot(ctx, merged); !st.ok()) {
      out.err = st.error();
      return out;
    }
  }
  clearRootUnavailableReport(merged.ID);
  return out;
}

Service::probedWrite Service::probeAndWriteRoot(const base::Context& ctx, const std::vector<rootid::Volume>& volumes,
                                                const catalogue::StorageRoot& listed, bool periodic) {
  probedRoot probed = probeStorageRoot(ctx, volumes, listed);
  probedWrite out;
  out.skip = probedWrite::failed;
  // A probe cut short answers "not available" without having looked.
  if (base::Error err = ctx.Err()) {
    out.err = err;
    return out;
  }
  base::MutexLock held(mu);
  if (!catalogue) {
    out.err = ErrProfileLocked;
    return out;
  }
  out = writeProbedRootLocked(base::WithoutCancel(ctx), listed, probed, periodic);
  if (periodic && out.skip != probedWrite::gone && !out.err) out.view = folderViewLocked(ctx, out.root);
  return out;
}

ReconciliationOutcome Service::ReconcileStorageRoot(const base::Context& ctx, std::string_view rootID) {
  ReconciliationOutcome out;
  catalogue::StorageRoot stored;
  {
    base::MutexLock held(mu);
    if (!catalogue) {
      out.err = ErrProfileLocked;
      return out;
    }
    auto got = catalogue->GetStorageRoot(ctx, rootID);
    if (!got.ok()) {
      out.err = got.error();
      return out;
    }
    stored = std::move(*got);
  }
  // The probe touches the disk (a hung drive may block it), so it runs
  // without mu; the walk below runs under it.
  probedWrite written = probeAndWriteRoot(ctx, mountedVolumesOrNone(), stored, false);
  if (written.skip != probedWrite::none || !written.available) {
    // Gone, deactivated, moved or rebound meanwhile, or away: the root as
    // it stands now, with no counts; or the error (the catalogue's for a
    // root gone).
    out.report = reportOf(written.root);
    out.err = written.err;
    return out;
  }
  out = std::move(written.reconciled);
  if (!out.err) out.err = written.err;
  return out;
}

base::Result<std::vector<FolderView>> Service::ProbeStorageLocations(const base::Context& ctx) {
  std::vector<catalogue::StorageRoot> roots;
  {
    base::MutexLock held(mu);
    if (!catalogue) return ErrProfileLocked;
    auto listed = catalogue->ListActiveStorageRoots(ctx);
    if (!listed.ok()) return listed.error();
    roots = std::move(*listed);
  }
  const std::vector<rootid::Volume> volumes = mountedVolumesOrNone();
  std::vector<FolderView> views;
  views.reserve(roots.size());
  for (const catalogue::StorageRoot& listed : roots) {
    probedWrite written = probeAndWriteRoot(ctx, volumes, listed, true);
    if (written.skip == probedWrite::gone) continue;
    if (written.err) return written.err;
    // A root moved meanwhile shows as it is stored now.
    views.push_back(std::move(written.view));
  }
  return views;
}

}  // namespace zelvane::library
