/*
 * Answers token URLs on a loopback listener with a session's whole media body or one range of it.
 * A request passes the host, method and token checks, acquires its session from the manager, has
 * its range parsed and its headers set, and is then copied from the session's reader through a
 * writer that records delivery as bytes leave. Server keeps the listener and port under its own
 * lock, while Core holds what request threads share and lives as long as a handler refers to it.
 * URL works only between Start and Close, and Close stops the sessions before it shuts the
 * listener down.
 */
#include "playback/server.h"

#include <atomic>
#include <chrono>

#include "base/format.h"
#include "localisation/localisation.h"
#include "playback/peer_owner.h"
#include "rangehttp/copy.h"
#include "rangehttp/headers.h"
#include "rangehttp/range.h"

namespace zelvane::playback {

namespace {

constexpr std::string_view kCategory = "Range";
constexpr std::string_view kPlayPrefix = "/play/";
constexpr std::size_t kTokenLength = 64;
constexpr std::string_view kNotFound = "404 page not found";

// i64 and u64 pin a field value to one exact integer type. Readers fetch fields with std::get_if,
// which matches the type held and not one that merely converts to it.
std::int64_t i64(std::int64_t v) { return v; }
std::uint64_t u64(std::uint64_t v) { return v; }

// Passes body bytes through and reports the first byte and the running
// total of every write that wrote something.
class FirstByteResponseWriter final : public base::Writer {
public:
  FirstByteResponseWriter(base::Writer& inner, std::function<void()> onFirst,
                          std::function<void(std::int64_t)> onWrite)
      : inner_(inner), onFirst_(std::move(onFirst)), onWrite_(std::move(onWrite)) {}

  // A write that fails after sending part of its data still counts, because those bytes went out.
  // onFirst runs before the first onWrite.
  base::IOResult Write(base::ByteView data) override {
    base::IOResult r = inner_.Write(data);
    if (r.n > 0) {
      written_ += static_cast<std::int64_t>(r.n);
      if (!first_) {
        first_ = true;
        if (onFirst_) onFirst_();
      }
      // Passes the total so far, not the size of this write: writes of 100 and 50 bytes report 100
      // and then 150.
      if (onWrite_) onWrite_(written_);
    }
    return r;
  }
  std::int64_t written() const { return written_; }

private:
  // Borrowed, so the wrapped writer must outlive this one.
  base::Writer& inner_;
  std::function<void()> onFirst_;
  std::function<void(std::int64_t)> onWrite_;
  std::int64_t written_ = 0;
  bool first_ = false;
};

}  // namespace

// Held by shared_ptr from both Server and Handler, so a request thread still running after Server
// is gone finds its manager and observer alive.
struct Server::Core {
  std::shared_ptr<Manager> manager;
  mutable base::SharedMutex mu;
  Observer observer GUARDED_BY(mu);
  std::atomic<std::uint64_t> sequence{0};

  // Copies the observer under the lock and calls it after letting go, so an observer may itself
  // call SetObserver without deadlock and a slow one does not block its replacement. A replaced
  // observer can still receive a call that had already copied it.
  void observe(std::string_view event, const Fields& fields) const EXCLUDES(mu) {
    Observer o;
    {
      base::ReaderMutexLock lock(mu);
      o = observer;
    }
    if (o) o(kCategory, event, fields);
  }

  void serve(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view expectedHost)
      EXCLUDES(mu);
};

// Carries the expected host as a string fixed at Start, so serving a request through it takes no
// lock of Server's.
class Server::Handler final : public httpserver::Handler {
public:
  Handler(std::shared_ptr<Core> core, std::string host) : core_(std::move(core)), host_(std::move(host)) {}
  void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) override { core_->serve(w, r, host_); }

private:
  std::shared_ptr<Core> core_;
  std::string host_;
};

void Server::Core::serve(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view expectedHost) {
  const base::Clock& clock = manager->clock();
  const auto started = clock.SteadyNow();
  // Taken before the checks, so the first request is 1 and requests refused without an event leave
  // gaps in the observed sequence.
  const std::uint64_t seq = ++sequence;
  auto elapsedMs = [&] {
    return i64(clock.MillisSince(started));
  };
  httpserver::Headers& h = w.Header();
  // Set ahead of the checks so that refusals carry the privacy headers as well.
  rangehttp::SetPrivateHeaders(h);

  // The player reaches us only as 127.0.0.1:<port>; any other name (a
  // rebinding page, say) is answered like an unknown token.
  if (r.Host != expectedHost) {
    httpserver::ReplyError(w, kNotFound, 404);
    return;
  }
  if (r.Method != "GET" && r.Method != "HEAD") {
    h.Set("Allow", "GET, HEAD");
    httpserver::ReplyError(w, "method not allowed", 405);
    return;
  }
  // A view into the request's path. A path without the prefix keeps its leading slash and is then
  // turned away by the search for '/' below, even if it happens to be 64 bytes long.
  std::string_view token = r.Path;
  if (token.substr(0, kPlayPrefix.size()) == kPlayPrefix) token.remove_prefix(kPlayPrefix.size());
  if (token.size() != kTokenLength || token.find('/') != std::string_view::npos) {
    httpserver::ReplyError(w, kNotFound, 404);
    return;
  }

  const std::string rangeHeader = r.Header.Get("Range");
  // Held until the handler returns, after the delivery is recorded.
  auto served = manager->acquire(token, /*response=*/true);
  // The client gets the same 404 whether the session is unknown, stopped or expired; the reason
  // goes to the observer alone.
  if (!served.ok()) {
    observe("SessionUnavailable", {{"requestSequence", u64(seq)},
                                   {"method", r.Method},
                                   {"rangeHeader", rangeHeader},
                                   {"errorCategory", SessionUnavailableReason(served.error())}});
    httpserver::ReplyError(w, kNotFound, 404);
    return;
  }
  const Manager::Served& s = *served;
  // Done before the range is parsed, so that a page allowed to read the media can read a 416 about
  // it too.
  if (s.CanvasReadable) {
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Cross-Origin-Resource-Policy", "cross-origin");
  }
  observe("RequestReceived", {{"requestSequence", u64(seq)},
                              {"assetId", s.AssetID},
                              {"method", r.Method},
                              {"rangeHeader", rangeHeader},
                              {"totalSize", i64(s.Size)}});

  auto parsed = rangehttp::Parse(rangeHeader, s.Size);
  if (parsed.err) {
    observe("RangeRejected", {{"requestSequence", u64(seq)},
                              {"assetId", s.AssetID},
                              {"method", r.Method},
                              {"rangeHeader", rangeHeader},
                              {"totalSize", i64(s.Size)},
                              {"errorCategory", std::string("UnsatisfiableRange")}});
    h.Set("Content-Range", base::Sprintf("bytes */%d", s.Size));
    httpserver::ReplyError(w, "range not satisfiable", 416);
    return;
  }
  const std::int64_t start = parsed.range.Start;
  const std::int64_t length = parsed.range.Length;
  const bool partial = parsed.range.Partial;

  // Sampled before the copy starts, so the figures show what was ready when the request came in.
  // Sessions without a buffer skip this.
  if (s.Buffer) {
    BufferSnapshot b = s.Buffer->PlaybackBufferSnapshot(start, length);
    observe("BufferStateAtRequest", {{"requestSequence", u64(seq)},
                                     {"assetId", s.AssetID},
                                     {"requestedStart", i64(start)},
                                     {"requestedBytes", i64(length)},
                                     {"requestStartReady", b.RequestReady},
                                     {"readyAheadBytes", i64(b.ReadyAheadBytes)},
                                     {"cachedBytes", i64(b.CachedBytes)},
                                     {"sourceBytes", i64(b.SourceBytes)},
                                     {"cacheHits", u64(b.CacheHits)},
                                     {"demandMisses", u64(b.DemandMisses)},
                                     {"prefetchPages", u64(b.PrefetchPages)}});
  }

  rangehttp::SetRangeResponseHeaders(h, s.MimeType, start, length, s.Size, partial);
  // A whole body sets no status and goes out with the default 200.
  if (partial) w.WriteHeader(206);
  const std::int64_t status = rangehttp::Status(partial);
  // Read back from the headers, so that the events report what was set for the client and not a
  // second calculation of it.
  const std::string contentRange = h.Get("Content-Range");
  const std::string contentLength = h.Get("Content-Length");
  const std::string contentType = h.Get("Content-Type");
  const std::string_view kind = rangehttp::Kind(rangeHeader);

  // No body leaves here, so no delivery is recorded and a HEAD never moves the progress. byteCount
  // is the announced length: HEAD with "bytes=0-0" reports 1. An empty source reports 0 bytes and
  // a servedEnd of -1.
  if (r.Method == "HEAD" || length == 0) {
    observe("RangeServed", {{"requestSequence", u64(seq)},
                            {"assetId", s.AssetID},
                            {"method", r.Method},
                            {"rangeKind", std::string(kind)},
                            {"servedStart", i64(start)},
                            {"servedEnd", i64(start + length - 1)},
                            {"byteCount", i64(length)},
                            {"status", status},
                            {"contentRange", contentRange},
                            {"contentLength", contentLength},
                            {"contentType", contentType},
                            {"durationMs", elapsedMs()}});
    return;
  }

  // The stall check below is handed to the writer, so it captures an owned token instead of a view
  // into the request.
  const std::string tokenText(token);
  // Both callbacks refer to locals of this call. They run from writes made inside Copy, which
  // returns before those locals go away.
  FirstByteResponseWriter body(
      w,
      [&] {
        observe("FirstResponseByte", {{"requestSequence", u64(seq)},
                                      {"assetId", s.AssetID},
                                      {"elapsedMs", elapsedMs()},
                                      {"servedStart", i64(start)}});
      },
      [&](std::int64_t total) {
        // The total counts from start, so with start 200 and 50 bytes written servedEnd is 249.
        // Activity is recorded on every write that sent something, but the event is sent only when
        // the manager says it refreshed.
        auto d = manager->recordDeliveryActivity(tokenText, start, total);
        if (d.ok() && d->Refreshed) {
          observe("DeliveryActivity", {{"requestSequence", u64(seq)},
                                       {"assetId", s.AssetID},
                                       {"servedEnd", i64(start + total - 1)},
                                       {"maxServedEnd", i64(d->Snapshot.MaxServedEnd)}});
        }
      });
  // A player that stops reading keeps its stream while its session lives;
  // once the session is stopped or past its limits the stalled write is cut.
  w.SetStallCheck([mgr = manager, tok = tokenText, ctx = s.Context] { return !ctx.Done() && mgr->Check(tok).ok(); });

  // Takes both contexts, so that either the client's leaving or the session's being stopped ends
  // the copy.
  base::Status copied = rangehttp::Copy(&r.Context, &s.Context, &body, s.Reader.get(), start, length);
  const std::int64_t written = body.written();
  // Depends on the bytes written and not on the copy's success: a player that hung up still
  // received them. If the session is gone by now recordDelivery fails and both read events are
  // left out, while RangeServed below is still sent.
  if (written > 0) {
    auto p = manager->recordDelivery(tokenText, start, written);
    if (p.ok()) {
      observe("ActivityRead", {{"requestSequence", u64(seq)}, {"assetId", s.AssetID}, {"byteCount", i64(written)}});
      observe("ProgressRead", {{"requestSequence", u64(seq)},
                               {"assetId", s.AssetID},
                               {"servedStart", i64(start)},
                               {"servedEnd", i64(start + written - 1)},
                               {"maxServedEnd", i64(p->MaxServedEnd)},
                               {"totalSize", i64(s.Size)},
                               {"progressReads", u64(p->ProgressReads)}});
    }
  }
  // Requested and served ends differ when a copy is cut: "bytes=0-99" stopped after 40 bytes gives
  // requestedEnd 99 and servedEnd 39. With nothing written servedEnd is start - 1.
  Fields done{{"requestSequence", u64(seq)},
              {"assetId", s.AssetID},
              {"method", r.Method},
              {"rangeKind", std::string(kind)},
              {"requestedStart", i64(start)},
              {"requestedEnd", i64(start + length - 1)},
              {"totalSize", i64(s.Size)},
              {"servedStart", i64(start)},
              {"servedEnd", i64(start + written - 1)},
              {"byteCount", i64(written)},
              {"status", status},
              {"contentRange", contentRange},
              {"contentLength", contentLength},
              {"contentType", contentType},
              {"durationMs", elapsedMs()},
              {"cancelled", !copied.ok()}};
  if (s.Buffer) {
    // Probes one byte just past what was delivered, the place where a player reading on would
    // continue.
    BufferSnapshot b = s.Buffer->PlaybackBufferSnapshot(start + written, 1);
    done["bufferReadyAheadBytes"] = i64(b.ReadyAheadBytes);
    done["bufferCachedBytes"] = i64(b.CachedBytes);
    done["bufferSourceBytes"] = i64(b.SourceBytes);
    done["bufferCacheHits"] = u64(b.CacheHits);
    done["bufferDemandMisses"] = u64(b.DemandMisses);
  }
  if (!copied.ok()) done["errorCategory"] = std::string("ClientCancellationOrWriteError");
  observe("RangeServed", done);
}

Server::Server(std::shared_ptr<Manager> manager)
    : manager_(manager ? std::move(manager) : std::make_shared<Manager>()), core_(std::make_shared<Core>()) {
  // Uses the member, since the parameter may have been moved from.
  core_->manager = manager_;
}

// Gives requests under way two seconds to end. After an explicit Close there is no HTTP server
// left, so this only stops sessions again.
Server::~Server() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  (void)Close(ctx);
  cancel();
}

// Holds the lock throughout, so two concurrent calls cannot both bind. The members are set only
// once Serve has succeeded, so a failed start leaves the server stopped and Start can be tried
// again.
base::Status Server::Start() {
  base::WriterMutexLock lock(mu_);
  if (httpServer_) return base::Ok();
  auto listener = httpserver::Listener::Listen("127.0.0.1", 0);
  if (!listener.ok()) {
    return localisation::Wrapf("errors.player.playback_bind_loopback_w", "playback: bind loopback: %w",
                               listener.error());
  }
  // Port 0 lets the kernel choose, so the real number is read back; the handler's expected host
  // and URL both depend on it.
  const std::uint16_t port = (*listener)->Address().Port;
  httpserver::Options options;
  options.HeaderTimeout = std::chrono::seconds(5);
  options.IdleTimeout = std::chrono::seconds(30);
  options.MaxHeaderBytes = 16384;
  options.MaxBodyBytes = 64 * 1024;
  // Decides per connection, before any request on it is answered: a client of another uid sees its
  // connection close without a response.
  options.AcceptConnection = [](const httpserver::ConnectionInfo& c) { return ClientIsOwnUser(c); };
  auto http = std::make_unique<httpserver::Server>(
      std::make_shared<Handler>(core_, base::Sprintf("127.0.0.1:%d", port)), std::move(options));
  if (auto st = http->Serve(std::move(*listener)); !st.ok()) {
    return localisation::Wrapf("errors.player.playback_bind_loopback_w", "playback: bind loopback: %w", st.error());
  }
  httpServer_ = std::move(http);
  port_ = port;
  return base::Ok();
}

// Takes the HTTP server out under the lock and does the slow work after releasing it, so Port and
// URL are not held up. Sessions are stopped first because that cuts streams that would otherwise
// keep Shutdown waiting until ctx ends. Sessions are stopped even when the server was never
// started.
base::Status Server::Close(const base::Context& ctx) {
  std::unique_ptr<httpserver::Server> http;
  {
    base::WriterMutexLock lock(mu_);
    http = std::move(httpServer_);
    port_ = 0;
  }
  manager_->StopAll();
  if (!http) return base::Ok();
  return http->Shutdown(ctx);
}

base::Result<std::string> Server::URL(std::string_view token) const {
  base::ReaderMutexLock lock(mu_);
  if (!httpServer_ || token.size() != kTokenLength) return ErrSessionUnavailable;
  return base::Sprintf("http://127.0.0.1:%d/play/%s", port_, token);
}

std::uint16_t Server::Port() const {
  base::ReaderMutexLock lock(mu_);
  return port_;
}

// Guarded by Core's own mutex, the one observe reads under, and not by mu_.
void Server::SetObserver(Observer observer) {
  base::WriterMutexLock lock(core_->mu);
  core_->observer = std::move(observer);
}

void Server::ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  std::string host;
  {
    base::ReaderMutexLock lock(mu_);
    host = base::Sprintf("127.0.0.1:%d", port_);
  }
  core_->serve(w, r, host);
}

}  // namespace zelvane::playback
