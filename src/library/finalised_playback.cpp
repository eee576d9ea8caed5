// WMV and ASF for the window's player: the whole source is first converted
// into a complete, fast-start MP4 by the finished-file conversion casting
// uses, its box layout checked, and the file then served unchanged, with
// exact byte ranges, from a loopback listener of its own.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/random.h"
#include "httpserver/server.h"
#include "library/compatible_endpoint.h"
#include "library/compatible_stream.h"
#include "library/error_category.h"
#include "library/finalised_mp4.h"
#include "library/playback_sessions.h"
#include "library/service.h"
#include "rangehttp/content.h"
#include "servermode/errors.h"
#include "serverhost/sources.h"

namespace zelvane::library {

namespace {

std::int64_t millisSince(base::SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Answers requests for one finished file and keeps the stream state and the diagnostics in step
// with what was sent. Its fields are filled before the server is built around it.
struct finalisedCompatibleHandler final : httpserver::Handler {
  std::string path;
  std::string host;
  std::string jobID;
  // Shared ownership keeps the reader object alive while the handler exists; closing the file
  // behind it is left to the closer stored with the session token.
  std::shared_ptr<const base::ReaderAt> reader;
  std::int64_t size = 0;
  std::shared_ptr<compatibleStreamState> state;
  compatibleDiagnosticRecorder record;
  // Taken when preparation began, so elapsedMs in the records counts from there and not from the
  // arrival of the request.
  base::SteadyTime started;

  void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) override {
    // A request that fails the check of path and host ends here, before the status is touched or a
    // record is written.
    if (!compatibleRequestRouted(w, r, path, host)) return;
    state->progress([](library::CompatiblePlaybackStatus& s) {
      s.RequestReceived = true;
      s.HeadersCommitted = true;
      s.HeadersFlushed = true;
    });
    const std::string range = r.Header.Get("Range");
    record("Playback", "FinalisedCompatibleRequest",
           {{"jobId", jobID},
            {"method", r.Method},
            {"rangeRequested", !range.empty()},
            {"requestedRange", range},
            {"availableBytes", size},
            {"finalSize", size}});
    setCompatibleHeaders(w.Header(), false);
    rangehttp::ServeResult served = rangehttp::ServeContent(w, r, *reader, size);
    // A status of 0 is counted as 200, so a response without an explicit status still counts as a
    // success below.
    const int status = served.status == 0 ? 200 : served.status;
    const bool success = status >= 200 && status < 300;
    // A HEAD request, an error page or an empty body does not count as output; the player must
    // have been sent some bytes of the file.
    if (r.Method == "GET" && success && served.bodyBytes > 0) {
      state->progress([](library::CompatiblePlaybackStatus& s) {
        s.FirstOutputProduced = true;
        s.OutputFlushed = true;
      });
    }
    record("Playback", "FinalisedCompatibleResponseCompleted",
           {{"jobId", jobID},
            {"rangeRequested", !range.empty()},
            {"requestedRange", range},
            {"servedRange", status == 206 ? served.contentRange : std::string()},
            {"statusCode", status},
            {"responseBytes", served.bodyBytes},
            {"servedBytes", success ? served.bodyBytes : 0},
            {"requestedBytesExist", status != 416},
            {"immutableOffsets", true},
            {"availableBytes", size},
            {"elapsedMs", millisSince(started)}});
    // After body bytes have gone out the status can no longer be changed, so the response is cut
    // off rather than left looking complete.
    if (served.err && served.bodyBytes > 0) w.Abort();
  }
};

}  // namespace

// Works in three stages: note the asset and the epoch under the lock, convert and check the file
// without it, then take it again to bind the new server to the source's token. Failures before the
// last stage leave the existing session as it was.
base::Result<PlaybackSession> Service::startFinalisedCompatiblePlayback(const base::Context& ctx,
                                                                        const PlaybackSession& source,
                                                                        const mediacompat::Plan& planIn) {
  const base::SteadyTime started = std::chrono::steady_clock::now();
  const compatibleDiagnosticRecorder record = compatibleRecorder();
  std::string assetID;
  std::uint64_t epoch = 0;
  {
    // The lock covers just this lookup, because the conversion can take long. The epoch noted here
    // is compared again before anything is stored under the token.
    base::MutexLock held(mu);
    playbackSessionState& ps = *playbackSessions;
    assetID = ps.liveSessionAsset(source.Token);
    if (assetID.empty()) return ErrCompatibleSourceEndedBeforeFinalisation;
    epoch = securityEpoch.load();
  }
  record("MediaConversion", "FinalisedPreparationStarted",
         {{"assetId", assetID},
          {"sourceContainer", source.Container},
          {"targetContainer", planIn.Target.Container},
          {"deliveryContract", "complete_immutable_exact_ranges"}});

  mediacompat::Plan plan = planIn;
  // The caller's plan is const, so the flag is set on a copy, which also supplies the target
  // fields of the answer.
  plan.FinalisedOutput = true;
  // The desktop's conversion runs in the desktop session's own scope.
  auto prepared = prepareRemoteCompatibleMedia
                      ? prepareRemoteCompatibleMedia(ctx, assetID, epoch, plan)
                      : PrepareRemoteCompatibleMedia(ctx, assetID, epoch, plan, ActiveLibraryScope());
  if (!prepared.ok()) {
    record("MediaConversion", "FinalisedPreparationFailed",
           {{"assetId", assetID}, {"sourceContainer", source.Container}, {"errorCategory", errorCategory(prepared.error())}});
    return prepared.error();
  }
  servermode::CompatibleMediaSource media = std::move(*prepared);
  // Closes the converted file on each early return below. Once the session holds the closer, the
  // pointer is cleared and the destructor does nothing.
  struct giveBack {
    std::shared_ptr<base::Closer> closer;
    ~giveBack() {
      if (closer) (void)closer->Close();
    }
  } fileBack{media.Closer};

  // The layout is checked before a listener is opened, so a file that fails gets no URL.
  auto layout = validateFinalisedMP4(media.ReaderAt.get(), media.Size);
  if (!layout.ok()) {
    record("MediaConversion", "InitMetadataValidationFailed",
           {{"assetId", assetID}, {"outputBytes", media.Size}, {"errorCategory", errorCategory(layout.error())}});
    return layout.error();
  }
  record("MediaConversion", "InitMetadataReady",
         {{"assetId", assetID},
          {"jobId", media.JobID},
          {"outputBytes", media.Size},
          {"finalSizeKnown", true},
          {"moovOffset", layout->moovOffset},
          {"mdatOffset", layout->mdatOffset},
          {"immutableOffsets", true}});

  auto listener = compatibleListen();
  if (!listener.ok()) return listener.error();
  base::Bytes id(24);
  // The 24 random bytes become 48 hex digits, which makes the path impractical to guess for other
  // programs on the machine.
  if (base::Status drawn = base::ReadRandom(nullptr, id); !drawn.ok()) return drawn.error();
  const std::string path = "/compatible-final/" + base::HexEncode(id);
  const std::string address = (*listener)->Address().Text();

  auto state = std::make_shared<compatibleStreamState>(media.JobID, plan, clock);
  // The file is already complete, yet FirstOutputProduced starts as false: the handler sets it
  // once a GET has delivered body bytes.
  state->progress([size = media.Size](library::CompatiblePlaybackStatus& s) {
    s.State = std::string(kCompatibleCompleted);
    s.ConverterStarted = true;
    s.FirstOutputProduced = false;
    s.OutputBytes = static_cast<std::uint64_t>(size);
    s.InitMetadataReady = true;
    s.FinalSize = size;
    s.RangeSupported = true;
    s.DeliveryMode = "finalised_immutable_file";
  });
  auto handler = std::make_shared<finalisedCompatibleHandler>();
  handler->path = path;
  handler->host = address;
  handler->jobID = media.JobID;
  handler->reader = media.ReaderAt;
  handler->size = media.Size;
  handler->state = state;
  handler->record = record;
  handler->started = started;
  auto server = std::make_shared<httpserver::Server>(handler, compatibleServerOptions());
  auto [endpointCtx, cancelEndpoint] = base::WithCancel(base::Context());
  (void)endpointCtx;
  const std::string jobID = media.JobID;
  auto closer = std::make_shared<compatibleStreamCloser>(
      cancelEndpoint, server, state, [record, jobID](const library::CompatiblePlaybackStatus&) {
        record("MediaConversion", "FinalisedPlaybackClosed",
               {{"jobId", jobID}, {"temporaryOutputLifetime", "session_scoped"}});
      });

  base::MutexLock held(mu);
  playbackSessionState& ps = *playbackSessions;
  // While the lock was free the token may have ended, the epoch moved on or the caller cancelled.
  // Storing the server then would attach it to a session that is no longer valid.
  if (!ps.sessions.contains(source.Token) || securityEpoch.load() != epoch || ctx.Done()) {
    // The lock is released first, so closing the server does not run while mu is held.
    held.Unlock();
    (void)closer->Close();
    // A cancelled context reports its own error; the other two cases give ErrProfileLocked.
    if (auto err = ctx.Err()) return err;
    return ErrProfileLocked;
  }
  // Must come before the new entries are stored under the same token, or it would act on the new
  // playback instead of the old one.
  stopPlaybackLocked(source.Token);
  ps.sessions[source.Token] = {closer, media.Closer};
  fileBack.closer = nullptr;  // the token owns the file now
  ps.sessionAssets[source.Token] = assetID;
  ps.finalisedTokens.insert(source.Token);
  ps.compatibleStreams[source.Token] = std::make_shared<compatibleStream>(compatibleStream{state});
  (void)compatibleServeTask(closer->server(), std::move(*listener), *state, record, jobID);
  held.Unlock();

  // Starting from the source keeps its token and the fields not set below, so the caller goes on
  // with the same session at a new URL.
  PlaybackSession answer = source;
  answer.URL = "http://" + address + path;
  answer.MIMEType = "video/mp4";
  answer.Container = plan.Target.Container;
  answer.VideoCodec = plan.Target.VideoCodec;
  answer.AudioCodec = plan.Target.AudioCodec;
  answer.Route = std::string(kRouteEmbeddedTranscode);
  answer.CompatibilityPlan = plan.Kind;
  answer.TargetProfile = plan.Target;
  answer.JobID = jobID;
  answer.Seekable = true;
  record("Playback", "FinalisedCompatibleEndpointReady",
         {{"jobId", jobID},
          {"preparationMs", millisSince(started)},
          {"finalSize", media.Size},
          {"rangeSupported", true},
          {"sourceAssignedAfterInitReady", true}});
  return answer;
}

}  // namespace zelvane::library
