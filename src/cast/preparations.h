// Cast preparations: finished conversions too slow for one HTTP answer.
// The first creation request for an identity starts the work in the
// background, in a context of its own with a time limit; later requests
// with the same identity join it instead of starting another conversion.
// When the output exists, exactly one request turns it into a cast grant
// and every later one gets that grant. A preparation is forgotten 15
// minutes after its work completed (Sweep, run each second by the
// controller, on the injected clock), and the registry is cleared when the
// server stops or fails.
//
// Locking: mu guards the registry and every preparation's fields. It is
// never held together with the cast store's lock, nor while the work runs
// or a diagnostic is recorded. The output of an abandoned preparation is
// closed under mu, so such a closer must not call back into the registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "cast/grants.h"
#include "cast/tasks.h"
#include "diagnostics/value.h"
#include "mediacompat/planner.h"
#include "serverhost/sources.h"

namespace zelvane::cast {

// Diagnostics go to the host's recorder.
using DiagnosticRecorder =
    std::function<void(const std::string& category, const std::string& name, const diagnostics::Fields& fields)>;

// What a preparation's work can learn of the preparation from its context.
struct CastPreparationCorrelation {
  std::string PreparationID;
  std::string CastAttemptID;
  std::string RepresentationID;
  std::string ConversionJobID;
  std::string ClientRequestID;
  std::string ServerRequestID;
};
// The correlation record on ctx or an ancestor; null when none.
std::shared_ptr<const CastPreparationCorrelation> castPreparationCorrelation(const base::Context& ctx);
// ctx carrying the record, as a preparation's work receives it.
base::Context withCastPreparationCorrelation(const base::Context& ctx,
                                             std::shared_ptr<const CastPreparationCorrelation> correlation);

// The receiver fields of the creation request that tell preparations apart.
struct CastPreparationReceiver {
  std::string Manufacturer;
  std::string Model;
  std::string ModelNumber;
};

// SHA-256 (64 lower-case hex digits) of the nine identity texts joined by
// "|".
std::string castPreparationIdentity(std::string_view sessionID, std::string_view castAttemptID,
                                    std::string_view receiverIP, std::uint64_t epoch, std::string_view mediaID,
                                    const CastPreparationReceiver& receiver, const mediacompat::Plan& plan);
// The first n (at most 32) bytes of SHA-256(identity "|" label), as hex.
std::string castPreparationOpaqueID(std::string_view identity, std::string_view label, std::size_t n);
// The three labels, fixed once.
inline constexpr char kPreparationIDLabel[] = "zelvane cast preparation id v1";
inline constexpr char kRepresentationIDLabel[] = "zelvane cast representation id v1";
inline constexpr char kConversionJobIDLabel[] = "zelvane cast conversion job id v1";

// Twice the duration plus 300 s, clamped to 900 s .. 4 h; 900 s when unknown.
std::chrono::milliseconds castPreparationLimit(std::uint64_t durationMs);

class CastPreparations {
public:
  static constexpr std::chrono::minutes kKeep{15};

  using Work = std::function<base::Result<servermode::CompatibleMediaSource>(const base::Context&)>;
  struct Preparation;
  using Handle = std::shared_ptr<Preparation>;

  // clock null: the system clock.
  CastPreparations(CastStore* store, DiagnosticRecorder record, const base::Clock* clock = nullptr);
  ~CastPreparations();
  CastPreparations(const CastPreparations&) = delete;
  CastPreparations& operator=(const CastPreparations&) = delete;

  // workBase: the context the work's own derives from; it carries the
  // creating session's scope and does not end with the request.
  std::pair<Handle, bool> getOrCreate(std::string_view identity, std::string_view castAttemptID,
                                      std::string_view clientRequestID, std::string_view serverRequestID,
                                      std::string_view receiverProfile, const mediacompat::Plan& plan,
                                      std::chrono::milliseconds limit, const base::Context& workBase, Work work)
      EXCLUDES(mu);
  // "RUNNING", "FAILED", "SESSION_READY" or "REPRESENTATION_READY".
  std::string state(const Handle& p) EXCLUDES(mu);
  void acknowledge(const Handle& p) EXCLUDES(mu);
  // Cancels the work unless a client was told to come back or another
  // request joined; true when it cancelled.
  bool cancelUnacknowledged(const Handle& p) EXCLUDES(mu);
  struct Snapshot {
    std::optional<CastGrant> Grant;
    bool FinaliseStarted = false;
    base::Error Err;
    servermode::CompatibleMediaSource Source;
  };
  Snapshot snapshot(const Handle& p) EXCLUDES(mu);
  // Waits until the work has returned, ctx ends or d passes on the clock
  // (20 ms steps); true when it returned.
  bool waitDone(const base::Context& ctx, const Handle& p, std::chrono::milliseconds d) EXCLUDES(mu);
  base::Result<CastGrant> completeGrant(const base::Context& ctx, const Handle& p, const CastOwner* owner,
                                        base::ByteView receiverIP, const CastMedia& media,
                                        const RepresentationContract& contract) EXCLUDES(mu);
  void forgetGrant(const Handle& p, std::string_view castID) EXCLUDES(mu);
  // Forgets the preparations completed at least 15 minutes ago.
  void Sweep() EXCLUDES(mu);
  // Abandons every preparation (their output is closed) and empties the
  // registry; never waits for the work.
  void clear() EXCLUDES(mu);
  // Waits for the work tasks until ctx ends, holding no lock.
  bool WaitTasks(const base::Context& ctx) { return tasks_.Wait(ctx); }
  void JoinTasks() { tasks_.JoinAll(); }
  std::size_t size() EXCLUDES(mu);

  // Preparation fields, read by the operations above under mu only.
  struct Preparation {
    std::string key, id, representationID, conversionJobID, castAttemptID, clientRequestID, serverRequestID;
    base::WallTime createdAt;
    std::optional<base::SteadyTime> completedAt;
    int arrivals = 0;
    bool acknowledged = false, abandoned = false, done = false;
    base::CancelFunc cancel;
    servermode::CompatibleMediaSource source;
    std::string mimeType, jobID;
    std::int64_t size = 0;
    bool finalised = false;
    base::Error err;
    bool finaliseStarted = false, finaliseDone = false;
    std::optional<CastGrant> grant;
    base::Error grantErr;
  };

private:
  void run(const base::Context& ctx, const Handle& p, const Work& work) EXCLUDES(mu);
  static std::string stateLocked(const Preparation& p);
  diagnostics::Fields correlationLocked(const Preparation& p) const REQUIRES(mu);

  CastStore* store_;
  DiagnosticRecorder record_;
  const base::Clock* clock_;
  base::Mutex mu;
  base::CondVar cv;
  std::map<std::string, Handle, std::less<>> preparations_ GUARDED_BY(mu);
  TaskGroup tasks_;
};

}  // namespace zelvane::cast
