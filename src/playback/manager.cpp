/*
 * Keeps the playback sessions in a map from the hash of a token to the session, guarded by one
 * mutex. Create issues the token; acquire checks it and hands out copies of what a response needs,
 * so work goes on without the lock. Deliveries and advancing heartbeats refresh a session's
 * activity, on which its idle limit depends. There is no cleanup thread: an expired session is
 * found and removed by the calls that test its limits. Removing one cancels its context, which is
 * how work in progress learns of the end.
 */
#include "playback/manager.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/bytes.h"
#include "base/format.h"
#include "base/random.h"
#include "base/secret.h"
#include "crypto/crypto.h"

namespace zelvane::playback {

namespace {

// The defaults stand in for a timeout that is zero or negative.
constexpr std::chrono::nanoseconds kDefaultIdle = std::chrono::seconds(120);
constexpr std::chrono::nanoseconds kDefaultAbsolute = std::chrono::minutes(30);
// Bytes flowing refresh a session's activity at most this often.
constexpr std::chrono::nanoseconds kActivityRefresh = std::chrono::seconds(15);
// Written in hexadecimal, 32 bytes become a token of 64 characters.
constexpr std::size_t kTokenBytes = 32;

}  // namespace

// The state of one token, read and changed under the manager's lock once it is in the map.
struct Manager::Session {
  std::string assetID;
  std::shared_ptr<const base::ReaderAt> reader;
  std::int64_t size = 0;
  std::string mimeType;
  base::SteadyTime created{};
  ActivityTime lastActivity;
  std::uint64_t activityReads = 0;
  std::uint64_t progressReads = 0;
  // Offset of the furthest byte served, inclusive; -1 means that nothing has been served.
  std::int64_t maxServedEnd = -1;
  std::chrono::nanoseconds idle{};
  std::chrono::nanoseconds absolute{};
  base::Context ctx;
  base::CancelFunc cancel;
  // Points into the object that reader owns, so it is valid only as long as reader is held. Null
  // when the reader reports no buffer state.
  const BufferReporter* buffer = nullptr;
  bool canvasReadable = false;
  std::uint64_t lastHeartbeatPositionMS = 0;
  ActivityTime lastHeartbeatAt;
  // The epoch at creation, compared with the current one at each check of the limits.
  std::uint64_t epoch = 0;
  int responses = 0;  // under way

  ProgressSnapshot progress() const {
    ProgressSnapshot p;
    p.AssetID = assetID;
    p.Size = size;
    p.ActivityReads = activityReads;
    p.ProgressReads = progressReads;
    p.MaxServedEnd = maxServedEnd;
    p.LastActivity = lastActivity;
    return p;
  }
  // 50 bytes from offset 100 end at 149. The mark only rises, so replaying an earlier part does
  // not lower it.
  void served(std::int64_t start, std::int64_t written) {
    std::int64_t end = start + written - 1;
    if (end > maxServedEnd) maxServedEnd = end;
  }
};

Manager::Manager() : Manager(ManagerOptions{}) {}

Manager::Manager(ManagerOptions options)
    : clock_(options.Clock ? options.Clock : &base::SystemClock()),
      random_(options.Random),
      epoch_(std::move(options.Epoch)) {}

Manager::~Manager() { StopAll(); }

// The map holds this hash and not the token, so the stored keys cannot be used as tokens.
Manager::Key Manager::keyOf(std::string_view token) { return crypto::Sha256(base::AsBytes(token)); }

ActivityTime Manager::nowActivity() const {
  ActivityTime t;
  t.Wall = clock_->WallNow();
  t.Steady = clock_->SteadyNow();
  t.Set = true;
  return t;
}

// Returns an empty string for a live session; the caller holds the lock. The order decides the
// reason, so a session past both limits is reported as AbsoluteExpired. Being exactly at a limit
// still counts as alive: with an idle limit of 120 s and activity at 100 s, the session lasts
// through 220 s. Before any activity the idle time runs from creation.
std::string Manager::deadReasonLocked(const Session& s, base::SteadyTime now) const {
  if (now - s.created > s.absolute) return std::string(kReasonAbsoluteExpired);
  base::SteadyTime ref = s.lastActivity.Set ? s.lastActivity.Steady : s.created;
  if (now - ref > s.idle) return std::string(kReasonIdleExpired);
  if (s.ctx.Done()) return std::string(kReasonSessionRevoked);
  if (epoch_) {
    std::uint64_t current = epoch_();
    if (current == 0 || current != s.epoch) return std::string(kReasonSessionRevoked);
  }
  return {};
}

// Cancels before erasing, as the cancel function is destroyed with the session. The reader lives
// on while an earlier Served still shares it. The iterator is invalid afterwards.
void Manager::removeLocked(std::map<Key, std::unique_ptr<Session>>::iterator it) {
  it->second->cancel();
  sessions_.erase(it);
}

base::Result<std::string> Manager::Create(std::string_view assetID, std::shared_ptr<const base::ReaderAt> reader,
                                          std::int64_t size, std::string_view mimeType,
                                          const SessionOptions& options) {
  if (assetID.empty() || !reader || size < 0) return ErrInvalidAsset;
  auto idle = options.IdleTimeout > std::chrono::nanoseconds(0) ? options.IdleTimeout : kDefaultIdle;
  auto absolute = options.AbsoluteTimeout > std::chrono::nanoseconds(0) ? options.AbsoluteTimeout : kDefaultAbsolute;
  // Compared after the defaults are filled in: an idle timeout of 40 minutes with no absolute one
  // is refused, because the default absolute limit is 30.
  if (idle > absolute) return ErrInvalidAsset;

  std::uint64_t epoch = 0;
  if (epoch_) {
    epoch = epoch_();
    // Epoch 0 counts as revoked in deadReasonLocked, so a session made now would be dead at its
    // first check.
    if (epoch == 0) return ErrSessionUnavailable;
  }

  base::SecretBuffer raw(kTokenBytes);
  if (auto st = base::ReadRandom(random_, raw.span()); !st.ok()) {
    return base::Errorf("playback: generate token: %w", st.error());
  }
  std::string token = base::HexEncode(raw.view());
  Key key = keyOf(token);

  auto s = std::make_unique<Session>();
  s->assetID = std::string(assetID);
  // Must come before the move on the next line, which leaves reader empty.
  s->buffer = dynamic_cast<const BufferReporter*>(reader.get());
  s->reader = std::move(reader);
  s->size = size;
  s->mimeType = std::string(mimeType);
  s->created = clock_->SteadyNow();
  s->idle = idle;
  s->absolute = absolute;
  s->canvasReadable = options.CanvasReadable;
  s->epoch = epoch;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->ctx = ctx;
  s->cancel = cancel;

  base::MutexLock lock(mu_);
  // On a collision the existing session stays as it is, and the new one is dropped with its
  // context cancelled.
  if (sessions_.count(key)) {
    cancel();
    base::Wipe(token);
    return ErrTokenCollision;
  }
  sessions_.emplace(key, std::move(s));
  return token;
}

// The common way in for a token: a dead session is removed here and its reason returned. The
// copies in Served stay usable after the session is gone, with the context showing that it ended.
// Activity is not refreshed, so repeated checks do not keep an idle session alive.
base::Result<Manager::Served> Manager::acquire(std::string_view token, bool response) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(keyOf(token));
  if (it == sessions_.end()) return NewSessionUnavailable(kReasonSessionRevoked);
  std::string reason = deadReasonLocked(*it->second, clock_->SteadyNow());
  if (!reason.empty()) {
    removeLocked(it);
    return NewSessionUnavailable(reason);
  }
  Session& s = *it->second;
  Served out;
  if (response) {
    ++s.responses;
    // A shared pointer to nothing still runs its deleter when the last copy goes, which makes it a
    // count of responses. The key is copied because the session may be removed first, but the
    // manager itself must outlive each copy.
    out.Response = std::shared_ptr<const void>(nullptr, [this, key = it->first](const void*) { responseEnded(key); });
  }
  out.AssetID = s.assetID;
  out.Reader = s.reader;
  out.Buffer = s.buffer;
  out.Size = s.size;
  out.MimeType = s.mimeType;
  out.Context = s.ctx;
  out.CanvasReadable = s.canvasReadable;
  return out;
}

base::Status Manager::Check(std::string_view token) {
  auto r = acquire(token);
  if (!r.ok()) return r.error();
  return base::Ok();
}

WarmResult Manager::Warm(const base::Context& ctx, std::string_view token) {
  auto served = acquire(token);
  if (!served.ok()) return {{}, served.error()};
  const auto* warmer = dynamic_cast<const BufferWarmer*>(served->Reader.get());
  // A reader without a cache has nothing to warm, which is a success with an empty snapshot.
  if (!warmer) return {};

  // The warm stops when either the caller gives up or the session ends.
  auto [child, cancelChild] = base::WithCancel(served->Context);
  // Without this a caller that had already given up would be noticed only by the watcher, after
  // the warm had begun.
  if (ctx.Done()) cancelChild();
  std::atomic<bool> finished{false};
  // The child context follows the session, so the caller's context needs this thread to pass its
  // end on. It waits in steps of 20 ms to see the finished flag soon after the warm returns.
  std::thread watcher([&, cancelChild = cancelChild] {
    while (!finished.load()) {
      if (ctx.WaitFor(std::chrono::milliseconds(20))) {
        cancelChild();
        return;
      }
    }
  });
  WarmResult result = warmer->Warm(child);
  // Must be set before the join, or the watcher would run until the caller's context ended.
  finished.store(true);
  watcher.join();
  cancelChild();
  return result;
}

// The reporter is called with the lock held. A cancelled session is refused, but the time limits
// are not tested here.
base::Result<BufferSnapshot> Manager::Buffer(std::string_view token, std::int64_t start, std::int64_t length) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(keyOf(token));
  if (it == sessions_.end() || it->second->ctx.Done()) return ErrSessionUnavailable;
  if (!it->second->buffer) return BufferSnapshot{};
  return it->second->buffer->PlaybackBufferSnapshot(start, length);
}

// Only playing beyond the furthest reported position counts as activity. After 5000, the reports
// 5000 and 4000 change nothing and 6000 advances, so a paused player that keeps reporting still
// runs into the idle limit.
base::Result<HeartbeatResult> Manager::Heartbeat(std::string_view token, std::string_view assetID,
                                                 std::uint64_t positionMS, bool playing) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(keyOf(token));
  if (it == sessions_.end() || it->second->ctx.Done() || it->second->assetID != assetID) {
    // A token used with another asset gets the same answer as an unknown one, and its session is
    // left in place.
    return NewSessionUnavailable(kReasonSessionRevoked);
  }
  std::string reason = deadReasonLocked(*it->second, clock_->SteadyNow());
  if (!reason.empty()) {
    removeLocked(it);
    return NewSessionUnavailable(reason);
  }
  Session& s = *it->second;
  HeartbeatResult out;
  if (playing && positionMS > s.lastHeartbeatPositionMS) {
    s.lastHeartbeatPositionMS = positionMS;
    s.lastHeartbeatAt = nowActivity();
    s.lastActivity = s.lastHeartbeatAt;
    out.Advanced = true;
  }
  out.Snapshot = s.progress();
  return out;
}

base::Result<ProgressSnapshot> Manager::Progress(std::string_view token) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(keyOf(token));
  if (it == sessions_.end()) return ErrSessionUnavailable;
  return it->second->progress();
}

// Waits until no response of the session is under way, so that the figures include the last
// deliveries, but no longer than bound. The deadline uses the real steady clock and not the
// manager's clock.
base::Result<ProgressSnapshot> Manager::SettledProgress(std::string_view token, std::chrono::nanoseconds bound) {
  const Key key = keyOf(token);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  base::MutexLock lock(mu_);
  // The session may go while the lock is given up to wait: it is looked up
  // again after every wait, the last one past the bound too.
  bool pastBound = false;
  for (;;) {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return ErrSessionUnavailable;
    if (it->second->responses == 0 || pastBound) return it->second->progress();
    // The condition is shared by all sessions, so a wake may concern another one and the count is
    // tested again. After a timeout one more pass returns the progress as it stands.
    pastBound = !settled_.WaitUntil(mu_, deadline);
  }
}

// Runs from the deleter made in acquire, and takes the lock itself.
void Manager::responseEnded(const Key& key) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(key);
  // A session stopped meanwhile has no one left waiting on its responses.
  if (it == sessions_.end() || it->second->responses == 0) return;
  if (--it->second->responses == 0) settled_.NotifyAll();
}

void Manager::Stop(std::string_view token) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(keyOf(token));
  if (it != sessions_.end()) removeLocked(it);
}

void Manager::StopAll() {
  base::MutexLock lock(mu_);
  for (auto& [key, s] : sessions_) s->cancel();
  sessions_.clear();
}

// Removes the dead sessions it passes, but stops at the first active one, so later dead ones may
// remain. A session that has had no activity yet does not count, however new it is.
bool Manager::HasRecentActivity(std::chrono::nanoseconds window) {
  base::MutexLock lock(mu_);
  auto now = clock_->SteadyNow();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (!deadReasonLocked(*it->second, now).empty()) {
      // The iterator moves on before the erase, which would invalidate it.
      auto dead = it++;
      removeLocked(dead);
      continue;
    }
    const Session& s = *it->second;
    if (s.lastActivity.Set && now - s.lastActivity.Steady <= window) return true;
    ++it;
  }
  return false;
}

// Lists unknown and expired tokens in the order given. A dead token passed twice is listed twice:
// the first time it is removed, the second time it is not found.
std::vector<std::string> Manager::Gone(const std::vector<std::string>& tokens) {
  std::vector<std::string> gone;
  base::MutexLock lock(mu_);
  auto now = clock_->SteadyNow();
  for (const auto& token : tokens) {
    auto it = sessions_.find(keyOf(token));
    if (it == sessions_.end()) {
      gone.push_back(token);
      continue;
    }
    if (!deadReasonLocked(*it->second, now).empty()) {
      removeLocked(it);
      gone.push_back(token);
    }
  }
  return gone;
}

// Records bytes while a response is still being copied, and leaves the read counters alone;
// recordDelivery raises those.
base::Result<Manager::Delivery> Manager::recordDeliveryActivity(std::string_view token, std::int64_t start,
                                                                std::int64_t written) {
  if (written <= 0) return ErrSessionUnavailable;
  base::MutexLock lock(mu_);
  auto it = sessions_.find(keyOf(token));
  if (it == sessions_.end() || it->second->ctx.Done()) return ErrSessionUnavailable;
  auto now = clock_->SteadyNow();
  std::string reason = deadReasonLocked(*it->second, now);
  if (!reason.empty()) {
    // Cancelling ends the copy in progress: a stream stops at its limits
    // even while bytes flow.
    removeLocked(it);
    return NewSessionUnavailable(reason);
  }
  Session& s = *it->second;
  Delivery out;
  // With activity at 100 s, a call at 114 s only reports, and one at 115 s refreshes. A call that
  // only reports does not move maxServedEnd either.
  if (s.lastActivity.Set && now - s.lastActivity.Steady < kActivityRefresh) {
    out.Snapshot = s.progress();
    return out;
  }
  s.lastActivity = nowActivity();
  s.served(start, written);
  out.Refreshed = true;
  out.Snapshot = s.progress();
  return out;
}

// Counts one read and refreshes the activity without the 15 s spacing. It tests for cancellation
// but not the time limits, so bytes already delivered are still recorded.
base::Result<ProgressSnapshot> Manager::recordDelivery(std::string_view token, std::int64_t start,
                                                       std::int64_t written) {
  if (written <= 0) return ErrSessionUnavailable;
  base::MutexLock lock(mu_);
  auto it = sessions_.find(keyOf(token));
  if (it == sessions_.end() || it->second->ctx.Done()) return ErrSessionUnavailable;
  Session& s = *it->second;
  s.lastActivity = nowActivity();
  ++s.activityReads;
  ++s.progressReads;
  s.served(start, written);
  return s.progress();
}

}  // namespace zelvane::playback
