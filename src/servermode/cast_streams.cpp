// The plain-HTTP cast streams: a TV fetches "/cast/<token>/video.<ext>" with
// no credential of its own. The token, the exact path, the TV's address and
// the epoch admit it; every refusal is the bare 404. Three deliveries: the
// stored item by byte ranges (direct), a finished converted file (finalised)
// and a conversion still running, replayed from its growing file
// (progressive). Every request holds a reader on its grant while it runs,
// and ends when the grant does: a stalled write is cut once the grant has
// ended or passed its limits, so a TV gone without a word holds nothing.
#include <chrono>

#include "base/text.h"
#include "cast/media_type.h"
#include "rangehttp/copy.h"
#include "rangehttp/headers.h"
#include "rangehttp/range.h"
#include "servermode/api.h"
#include "servermode/cast_glue.h"
#include "servermode/controller.h"

namespace zelvane::servermode {

namespace {

// The handlers set this value again after SetRangeResponseHeaders, so it stands whatever that call
// puts in Cache-Control.
constexpr char kCastCacheControl[] = "no-store, no-cache, private, must-revalidate, max-age=0";
constexpr char kDLNAFlags[] = ";DLNA.ORG_FLAGS=01700000000000000000000000000000";

// The type up to ";", trimmed and lower-cased: a type in capitals or with
// parameters is the same type.
std::string normalisedMIME(std::string_view t) {
  // "Video/MP4; codecs=avc1" becomes "video/mp4". Callers normalise both sides before they
  // compare; the Content-Type sent to the TV stays in the grant's own spelling.
  const std::size_t semi = t.find(';');
  if (semi != std::string_view::npos) t = t.substr(0, semi);
  return base::LowerASCII(base::TrimSpace(t));
}

void setCommonHeaders(httpserver::Headers& h, const httpserver::Request& r) {
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
  h.Set("Cache-Control", kCastCacheControl);
  h.Set("Pragma", "no-cache");
  h.Set("Expires", "0");
  h.Set("X-Content-Type-Options", "nosniff");
  // The transfer mode is answered only if the TV sent the header, and the answer is "Streaming"
  // whatever mode it named.
  if (!r.Header.Get("transferMode.dlna.org").empty()) h.SetVerbatim("transferMode.dlna.org", "Streaming");
}

void setContentFeatures(httpserver::Headers& h, const httpserver::Request& r, std::string_view op,
                        std::string_view ci) {
  // Only the exact value "1" asks for the features; other requests get no such header. With op
  // "01" and ci "0" the value begins "DLNA.ORG_OP=01;DLNA.ORG_CI=0".
  if (r.Header.Get("getcontentFeatures.dlna.org") != "1") return;
  h.SetVerbatim("contentFeatures.dlna.org",
                "DLNA.ORG_OP=" + std::string(op) + ";DLNA.ORG_CI=" + std::string(ci) + kDLNAFlags);
}

void writeUnsatisfiable(ResponseWriter& w, std::int64_t size) {
  w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(416);
}

bool conversionKind(std::string_view kind) {
  return kind == "REMUX" || kind == "TRANSCODE_AUDIO" || kind == "TRANSCODE_VIDEO" || kind == "TRANSCODE_FULL";
}

// The first match decides. No error at all means the replay yielded nothing without saying why.
// ErrRefused is what the producer in handleCompatibleCastStream returns when the converted type
// differs from the grant's.
std::string replayErrorCategory(const base::Error& err) {
  if (!err) return "NoOutput";
  if (base::Is(err, base::ErrCanceled)) return "Cancelled";
  if (base::Is(err, base::ErrDeadlineExceeded)) return "DeadlineExceeded";
  if (base::Is(err, cast::ErrReplayDiskLimit)) return "DiskLimit";
  if (base::Is(err, ErrRefused)) return "Refused";
  return "ConversionFailed";
}

// The source a request registers, closed when it releases.
struct releaseOnExit {
  cast::CastStore::Release f;
  ~releaseOnExit() {
    // A destructor has no one to report to, so the result is dropped. Because this runs on each
    // way out of the scope, the handlers can return early after registering without releasing by
    // hand.
    if (f) (void)f();
  }
};

}  // namespace

// Admits the request, then picks one of three deliveries. The cheap checks on method, path and
// address come before the grant lookup, and all of them answer with the same 404. The stall check
// is installed before the choice, so it covers each delivery. The grant acquired here stays in
// this frame while the two helpers use it by reference.
void Controller::handleCastStream(ResponseWriter& w, const Request& r, std::uint64_t epoch,
                                  const httpserver::Endpoint& remote) {
  if (r.Method != "GET" && r.Method != "HEAD") return writeCastNotFound(w);
  if (!castStreamPathShape(r.Path) || !r.RawQuery.empty()) {
    return writeCastNotFound(w);
  }
  // The plain side serves IPv4 receivers only (the grants are bound to one).
  const std::string receiver = remote.Host();
  // An IPv6 endpoint passes only when its host text contains a dot, as an IPv4-mapped address
  // does; "fe80::1" is refused.
  if (remote.IPv6 && receiver.find('.') == std::string::npos) return writeCastNotFound(w);
  // The path check has already proved that this slash exists and that 64 token characters follow
  // it. For "/cast/" the slash is at index 5 and the token starts at 6. The token is a view into
  // r.Path, not a copy.
  const std::size_t secondSlash = r.Path.find('/', 1);
  const std::string_view token = std::string_view(r.Path).substr(secondSlash + 1, 64);
  auto grant = casts_.Acquire(token, r.Path, receiver, epoch);
  // A valid grant is not enough: the library must also be unlocked in this epoch. Both cases leave
  // the same record and the same 404.
  if (!grant.ok() || authority_ == nullptr || !authority_->IsUnlocked(epoch)) {
    record("Casting", "StreamSourceRejected", {{"outcome", "rejected"}});
    return writeCastNotFound(w);
  }
  record("Casting", "StreamRequest",
         {{"castAttemptId", grant->CastAttemptID},
          {"representationId", grant->Representation.RepresentationID},
          {"method", r.Method},
          {"sourceAddress", receiver},
          {"rangeRequested", !r.Header.Get("Range").empty()},
          {"sourceMatchesReceiver", true}});
  // A TV that stops reading holds its connection only while the grant
  // lives and stays within its limits (the store's sweep ends it then).
  const base::Context grantCtx = grant->Context;
  // The lambda keeps its own copy of the context, so it does not depend on this function's locals.
  w.SetStallCheck([grantCtx] { return !grantCtx.Done(); });
  // Finalised is tested first: a grant whose plan is a conversion but whose file is already
  // finished is served from that file, with a known size and byte ranges, and no conversion is
  // started.
  if (grant->Prepared.Finalised) return handleFinalisedCastStream(w, r, *grant);
  if (conversionKind(grant->Plan.Kind)) return handleCompatibleCastStream(w, r, *grant, epoch);

  // Direct: the stored item itself, read in the grant's scope.
  const base::Context scoped = WithLibraryScope(r.Context, grant->Scope);
  auto source = authority_->OpenRemoteMedia(scoped, grant->MediaID, epoch);
  // The item must still have the type the grant was made with, since the response announces the
  // grant's type. A negative size would make the range arithmetic meaningless.
  if (!source.ok() || !source->Reader || !source->Closer || source->Size < 0 ||
      normalisedMIME(source->MIMEType) != normalisedMIME(grant->MIMEType)) {
    // Nothing is registered yet, so a source that opened but failed the checks has to be closed by
    // hand here.
    if (source.ok() && source->Closer) (void)source->Closer->Close();
    return writeCastNotFound(w);
  }
  // From here the store holds the closer, and releasing gives it back on every later return,
  // including the 416.
  auto release = casts_.RegisterSource(grant->ID, source->Closer);
  if (!release.ok()) return writeCastNotFound(w);
  releaseOnExit releasing{std::move(*release)};
  httpserver::Headers& h = w.Header();
  setCommonHeaders(h, r);
  h.Set("Accept-Ranges", "bytes");
  setContentFeatures(h, r, "01", "0");
  // With a size of 1000, "bytes=100-199" gives start 100, length 100 and partial, hence status
  // 206. Without a Range header the whole item is sent with 200.
  const auto parsed = rangehttp::Parse(r.Header.Get("Range"), source->Size);
  if (parsed.err) return writeUnsatisfiable(w, source->Size);
  const auto& range = parsed.range;
  rangehttp::SetRangeResponseHeaders(h, grant->MIMEType, range.Start, range.Length, source->Size, range.Partial);
  h.Set("Cache-Control", kCastCacheControl);
  w.WriteHeader(rangehttp::Status(range.Partial));
  // HEAD gets the same status and headers as a GET for the same range, but the source is not read.
  if (r.Method == "HEAD" || range.Length == 0) {
    record("Casting", "StreamHead", {{"method", r.Method}, {"outcome", "served"}});
    return;
  }
  const base::SteadyTime start = clock_->SteadyNow();
  // The copy watches two contexts: the request's, which ends with the connection, and the grant's,
  // which ends with the cast.
  const auto copied = rangehttp::Copy(&r.Context, &grantCtx, &w, source->Reader.get(), range.Start, range.Length);
  // The status and length are already sent, so a failure can only be shown by breaking the
  // connection off; otherwise the TV could take a short body for a complete one.
  if (!copied.ok()) w.Abort();
  record("Casting", "StreamRange",
         {{"partial", range.Partial},
          {"byteCount", range.Length},
          {"durationMs", clock_->MillisSince(start)},
          {"outcome", copied.ok() ? "served" : "failed"}});
}

// Serves the finished file through the reader kept in the grant. Nothing is opened per request, so
// several requests can share that reader and none of them closes it.
void Controller::handleFinalisedCastStream(ResponseWriter& w, const Request& r, const cast::CastGrant& grant) {
  const CompatibleMediaSource& prepared = grant.Prepared;
  if (!prepared.ReaderAt || prepared.Size < 0 || normalisedMIME(prepared.MIMEType) != normalisedMIME(grant.MIMEType) ||
      !grant.Representation.Finalised) {
    return writeCastNotFound(w);
  }
  const bool get = r.Method == "GET";
  // Only a GET moves the delivery state. A HEAD is a probe and says nothing about playback.
  if (get && grant.Delivery) (void)grant.Delivery->Transition(cast::StateLoading);
  httpserver::Headers& h = w.Header();
  setCommonHeaders(h, r);
  if (grant.Representation.RangeSupported) h.Set("Accept-Ranges", "bytes");
  setContentFeatures(h, r, grant.Representation.DLNAOperation, grant.Representation.DLNAConversion);
  const auto parsed = rangehttp::Parse(r.Header.Get("Range"), prepared.Size);
  if (parsed.err) return writeUnsatisfiable(w, prepared.Size);
  const auto& range = parsed.range;
  rangehttp::SetRangeResponseHeaders(h, grant.MIMEType, range.Start, range.Length, prepared.Size, range.Partial);
  h.Set("Cache-Control", kCastCacheControl);
  // Returns before a lease is registered, as no body is going to be read.
  if (!get || range.Length == 0) {
    w.WriteHeader(rangehttp::Status(range.Partial));
    record("Casting", "StreamHead",
           {{"castAttemptId", grant.CastAttemptID},
            {"representationId", grant.Representation.RepresentationID},
            {"contentLength", range.Length},
            {"rangeSupported", true},
            {"outcome", "served"}});
    return;
  }
  // The file belongs to the grant, so there is no closer to hand over. The lease takes its place,
  // letting the store count this request as a source.
  auto release = casts_.RegisterSource(grant.ID, std::make_shared<cast::castRequestLease>());
  if (!release.ok()) {
    // Removes the length, range and type headers already set for a success, so they do not go out
    // with the 404.
    h.Clear();
    return writeCastNotFound(w);
  }
  releaseOnExit releasing{std::move(*release)};
  w.WriteHeader(rangehttp::Status(range.Partial));
  // Reached only once the headers are written, so the state does not advance for a request that
  // was refused or unsatisfiable.
  if (grant.Delivery) (void)grant.Delivery->Transition(cast::StateObservingPlayback);
  const base::SteadyTime start = clock_->SteadyNow();
  const base::Context grantCtx = grant.Context;
  const auto copied = rangehttp::Copy(&r.Context, &grantCtx, &w, prepared.ReaderAt.get(), range.Start, range.Length);
  if (!copied.ok()) w.Abort();
  record("Casting", "StreamRange",
         {{"castAttemptId", grant.CastAttemptID},
          {"representationId", grant.Representation.RepresentationID},
          {"partial", range.Partial},
          {"byteCount", range.Length},
          {"durationMs", clock_->MillisSince(start)},
          {"outcome", copied.ok() ? "served" : "failed"}});
}

// A GET finds or starts the cast's one replay and then reads from it at its own position, so a TV
// that reconnects joins the running conversion instead of starting another. Once the replay is
// done its size is known and ranges work; until then the output is sent from the start without a
// length. A HEAD only looks at what exists.
void Controller::handleCompatibleCastStream(ResponseWriter& w, const Request& r, const cast::CastGrant& grant,
                                            std::uint64_t epoch) {
  auto* converter = HostExtension<CompatibilityAuthority>(authority_);
  if (converter == nullptr) return writeCastNotFound(w);
  const bool get = r.Method == "GET";
  const diagnostics::Fields ids{{"castAttemptId", grant.CastAttemptID},
                                {"representationId", grant.Representation.RepresentationID}};
  std::shared_ptr<cast::ProgressiveReplay> replay;
  if (get) {
    // The storage extension is optional; without it the replay is asked for with an empty folder.
    auto* storage = HostExtension<CompatibleReplayStorage>(authority_);
    const std::string folder = storage != nullptr ? storage->CompatibleReplayDirectory() : std::string();
    auto made = casts_.CompatibleReplay(grant.ID, folder);
    if (!made.ok()) return writeAPIError(w, 503);
    replay = made->first;
    // The flag is true for the request that created the replay, and only that one starts the
    // conversion. A second start would put two producers behind one replay.
    if (made->second) {
      // The producer can run on after this request has returned, so it captures copies of these
      // values and no reference to grant or r.
      const std::string mediaID = grant.MediaID;
      const std::string scope = grant.Scope;
      const std::string mime = normalisedMIME(grant.MIMEType);
      const mediacompat::Plan plan = grant.Plan;
      // The conversion gets the grant's context, not the request's, so one dropped connection does
      // not cancel it.
      casts_.StartReplay(replay, grant.Context,
                         [converter, mediaID, scope, mime, plan,
                          epoch](const base::Context& ctx) -> base::Result<CompatibleMediaSource> {
                           auto opened = converter->OpenRemoteCompatibleMedia(WithLibraryScope(ctx, scope), mediaID,
                                                                              epoch, plan);
                           if (!opened.ok()) return opened.error();
                           // The type is known only once the conversion has opened. On a mismatch
                           // its output is closed here, because the error result no longer carries
                           // it.
                           if (normalisedMIME(opened->MIMEType) != mime) {
                             if (opened->Closer) (void)opened->Closer->Close();
                             return ErrRefused;
                           }
                           return opened;
                         });
    } else {
      diagnostics::Fields f = ids;
      f["range"] = r.Header.Get("Range");
      record("Casting", "CompatibleStreamReconnect", f);
    }
  }
  httpserver::Headers& h = w.Header();
  setCommonHeaders(h, r);
  h.Set("Content-Type", grant.MIMEType);

  // A HEAD never starts a conversion. With no replay, or one still running, it answers 200 without
  // a length; a finished one gives the size and honours Range; a failed one gives 503.
  if (!get) {
    auto existing = casts_.CompatibleReplaySnapshot(grant.ID);
    bool complete = false;
    int status = 200;
    if (existing.ok() && *existing) {
      const auto st = (*existing)->snapshot();
      if (st.Done && st.Err) return writeAPIError(w, 503);
      if (st.Done) {
        const auto parsed = rangehttp::Parse(r.Header.Get("Range"), st.Size);
        if (parsed.err) return writeUnsatisfiable(w, st.Size);
        rangehttp::SetRangeResponseHeaders(h, grant.MIMEType, parsed.range.Start, parsed.range.Length, st.Size,
                                           parsed.range.Partial);
        h.Set("Cache-Control", kCastCacheControl);
        h.Set("Accept-Ranges", "bytes");
        status = rangehttp::Status(parsed.range.Partial);
        complete = true;
      }
    }
    setContentFeatures(h, r, complete ? "01" : "00", "1");
    w.WriteHeader(status);
    record("Casting", "StreamHead", {{"method", r.Method}, {"outcome", "served"}});
    return;
  }

  auto release = casts_.RegisterSource(grant.ID, std::make_shared<cast::castRequestLease>());
  if (!release.ok()) {
    h.Clear();
    return writeCastNotFound(w);
  }
  releaseOnExit releasing{std::move(*release)};
  // The first wait comes before any status is sent, so a conversion that yields nothing can still
  // be answered with 503.
  const auto first = replay->wait(r.Context, 0);
  // A replay that has already failed is refused even if it holds some bytes. A failure that comes
  // later, during the loop, can only abort the response.
  if (first.Size == 0 || (first.Done && first.Err) || r.Context.Done()) {
    diagnostics::Fields f = ids;
    f["httpStatus"] = 503;
    f["outputBytes"] = first.Size;
    f["errorCategory"] = r.Context.Done() ? "Cancelled" : replayErrorCategory(first.Err);
    record("Casting", "CompatibleStreamUnavailable", f);
    h.Clear();
    return writeAPIError(w, 503);
  }
  // Decided once for the whole response. If the conversion finishes while the loop runs, this
  // reply keeps its 200 and its open end.
  const bool complete = first.Done && !first.Err;
  std::int64_t pos = 0;
  std::int64_t end = -1;  // unbounded while the replay grows
  bool partial = false;
  if (complete) {
    const auto parsed = rangehttp::Parse(r.Header.Get("Range"), first.Size);
    if (parsed.err) return writeUnsatisfiable(w, first.Size);
    rangehttp::SetRangeResponseHeaders(h, grant.MIMEType, parsed.range.Start, parsed.range.Length, first.Size,
                                       parsed.range.Partial);
    h.Set("Cache-Control", kCastCacheControl);
    h.Set("Accept-Ranges", "bytes");
    // For a finished file of 5000 bytes and "bytes=1000-1999", pos is 1000 and end is 2000, one
    // past the last byte, and the status becomes 206.
    pos = parsed.range.Start;
    end = parsed.range.Start + parsed.range.Length;
    partial = parsed.range.Partial;
  } else if (!r.Header.Get("Range").empty()) {
    record("Casting", "ProgressiveRangeDeferred", ids);
  }
  setContentFeatures(h, r, complete ? "01" : "00", "1");
  const int status = partial ? 206 : 200;
  w.WriteHeader(status);
  const base::SteadyTime start = clock_->SteadyNow();
  // The status and headers go out at once, before the first byte.
  bool failed = static_cast<bool>(w.Write({}).err);
  std::int64_t written = 0;
  base::Error replayErr;
  std::vector<std::uint8_t> buf(cast::ProgressiveReplay::kChunk);
  while (!failed && (end < 0 || pos < end)) {
    const auto st = replay->wait(r.Context, pos);
    if (r.Context.Done()) break;
    // The wait came back with nothing beyond pos. If the replay is done this is the end of the
    // output, clean or with its error.
    if (st.Size <= pos) {
      if (st.Done) replayErr = st.Err;
      break;
    }
    // Reads no more than is already in the file, fits the buffer and lies before end. At pos 9000
    // with 10000 bytes present and end at 9500, at most 500 bytes are read.
    std::int64_t want = std::min<std::int64_t>(st.Size - pos, static_cast<std::int64_t>(buf.size()));
    if (end >= 0) want = std::min(want, end - pos);
    const auto got = replay->ReadAt({buf.data(), static_cast<std::size_t>(want)}, pos);
    if (got.n > 0) {
      const auto put = w.Write({buf.data(), got.n});
      // A short write counts as a failure, but the bytes that did go out are still added to the
      // total for the record.
      if (put.err || put.n != got.n) failed = true;
      written += static_cast<std::int64_t>(put.n);
      pos += static_cast<std::int64_t>(put.n);
    }
    // End of file is no failure here, as the file may still be growing: the loop goes back to wait
    // for more.
    if (got.err && !base::Is(got.err, base::ErrEOF)) {
      replayErr = got.err;
      failed = true;
    }
  }
  // Clears the media bytes from memory before the buffer is freed.
  base::Wipe(buf);
  const bool gone = r.Context.Done();
  // Only a bounded response can be cut short, since only then was a length promised.
  const bool cutShort = end >= 0 && pos < end;
  // Aborting keeps the TV from taking a truncated stream for one that ended normally.
  if (gone || failed || replayErr || cutShort) w.Abort();
  diagnostics::Fields f = ids;
  f["jobId"] = replay->snapshot().JobID;
  f["httpStatus"] = status;
  f["byteCount"] = written;
  f["durationMs"] = clock_->MillisSince(start);
  // A lost connection is tested first because it can also make the write fail, and would then be
  // recorded as a failed conversion.
  f["outcome"] = gone ? "receiver-disconnected" : (failed || replayErr) ? "conversion-failed" : "served";
  record("Casting", "CompatibleStream", f);
}

}  // namespace zelvane::servermode
