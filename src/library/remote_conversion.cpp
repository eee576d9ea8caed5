// Inspection and live conversion of an item for remote clients. The
// plaintext reaches ffprobe and FFmpeg only through the loopback playback
// server; FFmpeg's output goes through a synchronous in-memory pipe to the
// LAN response. Nothing is written to disk on this road.
#include <chrono>
#include <filesystem>
#include <future>

#include "base/bytes.h"
#include "base/random.h"
#include "catalogue/catalogue.h"
#include "childproc/childproc.h"
#include "library/compatible_endpoint.h"
#include "library/cast_finalised.h"
#include "library/compatible_stream.h"
#include "library/errors.h"
#include "library/playback.h"
#include "library/remote_pipe.h"
#include "library/remote_visibility.h"
#include "library/service.h"
#include "mediaconvert/ffmpeg.h"
#include "metaprobe/ffprobe.h"
#include "playback/manager.h"
#include "playback/server.h"
#include "servermode/errors.h"
#include "servermode/host.h"
#include "thumbnail/diagnostic.h"
#include "thumbnail/extractor.h"

namespace zelvane::library {

namespace {

// The two session pairs bound how long a loopback playback token may sit unused and how long it
// may exist at all. The probe timeout of 15 s is below both inspection limits, so a slow probe
// gives up before its session runs out.
constexpr auto kInspectionIdle = std::chrono::seconds(20);
constexpr auto kInspectionAbsolute = std::chrono::seconds(30);
constexpr auto kConversionIdle = std::chrono::seconds(120);
constexpr auto kConversionAbsolute = std::chrono::hours(4);
constexpr auto kRemoteProbeTimeout = std::chrono::seconds(15);

// Raw steady-clock count, treated as nanoseconds by the code below. Only differences between two
// calls mean anything; it is not a time of day.
std::int64_t steadyNS() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Integer division drops the fraction: 1,999,999 ns is reported as 1 ms.
std::int64_t millisSinceNS(std::int64_t startNS) { return (steadyNS() - startNS) / 1'000'000; }

bool conversionKind(std::string_view kind) {
  return kind == "REMUX" || kind == "TRANSCODE_AUDIO" || kind == "TRANSCODE_VIDEO" || kind == "TRANSCODE_FULL";
}

// Reduces an error to one of four fixed labels for the diagnostics. The exit error is tested
// first, through its concrete type, and whatever matches no test becomes "Error".
std::string errorCategory(const base::Error& err) {
  if (dynamic_cast<const childproc::ExitError*>(err.impl()) != nullptr) return "ExitError";
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return "ContextError";
  if (base::Is(err, ErrConverterStalled)) return "ConverterStalled";
  return "Error";
}

}  // namespace

// An explicitly set executable wins and skips every check. Otherwise the path comes from the
// thumbnail extractor, and detection runs only while its capability is not yet available. An empty
// string means no converter, which both callers turn into ErrRefused.
std::string Service::remoteConversionExecutable(const base::Context& ctx) {
  if (!compatibilityExecutable.empty()) return compatibilityExecutable;
  if (!thumbnailExtractor || !manager || !server) return "";
  thumbnail::Capability capability = thumbnailExtractor->GetCapability();
  if (capability.State != thumbnail::StateAvailable) capability = thumbnailExtractor->Detect(ctx);
  if (capability.State != thumbnail::StateAvailable) return "";
  return thumbnailExtractor->Executable();
}

// Publishes the opened item under a short-lived playback token and lets ffprobe read it by URL.
// Epoch 0 is refused outright, as is an epoch that is no longer the current one.
base::Result<mediacompat::SourceProfile> Service::InspectRemoteMedia(const base::Context& ctx,
                                                                     std::string_view mediaID, std::uint64_t epoch,
                                                                     std::string_view scope) {
  if (epoch == 0 || epoch != securityEpoch.load()) return servermode::ErrRefused;
  const std::string ffmpeg = remoteConversionExecutable(ctx);
  if (ffmpeg.empty() || !manager || !server) return servermode::ErrRefused;
  auto source = openRemoteMediaLocked(ctx, mediaID, epoch, scope, &remotePlayable);
  if (!source.ok()) return source.error();
  struct closeOnExit {
    std::shared_ptr<base::Closer> closer;
    ~closeOnExit() { (void)closer->Close(); }
  } closing{source->Closer};
  playback::SessionOptions options;
  options.IdleTimeout = kInspectionIdle;
  options.AbsoluteTimeout = kInspectionAbsolute;
  options.Purpose = "compatibility-inspection";
  auto token = manager->Create("compatibility-inspection", source->Reader, source->Size, source->MIMEType, options);
  if (!token.ok()) return token.error();
  // Declared after the closer guard, so it is destroyed first: the session stops before the reader
  // behind it is closed, on every return below.
  struct stopOnExit {
    playback::Manager& manager;
    std::string token;
    ~stopOnExit() { manager.Stop(token); }
  } stopping{*manager, *token};
  auto url = server->URL(*token);
  if (!url.ok()) return url.error();
  // ffprobe is expected beside FFmpeg with the same extension: bin/ffmpeg.exe gives
  // bin/ffprobe.exe, and bin/ffmpeg gives bin/ffprobe.
  const std::filesystem::path ffmpegPath(ffmpeg);
  const std::string name = ffmpegPath.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  auto probe = metaprobe::NewFFprobe((ffmpegPath.parent_path() / ("ffprobe" + extension)).string(),
                                     kRemoteProbeTimeout);
  if (!probe.ok()) return probe.error();
  auto probed = probe->Probe(ctx, *url);
  if (!probed.ok()) return probed.error();
  // The probe can take seconds, so the lock state and epoch are checked again; a result that
  // arrives after a lock is dropped.
  if (ctx.Done() || !IsUnlocked(epoch)) return servermode::ErrRefused;
  metaprobe::ProbeResult hint;
  hint.MIMEType = source->MIMEType;
  return compatibilitySourceProfile("managed-ffprobe-authority", metaprobe::Merge(*probed, hint));
}

// Does the checks and opens the input on the caller's thread, then starts a background job and
// returns the read end of its pipe at once. Failures up to that point come back as the result;
// later ones reach the client only through the pipe's closing error.
base::Result<servermode::CompatibleMediaSource> Service::OpenRemoteCompatibleMedia(const base::Context& ctx,
                                                                                   std::string_view mediaID,
                                                                                   std::uint64_t epoch,
                                                                                   const mediacompat::Plan& plan,
                                                                                   std::string_view scope) {
  if (!conversionKind(plan.Kind) || epoch == 0 || epoch != securityEpoch.load()) return servermode::ErrRefused;
  // Detection outlives the request: the conversion it serves may.
  const std::string ffmpeg = remoteConversionExecutable(base::WithoutCancel(ctx));
  if (ffmpeg.empty() || !manager || !server) return servermode::ErrRefused;
  auto opened = openRemoteMediaLocked(ctx, mediaID, epoch, scope, &remotePlayable);
  if (!opened.ok()) return opened.error();
  servermode::MediaSource input = std::move(*opened);
  // Twelve random bytes become a job ID of 24 hex digits, which ties together all diagnostics of
  // one conversion.
  std::array<std::uint8_t, 12> raw{};
  if (base::Status drawn = base::ReadRandom(nullptr, raw); !drawn.ok()) {
    (void)input.Closer->Close();
    return drawn.error();
  }
  const std::string jobID = base::HexEncode(raw);

  // A child of the request's context, so the end of the request ends the conversion too. The same
  // cancel goes to the returned source and to the job registry.
  auto [convCtx, cancel] = base::WithCancel(ctx);
  auto pipe = std::make_shared<syncPipe>();
  auto record = [this](const std::string& name, diagnostics::Fields f) { diagnostic("MediaConversion", name, f); };
  auto source = std::make_shared<remoteCompatibleSource>(
      cancel, pipe, input.Closer,
      [record, jobID] { record("InputSourceReleased", {{"jobId", jobID}, {"plaintextOnDisk", false}}); });
  record("JobCreated", {{"jobId", jobID},
                        {"plan", plan.Kind},
                        {"targetClass", plan.TargetClass},
                        {"provider", plan.Provider},
                        {"outputContainer", plan.Target.Container},
                        {"outputVideoCodec", plan.Target.VideoCodec},
                        {"outputAudioCodec", plan.Target.AudioCodec}});

  const compatibilityRunFunc runner =
      compatibilityRunner ? compatibilityRunner : compatibilityRunFunc(mediaconvert::Stream);
  const auto stallLimit = compatibilityStallLimit;
  const auto tick = compatibilityWatchdogTick;
  std::shared_ptr<conversionSlots> slots = compatibilitySlots;
  // The job outlives this call, so it captures its locals by value. The service itself is captured
  // as a pointer, here and in record, and must outlive the job.
  remoteConversions->start(cancel, [=, this, convCtx = convCtx] {
    // Waits for a free conversion slot. If the context ends first, the pipe is closed with that
    // error so that the reader does not wait for output that will not come.
    if (!slots->acquire(convCtx).ok()) {
      pipe->closeWrite(convCtx.Err());
      (void)source->Close();
      return;
    }
    struct giveBack {
      conversionSlots& slots;
      ~giveBack() { slots.release(); }
    } slot{*slots};
    // Taken after the slot is acquired, so time spent queueing is not part of elapsedMs,
    // preparationMs or conversionMs.
    const std::int64_t started = steadyNS();
    record("ProcessStarted", {{"jobId", jobID}, {"plan", plan.Kind}, {"provider", plan.Provider}});
    castConversionDiagnostic diag(nullptr, [&](const diagnostics::Fields& summary) {
      diagnostics::Fields f = summary;
      f["jobId"] = jobID;
      f["elapsedMs"] = millisSinceNS(started);
      record("EncodingProgress", f);
    });
    playback::SessionOptions options;
    options.IdleTimeout = kConversionIdle;
    options.AbsoluteTimeout = kConversionAbsolute;
    options.Purpose = "compatibility-conversion";
    auto token = manager->Create("compatibility-conversion", input.Reader, input.Size, input.MIMEType, options);
    // Folds a failed token into the URL result, so one check covers both. A token that exists
    // without a URL still has to be stopped.
    base::Result<std::string> url = token.ok() ? server->URL(*token) : base::Result<std::string>(token.error());
    if (!url.ok()) {
      if (token.ok()) manager->Stop(*token);
      pipe->closeWrite(url.error());
      (void)source->Close();
      return;
    }
    record("SeekableInputReady", {{"jobId", jobID}, {"sourceBytes", input.Size}, {"plaintextOnDisk", false}});
    auto [runCtx, cancelRun] = base::WithCancel(convCtx);
    // The start time is passed in so that the stall clock runs from launch: a converter that
    // produces nothing at all is caught as well.
    remoteConversionWriter out(
        pipe,
        [&](std::uint64_t total) {
          record("FirstOutputBytes",
                 {{"jobId", jobID}, {"preparationMs", millisSinceNS(started)}, {"outputBytes", total}});
        },
        steadyNS());
    std::promise<base::Status> result;
    std::future<base::Status> ended = result.get_future();
    // The thread uses out, diag, url and result by reference, so it must be joined before this
    // scope ends.
    std::thread converter([&, runCtx = runCtx] { result.set_value(runner(runCtx, ffmpeg, *url, plan, &out, &diag)); });

    base::Status end = base::Ok();
    std::string termination;
    bool stalled = false;
    std::uint64_t lastBytes = 0;
    auto nextTick = std::chrono::steady_clock::now() + tick;
    // Polls at least every 20 ms: with a tick of 1 s, an exit or cancel is still noticed promptly,
    // while progress and stall checks keep to the tick.
    const auto step = std::min<std::chrono::nanoseconds>(tick, std::chrono::milliseconds(20));
    for (;;) {
      if (ended.wait_for(step) == std::future_status::ready) {
        end = ended.get();
        termination = "converter_process";
        break;
      }
      // Cancel first and allow two seconds for a tidy exit, then close the pipe to free a blocked
      // write. The runner's own status is kept, so a run that still ended well counts as
      // completed.
      if (convCtx.Done()) {
        cancelRun();
        // A writer blocked on a reader that no longer reads is let go.
        if (ended.wait_for(std::chrono::seconds(2)) != std::future_status::ready) pipe->closeWrite(convCtx.Err());
        end = ended.get();
        termination = "request_context";
        break;
      }
      if (std::chrono::steady_clock::now() < nextTick) continue;
      nextTick += tick;
      if (out.bytes() != lastBytes) {
        lastBytes = out.bytes();
        record("Progress", {{"jobId", jobID}, {"outputBytes", lastBytes}});
      }
      // Both sides are bare counts, so the stall limit has to be held in nanoseconds.
      if (steadyNS() - out.lastSteadyNS() >= stallLimit.count()) {
        // The pipe is closed before the cancel, so the reader gets the stall as its error. The
        // runner's status is discarded because it would only reflect this forced stop.
        pipe->closeWrite(ErrConverterStalled);
        cancelRun();
        (void)ended.get();
        end = ErrConverterStalled;
        termination = "output_stall";
        stalled = true;
        break;
      }
    }
    cancelRun();
    // The future is already consumed on every way out of the loop, so the join waits only for the
    // thread to finish.
    converter.join();
    const bool clean = end.ok() || base::Is(end.error(), base::ErrEOF);
    diagnostics::Fields fields{{"jobId", jobID},
                               {"conversionMs", millisSinceNS(started)},
                               {"outputBytes", out.bytes()}};
    if (clean) {
      fields["exitStatus"] = 0;
      record("Completed", fields);
      pipe->closeWrite({});
    } else {
      const base::Error err = end.error();
      fields["errorCategory"] = errorCategory(err);
      // Reads the request's context, not the conversion's, which tells a departed request from a
      // cancel of the job alone.
      fields["requestContextCancelled"] = ctx.Done();
      fields["terminationSource"] = termination;
      if (const auto* exit = dynamic_cast<const childproc::ExitError*>(err.impl())) fields["exitStatus"] = exit->exitCode();
      const std::string detail = thumbnail::SanitiseDiagnostic(diag.String(), {ffmpeg});
      if (detail != "thumbnail extraction failed") fields["detail"] = detail;
      // A stall takes precedence over a cancel that arrives at the same time.
      record(stalled ? "Stalled" : convCtx.Done() ? "Cancelled" : "Failed", fields);
      pipe->closeWrite(err);
    }
    (void)source->releaseInput();
    manager->Stop(*token);
  });

  servermode::CompatibleMediaSource out;
  out.Reader = std::make_shared<pipeReadEnd>(pipe);
  out.Closer = source;
  out.MIMEType = remoteConversionMIMEType(plan.Target.Container);
  out.JobID = jobID;
  // The output length is not known while the conversion is still running, hence size 0 and not
  // finalised.
  out.Size = 0;
  out.Finalised = false;
  return out;
}

}  // namespace zelvane::library
