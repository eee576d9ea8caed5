/*
 * Holds pairing requests in memory and moves each from pending to approved or denied, then out of
 * the store. Create checks the input and adds a pending request, setStatus records the user's
 * decision, and Claim answers the headset's polls and removes a decided request as it delivers it.
 * These and Snapshot first call pruneLocked under mu, so expiry needs no timer and they never act
 * on a request that has run out. Time limits use the steady clock; wall times are only reported.
 */
#include "servermode/pairing.h"

#include <algorithm>

#include "base/random.h"
#include "servermode/api.h"
#include "servermode/errors.h"
#include "servermode/friendly_name.h"
#include "servermode/identifiers.h"
#include "servermode/secret_index.h"

namespace zelvane::servermode {

namespace {

// Drops what is below a millisecond: 1.9999 s after the epoch gives 1999.
std::int64_t unixMilli(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

base::Result<std::string> randomPairingCode(base::Reader* random) {
  std::string code;
  while (code.size() < 6) {
    std::uint8_t b = 0;
    if (auto st = base::ReadRandom(random, base::MutableByteView(&b, 1)); !st.ok()) return st.error();
    // 250 is the largest multiple of ten a byte can reach, so each digit comes from exactly 25
    // byte values. Keeping 250 to 255 would make 0 to 5 likelier than 6 to 9. A byte of 137 gives
    // '7'; 253 is skipped.
    if (b >= 250) continue;
    code.push_back(static_cast<char>('0' + b % 10));
  }
  return code;
}

PairingStore::PairingStore(const base::Clock* clock, base::Reader* random)
    : now_(clock != nullptr ? clock : &base::SystemClock()), random_(random) {}

void PairingStore::pruneLocked(base::SteadyTime now) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    // The end is exclusive: at exactly 300 s the request is gone.
    if (!(it->second.ExpiresSteady > now)) {
      // Stamped with the time of this prune, not of the expiry. A request from second 0 first
      // noticed at second 700 is remembered until second 1000.
      expired_[it->first] = now;
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = expired_.begin(); it != expired_.end();) {
    if (now - it->second >= kLifetime) {
      it = expired_.erase(it);
    } else {
      ++it;
    }
  }
}

// The index only finds the entry; the full id is then compared as well. The iterator is good only
// while mu is held.
std::unordered_map<std::string, PairingRequest>::iterator PairingStore::findLocked(std::string_view id) {
  auto it = requests_.find(secretIndex(id));
  if (it == requests_.end() || !secretEqual(it->second.ID, id)) return requests_.end();
  return it;
}

base::Result<PairingRequest> PairingStore::Create(const std::string& deviceID, const std::string& deviceName,
                                                  const std::string& clientType, const std::string& remoteIP,
                                                  std::shared_ptr<const DecodeCapabilities> capabilities,
                                                  std::uint64_t epoch) {
  std::optional<DecodeCapabilities> report;
  if (capabilities) report = *capabilities;
  // A name that cleaning would change is refused, not corrected, so the stored name is exactly
  // what the headset sent.
  if (!validDeviceID(deviceID) || CleanFriendlyName(deviceName) != deviceName || clientType != "headset" ||
      !validDecodeCapabilities(report) || epoch == 0) {
    return ErrInvalidRequest;
  }
  // Id and code are drawn before mu is taken, so a slow random source holds up no other call. A
  // repeated start discards both.
  auto id = randomToken(random_);
  if (!id.ok()) return id.error();
  auto code = randomPairingCode(random_);
  if (!code.ok()) return code.error();
  PairingRequest req;
  req.ID = std::move(*id);
  req.Code = std::move(*code);
  req.DeviceID = deviceID;
  req.DeviceName = deviceName;
  req.ClientType = clientType;
  req.Capabilities = std::move(capabilities);
  req.RemoteIP = remoteIP;
  req.Epoch = epoch;
  req.Created = now_->WallNow();
  req.Expires = req.Created + kLifetime;
  req.CreatedSteady = now_->SteadyNow();
  req.ExpiresSteady = req.CreatedSteady + kLifetime;
  req.Status = "pending";

  base::MutexLock lock(mu);
  pruneLocked(now_->SteadyNow());
  // A headset repeating its start gets its pending request back, also when
  // the store is full: its code is on its screen already.
  for (const auto& [_, r] : requests_) {
    // The stored request returns with its first id, code and expiry; the name and capabilities
    // sent this time are ignored.
    if (r.DeviceID == deviceID && r.RemoteIP == remoteIP && r.Epoch == epoch && r.Status == "pending") return r;
  }
  // Approved or denied requests still waiting for their claim count here too.
  if (requests_.size() >= kMaxRequests) return ErrRefused;
  const std::string key = secretIndex(req.ID);
  int fromAddress = 0;
  for (const auto& [k, r] : requests_) {
    // Codes must differ across all epochs held, while the address count below covers this epoch
    // only. A collision is returned, not retried.
    if (secretEqual(r.Code, req.Code) || k == key) return ErrPairingCollision;
    if (r.RemoteIP == remoteIP && r.Epoch == epoch) ++fromAddress;
  }
  // Claim looks in expired_ first, so a new request under a remembered key would be reported as
  // expired.
  if (expired_.count(key) != 0) return ErrPairingCollision;
  if (fromAddress >= kMaxPerAddress) return ErrRefused;
  requests_.emplace(key, req);
  return req;
}

base::Status PairingStore::setStatus(std::string_view id, std::uint64_t epoch, const std::string& status) {
  base::MutexLock lock(mu);
  pruneLocked(now_->SteadyNow());
  auto it = findLocked(id);
  // Only a pending request can be decided, so the first decision stands and a later one gets
  // ErrRefused, as does an unknown id or another epoch.
  if (it == requests_.end() || it->second.Epoch != epoch || it->second.Status != "pending") return ErrRefused;
  it->second.Status = status;
  return base::Ok();
}

base::Result<PairingRequest> PairingStore::Claim(std::string_view id, std::string_view deviceID,
                                                 std::uint64_t epoch) {
  base::MutexLock lock(mu);
  pruneLocked(now_->SteadyNow());
  if (auto e = expired_.find(secretIndex(id)); e != expired_.end()) {
    // Expiry is told once; the next poll with this id gets ErrPairingConsumed.
    expired_.erase(e);
    return ErrPairingExpired;
  }
  auto it = findLocked(id);
  // A wrong device or epoch gets the same answer as an unknown id, and the request stays for its
  // owner.
  if (it == requests_.end() || it->second.DeviceID != deviceID || it->second.Epoch != epoch) {
    return ErrPairingConsumed;
  }
  // Copied because the move below takes Status along with the rest.
  const std::string status = it->second.Status;
  if (status == "pending") return ErrPairingPending;
  PairingRequest out = std::move(it->second);
  requests_.erase(it);
  if (status == "approved") return out;
  if (status == "denied") return ErrPairingDenied;
  return ErrPairingConsumed;
}

std::vector<nlohmann::ordered_json> PairingStore::Snapshot(std::uint64_t epoch) {
  // Pointers into requests_ stay valid because mu is held to the end and nothing is inserted or
  // erased after the prune.
  std::vector<const PairingRequest*> of;
  std::vector<nlohmann::ordered_json> out;
  base::MutexLock lock(mu);
  pruneLocked(now_->SteadyNow());
  for (const auto& [_, r] : requests_) {
    if (r.Epoch == epoch) of.push_back(&r);
  }
  std::sort(of.begin(), of.end(), [](const PairingRequest* a, const PairingRequest* b) {
    return a->CreatedSteady < b->CreatedSteady;
  });
  for (const PairingRequest* r : of) {
    nlohmann::ordered_json j;
    j["id"] = r->ID;
    j["code"] = r->Code;
    j["deviceId"] = r->DeviceID;
    j["deviceName"] = r->DeviceName;
    j["clientType"] = r->ClientType;
    j["status"] = r->Status;
    if (!r->RemoteIP.empty()) j["remoteIp"] = r->RemoteIP;
    j["createdUnixMs"] = unixMilli(r->Created);
    j["expiresUnixMs"] = unixMilli(r->Expires);
    out.push_back(std::move(j));
  }
  return out;
}

void PairingStore::StopAll() {
  base::MutexLock lock(mu);
  // With expired_ cleared too, later polls for these ids get ErrPairingConsumed, not
  // ErrPairingExpired.
  requests_.clear();
  expired_.clear();
}

}  // namespace zelvane::servermode
