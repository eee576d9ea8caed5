// The transported key ring: a library's usable vault keys and its device
// records as one JSON document that leaves the process only inside a
// sealed package. Written and read over wiped buffers; the key bytes never
// pass through a DOM or an ordinary string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "servermode/strict_json.h"

namespace zelvane::vaultprotocol {

struct TransportedKey {
  std::string ID;
  std::string Role;
  base::SecretBuffer Key;
  std::string OriginDeviceID;  // left out when empty
  std::string OriginName;      // left out when empty
  std::int64_t CreatedUnixMs = 0;
  std::int64_t ImportedUnixMs = 0;  // left out when zero
};

struct TransportedDevice {
  std::string ID;
  std::string FriendlyName;
  std::string SPKIFingerprint;
  std::int64_t EnrolledUnixMs = 0;
  std::int64_t LastSeenUnixMs = 0;
  std::int64_t RemovedUnixMs = 0;  // left out when zero
  bool operator==(const TransportedDevice&) const = default;
};

struct TransportedRing {
  std::uint16_t Version = 0;
  std::string SenderID;
  std::vector<TransportedKey> Keys;
  std::vector<TransportedDevice> Devices;
};

// Zeroes every key's bytes.
void clearTransportedRing(TransportedRing& ring);

// {"version","senderId","keys":[...],"devices":[...]} into a wiped text.
void encodeTransportedRing(servermode::SecretText& out, const TransportedRing& ring);

// Exactly one ring value, unknown keys refused; anything else
// servermode::ErrInvalidRequest, with every decoded key zeroed. Nothing
// else is checked here: the merge checks version, keys and devices.
base::Result<TransportedRing> decodeTransportedRing(base::ByteView json);

}  // namespace zelvane::vaultprotocol
