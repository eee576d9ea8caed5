/*
 * Supplies the default Status, its JSON encoding, and the record of a stopped LAN server that it
 * embeds. The idle record is assembled key by key, dumped to compact text once, and copied out to
 * each caller.
 */
#include "hostservice/types.h"

#include "base/gojson.h"
#include "hostservice/json_forms.h"

namespace zelvane::hostservice {

namespace {
HostServerStatus buildIdle() {
  json_forms::ojson j = json_forms::ojson::object();
  // Lists are set to an explicit empty array, because an unset value would be written as null.
  const auto empty = json_forms::ojson::array();
  j["state"] = "Off";
  j["reachability"] = "Not yet verified";
  j["reachabilityUnixMs"] = 0;
  j["friendlyName"] = "";
  j["serverId"] = "";
  j["addresses"] = empty;
  j["port"] = 0;
  j["serverIdentityFingerprint"] = "";
  j["currentCertificateFingerprint"] = "";
  j["lastError"] = "";
  j["discoveryMethods"] = empty;
  j["discoveryWarnings"] = empty;
  j["selectedInterfaces"] = empty;
  j["connectedDevices"] = empty;
  j["trustedDevices"] = empty;
  j["pendingPairings"] = empty;
  json_forms::ojson casting = json_forms::ojson::object();
  casting["enabled"] = false;
  casting["consentGranted"] = false;
  casting["sendRealTitle"] = false;
  j["casting"] = casting;
  j["activeCastSessions"] = empty;
  j["sessions"] = empty;
  j["providers"] = empty;
  // Only JSON is filled: the struct's own defaults (State "Off", Port 0, no Addresses) already
  // agree with the text above, so change both together.
  HostServerStatus s;
  s.JSON = j.dump();
  return s;
}
}  // namespace

// Every Status starts from it: built once.
HostServerStatus idleHostServerStatus() {
  static const HostServerStatus idle = buildIdle();
  return idle;
}

Status defaultStatus() { return Status{}; }

base::Result<std::string> encodeStatus(const Status& s) { return base::EncodeGoJSON(json_forms::status(s)); }

}  // namespace zelvane::hostservice
