// Which ring key each Secure Mode file needs: the dependency scan opens and
// verifies every file outside mu, and reads each concealed Fast Mode item's
// sidecar; an Older key that nothing needs in a complete scan can be
// retired (its key bytes erased) and then removed.
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "cryptofile/reader.h"
#include "library/fast_portability.h"
#include "library/keyring.h"
#include "library/leases.h"
#include "library/root_paths.h"
#include "library/vault_conversion.h"
#include "library/workload.h"
#include "storage/storage.h"

namespace zelvane::library {

void to_json(nlohmann::ordered_json& j, const VaultDependencyScan& s) {
  j = nlohmann::ordered_json::object();
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const VaultKeyView& v : s.Keys) keys.push_back(v);
  j["keys"] = std::move(keys);
  j["secureAssets"] = s.SecureAssets;
  j["fastModeSkipped"] = s.FastModeSkipped;
  j["complete"] = s.Complete;
  j["blockedRoots"] = s.BlockedRoots;
  j["completedUnixMs"] = s.CompletedUnixMS;
}

base::Error olderKeyDependantsError(std::int64_t count) {
  return base::Errorf("library: Older key still has %d authenticated dependants", count);
}

// The scan and what the retirement needs of it beside the views: the
// dependants by key id.
struct Service::dependencyCount {
  VaultDependencyScan scan;
  std::map<std::string, std::int64_t, std::less<>> dependents;
};

base::Result<Service::dependencyCount> Service::countVaultKeyDependencies(const base::Context& ctx) {
  std::vector<catalogue::StorageRoot> roots;
  std::vector<catalogue::Asset> assets;
  {
    base::MutexLock held(mu);
    ZV_TRY(requireFullLibraryLocked());
    auto listedRoots = catalogue->ListActiveStorageRoots(ctx);
    if (!listedRoots.ok()) return listedRoots.error();
    auto listedAssets = catalogue->ListAssets(ctx);
    if (!listedAssets.ok()) return listedAssets.error();
    roots = std::move(*listedRoots);
    assets = std::move(*listedAssets);
  }
  // Every file is decrypted in full: thumbnail work gives way meanwhile.
  criticalWorkGuard critical{beginCriticalMediaWork()};

  dependencyCount out;
  VaultDependencyScan& scan = out.scan;
  std::map<std::string, const catalogue::StorageRoot*, std::less<>> rootsByID;
  for (const catalogue::StorageRoot& r : roots) {
    rootsByID[r.ID] = &r;
    if (r.Unavailable) ++scan.BlockedRoots;
  }
  scan.Complete = scan.BlockedRoots == 0;

  // A Fast Mode item's object needs no key, but its sidecar does: one that
  // only an Older key opens is lost with that key.
  std::string mainID;
  for (const vaultMediaKey& e : vaultKeyRingCopy()) {
    if (e.role == catalogue::kVaultRoleVault) {
      mainID = e.idString;
      break;
    }
  }
  std::set<std::string, std::less<>> fastDependent;

  for (const catalogue::Asset& a : assets) {
    if (base::Error err = ctx.Err()) return err;
    if (a.Private.ProtectionMode == "fast") {
      ++scan.FastModeSkipped;
      // A sidecar that is missing or opens with no ring key counts for no
      // key and says nothing about the scan's completeness.
      if (a.State != catalogue::kAssetConcealed) continue;
      auto root = rootsByID.find(a.StorageRootID);
      if (root == rootsByID.end() || root->second->Unavailable) continue;
      auto object = confinedRootPath(root->second->Path, protectedRelativeForAsset(a));
      if (!object.ok()) continue;
      auto sidecar = readFastPortabilityMetadata(ctx, *object);
      if (!sidecar.ok()) {
        if (base::Error err = ctx.Err()) return err;
        continue;
      }
      if (sidecar->keyID != mainID) {
        ++out.dependents[sidecar->keyID];
        fastDependent.insert(sidecar->keyID);
      }
      continue;
    }
    ++scan.SecureAssets;
    auto root = rootsByID.find(a.StorageRootID);
    if (root == rootsByID.end() || root->second->Unavailable) {
      scan.Complete = false;
      continue;
    }
    // A shared lease: a conversion of this very item finishes first, so the
    // file read is the one in place.
    std::shared_ptr<base::Closer> lease = mediaLeases->acquireRead(a.ID);
    auto store = storage::NewLocalFileStorage(root->second->Path);
    if (!store.ok()) {
      scan.Complete = false;
      continue;
    }
    auto file = store->OpenRead(protectedRelativeForAsset(a));
    if (!file.ok()) {
      scan.Complete = false;
      continue;
    }
    auto size = file->Size();
    if (!size.ok()) {
      scan.Complete = false;
      continue;
    }
    auto opened = openProtectedWithKeyRing(ctx, &*file, *size, a.ID);
    if (!opened.ok()) {
      scan.Complete = false;
      continue;
    }
    base::Status verified = opened->file->VerifyWithProgress(ctx, nullptr);
    (void)opened->file->Close();
    if (!verified.ok()) {
      scan.Complete = false;
      continue;
    }
    ++out.dependents[opened->keyID];
  }

  {
    base::MutexLock held(mu);
    if (!catalogue || !SessionUnlocked()) return ErrProfileLocked;
    // The records' keys wipe themselves on every way out.
    auto records = catalogue->ListVaultKeys(ctx);
    if (!records.ok()) return records.error();
    scan.Keys = vaultKeyViews(*records, out.dependents, scan.Complete ? "current" : "incomplete", fastDependent);
  }
  scan.CompletedUnixMS = clock->NowUnixMilli();
  return out;
}

base::Result<VaultDependencyScan> Service::RefreshVaultKeyDependencies(const base::Context& ctx) {
  auto counted = countVaultKeyDependencies(ctx);
  if (!counted.ok()) return counted.error();
  return std::move(counted->scan);
}

VaultDependencyOutcome Service::RetireOlderVaultKey(const base::Context& ctx, int index) {
  VaultDependencyOutcome out;
  if (!SessionUnlocked()) {
    out.err = ErrProfileLocked;
    return out;
  }
  if (sessionScope() != kScopeFull) {
    out.err = ErrFullScopeRequired;
    return out;
  }
  auto counted = countVaultKeyDependencies(ctx);
  if (!counted.ok()) {
    out.err = counted.error();
    return out;
  }
  out.scan = counted->scan;
  if (!out.scan.Complete) {
    out.err = ErrKeyScanIncomplete;
    return out;
  }
  if (index < 0) {
    out.err = catalogue::ErrInvalidRecord;
    return out;
  }
  {
    base::MutexLock held(mu);
    if (base::Status st = requireFullLibraryLocked(); !st.ok()) {
      out.err = st.error();
      return out;
    }
    auto records = catalogue->ListVaultKeys(ctx);
    if (!records.ok()) {
      out.err = records.error();
      return out;
    }
    std::string target;
    int position = 0;
    for (const catalogue::VaultKeyRecord& r : *records) {
      if (r.Role != catalogue::kVaultRoleLegacy) continue;
      if (position++ == index) {
        target = r.ID;
        break;
      }
    }
    records->clear();
    if (target.empty()) {
      out.err = catalogue::ErrNotFound;
      return out;
    }
    // Counted by the key's id, not its position, so a key list changed
    // since the scan cannot make another key's count stand for this one.
    if (auto it = counted->dependents.find(target); it != counted->dependents.end() && it->second > 0) {
      out.err = olderKeyDependantsError(it->second);
      return out;
    }
    if (base::Status st = catalogue->RetireVaultKey(ctx, target); !st.ok()) {
      out.err = st.error();
      return out;
    }
    const cryptofile::Key current = cryptofile::Key::CopyOf(mediaKey.view());
    if (base::Status st = loadVaultKeyRing(ctx, current); !st.ok()) {
      out.err = st.error();
      return out;
    }
  }
  auto rescanned = RefreshVaultKeyDependencies(ctx);
  if (!rescanned.ok()) {
    out.scan = {};
    out.err = rescanned.error();
    return out;
  }
  out.scan = std::move(*rescanned);
  return out;
}

base::Status Service::RemoveRetiredVaultKey(const base::Context& ctx, int index) {
  base::MutexLock held(mu);
  ZV_TRY(requireFullLibraryLocked());
  auto records = catalogue->ListVaultKeys(ctx);
  if (!records.ok()) return records.error();
  int position = 0;
  for (const catalogue::VaultKeyRecord& r : *records) {
    if (r.Role != catalogue::kVaultRoleLegacy && r.Role != catalogue::kVaultRoleRetired) continue;
    if (position++ != index) continue;
    if (r.Role != catalogue::kVaultRoleRetired) return catalogue::ErrInvalidRecord;
    const std::string id = r.ID;
    records->clear();
    return catalogue->RemoveRetiredVaultKey(ctx, id);
  }
  return base::ErrNotExist;
}

}  // namespace zelvane::library
