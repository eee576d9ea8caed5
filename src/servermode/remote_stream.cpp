// Remote playback grants over the LAN API: creation (direct delivery, or a
// live conversion for a headset that cannot decode the file), stop,
// heartbeat, and the stream of a direct grant as single byte ranges read
// from the host's random-access source. Every byte a client gets has passed
// the source's authentication first: a read that fails part-way cuts the
// connection, so a short body never reads as complete.
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "rangehttp/copy.h"
#include "rangehttp/headers.h"
#include "rangehttp/range.h"
#include "servermode/api.h"
#include "servermode/controller.h"
#include "servermode/decode_profile.h"
#include "servermode/identifiers.h"
#include "servermode/media_check.h"
#include "servermode/remote_paths.h"

namespace zelvane::servermode {

RemoteMedia applyClientCapabilities(const AccessSession& session, RemoteMedia item);

namespace {

constexpr std::string_view kPlaybackPrefix = "/api/v1/playback-sessions/";
constexpr std::string_view kMediaPrefix = "/api/v1/media/";

}  // namespace

// The length test matters because the prefix ends and a suffix such as "/stream" begins with a
// slash, so both can match the same one. "/api/v1/playback-sessions/stream" is 32 characters, less
// than 26 + 7, and is refused here; without the test the unsigned length below would wrap round.
// An empty suffix matches every path, so the id is then all that follows the prefix.
std::optional<std::string> playbackPathID(std::string_view path, std::string_view suffix) {
  if (!path.starts_with(kPlaybackPrefix) || !path.ends_with(suffix) ||
      path.size() < kPlaybackPrefix.size() + suffix.size()) {
    return std::nullopt;
  }
  const std::string_view id = path.substr(kPlaybackPrefix.size(), path.size() - kPlaybackPrefix.size() - suffix.size());
  if (!isPlaybackID(id)) return std::nullopt;
  return std::string(id);
}

// Header values are compared as text, so "00" or an empty length counts as a body, while several
// "0" values pass. The body itself must be empty too, whatever the headers say.
bool withoutBody(const httpserver::Request& r) {
  if (!r.Header.Values("Transfer-Encoding").empty()) return false;
  for (const auto& l : r.Header.Values("Content-Length")) {
    if (l != "0") return false;
  }
  return r.Body.empty();
}

std::optional<std::string> singleMediaID(std::string_view path) {
  if (!path.starts_with(kMediaPrefix)) return std::nullopt;
  const std::string_view id = path.substr(kMediaPrefix.size());
  if (!isHexID(id)) return std::nullopt;
  return std::string(id);
}

// Runs in a fixed order: authenticate, read the media id, look the item up, fit it to the
// session's headset, choose a plan, and only then create the grant. Each refusal returns before
// CreateWithPlan, so a refused request leaves no grant behind.
void Controller::handleCreatePlayback(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, true);
  if (!auth) return;
  const AccessSession& s = auth->Session;
  std::string mediaID;
  // The callback accepts the key "mediaId" alone. A body without it leaves mediaID empty, which
  // the isHexID test below turns into a 400.
  const bool read = decodeJSON(r, [&](StrictReader& j) {
    return j.Object([&](std::string_view key) { return key == "mediaId" && j.String(mediaID); });
  });
  if (!read || !isHexID(mediaID)) return writeAPIError(w, 400);
  auto fetched = authority_->RemoteMedia(auth->Ctx, mediaID, epoch);
  if (!fetched.ok()) return writeAPIError(w, 404);
  // The fetched item is moved from here, so later code must use item, whose DirectPlay,
  // Unsupported and ConversionCandidate fields decide the path taken below.
  const RemoteMedia item = applyClientCapabilities(s, std::move(*fetched));
  // Recorded before the availability test, so an item answered with 404 just below still leaves
  // its assessment in the diagnostics.
  record("Playback", "HeadsetSourceAssessed",
         {{"clientType", s.ClientType},
          {"container", item.Container},
          {"videoCodec", item.VideoCodec},
          {"audioCodec", item.AudioCodec},
          {"directPlay", item.DirectPlay},
          {"directPlayRejection", item.Unsupported},
          {"conversionCandidate", item.ConversionCandidate}});
  if (!item.Available) return writeAPIError(w, 404);

  constexpr char kCannotPrepare[] = "This host cannot prepare a compatible video for this headset.";
  constexpr char kCannotIdentify[] = "The host could not identify this video's streams for conversion.";
  auto refuse = [&](std::string_view text) { writeErrorBody(w, 415, "unsupported_headset_media", text); };
  // Only records the failure. It sends no reply, so each use is followed by a refuse that answers
  // the client with 415.
  auto failed = [&](std::string_view category, diagnostics::Fields extra) {
    extra["failureCategory"] = std::string(category);
    extra["clientType"] = s.ClientType;
    record("Playback", "PreparationFailed", std::move(extra));
  };

  // Stays default-built unless a conversion is chosen. The grant stores this plan, and
  // RequiresConversion on it later decides the reply's fields and which path handleStream takes,
  // so direct delivery depends on leaving it untouched.
  mediacompat::Plan plan;
  std::string mimeType = item.MIMEType;
  if (!item.DirectPlay) {
    if (!item.ConversionCandidate) return refuse("This media cannot be played on this headset.");
    auto* inspection = HostExtension<CompatibilityInspectionAuthority>(authority_);
    if (inspection == nullptr) {
      failed("ConversionUnavailable", {{"inspectionAvailable", false}});
      return refuse(kCannotPrepare);
    }
    auto profile = inspection->InspectRemoteMedia(auth->Ctx, mediaID, epoch);
    // An inspection that succeeds but lacks a video codec or has a zero width or height is treated
    // like a failed one, since the steps below choose a target and a plan from the profile.
    if (!profile.ok() || profile->VideoCodec.empty() || profile->Width == 0 || profile->Height == 0) {
      failed("InspectionFailed", {});
      return refuse(kCannotIdentify);
    }
    // The item is assessed again from the inspected streams, so one that was not directly playable
    // by its first assessment can become so here.
    const RemoteMedia rebuilt = questMediaFromInspection(s.Capabilities.get(), s.ClientType, item, *profile);
    // A session without reported capabilities passes an empty optional, and the target is then
    // chosen without a report.
    std::optional<DecodeCapabilities> report;
    if (s.Capabilities) report = *s.Capabilities;
    auto target = questCompatibilityTargetForMedia(report, s.Token.text(), rebuilt);
    if (!target) {
      failed("ConversionUnavailable", {{"targetAvailable", false}});
      return refuse(kCannotPrepare);
    }
    // Gaps in the profile are refused before planning, so the planner never decides on incomplete
    // evidence.
    if (!mediacompat::MissingEvidence(*profile, *target).empty()) {
      failed("InspectionFailed", {});
      return refuse(kCannotIdentify);
    }
    const mediacompat::Plan chosen = mediacompat::Planner().Plan(*profile, *target);
    // Direct delivery needs both the rebuilt item and the planner to agree. If the planner says
    // direct play but the rebuilt item does not, and no conversion is required, the request ends
    // in the refusal of the last branch. Only the MIME type changes here; plan stays as it was, so
    // the grant is a direct one.
    if (rebuilt.DirectPlay && chosen.Kind == mediacompat::KindDirectPlay) {
      mimeType = rebuilt.MIMEType;
      record("Playback", "HeadsetCatalogueRecovered",
             {{"clientType", s.ClientType}, {"directPlay", true}, {"width", rebuilt.Width}, {"height", rebuilt.Height}});
    } else if (chosen.RequiresConversion()) {
      // Checked before the grant exists, so a host without conversion answers 415 now instead of
      // handing out a stream path it could not serve.
      if (HostExtension<CompatibilityAuthority>(authority_) == nullptr) {
        failed("ConversionUnavailable", {{"conversionAvailable", false}});
        return refuse(kCannotPrepare);
      }
      plan = chosen;
      // The client receives the conversion's output, so the type comes from the target container
      // and not from the source item.
      mimeType = convertedMIMEType(plan.Target.Container);
      record("Playback", "HeadsetConversionSelected",
             {{"plan", plan.Kind},
              {"sourceContainer", profile->Container},
              {"sourceVideoCodec", profile->VideoCodec},
              {"sourceAudioCodec", profile->AudioCodec},
              {"targetContainer", plan.Target.Container},
              {"targetVideoCodec", plan.Target.VideoCodec},
              {"targetAudioCodec", plan.Target.AudioCodec},
              {"seekable", false}});
    } else {
      failed("NoSafeConversionPlan", {{"plan", chosen.Kind}, {"directPlayRejection", rebuilt.Unsupported}});
      // The view points into rebuilt, which outlives the reply. A reason that is blank after
      // trimming gives way to the general text.
      const std::string_view reason = base::TrimSpace(rebuilt.Unsupported);
      return refuse(reason.empty() ? std::string_view("The host could not make a compatible version of this video.")
                                   : reason);
    }
  }
  auto grant = playbacks_.CreateWithPlan(s, mediaID, plan);
  if (!grant.ok()) return writeAPIError(w, 503);
  const bool converted = plan.RequiresConversion();
  record("Playback", "GrantCreated",
         {{"clientType", s.ClientType},
          {"deviceCorrelation", diagnosticCorrelation(s.DeviceID)},
          {"plan", plan.Kind},
          {"seekable", !converted}});
  nlohmann::ordered_json body;
  body["playbackId"] = grant->ID;
  body["streamPath"] = std::string(kPlaybackPrefix) + grant->ID + "/stream";
  body["mimeType"] = mimeType;
  body["seekable"] = !converted;
  body["deliveryMode"] = converted ? "converted_linear" : "direct";
  writeJSON(w, 201, body);
}

// Acquire is given the session along with the id, and Stop runs only after it succeeds. A
// malformed id becomes the same error as a failed Acquire, so the client gets one answer for both.
void Controller::handleStopPlayback(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, true);
  if (!auth) return;
  if (!withoutBody(r)) return writeAPIError(w, 400);
  const auto id = playbackPathID(r.Path, "");
  auto grant = id ? playbacks_.Acquire(*id, &auth->Session) : base::Result<PlaybackGrant>(ErrUnauthorised);
  if (!grant.ok()) return writeGrantMissing(w);
  playbacks_.Stop(grant->ID);
  record("Playback", "GrantStopped",
         {{"clientType", auth->Session.ClientType}, {"deviceCorrelation", diagnosticCorrelation(auth->Session.DeviceID)}});
  nlohmann::ordered_json body;
  body["stopped"] = true;
  writeJSON(w, 200, body);
}

// Acquire is called for its verdict alone, and the grant it returns is not kept. The active flag
// is only echoed back; it starts as false and changes nothing else in this handler.
void Controller::handlePlaybackHeartbeat(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, true);
  if (!auth) return;
  bool active = false;
  const bool read = decodeJSON(r, [&](StrictReader& j) {
    return j.Object([&](std::string_view key) { return key == "active" && j.Bool(active); });
  });
  if (!read) return writeAPIError(w, 400);
  const auto id = playbackPathID(r.Path, "/heartbeat");
  if (!id || !playbacks_.Acquire(*id, &auth->Session).ok()) return writeGrantMissing(w);
  nlohmann::ordered_json body;
  body["active"] = active;
  writeJSON(w, 200, body);
}

void Controller::handleStream(ResponseWriter& w, const Request& r, std::uint64_t epoch) {
  auto auth = authenticateRequest(w, r, epoch, false);
  if (!auth) return;
  const AccessSession& s = auth->Session;
  const auto id = playbackPathID(r.Path, "/stream");
  if (!id) return writeGrantMissing(w);
  auto grant = playbacks_.Acquire(*id, &s);
  if (!grant.ok()) return writeGrantMissing(w);
  // Converted grants leave here, before a source is opened, so everything below deals with direct
  // byte ranges only.
  if (grant->Plan.RequiresConversion()) return handleHeadsetConvertedStream(w, r, *auth, *grant, epoch);

  // The grant's requests share one source (a Secure item's decrypting
  // reader keeps the chunks it has authenticated for the ranges that
  // follow); the first request opens it, the grant's end closes it.
  bool opened = true, openedHere = false;
  auto shared = playbacks_.ShareSource(grant->ID, [&]() -> base::Result<MediaSource> {
    openedHere = true;
    auto source = authority_->OpenRemoteMedia(auth->Ctx, grant->MediaID, epoch);
    if (!source.ok() || !source->Reader || !source->Closer || source->Size < 0) {
      // A source that is opened but unusable is not handed on, so it must be closed here or it
      // would stay open.
      if (source.ok() && source->Closer) (void)source->Closer->Close();
      opened = false;
      return ErrRefused;
    }
    return std::move(*source);
  });
  if (!shared.ok()) return opened ? writeGrantMissing(w) : writeAPIError(w, 404);
  // Gives back this request's share of the source on every return below, including the 404, the
  // 416 and the HEAD reply.
  struct releaseOnExit {
    PlaybackStore::Release f;
    ~releaseOnExit() { (void)f(); }
  } releasing{std::move(shared->Done)};
  // A source opened for an earlier request skipped the library's checks
  // for this one: an item hidden since is refused as if it were opened now.
  if (!openedHere) {
    auto* check = dynamic_cast<RemoteMediaCheckAuthority*>(authority_);
    // The check is optional: an authority that does not implement it lets the shared source be
    // used as it is.
    if (check != nullptr && !check->CheckRemoteMedia(auth->Ctx, grant->MediaID, epoch).ok()) {
      return writeAPIError(w, 404);
    }
  }
  const MediaSource* const source = &shared->Source;

  const std::string correlation = diagnosticCorrelation(s.DeviceID);
  httpserver::Headers& h = w.Header();
  rangehttp::SetPrivateHeaders(h);
  const std::string header = r.Header.Get("Range");
  const std::string kind(rangehttp::Kind(header));
  // For a 1000-byte source, "bytes=200-499" gives start 200 and length 300 and is answered with
  // 206.
  const auto parsed = rangehttp::Parse(header, source->Size);
  if (parsed.err) {
    record("Range", "Rejected", {{"clientType", s.ClientType}, {"deviceCorrelation", correlation}, {"rangeKind", kind}});
    h.Set("Content-Range", "bytes */" + std::to_string(source->Size));
    return httpserver::ReplyError(w, "range not satisfiable", 416);
  }
  const auto& range = parsed.range;
  record("Range", "Requested",
         {{"clientType", s.ClientType},
          {"deviceCorrelation", correlation},
          {"rangeKind", kind},
          {"start", range.Start},
          {"length", range.Length}});
  // A partial range that starts at byte 0 is not counted as a seek.
  if (range.Partial && range.Start > 0) {
    record("Range", "Seek", {{"clientType", s.ClientType}, {"deviceCorrelation", correlation}, {"start", range.Start}});
  }
  rangehttp::SetRangeResponseHeaders(h, source->MIMEType, range.Start, range.Length, source->Size, range.Partial);
  const int status = rangehttp::Status(range.Partial);
  // All headers must be set before this call. Afterwards the status is fixed, so a later read
  // failure can only be shown by aborting the connection.
  w.WriteHeader(status);
  if (r.Method == "HEAD" || range.Length == 0) return;

  // A paused player may hold its stream while the grant lives; once the
  // grant has ended a stalled write is cut.
  const std::string grantID = grant->ID;
  const base::Context grantCtx = grant->Context;
  // The check is handed to the writer, so it captures its own copies of the grant id and context.
  // It reports false as soon as the context is done or the store no longer holds the grant live.
  w.SetStallCheck([this, grantID, grantCtx] { return !grantCtx.Done() && playbacks_.Live(grantID); });
  const base::SteadyTime start = clock_->SteadyNow();
  // Wraps the writer so that the first write is recorded with the time since start. That clock
  // begins after the source was opened and the headers written, so neither counts towards
  // elapsedMs.
  firstWriteResponse counted(w, [&](std::size_t n) {
    record("Stream", "FirstResponseByte",
           {{"rangeKind", kind}, {"status", status}, {"byteCount", n}, {"elapsedMs", clock_->MillisSince(start)}});
  });
  // Takes both the request's and the grant's context, so the copy is tied to the client's request
  // as well as to the life of the grant.
  const auto st = rangehttp::Copy(&r.Context, &grantCtx, &counted, source->Reader.get(), range.Start, range.Length);
  diagnostics::Fields done{{"rangeKind", kind},
                           {"status", status},
                           {"byteCount", range.Length},
                           {"durationMs", clock_->MillisSince(start)},
                           {"cancelled", !st.ok()}};
  if (!st.ok()) {
    // Cut, never finished: the client must not take a short body as whole.
    w.Abort();
    record("Stream", "Terminated",
           {{"clientType", s.ClientType}, {"deviceCorrelation", correlation}, {"reason", "CancellationOrWriteFailure"}});
    done["errorCategory"] = "CancellationOrWriteFailure";
  }
  // Recorded for cut copies too. Those carry cancelled as true and an errorCategory, while
  // byteCount is the length of the range in both cases.
  record("Stream", "RangeCompleted", std::move(done));
}

// The epoch comes from the running snapshot, so the store is asked for the devices of the current
// run.
std::set<std::string> Controller::ActivePlaybackDevices() {
  auto snap = runningSnapshot();
  return playbacks_.ActiveDevices(snap->Epoch);
}

}  // namespace zelvane::servermode
