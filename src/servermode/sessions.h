// Access sessions: what a client holds once it has proved itself (by the
// library password, a trust credential, a device code or PIN recovery).
// Kept in memory only; the store issues them, finds them by bearer token,
// expires them (idle 15 minutes, absolute 12 hours, both on the steady
// clock), lists and ends them. The PIN-recovery records live under the same
// lock, since ending a session ends a recovery begun from it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "servermode/decode_capabilities.h"
#include "servermode/host.h"
#include "servermode/state.h"

namespace zelvane::servermode {

// How the peer reached the server.
using ConnectionSource = std::string;  // "LOCAL", "LAN", "APPROVED_PROVIDER", "UNKNOWN"

inline const base::Error ErrAccessTokenCollision = base::NewError("server mode: access token collision");

// The PIN-recovery refusals: plain errors whose text is the answer's code.
inline const base::Error ErrPinRateLimited = base::NewError("pin_rate_limited");
inline const base::Error ErrPinRejected = base::NewError("pin_rejected");
inline const base::Error ErrPinAttemptLimit = base::NewError("pin_attempt_limit");
inline const base::Error ErrPinRecoveryRevoked = base::NewError("pin_recovery_revoked");
inline const base::Error ErrPinRecoveryExpired = base::NewError("pin_recovery_expired");

// The fixed 7 bytes at the front of every recovery proof's message. Every
// client's proofs depend on it, so it never changes.
inline constexpr char kPinProofTag[] = "zlvpin1";
static_assert(sizeof(kPinProofTag) == 8, "the tag is 7 bytes");

// The proof a client sends to recover: HMAC-SHA-256 under its enrolled
// key over the tag, the record id, "|", the operation, "|" and the
// challenge.
std::array<std::uint8_t, 32> pinProof(base::ByteView key, std::string_view id, std::string_view operation,
                                      std::string_view challenge);

struct AccessSession {
  std::string ID;
  SecretBytes Token;
  SecretBytes CSRFToken;
  std::string DeviceID;
  std::string DeviceName;
  std::string ClientType;
  // Read-only once validated, so copies share it.
  std::shared_ptr<const DecodeCapabilities> Capabilities;
  bool Browser = false;
  std::uint64_t Epoch = 0;
  LibraryScope Scope;
  std::string RemoteIP;
  ConnectionSource Source;
  bool FullAuthentication = false;
  // Wall readings for what is shown and stored; steady readings for the
  // limits, so a change of the wall clock moves no limit.
  base::WallTime Created;
  base::WallTime LastUsed;
  base::SteadyTime CreatedSteady;
  base::SteadyTime LastUsedSteady;
  std::chrono::nanoseconds Idle{};
  std::chrono::nanoseconds Absolute{};
  // Ends when the session ends.
  base::Context Context;
};

// The JSON form in the server status.
nlohmann::ordered_json sessionView(const AccessSession& s);

struct PinRecoveryFields {
  std::string Action, ID, Key, Anchor, Operation, Proof;
  SecretBytes Credential;
};

struct PinRecoveryResponse {
  std::string ID;
  SecretBytes Credential;
  std::string Anchor;
  std::string Challenge;
  std::int64_t RemainingMs = 0;
  std::optional<AccessSession> Session;
};

class SessionStore {
public:
  static constexpr auto kIdle = std::chrono::minutes(15);
  static constexpr auto kAbsolute = std::chrono::hours(12);
  static constexpr std::size_t kMaxSessions = 64;
  static constexpr int kMaxPerDevice = 4;

  // clock null: the system clock; random null: the system source.
  explicit SessionStore(const base::Clock* clock = nullptr, base::Reader* random = nullptr);
  ~SessionStore();

  base::Result<AccessSession> CreateClientScopedSource(const std::string& deviceID, const std::string& deviceName,
                                                       const std::string& clientType, const std::string& remoteIP,
                                                       std::shared_ptr<const DecodeCapabilities> capabilities,
                                                       std::uint64_t epoch, const LibraryScope& scope,
                                                       const ConnectionSource& source) EXCLUDES(mu);
  // ErrUnauthorised for an empty, unknown, expired or wrong-epoch token.
  base::Result<AccessSession> Authenticate(std::string_view token, std::uint64_t epoch) EXCLUDES(mu);
  void Logout(std::string_view token) EXCLUDES(mu);
  void RevokeDevice(std::string_view deviceID) EXCLUDES(mu);
  // The token of the ended session, and whether one was found.
  std::pair<std::string, bool> RevokeSession(std::string_view id) EXCLUDES(mu);
  bool HasDevice(std::string_view deviceID, std::uint64_t epoch) EXCLUDES(mu);
  void StopAll() EXCLUDES(mu);
  std::vector<AccessSession> Snapshot(std::uint64_t epoch) EXCLUDES(mu);

  void markFullAuthentication(std::string_view token) EXCLUDES(mu);
  // One PIN-recovery action, wholly under the store's lock.
  base::Result<PinRecoveryResponse> pinRequest(const AccessSession* caller, std::uint64_t epoch,
                                               const PinRecoveryFields& req) EXCLUDES(mu);

private:
  struct stored {
    AccessSession session;
    base::CancelFunc cancel;
  };
  struct pinRecovery;

  bool deadLocked(const AccessSession& s, std::uint64_t epoch, base::SteadyTime now) const;
  void endLocked(std::unordered_map<std::string, stored>::iterator it) REQUIRES(mu);
  // Removes dead sessions; counts the live ones of deviceID.
  int sweepLocked(std::uint64_t epoch, std::string_view deviceID) REQUIRES(mu);
  std::unordered_map<std::string, stored>::iterator findLocked(std::string_view token) REQUIRES(mu);
  void endTokenLocked(std::string_view token) REQUIRES(mu);
  static AccessSession copyOf(const AccessSession& s);

  base::Result<PinRecoveryResponse> pinRequestLocked(const AccessSession* caller, std::uint64_t epoch,
                                                     const PinRecoveryFields& req) REQUIRES(mu);

  const base::Clock* now_;
  base::Reader* random_;
  base::Mutex mu;
  std::unordered_map<std::string, stored> sessions_ GUARDED_BY(mu);
  std::unordered_map<std::string, std::unique_ptr<pinRecovery>> recovery_ GUARDED_BY(mu);
};

}  // namespace zelvane::servermode
