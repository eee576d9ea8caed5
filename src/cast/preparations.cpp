/*
 * Runs each slow conversion once per identity and turns its output into one grant in the cast
 * store. getOrCreate registers an entry and starts run on a task; run files the output or error in
 * the entry and wakes the waiters; completeGrant then moves the output into the store while other
 * callers wait for the outcome. Waits go in 20 ms steps because only run and completeGrant notify
 * the condition variable, not a context that ends or a clock that moves.
 */
#include "cast/preparations.h"

#include <algorithm>

#include "base/context_value.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "cast/media_type.h"
#include "serverhost/errors.h"

namespace zelvane::cast {

namespace {

struct correlationKey {};
// Lookup goes by this object's address, so the key cannot collide with one defined elsewhere.
const correlationKey kCorrelationKey{};

// The kind of a work's error, for the diagnostics: never its text.
std::string errorCategory(const base::Error& err) {
  if (!err) return "none";
  // The first match wins: an error that is both a cancellation and a refusal reads as cancelled.
  if (base::Is(err, base::ErrCanceled)) return "cancelled";
  if (base::Is(err, base::ErrDeadlineExceeded)) return "timeout";
  if (base::Is(err, servermode::ErrRefused)) return "refused";
  if (base::Is(err, servermode::ErrInvalidRequest)) return "invalid_request";
  return "failed";
}

std::string lowerTrim(std::string_view s) { return base::LowerASCII(trimBlanks(s)); }

}  // namespace

std::shared_ptr<const CastPreparationCorrelation> castPreparationCorrelation(const base::Context& ctx) {
  // The cast is unchecked, so nothing but a correlation record may be stored under this key.
  return std::static_pointer_cast<const CastPreparationCorrelation>(base::ContextValue(ctx, &kCorrelationKey));
}

base::Context withCastPreparationCorrelation(const base::Context& ctx,
                                             std::shared_ptr<const CastPreparationCorrelation> correlation) {
  return base::WithValue(ctx, &kCorrelationKey, std::move(correlation));
}

std::string castPreparationIdentity(std::string_view sessionID, std::string_view castAttemptID,
                                    std::string_view receiverIP, std::uint64_t epoch, std::string_view mediaID,
                                    const CastPreparationReceiver& receiver, const mediacompat::Plan& plan) {
  // The order of the parts is fixed by the hash: changing it changes each identity and the IDs
  // derived from it. Receiver texts are normalised first, so the models " TV-1 " and "tv-1" lead
  // to the same preparation.
  std::string joined = std::to_string(epoch);
  for (const std::string& part :
       {std::string(sessionID), std::string(castAttemptID), std::string(mediaID), std::string(receiverIP),
        lowerTrim(receiver.Manufacturer), lowerTrim(receiver.Model), lowerTrim(receiver.ModelNumber),
        plan.Identity()}) {
    joined += '|';
    joined += part;
  }
  return base::HexEncode(crypto::Sha256(base::AsBytes(joined)));
}

std::string castPreparationOpaqueID(std::string_view identity, std::string_view label, std::size_t n) {
  std::string in(identity);
  in += '|';
  in += label;
  const auto d = crypto::Sha256(base::AsBytes(in));
  // Each byte gives two digits: 16 bytes make 32 digits and 12 make 24. A larger n than the digest
  // is cut to its 32 bytes.
  return base::HexEncode(base::ByteView(d.data(), std::min<std::size_t>(n, d.size())));
}

std::chrono::milliseconds castPreparationLimit(std::uint64_t durationMs) {
  using namespace std::chrono;
  constexpr milliseconds lo = seconds(900), hi = hours(4);
  if (durationMs == 0) return lo;
  // Above 4 h either way; kept clear of overflow.
  if (durationMs > static_cast<std::uint64_t>(hi.count())) return hi;
  // Ten minutes give 20 + 5 = 25 minutes. Two minutes give 540 s, raised to 900 s; two hours give
  // 4 h 5 min, cut to 4 h.
  const milliseconds limit(static_cast<std::int64_t>(2 * durationMs) + 300000);
  return std::clamp(limit, lo, hi);
}

CastPreparations::CastPreparations(CastStore* store, DiagnosticRecorder record, const base::Clock* clock)
    : store_(store), record_(std::move(record)), clock_(clock != nullptr ? clock : &base::SystemClock()) {}

// Cancelling comes first so that the join waits for work already told to stop. The tasks hold this
// object's plain pointer and must end before its members do.
CastPreparations::~CastPreparations() {
  clear();
  tasks_.JoinAll();
}

// Only the work's own error counts as FAILED. An error from creating the grant is kept in grantErr
// and does not change the state.
std::string CastPreparations::stateLocked(const Preparation& p) {
  if (!p.done) return "RUNNING";
  if (p.err) return "FAILED";
  if (p.grant) return "SESSION_READY";
  return "REPRESENTATION_READY";
}

diagnostics::Fields CastPreparations::correlationLocked(const Preparation& p) const {
  return {{"preparationId", p.id},
          {"castAttemptId", p.castAttemptID},
          {"representationId", p.representationID},
          {"conversionJobId", p.conversionJobID}};
}

std::pair<CastPreparations::Handle, bool> CastPreparations::getOrCreate(
    std::string_view identity, std::string_view castAttemptID, std::string_view clientRequestID,
    std::string_view serverRequestID, std::string_view receiverProfile, const mediacompat::Plan& plan,
    std::chrono::milliseconds limit, const base::Context& workBase, Work work) {
  // Held from the lookup to the insertion, so two requests with the same identity cannot both
  // start the work.
  base::MutexLock lock(mu);
  if (auto it = preparations_.find(identity); it != preparations_.end()) {
    auto p = it->second;
    // The creator counts as the first arrival, so the first request to join makes this 2 and is
    // logged as poll 1. The joining request's work and limit are not used.
    ++p->arrivals;
    auto fields = correlationLocked(*p);
    fields["requestId"] = std::string(serverRequestID);
    fields["clientRequestId"] = std::string(clientRequestID);
    fields["state"] = stateLocked(*p);
    fields["pollNumber"] = static_cast<std::int64_t>(p->arrivals - 1);
    lock.Unlock();
    if (record_) record_("CastingPreparation", "ExistingPreparationReused", fields);
    return {p, false};
  }
  auto [ctx, cancel] = base::WithTimeout(workBase, limit);
  auto p = std::make_shared<Preparation>();
  p->key = std::string(identity);
  // Derived from the identity, so a preparation started again after being forgotten gets the same
  // IDs. The labels keep the three IDs distinct.
  p->id = "castprep-" + castPreparationOpaqueID(identity, kPreparationIDLabel, 16);
  p->representationID = castPreparationOpaqueID(identity, kRepresentationIDLabel, 16);
  p->conversionJobID = castPreparationOpaqueID(identity, kConversionJobIDLabel, 12);
  p->castAttemptID = std::string(castAttemptID);
  p->clientRequestID = std::string(clientRequestID);
  p->serverRequestID = std::string(serverRequestID);
  p->createdAt = clock_->WallNow();
  p->arrivals = 1;
  p->cancel = cancel;
  preparations_[p->key] = p;
  auto fields = correlationLocked(*p);
  lock.Unlock();

  fields["requestId"] = std::string(serverRequestID);
  fields["clientRequestId"] = std::string(clientRequestID);
  fields["receiverProfile"] = std::string(receiverProfile);
  fields["plan"] = plan.Kind;
  fields["preparationLimitMs"] = static_cast<std::int64_t>(limit.count());
  if (record_) {
    record_("CastingPreparation", "LogicalPreparationCreated", fields);
    record_("CastingPreparation", "RepresentationCreated", fields);
    record_("MediaConversion", "ConversionJobCreated", fields);
  }
  auto correlation = std::make_shared<const CastPreparationCorrelation>(CastPreparationCorrelation{
      p->id, p->castAttemptID, p->representationID, p->conversionJobID, p->clientRequestID, p->serverRequestID});
  auto workCtx = base::WithValue(ctx, &kCorrelationKey, correlation);
  // The task shares ownership of the entry, which therefore outlives its removal from the registry
  // while the work runs.
  tasks_.Go([this, workCtx, p, work = std::move(work)] { run(workCtx, p, work); });
  return {p, true};
}

void CastPreparations::run(const base::Context& ctx, const Handle& p, const Work& work) {
  diagnostics::Fields fields;
  base::CancelFunc cancel;
  {
    base::MutexLock lock(mu);
    fields = correlationLocked(*p);
    cancel = p->cancel;
  }
  if (record_) record_("CastingPreparation", "PreparationLaunchStarted", fields);
  // An empty work function becomes an ordinary failure; calling it would throw.
  auto result = work ? work(ctx) : base::Result<servermode::CompatibleMediaSource>(servermode::ErrInvalidRequest);
  cancel();
  std::string state;
  base::Error err;
  {
    base::MutexLock lock(mu);
    // Set on failure too, so a failed entry stays for the keep time and repeated requests see its
    // error instead of starting the work again.
    p->completedAt = clock_->SteadyNow();
    if (!result) p->err = result.error();
    err = p->err;
    if (result) {
      // The flag is tested under the lock that also guards storing the output. Either clear came
      // first and the output is closed here, or clear finds it in the entry.
      if (p->abandoned) {
        if (result->Closer) (void)result->Closer->Close();
      } else {
        p->source = std::move(*result);
        // Kept apart from the source because completeGrant moves that away; snapshot can still
        // describe the output afterwards.
        p->mimeType = p->source.MIMEType;
        p->jobID = p->source.JobID;
        p->size = p->source.Size;
        p->finalised = p->source.Finalised;
      }
    }
    p->done = true;
    state = stateLocked(*p);
    cv.NotifyAll();
  }
  fields["state"] = state;
  fields["errorCategory"] = errorCategory(err);
  if (record_) record_("CastingPreparation", "PreparationWorkCompleted", fields);
}

std::string CastPreparations::state(const Handle& p) {
  base::MutexLock lock(mu);
  return stateLocked(*p);
}

void CastPreparations::acknowledge(const Handle& p) {
  base::MutexLock lock(mu);
  p->acknowledged = true;
}

bool CastPreparations::cancelUnacknowledged(const Handle& p) {
  base::MutexLock lock(mu);
  if (p->acknowledged || p->arrivals > 1) return false;
  // The entry stays registered, so the same identity still finds it until Sweep drops it after the
  // work has returned.
  p->abandoned = true;
  p->cancel();
  return true;
}

CastPreparations::Snapshot CastPreparations::snapshot(const Handle& p) {
  base::MutexLock lock(mu);
  Snapshot s;
  s.Source = p->source;
  // Once completeGrant has taken the source, the copy above is empty and these four values are all
  // that is left of it.
  s.Source.MIMEType = p->mimeType;
  s.Source.JobID = p->jobID;
  s.Source.Size = p->size;
  s.Source.Finalised = p->finalised;
  s.Grant = p->grant;
  s.FinaliseStarted = p->finaliseStarted;
  s.Err = p->err;
  return s;
}

bool CastPreparations::waitDone(const base::Context& ctx, const Handle& p, std::chrono::milliseconds d) {
  // The limit runs on the injected clock while each wait step is real time, so advancing a fake
  // clock is noticed at the next step. A limit of zero just reports the current state.
  const auto deadline = clock_->SteadyNow() + d;
  base::MutexLock lock(mu);
  while (!p->done && !ctx.Done() && clock_->SteadyNow() < deadline) cv.WaitFor(mu, std::chrono::milliseconds(20));
  return p->done;
}

base::Result<CastGrant> CastPreparations::completeGrant(const base::Context& ctx, const Handle& p,
                                                        const CastOwner* owner, base::ByteView receiverIP,
                                                        const CastMedia& media,
                                                        const RepresentationContract& contract) {
  base::MutexLock lock(mu);
  // A repeated request gets the stored grant without touching the store.
  if (p->grant) return *p->grant;
  // Another request has taken the source. This one waits for its outcome, or leaves with the
  // context's error if ctx ends first.
  if (p->finaliseStarted) {
    while (!p->finaliseDone) {
      if (auto e = ctx.Err()) return e;
      cv.WaitFor(mu, std::chrono::milliseconds(20));
    }
    if (p->grant) return *p->grant;
    return p->grantErr;
  }
  if (p->err) return p->err;
  // Does not wait for the work. Nothing has been taken yet, so a later call can still succeed.
  if (!p->done) return servermode::ErrRefused;
  auto source = std::move(p->source);
  p->source = {};
  // Set before unlocking, which makes this the one caller that creates the grant. With the source
  // moved out, a Sweep or clear in the meantime finds nothing to close.
  p->finaliseStarted = true;
  const std::string attempt = p->castAttemptID;
  lock.Unlock();

  // Copied before the source is moved into the call, so the output can still be closed if no grant
  // comes of it.
  auto closer = source.Closer;
  auto grant = store_->CreateRepresentation(owner, receiverIP, attempt, media, contract, std::move(source));
  if (!grant && closer) (void)closer->Close();

  lock.Lock();
  if (grant) p->grant = *grant;
  else p->grantErr = grant.error();
  p->finaliseDone = true;
  cv.NotifyAll();
  return grant;
}

void CastPreparations::forgetGrant(const Handle& p, std::string_view castID) {
  if (!p) return;
  base::MutexLock lock(mu);
  // A cast ID that is not the current grant's changes nothing. After a match, finaliseStarted
  // stays set, so later completeGrant calls return the refusal rather than creating a second
  // grant.
  if (p->grant && p->grant->ID == castID) {
    p->grant.reset();
    p->grantErr = servermode::ErrRefused;
  }
}

void CastPreparations::Sweep() {
  std::vector<std::shared_ptr<base::Closer>> closers;
  {
    base::MutexLock lock(mu);
    const auto now = clock_->SteadyNow();
    for (auto it = preparations_.begin(); it != preparations_.end();) {
      auto& p = *it->second;
      // Running work has no completion time and is passed over, however old it is. Exactly 15
      // minutes is enough to be dropped.
      if (p.completedAt && now - *p.completedAt >= kKeep) {
        if (p.source.Closer) closers.push_back(p.source.Closer);
        p.source = {};
        it = preparations_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed after the lock is released, so a slow closer does not hold up other requests.
  for (auto& c : closers) (void)c->Close();
}

void CastPreparations::clear() {
  std::vector<std::shared_ptr<base::Closer>> closers;
  {
    base::MutexLock lock(mu);
    for (auto& [k, p] : preparations_) {
      // Marks the entry before cancelling, so work that still succeeds has its output closed by
      // run. Outputs already turned into grants are no longer here and are left alone.
      p->abandoned = true;
      p->cancel();
      if (p->source.Closer) closers.push_back(p->source.Closer);
      p->source = {};
    }
    preparations_.clear();
  }
  for (auto& c : closers) (void)c->Close();
}

std::size_t CastPreparations::size() {
  base::MutexLock lock(mu);
  return preparations_.size();
}

}  // namespace zelvane::cast
