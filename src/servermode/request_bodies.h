// The JSON bodies of the sign-in, reconnect, logout, pairing and
// PIN-recovery requests, each read strictly (unknown keys refused) with the
// secrets decoded straight into wiped buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/secret.h"
#include "servermode/decode_capabilities.h"
#include "servermode/strict_json.h"

namespace zelvane::servermode {

struct loginRequest {
  base::SecretBuffer Password;
  std::string DeviceID, DeviceName, ClientType;
  bool Remember = false;
  std::int64_t SchemaVersion = 0;
  std::optional<DecodeCapabilities> Capabilities;
};
bool readLoginRequest(StrictReader& j, loginRequest& out);

struct reconnectRequest {
  std::string DeviceID, DeviceName, ClientType;
  base::SecretBuffer TrustCredential;
  std::optional<DecodeCapabilities> Capabilities;
};
bool readReconnectRequest(StrictReader& j, reconnectRequest& out);

// Logout's body: an empty object, null refused.
bool readEmptyObject(StrictReader& j);

struct pairingStartRequest {
  std::string DeviceID, DeviceName, ClientType;
  std::optional<DecodeCapabilities> Capabilities;
};
bool readPairingStartRequest(StrictReader& j, pairingStartRequest& out);

struct pairingPollRequest {
  std::string PairingID, DeviceID;
};
bool readPairingPollRequest(StrictReader& j, pairingPollRequest& out);

struct pinRecoveryRequest {
  std::string Action, ID, Key, Anchor, Operation, Proof;
  base::SecretBuffer Credential;
};
bool readPinRecoveryRequest(StrictReader& j, pinRecoveryRequest& out);

}  // namespace zelvane::servermode
