// Removed-media discovery and restore: Secure Mode objects left in a
// root's protected store after their record was removed or hidden are
// listed, proved and put back into the catalogue from their headers.
//
// The catalogue is read under mu first; the stores are listed and every
// file is authenticated without it, so a dead drive's slow reads never
// stop other library calls; the findings are completed, and a restore
// re-reads all its decision rests on, under mu again, once the security
// epoch shows that no lock came in between.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/media_identity.h"
#include "catalogue/errors.h"
#include "catalogue/settings.h"
#include "library/error_category.h"
#include "library/errors.h"
#include "library/fast_journal.h"
#include "library/lifecycle_runner.h"
#include "library/recovery.h"
#include "library/root_paths.h"
#include "library/roots_refresh.h"
#include "library/service.h"
#include "platform/confine.h"
#include "storage/storage.h"

namespace zelvane::library {

namespace {

localisation::Message message(std::string key, localisation::ParameterMap params = {}) {
  return localisation::Message{"", std::move(key), std::move(params)};
}

// One outcome in three forms: the status word that code compares, the English detail, and the key
// of its translated message. Several outcomes share the word duplicate_identity and differ in
// their text.
struct statusText {
  const char* status;
  const char* detail;
  const char* key;
};

const statusText kRecoverable{"recoverable", "Validated encrypted media is not in the active library.",
                              "recovery.instruction.validated_encrypted_media_is_not_in_the_active_library"};
const statusText kNeedsKey{
    "needs_vault_key",
    "Needs a key from another computer. Add that computer in Settings \u2192 Devices, then scan again.",
    "backend.failed_recovery_candidate.status_message.needs_a_key_from_another_computer_add_that_computer_in_"
    "settings_devices_then_scan"};
const statusText kValidationFailed{"validation_failed", "Unable to recover \u2014 protected file validation failed.",
                                   "recovery.instruction.unable_to_recover_protected_file_validation_failed"};
const statusText kSourceUnavailable{
    "source_unavailable",
    "Source unavailable \u2014 reconnect this removable drive or network location, then scan again.",
    "recovery.instruction.source_unavailable_reconnect_this_removable_drive_or_network_location_then"};
const statusText kFileMissing{"protected_file_missing",
                              "The protected file is not currently present in this configured location.",
                              "recovery.instruction.the_protected_file_is_not_currently_present_in_this_configured"};
const statusText kSeveralRecords{
    "duplicate_identity",
    "Unable to recover \u2014 more than one catalogue record claims this authenticated protected identity.",
    "backend.discover_removed_protected_media_locked.status_message.unable_to_recover_more_than_one_catalogue_"
    "record_claims_this_authenticated_protected_identity"};
const statusText kIdentityTaken{
    "duplicate_identity",
    "Unable to recover \u2014 this identity is already assigned to a different protected object.",
    "backend.discover_removed_protected_media_locked.status_message.unable_to_recover_this_identity_is_already_"
    "assigned_to_a_different_protected_object"};
const statusText kSeveralFiles{
    "duplicate_identity",
    "Unable to recover \u2014 more than one protected file has this authenticated asset identity.",
    "backend.discover_removed_protected_media_locked.status_message.unable_to_recover_more_than_one_protected_"
    "file_has_this_authenticated_asset_identity"};

// CanRestore is derived from the status word here, so giving a finding another status later also
// withdraws its right to be restored.
void setStatus(RemovedProtectedMediaView& v, const statusText& t) {
  v.Status = t.status;
  v.Detail = t.detail;
  v.DetailMessage = message(t.key);
  v.CanRestore = v.Status == "recoverable";
}

RecoveryProgress phaseReport(std::string_view operation, std::string_view phase, std::string_view detail,
                             std::string key, localisation::ParameterMap params = {}) {
  RecoveryProgress p;
  p.Operation = std::string(operation);
  p.Phase = std::string(phase);
  p.Detail = std::string(detail);
  p.DetailMessage = message(std::move(key), std::move(params));
  return p;
}

// The NUL keeps the two parts apart: root "ab" with path "c" and root "a" with path "bc" would
// otherwise give the same key. The path goes through pathKey, so spellings that it treats as equal
// meet in one entry.
std::string locationKey(std::string_view rootID, std::string_view relative) {
  std::string key(rootID);
  key.push_back('\0');
  key += pathKey(relative);
  return key;
}

// Copies what the catalogue knows about the content. The view's own ID, its file name, its source
// and the protected size are left for the caller to set.
void fillFromAsset(RemovedProtectedMediaView& v, const catalogue::Asset& a) {
  v.AssetID = a.ID;
  v.Name = a.Private.OriginalName;
  v.MIMEType = a.Private.Facts.MIMEType;
  v.MediaType = recoveryMediaType(a.Private.Facts.MIMEType);
  v.PlaintextSize = a.Private.PlaintextSize;
}

// The ".bak" files of a root's store, in lower-case path order.
base::Result<std::vector<std::string>> protectedRecoveryPaths(const std::string& rootPath) {
  // The joined path itself is not used; the call is there for its check, and a path it rejects
  // ends the listing before anything is opened.
  auto joined = confinedRootPath(rootPath, kHiddenStore);
  if (!joined.ok()) return joined.error();
  auto root = platform::ConfinedRoot::Open(rootPath);
  if (!root.ok()) return root.error();
  auto info = root->Lstat(kHiddenStore);
  if (!info.ok()) {
    // A root that has no store yet is an ordinary case and gives an empty list, not an error.
    if (base::Is(info.error(), base::ErrNotExist)) return std::vector<std::string>{};
    return info.error();
  }
  if (!info->IsDir()) return ErrUnsafeProtectedStore;
  auto dir = root->OpenDir(kHiddenStore);
  if (!dir.ok()) {
    // Lstat has already seen a directory, but the name may have become a link since then; that
    // gets the same answer as finding something other than a directory above.
    if (base::Is(dir.error(), platform::ErrSymlink)) return ErrUnsafeProtectedStore;
    return dir.error();
  }
  auto names = dir->Names();
  if (!names.ok()) return names.error();
  std::vector<std::string> out;
  for (const std::string& name : *names) {
    const std::size_t dot = name.rfind('.');
    // The last dot decides and case does not matter: "a.BAK" is taken, "a.bak.tmp" and a name
    // without a dot are not.
    if (dot == std::string::npos || base::SimpleLower(std::string_view(name).substr(dot)) != ".bak") continue;
    auto entry = dir->Lstat(name);
    // An entry that has vanished since the names were read, or is a link or a folder, is skipped
    // without failing the listing.
    if (!entry.ok() || !entry->IsRegular()) continue;
    // This relative path is what the search later looks up through locationKey, and what a restore
    // writes into the record as its protected path.
    out.push_back(std::string(kHiddenStore) + "\\" + name);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return pathKey(a) < pathKey(b); });
  return out;
}

// What discovery read under mu before it let go.
struct discoverySnapshot {
  std::vector<catalogue::StorageRoot> roots;
  std::vector<catalogue::Asset> assets;
  std::vector<catalogue::MediaTombstone> tombstones;
  // The security epoch at the time of reading; the results are valid for as long as the service
  // still reports the same one.
  std::uint64_t epoch = 0;
};

// A finding whose identity (the catalogue's media identity of its place)
// is filled in under mu, once the epoch has been checked.
struct pendingCandidate {
  removedProtectedCandidate c;
  // True for a finding made from a file in a store. A finding made from a hidden record alone
  // already uses the asset id as its ID and leaves this false.
  bool placeIdentity = false;
};

}  // namespace

// Works in three stages: copy the catalogue's lists under mu, search the stores without it, then
// take mu again to complete the findings. The function takes the lock itself, so it must be called
// without it. Cancellation or a lock of the library ends it with an error and no partial result,
// while trouble with a single root or file becomes a finding or a log entry.
base::Result<removedDiscovery> recoveryWork::discoverRemoved(Service& s, const base::Context& ctx,
                                                             const RecoveryProgressFunc& progress,
                                                             std::string_view mode) {
  discoverySnapshot snap;
  {
    base::MutexLock held(s.mu);
    if (!s.catalogue) return ErrProfileLocked;
    ZV_TRY(s.requireFullScopeLocked());
    snap.epoch = s.securityEpoch.load();
    auto roots = s.catalogue->ListStorageRoots(ctx);
    if (!roots.ok()) return roots.error();
    auto assets = s.catalogue->ListAssets(ctx);
    if (!assets.ok()) return assets.error();
    auto tombstones = s.catalogue->ListMediaTombstones(ctx);
    if (!tombstones.ok()) return tombstones.error();
    snap.roots = std::move(*roots);
    snap.assets = std::move(*assets);
    snap.tombstones = std::move(*tombstones);
  }
  auto report = [&](const RecoveryProgress& p) {
    if (progress) progress(p);
  };

  // Which roots can be looked at: active, with their own folder present.
  std::map<std::string, bool> available;
  // Counts the listed files of the reachable roots before any is read, so that progress has a
  // total. Files that turn out to be catalogued already are part of it.
  std::int64_t expected = 0;
  std::map<std::string, base::Result<std::vector<std::string>>> listings;
  for (const catalogue::StorageRoot& r : snap.roots) {
    if (!r.Active) continue;
    const bool present = s.rootFolderPresent(r);
    available[r.ID] = present;
    if (!present) continue;
    auto listed = protectedRecoveryPaths(r.Path);
    if (listed.ok()) expected += static_cast<std::int64_t>(listed->size());
    // A failed listing is stored as well; the main loop below reports it for its root and carries
    // on with the others.
    listings.emplace(r.ID, std::move(listed));
  }
  RecoveryProgress scanning = phaseReport(mode, "scanning", "Checking configured locations for protected media",
                                          "recovery.instruction.checking_configured_locations_for_protected_media");
  scanning.ItemTotal = expected;
  report(scanning);
  s.diagnostic("Recovery", "ScanStarted", {{"configuredLocations", static_cast<std::int64_t>(snap.roots.size())}});

  // These maps hold pointers into snap.assets, so that vector must not be changed until the search
  // is over.
  std::map<std::string, const catalogue::Asset*> byID;
  std::map<std::string, const catalogue::Asset*> byLocation;
  std::map<std::string, std::vector<const catalogue::Asset*>> secureByObject;
  std::map<std::string, std::vector<const catalogue::Asset*>> hiddenByRoot;
  std::map<std::string, std::vector<std::string>> tombstonesByAsset;
  for (const catalogue::Asset& a : snap.assets) {
    byID[a.ID] = &a;
    byLocation[locationKey(a.StorageRootID, protectedRelativeForAsset(a))] = &a;
    // Fast records are left out because the object id identifies Secure Mode files. A record whose
    // id cannot be derived is left out too, and can then be found by its place but not by its
    // identity.
    if (a.Private.ProtectionMode != "fast") {
      if (auto id = protectedObjectIDForAsset(a); id.ok()) {
        secureByObject[base::SimpleLower(base::HexEncode(base::ByteView(id->data(), id->size())))].push_back(&a);
      }
    }
    if (a.State == catalogue::kAssetHidden) hiddenByRoot[a.StorageRootID].push_back(&a);
  }
  for (const catalogue::MediaTombstone& t : snap.tombstones) tombstonesByAsset[t.Private.AssetID].push_back(t.ID);
  // The hidden records that already have a finding; the passes for missing files consult it so
  // that one record is not reported twice.
  std::set<std::string> accounted;
  // Keeps positions in found, not pointers, because found keeps growing and may move its elements.
  std::map<std::string, std::vector<std::size_t>> recoverableByObject;
  std::vector<pendingCandidate> found;

  // Makes a finding from a hidden record for which no file could be looked at. It carries no open
  // file and gets a status that does not allow a restore.
  auto recordCandidate = [&](const catalogue::StorageRoot& root, const catalogue::Asset& a, const statusText& t) {
    pendingCandidate p;
    p.c.root = root;
    p.c.relative = protectedRelativeForAsset(a);
    p.c.view.ID = a.ID;
    fillFromAsset(p.c.view, a);
    p.c.view.ProtectedFilename = std::string(lastElement(p.c.relative));
    p.c.view.Source = root.Path;
    setStatus(p.c.view, t);
    p.c.existing = a;
    found.push_back(std::move(p));
    accounted.insert(a.ID);
  };

  std::int64_t examined = 0;
  std::int64_t scanned = 0;
  for (const catalogue::StorageRoot& root : snap.roots) {
    if (!root.Active) continue;
    ++scanned;
    if (!available[root.ID]) {
      // With the root out of reach nothing can be said about its files, so its hidden records are
      // reported as having an unavailable source and not as missing.
      for (const catalogue::Asset* a : hiddenByRoot[root.ID]) recordCandidate(root, *a, kSourceUnavailable);
      s.diagnostic("Recovery", "LocationScanned", {{"rootId", root.ID}, {"available", false}, {"candidateCount", 0}});
      continue;
    }
    // The lookup cannot fail: the first pass stored a listing, good or bad, for each active root
    // whose folder was present.
    const auto& listed = listings.at(root.ID);
    if (!listed.ok()) {
      for (const catalogue::Asset* a : hiddenByRoot[root.ID]) {
        // A hidden record of this root may already have been matched to a file in the store of a
        // root visited earlier.
        if (!accounted.contains(a->ID)) recordCandidate(root, *a, kFileMissing);
      }
      s.diagnostic("Recovery", "LocationScanned",
                   {{"rootId", root.ID},
                    {"available", true},
                    {"candidateCount", 0},
                    {"errorCategory", errorTypeName(listed.error())}});
      continue;
    }
    for (const std::string& rel : *listed) {
      // Cancellation is noticed between files, before the next one is opened.
      if (base::Error err = ctx.Err()) return err;
      s.diagnostic("Recovery", "CandidateProtectedFileDetected", {{"rootId", root.ID}});
      auto at = byLocation.find(locationKey(root.ID, rel));
      const catalogue::Asset* here = at == byLocation.end() ? nullptr : at->second;
      ++examined;
      // A file at the place of a record that is not hidden belongs to the library already, so it
      // is passed over without being read. It still counts as examined, which keeps the progress
      // index in step with the total.
      if (here && here->State != catalogue::kAssetHidden) {
        s.diagnostic("Recovery", "CandidateAlreadyCatalogued", {{"assetId", here->ID}, {"rootId", root.ID}});
        continue;
      }
      RecoveryProgress f = phaseReport(mode, "found", "Found protected media; reading authenticated metadata",
                                       "recovery.instruction.found_protected_media_reading_authenticated_metadata");
      f.Name = here ? here->Private.OriginalName : "";
      f.ItemIndex = examined;
      f.ItemTotal = expected;
      report(f);
      recoveryRead read = readProtectedRecoveryCandidate(s, ctx, rel, progress, mode, examined, root, expected);
      if (read.err) {
        // A cancelled or timed-out read says nothing about the file, so it ends the whole search
        // instead of marking healthy media as failed.
        if (base::Is(read.err, base::ErrCanceled) || base::Is(read.err, base::ErrDeadlineExceeded)) return read.err;
        pendingCandidate p;
        p.c.root = root;
        p.c.relative = rel;
        p.placeIdentity = true;
        p.c.view.Name = std::string(lastElement(rel));
        p.c.view.MediaType = "Protected media";
        // When a hidden record names this very place, its details give the user a recognisable
        // name. Marking it accounted keeps it from being listed a second time as missing.
        if (here) {
          fillFromAsset(p.c.view, *here);
          p.c.existing = *here;
          accounted.insert(here->ID);
        }
        p.c.view.ProtectedFilename = std::string(lastElement(rel));
        p.c.view.ProtectedSize = read.size;
        p.c.view.Source = root.Path;
        // A file that needs another computer's key gets a status of its own, since adding that
        // computer can help; other read errors count as failed validation.
        setStatus(p.c.view, base::Is(read.err, ErrNeedsKeyFromAnotherComputer) ? kNeedsKey : kValidationFailed);
        s.diagnostic("Recovery", "ProtectedFileValidationFailed",
                     {{"rootId", root.ID}, {"assetId", p.c.view.AssetID}, {"errorCategory", errorTypeName(read.err)}});
        found.push_back(std::move(p));
        continue;
      }
      const std::string objectID = headerObjectID(read.header);
      s.diagnostic("Recovery", "ProtectedFileValidationSucceeded", {{"rootId", root.ID}, {"protectedObjectId", objectID}});
      s.diagnostic("Recovery", "RecoveryMetadataReadSucceeded", {{"rootId", root.ID}, {"protectedObjectId", objectID}});

      pendingCandidate p;
      p.c.root = root;
      p.c.relative = rel;
      p.placeIdentity = true;
      p.c.header = read.header;
      p.c.view.Name = read.header.OriginalName;
      p.c.view.ProtectedFilename = std::string(lastElement(rel));
      p.c.view.MIMEType = read.header.MIMEType;
      p.c.view.MediaType = recoveryMediaType(read.header.MIMEType);
      p.c.view.PlaintextSize = read.header.PlaintextSize;
      p.c.view.ProtectedSize = read.size;
      p.c.view.Source = root.Path;
      // Completes the finding and moves both it and the open file away, so it may run at most once
      // for a file and has to be the last step of its branch. Without a record, the object id
      // serves as the asset id. The file stays open in the finding so that a restore can later
      // compare it with what is at the path.
      auto recoverable = [&](const catalogue::Asset* record) {
        p.c.view.AssetID = record ? record->ID : objectID;
        setStatus(p.c.view, kRecoverable);
        p.c.keyID = read.keyID;
        p.c.keySource = read.keySource;
        if (record) p.c.existing = *record;
        p.c.tombstoneIDs = tombstonesByAsset[p.c.view.AssetID];
        p.c.file = std::make_shared<base::File>(std::move(read.file));
        p.c.st = read.st;
        // Taken before the push below, so the current size is exactly the position this finding is
        // about to get.
        recoverableByObject[objectID].push_back(found.size());
        s.diagnostic("Recovery", "OrphanedProtectedAssetDetected",
                     {{"assetId", p.c.view.AssetID},
                      {"protectedObjectId", objectID},
                      {"rootId", root.ID},
                      {"catalogueRecordRetained", record != nullptr}});
        found.push_back(std::move(p));
      };
      // The number of Secure Mode records claiming this identity selects the case. Two or more
      // cannot be resolved. A single hidden one may be revived, and a single one that is not
      // hidden means the media is already in the library. With none, the file can come back as a
      // new record unless its id is in use.
      const auto& group = secureByObject[objectID];
      if (group.size() > 1) {
        p.c.view.AssetID = objectID;
        setStatus(p.c.view, kSeveralRecords);
        s.diagnostic("Recovery", "DuplicatePrevented",
                     {{"protectedObjectId", objectID},
                      {"reason", "multiple_catalogue_records"},
                      {"candidateCount", static_cast<std::int64_t>(group.size())}});
        found.push_back(std::move(p));
      } else if (group.size() == 1 && group[0]->State == catalogue::kAssetHidden) {
        const catalogue::Asset* record = group[0];
        accounted.insert(record->ID);
        // The same object id is not enough: the header must also agree with the rest of the
        // record, or the finding is shown under the record's name as failed validation.
        if (recoveryHeaderMatchesAsset(read.header, *record)) {
          recoverable(record);
        } else {
          fillFromAsset(p.c.view, *record);
          p.c.existing = *record;
          setStatus(p.c.view, kValidationFailed);
          s.diagnostic("Recovery", "ProtectedFileValidationFailed",
                       {{"rootId", root.ID}, {"assetId", record->ID}, {"errorCategory", "MetadataMismatch"}});
          found.push_back(std::move(p));
        }
      } else if (group.size() == 1) {
        const catalogue::Asset* record = group[0];
        s.diagnostic("Recovery", "CandidateAlreadyCatalogued", {{"assetId", record->ID}, {"rootId", root.ID}});
        // The identity is in the library already, so no finding is made. If the file lies
        // somewhere other than where the record says, the extra copy is noted in the log alone.
        if (record->StorageRootID != root.ID || !pathsEqual(protectedRelativeForAsset(*record), rel)) {
          s.diagnostic("Recovery", "DuplicatePrevented",
                       {{"assetId", record->ID},
                        {"protectedObjectId", objectID},
                        {"reason", "same_identity_different_location"}});
        }
      } else if (byID.contains(objectID)) {
        // A record built from the header would take the object id as its asset id, and here an
        // asset that does not claim this object already has that id. Restoring would collide with
        // it.
        p.c.view.AssetID = objectID;
        setStatus(p.c.view, kIdentityTaken);
        s.diagnostic("Recovery", "DuplicatePrevented",
                     {{"assetId", objectID}, {"protectedObjectId", objectID}, {"reason", "logical_identity_collision"}});
        found.push_back(std::move(p));
      } else {
        recoverable(nullptr);
      }
    }
    s.diagnostic("Recovery", "LocationScanned",
                 {{"rootId", root.ID},
                  {"available", true},
                  {"candidateCount", static_cast<std::int64_t>(listed->size())}});
  }
  // Runs after the stores have been searched, because the file of a hidden record may turn up in a
  // different root from the one the record names.
  for (const catalogue::StorageRoot& root : snap.roots) {
    if (!root.Active) continue;
    for (const catalogue::Asset* a : hiddenByRoot[root.ID]) {
      if (!accounted.contains(a->ID)) recordCandidate(root, *a, kFileMissing);
    }
  }
  // Waits until the search is complete, as copies may lie in different roots. If positions 0 and 4
  // share an object id, both are changed to duplicate_identity and both files are closed, because
  // nothing here can tell which copy is the right one.
  for (const auto& [objectID, positions] : recoverableByObject) {
    if (positions.size() < 2) continue;
    for (std::size_t i : positions) {
      removedProtectedCandidate& c = found[i].c;
      setStatus(c.view, kSeveralFiles);
      c.file.reset();
    }
    s.diagnostic("Recovery", "DuplicatePrevented",
                 {{"assetId", objectID},
                  {"reason", "multiple_protected_candidates"},
                  {"candidateCount", static_cast<std::int64_t>(positions.size())}});
  }

  removedDiscovery out;
  out.epoch = snap.epoch;
  {
    // The identities of the places come from the catalogue's key: read
    // under mu, and only while the session that read the catalogue lasts.
    base::MutexLock held(s.mu);
    // If the library was locked in the meantime, the findings are dropped as a whole, even if it
    // has been unlocked again since, because the epoch then differs.
    if (!s.catalogue || s.securityEpoch.load() != snap.epoch) return ErrProfileLocked;
    catalogue::MediaIdentityHasher identities = s.catalogue->MediaIdentities();
    for (pendingCandidate& p : found) {
      if (p.placeIdentity) {
        auto id = identities.MediaIdentity(p.c.root.ID, p.c.relative);
        // If no identity can be computed the finding stays in the list with an empty ID.
        p.c.view.ID = id.ok() ? *id : "";
      }
      out.candidates.push_back(std::move(p.c));
    }
  }
  // Restorable findings come first, then names without regard to case, then IDs, so equal names
  // keep a steady order from one scan to the next.
  std::stable_sort(out.candidates.begin(), out.candidates.end(),
                   [](const removedProtectedCandidate& a, const removedProtectedCandidate& b) {
                     if (a.view.CanRestore != b.view.CanRestore) return a.view.CanRestore;
                     const std::string la = base::SimpleLower(a.view.Name);
                     const std::string lb = base::SimpleLower(b.view.Name);
                     if (la != lb) return la < lb;
                     return a.view.ID < b.view.ID;
                   });
  std::int64_t restorable = 0;
  for (const removedProtectedCandidate& c : out.candidates) restorable += c.view.CanRestore ? 1 : 0;
  s.diagnostic("Recovery", "ScanCompleted",
               {{"locationsScanned", scanned},
                {"protectedFilesExamined", examined},
                {"recoverable", restorable},
                {"reported", static_cast<std::int64_t>(out.candidates.size())}});
  RecoveryProgress done =
      phaseReport(mode, "scan_complete", base::Sprintf("Checked %d protected media file(s)", examined),
                  "recovery.other.checked_value1_protected_media_file_s.2", {{"files_examined", std::to_string(examined)}});
  done.ItemIndex = examined;
  done.ItemTotal = expected;
  report(done);
  return out;
}

base::Result<std::vector<RemovedProtectedMediaView>> Service::DiscoverRemovedProtectedMedia(const base::Context& ctx) {
  return DiscoverRemovedProtectedMediaWithProgress(ctx, nullptr);
}

base::Result<std::vector<RemovedProtectedMediaView>> Service::DiscoverRemovedProtectedMediaWithProgress(
    const base::Context& ctx, const RecoveryProgressFunc& progress) {
  auto found = recoveryWork::discoverRemoved(*this, ctx, progress, "discover");
  if (!found.ok()) return found.error();
  std::vector<RemovedProtectedMediaView> views;
  views.reserve(found->candidates.size());
  // Just the views leave this function; the open files and headers are released together with
  // found.
  for (removedProtectedCandidate& c : found->candidates) views.push_back(std::move(c.view));
  return views;
}

base::Result<AssetView> Service::RestoreRemovedProtectedMedia(const base::Context& ctx, std::string_view assetID) {
  return RestoreRemovedProtectedMediaWithProgress(ctx, assetID, nullptr);
}

base::Result<AssetView> Service::RestoreRemovedProtectedMediaWithProgress(const base::Context& ctx,
                                                                          std::string_view assetID,
                                                                          const RecoveryProgressFunc& progress) {
  // Brackets the whole restore, including its search of the stores. The result is kept in a
  // variable so that release runs for a failure as well as for a success.
  auto release = beginCriticalMediaWork();
  base::Result<AssetView> out = recoveryWork::restoreRemoved(*this, ctx, assetID, progress);
  release();
  return out;
}

namespace {

// The Secure Mode records that claim the object id, by id.
std::set<std::string> secureClaims(const std::vector<catalogue::Asset>& assets, const std::string& objectID) {
  std::set<std::string> ids;
  for (const catalogue::Asset& a : assets) {
    if (a.Private.ProtectionMode == "fast") continue;
    auto id = protectedObjectIDForAsset(a);
    if (id.ok() && base::SimpleLower(base::HexEncode(base::ByteView(id->data(), id->size()))) == objectID) {
      ids.insert(a.ID);
    }
  }
  return ids;
}

}  // namespace

// Repeats the discovery for itself instead of relying on an earlier listing, picks the one finding
// for the id, and then checks its basis again under mu before writing. The record is committed
// first; the key link, the root refresh and the index lookup follow, so an error after the commit
// does not mean that the asset is still hidden.
base::Result<AssetView> recoveryWork::restoreRemoved(Service& s, const base::Context& ctx, std::string_view assetID,
                                                     const RecoveryProgressFunc& progress) {
  const std::string id(assetID);
  {
    // The cheap refusals first, before any file is read.
    base::MutexLock held(s.mu);
    if (!s.catalogue) return ErrProfileLocked;
    ZV_TRY(s.requireFullScopeLocked());
    if (id.size() != 32) return catalogue::ErrInvalidRecord;
    // A failed lookup is not refused at this point, since media whose record was removed has none.
    // The second lookup below tells a missing record from a real error.
    if (auto a = s.catalogue->GetAsset(ctx, id); a.ok() && a->State != catalogue::kAssetHidden) {
      s.diagnostic("Recovery", "DuplicatePrevented", {{"assetId", id}, {"reason", "already_catalogued"}});
      return ErrProtectedMediaPresent;
    }
  }
  // Called with mu released, because discovery takes it itself.
  auto found = discoverRemoved(s, ctx, progress, "readd");
  if (!found.ok()) return found.error();
  std::vector<removedProtectedCandidate*> kept;
  for (removedProtectedCandidate& c : found->candidates) {
    if (c.view.AssetID == id) kept.push_back(&c);
  }
  // Two findings for one id, or one already marked as a duplicate, leave no clear choice, so the
  // restore stops before touching the catalogue.
  if (kept.size() >= 2 || (kept.size() == 1 && kept[0]->view.Status == "duplicate_identity")) {
    s.diagnostic("Recovery", "DuplicatePrevented", {{"assetId", id}, {"reason", "duplicate_protected_identity"}});
    return ErrDuplicateAssetIdentity;
  }
  if (kept.empty()) return ErrRecoverableMediaNotFound;
  removedProtectedCandidate& c = *kept[0];
  // The open file is required as well as the status, since the check before the commit compares it
  // with the file then at the path.
  if (!c.view.CanRestore || c.view.Status != "recoverable" || !c.file) return ErrProtectedFileValidation;
  const std::string objectID = headerObjectID(c.header);
  const std::string rootID = c.root.ID;
  s.diagnostic("Recovery", "CatalogueReconstructionStarted", {{"assetId", id}, {"rootId", rootID}});
  auto report = [&](std::string_view phase, std::string_view detail, std::string key) {
    if (!progress) return;
    RecoveryProgress p = phaseReport("readd", phase, detail, std::move(key));
    p.Name = c.view.Name;
    progress(p);
  };
  report("adding_catalogue", "Adding authenticated protected media to the private catalogue",
         "recovery.instruction.adding_authenticated_protected_media_to_the_private_catalogue");
  afterProof(s, "restore");

  // From here mu is held until the function returns, so the progress calls below run under it and
  // must not call back into anything that takes it.
  base::MutexLock held(s.mu);
  // Everything the decision rested on, read afresh: an unlist, a hard
  // delete or a lock may have come in since the proof.
  if (!s.catalogue || s.securityEpoch.load() != found->epoch) return ErrProfileLocked;
  catalogue::Catalogue& cat = *s.catalogue;
  auto fresh = cat.GetAsset(ctx, id);
  if (fresh.ok() && fresh->State != catalogue::kAssetHidden) {
    s.diagnostic("Recovery", "DuplicatePrevented", {{"assetId", id}, {"reason", "already_catalogued"}});
    return ErrProtectedMediaPresent;
  }
  if (!fresh.ok() && !base::Is(fresh.error(), catalogue::ErrNotFound)) return fresh.error();
  // The record must be present or absent just as discovery found it. A record deleted or created
  // in between makes the finding worthless.
  if (c.existing.has_value() != fresh.ok()) return ErrRecoverableMediaNotFound;
  // The whole record is compared, not just its state, so any edit since the search sends the user
  // back to a new one.
  if (fresh.ok() && (*fresh != *c.existing || !recoveryHeaderMatchesAsset(c.header, *fresh))) {
    return ErrRecoverableMediaNotFound;
  }
  auto assets = cat.ListAssets(ctx);
  if (!assets.ok()) return assets.error();
  std::set<std::string> claimed;
  if (c.existing) claimed.insert(c.existing->ID);
  // The expected set is empty or holds the one existing record. If discovery saw no claim and a
  // new record has since taken this object id, the set now has one member and the restore stops.
  if (secureClaims(*assets, objectID) != claimed) return ErrRecoverableMediaNotFound;
  for (const catalogue::Asset& a : *assets) {
    // Hidden records may name the same path, since one of them may be the record being revived;
    // any other record at this place means it is taken.
    if (a.State == catalogue::kAssetHidden || a.StorageRootID != rootID) continue;
    if (pathsEqual(protectedRelativeForAsset(a), c.relative)) return ErrProtectedMediaPresent;
  }
  auto root = cat.GetStorageRoot(ctx, rootID);
  if (!root.ok()) return root.error();
  // The file was proved under the root's earlier path, so a root that has moved or been switched
  // off since then invalidates that proof.
  if (root->Path != c.root.Path || !root->Active) return ErrRecoverableMediaNotFound;
  auto full = confinedRootPath(root->Path, c.relative);
  if (!full.ok()) return full.error();
  // Compares the file opened during the search, and the status taken with it, with what is at the
  // path now. A failure ends the restore while the catalogue is still unchanged.
  ZV_TRY(sameFileStill(*c.file, c.st, *full));
  auto tombstones = cat.ListMediaTombstones(ctx);
  if (!tombstones.ok()) return tombstones.error();
  std::vector<std::string> dropped;
  // The tombstones are read again and not taken from the finding, so one added since the search is
  // included in those the commit is given.
  for (const catalogue::MediaTombstone& t : *tombstones) {
    if (t.Private.AssetID == id) dropped.push_back(t.ID);
  }

  const std::int64_t now = s.clock->NowUnixMilli();
  // An existing record keeps its other fields and has just the ones below replaced; without one, a
  // record is built from the authenticated header.
  catalogue::Asset asset = fresh.ok() ? *fresh : assetFromProtectedRecovery(rootID, c.relative, c.header, now);
  asset.State = std::string(catalogue::kAssetEncrypted);
  asset.Private.ProtectionMode = "secure";
  asset.Private.ProtectedPath = c.relative;
  asset.UpdatedUnixMS = now;
  // The flag adds catalogueRelinked to the log entry, which shows that the commit had already gone
  // through when the error came.
  auto failed = [&](const base::Error& err, bool relinked) -> base::Error {
    diagnostics::Fields f{{"assetId", id}, {"rootId", rootID}, {"errorCategory", errorTypeName(err)}};
    if (relinked) f["catalogueRelinked"] = true;
    s.diagnostic("Recovery", "CatalogueReconstructionFailed", f);
    return err;
  };
  // A hidden record found in another root's store takes that root, its
  // playlist items, user data and saved moments following it (as a
  // reconnection moves them), in the one transaction that revives it: a
  // crash leaves it wholly hidden where it was or wholly back here.
  const std::string ownRoot = asset.StorageRootID;
  if (ownRoot != rootID) {
    // A journal that names the asset still works on its old place.
    auto jobs = cat.ListIncompleteJobs(ctx);
    if (!jobs.ok()) return failed(jobs.error(), false);
    auto operations = cat.ListIncompleteOperations(ctx);
    if (!operations.ok()) return failed(operations.error(), false);
    if (namedByWork(id, *jobs, *operations)) return failed(catalogue::ErrInvalidRecord, false);
  }
  // Replaced after ownRoot was copied, because the commit needs both the old root and the new one.
  asset.StorageRootID = rootID;
  writePoint(s, "before_commit");
  if (base::Status st = cat.RecoverProtectedAssetFromRoot(ctx, asset, ownRoot, dropped); !st.ok()) {
    return failed(st.error(), false);
  }
  writePoint(s, "after_commit");
  // Remembers which key opened the file. The result is ignored, as the asset is already restored
  // and a missing link does not undo that. The context is detached from cancellation so that a
  // caller who gives up right after the commit does not prevent the write.
  if (!c.keyID.empty()) {
    catalogue::AssetVaultKeyRecord link;
    link.AssetID = id;
    link.Private.Version = 1;
    link.Private.KeyID = c.keyID;
    link.Private.LastAuthenticatedUnixMS = now;
    link.Private.Source = c.keySource;
    (void)cat.PutAssetVaultKey(base::WithoutCancel(ctx), std::move(link));
    writePoint(s, "key_linked");
  }
  RefreshResult refreshed = s.refreshRootLocked(ctx, false, *root);
  // The record is already committed at this point, so the error is logged as relinked and nothing
  // is rolled back.
  if (refreshed.err) return failed(refreshed.err, true);
  report("indexing", "Finalising the searchable private catalogue entry",
         "recovery.instruction.finalising_the_searchable_private_catalogue_entry");
  auto index = cat.ListIndexedMedia(ctx);
  if (!index.ok()) return index.error();
  const catalogue::IndexedMedia* row = nullptr;
  for (const catalogue::IndexedMedia& m : *index) {
    if (m.ID == id) row = &m;
  }
  // The refresh has run, yet the asset has no index row, so it could not be shown in the library.
  // The caller gets an error although the catalogue record remains in place.
  if (!row) {
    s.diagnostic("Recovery", "CatalogueReconstructionFailed",
                 {{"assetId", id}, {"rootId", rootID}, {"errorCategory", "MediaIndexMissing"}, {"catalogueRelinked", true}});
    return ErrRecoverableMediaNotFound;
  }
  s.diagnostic("Recovery", "CatalogueReconstructionSucceeded",
               {{"assetId", id}, {"rootId", rootID}, {"protectedFilePreserved", true}});
  auto written = cat.GetAsset(ctx, id);
  if (!written.ok()) return written.error();
  AssetView view = assetView(*written);
  // Availability comes from the refreshed index row, while the rest of the view comes from the
  // record as it was written.
  view.Available = !row->Private.Unavailable;
  report("thumbnails", "Queued encrypted thumbnail and preview generation where needed",
         "recovery.instruction.queued_encrypted_thumbnail_and_preview_generation_where_needed");
  s.enqueueAutomaticThumbnails({view});
  if (progress) {
    RecoveryProgress p = phaseReport("readd", "complete", "Protected media restored to the library",
                                     "recovery.instruction.protected_media_restored_to_the_library");
    p.Name = c.view.Name;
    // Both figures are set to the full plaintext size, so a progress bar ends at 100 per cent.
    p.BytesProcessed = c.view.PlaintextSize;
    p.BytesTotal = c.view.PlaintextSize;
    progress(p);
  }
  return view;
}

}  // namespace zelvane::library
