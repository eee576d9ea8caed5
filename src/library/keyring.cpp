/*
 * Loads the usable vault keys from the catalogue into the in-memory ring, hands out copies of it
 * and wipes it. Loading checks and sorts the keys in a local list first, then swaps ring and
 * mediaKey under one hold of vaultMu, so a failed load leaves the previous ring in place.
 */
#include <algorithm>

#include "base/bytes.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "library/keyring.h"
#include "library/service.h"

namespace zelvane::library {

namespace {

// Lower ranks come first in the ring. An unknown role is not refused here but sorts last.
int roleRank(std::string_view role) {
  if (role == catalogue::kVaultRoleVault) return 0;
  if (role == catalogue::kVaultRolePending) return 1;
  if (role == catalogue::kVaultRoleLegacy) return 2;
  return 3;
}

}  // namespace

base::Status Service::loadVaultKeyRing(const base::Context& ctx, const cryptofile::Key& initialKey) {
  const cryptofile::KeyID initialID = cryptofile::DeriveKeyID(initialKey);
  ZV_TRY(catalogue->EnsureInitialVaultKey(ctx, base::HexEncode(initialID), initialKey));
  auto records = catalogue->ListVaultKeys(ctx);
  if (!records.ok()) return records.error();

  // Key records and entries wipe their key bytes when they go away, so
  // every way out below leaves no copy behind.
  std::vector<vaultMediaKey> entries;
  int vaults = 0;
  for (catalogue::VaultKeyRecord& r : *records) {
    if (r.Role == catalogue::kVaultRoleRetired) {
      r.Private.Key.Clear();
      continue;
    }
    // One record whose ID does not match its key fails the whole load.
    if (!catalogue::vaultKeyIDNames(r.ID, r.Private.Key)) return catalogue::ErrInvalidRecord;
    vaultMediaKey e;
    e.id = cryptofile::DeriveKeyID(r.Private.Key);
    e.idString = r.ID;
    e.role = r.Role;
    e.key = std::move(r.Private.Key);
    r.Private.Key.Clear();
    if (e.role == catalogue::kVaultRoleVault) ++vaults;
    entries.push_back(std::move(e));
  }
  records->clear();
  // Retired keys are already left out of these counts.
  if (vaults != 1 || entries.empty() || entries.size() > catalogue::kMaxVaultKeys) {
    return catalogue::ErrInvalidRecord;
  }
  // Stable, so keys of equal role keep the catalogue's order.
  std::stable_sort(entries.begin(), entries.end(), [](const vaultMediaKey& a, const vaultMediaKey& b) {
    return roleRank(a.role) < roleRank(b.role);
  });

  base::WriterMutexLock vl(vaultMu);
  std::vector<vaultMediaKey> previous = std::move(keyRing->vaultKeys);
  keyRing->vaultKeys = std::move(entries);
  for (const vaultMediaKey& e : keyRing->vaultKeys) {
    if (e.role == catalogue::kVaultRoleVault) {
      // A separate copy: clearing the ring later does not wipe mediaKey.
      mediaKey = cryptofile::Key::CopyOf(e.key.view());
      break;
    }
  }
  for (vaultMediaKey& e : previous) e.key.Clear();
  return base::Ok();
}

void Service::clearVaultKeyRing() {
  base::WriterMutexLock vl(vaultMu);
  for (vaultMediaKey& e : keyRing->vaultKeys) e.key.Clear();
  keyRing->vaultKeys.clear();
}

// Callers can work through the copy without holding vaultMu.
std::vector<vaultMediaKey> Service::vaultKeyRingCopy() {
  base::ReaderMutexLock vl(vaultMu);
  std::vector<vaultMediaKey> copy;
  copy.reserve(keyRing->vaultKeys.size());
  for (const vaultMediaKey& e : keyRing->vaultKeys) {
    copy.push_back(vaultMediaKey{e.id, e.idString, e.role, cryptofile::Key::CopyOf(e.key.view())});
  }
  return copy;
}

}  // namespace zelvane::library
