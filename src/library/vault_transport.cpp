// The transported key ring and the vault devices: building this library's
// ring for another library, merging a received one into the catalogue and
// the loaded ring, the counts of the merge summary, this library's own
// device record, and the device list and removal for the desktop.
#include <map>

#include "base/text.h"
#include "catalogue/catalogue.h"
#include "crypto/crypto.h"
#include "catalogue/errors.h"
#include "cryptofile/key.h"
#include "library/errors.h"
#include "library/service.h"
#include "library/vault_rekey.h"
#include "library/vault_transport.h"
#include "servermode/controller.h"
#include "servermode/errors.h"
#include "servermode/friendly_name.h"
#include "vaultprotocol/ring.h"

namespace zelvane::library {

namespace {

using catalogue::VaultDeviceRecord;
using catalogue::VaultKeyRecord;
using vaultprotocol::TransportedDevice;
using vaultprotocol::TransportedKey;
using vaultprotocol::TransportedRing;

// Clears key material on every way out, early error returns included. It holds only a reference,
// so declare it after the vector it clears.
struct wipeRecords {
  std::vector<VaultKeyRecord>& r;
  ~wipeRecords() { catalogue::clearVaultKeyRecords(r); }
};

// Leaves the Main and legacy keys, the two roles a receiver accepts in mergeTransportedRing. A
// ring built with this filter therefore passes the role check there.
bool usable(const VaultKeyRecord& r) {
  return r.Role != catalogue::kVaultRoleRetired && r.Role != catalogue::kVaultRolePending;
}

// A transported device this library takes: the rule's 32-character id,
// clean name and fingerprint, and nothing the catalogue would refuse once
// the keys are already committed (an empty or overlong name, an overlong
// fingerprint), so a merge never fails half-way over one device.
bool acceptableDevice(const TransportedDevice& d) {
  return d.ID.size() == 32 && servermode::CleanFriendlyName(d.FriendlyName) == d.FriendlyName &&
         !d.SPKIFingerprint.empty() && !base::TrimSpace(d.FriendlyName).empty() && d.FriendlyName.size() <= 120 &&
         d.SPKIFingerprint.size() <= 512 && base::ValidUTF8(d.FriendlyName) && base::ValidUTF8(d.SPKIFingerprint);
}

// The local id is tested first, so this library shows as "this_device" even if a received record
// carries a removal time for it. The result depends only on the id and the removal time, not on
// the state stored before.
std::string deviceState(const VaultDeviceRecord& d, std::string_view localID) {
  if (d.ID == localID) return "this_device";
  if (d.Private.RemovedUnixMS != 0) return "removed";
  return "enrolled";
}

}  // namespace

base::Result<TransportedRing> Service::currentTransportedRing(const base::Context& ctx) {
  // The Controller's lock comes before mu.
  auto identity = vaultIdentity();
  base::MutexLock held(mu);
  // Checked before the identity's error, so a locked library answers ErrProfileLocked whichever
  // way the identity call went.
  if (!catalogue || !catalogueOpen.load()) return ErrProfileLocked;
  if (!identity.ok()) return identity.error();
  return currentTransportedRingUnlocked(ctx, identity->DeviceID);
}

// Expects mu to be held and the catalogue to be open. The merge calls it at its end while still
// holding the lock.
base::Result<TransportedRing> Service::currentTransportedRingUnlocked(const base::Context& ctx,
                                                                      std::string_view senderID) {
  auto keys = catalogue->ListVaultKeys(ctx);
  if (!keys.ok()) return keys.error();
  wipeRecords wipe{*keys};
  auto devices = catalogue->ListVaultDevices(ctx);
  if (!devices.ok()) return devices.error();
  TransportedRing ring;
  ring.Version = 1;
  ring.SenderID = std::string(senderID);
  for (const VaultKeyRecord& r : *keys) {
    if (!usable(r)) continue;
    TransportedKey k;
    k.ID = r.ID;
    k.Role = r.Role;
    // A separate copy, because the records are wiped when this function returns while the ring
    // goes on to the caller.
    k.Key = base::SecretBuffer::CopyOf(r.Private.Key.view());
    k.OriginDeviceID = r.Private.OriginDeviceID;
    k.OriginName = r.Private.OriginName;
    k.CreatedUnixMs = r.CreatedUnixMS;
    k.ImportedUnixMs = r.Private.ImportedUnixMS;
    ring.Keys.push_back(std::move(k));
  }
  // Removed devices are sent too, with their removal time, so a library that has not met them
  // records them as removed. The state itself is not sent; the receiver works it out with
  // deviceState.
  for (const VaultDeviceRecord& d : *devices) {
    ring.Devices.push_back(TransportedDevice{d.ID, d.Private.FriendlyName, d.Private.SPKIFingerprint,
                                             d.Private.EnrolledUnixMS, d.Private.LastSeenUnixMS,
                                             d.Private.RemovedUnixMS});
  }
  return ring;
}

// Joins both rings, with adopt deciding whose Main key stays Main. Say this library has Main A and
// legacy B, and the sender has Main C and legacy A. With adopt, C becomes Main and A and B are
// legacy; without it, A stays Main and B and C are legacy. The keys are committed first, then the
// loaded ring and the device records follow, and the resulting ring is returned for the sender.
base::Result<TransportedRing> Service::mergeTransportedRing(const base::Context& ctx, std::string_view localDeviceID,
                                                            bool adopt, const TransportedRing& ring) {
  if (ring.Version != 1 || ring.Keys.empty() || ring.Keys.size() > catalogue::kMaxVaultKeys) {
    return servermode::ErrInvalidRequest;
  }
  base::MutexLock held(mu);
  if (!catalogue || !catalogueOpen.load()) return ErrProfileLocked;
  auto local = catalogue->ListVaultKeys(ctx);
  if (!local.ok()) return local.error();
  wipeRecords wipeLocal{*local};

  // Every check before the first write: a refused ring changes nothing.
  std::map<std::string, VaultKeyRecord> byID;
  std::string localMain;
  for (VaultKeyRecord& r : *local) {
    // The replace below would delete a pending key, and with it every file
    // already re-keyed under it.
    if (r.Role == catalogue::kVaultRolePending) return ErrPendingRekey;
    // Retired keys stay out of the map, so the whole-ring write below drops them. If the sender
    // still has such a key, it comes back as a legacy key.
    if (!usable(r)) continue;
    if (r.Role == catalogue::kVaultRoleVault) localMain = r.ID;
    // The id is copied first because the record that holds it is moved in the same call.
    std::string id = r.ID;
    byID.emplace(std::move(id), std::move(r));
  }
  // Without a Main key of its own, the library would have nothing to keep when adopt is false.
  if (localMain.empty()) return catalogue::ErrInvalidRecord;

  const std::int64_t now = clock->NowUnixMilli();
  std::string senderMain;
  for (const TransportedKey& k : ring.Keys) {
    if (k.Key.size() != cryptofile::kKeySize || k.ID.size() != 32 ||
        (k.Role != catalogue::kVaultRoleVault && k.Role != catalogue::kVaultRoleLegacy)) {
      return servermode::ErrInvalidRequest;
    }
    if (k.Role == catalogue::kVaultRoleVault) {
      // The same Main id may appear twice, but two different ones are refused, since adopt could
      // not tell which to take.
      if (senderMain.empty()) {
        senderMain = k.ID;
      } else if (senderMain != k.ID) {
        return servermode::ErrInvalidRequest;
      }
    }
    cryptofile::Key key = cryptofile::Key::CopyOf(k.Key.view());
    auto idBytes = base::HexDecode(k.ID);
    const cryptofile::KeyID derived = cryptofile::DeriveKeyID(key);
    // The id must follow from the key itself, so a sender cannot file a key under the id of
    // another.
    if (!idBytes.ok() || !crypto::ConstantTimeEqual(*idBytes, derived)) return servermode::ErrInvalidRequest;
    if (auto it = byID.find(k.ID); it != byID.end()) {
      // A known key keeps its local record, with its origin and times. A key repeated within the
      // received ring also ends up here.
      if (!it->second.Private.Key.Equal(key)) return servermode::ErrInvalidRequest;
      continue;
    }
    VaultKeyRecord added;
    added.ID = k.ID;
    // Legacy for now, whatever role the sender gave it; the final roles are set once the Main key
    // has been chosen.
    added.Role = std::string(catalogue::kVaultRoleLegacy);
    added.CreatedUnixMS = k.CreatedUnixMs;
    added.Private.Version = 1;
    added.Private.Key = std::move(key);
    added.Private.OriginDeviceID = k.OriginDeviceID;
    added.Private.OriginName = k.OriginName;
    // The time of import is this library's own clock, not the import time the sender recorded.
    added.Private.ImportedUnixMS = now;
    byID.emplace(k.ID, std::move(added));
  }
  if (senderMain.empty()) return servermode::ErrInvalidRequest;
  // The limit applies to the joined ring. With a limit of 32, two rings of 20 keys that share 5
  // make 35 and are refused, although each fits alone.
  if (byID.size() > catalogue::kMaxVaultKeys) return ErrMergedRingTooLarge;

  const std::string& main = adopt ? senderMain : localMain;
  std::vector<VaultKeyRecord> merged;
  merged.reserve(byID.size());
  for (auto& [id, r] : byID) {
    // Roles are set afresh for all keys from the one chosen id, so exactly one record ends up as
    // Main.
    r.Role = std::string(id == main ? catalogue::kVaultRoleVault : catalogue::kVaultRoleLegacy);
    merged.push_back(std::move(r));
  }
  wipeRecords wipeMerged{merged};
  catalogue::SortVaultKeys(merged);
  if (vaultMergeStep) vaultMergeStep("before_replace");
  // The first write. An error after this line leaves the merged keys stored, which is why the
  // checks on the keys come before it.
  ZV_TRY(catalogue->ReplaceVaultKeys(ctx, merged));
  if (vaultMergeStep) vaultMergeStep("keys_replaced");

  {
    // Only the catalogue has changed so far; this brings the loaded ring in line with it.
    cryptofile::Key current = mediaKey.Clone();
    ZV_TRY(loadVaultKeyRing(ctx, current));
  }
  if (vaultMergeStep) vaultMergeStep("ring_reloaded");

  auto devices = catalogue->ListVaultDevices(ctx);
  if (!devices.ok()) return devices.error();
  std::map<std::string, VaultDeviceRecord> deviceByID;
  for (VaultDeviceRecord& d : *devices) {
    std::string id = d.ID;
    deviceByID.emplace(std::move(id), std::move(d));
  }
  for (const TransportedDevice& t : ring.Devices) {
    // A device that fails the check is skipped and does not fail the merge, because the keys are
    // already committed.
    if (!acceptableDevice(t)) continue;
    auto it = deviceByID.find(t.ID);
    // An unknown device is taken over whole, including a removal time, so one that the sender
    // removed arrives here as removed.
    if (it == deviceByID.end()) {
      VaultDeviceRecord d;
      d.ID = t.ID;
      d.Private.Version = 1;
      d.Private.FriendlyName = t.FriendlyName;
      d.Private.SPKIFingerprint = t.SPKIFingerprint;
      d.Private.EnrolledUnixMS = t.EnrolledUnixMs;
      d.Private.LastSeenUnixMS = t.LastSeenUnixMs;
      d.Private.RemovedUnixMS = t.RemovedUnixMs;
      deviceByID.emplace(t.ID, std::move(d));
      continue;
    }
    catalogue::VaultDevicePrivate& p = it->second.Private;
    if (p.RemovedUnixMS != 0) continue;  // a removal here stands
    // Zero means no enrolment time is known, so it never counts as the earlier one. With 500 here
    // and 300 received, 300 is kept; last-seen goes the other way, so 800 and 900 give 900. Name,
    // fingerprint and removal time of a known device stay as they are here.
    if (t.EnrolledUnixMs > 0 && (p.EnrolledUnixMS == 0 || t.EnrolledUnixMs < p.EnrolledUnixMS)) {
      p.EnrolledUnixMS = t.EnrolledUnixMs;
    }
    if (t.LastSeenUnixMs > p.LastSeenUnixMS) p.LastSeenUnixMS = t.LastSeenUnixMs;
  }
  // All records are written, not just the changed ones, since each state is worked out again
  // against the local id.
  for (auto& [id, d] : deviceByID) {
    d.State = deviceState(d, localDeviceID);
    ZV_TRY(catalogue->PutVaultDevice(ctx, d));
  }
  return currentTransportedRingUnlocked(ctx, localDeviceID);
}

// Hidden and restored assets are not counted. Keys leave out only the retired ones, so a pending
// key counts here although it is not transported.
base::Result<VaultLocalCounts> Service::vaultLocalCounts(const base::Context& ctx) {
  base::MutexLock held(mu);
  if (!catalogue || !catalogueOpen.load()) return ErrProfileLocked;
  auto assets = catalogue->ListAssets(ctx);
  if (!assets.ok()) return assets.error();
  auto keys = catalogue->ListVaultKeys(ctx);
  if (!keys.ok()) return keys.error();
  wipeRecords wipe{*keys};
  VaultLocalCounts counts;
  for (const catalogue::Asset& a : *assets) {
    if (a.State != catalogue::kAssetHidden && a.State != catalogue::kAssetRestored) ++counts.Assets;
  }
  for (const VaultKeyRecord& k : *keys) {
    if (k.Role != catalogue::kVaultRoleRetired) ++counts.Keys;
  }
  return counts;
}

base::Status Service::ensureLocalVaultDevice(const base::Context& ctx) {
  // In the unlock, before the catalogue counts as open (a Family unlock
  // too): the catalogue is read directly, with no scope check. The unlock
  // already holds the Controller's state unlocked under mu.
  auto identity = vaultIdentitySource ? vaultIdentitySource() : remote->VaultIdentity();
  if (!identity.ok()) return identity.error();
  auto devices = catalogue->ListVaultDevices(ctx);
  if (!devices.ok()) return devices.error();
  const std::int64_t now = clock->NowUnixMilli();
  // The record already exists from an earlier unlock. Name, fingerprint and last-seen time are
  // refreshed, while the enrolment time is kept.
  for (VaultDeviceRecord& d : *devices) {
    if (d.ID != identity->DeviceID) continue;
    d.State = "this_device";
    d.Private.FriendlyName = identity->FriendlyName;
    d.Private.SPKIFingerprint = identity->SPKIFingerprint;
    d.Private.LastSeenUnixMS = now;
    return catalogue->PutVaultDevice(ctx, std::move(d));
  }
  // First unlock with this identity: enrolment and last-seen both start at the current time.
  VaultDeviceRecord d;
  d.ID = identity->DeviceID;
  d.State = "this_device";
  d.Private.Version = 1;
  d.Private.FriendlyName = identity->FriendlyName;
  d.Private.SPKIFingerprint = identity->SPKIFingerprint;
  d.Private.EnrolledUnixMS = now;
  d.Private.LastSeenUnixMS = now;
  return catalogue->PutVaultDevice(ctx, std::move(d));
}

base::Result<std::vector<VaultDeviceView>> Service::ListVaultDevices(const base::Context& ctx) {
  base::MutexLock held(mu);
  // Which libraries share the vault is key management.
  ZV_TRY(requireFullLibraryLocked());
  auto records = catalogue->ListVaultDevices(ctx);
  if (!records.ok()) return records.error();
  std::vector<VaultDeviceView> out;
  out.reserve(records->size());
  for (const VaultDeviceRecord& r : *records) {
    // The state is passed on as stored, so it is only as fresh as the last merge, unlock or
    // removal that wrote the record.
    out.push_back(VaultDeviceView{r.ID, r.Private.FriendlyName, r.Private.SPKIFingerprint, r.Private.EnrolledUnixMS,
                                  r.Private.LastSeenUnixMS, r.State});
  }
  return out;
}

// Marks the record instead of deleting it, so a later merge finds the removal time and does not
// bring the device back. No key changes here; a removed device still holds the keys it received
// until a re-key replaces the Main key.
base::Status Service::RemoveVaultDevice(const base::Context& ctx, std::string_view deviceID) {
  // The Controller's lock comes before mu.
  auto localID = remote->LocalDeviceID();
  base::MutexLock held(mu);
  ZV_TRY(requireFullLibraryLocked());
  // This library cannot remove itself. If its own id cannot be read, the call is refused too,
  // because the two could not be told apart.
  if (!localID.ok() || *localID == deviceID) return catalogue::ErrInvalidRecord;
  auto records = catalogue->ListVaultDevices(ctx);
  if (!records.ok()) return records.error();
  for (VaultDeviceRecord& d : *records) {
    if (d.ID != deviceID) continue;
    d.State = "removed";
    // Removing a device a second time succeeds and moves the removal time forward.
    d.Private.RemovedUnixMS = clock->NowUnixMilli();
    return catalogue->PutVaultDevice(ctx, std::move(d));
  }
  return catalogue::ErrNotFound;
}

}  // namespace zelvane::library
