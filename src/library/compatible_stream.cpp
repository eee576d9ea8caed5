// The live compatible stream: a private loopback endpoint per conversion
// whose first GET starts FFmpeg over the source session's "/play/" URL and
// writes each piece of its output into the response as one chunk. The
// endpoint hangs off the source's playback token, so stopping the token or
// locking the library closes it.
#include "library/compatible_stream.h"

#include <algorithm>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/random.h"
#include "base/text.h"
#include "childproc/childproc.h"
#include "httpserver/server.h"
#include "library/compatible_endpoint.h"
#include "library/error_category.h"
#include "library/playback_sessions.h"
#include "library/service.h"
#include "mediaconvert/ffmpeg.h"
#include "playback/errors.h"
#include "playback/peer_owner.h"
#include "thumbnail/diagnostic.h"
#include "thumbnail/extractor.h"

namespace zelvane::library {

// ---- Records ----

void to_json(nlohmann::ordered_json& j, const CompatiblePlaybackStatus& s) {
  // Assigning a fresh object drops whatever j held before. An ordered_json keeps insertion order,
  // so the order of the assignments below is the key order a reader sees.
  j = nlohmann::ordered_json::object();
  j["state"] = s.State;
  j["requestReceived"] = s.RequestReceived;
  j["converterStarted"] = s.ConverterStarted;
  j["headersCommitted"] = s.HeadersCommitted;
  j["headersFlushed"] = s.HeadersFlushed;
  j["firstOutputProduced"] = s.FirstOutputProduced;
  j["outputFlushed"] = s.OutputFlushed;
  j["outputBytes"] = s.OutputBytes;
  j["lastProgressUnixMs"] = s.LastProgressUnixMS;
  // Empty text fields are left out rather than sent as "", so a reader has to treat a missing key
  // as "not set". The booleans and counters are written even when false or zero, apart from
  // finalSize.
  if (!s.FailureCategory.empty()) j["failureCategory"] = s.FailureCategory;
  if (!s.Plan.empty()) j["plan"] = s.Plan;
  if (!s.JobID.empty()) j["jobId"] = s.JobID;
  if (!s.TargetContainer.empty()) j["targetContainer"] = s.TargetContainer;
  if (!s.TargetVideoCodec.empty()) j["targetVideoCodec"] = s.TargetVideoCodec;
  if (!s.TargetAudioCodec.empty()) j["targetAudioCodec"] = s.TargetAudioCodec;
  j["queued"] = s.Queued;
  j["initMetadataReady"] = s.InitMetadataReady;
  if (s.FinalSize != 0) j["finalSize"] = s.FinalSize;
  j["rangeSupported"] = s.RangeSupported;
  if (!s.DeliveryMode.empty()) j["deliveryMode"] = s.DeliveryMode;
}

// A null clock falls back to the system clock. The target fields are copied out of the plan here,
// so the status can be read without the plan later on.
compatibleStreamState::compatibleStreamState(std::string jobID, const mediacompat::Plan& plan,
                                             const base::Clock* clock)
    : clock_(clock ? clock : &base::SystemClock()) {
  status_.State = std::string(kCompatibleWaitingRequest);
  status_.Plan = plan.Kind;
  status_.JobID = std::move(jobID);
  status_.TargetContainer = plan.Target.Container;
  status_.TargetVideoCodec = plan.Target.VideoCodec;
  status_.TargetAudioCodec = plan.Target.AudioCodec;
  // Both times start at creation, so lastProgress() holds a usable value before the first request
  // arrives.
  status_.LastProgressUnixMS = clock_->NowUnixMilli();
  lastProgress_ = clock_->SteadyNow();
}

// Changes the record without moving either progress time, so a change made this way does not hold
// off the stall watchdog. The callback runs under mu_, which is not recursive: it must not call
// back into this object.
CompatiblePlaybackStatus compatibleStreamState::update(const Change& change) {
  std::lock_guard held(mu_);
  change(status_);
  return status_;
}

// Applies the change and stamps both clocks under one lock, then returns a copy taken before the
// lock is released. A caller that adds to OutputBytes therefore gets the total that includes its
// own addition. As with update, the callback must not call back into this object.
CompatiblePlaybackStatus compatibleStreamState::progress(const Change& change) {
  std::lock_guard held(mu_);
  change(status_);
  status_.LastProgressUnixMS = clock_->NowUnixMilli();
  lastProgress_ = clock_->SteadyNow();
  return status_;
}

// Returns a copy, so the caller can inspect several fields that belong to the same moment while
// other threads go on changing the record.
CompatiblePlaybackStatus compatibleStreamState::snapshot() const {
  std::lock_guard held(mu_);
  return status_;
}

base::SteadyTime compatibleStreamState::lastProgress() const {
  std::lock_guard held(mu_);
  return lastProgress_;
}

// Terminal states mark a job that can be neither reused nor replaced as active, and closing leaves
// them as they are. A new end state has to be added here, or finished jobs would still be found as
// live ones.
bool compatibleStreamState::terminal(std::string_view state) {
  return state == kCompatibleCompleted || state == kCompatibleFailed || state == kCompatibleCancelled ||
         state == kCompatibleClosed;
}

base::IOResult limitedDiagnostic::Write(base::ByteView data) {
  std::lock_guard held(mu_);
  // The inner min keeps the unsigned subtraction from wrapping. With 8000 bytes kept and 500
  // arriving, room is 192: 192 bytes are appended, 308 are dropped, and the full 500 are still
  // reported as written.
  const std::size_t room = kLimit - std::min(kLimit, kept_.size());
  kept_.append(reinterpret_cast<const char*>(data.data()), std::min(room, data.size()));
  return {data.size(), {}};
}

std::string limitedDiagnostic::String() const {
  std::lock_guard held(mu_);
  return kept_;
}

// Waits for a free slot or for the context to end, whichever is seen first. On success the caller
// owns one slot and must call release() exactly once; on error it owns nothing and must not
// release.
base::Status conversionSlots::acquire(const base::Context& ctx) {
  std::unique_lock held(mu_);
  for (;;) {
    // The context is checked before the count, so a waiter whose session has already ended leaves
    // even when a slot is free.
    if (auto err = ctx.Err()) return err;
    if (free_ > 0) break;
    // The context has no wake-up of its own: look again at short intervals.
    cv_.wait_for(held, std::chrono::milliseconds(20));
  }
  --free_;
  return base::Ok();
}

std::shared_ptr<conversionSlots> newConversionSlots(std::size_t capacity) {
  return std::make_shared<conversionSlots>(capacity);
}

void conversionSlots::release() {
  {
    // The count changes under the lock, which is dropped before the notify so that the woken
    // waiter can take the mutex straight away.
    std::lock_guard held(mu_);
    ++free_;
  }
  cv_.notify_one();
}

// Builds the map key from asset, security epoch and plan identity, so "a1" in epoch 3 gives
// "a1|3|" followed by the identity. A changed epoch gives a different key, which keeps jobs of an
// earlier epoch from being found.
std::string compatibilityJobKey(std::string_view assetID, std::uint64_t epoch, const mediacompat::Plan& plan) {
  return base::Sprintf("%s|%d|%s", assetID, epoch, plan.Identity());
}

namespace {
// Shared lookup behind the reusable and the active variant. It returns null for an unknown key, an
// empty entry, a job without state, another epoch or a job in a terminal state. The caller must
// hold whatever lock guards the map.
std::shared_ptr<compatibilityJob> findJob(const compatibilityJobMap& jobs, std::string_view assetID,
                                          std::uint64_t epoch, const mediacompat::Plan& plan, bool unstarted) {
  auto found = jobs.find(compatibilityJobKey(assetID, epoch, plan));
  if (found == jobs.end() || !found->second || found->second->epoch != epoch || !found->second->state) return nullptr;
  // This takes the state's own mutex while the service holds mu, so the lock order is mu first,
  // then the state. A change callback that took mu would reverse that order and could deadlock.
  const CompatiblePlaybackStatus st = found->second->state->snapshot();
  if (compatibleStreamState::terminal(st.State)) return nullptr;
  // ConverterStarted is set once the conversion has its slot. From then on the output is going to
  // one particular response and the endpoint cannot be handed to another player.
  if (unstarted && st.ConverterStarted) return nullptr;
  return found->second;
}
}  // namespace

std::shared_ptr<compatibilityJob> reusableCompatibilityJob(const compatibilityJobMap& jobs, std::string_view assetID,
                                                           std::uint64_t epoch, const mediacompat::Plan& plan) {
  return findJob(jobs, assetID, epoch, plan, true);
}

std::shared_ptr<compatibilityJob> activeCompatibilityJob(const compatibilityJobMap& jobs, std::string_view assetID,
                                                         std::uint64_t epoch, const mediacompat::Plan& plan) {
  return findJob(jobs, assetID, epoch, plan, false);
}

// Sorts an error by cause, and the order of the tests matters. When a player leaves, the
// conversion is cancelled and FFmpeg may end with an exit error; testing the request first reports
// ClientDisconnected instead of a converter fault. The session comes next, and only then is the
// error itself examined.
std::string compatibleFailureCategory(const base::Error& err, const base::Context& request,
                                      const base::Context& session, bool outputProduced) {
  if (!err) return "";
  if (request.Done()) return "ClientDisconnected";
  if (session.Done() || base::Is(err, base::ErrCanceled)) return "SessionCancelled";
  // An ExitError means the converter process ran and ended badly. Other errors, such as a failure
  // to launch it, take the more general categories below.
  if (dynamic_cast<const childproc::ExitError*>(err.impl()) != nullptr) {
    return outputProduced ? "ConverterExitAfterOutput" : "ConverterExitBeforeOutput";
  }
  return outputProduced ? "ConverterFailureAfterOutput" : "ConverterStartOrInputFailure";
}

// Any container not listed, the empty string included, is answered as MP4.
std::string compatibleMIMEType(std::string_view container) {
  if (container == "ts") return "video/mp2t";
  if (container == "mkv") return "video/x-matroska";
  if (container == "webm") return "video/webm";
  return "video/mp4";
}

// ---- The endpoint ----

base::Status flushCompatibleResponse(httpserver::ResponseWriter& w) {
  // Writes leave for the socket at once; an empty write sends the status
  // line and headers when they have not gone yet.
  base::IOResult r = w.Write({});
  if (r.err) return r.err;
  return base::Ok();
}

// Tears the endpoint down in a fixed order: cancel the conversion, mark the state closed, tell the
// owner, then shut the server down. Cancelling first lets a request that is still converting
// finish, so the shutdown does not have to wait out its whole grace period for it.
void compatibleStreamCloser::closeOnce() {
  // Taken before the cancel, because cancelling lets the conversion thread rewrite the state. The
  // stop callback needs to know how far the job had got.
  const CompatiblePlaybackStatus before = state_->snapshot();
  if (cancel_) cancel_();
  // A job that had already completed, failed or been cancelled keeps that result; only a live one
  // becomes closed.
  if (!compatibleStreamState::terminal(before.State)) {
    state_->progress([](CompatiblePlaybackStatus& s) { s.State = std::string(kCompatibleClosed); });
  }
  if (onStop_) onStop_(before);
  if (server_) {
    // The shutdown gets a fresh context with its own time limit, since the session's context has
    // just been cancelled and would end the wait at once.
    auto [ctx, done] = base::WithTimeout(base::Context(), kCompatibleShutdownGrace);
    (void)server_->Shutdown(ctx);
    done();
  }
}

base::Status compatibleStreamCloser::Close() {
  // Close may be called repeatedly or from several threads. The teardown runs once, and a
  // concurrent caller returns only after that run has finished.
  std::call_once(once_, [this] { closeOnce(); });
  return base::Ok();
}

void setCompatibleHeaders(httpserver::Headers& h, bool allowAnyOrigin) {
  h.Set("Cache-Control", "no-store, no-cache, private, must-revalidate, max-age=0");
  h.Set("Pragma", "no-cache");
  h.Set("Expires", "0");
  h.Set("Content-Type", "video/mp4");
  if (allowAnyOrigin) h.Set("Access-Control-Allow-Origin", "*");
  // Lets a page of a different origin load the stream as a media resource, which matters because
  // the endpoint has its own loopback port and so its own origin.
  h.Set("Cross-Origin-Resource-Policy", "cross-origin");
  h.Set("X-Content-Type-Options", "nosniff");
}

// Checks host and path first, then the method. When it returns false the error reply has already
// been written, so the caller must return without touching the response again.
bool compatibleRequestRouted(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view path,
                             std::string_view host) {
  // Only a request addressed to this very listener by its literal address:
  // a page of another origin reached through DNS rebinding names another
  // host.
  if (r.Host != host || r.Path != path) {
    httpserver::ReplyError(w, "404 page not found", 404);
    return false;
  }
  if (r.Method != "GET" && r.Method != "HEAD") {
    // HTTP requires a 405 answer to name the permitted methods, and headers have to be set before
    // the reply is written.
    w.Header().Set("Allow", "GET, HEAD");
    httpserver::ReplyError(w, "method not allowed", 405);
    return false;
  }
  return true;
}

httpserver::Options compatibleServerOptions() {
  httpserver::Options o;
  o.HeaderTimeout = std::chrono::seconds(5);
  // Tokens and endpoint paths travel where other local users can read
  // them: only our own uid's connections are served.
  o.AcceptConnection = [](const httpserver::ConnectionInfo& c) { return playback::ClientIsOwnUser(c); };
  return o;
}

namespace {

std::int64_t millisSince(base::SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Writes the converter's output into the response: one chunk per write,
// on its way to the socket before the converter's next read.
class compatibleResponseWriter final : public base::Writer {
public:
  // The response, state and recorder are held by reference, so this writer must not outlive the
  // request that created it. convert() ensures that by joining the converter thread before it
  // returns.
  compatibleResponseWriter(httpserver::ResponseWriter& w, compatibleStreamState& state,
                           const compatibleDiagnosticRecorder& record, std::string jobID, base::SteadyTime arrived)
      : w_(w), state_(state), record_(record), jobID_(std::move(jobID)), arrived_(arrived) {}

  // Runs on the converter thread. Each piece that gets out moves the progress time, which is what
  // keeps the watchdog in convert() from ending the run. Errors go back to the converter as well
  // as into the state.
  base::IOResult Write(base::ByteView data) override {
    base::IOResult r = w_.Write(data);
    // A write can send some bytes and still report an error, so bytes that went out are counted
    // before the error is handled.
    if (r.n > 0) {
      const std::uint64_t n = r.n;
      const CompatiblePlaybackStatus now = state_.progress([n](CompatiblePlaybackStatus& s) {
        s.State = std::string(kCompatibleStreaming);
        s.FirstOutputProduced = true;
        s.OutputBytes += n;
      });
      if (!firstOutput_) {
        firstOutput_ = true;
        record_("Playback", "CompatibleStreamFirstOutput",
                {{"elapsedMs", millisSince(arrived_)}, {"outputBytes", now.OutputBytes}});
        record_("MediaConversion", "PlaybackReady",
                {{"jobId", jobID_}, {"preparationMs", millisSince(arrived_)}, {"outputBytes", now.OutputBytes}});
      }
      const auto t = std::chrono::steady_clock::now();
      // The first piece is recorded at once, later ones at least five seconds after the previous
      // record. Pieces at 0, 2 and 6 seconds give records at 0 and 6.
      if (!progressRecorded_ || t - lastProgressRecord_ >= std::chrono::seconds(5)) {
        progressRecorded_ = true;
        lastProgressRecord_ = t;
        record_("MediaConversion", "Progress", {{"jobId", jobID_}, {"outputBytes", now.OutputBytes}});
      }
      if (base::Status flushed = flushCompatibleResponse(w_); flushed.ok()) {
        bool wasFlushed = false;
        state_.progress([&wasFlushed](CompatiblePlaybackStatus& s) {
          // The old value is read inside the same locked change that sets the flag, so the event
          // below is recorded for the first flush only.
          wasFlushed = s.OutputFlushed;
          s.OutputFlushed = true;
        });
        if (!wasFlushed) record_("Playback", "CompatibleStreamOutputFlushed", {{"elapsedMs", millisSince(arrived_)}});
      } else if (!r.err) {
        // A failed flush becomes the write's error, but only when the write had none of its own,
        // so the earlier cause is kept.
        r.err = flushed.error();
      }
    }
    // The failure is recorded once, even if the converter keeps writing after it. convert() later
    // finds the category in the state and prefers it to what the converter's exit suggests.
    if (r.err && !failed_) {
      failed_ = true;
      state_.progress([](CompatiblePlaybackStatus& s) {
        s.State = std::string(kCompatibleFailed);
        s.FailureCategory = "ResponseWriteFailure";
      });
      record_("Playback", "CompatibleStreamWriteFailed",
              {{"elapsedMs", millisSince(arrived_)}, {"errorCategory", "ResponseWriteFailure"}});
    }
    return r;
  }

private:
  httpserver::ResponseWriter& w_;
  compatibleStreamState& state_;
  const compatibleDiagnosticRecorder& record_;
  std::string jobID_;
  base::SteadyTime arrived_;
  bool firstOutput_ = false;
  bool progressRecorded_ = false;
  std::chrono::steady_clock::time_point lastProgressRecord_{};
  bool failed_ = false;
};

}  // namespace

// Admits one conversion per endpoint. Misaddressed requests are turned away first, HEAD gets the
// headers without using the endpoint up, and the first GET goes on to convert().
void compatibleStreamHandler::ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (!compatibleRequestRouted(w, r, c_.path, c_.host)) return;
  // The range is only noted for diagnostics. The answer is the whole stream from its start,
  // whatever range was asked for.
  const std::string range = r.Header.Get("Range");
  c_.state->progress([](CompatiblePlaybackStatus& s) {
    s.RequestReceived = true;
    // Only the first step moves the state forward. A HEAD or a second GET that comes during
    // streaming must not set it back to request_received.
    if (s.State == kCompatibleWaitingRequest) s.State = std::string(kCompatibleRequestReceived);
  });
  c_.record("Playback", "CompatibleStreamRequestReceived", {{"method", r.Method}, {"rangeRequested", !range.empty()}});
  setCompatibleHeaders(w.Header(), true);
  if (r.Method == "HEAD") {
    w.WriteHeader(200);
    return;
  }
  // A GET that comes while the first is served waits for it, then is
  // refused like every later one.
  std::lock_guard run(runMu_);
  if (consumed_) {
    c_.record("Playback", "CompatibleStreamDuplicateRejected", {{"jobId", c_.jobID}});
    httpserver::ReplyError(w, "compatible stream session has already been consumed", 410);
    return;
  }
  // Set before converting and never reset, so a GET whose conversion fails also uses the endpoint
  // up. Another attempt needs a new endpoint.
  consumed_ = true;
  convert(w, r);
}

// Runs one conversion from start to end on the request's thread: wait for a slot, send the
// headers, run the converter on a thread of its own, watch for stalls, then record the outcome.
// Output reaches the response through compatibleResponseWriter while this thread only waits. The
// headers leave before the outcome is known, so a late failure can be shown only by cutting the
// connection.
void compatibleStreamHandler::convert(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  const base::SteadyTime arrived = std::chrono::steady_clock::now();
  // Four things can cancel this context: the session closing, the player leaving, the watchdog,
  // and this method returning.
  auto [convCtx, cancelConv] = base::WithCancel(c_.sessionCtx);
  // The player going away ends the conversion too.
  std::jthread bridge([reqCtx = r.Context, cancel = cancelConv](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (reqCtx.WaitFor(std::chrono::milliseconds(20))) {
        cancel();
        return;
      }
    }
  });
  // Runs on every return path. The stop request has to precede the join, because the bridge would
  // otherwise loop until the player left; it notices the request within about 20 ms.
  struct endConversion {
    std::jthread& bridge;
    base::CancelFunc& cancel;
    ~endConversion() {
      bridge.request_stop();
      if (bridge.joinable()) bridge.join();
      cancel();
    }
  } ending{bridge, cancelConv};

  // Set before the wait, so a page that polls the status can tell a job waiting behind another
  // conversion from one that is starting.
  c_.state->progress([](CompatiblePlaybackStatus& s) {
    s.State = std::string(kCompatibleQueued);
    s.Queued = true;
  });
  // acquire() fails only when the context has ended, so this branch is a cancellation and not a
  // fault. No header has been sent yet, which is why a real error status is still possible.
  if (base::Status took = c_.slots->acquire(convCtx); !took.ok()) {
    c_.state->progress([](CompatiblePlaybackStatus& s) {
      s.State = std::string(kCompatibleCancelled);
      s.Queued = false;
      s.FailureCategory = "SessionCancelled";
    });
    c_.record("MediaConversion", "Cancelled", {{"jobId", c_.jobID}, {"stage", "queued"}});
    // An empty 200 would read as a complete, empty stream.
    w.WriteHeader(503);
    return;
  }
  // Declared after the slot is taken, so the early return above cannot give back a slot it never
  // had. On the later paths the converter thread is joined before this releases, so the next job
  // does not start beside a run that is still ending.
  struct giveBack {
    conversionSlots& slots;
    ~giveBack() { slots.release(); }
  } slot{*c_.slots};

  c_.state->progress([](CompatiblePlaybackStatus& s) {
    s.State = std::string(kCompatibleStartingConverter);
    // From here reusableCompatibilityJob() no longer offers this job, and the final
    // MediaConversion record is left to this method instead of the closer's callback.
    s.ConverterStarted = true;
    s.HeadersCommitted = true;
    s.Queued = false;
  });
  w.WriteHeader(200);
  // A paused player may hold the stream as long as its session lives.
  w.SetStallCheck([ctx = convCtx] { return !ctx.Done(); });
  if (base::Status flushed = flushCompatibleResponse(w); flushed.ok()) {
    c_.state->progress([](CompatiblePlaybackStatus& s) { s.HeadersFlushed = true; });
    c_.record("Playback", "CompatibleStreamHeadersFlushed", {{"elapsedMs", millisSince(arrived)}});
  } else {
    // The converter has not been launched at this point, so there is nothing to stop; leaving the
    // method releases the slot and ends the bridge.
    c_.state->progress([](CompatiblePlaybackStatus& s) {
      s.State = std::string(kCompatibleFailed);
      s.FailureCategory = "HeaderFlushFailure";
    });
    c_.record("Playback", "CompatibleStreamWriteFailed",
              {{"elapsedMs", millisSince(arrived)}, {"errorCategory", "HeaderFlushFailure"}});
    return;
  }
  c_.record("Playback", "CompatibleTranscodeStarted", {{"plan", c_.plan.Kind}});
  c_.record("MediaConversion", "ProcessStarted",
            {{"jobId", c_.jobID},
             {"plan", c_.plan.Kind},
             {"outputContainer", c_.plan.Target.Container},
             {"outputVideoCodec", c_.plan.Target.VideoCodec},
             {"outputAudioCodec", c_.plan.Target.AudioCodec}});

  limitedDiagnostic diag;
  compatibleResponseWriter out(w, *c_.state, c_.record, c_.jobID, arrived);
  std::promise<base::Status> delivered;
  std::future<base::Status> result = delivered.get_future();
  // The thread uses diag, out and delivered by reference, all of them locals here. There must be
  // no return between this line and the join.
  std::thread converter([&, ctx = convCtx] {
    delivered.set_value(c_.runner(ctx, c_.ffmpeg, c_.input, c_.plan, &out, &diag));
  });
  base::Status ended;
  bool stalled = false;
  for (;;) {
    // The wait doubles as the watchdog's clock. With a tick of 1 s and a limit of 30 s, a silent
    // converter would be cancelled about 30 to 31 s after its last progress.
    if (result.wait_for(c_.watchdogTick) == std::future_status::ready) {
      ended = result.get();
      break;
    }
    // The last progress before any output is the header flush, so the limit also covers a
    // converter that never produces its first byte.
    if (std::chrono::steady_clock::now() - c_.state->lastProgress() >= c_.stallLimit) {
      // Cancelling only asks the runner to stop. The get() that follows blocks until it has
      // returned, so the runner has to honour its context.
      cancelConv();
      ended = result.get();
      // A converter that finished its output as the watchdog fired (its
      // thread ran late) ended by itself; only one that was cut off stalled.
      if (!ended.ok() && !base::Is(ended.error(), base::ErrEOF)) {
        stalled = true;
        ended = ErrConverterStalled;
      }
      break;
    }
  }
  converter.join();
  // End of file counts as a normal end, so both a clean status and ErrEOF leave err empty and take
  // the completed path.
  base::Error err = ended.ok() || base::Is(ended.error(), base::ErrEOF) ? base::Error() : ended.error();

  // Read before the final change below, because that change overwrites the category the response
  // writer may have left.
  const CompatiblePlaybackStatus snap = c_.state->snapshot();
  if (!err) {
    const CompatiblePlaybackStatus done =
        c_.state->progress([](CompatiblePlaybackStatus& s) { s.State = std::string(kCompatibleCompleted); });
    c_.record("Playback", "CompatibleTranscodeCompleted",
              {{"elapsedMs", millisSince(arrived)}, {"outputBytes", done.OutputBytes}});
    c_.record("MediaConversion", "Completed",
              {{"jobId", c_.jobID},
               {"conversionMs", millisSince(arrived)},
               {"outputBytes", done.OutputBytes},
               {"exitStatus", 0}});
    return;
  }
  std::string category = stalled ? "ConverterStalled"
                                 : compatibleFailureCategory(err, r.Context, c_.sessionCtx, snap.FirstOutputProduced);
  // A failed response write is the root cause even when the converter's exit or the player's
  // departure is what shows afterwards. A player that leaves in mid-write is therefore reported as
  // failed with ResponseWriteFailure, not as cancelled.
  if (snap.FailureCategory == "ResponseWriteFailure") category = snap.FailureCategory;
  const bool cancelled = category == "ClientDisconnected" || category == "SessionCancelled";
  const CompatiblePlaybackStatus failed = c_.state->progress([&](CompatiblePlaybackStatus& s) {
    s.State = std::string(cancelled ? kCompatibleCancelled : kCompatibleFailed);
    s.FailureCategory = category;
  });
  diagnostics::Fields fields{
      {"elapsedMs", millisSince(arrived)}, {"errorCategory", category}, {"outputBytes", failed.OutputBytes}};
  // The exit code is recorded only when it is positive, so an ending without an ordinary failure
  // code adds no misleading number.
  if (const auto* exit = dynamic_cast<const childproc::ExitError*>(err.impl()); exit && exit->exitCode() > 0) {
    fields["exitCode"] = exit->exitCode();
  }
  const std::string detail = thumbnail::SanitiseDiagnostic(diag.String(), {c_.input, c_.ffmpeg});
  // The sanitiser's generic text says nothing about this run, so the detail is left out when that
  // is all there is.
  if (detail != "thumbnail extraction failed") fields["detail"] = detail;
  c_.record("Playback", cancelled ? "CompatibleTranscodeCancelled" : "CompatibleTranscodeFailed", fields);
  if (stalled) {
    c_.record("MediaConversion", "Stalled", {{"jobId", c_.jobID}, {"outputBytes", failed.OutputBytes}});
  } else if (cancelled) {
    c_.record("MediaConversion", "Cancelled", {{"jobId", c_.jobID}, {"outputBytes", failed.OutputBytes}});
  } else {
    c_.record("MediaConversion", "Failed",
              {{"jobId", c_.jobID}, {"errorCategory", category}, {"outputBytes", failed.OutputBytes}});
  }
  // The status line has gone: only cutting the connection tells the player
  // that the stream did not end where the body does.
  w.Abort();
}

// ---- Service ----

base::Result<library::CompatiblePlaybackStatus> Service::CompatiblePlaybackStatus(std::string_view tokenView) {
  // The token is copied into a string because the map is searched by string key.
  const std::string token(tokenView);
  // Only the pointer is fetched under mu, and the snapshot is taken after it is released. The
  // shared ownership keeps the state valid even if the session is stopped in between.
  std::shared_ptr<compatibleStreamState> state;
  {
    base::MutexLock held(mu);
    auto found = playbackSessions->compatibleStreams.find(token);
    if (found != playbackSessions->compatibleStreams.end() && found->second) state = found->second->state;
  }
  if (!state) return playback::ErrSessionUnavailable;
  return state->snapshot();
}

compatibleDiagnosticRecorder Service::compatibleRecorder() {
  // The recorder captures this service by pointer and is copied into the endpoint and its closer,
  // so the service must outlive both.
  return [this](const std::string& category, const std::string& name, const diagnostics::Fields& fields) {
    diagnostic(category, name, fields);
  };
}

base::Result<std::unique_ptr<httpserver::Listener>> Service::compatibleListen() {
  if (compatibilityListen) return compatibilityListen();
  // Port 0 lets the system choose a free port, and the loopback address keeps the endpoint off the
  // network.
  return httpserver::Listener::Listen("127.0.0.1", 0);
}

std::string compatibleServeTask(httpserver::Server& server, std::unique_ptr<httpserver::Listener> listener,
                                compatibleStreamState& state, const compatibleDiagnosticRecorder& record,
                                const std::string& jobID) {
  // Serve hands back its status when serving ends. An orderly end returns an empty string and
  // leaves the state alone; a failure marks the stream failed and returns the error's category.
  base::Status served = server.Serve(std::move(listener));
  if (served.ok()) return "";
  state.progress([](CompatiblePlaybackStatus& s) {
    s.State = std::string(kCompatibleFailed);
    s.FailureCategory = "EndpointServeFailure";
  });
  record("Playback", "CompatibleStreamEndpointFailed", {{"jobId", jobID}, {"errorCategory", errorCategory(served.error())}});
  return errorCategory(served.error());
}

base::Result<PlaybackSession> Service::startCompatiblePlayback(const base::Context& ctx, const PlaybackSession& source,
                                                               const mediacompat::Plan& plan) {
  // Trimming and lowercasing make " WMV " match "wmv". These two containers take the finalised
  // path, which handles the whole request from here.
  const std::string container = base::SimpleLower(base::TrimSpace(source.Container));
  if (container == "wmv" || container == "asf") return startFinalisedCompatiblePlayback(ctx, source, plan);

  // A configured executable is used as it is, with no detection. Otherwise the thumbnail extractor
  // supplies its FFmpeg, and detection runs only if it is not already known to be available. This
  // happens before mu is taken, so a slow probe does not hold up the service.
  std::string ffmpeg = compatibilityExecutable;
  if (ffmpeg.empty()) {
    if (!thumbnailExtractor) return ErrCompatibleToolsUnavailable;
    thumbnail::Capability capability = thumbnailExtractor->GetCapability();
    if (capability.State != thumbnail::StateAvailable) capability = thumbnailExtractor->Detect(ctx);
    ffmpeg = thumbnailExtractor->Executable();
    if (capability.State != thumbnail::StateAvailable || ffmpeg.empty()) return ErrCompatibleToolsUnavailable;
  }
  const compatibleDiagnosticRecorder record = compatibleRecorder();

  std::string assetID;
  std::uint64_t epoch = 0;
  std::string replaced;
  {
    // First of two locked passes. It settles whether an existing job answers the request, and
    // remembers the asset and epoch so that the second pass can tell whether anything changed
    // while the lock was free.
    base::MutexLock held(mu);
    playbackSessionState& ps = *playbackSessions;
    assetID = ps.liveSessionAsset(source.Token);
    if (assetID.empty()) return ErrCompatibleSourceEnded;
    epoch = securityEpoch.load();
    if (auto reused = reusableCompatibilityJob(ps.compatibilityJobs, assetID, epoch, plan)) {
      // The caller receives the earlier job's session and URL, so the source it brought along is
      // no longer needed and is stopped.
      PlaybackSession answer = reused->session;
      std::string reusedID = reused->jobID;
      stopPlaybackLocked(source.Token);
      held.Unlock();
      record("MediaConversion", "ExistingJobReused", {{"jobId", reusedID}, {"plan", plan.Kind}});
      record("MediaConversion", "TemporaryOutputReused",
             {{"jobId", reusedID}, {"representation", "unconsumed-progressive-endpoint"}});
      return answer;
    }
    // An active job that was not reusable has already started converting for another response. It
    // is stopped, so that two conversions of the same asset and plan do not compete for the slot.
    if (auto active = activeCompatibilityJob(ps.compatibilityJobs, assetID, epoch, plan)) {
      replaced = active->jobID;
      const std::string token = active->token;
      stopPlaybackLocked(token);
    }
  }
  if (!replaced.empty()) record("MediaConversion", "ActiveJobReplaced", {{"jobId", replaced}, {"plan", plan.Kind}});

  auto listener = compatibleListen();
  if (!listener.ok()) return listener.error();
  if (auto err = ctx.Err()) return err;
  base::Bytes id(24);
  if (base::Status drawn = base::ReadRandom(nullptr, id); !drawn.ok()) return drawn.error();
  // The 24 random bytes become 48 hex digits. The path uses all of them and the job ID only the
  // first 24, so knowing a job ID is not enough to form the URL.
  const std::string digits = base::HexEncode(id);
  const std::string path = "/compatible/" + digits;
  const std::string jobID = digits.substr(0, 24);
  // Derived from an empty context rather than from ctx, so the conversion does not end with the
  // call that set it up. The closer ends it.
  auto [sessionCtx, cancelSession] = base::WithCancel(base::Context());
  auto state = std::make_shared<compatibleStreamState>(jobID, plan, clock);
  // This one text serves both as the host in the returned URL and as the value the Host header
  // must equal, so the two cannot drift apart.
  const std::string address = (*listener)->Address().Text();

  // Cleared so that a job replaced in the first pass is not recorded a second time after this one.
  replaced.clear();
  std::shared_ptr<compatibleStreamCloser> closer;
  PlaybackSession answer;
  {
    base::MutexLock held(mu);
    playbackSessionState& ps = *playbackSessions;
    // The lock was free while the listener and the identifiers were made. In that time the source
    // may have been stopped, the epoch changed or the caller given up, and publishing then would
    // leave an endpoint with no session behind it.
    if (!ps.sessions.contains(source.Token) || securityEpoch.load() != epoch || ctx.Done()) {
      held.Unlock();
      cancelSession();
      if (auto err = ctx.Err()) return err;
      return ErrCompatibleSourceEnded;
    }
    // Another call may have published the same conversion in the meantime. The earlier job wins,
    // and this call's unpublished listener is dropped on return.
    if (auto reused = reusableCompatibilityJob(ps.compatibilityJobs, assetID, epoch, plan)) {
      PlaybackSession earlier = reused->session;
      const std::string winner = reused->jobID;
      stopPlaybackLocked(source.Token);
      held.Unlock();
      cancelSession();
      record("MediaConversion", "DuplicateCandidateDiscarded",
             {{"jobId", jobID}, {"winningJobId", winner}, {"stage", "publication"}});
      record("MediaConversion", "ExistingJobReused", {{"jobId", winner}, {"plan", plan.Kind}});
      return earlier;
    }
    if (auto active = activeCompatibilityJob(ps.compatibilityJobs, assetID, epoch, plan)) {
      replaced = active->jobID;
      const std::string token = active->token;
      stopPlaybackLocked(token);
    }
    // The replaced job's stop may have been this very source's: nothing
    // left to convert then.
    if (!ps.sessions.contains(source.Token)) {
      held.Unlock();
      cancelSession();
      return ErrCompatibleSourceEnded;
    }

    compatibleEndpointConfig config;
    config.path = path;
    config.host = address;
    config.state = state;
    config.record = record;
    config.sessionCtx = sessionCtx;
    config.slots = compatibilitySlots;
    config.jobID = jobID;
    config.plan = plan;
    // A runner set on the service takes the place of the real FFmpeg stream; without one,
    // mediaconvert::Stream is used.
    config.runner = compatibilityRunner ? compatibilityRunner : compatibilityRunFunc(mediaconvert::Stream);
    config.ffmpeg = ffmpeg;
    config.input = source.URL;
    config.stallLimit = compatibilityStallLimit;
    config.watchdogTick = compatibilityWatchdogTick;
    auto handler = std::make_shared<compatibleStreamHandler>(std::move(config));
    auto server = std::make_shared<httpserver::Server>(handler, compatibleServerOptions());
    closer = std::make_shared<compatibleStreamCloser>(
        cancelSession, server, state, [record, jobID](const library::CompatiblePlaybackStatus& before) {
          record("Playback", "CompatibleStreamClosed", {{"jobId", jobID}});
          // Covers a job closed before its converter started, for example one still in
          // waiting_request, and records that state as the stage. Once the converter has started,
          // convert() records how the job ended.
          if (!before.ConverterStarted && before.State != kCompatibleCompleted && before.State != kCompatibleFailed &&
              before.State != kCompatibleCancelled) {
            record("MediaConversion", "Cancelled", {{"jobId", jobID}, {"stage", before.State}});
          }
          record("MediaConversion", "TemporaryOutputDeleted",
                 {{"jobId", jobID}, {"representation", "progressive-memory-endpoint"}, {"bytesOnDisk", 0}});
        });
    auto& closers = ps.sessions[source.Token];
    // Hanging the closer on the source's token ties the endpoint to that session: stopping the
    // token closes the endpoint too. It goes ahead of the closers already registered.
    closers.insert(closers.begin(), closer);
    ps.compatibleStreams[source.Token] = std::make_shared<compatibleStream>(compatibleStream{state});

    // The answer starts as a copy of the source and keeps its token, which is the key for status
    // queries and for stopping. Only what describes the media and its delivery is replaced.
    answer = source;
    answer.URL = "http://" + address + path;
    answer.MIMEType = compatibleMIMEType(plan.Target.Container);
    answer.Container = plan.Target.Container;
    answer.VideoCodec = plan.Target.VideoCodec;
    answer.AudioCodec = plan.Target.AudioCodec;
    answer.Route = std::string(kRouteEmbeddedTranscode);
    answer.CompatibilityPlan = plan.Kind;
    answer.TargetProfile = plan.Target;
    answer.JobID = jobID;
    // The output is produced as it is sent and ranges are not honoured, so the player must not
    // offer seeking.
    answer.Seekable = false;

    auto job = std::make_shared<compatibilityJob>();
    job->token = source.Token;
    job->key = compatibilityJobKey(assetID, epoch, plan);
    job->jobID = jobID;
    job->epoch = epoch;
    job->plan = plan;
    // The complete answer is kept in the job, because a later request for the same asset and plan
    // is given this very session.
    job->session = answer;
    job->state = state;
    // A finished job under the same key is overwritten here. The lookups skip terminal jobs, so
    // such an entry can still be in the map.
    ps.compatibilityJobs[job->key] = job;
    // Serving starts while the endpoint is registered, so a stop that
    // comes at once finds a server to shut down.
    (void)compatibleServeTask(closer->server(), std::move(*listener), *state, record, jobID);
  }
  if (!replaced.empty()) record("MediaConversion", "ActiveJobReplaced", {{"jobId", replaced}, {"plan", plan.Kind}});
  record("Playback", "CompatibleStreamEndpointCreated", {{"jobId", jobID}, {"state", kCompatibleWaitingRequest}});
  record("MediaConversion", "JobCreated",
         {{"jobId", jobID},
          {"plan", plan.Kind},
          {"targetClass", plan.TargetClass},
          {"provider", plan.Provider},
          {"outputContainer", plan.Target.Container},
          {"outputVideoCodec", plan.Target.VideoCodec},
          {"outputAudioCodec", plan.Target.AudioCodec}});
  return answer;
}

}  // namespace zelvane::library
