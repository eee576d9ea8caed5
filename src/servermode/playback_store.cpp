/*
 * Keeps playback grants and ties the sources opened for them to their lifetime. CreateWithPlan
 * binds a new grant to a session, Acquire checks and refreshes it, and RegisterSource or
 * ShareSource attaches what it streams from. Each removal goes through stopLocked, which cancels
 * the context, closes the sources and erases the entry. Release and Done callbacks hold the
 * store's address and a grant id, not an iterator: they look the grant up again and may run after
 * it has ended, but not after the store has.
 */
#include "servermode/playback_store.h"

#include "servermode/api.h"
#include "servermode/errors.h"
#include "servermode/identifiers.h"

namespace zelvane::servermode {

PlaybackStore::PlaybackStore(const base::Clock* clock, base::Reader* random)
    : now_(clock != nullptr ? clock : &base::SystemClock()), random_(random) {}

PlaybackStore::~PlaybackStore() { StopAll(); }

PlaybackGrant PlaybackStore::copyOf(const PlaybackGrant& g) { return g; }

// Both limits are strict, so a grant idle for exactly 120 s is still live. An open source does not
// prolong it; only Acquire does. The context check catches the end of the session.
bool PlaybackStore::expired(const stored& g, base::SteadyTime now) const {
  return now - g.grant.LastUsed > kIdle || now - g.grant.Created > kMaxAge || g.grant.Context.Done();
}

void PlaybackStore::stopLocked(map::iterator it) {
  stored& g = it->second;
  // The context is cancelled first, so holders can already see the grant as ended when their
  // sources close.
  if (g.cancel) g.cancel();
  for (const auto& source : g.active) (void)source->Close();
  g.active.clear();
  if (g.sharedCloser) (void)g.sharedCloser->Close();
  // Erased last, because g refers into this entry. The caller's iterator is invalid afterwards.
  grants_.erase(it);
}

void PlaybackStore::sweepLocked(std::uint64_t epoch, bool anyEpoch, base::SteadyTime now) {
  for (auto it = grants_.begin(); it != grants_.end();) {
    // Taken before stopLocked erases the entry; erasing leaves iterators to other entries valid.
    auto next = std::next(it);
    // With anyEpoch set the epoch argument is ignored: (0, true) drops only expired grants, while
    // (5, false) also drops a live grant of epoch 4.
    if ((!anyEpoch && it->second.grant.Epoch != epoch) || expired(it->second, now)) stopLocked(it);
    it = next;
  }
}

base::Result<PlaybackGrant> PlaybackStore::CreateWithPlan(const AccessSession& session, std::string_view mediaID,
                                                          const mediacompat::Plan& plan) {
  if (session.Token.text().empty() || !isHexID(mediaID)) return ErrInvalidRequest;
  auto id = randomToken(random_);
  if (!id.ok()) return id.error();
  const base::SteadyTime now = now_->SteadyNow();
  // Derived from the session's context, so the session's end reaches the grant without a call to
  // the store, while cancel ends this grant alone.
  auto [ctx, cancel] = base::WithCancel(session.Context);
  stored g;
  g.grant.ID = std::move(*id);
  g.grant.SessionToken = session.Token;
  g.grant.DeviceID = session.DeviceID;
  g.grant.MediaID = std::string(mediaID);
  g.grant.Plan = plan;
  g.grant.Epoch = session.Epoch;
  g.grant.Created = now;
  g.grant.LastUsed = now;
  g.grant.Context = ctx;
  g.cancel = cancel;

  base::MutexLock lock(mu);
  // Sweeping before the count keeps ended grants from using up the limits.
  sweepLocked(0, true, now);
  std::size_t same = 0;
  for (const auto& [key, other] : grants_) {
    if (secretEqual(other.grant.SessionToken.text(), session.Token.text())) ++same;
  }
  // The ninth grant of a session is refused even in an otherwise empty store. On this and the next
  // refusal the new context is cancelled here, since no stored entry will do it.
  if (grants_.size() >= kMaxGrants || same >= kMaxPerSession) {
    cancel();
    return ErrRefused;
  }
  if (grants_.contains(g.grant.ID)) {
    cancel();
    return ErrPlaybackIDCollision;
  }
  // The copy and the key are taken before g is moved into the map.
  PlaybackGrant out = copyOf(g.grant);
  const std::string key = g.grant.ID;
  grants_.emplace(key, std::move(g));
  return out;
}

base::Result<PlaybackGrant> PlaybackStore::Acquire(std::string_view grantID, const AccessSession* session) {
  const base::SteadyTime now = now_->SteadyNow();
  base::MutexLock lock(mu);
  auto it = grants_.find(std::string(grantID));
  if (it == grants_.end() || session == nullptr) return ErrUnauthorised;
  PlaybackGrant& g = it->second.grant;
  // A mismatch changes nothing: LastUsed stays, so another session cannot keep the grant alive.
  if (!secretEqual(g.SessionToken.text(), session->Token.text()) || g.DeviceID != session->DeviceID ||
      g.Epoch != session->Epoch) {
    return ErrUnauthorised;
  }
  if (expired(it->second, now)) {
    stopLocked(it);
    return ErrUnauthorised;
  }
  // Used at second 119, a grant may idle until second 239. Created never moves, so the 2 h limit
  // holds however often it is used.
  g.LastUsed = now;
  return copyOf(g);
}

base::Result<PlaybackStore::Release> PlaybackStore::RegisterSource(std::string_view grantID,
                                                                   std::shared_ptr<base::Closer> closer) {
  if (!closer) return ErrInvalidRequest;
  auto source = std::make_shared<activeSource>(std::move(closer));
  {
    base::MutexLock lock(mu);
    auto it = grants_.find(std::string(grantID));
    // Check and insert share one hold of mu. A stop therefore comes either before, and the source
    // is closed below, or after, and stopLocked finds it in active.
    if (it != grants_.end() && !it->second.grant.Context.Done()) {
      it->second.active.insert(source);
      const std::string id(grantID);
      return Release([this, id, source]() -> base::Status {
        {
          // This inner scope gives mu back before Close runs, so a slow close does not block the
          // store.
          base::MutexLock held(mu);
          if (auto at = grants_.find(id); at != grants_.end()) at->second.active.erase(source);
        }
        return source->Close();
      });
    }
  }
  (void)source->Close();
  return ErrUnauthorised;
}

std::optional<PlaybackStore::SharedSource> PlaybackStore::sharedLocked(map::iterator it, const std::string& grantID) {
  // sharedCloser marks that the source has been opened; it is set even when the source brings no
  // closer of its own.
  if (!it->second.sharedCloser) return std::nullopt;
  // This request's use: nothing to close, it only counts the grant as
  // streaming until its Done runs.
  auto use = std::make_shared<activeSource>(nullptr);
  // Each use is a separate object, so eight requests make eight entries and the grant counts as
  // streaming until the last Done.
  it->second.active.insert(use);
  SharedSource out;
  out.Source = it->second.shared;
  out.Done = [this, grantID, use]() -> base::Status {
    base::MutexLock held(mu);
    if (auto at = grants_.find(grantID); at != grants_.end()) at->second.active.erase(use);
    return base::Ok();
  };
  return out;
}

base::Result<PlaybackStore::SharedSource> PlaybackStore::ShareSource(std::string_view grantIDView,
                                                                     const SourceOpener& open) {
  const std::string grantID(grantIDView);
  std::shared_ptr<base::Mutex> opening;
  {
    base::MutexLock lock(mu);
    auto it = grants_.find(grantID);
    if (it == grants_.end() || it->second.grant.Context.Done()) return ErrUnauthorised;
    if (auto shared = sharedLocked(it, grantID)) return std::move(*shared);
    // The shared pointer keeps the mutex alive for those waiting on it even if the grant is erased
    // meanwhile.
    opening = it->second.opening;
  }
  // One open per grant: whoever comes second waits here for the first.
  // The order is opening, then mu; nothing holding mu takes opening.
  base::MutexLock opener(*opening);
  {
    // Checked again, because while this request waited another may have opened the source or the
    // grant may have ended.
    base::MutexLock lock(mu);
    auto it = grants_.find(grantID);
    if (it == grants_.end() || it->second.grant.Context.Done()) return ErrUnauthorised;
    if (auto shared = sharedLocked(it, grantID)) return std::move(*shared);
  }
  // Runs with only opening held, so other grants carry on and the opener may itself call Stop. A
  // failure stores nothing, and the next request tries again.
  auto opened = open();
  if (!opened.ok()) return opened.error();
  {
    base::MutexLock lock(mu);
    // Looked up afresh, since the entry may have been erased during the open.
    auto it = grants_.find(grantID);
    if (it != grants_.end() && !it->second.grant.Context.Done()) {
      it->second.shared = *opened;
      it->second.sharedCloser = std::make_shared<activeSource>(opened->Closer);
      // Has a value, because sharedCloser was set just above under the same lock.
      return std::move(*sharedLocked(it, grantID));
    }
  }
  // The grant ended while its source was opening.
  if (opened->Closer) (void)opened->Closer->Close();
  return ErrUnauthorised;
}

bool PlaybackStore::Live(std::string_view grantID) {
  const base::SteadyTime now = now_->SteadyNow();
  base::MutexLock lock(mu);
  auto it = grants_.find(std::string(grantID));
  // An expired grant is reported as not live but left in place for a later sweep or Acquire to
  // stop.
  return it != grants_.end() && !expired(it->second, now);
}

void PlaybackStore::Stop(std::string_view grantID) {
  base::MutexLock lock(mu);
  if (auto it = grants_.find(std::string(grantID)); it != grants_.end()) stopLocked(it);
}

void PlaybackStore::StopSession(std::string_view sessionToken) {
  if (sessionToken.empty()) return;
  base::MutexLock lock(mu);
  for (auto it = grants_.begin(); it != grants_.end();) {
    auto next = std::next(it);
    if (secretEqual(it->second.grant.SessionToken.text(), sessionToken)) stopLocked(it);
    it = next;
  }
}

void PlaybackStore::StopDevice(std::string_view deviceID) {
  base::MutexLock lock(mu);
  for (auto it = grants_.begin(); it != grants_.end();) {
    auto next = std::next(it);
    // Matches the device's grants across all its sessions and epochs.
    if (it->second.grant.DeviceID == deviceID) stopLocked(it);
    it = next;
  }
}

void PlaybackStore::StopAll() {
  base::MutexLock lock(mu);
  while (!grants_.empty()) stopLocked(grants_.begin());
}

std::set<std::string> PlaybackStore::ActiveDevices(std::uint64_t epoch) {
  const base::SteadyTime now = now_->SteadyNow();
  base::MutexLock lock(mu);
  // Asking has an effect: live grants of other epochs are stopped, so what remains belongs to this
  // epoch.
  sweepLocked(epoch, false, now);
  std::set<std::string> out;
  for (const auto& [id, g] : grants_) {
    if (!g.active.empty()) out.insert(g.grant.DeviceID);
  }
  return out;
}

bool PlaybackStore::HasRecentActivity(std::uint64_t epoch, std::chrono::nanoseconds window) {
  const base::SteadyTime now = now_->SteadyNow();
  base::MutexLock lock(mu);
  sweepLocked(epoch, false, now);
  for (const auto& [id, g] : grants_) {
    // An open source counts whatever its last use; otherwise the window's edge is included, so 30
    // s idle matches a window of 30 s. The sweep has already removed grants idle beyond 120 s, so
    // a longer window finds no more.
    if (!g.active.empty() || now - g.grant.LastUsed <= window) return true;
  }
  return false;
}

std::size_t PlaybackStore::size() {
  base::MutexLock lock(mu);
  // Does not sweep, so ended grants count until something removes them.
  return grants_.size();
}

}  // namespace zelvane::servermode
