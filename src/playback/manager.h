// The table of loopback playback sessions: each binds one readable source
// to an unguessable token for a limited time. The loopback server resolves a
// token for every request; sessions expire lazily when something touches
// them. The manager never closes a reader: whoever created a session closes
// what it opened after stopping it, and readers are shared, so a response
// still inside a read keeps its reader alive until it lets go.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/result.h"
#include "playback/buffer_state.h"
#include "playback/errors.h"

namespace zelvane::playback {

struct SessionOptions {
  // 0 or less: 120 s.
  std::chrono::nanoseconds IdleTimeout{0};
  // 0 or less: 30 min; must not be shorter than the idle time-out.
  std::chrono::nanoseconds AbsoluteTimeout{0};
  // The creator wraps the reader in the adaptive read-ahead buffer.
  bool AdaptiveBuffer = false;
  std::uint64_t MediaDurationMS = 0;
  std::int64_t MinimumPrebufferBytes = 0;
  // Responses allow cross-origin reading (the page draws into a canvas).
  bool CanvasReadable = false;
  // A label for the creator's diagnostics.
  std::string Purpose;
};

// A moment of activity, read from both clocks: the steady reading measures
// idleness, the wall reading is what the player's heartbeat reports.
struct ActivityTime {
  base::WallTime Wall{};
  base::SteadyTime Steady{};
  bool Set = false;

  bool IsZero() const { return !Set; }
  std::int64_t UnixMilli() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Wall.time_since_epoch()).count();
  }
};

struct ProgressSnapshot {
  std::string AssetID;
  std::int64_t Size = 0;
  std::uint64_t ActivityReads = 0;
  std::uint64_t ProgressReads = 0;
  std::int64_t MaxServedEnd = -1;
  ActivityTime LastActivity;
};

struct HeartbeatResult {
  ProgressSnapshot Snapshot;
  bool Advanced = false;
};

// The library's security epoch as it is now. A session records it at
// creation and is refused once it has moved; 0 is never valid.
using EpochSource = std::function<std::uint64_t()>;

struct ManagerOptions {
  const base::Clock* Clock = nullptr;  // the system clock when null
  base::Reader* Random = nullptr;      // the system random source when null
  EpochSource Epoch;                   // no epoch test when empty
};

class Server;

class Manager {
public:
  Manager();
  explicit Manager(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Result<std::string> Create(std::string_view assetID, std::shared_ptr<const base::ReaderAt> reader,
                                   std::int64_t size, std::string_view mimeType, const SessionOptions& options)
      EXCLUDES(mu_);
  // Expiry applied.
  base::Status Check(std::string_view token) EXCLUDES(mu_);
  WarmResult Warm(const base::Context& ctx, std::string_view token) EXCLUDES(mu_);
  base::Result<BufferSnapshot> Buffer(std::string_view token, std::int64_t start, std::int64_t length)
      EXCLUDES(mu_);
  base::Result<HeartbeatResult> Heartbeat(std::string_view token, std::string_view assetID, std::uint64_t positionMS,
                                          bool playing) EXCLUDES(mu_);
  base::Result<ProgressSnapshot> Progress(std::string_view token) EXCLUDES(mu_);
  // The progress once no response of the session is under way, or once the
  // bound has passed: a player can read its last response whole and exit
  // before the server has recorded that response as delivered, so what the
  // player's exit is judged by waits for the responses it was sent.
  base::Result<ProgressSnapshot> SettledProgress(std::string_view token, std::chrono::nanoseconds bound)
      EXCLUDES(mu_);
  void Stop(std::string_view token) EXCLUDES(mu_);
  void StopAll() EXCLUDES(mu_);
  bool HasRecentActivity(std::chrono::nanoseconds window) EXCLUDES(mu_);
  // Of the given tokens, those that no longer serve anything: unknown,
  // stopped, expired or issued under an older epoch. Expired ones are
  // cancelled and removed here, so the caller can close what it keeps for
  // them (stop first, then close).
  std::vector<std::string> Gone(const std::vector<std::string>& tokens) EXCLUDES(mu_);

  const base::Clock& clock() const { return *clock_; }

private:
  friend class Server;
  using Key = std::array<std::uint8_t, 32>;
  struct Session;

  // What a response needs of its session, held for the response's length.
  struct Served {
    std::string AssetID;
    std::shared_ptr<const base::ReaderAt> Reader;
    const BufferReporter* Buffer = nullptr;  // kept alive by Reader
    std::int64_t Size = 0;
    std::string MimeType;
    base::Context Context;
    bool CanvasReadable = false;
    // Held while a response is under way (see acquire's response).
    std::shared_ptr<const void> Response;
  };
  struct Delivery {
    ProgressSnapshot Snapshot;
    bool Refreshed = false;
  };

  // response: the caller answers a request from what it gets, and the
  // session counts that response as under way until Served::Response goes.
  base::Result<Served> acquire(std::string_view token, bool response = false) EXCLUDES(mu_);
  void responseEnded(const Key& key) EXCLUDES(mu_);
  base::Result<Delivery> recordDeliveryActivity(std::string_view token, std::int64_t start, std::int64_t written)
      EXCLUDES(mu_);
  base::Result<ProgressSnapshot> recordDelivery(std::string_view token, std::int64_t start, std::int64_t written)
      EXCLUDES(mu_);

  static Key keyOf(std::string_view token);
  // The reason the session may no longer serve, or empty.
  std::string deadReasonLocked(const Session& s, base::SteadyTime now) const REQUIRES(mu_);
  void removeLocked(std::map<Key, std::unique_ptr<Session>>::iterator it) REQUIRES(mu_);
  ActivityTime nowActivity() const;

  const base::Clock* clock_;
  base::Reader* random_;
  EpochSource epoch_;

  // Guards the session table and every session in it.
  base::Mutex mu_;
  // Looked up by the token's digest, so a lookup's timing tells nothing of
  // the token.
  std::map<Key, std::unique_ptr<Session>> sessions_ GUARDED_BY(mu_);
  // Signalled when a session's last response under way ends.
  base::CondVar settled_;
};

}  // namespace zelvane::playback
