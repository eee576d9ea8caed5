/*
 * Turns the status records into JSON through to_json overloads, which nlohmann::json finds by
 * argument type, also for the elements of a list. The objects are ordered, so the order of the
 * assignments is the order of the keys in the output. Optional members are left out when empty or
 * zero, while lists are written in any case, as an array or as null.
 */
#include "servermode/status.h"

namespace zelvane::servermode {

namespace {

// Keeps two cases apart: with the flag set the result is null, without it a list with no items
// becomes [].
template <class T>
nlohmann::ordered_json listOf(const std::vector<T>& items, bool empty) {
  if (empty) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LANInterfaceView& v) {
  j = nlohmann::ordered_json::object();
  j["index"] = v.Index;
  j["name"] = v.Name;
  j["kind"] = v.Kind;
}

// The id, the name and both flags are written whatever they hold; the other members appear only
// when set, so a time of 0 means not known and yields no key.
void to_json(nlohmann::ordered_json& j, const DeviceView& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  if (!v.ClientType.empty()) j["clientType"] = v.ClientType;
  j["connected"] = v.Connected;
  j["trusted"] = v.Trusted;
  if (!v.TransientIP.empty()) j["transientIp"] = v.TransientIP;
  if (v.ApprovedUnixMS != 0) j["approvedUnixMs"] = v.ApprovedUnixMS;
  if (v.LastSeenUnixMS != 0) j["lastSeenUnixMs"] = v.LastSeenUnixMS;
  if (!v.SessionID.empty()) j["sessionId"] = v.SessionID;
  if (!v.Connection.empty()) j["connection"] = v.Connection;
}

void to_json(nlohmann::ordered_json& j, const SessionView& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["deviceId"] = v.DeviceID;
  j["deviceName"] = v.DeviceName;
  j["clientType"] = v.ClientType;
  j["connection"] = v.Connection;
  if (!v.TransientIP.empty()) j["transientIp"] = v.TransientIP;
  j["createdUnixMs"] = v.CreatedUnixMS;
  j["lastSeenUnixMs"] = v.LastSeenUnixMS;
}

void to_json(nlohmann::ordered_json& j, const CastSettingsView& v) {
  j = nlohmann::ordered_json::object();
  j["enabled"] = v.Enabled;
  j["consentGranted"] = v.ConsentGranted;
  j["sendRealTitle"] = v.SendRealTitle;
  if (!v.LastReceiver.empty()) j["lastReceiver"] = v.LastReceiver;
}

// The Empty flag affects the lists only. Scalars follow their own tests, and state, reachability
// and casting are written even when blank.
void to_json(nlohmann::ordered_json& j, const Status& s) {
  j = nlohmann::ordered_json::object();
  j["state"] = s.State;
  j["reachability"] = s.Reachability;
  if (s.ReachabilityUnixMS != 0) j["reachabilityUnixMs"] = s.ReachabilityUnixMS;
  if (!s.FriendlyName.empty()) j["friendlyName"] = s.FriendlyName;
  if (!s.ServerID.empty()) j["serverId"] = s.ServerID;
  j["addresses"] = listOf(s.Addresses, s.Empty);
  if (s.Port != 0) j["port"] = s.Port;
  if (!s.ServerFingerprint.empty()) j["serverIdentityFingerprint"] = s.ServerFingerprint;
  if (!s.CertificateFingerprint.empty()) j["currentCertificateFingerprint"] = s.CertificateFingerprint;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  j["discoveryMethods"] = listOf(s.DiscoveryMethods, s.Empty);
  j["discoveryWarnings"] = listOf(s.DiscoveryWarnings, s.Empty);
  j["selectedInterfaces"] = listOf(s.SelectedInterfaces, s.Empty);
  j["connectedDevices"] = listOf(s.ConnectedDevices, s.Empty);
  j["trustedDevices"] = listOf(s.TrustedDevices, s.Empty);
  j["pendingPairings"] = listOf(s.PendingPairings, s.Empty);
  j["casting"] = s.Casting;
  j["activeCastSessions"] = listOf(s.ActiveCastSessions, s.Empty);
  j["sessions"] = listOf(s.Sessions, s.Empty);
  // Does not look at Empty: a missing optional gives null, a present but empty vector gives [].
  if (s.Providers) j["providers"] = listOf(*s.Providers, false);
  else j["providers"] = nullptr;
}

// Providers is unset by default, so with the flag every list in the output is null.
Status EmptyStatus() {
  Status s;
  s.Empty = true;
  return s;
}

}  // namespace zelvane::servermode
