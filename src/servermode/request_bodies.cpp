/*
 * Each reader hands StrictReader::Object a callback that gets a key, matches it exactly and reads
 * the value into the field of that name. Returning false, for a key not listed or a value that
 * fails to read, refuses the body. No reader checks that a key was present, so a field whose key
 * is absent keeps what the caller passed in.
 */
#include "servermode/request_bodies.h"

namespace zelvane::servermode {

bool readLoginRequest(StrictReader& j, loginRequest& req) {
  return j.Object([&](std::string_view key) {
    if (key == "password") return j.SecretString(req.Password);
    if (key == "deviceId") return j.String(req.DeviceID);
    if (key == "deviceName") return j.String(req.DeviceName);
    if (key == "clientType") return j.String(req.ClientType);
    if (key == "remember") return j.Bool(req.Remember);
    if (key == "schemaVersion") return j.Int64(req.SchemaVersion);
    // With the key absent this optional stays empty, so a missing report can be told from one that
    // was sent.
    if (key == "decodeCapabilities") return readDecodeCapabilities(j, req.Capabilities);
    return false;
  });
}

bool readReconnectRequest(StrictReader& j, reconnectRequest& req) {
  return j.Object([&](std::string_view key) {
    if (key == "deviceId") return j.String(req.DeviceID);
    if (key == "deviceName") return j.String(req.DeviceName);
    if (key == "clientType") return j.String(req.ClientType);
    if (key == "trustCredential") return j.SecretString(req.TrustCredential);
    if (key == "decodeCapabilities") return readDecodeCapabilities(j, req.Capabilities);
    return false;
  });
}

bool readEmptyObject(StrictReader& j) {
  // Null is turned away before Object sees it, and the callback then refuses any key, so {} is
  // what remains.
  if (j.Null()) return false;
  return j.Object([](std::string_view) { return false; });
}

bool readPairingStartRequest(StrictReader& j, pairingStartRequest& req) {
  return j.Object([&](std::string_view key) {
    if (key == "deviceId") return j.String(req.DeviceID);
    if (key == "deviceName") return j.String(req.DeviceName);
    if (key == "clientType") return j.String(req.ClientType);
    if (key == "decodeCapabilities") return readDecodeCapabilities(j, req.Capabilities);
    return false;
  });
}

bool readPairingPollRequest(StrictReader& j, pairingPollRequest& req) {
  return j.Object([&](std::string_view key) {
    if (key == "pairingId") return j.String(req.PairingID);
    if (key == "deviceId") return j.String(req.DeviceID);
    return false;
  });
}

bool readPinRecoveryRequest(StrictReader& j, pinRecoveryRequest& req) {
  // All seven keys are accepted whatever the action is; nothing here ties a field to an action.
  return j.Object([&](std::string_view key) {
    if (key == "action") return j.String(req.Action);
    if (key == "id") return j.String(req.ID);
    if (key == "credential") return j.SecretString(req.Credential);
    if (key == "key") return j.String(req.Key);
    if (key == "anchor") return j.String(req.Anchor);
    if (key == "operation") return j.String(req.Operation);
    if (key == "proof") return j.String(req.Proof);
    return false;
  });
}

}  // namespace zelvane::servermode
