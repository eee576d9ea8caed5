/*
 * Makes, looks up and ends cast grants. CreateRepresentation builds a grant outside the lock and
 * publishes it in two maps: grants_ by token digest and byID_ from the public id to that digest. A
 * stream request comes in through Acquire, the owner through AcquireOwned, and open readers are
 * counted through RegisterSource and its release. Every ending goes through stopLocked, which
 * keeps the two maps in step. Helpers ending in Locked are called with mu held.
 */
#include "cast/grants.h"

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "crypto/crypto.h"
#include "localisation/localisation.h"
#include "cast/media_type.h"
#include "serverhost/errors.h"

namespace zelvane::cast {

namespace {

std::int64_t unixMs(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The IPv4 address of 4 bytes or of the 16-byte IPv4-mapped form, as
// dotted decimal; empty for anything else.
std::string ipv4Text(base::ByteView ip) {
  // A view into the caller's bytes, not a copy. The mapped form is ten zero bytes, two of 0xFF,
  // then the address from offset 12.
  base::ByteView v4;
  if (ip.size() == 4) {
    v4 = ip;
  } else if (ip.size() == 16) {
    for (int i = 0; i < 10; ++i)
      if (ip[i] != 0) return {};
    if (ip[10] != 0xFF || ip[11] != 0xFF) return {};
    v4 = ip.subspan(12);
  } else {
    return {};
  }
  // Each byte prints as a number without leading zeros. Acquire compares this text exactly, so its
  // caller must spell the address the same way.
  return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
         std::to_string(v4[3]);
}

}  // namespace

std::string castTokenKey(std::string_view token) { return base::HexEncode(crypto::Sha256(base::AsBytes(token))); }

// Gives two characters per byte, so 32 bytes make 64. A failed read returns the error and no
// partial text.
base::Result<std::string> randomHex(base::Reader* random, std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  if (auto st = base::ReadRandom(random, b); !st) return st.error();
  return base::HexEncode(b);
}

void to_json(nlohmann::ordered_json& j, const CastSessionView& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["receiverClass"] = "Basic TV";
  j["receiverClassIdentity"] = localisation::Message{"", "target.casting.receiver_class", {}};
  j["active"] = v.Active;
  j["createdUnixMs"] = v.CreatedUnixMs;
  j["expiresUnixMs"] = v.ExpiresUnixMs;
}

// Neither pointer is owned: a given clock or random source must outlive the store.
CastStore::CastStore(const base::Clock* clock, base::Reader* random)
    : clock_(clock != nullptr ? clock : &base::SystemClock()), random_(random) {}

// Stopping comes first because it cancels the contexts and closes the replays; joining first could
// wait for reading tasks that nothing has told to end.
CastStore::~CastStore() {
  StopAll();
  tasks_.JoinAll();
}

// The copy shares the delivery machine and the replay with the stored grant. A replay made later
// doesn't appear in it, so holders ask CompatibleReplaySnapshot.
CastGrant CastStore::copyOf(const CastGrant& g) { return g; }

// The hard limit ends a grant at two hours even while a reader streams. The idle limit counts only
// without readers: last used at second 100, a grant expires at second 220.
bool CastStore::expiredLocked(const stored& g, base::SteadyTime now) const {
  if (kMax.count() > 0 && now - g.createdSteady >= kMax) return true;
  if (!g.active.empty()) return false;
  return kIdle.count() > 0 && now - g.lastUsedSteady >= kIdle;
}

// The next position is taken first, since stopLocked erases the current one.
void CastStore::pruneLocked(base::SteadyTime now) {
  for (auto it = grants_.begin(); it != grants_.end();) {
    auto next = std::next(it);
    if (it->second.grant.Context.Done() || expiredLocked(it->second, now)) stopLocked(it);
    it = next;
  }
}

// Leaves the iterator and all references into the grant invalid.
void CastStore::stopLocked(map::iterator it) {
  auto& g = it->second;
  // Cancelled first, so holders watching the context see the end before their sources close. The
  // transition's result is dropped because a delivery in TERMINAL_FAILED refuses it and keeps that
  // state.
  if (g.cancel) g.cancel();
  (void)g.grant.Delivery->Transition(StateCancelled);
  if (g.grant.Prepared.Closer) (void)g.grant.Prepared.Closer->Close();
  g.grant.Prepared = {};
  if (g.grant.Replay) (void)g.grant.Replay->Close();
  g.grant.Replay.reset();
  for (const auto& s : g.active) (void)s->Close();
  g.active.clear();
  // Must come before the erase below, which destroys the grant that holds this ID.
  byID_.erase(g.grant.ID);
  grants_.erase(it);
}

CastStore::map::iterator CastStore::findByIDLocked(std::string_view castID) {
  auto id = byID_.find(castID);
  if (id == byID_.end()) return grants_.end();
  return grants_.find(id->second);
}

// Both clocks are set: the wall time for LastUsed, the steady time for the idle limit.
void CastStore::touchLocked(stored& g) {
  g.grant.LastUsed = clock_->WallNow();
  g.lastUsedSteady = clock_->SteadyNow();
}

base::Result<CastGrant> CastStore::CreateRepresentation(const CastOwner* owner, base::ByteView receiverIP,
                                                        std::string_view castAttemptID, const CastMedia& media,
                                                        const RepresentationContract& contract,
                                                        servermode::CompatibleMediaSource prepared) {
  if (owner == nullptr || owner->Token.empty()) return servermode::ErrInvalidRequest;
  auto mediaBytes = base::HexDecode(media.ID);
  if (!mediaBytes || mediaBytes->size() != 16) return servermode::ErrInvalidRequest;
  const std::string ip = ipv4Text(receiverIP);
  if (ip.empty()) return servermode::ErrInvalidRequest;
  // Checked before availability, so an item that is both unsupported and unavailable reports the
  // unsupported media.
  const auto type = castMediaType(media.MIMEType, media.Container);
  if (!type.OK) return ErrUnsupportedCastMedia;
  if (!media.Available) return servermode::ErrRefused;
  // The token is the stream's secret and the id the handle for later calls; separate draws keep
  // one from revealing the other.
  auto token = randomHex(random_, 32);
  if (!token) return token.error();
  auto id = randomHex(random_, 16);
  if (!id) return id.error();

  const auto wall = clock_->WallNow();
  const auto steady = clock_->SteadyNow();
  // The grant's context ends with the owner's session, or alone through cancel.
  auto [ctx, cancel] = base::WithCancel(owner->Context);
  const mediacompat::Plan plan = media.CompatibilityPlan.value_or(mediacompat::Plan{});
  // Only a source still to be converted starts in PLANNED; a finalised one starts in READY
  // whatever its plan. This reads prepared, so it must stay ahead of the move below.
  const bool planned = !prepared.Finalised && kindRequiresConversion(plan.Kind);

  stored s;
  auto& g = s.grant;
  g.ID = *id;
  g.CastAttemptID = std::string(castAttemptID);
  g.Token = servermode::SecretBytes::Of(*token);
  g.SessionToken = owner->Token;
  g.SessionID = owner->ID;
  g.DeviceID = owner->DeviceID;
  g.MediaID = media.ID;
  g.ReceiverIP = ip;
  g.MIMEType = type.MIMEType;
  g.Extension = type.Extension;
  g.RequestPath = servermode::SecretBytes::Of("/cast/" + *token + "/video." + type.Extension);
  g.Plan = plan;
  g.Representation = contract;
  g.Prepared = std::move(prepared);
  g.Epoch = owner->Epoch;
  g.Scope = owner->Scope;
  g.Created = g.LastUsed = wall;
  g.Context = ctx;
  g.Delivery = std::make_shared<CastDeliveryMachine>(planned ? StatePlanned : StateReady,
                                                     trimBlanks(contract.RepresentationID));
  s.cancel = cancel;
  s.createdSteady = s.lastUsedSteady = steady;
  // The key has to be taken before the next line overwrites the token with zeros.
  const std::string key = castTokenKey(*token);
  std::fill(token->begin(), token->end(), '\0');

  base::MutexLock lock(mu);
  // Ended grants go before the count, so with 32 stored and one of them expired the new grant
  // still fits.
  pruneLocked(steady);
  base::Error refusal;
  // A collision must be refused here: byID_ would be overwritten while emplace kept the old grant,
  // and the maps would disagree.
  if (grants_.size() >= kMaxGrants) refusal = servermode::ErrRefused;
  else if (grants_.count(key) != 0) refusal = ErrCastTokenCollision;
  else if (byID_.count(g.ID) != 0) refusal = ErrCastIDCollision;
  if (refusal) {
    cancel();
    // The caller closes the prepared source.
    return refusal;
  }
  // g refers into s, so the copy and the byID_ entry are made before s is moved.
  CastGrant out = copyOf(g);
  byID_[g.ID] = key;
  grants_.emplace(key, std::move(s));
  return out;
}

base::Result<CastGrant> CastStore::Acquire(std::string_view token, std::string_view requestPath,
                                           std::string_view receiverIP, std::uint64_t epoch) {
  base::MutexLock lock(mu);
  auto it = grants_.find(castTokenKey(token));
  const auto now = clock_->SteadyNow();
  if (it == grants_.end()) return servermode::ErrUnauthorised;
  auto& s = it->second;
  // With no timer, an expired grant may still be stored, so the lookup itself ends it.
  if (s.grant.Context.Done() || expiredLocked(s, now)) {
    stopLocked(it);
    return servermode::ErrUnauthorised;
  }
  // Every comparison runs, so the answer's timing tells nothing of which failed.
  bool ok = s.grant.Token.Equal(token);
  ok &= s.grant.RequestPath.Equal(requestPath);
  ok &= s.grant.ReceiverIP == receiverIP;
  ok &= s.grant.Epoch == epoch;
  if (!ok) return servermode::ErrUnauthorised;
  // Only a full match renews the idle time; a mismatched request can't keep a grant alive.
  touchLocked(s);
  return copyOf(s.grant);
}

base::Result<CastGrant> CastStore::AcquireOwned(std::string_view castID, const CastOwner* owner) {
  base::MutexLock lock(mu);
  auto it = findByIDLocked(castID);
  if (it == grants_.end() || owner == nullptr) return servermode::ErrUnauthorised;
  auto& s = it->second;
  if (s.grant.Context.Done() || expiredLocked(s, clock_->SteadyNow())) {
    stopLocked(it);
    return servermode::ErrUnauthorised;
  }
  bool ok = s.grant.SessionToken.Equal(owner->Token.text());
  ok &= s.grant.DeviceID == owner->DeviceID;
  ok &= s.grant.Epoch == owner->Epoch;
  if (!ok) return servermode::ErrUnauthorised;
  // Doesn't touch the grant, so an owner asking about it doesn't put off the idle limit.
  return copyOf(s.grant);
}

// Counts a reader as active until the returned release is called. The closer is taken over: it is
// closed even when the grant isn't found.
base::Result<CastStore::Release> CastStore::RegisterSource(std::string_view castID,
                                                           std::shared_ptr<base::Closer> closer) {
  if (!closer) return servermode::ErrInvalidRequest;
  auto source = std::make_shared<servermode::activeSource>(std::move(closer));
  std::string key;
  {
    base::MutexLock lock(mu);
    auto it = findByIDLocked(castID);
    if (it == grants_.end() || it->second.grant.Context.Done()) {
      lock.Unlock();
      (void)source->Close();
      return servermode::ErrUnauthorised;
    }
    it->second.active.insert(source);
    touchLocked(it->second);
    // The release keeps the key, not the iterator, because the grant may be stopped before it
    // runs.
    key = it->first;
  }
  // Captures the store, so it must not be called after the store is destroyed.
  return Release([this, key, source]() -> base::Status {
    {
      base::MutexLock lock(mu);
      auto it = grants_.find(key);
      // A second release, or one after a stop, erases nothing and so renews nothing.
      if (it != grants_.end() && it->second.active.erase(source) != 0) touchLocked(it->second);
    }
    return source->Close();
  });
}

base::Result<std::pair<std::shared_ptr<ProgressiveReplay>, bool>> CastStore::CompatibleReplay(
    std::string_view castID, std::string_view directory) {
  base::MutexLock lock(mu);
  auto it = findByIDLocked(castID);
  if (it == grants_.end() || it->second.grant.Context.Done()) return servermode::ErrUnauthorised;
  auto& g = it->second.grant;
  // Comes before the limit, so a grant keeps access to its own replay when four exist. False tells
  // the caller that the replay isn't new.
  if (g.Replay) return std::make_pair(g.Replay, false);
  std::size_t replays = 0;
  for (const auto& [k, s] : grants_)
    if (s.grant.Replay) ++replays;
  if (replays >= kMaxReplays) return servermode::ErrRefused;
  // Made under mu, so two calls at once can't create two replays for one grant.
  auto replay = ProgressiveReplay::Create(directory, random_);
  if (!replay) return replay.error();
  g.Replay = *replay;
  return std::make_pair(g.Replay, true);
}

base::Result<std::shared_ptr<ProgressiveReplay>> CastStore::CompatibleReplaySnapshot(std::string_view castID) {
  base::MutexLock lock(mu);
  auto it = findByIDLocked(castID);
  if (it == grants_.end() || it->second.grant.Context.Done()) return servermode::ErrUnauthorised;
  // Succeeds with a null pointer when the grant has no replay yet.
  return it->second.grant.Replay;
}

void CastStore::StartReplay(const std::shared_ptr<ProgressiveReplay>& replay, const base::Context& ctx,
                            ProgressiveReplay::Opener opener) {
  replay->start(ctx, std::move(opener), tasks_);
}

void CastStore::Stop(std::string_view castID) {
  base::MutexLock lock(mu);
  auto it = findByIDLocked(castID);
  if (it != grants_.end()) stopLocked(it);
}

// The predicate runs under mu and must not call back into the store.
void CastStore::stopWhere(const std::function<bool(const CastGrant&)>& pred) {
  base::MutexLock lock(mu);
  for (auto it = grants_.begin(); it != grants_.end();) {
    auto next = std::next(it);
    if (pred(it->second.grant)) stopLocked(it);
    it = next;
  }
}

void CastStore::StopSession(std::string_view sessionToken) {
  stopWhere([&](const CastGrant& g) { return g.SessionToken.Equal(sessionToken); });
}

void CastStore::StopDevice(std::string_view deviceID) {
  stopWhere([&](const CastGrant& g) { return g.DeviceID == deviceID; });
}

void CastStore::StopAll() {
  stopWhere([](const CastGrant&) { return true; });
}

std::vector<CastSessionView> CastStore::Snapshot(std::uint64_t epoch) {
  base::MutexLock lock(mu);
  pruneLocked(clock_->SteadyNow());
  std::vector<CastSessionView> out;
  for (const auto& [k, s] : grants_) {
    if (s.grant.Epoch != epoch) continue;
    // The expiry shown is the hard limit, not the idle one: created at 1,000 ms gives 7,201,000
    // ms. Rows come in digest order, not by age.
    out.push_back({s.grant.ID, !s.active.empty(), unixMs(s.grant.Created),
                   unixMs(s.grant.Created + std::chrono::duration_cast<std::chrono::nanoseconds>(kMax)),
                   s.grant.ReceiverIP, s.grant.MediaID});
  }
  return out;
}

std::set<std::string> CastStore::ActiveDevices(std::uint64_t epoch) {
  base::MutexLock lock(mu);
  pruneLocked(clock_->SteadyNow());
  std::set<std::string> out;
  for (const auto& [k, s] : grants_)
    if (s.grant.Epoch == epoch && !s.active.empty()) out.insert(s.grant.DeviceID);
  return out;
}

void CastStore::Sweep() {
  base::MutexLock lock(mu);
  pruneLocked(clock_->SteadyNow());
}

// Doesn't prune, so ended grants count until the next sweep or other call removes them.
std::size_t CastStore::size() {
  base::MutexLock lock(mu);
  return grants_.size();
}

}  // namespace zelvane::cast
