// Cast creation: a signed-in sender asks for one library item to be made
// playable by a TV on the same LAN. The request is checked, the item
// resolved in the sender's scope, inspected where facts are missing and
// planned against the receiver's target; the delivery is direct,
// progressive (converted while the TV plays) or finalised (a finished file
// prepared first, with 202 answers meanwhile). The 201 answer carries the
// stream token, so it is built in a wiped buffer; a grant whose answer did
// not reach the sender is revoked again. Every stage goes to the cast
// request trace.
#include <arpa/inet.h>

#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/gojson.h"
#include "base/random.h"
#include "base/text.h"
#include "cast/preparations.h"
#include "cast/target.h"
#include "cast/trace.h"
#include "servermode/api.h"
#include "servermode/cast_glue.h"
#include "servermode/controller.h"
#include "servermode/identifiers.h"

namespace zelvane::servermode {

namespace {

// Fixed texts the sender sees. Internal causes go to the diagnostics and the trace instead, so
// several different failures can share one of these sentences.
constexpr char kPlaybackRefusal[] = "This video couldn't be prepared for playback.";
constexpr char kCancelled[] = "Casting preparation was cancelled.";
constexpr char kPreparationFailed[] = "This video couldn't be prepared for the TV.";
constexpr char kUntitled[] = "Zelvane video";
// The longest the request that started a preparation is held open for it. A conversion done within
// 1.5 s is answered with a 201 straight away; a longer one gets a 202 and the sender asks again.
constexpr auto kCreatorWait = std::chrono::milliseconds(1500);

// The address in 4 bytes, or 16 for an IPv6 text; empty when it parses as
// neither.
base::Bytes parseIP(const std::string& text) {
  // Sixteen bytes fit the larger of the two forms; the IPv4 parse fills the first four. inet_pton
  // returns 1 on success alone, so both 0 (not an address) and -1 move on to the next attempt.
  std::uint8_t buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return base::Bytes(buf, buf + 4);
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return base::Bytes(buf, buf + 16);
  return {};
}

// The receiver as the cast store keys it: dotted IPv4 text.
std::string receiverText(base::ByteView ip) {
  // For a 16-byte address the last four bytes are used, which is where an IPv4-mapped IPv6 address
  // keeps its IPv4 part. The input must hold 4 or 16 bytes, because the indexing has no length
  // check of its own.
  const std::size_t o = ip.size() == 16 ? 12 : 0;
  return std::to_string(ip[o]) + "." + std::to_string(ip[o + 1]) + "." + std::to_string(ip[o + 2]) + "." +
         std::to_string(ip[o + 3]);
}

// Gives diagnostics a short category and leaves the error's own text out. The order matters for
// wrapped errors: a cancellation wrapped in a PathError is reported as Cancelled, because the Is
// checks come before the As checks.
std::string errorTypeName(const base::Error& err) {
  if (!err) return "None";
  if (base::Is(err, base::ErrCanceled)) return "Cancelled";
  if (base::Is(err, base::ErrDeadlineExceeded)) return "DeadlineExceeded";
  if (base::Is(err, ErrRefused)) return "Refused";
  if (base::Is(err, base::ErrShortWrite)) return "ShortWrite";
  if (base::As<base::PathError>(err)) return "PathError";
  if (base::As<base::SyscallError>(err)) return "SyscallError";
  return "Error";
}

// Plan kinds that end the request with a 415. KindInspectionRequired belongs here because the
// planner runs after the one inspection this request makes, so there is no later step that could
// supply the facts it still wants.
bool refusedKind(std::string_view kind) {
  return kind == mediacompat::KindUnsupported || kind == mediacompat::KindFallbackExternalPlayer ||
         kind == mediacompat::KindInspectionRequired;
}

// Runs a callback when the scope ends, whichever return is taken. Copying is deleted because two
// copies would run the same cleanup twice. Objects in one scope run in reverse order of
// declaration, which the handler below relies on.
class scopeExit {
public:
  explicit scopeExit(std::function<void()> f) : f_(std::move(f)) {}
  ~scopeExit() {
    // Calling an empty std::function throws, and an exception leaving a destructor ends the
    // process, hence the check.
    if (f_) f_();
  }
  void arm(std::function<void()> f) { f_ = std::move(f); }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

private:
  std::function<void()> f_;
};

}  // namespace

// Works as a chain of early returns. Two scope guards carry the duties that must hold on every
// road: outcome, declared first and so run last, records how the request ended; revoke, declared
// once a grant exists, undoes that grant. Both read the flag answered, so a new exit that delivers
// an answer has to set it, and one that does not must leave it false.
void Controller::handleCreateCast(ResponseWriter& inner, const Request& r, std::uint64_t epoch) {
  // Each request takes a number here, before anything is checked, so rejected requests use up
  // sequence numbers too.
  cast::castSessionTrace trace(
      [this](const std::string& c, const std::string& n, const diagnostics::Fields& f) { record(c, n, f); },
      nextCastSequence(), clock_);
  const std::string headerAttempt(base::TrimSpace(r.Header.Get("X-Zelvane-Cast-Attempt-ID")));
  const std::string headerClient(base::TrimSpace(r.Header.Get("X-Zelvane-Client-Request-ID")));
  // A missing header is valid; a present one must have the right form. If either is malformed
  // neither ID enters the trace, and the 400 waits until the outcome guard and the first stage are
  // in place, so the rejection is traced as well.
  const bool headersValid = (headerAttempt.empty() || validCastAttemptID(headerAttempt)) &&
                            (headerClient.empty() || validClientRequestID(headerClient));
  if (headersValid) {
    trace.setCastAttemptID(headerAttempt);
    trace.setClientRequestID(headerClient);
  }
  // Set before any answer can be written, so error answers carry the request ID too and can be
  // matched with the trace.
  inner.Header().Set("X-Zelvane-Request-ID", trace.id());
  // From here the code writes through this observer, not through inner. Its status, byte count and
  // write error are what the two scope guards report.
  responseWriteObserver w(inner);
  // Becomes true in two places: after a 202 for a pending preparation, and after a 201 that was
  // written without error while the request was still alive.
  bool answered = false;
  // The outcome of the request, recorded last whatever the road.
  scopeExit outcome([&] {
    // Read when the guard runs, not when it is declared, so a cancellation at any point of the
    // handler is seen. An answered request counts as completed even if its context has ended
    // since.
    const bool cancelled = r.Context.Done();
    const std::string kind = answered ? "completed" : cancelled ? "cancelled" : "failed";
    diagnostics::Fields f{{"outcome", kind},
                          {"status", w.status},
                          {"responseBytes", w.written},
                          {"responseWriteFailed", static_cast<bool>(w.writeErr)},
                          {"requestContextCancelled", cancelled}};
    if (w.writeErr) f["errorCategory"] = errorTypeName(w.writeErr);
    trace.stage(answered    ? "CastSessionRequestCompleted"
                : cancelled ? "CastSessionRequestCancelled"
                            : "CastSessionRequestFailed",
                f);
  });
  trace.stage("CastSessionRequestReceived");
  if (!headersValid) {
    trace.stage("RequestRejected", {{"reason", "invalid_client_correlation"}});
    return writeAPIError(w, 400);
  }
  auto auth = authenticateRequest(w, r, epoch, true);
  if (!auth) return;
  const AccessSession& session = auth->Session;

  castCreateRequest req;
  const bool read = decodeJSON(r, [&](StrictReader& j) { return readCastCreateRequest(j, req); });
  // The attempt ID may come in the body, the header or both, but two different values are refused:
  // the trace already carries the header's ID, and the stages of one request would otherwise fall
  // under two attempts.
  if (!read || !validCastCreateRequest(req) ||
      (!req.CastAttemptID.empty() && !headerAttempt.empty() && req.CastAttemptID != headerAttempt)) {
    trace.stage("RequestRejected", {{"reason", "invalid_request_or_correlation_mismatch"}});
    return writeAPIError(w, 400);
  }
  // The body's ID wins, then the header's, then a generated one. The attempt goes into the
  // preparation identity further down, so a sender that repeats a request after a 202 needs to
  // send the same ID; without one, each request gets a fresh random attempt.
  std::string attempt = !req.CastAttemptID.empty() ? req.CastAttemptID : headerAttempt;
  if (attempt.empty()) {
    auto id = GenerateOpaqueID(random_);
    if (!id.ok()) return writeAPIError(w, 503);
    attempt = "cast-" + *id;
  }
  trace.setCastAttemptID(attempt);
  trace.stage("AuthenticationCompleted");

  // Text that does not parse gives empty bytes, which go into the host lookup along with the
  // interfaces the server may use. No matching host, or a server without a port, ends in a 400,
  // since no stream URL could be built for the TV.
  const base::Bytes receiverIP = parseIP(req.ReceiverIP);
  const auto snap = runningSnapshot();
  const auto host = castHostForReceiver(receiverIP, snap->Eligible);
  if (!host || snap->Port == 0) return writeAPIError(w, 400);
  const std::string receiver = receiverText(receiverIP);

  CastSettings settings;
  {
    // Copied under the lock and used without it afterwards. The handler goes on with this copy, so
    // a change of settings during a long preparation is not seen by the title and last-receiver
    // steps below.
    base::MutexLock held(mu);
    settings = persisted_.Casting;
  }
  // Consent counts for the epoch in which it was given: consent stored under epoch 6 does not
  // allow a cast under epoch 7, even with casting enabled.
  if (!settings.Enabled || !settings.ConsentGranted || settings.ConsentEpoch != epoch) return writeAPIError(w, 403);

  const base::Context& scoped = auth->Ctx;
  // The lookup runs with the session's scoped context. A refused lookup and an unavailable item
  // both give 404, so the sender cannot tell a hidden item from one that is gone.
  auto fetched = authority_->RemoteMedia(scoped, req.MediaID, epoch);
  if (!fetched.ok() || !fetched->Available) return writeAPIError(w, 404);
  RemoteMedia item = std::move(*fetched);
  trace.stage("MediaResolved", {{"available", true}});

  cast::CastReceiverReport report{req.Provider, req.TargetClass, req.Evidence, req.ReceiverManufacturer,
                                  req.ReceiverSupportsMpegTs};
  // The target is built from what the sender reports about the TV together with the session ID;
  // the planning below measures the source against it.
  const mediacompat::TargetCapabilities target = cast::castCompatibilityTarget(session.ID, report);
  mediacompat::SourceProfile source = item.SourceProfile;
  // The catalogue's own columns stand in only when container, video codec and audio codec are all
  // empty. A profile with even one of them is kept as it is, and its gaps are left to the evidence
  // check.
  if (source.Container.empty() && source.VideoCodec.empty() && source.AudioCodec.empty()) {
    source = mediacompat::SourceProfile{};
    source.Container = item.Container;
    source.MIMEType = item.MIMEType;
    source.VideoCodec = item.VideoCodec;
    source.AudioCodec = item.AudioCodec;
    source.Width = item.Width;
    source.Height = item.Height;
    source.InspectionBasis = "catalogue";
  }
  auto refuse = [&] { writeErrorBody(w, 415, "unsupported_cast_media", kPlaybackRefusal); };
  // Lists the facts needed for this target that the profile lacks. An empty list skips the
  // inspection; otherwise the item is inspected once and the list is worked out again from the
  // result.
  std::vector<std::string> missing = mediacompat::MissingEvidence(source, target);
  record("MediaCompatibility", "InspectionStarted",
         {{"inspectionBasis", source.InspectionBasis}, {"missingFields", missing}});
  if (!missing.empty()) {
    // Inspection is an optional extension of the host. Without it the missing facts cannot be had,
    // so the cast is refused with 415 instead of being planned on guesses.
    auto* inspection = HostExtension<CompatibilityInspectionAuthority>(authority_);
    if (inspection == nullptr) {
      record("MediaCompatibility", "InspectionFailed",
             {{"inspectionBasis", "managed-ffprobe-authority"},
              {"errorCategory", "InspectionUnavailable"},
              {"missingFields", missing}});
      return refuse();
    }
    auto inspected = inspection->InspectRemoteMedia(scoped, req.MediaID, epoch);
    if (!inspected.ok()) {
      record("MediaCompatibility", "InspectionFailed",
             {{"inspectionBasis", "managed-ffprobe-authority"},
              {"errorCategory", errorTypeName(inspected.error())},
              {"missingFields", missing}});
      return refuse();
    }
    source = std::move(*inspected);
    missing = mediacompat::MissingEvidence(source, target);
  }
  record("MediaCompatibility", "InspectionCompleted", cast::serverCompatibilityInspectionFields(missing, source));
  cast::CastMedia media;
  media.ID = item.ID;
  media.MIMEType = item.MIMEType;
  media.Container = item.Container;
  media.Available = item.Available;
  media.Size = item.Size;
  media.DurationMS = item.DurationMS;
  trace.stage("MediaCharacteristicsClassified", cast::castMediaCharacteristics(media, source));
  // Checked only after the inspection result and the media characteristics are recorded, so the
  // diagnostics show which facts were still missing when the cast was refused.
  if (!missing.empty()) return refuse();

  record("MediaCompatibility", "TargetResolved",
         {{"targetClass", target.TargetClass},
          {"provider", target.Provider},
          {"transport", target.Transport},
          {"evidence", target.Evidence}});
  mediacompat::Plan plan = mediacompat::Planner().Plan(source, target);
  // Raises the plan to a finished file for conversions the helper counts as brief. It has to come
  // before the plan is recorded and copied into media, or those would still describe a progressive
  // delivery.
  if (cast::castDeliversBriefConversionFinalised(item.DurationMS, plan)) plan.FinalisedOutput = true;
  cast::recordServerCompatibilityPlan(
      [this](const std::string& c, const std::string& n, const diagnostics::Fields& f) { record(c, n, f); }, plan);
  const std::vector<std::string> incompatible = mediacompat::Incompatibilities(source, target);
  const bool converting = plan.RequiresConversion();
  record("MediaCompatibility", "DecisionExplained",
         {{"plan", plan.Kind},
          {"requiresConversion", converting},
          {"incompatibleFields", incompatible},
          {"targetClass", target.TargetClass},
          {"evidence", target.Evidence}});
  if (refusedKind(plan.Kind)) return refuse();
  trace.stage("CompatibilityCompleted",
              {{"plan", plan.Kind}, {"requiresConversion", converting}, {"incompatibleFields", incompatible}});
  trace.stage("RepresentationDecisionMade", {{"plan", plan.Kind},
                                             {"deliveryMode", plan.Kind},
                                             {"requiresConversion", converting},
                                             {"finalised", plan.FinalisedOutput}});
  media.CompatibilityPlan = plan;

  // Both parts are needed: a plan that converts nothing is delivered directly whatever its
  // FinalisedOutput says. The three roads are therefore finalised, converting but not finalised
  // (progressive), and neither (direct).
  const bool finalised = converting && plan.FinalisedOutput;
  const auto owner = castOwnerOf(session);
  cast::CastPreparations::Handle preparation;
  bool preparationCreated = false;
  std::string representationID;
  const std::chrono::milliseconds limit = cast::castPreparationLimit(item.DurationMS);
  if (finalised) {
    auto* finaliser = HostExtension<FinalisedCompatibilityAuthority>(authority_);
    // Both extensions are required before getOrCreate, so no preparation is started that could not
    // be used. The progressive road makes its own check for CompatibilityAuthority below.
    if (HostExtension<CompatibilityAuthority>(authority_) == nullptr || finaliser == nullptr) return refuse();
    // The identity is built from the session, attempt, receiver, epoch, item, receiver model
    // details and plan. A repeat in which these are unchanged can find the running preparation
    // instead of starting a second conversion.
    const std::string identity = cast::castPreparationIdentity(
        session.ID, attempt, receiver, epoch, req.MediaID,
        {req.ReceiverManufacturer, req.ReceiverModel, req.ReceiverModelNumber}, plan);
    const std::string mediaID = req.MediaID;
    // The work gets the owner's context, not the request's, because it has to go on after a 202
    // ends this request. For the same reason the lambda holds its own copies of the item ID, epoch
    // and plan; a reference to a local would dangle by then.
    std::tie(preparation, preparationCreated) = castPreparations_.getOrCreate(
        identity, attempt, headerClient, trace.id(), plan.TargetClass, plan, limit, owner.Context,
        [finaliser, mediaID, epoch, plan](const base::Context& ctx) {
          return finaliser->PrepareRemoteCompatibleMedia(ctx, mediaID, epoch, plan);
        });
    // Taken from the preparation, not generated, so requests that share a preparation name the
    // same representation.
    representationID = preparation->representationID;
  } else {
    auto id = GenerateOpaqueID(random_);
    if (!id.ok()) return writeAPIError(w, 503);
    representationID = *id;
  }
  trace.setRepresentationID(representationID);
  // Built from the library item's type and size together with the plan, before the converting
  // branch below overwrites both. For a finished file the length and range fields are corrected
  // once the prepared source is known.
  cast::RepresentationContract contract = cast::representationContract(representationID, item.MIMEType, item.Size, plan);
  {
    diagnostics::Fields f{{"deliveryMode", contract.DeliveryMode}, {"finalised", contract.Finalised}};
    if (preparation) {
      f["preparationId"] = preparation->id;
      f["conversionJobId"] = preparation->conversionJobID;
      f["preparationCreated"] = preparationCreated;
    }
    trace.stage("RepresentationSelected", f);
  }

  std::optional<cast::CastGrant> grant;
  CompatibleMediaSource held;  // a prepared source this request must close
  // The item now describes the conversion's output. Size, width and height become 0 because the
  // original's values no longer hold; a finished file gets its real size back below.
  if (converting) {
    if (HostExtension<CompatibilityAuthority>(authority_) == nullptr) return refuse();
    media.MIMEType = cast::convertedMIMEType(plan.Target.Container);
    media.Container = plan.Target.Container;
    item.MIMEType = media.MIMEType;
    item.Container = plan.Target.Container;
    item.VideoCodec = plan.Target.VideoCodec;
    item.AudioCodec = plan.Target.AudioCodec;
    item.Width = 0;
    item.Height = 0;
    item.Size = 0;
    media.Size = 0;
  }
  if (finalised) {
    const std::string& prepID = preparation->id;
    const std::string& jobID = preparation->conversionJobID;
    const std::int64_t limitMs = limit.count();
    if (preparationCreated) {
      trace.stage("RepresentationPreparationStarted", {{"preparationId", prepID},
                                                       {"conversionJobId", jobID},
                                                       {"receiverProfile", plan.TargetClass},
                                                       {"preparationLimitMs", limitMs}});
      trace.stage("TranscodeOrRemuxStarted", {{"plan", plan.Kind}, {"preparationId", prepID}, {"conversionJobId", jobID}});
      diagnostics::Fields f{{"receiverProfile", plan.TargetClass}, {"plan", plan.Kind},
                            {"preparationId", prepID},            {"castAttemptId", preparation->castAttemptID},
                            {"representationId", representationID}, {"conversionJobId", jobID}};
      record("MediaConversion", "Requested", f);
      // The same fields serve two events, and the second is recorded without the plan.
      f.erase("plan");
      record("MediaConversion", "FinalisationStarted", f);
    } else {
      trace.stage("RepresentationPreparationReused", {{"preparationId", prepID},
                                                      {"conversionJobId", jobID},
                                                      {"preparationState", castPreparations_.state(preparation)}});
    }
    bool ready = false;
    if (preparationCreated) {
      // The wait compares the controller's clock with its deadline.
      ready = castPreparations_.waitDone(r.Context, preparation, kCreatorWait);
      if (!ready && r.Context.Done()) {
        // The sender left before it was told of the preparation. The return value says whether the
        // shared work was cancelled, and it goes into both trace stages.
        const bool sharedWorkCancelled = castPreparations_.cancelUnacknowledged(preparation);
        const bool childWorkReturned =
            castPreparations_.waitDone(base::Context(), preparation, kCreatorWait);
        trace.stage("RepresentationPreparationFailed", {{"errorCategory", errorTypeName(r.Context.Err())},
                                                        {"requestContextCancelled", true},
                                                        {"sharedWorkCancelled", sharedWorkCancelled}});
        trace.stage("CancellationCleanupCompleted", {{"childWorkReturned", childWorkReturned},
                                                     {"sessionCreated", false},
                                                     {"preparedSourcePresent", false},
                                                     {"preparedSourceClosed", true},
                                                     {"sharedWorkCancelled", sharedWorkCancelled}});
        return writeErrorBody(w, 503, "cast_preparation_cancelled", kCancelled);
      }
    } else {
      ready = castPreparations_.waitDone(r.Context, preparation, std::chrono::milliseconds(0));
    }
    if (!ready) {
      // Comes before the 202 is written: from here the preparation is meant to outlive this
      // request, and the cancelling branch above has been passed.
      castPreparations_.acknowledge(preparation);
      // Retry-After counts in seconds; the two retryAfterMs fields below repeat it as 5000. Change
      // the three together.
      w.Header().Set("Retry-After", "5");
      w.Header().Set("X-Zelvane-Cast-Preparation-ID", prepID);
      w.Header().Set("X-Zelvane-Cast-Representation-ID", representationID);
      const std::string state = castPreparations_.state(preparation);
      record("MediaConversion", "FinalisationPending",
             {{"castAttemptId", attempt},
              {"representationId", representationID},
              {"preparationId", prepID},
              {"conversionJobId", jobID},
              {"receiverProfile", plan.TargetClass},
              {"preparationLimitMs", limitMs},
              {"retryAfterMs", 5000},
              {"conversionState", state}});
      trace.stage("RepresentationPreparationPending", {{"preparationId", prepID},
                                                       {"conversionJobId", jobID},
                                                       {"receiverProfile", plan.TargetClass},
                                                       {"preparationLimitMs", limitMs},
                                                       {"retryAfterMs", 5000}});
      writeErrorBody(w, 202, "cast_preparation_pending", "The video is still being prepared for the TV.");
      // A 202 counts as completed in the outcome although there is no session yet. The revoke
      // guard does not exist at this point, because no grant has been made.
      answered = true;
      return;
    }
    // One snapshot supplies the error, the source and the grant, so the checks below judge values
    // taken together.
    const auto snapshot = castPreparations_.snapshot(preparation);
    const CompatibleMediaSource& src = snapshot.Source;
    // The result must be a finished file of known, positive size in the container type promised
    // above. Its reader and closer are demanded only when no grant exists and its making has not
    // begun.
    const bool acceptable = !snapshot.Err && src.Finalised && src.Size > 0 && src.MIMEType == media.MIMEType &&
                            (snapshot.Grant || snapshot.FinaliseStarted || (src.ReaderAt && src.Closer));
    if (!acceptable) {
      // Starts as true so that a preparation without a source to close is not reported as a failed
      // close.
      bool closed = true;
      const bool present = static_cast<bool>(src.Closer);
      if (!snapshot.Grant && src.Closer) closed = src.Closer->Close().ok();
      const std::string category = !snapshot.Err ? "InvalidFinalisedRepresentation" : errorTypeName(snapshot.Err);
      record("MediaConversion", "FinalisationFailed",
             {{"castAttemptId", attempt}, {"representationId", representationID}, {"errorCategory", category}});
      trace.stage("RepresentationPreparationFailed",
                  {{"errorCategory", category}, {"requestContextCancelled", r.Context.Done()}});
      if (r.Context.Done()) {
        trace.stage("CancellationCleanupCompleted", {{"childWorkReturned", true},
                                                     {"sessionCreated", false},
                                                     {"preparedSourcePresent", present},
                                                     {"preparedSourceClosed", closed}});
      }
      return writeErrorBody(w, 503, "cast_preparation_failed", kPreparationFailed);
    }
    // The size is known now, so the item, the media and the contract leave the unknown-length
    // state together. A finished file can offer byte ranges and seeking, which the contract states
    // before the grant is made from it.
    item.Size = static_cast<std::uint64_t>(src.Size);
    media.Size = item.Size;
    contract.LengthKnown = true;
    contract.ContentLength = src.Size;
    contract.RangeSupported = true;
    contract.AcceptRanges = "bytes";
    contract.Seekable = true;
    contract.Progressive = false;
    contract.Finalised = true;
    contract.HTTPSemantics = "GET_HEAD_RANGE";
    contract.HeadSemantics = "SAME_HEADERS_AS_GET_NO_BODY";
    contract.DLNAOperation = "01";
    contract.TransferFraming = "FIXED_CONTENT_LENGTH";
    record("MediaConversion", "FinalisationCompleted",
           {{"castAttemptId", attempt},
            {"representationId", representationID},
            {"conversionJobId", src.JobID},
            {"contentLength", src.Size}});
    trace.stage("TranscodeOrRemuxReady", {{"plan", plan.Kind}, {"contentLength", src.Size}});
    trace.stage("RepresentationPreparationCompleted", {{"contentLength", src.Size}});
    // An earlier request with the same preparation may already have made the grant. It is used
    // again, so a repeated request is given the same cast session and not a second one.
    if (snapshot.Grant) {
      grant = *snapshot.Grant;
    } else {
      // The grant is made through the preparation, which keeps it; that is how a later snapshot
      // can return it and why the revoke guard has to make the preparation forget it.
      auto made = castPreparations_.completeGrant(r.Context, preparation, &owner, receiverIP, media, contract);
      if (!made.ok()) return writeAPIError(w, 503);
      grant = std::move(*made);
    }
  }

  if (r.Context.Done()) {
    trace.stage("RequestCancelledBeforeSessionCreation", {{"preparedSourceClosed", true}});
    trace.stage("CancellationCleanupCompleted",
                {{"childWorkReturned", true}, {"sessionCreated", false}, {"preparedSourceClosed", true}});
    return writeErrorBody(w, 503, "cast_preparation_cancelled", kCancelled);
  }
  // The direct and progressive roads make their grant here, straight in the cast store. A media
  // type the store does not support is the sender's 415; any other failure is a 503.
  if (!grant) {
    auto made = casts_.CreateRepresentation(&owner, receiverIP, attempt, media, contract, {});
    if (!made.ok()) {
      if (base::Is(made.error(), cast::ErrUnsupportedCastMedia)) {
        return writeErrorBody(w, 415, "unsupported_cast_media", "This file type cannot be cast to this device.");
      }
      return writeAPIError(w, 503);
    }
    grant = std::move(*made);
  }

  // From here a grant exists: unless the answer reaches the sender it is
  // revoked when the handler returns (before the outcome is recorded).
  std::string reason = "handler_returned_before_response_delivery";
  base::Error keptErr;
  // Copied so that the guard does not depend on the state of the grant object when the handler
  // ends.
  const std::string grantID = grant->ID;
  scopeExit revoke([&] {
    if (answered) return;
    // The session is stopped first, then the preparation drops its link to it. Without the second
    // step a repeated request could be given this stopped grant from the snapshot. The forgetting
    // names the grant ID, so it concerns this grant.
    casts_.Stop(grantID);
    if (preparation) castPreparations_.forgetGrant(preparation, grantID);
    diagnostics::Fields f{{"reason", reason},
                          {"sessionCreated", true},
                          {"sessionRevoked", true},
                          {"responseStatus", w.status},
                          {"responseBytes", w.written},
                          {"responseWriteFailed", static_cast<bool>(keptErr)},
                          {"requestContextCancelled", r.Context.Done()}};
    if (keptErr) f["errorCategory"] = errorTypeName(keptErr);
    trace.stage("UndeliveredGrantRevoked", f);
    trace.stage("ResponseDeliveryCleanupCompleted", f);
    if (r.Context.Done()) trace.stage("CancellationCleanupCompleted", f);
  });
  if (r.Context.Done()) {
    reason = "request_cancelled_after_session_creation";
    trace.stage("RequestCancelledAfterSessionCreation", {{"sessionRevocationPending", true}});
    // An error answer leaves answered false on purpose: the sender has no stream URL, so the grant
    // is still revoked.
    return writeErrorBody(w, 503, "cast_preparation_cancelled", kCancelled);
  }
  trace.stage("StreamReady", {{"seekable", grant->Representation.Seekable},
                              {"contentLength", grant->Representation.ContentLength}});
  // Only a Full session may change the stored settings.
  if (!req.ReceiverName.empty() && req.ReceiverName != settings.LastReceiver && session.Scope != kScopeFamily) {
    (void)UpdateCastingSettings({true, true, settings.SendRealTitle, req.ReceiverName});
  }
  // The real title needs both the stored setting and the sender's request. If either is false the
  // answer carries the neutral title.
  const std::string title = settings.SendRealTitle && req.SendRealTitle ? item.Name : std::string(kUntitled);
  if (r.Context.Done()) {
    reason = "request_cancelled_before_response_write";
    trace.stage("RequestCancelledBeforeResponseWrite", {{"sessionRevocationPending", true}});
    return;
  }

  // Counted from the grant's creation, not from now, so a repeat that is handed an existing grant
  // reports the same expiry. Both parts are turned into milliseconds before they are added.
  const std::int64_t expires =
      std::chrono::duration_cast<std::chrono::milliseconds>(grant->Created.time_since_epoch()).count() +
      std::chrono::duration_cast<std::chrono::milliseconds>(cast::CastStore::kMax).count();
  // The ordered form keeps the members in the sequence they are assigned, so the answer's layout
  // is fixed by the lines below.
  nlohmann::ordered_json body;
  body["id"] = grant->ID;
  body["castAttemptId"] = attempt;
  body["representationId"] = representationID;
  body["representation"] = grant->Representation;
  body["mimeType"] = grant->MIMEType;
  // A conversion reports the length from its representation, the finished file's size where there
  // is one. A direct item reports its library size.
  body["size"] = converting ? grant->Representation.ContentLength : static_cast<std::int64_t>(item.Size);
  body["durationMs"] = item.DurationMS;
  body["width"] = converting ? 0u : item.Width;
  body["height"] = converting ? 0u : item.Height;
  body["title"] = title;
  body["compatible"] = true;
  body["compatibilityPlan"] = plan.Kind;
  body["targetProfile"] = plan.Target;
  body["seekable"] = grant->Representation.Seekable;
  body["compatibilityWarning"] = "";
  body["expiresUnixMs"] = expires;
  auto encoded = base::EncodeGoJSON(body);
  if (!encoded.ok()) return writeAPIError(w, 503);
  // The stream URL carries the token: it joins the answer in a wiped buffer
  // only.
  SecretText text;
  // The last character is cut off and has to be the object's closing brace. The text then
  // continues with a comma and the streamUrl member, and the final append closes the object:
  // {"id":...} becomes {"id":...,"streamUrl":"..."}.
  text.Append(std::string_view(*encoded).substr(0, encoded->size() - 1));
  text.Append(",\"streamUrl\":\"http://");
  // A host containing a colon is an IPv6 literal and needs brackets in a URL, as its own colons
  // could not be told from the one before the port.
  text.Append(host->find(':') != std::string::npos ? "[" + *host + "]" : *host);
  text.Append(":" + std::to_string(snap->Port));
  text.Append(grant->RequestPath.text());
  text.Append("\"}");
  w.Header().Set("X-Zelvane-Cast-Session-ID", grant->ID);
  trace.stage("ResponseCreated", {{"status", 201}});
  const base::IOResult wrote = writeJSONObserved(w, 201, text);
  if (wrote.err) {
    reason = "response_write_failed";
    // Kept for the revoke guard, which runs after this block and reports the category. It stays
    // empty on the other roads.
    keptErr = wrote.err;
    trace.stage("ResponseDeliveryFailed", {{"status", 201},
                                           {"responseBytes", w.written},
                                           {"errorCategory", errorTypeName(wrote.err)},
                                           {"requestContextCancelled", r.Context.Done()}});
    return;
  }
  // A write without error is not enough: if the request ended meanwhile, the answer is treated as
  // undelivered and the grant is revoked.
  if (r.Context.Done()) {
    reason = "request_cancelled_after_response_write";
    trace.stage("RequestCancelledAfterResponseWrite",
                {{"status", 201}, {"responseBytes", w.written}, {"sessionRevocationPending", true}});
    return;
  }
  // The point of commitment: from here the revoke guard does nothing and the grant lives on
  // without this handler.
  answered = true;
  record("Casting", "SessionCreated",
         {{"castAttemptId", attempt},
          {"representationId", representationID},
          {"protocol", plan.Provider},
          {"receiverClass", plan.TargetClass},
          {"outcome", "response_delivered"}});
  trace.stage("ResponseSent", {{"status", 201}, {"responseBytes", w.written}});
}

}  // namespace zelvane::servermode
