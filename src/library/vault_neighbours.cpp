// What the re-key needs of subsystems that are not here yet, in the narrow
// form it uses: the vault device list (the Shared Vault, over the
// catalogue's device records) and this library's vault identity (the LAN
// server's).
#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "library/service.h"
#include "library/vault_rekey.h"
#include "servermode/controller.h"
#include "servermode/errors.h"

namespace zelvane::library {

void to_json(nlohmann::ordered_json& j, const VaultDeviceView& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["friendlyName"] = v.FriendlyName;
  j["spkiFingerprint"] = v.SPKIFingerprint;
  j["enrolledUnixMs"] = v.EnrolledUnixMS;
  j["lastSeenUnixMs"] = v.LastSeenUnixMS;
  j["state"] = v.State;
}

base::Result<std::vector<VaultDeviceView>> Service::ListVaultDevices(const base::Context& ctx) {
  base::MutexLock held(mu);
  // Which libraries share the vault is key management.
  ZV_TRY(requireFullLibraryLocked());
  auto records = catalogue->ListVaultDevices(ctx);
  if (!records.ok()) return records.error();
  std::vector<VaultDeviceView> out;
  out.reserve(records->size());
  for (const catalogue::VaultDeviceRecord& r : *records) {
    out.push_back(VaultDeviceView{r.ID, r.Private.FriendlyName, r.Private.SPKIFingerprint, r.Private.EnrolledUnixMS,
                                  r.Private.LastSeenUnixMS, r.State});
  }
  return out;
}

base::Result<servermode::PublicVaultIdentity> Service::vaultIdentityLocked() {
  if (vaultIdentitySource) return vaultIdentitySource();
  return remote->VaultIdentity();
}

}  // namespace zelvane::library
