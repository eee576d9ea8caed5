// Device-code pairing: a headset asks for a pairing and shows its six-digit
// code, the desktop user approves or rejects it, the headset's poll then
// turns into a sign-in. Requests live in memory only, for 300 seconds on the
// steady clock; an id that ran out is remembered for 300 seconds more, so
// its poll is told it expired.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "servermode/decode_capabilities.h"

namespace zelvane::servermode {

inline const base::Error ErrPairingCollision = base::NewError("server mode: pairing collision");
inline const base::Error ErrPairingExpired = base::NewError("server mode: pairing expired");
inline const base::Error ErrPairingConsumed = base::NewError("server mode: pairing consumed");
inline const base::Error ErrPairingDenied = base::NewError("server mode: pairing denied");
inline const base::Error ErrPairingPending = base::NewError("server mode: pairing pending");

struct PairingRequest {
  std::string ID;
  std::string Code;
  std::string DeviceID;
  std::string DeviceName;
  std::string ClientType;
  std::shared_ptr<const DecodeCapabilities> Capabilities;
  std::string RemoteIP;
  std::uint64_t Epoch = 0;
  base::WallTime Created;
  base::WallTime Expires;
  base::SteadyTime CreatedSteady;
  base::SteadyTime ExpiresSteady;
  std::string Status;  // "pending", "approved", "denied"
};

// Six decimal digits, one byte each, bytes of 250 and more drawn again.
base::Result<std::string> randomPairingCode(base::Reader* random);

class PairingStore {
public:
  static constexpr auto kLifetime = std::chrono::seconds(300);
  static constexpr std::size_t kMaxRequests = 16;
  static constexpr int kMaxPerAddress = 4;

  explicit PairingStore(const base::Clock* clock = nullptr, base::Reader* random = nullptr);

  base::Result<PairingRequest> Create(const std::string& deviceID, const std::string& deviceName,
                                      const std::string& clientType, const std::string& remoteIP,
                                      std::shared_ptr<const DecodeCapabilities> capabilities, std::uint64_t epoch)
      EXCLUDES(mu);
  base::Status Approve(std::string_view id, std::uint64_t epoch) { return setStatus(id, epoch, "approved"); }
  base::Status Reject(std::string_view id, std::uint64_t epoch) { return setStatus(id, epoch, "denied"); }
  base::Status setStatus(std::string_view id, std::uint64_t epoch, const std::string& status) EXCLUDES(mu);
  base::Result<PairingRequest> Claim(std::string_view id, std::string_view deviceID, std::uint64_t epoch)
      EXCLUDES(mu);
  // The status list of the epoch, oldest first.
  std::vector<nlohmann::ordered_json> Snapshot(std::uint64_t epoch) EXCLUDES(mu);
  void StopAll() EXCLUDES(mu);

private:
  void pruneLocked(base::SteadyTime now) REQUIRES(mu);
  std::unordered_map<std::string, PairingRequest>::iterator findLocked(std::string_view id) REQUIRES(mu);

  const base::Clock* now_;
  base::Reader* random_;
  base::Mutex mu;
  // Keyed by the secret index of the id.
  std::unordered_map<std::string, PairingRequest> requests_ GUARDED_BY(mu);
  std::unordered_map<std::string, base::SteadyTime> expired_ GUARDED_BY(mu);
};

}  // namespace zelvane::servermode
