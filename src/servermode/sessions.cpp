/*
 * Keeps access sessions and PIN-recovery records in two maps, keyed by secretIndex of the token
 * and of the record id, both guarded by mu. Ending a session cancels its context and erases its
 * entry. A recovery record holds its own copy of a session, so it can outlast the entry in
 * sessions_ and later put a new one in its place. A record goes through enrol, lock, recover and
 * ack, with anchor renewing the anchor between rounds; ack's new credential and anchor open the
 * next round. Methods ending in Locked expect the caller to hold mu.
 */
#include "servermode/sessions.h"

#include "base/bytes.h"
#include "crypto/crypto.h"
#include "servermode/api.h"
#include "servermode/friendly_name.h"
#include "servermode/identifiers.h"
#include "servermode/secret_index.h"

namespace zelvane::servermode {

namespace {

std::int64_t unixMilli(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool validSource(std::string_view s) {
  return s == "LOCAL" || s == "LAN" || s == "APPROVED_PROVIDER" || s == "UNKNOWN";
}

}  // namespace

// The sender of a proof has to feed the same bytes in the same order. Id, operation and challenge
// tie a proof to one record and one lock, so a proof made for an earlier challenge does not match.
std::array<std::uint8_t, 32> pinProof(base::ByteView key, std::string_view id, std::string_view operation,
                                      std::string_view challenge) {
  crypto::HmacSha256Hasher mac(key);
  // The tag is taken by count, not up to a terminator: exactly seven bytes go in.
  mac.Update(base::AsBytes(std::string_view(kPinProofTag, 7)));
  mac.Update(base::AsBytes(id));
  mac.Update(base::AsBytes("|"));
  mac.Update(base::AsBytes(operation));
  mac.Update(base::AsBytes("|"));
  mac.Update(base::AsBytes(challenge));
  return mac.Final();
}

// Token and CSRFToken are left out on purpose of the view: whoever reads it learns the session's
// id but cannot act as the session.
nlohmann::ordered_json sessionView(const AccessSession& s) {
  nlohmann::ordered_json j;
  j["id"] = s.ID;
  j["deviceId"] = s.DeviceID;
  j["deviceName"] = s.DeviceName;
  j["clientType"] = s.ClientType;
  j["connection"] = s.Source;
  // An unknown address leaves the key out rather than sending an empty string.
  if (!s.RemoteIP.empty()) j["transientIp"] = s.RemoteIP;
  j["createdUnixMs"] = unixMilli(s.Created);
  j["lastSeenUnixMs"] = unixMilli(s.LastUsed);
  return j;
}

// One PIN-recovery record. Times are steady readings.
struct SessionStore::pinRecovery {
  // The anchor that the last "anchor" request replaced, still accepted by "lock"; empty when there
  // is none.
  std::string previousAnchor;
  base::SteadyTime previousAnchorTime;
  // The session id at enrolment. Recovery can give the session a new id, and RevokeSession still
  // finds the record by this one.
  std::string rootID;
  // A copy, brought up to date by "recover". Its creation time and absolute limit also bound the
  // life of the record.
  AccessSession session;
  SecretBytes key;
  SecretBytes credential;
  std::string anchor;
  base::SteadyTime anchorTime;
  // Empty until "lock" sets it and again after "ack". While it is set, "anchor" is refused.
  std::string operation;
  std::string challenge;
  base::SteadyTime deadline;
  // Wrong proofs since the last ack or enrolment; at five, "recover" is refused.
  int failures = 0;
  std::optional<base::SteadyTime> retryAfter;
  // Set once "recover" has accepted a proof; "ack" requires it.
  std::string acceptedProof;
  base::SteadyTime acceptedAt;
  // This, oldCredential and ackAt remember the last ack, so that a repeat of it can be answered
  // again.
  std::string ackOperation;
  SecretBytes oldCredential;
  std::optional<base::SteadyTime> ackAt;
  std::string id;
};

SessionStore::SessionStore(const base::Clock* clock, base::Reader* random)
    : now_(clock != nullptr ? clock : &base::SystemClock()), random_(random) {}

SessionStore::~SessionStore() { StopAll(); }

AccessSession SessionStore::copyOf(const AccessSession& s) { return s; }

// Both limits are inclusive: a session idle for exactly Idle still lives. They run on steady
// readings, so setting the wall clock neither ends nor prolongs a session.
bool SessionStore::deadLocked(const AccessSession& s, std::uint64_t epoch, base::SteadyTime now) const {
  return s.Epoch != epoch || now - s.LastUsedSteady > s.Idle || now - s.CreatedSteady > s.Absolute;
}

// Leaves the iterator invalid and frees the stored token, so callers step on, or copy what they
// need, beforehand.
void SessionStore::endLocked(std::unordered_map<std::string, stored>::iterator it) {
  if (it->second.cancel) it->second.cancel();
  sessions_.erase(it);
}

// Ends the dead sessions and returns how many live ones the device has; with an empty deviceID the
// count stays 0.
int SessionStore::sweepLocked(std::uint64_t epoch, std::string_view deviceID) {
  const auto now = now_->SteadyNow();
  int ofDevice = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (deadLocked(it->second.session, epoch, now)) {
      // Stepping on first keeps the loop valid, as erasing from an unordered_map invalidates only
      // the erased entry's iterator.
      auto dead = it++;
      endLocked(dead);
      continue;
    }
    if (!deviceID.empty() && it->second.session.DeviceID == deviceID) ++ofDevice;
    ++it;
  }
  return ofDevice;
}

// Returns end() for an empty or unknown token. Epoch and expiry are not looked at, so callers that
// need a live session check them.
std::unordered_map<std::string, SessionStore::stored>::iterator SessionStore::findLocked(std::string_view token) {
  if (token.empty()) return sessions_.end();
  auto it = sessions_.find(secretIndex(token));
  if (it == sessions_.end() || !secretEqual(it->second.session.Token.text(), token)) return sessions_.end();
  return it;
}

void SessionStore::endTokenLocked(std::string_view token) {
  auto it = findLocked(token);
  if (it != sessions_.end()) endLocked(it);
}

// Input is checked and the tokens are drawn before mu is taken; the sweep, the limits and the
// insertion then happen under one hold of it, so two calls cannot both take the last place.
base::Result<AccessSession> SessionStore::CreateClientScopedSource(
    const std::string& deviceID, const std::string& deviceName, const std::string& clientType,
    const std::string& remoteIP, std::shared_ptr<const DecodeCapabilities> capabilities, std::uint64_t epoch,
    const LibraryScope& scope, const ConnectionSource& source) {
  // The name must already be clean: one that cleaning would change is refused, not corrected.
  if (!validDeviceID(deviceID) || CleanFriendlyName(deviceName) != deviceName || epoch == 0) return ErrInvalidRequest;
  if (!validClientType(clientType)) return ErrInvalidRequest;
  // For these two types the report goes through validDecodeCapabilities, with an empty optional
  // standing for a null pointer, so that function also decides on a missing report.
  if (clientType == "headset" || clientType == "tv") {
    std::optional<DecodeCapabilities> report;
    if (capabilities) report = *capabilities;
    if (!validDecodeCapabilities(report)) return ErrInvalidRequest;
  }
  auto token = randomToken(random_);
  if (!token.ok()) return token.error();
  auto csrf = randomToken(random_);
  if (!csrf.ok()) return csrf.error();
  auto id = randomToken(random_);
  if (!id.ok()) return id.error();
  const auto wall = now_->WallNow();
  const auto steady = now_->SteadyNow();
  // From here on, each return that stores no session calls cancel first.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  if ((scope != kScopeFull && scope != kScopeFamily) || !validSource(source)) {
    cancel();
    return ErrInvalidRequest;
  }
  AccessSession s;
  s.ID = std::move(*id);
  s.Token = SecretBytes::Of(*token);
  s.CSRFToken = SecretBytes::Of(*csrf);
  // SecretBytes holds the values now, so the plain strings are wiped.
  base::Wipe(*token);
  base::Wipe(*csrf);
  s.DeviceID = deviceID;
  s.DeviceName = deviceName;
  s.ClientType = clientType;
  s.Capabilities = std::move(capabilities);
  s.Browser = clientType == "browser";
  s.Epoch = epoch;
  s.Scope = scope;
  s.RemoteIP = remoteIP;
  s.Source = source;
  // Wall times are for showing, steady times for the limits.
  s.Created = s.LastUsed = wall;
  s.CreatedSteady = s.LastUsedSteady = steady;
  s.Idle = kIdle;
  s.Absolute = kAbsolute;
  s.Context = ctx;

  base::MutexLock lock(mu);
  // Sweeping first keeps dead sessions from counting against either limit.
  const int ofDevice = sweepLocked(epoch, deviceID);
  if (sessions_.size() >= kMaxSessions || ofDevice >= kMaxPerDevice) {
    cancel();
    return ErrRefused;
  }
  const std::string key = secretIndex(s.Token.text());
  // emplace would silently keep the old entry and drop the new session, so a taken key is reported
  // instead.
  if (sessions_.count(key) != 0) {
    cancel();
    return ErrAccessTokenCollision;
  }
  // Copied before the move below empties s.
  AccessSession out = copyOf(s);
  sessions_.emplace(key, stored{std::move(s), cancel});
  return out;
}

base::Result<AccessSession> SessionStore::Authenticate(std::string_view token, std::uint64_t epoch) {
  base::MutexLock lock(mu);
  auto it = findLocked(token);
  // A session of another epoch is refused but left in the map for a sweep to end.
  if (it == sessions_.end() || it->second.session.Epoch != epoch) return ErrUnauthorised;
  const auto now = now_->SteadyNow();
  if (deadLocked(it->second.session, epoch, now)) {
    endLocked(it);
    return ErrUnauthorised;
  }
  // Each use restarts the idle limit. Created stays as it is, so the absolute limit does not move.
  it->second.session.LastUsed = now_->WallNow();
  it->second.session.LastUsedSteady = now;
  return copyOf(it->second.session);
}

void SessionStore::Logout(std::string_view token) {
  base::MutexLock lock(mu);
  // Records go too, or "recover" could bring back the session that is being logged out.
  for (auto it = recovery_.begin(); it != recovery_.end();) {
    if (secretEqual(it->second->session.Token.text(), token)) {
      it = recovery_.erase(it);
    } else {
      ++it;
    }
  }
  endTokenLocked(token);
}

// Clears the device from both maps: a surviving recovery record could give it a new session.
void SessionStore::RevokeDevice(std::string_view deviceID) {
  base::MutexLock lock(mu);
  for (auto it = recovery_.begin(); it != recovery_.end();) {
    if (it->second->session.DeviceID == deviceID) {
      it = recovery_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.session.DeviceID == deviceID) {
      auto gone = it++;
      endLocked(gone);
    } else {
      ++it;
    }
  }
}

// Returns the ended session's token and true, or an empty string and false when the id is not
// found.
std::pair<std::string, bool> SessionStore::RevokeSession(std::string_view id) {
  base::MutexLock lock(mu);
  for (auto it = recovery_.begin(); it != recovery_.end(); ++it) {
    // rootID lets an id handed out before a recovery still end the session that followed it.
    if (it->second->session.ID == id || it->second->rootID == id) {
      // Copied out first, since erasing the record frees the token it is read from.
      std::string token(it->second->session.Token.text());
      recovery_.erase(it);
      endTokenLocked(token);
      return {token, true};
    }
  }
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.session.ID == id) {
      std::string token(it->second.session.Token.text());
      endLocked(it);
      return {token, true};
    }
  }
  return {"", false};
}

bool SessionStore::HasDevice(std::string_view deviceID, std::uint64_t epoch) {
  base::MutexLock lock(mu);
  // A recovery record of this epoch is enough, even when the device has no entry in sessions_.
  for (const auto& [_, r] : recovery_) {
    if (r->session.DeviceID == deviceID && r->session.Epoch == epoch) return true;
  }
  const auto now = now_->SteadyNow();
  // Dead sessions met before a match are ended on the way.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (deadLocked(it->second.session, epoch, now)) {
      auto dead = it++;
      endLocked(dead);
      continue;
    }
    if (it->second.session.DeviceID == deviceID) return true;
    ++it;
  }
  return false;
}

// Can be called again, as the destructor does: a second call finds both maps empty.
void SessionStore::StopAll() {
  base::MutexLock lock(mu);
  recovery_.clear();
  for (auto& [_, s] : sessions_) {
    if (s.cancel) s.cancel();
  }
  sessions_.clear();
}

std::vector<AccessSession> SessionStore::Snapshot(std::uint64_t epoch) {
  base::MutexLock lock(mu);
  // With no device named, the sweep just removes the dead, so the copies below are of live
  // sessions.
  sweepLocked(epoch, "");
  std::vector<AccessSession> out;
  out.reserve(sessions_.size());
  for (const auto& [_, s] : sessions_) out.push_back(copyOf(s.session));
  return out;
}

// Sets the flag that "enrol" demands. An unknown token changes nothing.
void SessionStore::markFullAuthentication(std::string_view token) {
  base::MutexLock lock(mu);
  auto it = findLocked(token);
  if (it != sessions_.end()) it->second.session.FullAuthentication = true;
}

base::Result<PinRecoveryResponse> SessionStore::pinRequest(const AccessSession* caller, std::uint64_t epoch,
                                                           const PinRecoveryFields& req) {
  base::MutexLock lock(mu);
  return pinRequestLocked(caller, epoch, req);
}

// The order of checks matters: outdated records go first, "enrol" needs no record, a repeated
// "ack" is answered before the credential check, and the remaining actions run after it.
base::Result<PinRecoveryResponse> SessionStore::pinRequestLocked(const AccessSession* caller, std::uint64_t epoch,
                                                                 const PinRecoveryFields& req) {
  using namespace std::chrono_literals;
  const auto now = now_->SteadyNow();
  for (auto it = recovery_.begin(); it != recovery_.end();) {
    const AccessSession& s = it->second->session;
    // A record ends at the very moment its session's absolute limit is reached, not after it.
    if (s.Epoch != epoch || !(now < s.CreatedSteady + s.Absolute)) {
      it = recovery_.erase(it);
    } else {
      ++it;
    }
  }
  // Writes to out only when the draw succeeds.
  auto draw = [&](std::string& out) -> base::Status {
    auto t = randomToken(random_);
    if (!t.ok()) return t.error();
    out = std::move(*t);
    return base::Ok();
  };
  const bool callerHolds = caller != nullptr;

  if (req.Action == "enrol") {
    if (caller == nullptr || caller->Browser) return ErrUnauthorised;
    // The flag is read from the stored session, because the caller's copy may date from before
    // markFullAuthentication.
    auto live = findLocked(caller->Token.text());
    if (live == sessions_.end() || !live->second.session.FullAuthentication) return ErrUnauthorised;
    auto key = base::HexDecode(req.Key);
    // The key must decode to 32 bytes, which is 64 hex digits; a decoded key of another length is
    // wiped before the refusal.
    if (!key.ok() || key->size() != 32) {
      if (key.ok()) base::Wipe(*key);
      return ErrInvalidRequest;
    }
    SecretBytes keyBytes = SecretBytes::Of(base::ByteView(*key));
    base::Wipe(*key);
    // A device keeps one record at most. Its old one goes before the count below, so a device can
    // enrol again while all 64 places are taken.
    for (auto it = recovery_.begin(); it != recovery_.end();) {
      if (it->second->session.DeviceID == caller->DeviceID) {
        it = recovery_.erase(it);
      } else {
        ++it;
      }
    }
    if (recovery_.size() >= 64) return ErrRefused;
    std::string id, credential, anchor;
    if (auto st = draw(id); !st.ok()) return st.error();
    if (auto st = draw(credential); !st.ok()) return st.error();
    if (auto st = draw(anchor); !st.ok()) return st.error();
    auto r = std::make_unique<pinRecovery>();
    r->session = copyOf(live->second.session);
    r->rootID = r->session.ID;
    r->key = std::move(keyBytes);
    r->credential = SecretBytes::Of(credential);
    r->anchor = anchor;
    r->anchorTime = now;
    r->id = id;
    PinRecoveryResponse out;
    out.ID = id;
    out.Credential = SecretBytes::Of(credential);
    out.Anchor = anchor;
    base::Wipe(credential);
    recovery_[secretIndex(id)] = std::move(r);
    return out;
  }

  pinRecovery* rec = nullptr;
  std::unordered_map<std::string, std::unique_ptr<pinRecovery>>::iterator recIt = recovery_.end();
  if (!req.ID.empty()) {
    recIt = recovery_.find(secretIndex(req.ID));
    if (recIt != recovery_.end() && secretEqual(recIt->second->id, req.ID)) {
      rec = recIt->second.get();
    } else {
      recIt = recovery_.end();
    }
  }
  // Ownership follows the token in the record, so after a recovery that made a new session the new
  // token is the one that owns it.
  const bool callerOwns = callerHolds && rec != nullptr && secretEqual(caller->Token.text(), rec->session.Token.text());

  if (req.Action == "ack" && callerOwns) {
    if (!(now < rec->deadline)) return ErrPinRecoveryExpired;
    // A client that missed the answer to its ack still holds the old credential, which the check
    // further down would refuse. For 30 seconds the same operation and old credential get the same
    // new pair again.
    if (!rec->ackOperation.empty() && req.Operation == rec->ackOperation &&
        secretEqual(req.Credential.text(), rec->oldCredential.text()) && rec->ackAt && now - *rec->ackAt < 30s) {
      PinRecoveryResponse out;
      out.Credential = rec->credential;
      out.Anchor = rec->anchor;
      return out;
    }
  }
  // An unknown id and a wrong credential give the same error, so the answer does not tell which it
  // was.
  if (rec == nullptr || !secretEqual(req.Credential.text(), rec->credential.text())) return ErrPinRecoveryRevoked;

  if (req.Action == "disable") {
    recovery_.erase(recIt);
    return PinRecoveryResponse{};
  }
  if (req.Action == "ack") {
    // The ack must come from the session that "recover" handed out, after a proof was accepted.
    if (!callerOwns || rec->acceptedProof.empty()) return ErrUnauthorised;
    if (req.Operation != rec->operation) return ErrUnauthorised;
    std::string credential, anchor;
    // Both values are drawn before the record is touched, so a failed draw leaves the old
    // credential and anchor in force.
    if (auto st = draw(credential); !st.ok()) return st.error();
    if (auto st = draw(anchor); !st.ok()) return st.error();
    rec->ackOperation = rec->operation;
    rec->oldCredential = rec->credential;
    rec->ackAt = now;
    // Anchors from before the ack are no longer accepted by "lock".
    rec->previousAnchor.clear();
    rec->credential = SecretBytes::Of(credential);
    rec->anchor = anchor;
    rec->anchorTime = now;
    rec->operation.clear();
    rec->acceptedProof.clear();
    rec->failures = 0;
    rec->retryAfter.reset();
    PinRecoveryResponse out;
    out.Credential = SecretBytes::Of(credential);
    out.Anchor = anchor;
    base::Wipe(credential);
    return out;
  }
  if (req.Action == "anchor") {
    if (!callerOwns) return ErrUnauthorised;
    if (!rec->operation.empty()) return ErrUnauthorised;
    std::string anchor;
    if (auto st = draw(anchor); !st.ok()) return st.error();
    // The replaced anchor keeps its own issue time, so a lock already under way with it can still
    // succeed.
    rec->previousAnchor = rec->anchor;
    rec->previousAnchorTime = rec->anchorTime;
    rec->anchor = anchor;
    rec->anchorTime = now;
    PinRecoveryResponse out;
    out.Anchor = anchor;
    return out;
  }
  if (req.Action == "lock") {
    if (req.Operation.size() != 64) return ErrInvalidRequest;
    const bool current = req.Anchor == rec->anchor;
    const bool previous = !rec->previousAnchor.empty() && req.Anchor == rec->previousAnchor;
    if (!current && !previous) return ErrInvalidRequest;
    // The first lock fixes the challenge and deadline. Repeating it with the same operation
    // returns the same challenge and the time left, without testing the anchor's age again.
    if (rec->operation.empty()) {
      // The age is that of the anchor sent. With one issued at 0 s and replaced at 50 s, a lock at
      // 70 s fails with the first (70 s old) and passes with the second (20 s old).
      const auto issued = !current && previous ? rec->previousAnchorTime : rec->anchorTime;
      if (now - issued > 60s) return ErrPinRecoveryExpired;
      std::string challenge;
      if (auto st = draw(challenge); !st.ok()) return st.error();
      rec->operation = req.Operation;
      rec->challenge = challenge;
      // Counted from the anchor's issue, not from the lock: locking 40 seconds after issue leaves
      // 3,560,000 ms, or less when the session's absolute limit comes sooner.
      rec->deadline = std::min(issued + std::chrono::hours(1), rec->session.CreatedSteady + rec->session.Absolute);
    }
    if (req.Operation == rec->operation && now < rec->deadline) {
      PinRecoveryResponse out;
      out.Challenge = rec->challenge;
      out.RemainingMs = std::chrono::duration_cast<std::chrono::milliseconds>(rec->deadline - now).count();
      return out;
    }
    return ErrPinRecoveryExpired;
  }
  if (req.Action == "recover") {
    if (rec->operation.empty() || req.Operation != rec->operation || !(now < rec->deadline)) {
      return ErrPinRecoveryExpired;
    }
    if (rec->failures >= 5) return ErrPinAttemptLimit;
    // The same proof sent again within 30 seconds gets the same session, for a client that lost
    // the answer; another proof, or a later repeat, is refused as expired.
    if (!rec->acceptedProof.empty()) {
      if (secretEqual(req.Proof, rec->acceptedProof) && now - rec->acceptedAt < 30s) {
        PinRecoveryResponse out;
        out.Session = copyOf(rec->session);
        return out;
      }
      return ErrPinRecoveryExpired;
    }
    // Tested before the proof, so an attempt made during the wait does not count as a failure.
    if (rec->retryAfter && now < *rec->retryAfter) return ErrPinRateLimited;
    auto expected = pinProof(rec->key.view(), req.ID, rec->operation, rec->challenge);
    auto proof = base::HexDecode(req.Proof);
    const bool equal = proof.ok() && secretEqual(base::AsString(*proof), base::AsString(base::ByteView(expected)));
    if (proof.ok()) base::Wipe(*proof);
    base::Wipe(expected.data(), expected.size());
    if (!equal) {
      const int previous = rec->failures;
      ++rec->failures;
      // The wait doubles up to a cap: 1, 2, 4 and then 8 seconds after the first four wrong
      // proofs. The fifth reaches the limit, which is tested ahead of the wait.
      rec->retryAfter = now + std::chrono::seconds(1 << std::min(previous, 3));
      return rec->failures < 5 ? ErrPinRejected : ErrPinAttemptLimit;
    }
    // A session that is still live keeps its token and has its idle limit restarted. Its absolute
    // limit needs no test here, as records past it were dropped on entry.
    auto live = findLocked(rec->session.Token.text());
    if (live != sessions_.end() && live->second.session.Epoch == epoch &&
        now - live->second.session.LastUsedSteady <= live->second.session.Idle) {
      live->second.session.LastUsed = now_->WallNow();
      live->second.session.LastUsedSteady = now;
      rec->session = copyOf(live->second.session);
      rec->acceptedProof = req.Proof;
      rec->acceptedAt = now;
      PinRecoveryResponse out;
      out.Session = copyOf(rec->session);
      return out;
    }
    // The old session, if idle too long, is ended by this sweep and does not count against the
    // limits.
    const int ofDevice = sweepLocked(epoch, rec->session.DeviceID);
    if (sessions_.size() >= kMaxSessions || ofDevice >= kMaxPerDevice) return ErrRefused;
    std::string token, csrf, id;
    if (auto st = draw(token); !st.ok()) return st.error();
    if (auto st = draw(csrf); !st.ok()) return st.error();
    if (auto st = draw(id); !st.ok()) return st.error();
    endTokenLocked(rec->session.Token.text());
    // The new session inherits the device, scope and creation time, so recovery restarts the idle
    // limit but does not extend the absolute one.
    AccessSession s = copyOf(rec->session);
    s.Token = SecretBytes::Of(token);
    s.CSRFToken = SecretBytes::Of(csrf);
    s.ID = id;
    base::Wipe(token);
    base::Wipe(csrf);
    s.LastUsed = now_->WallNow();
    s.LastUsedSteady = now;
    // A recovered session cannot enrol until markFullAuthentication is called for its new token.
    s.FullAuthentication = false;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    s.Context = ctx;
    const std::string key = secretIndex(s.Token.text());
    if (sessions_.count(key) != 0) {
      cancel();
      return ErrAccessTokenCollision;
    }
    // The record takes over the new session, so a repeated proof returns this one and the ack has
    // to carry its token.
    rec->session = copyOf(s);
    rec->acceptedProof = req.Proof;
    rec->acceptedAt = now;
    sessions_.emplace(key, stored{std::move(s), cancel});
    PinRecoveryResponse out;
    out.Session = copyOf(rec->session);
    return out;
  }
  // Reached with a valid credential and an action that matches none of the above.
  return ErrPinRecoveryExpired;
}

}  // namespace zelvane::servermode
