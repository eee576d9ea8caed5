// What the re-key needs of its neighbours: the device view's JSON form and
// this library's vault identity (the LAN server's).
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

base::Result<servermode::PublicVaultIdentity> Service::vaultIdentity() {
  if (vaultIdentitySource) return vaultIdentitySource();
  return remote->VaultIdentity();
}

}  // namespace zelvane::library
