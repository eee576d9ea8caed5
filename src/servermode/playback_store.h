// Remote playback grants: one media item bound to one access session, its
// device and the security epoch, with the plan that fixes how it is
// delivered (direct byte ranges, or a live conversion). The store keeps at
// most 128 grants and 8 per session; a grant ends when it is stopped, when
// its session ends, when it has been idle more than 120 s or is older than
// 2 h, or when it belongs to another epoch than the one a sweep asks for.
// There is no timer: an ended grant goes when an operation notices it.
//
// Locking: mu is a leaf. Stopping a grant closes its registered sources
// under mu, so no closer may block or call back into the store (a Secure
// source releases container, file and lease; a live conversion's Close only
// cancels). A handler's release closes outside mu.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "mediacompat/planner.h"
#include "servermode/active_source.h"
#include "servermode/sessions.h"

namespace zelvane::servermode {

inline const base::Error ErrPlaybackIDCollision = base::NewError("server mode: playback id collision");

// A grant as holders see it: they can watch its context end but cannot
// stop it or reach its sources except through the store.
struct PlaybackGrant {
  std::string ID;
  SecretBytes SessionToken;
  std::string DeviceID;
  std::string MediaID;
  mediacompat::Plan Plan;
  std::uint64_t Epoch = 0;
  base::SteadyTime Created;
  base::SteadyTime LastUsed;
  base::Context Context;
};

class PlaybackStore {
public:
  static constexpr std::size_t kMaxGrants = 128;
  static constexpr std::size_t kMaxPerSession = 8;
  static constexpr std::chrono::seconds kIdle{120};
  static constexpr std::chrono::hours kMaxAge{2};

  // clock null: the system clock; random null: the system source.
  explicit PlaybackStore(const base::Clock* clock = nullptr, base::Reader* random = nullptr);
  ~PlaybackStore();
  PlaybackStore(const PlaybackStore&) = delete;
  PlaybackStore& operator=(const PlaybackStore&) = delete;

  // ErrInvalidRequest without a session token or for a bad media id,
  // ErrRefused at the limits, the random source's error unchanged.
  base::Result<PlaybackGrant> CreateWithPlan(const AccessSession& session, std::string_view mediaID,
                                             const mediacompat::Plan& plan) EXCLUDES(mu);
  // ErrUnauthorised unless the grant is live and the session's own (token,
  // device and epoch); moves LastUsed.
  base::Result<PlaybackGrant> Acquire(std::string_view grantID, const AccessSession* session) EXCLUDES(mu);
  // Stopping the grant closes the source. The release removes it and closes
  // it (outside the lock), returning the first close result; when the grant
  // is already gone the source is closed here and ErrUnauthorised returned.
  using Release = std::function<base::Status()>;
  base::Result<Release> RegisterSource(std::string_view grantID, std::shared_ptr<base::Closer> closer) EXCLUDES(mu);

  // The direct source of a grant, shared by all its stream requests, so
  // that what one request's reader has authenticated and keeps serves the
  // next without a second open or a second authentication. The first
  // request opens it with open, outside mu; requests that arrive meanwhile
  // wait for that open instead of opening their own. The source stays open
  // while the grant lives and is closed once, when the grant ends (stopping
  // closes it under mu like any registered source). Done ends this
  // request's use of it and closes nothing; until then the grant counts as
  // streaming. ErrUnauthorised when the grant is gone (a source opened for
  // it meanwhile is closed), open's own error when it fails.
  using SourceOpener = std::function<base::Result<MediaSource>()>;
  struct SharedSource {
    MediaSource Source;
    Release Done;
  };
  base::Result<SharedSource> ShareSource(std::string_view grantID, const SourceOpener& open) EXCLUDES(mu);

  // The grant is held and not expired; moves nothing (a stalled write asks
  // it while it waits).
  bool Live(std::string_view grantID) EXCLUDES(mu);
  void Stop(std::string_view grantID) EXCLUDES(mu);
  void StopSession(std::string_view sessionToken) EXCLUDES(mu);
  void StopDevice(std::string_view deviceID) EXCLUDES(mu);
  void StopAll() EXCLUDES(mu);
  // Both sweep first (ended grants and grants of another epoch go).
  std::set<std::string> ActiveDevices(std::uint64_t epoch) EXCLUDES(mu);
  bool HasRecentActivity(std::uint64_t epoch, std::chrono::nanoseconds window) EXCLUDES(mu);

  // Grants held (tests).
  std::size_t size() EXCLUDES(mu);

private:
  struct stored {
    PlaybackGrant grant;
    base::CancelFunc cancel;
    std::set<std::shared_ptr<activeSource>> active;
    // The source its stream requests share, once one has opened it, and
    // its closer; opening is held by the request that opens it.
    MediaSource shared;
    std::shared_ptr<activeSource> sharedCloser;
    std::shared_ptr<base::Mutex> opening = std::make_shared<base::Mutex>();
  };
  using map = std::unordered_map<std::string, stored>;

  // The grant's shared source with this request's use counted; nullopt
  // when it has none yet.
  std::optional<SharedSource> sharedLocked(map::iterator it, const std::string& grantID) REQUIRES(mu);

  bool expired(const stored& g, base::SteadyTime now) const;
  void stopLocked(map::iterator it) REQUIRES(mu);
  void sweepLocked(std::uint64_t epoch, bool anyEpoch, base::SteadyTime now) REQUIRES(mu);
  static PlaybackGrant copyOf(const PlaybackGrant& g);

  const base::Clock* now_;
  base::Reader* random_;
  base::Mutex mu;
  map grants_ GUARDED_BY(mu);
};

}  // namespace zelvane::servermode
