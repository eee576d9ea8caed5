// Cast grants: one media item for one TV receiver over plain HTTP, with no
// credential of the receiver's own. A grant binds an unguessable stream path
// ("/cast/" + token + "/video." + extension) to the access session that
// made it, the receiver's IPv4 address, the security epoch and the delivery
// plan. The store keeps at most 32 grants, counts the readers streaming from
// each, and tears a grant down whole when it ends: context, readers,
// prepared output, progressive replay and delivery state.
//
// Grants are keyed by a digest of the stream token, and tokens are held
// only in self-wiping buffers. There is no timer: limits are read from the
// steady clock on every call and by Sweep, which the controller runs each
// second; shown times come from the wall clock, so moving it ends nothing.
//
// Locking: mu may be held while a grant's delivery machine and replay take
// their own locks, never the reverse; readers' closes run under mu on a stop
// and must neither block nor call back into the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "cast/delivery.h"
#include "cast/replay.h"
#include "serverhost/secret_bytes.h"
#include "cast/target.h"
#include "cast/tasks.h"
#include "mediacompat/planner.h"
#include "serverhost/active_source.h"
#include "serverhost/sources.h"

namespace zelvane::cast {

inline const base::Error ErrUnsupportedCastMedia = base::NewError("unsupported cast media");
inline const base::Error ErrCastTokenCollision = base::NewError("server mode: cast token collision");
inline const base::Error ErrCastIDCollision = base::NewError("server mode: cast id collision");

// The access session a grant (or a receiver registration) belongs to.
// Context ends with the session and carries its library scope.
struct CastOwner {
  std::string ID;
  servermode::SecretBytes Token;
  std::string DeviceID;
  std::string DeviceName;
  std::string ClientType;
  std::uint64_t Epoch = 0;
  std::string Scope;
  base::Context Context;
};

// What the store reads of the media record.
struct CastMedia {
  std::string ID;
  std::string MIMEType;
  std::string Container;
  bool Available = false;
  std::optional<mediacompat::Plan> CompatibilityPlan;
  std::uint64_t Size = 0;
  std::uint64_t DurationMS = 0;
};

// A grant as holders see it: they can watch its context end, read the
// prepared output and drive the delivery state, but stop it only through
// the store.
struct CastGrant {
  std::string ID;
  std::string CastAttemptID;
  servermode::SecretBytes Token;
  servermode::SecretBytes SessionToken;
  std::string SessionID;
  std::string DeviceID;
  std::string MediaID;
  std::string ReceiverIP;
  std::string MIMEType;
  std::string Extension;
  servermode::SecretBytes RequestPath;
  mediacompat::Plan Plan;
  RepresentationContract Representation;
  servermode::CompatibleMediaSource Prepared;
  std::uint64_t Epoch = 0;
  std::string Scope;
  base::WallTime Created;
  base::WallTime LastUsed;
  base::Context Context;
  std::shared_ptr<CastDeliveryMachine> Delivery;
  std::shared_ptr<ProgressiveReplay> Replay;
};

// One live grant in the status and the session list.
struct CastSessionView {
  std::string ID;
  bool Active = false;
  std::int64_t CreatedUnixMs = 0;
  std::int64_t ExpiresUnixMs = 0;
  // The TV's address and the item's media id, for the desktop's own
  // status only: to_json leaves them out, so the devices' session list
  // does not show where others cast, nor what.
  std::string ReceiverIP;
  std::string MediaID;
};
void to_json(nlohmann::ordered_json& j, const CastSessionView& v);

// A request's reader lease: nothing to close.
class castRequestLease final : public base::Closer {
public:
  base::Status Close() override { return {}; }
};

class CastStore {
public:
  static constexpr std::size_t kMaxGrants = 32;
  static constexpr std::size_t kMaxReplays = 4;
  static constexpr std::chrono::seconds kIdle{120};
  static constexpr std::chrono::hours kMax{2};

  // clock null: the system clock; random null: the system source.
  explicit CastStore(const base::Clock* clock = nullptr, base::Reader* random = nullptr);
  ~CastStore();
  CastStore(const CastStore&) = delete;
  CastStore& operator=(const CastStore&) = delete;

  // receiverIP: 4 bytes, or 16 of the IPv4-mapped form. Never closes the
  // prepared source; on an error the caller does.
  base::Result<CastGrant> CreateRepresentation(const CastOwner* owner, base::ByteView receiverIP,
                                               std::string_view castAttemptID, const CastMedia& media,
                                               const RepresentationContract& contract,
                                               servermode::CompatibleMediaSource prepared) EXCLUDES(mu);
  // ErrUnauthorised unless token, path, receiver and epoch all match a live
  // grant; a mismatch leaves the grant, an ended or expired one is stopped.
  base::Result<CastGrant> Acquire(std::string_view token, std::string_view requestPath,
                                  std::string_view receiverIP, std::uint64_t epoch) EXCLUDES(mu);
  base::Result<CastGrant> AcquireOwned(std::string_view castID, const CastOwner* owner) EXCLUDES(mu);
  using Release = std::function<base::Status()>;
  base::Result<Release> RegisterSource(std::string_view castID, std::shared_ptr<base::Closer> closer) EXCLUDES(mu);
  // The grant's single replay, and whether this call made it; at most 4
  // exist at once.
  base::Result<std::pair<std::shared_ptr<ProgressiveReplay>, bool>> CompatibleReplay(std::string_view castID,
                                                                                     std::string_view directory)
      EXCLUDES(mu);
  base::Result<std::shared_ptr<ProgressiveReplay>> CompatibleReplaySnapshot(std::string_view castID) EXCLUDES(mu);
  // Starts a replay's reading task on the store's tasks.
  void StartReplay(const std::shared_ptr<ProgressiveReplay>& replay, const base::Context& ctx,
                   ProgressiveReplay::Opener opener);

  void Stop(std::string_view castID) EXCLUDES(mu);
  void StopSession(std::string_view sessionToken) EXCLUDES(mu);
  void StopDevice(std::string_view deviceID) EXCLUDES(mu);
  void StopAll() EXCLUDES(mu);
  void stopWhere(const std::function<bool(const CastGrant&)>& pred) EXCLUDES(mu);
  std::vector<CastSessionView> Snapshot(std::uint64_t epoch) EXCLUDES(mu);
  // The devices with an open reader on a grant of the epoch.
  std::set<std::string> ActiveDevices(std::uint64_t epoch) EXCLUDES(mu);
  // Ends the grants whose context ended or whose idle or hard limit passed.
  void Sweep() EXCLUDES(mu);
  // Waits for the replays' reading tasks until ctx ends (holding no lock);
  // true when none is left.
  bool WaitTasks(const base::Context& ctx) { return tasks_.Wait(ctx); }
  void JoinTasks() { tasks_.JoinAll(); }

  std::size_t size() EXCLUDES(mu);

private:
  struct stored {
    CastGrant grant;
    base::CancelFunc cancel;
    base::SteadyTime createdSteady;
    base::SteadyTime lastUsedSteady;
    std::set<std::shared_ptr<servermode::activeSource>> active;
  };
  using map = std::map<std::string, stored>;

  bool expiredLocked(const stored& g, base::SteadyTime now) const;
  void pruneLocked(base::SteadyTime now) REQUIRES(mu);
  void stopLocked(map::iterator it) REQUIRES(mu);
  map::iterator findByIDLocked(std::string_view castID) REQUIRES(mu);
  void touchLocked(stored& g) REQUIRES(mu);
  static CastGrant copyOf(const CastGrant& g);

  const base::Clock* clock_;
  base::Reader* random_;
  base::Mutex mu;
  // Keyed by the token's SHA-256 digest.
  map grants_ GUARDED_BY(mu);
  std::map<std::string, std::string, std::less<>> byID_ GUARDED_BY(mu);
  TaskGroup tasks_;
};

// The digest a grant is kept under.
std::string castTokenKey(std::string_view token);
// Random bytes as lower-case hex.
base::Result<std::string> randomHex(base::Reader* random, std::size_t bytes);

}  // namespace zelvane::cast
