// The converted stream of a headset's grant: one linear, unseekable answer
// with no length (chunked), produced while it is sent. One 64 KiB buffer
// serves the whole stream and each read goes out as one write at once; the
// HTTP layer writes straight to the socket, so nothing waits in a buffer of
// ours. The source is registered with the grant, so stopping the grant,
// ending the session or locking the library closes the conversion while
// the copy waits in a read or a write; the release runs on every path.
#include <array>
#include <chrono>

#include "base/bytes.h"
#include "rangehttp/headers.h"
#include "servermode/api.h"
#include "servermode/controller.h"
#include "servermode/decode_profile.h"

namespace zelvane::servermode {

namespace {

constexpr std::size_t kConvertedBuffer = 65536;

// Writes to the response and keeps the last write error. The layer sends
// every write at once, so there is nothing further to flush.
class flushingStreamWriter final : public base::Writer {
public:
  explicit flushingStreamWriter(ResponseWriter& response) : response_(response) {}
  base::IOResult Write(base::ByteView data) override {
    base::IOResult r = response_.Write(data);
    if (r.err) writeErr_ = r.err;
    return r;
  }
  const base::Error& writeErr() const { return writeErr_; }

private:
  ResponseWriter& response_;
  base::Error writeErr_;
};

std::string errorKind(const base::Error& e) {
  if (base::Is(e, base::ErrCanceled)) return "ContextCanceled";
  if (base::Is(e, base::ErrDeadlineExceeded)) return "DeadlineExceeded";
  if (base::Is(e, base::ErrUnexpectedEOF)) return "UnexpectedEOF";
  return "IOError";
}

}  // namespace

void Controller::handleHeadsetConvertedStream(ResponseWriter& w, const Request& r, const Authenticated& auth,
                                              const PlaybackGrant& grant, std::uint64_t epoch) {
  const std::string plan = grant.Plan.Kind;
  httpserver::Headers& h = w.Header();
  // Every error answer drops the video type first.
  auto fail = [&](int status, std::string_view code, std::string_view text) {
    h.Del("Content-Type");
    writeErrorBody(w, status, code, text);
  };
  const auto ranges = r.Header.Values("Range");
  if (!(ranges.empty() || (ranges.size() == 1 && ranges[0] == "bytes=0-"))) {
    h.Set("Accept-Ranges", "none");
    record("Playback", "SeekFailed", {{"failureCategory", "ConvertedStreamLinearOnly"}, {"rangeRequested", true}});
    return fail(416, "converted_stream_linear_only", "This converted video can only play from the beginning.");
  }
  rangehttp::SetPrivateHeaders(h);
  h.Set("Accept-Ranges", "none");
  h.Set("Content-Type", convertedMIMEType(grant.Plan.Target.Container));
  if (r.Method == "HEAD") {
    w.WriteHeader(200);
    return;
  }
  auto* conversion = HostExtension<CompatibilityAuthority>(authority_);
  if (conversion == nullptr) {
    return fail(503, "converted_stream_unavailable", "The host's conversion service is unavailable.");
  }
  const base::SteadyTime start = clock_->SteadyNow();
  auto source = conversion->OpenRemoteCompatibleMedia(auth.Ctx, grant.MediaID, epoch, grant.Plan);
  if (!source.ok() || !source->Reader || !source->Closer || source->Finalised) {
    if (source.ok() && source->Closer) (void)source->Closer->Close();
    record("Playback", "ConvertedStreamUnavailable", {{"failureCategory", "SourceOpenFailed"}, {"plan", plan}});
    return fail(503, "converted_stream_unavailable", "The host could not start a compatible video stream.");
  }
  auto release = playbacks_.RegisterSource(grant.ID, source->Closer);
  if (!release.ok()) {
    record("Playback", "ConvertedStreamUnavailable", {{"failureCategory", "PlaybackGrantExpired"}});
    return fail(404, "playback_session_expired", "Playback session expired.");
  }
  struct releaseOnExit {
    PlaybackStore::Release f;
    ~releaseOnExit() { (void)f(); }
  } releasing{std::move(*release)};

  // Decrypted output: wiped when the handler returns.
  struct wipedBuffer {
    std::array<std::uint8_t, kConvertedBuffer> b{};
    ~wipedBuffer() { base::Wipe(b.data(), b.size()); }
  };
  auto buffer = std::make_unique<wipedBuffer>();
  const base::MutableByteView buf(buffer->b.data(), buffer->b.size());
  base::Reader& reader = *source->Reader;

  const base::IOResult first = reader.Read(buf);
  if (first.n == 0) {
    record("Playback", "PreparationFailed",
           {{"failureCategory", "NoConvertedOutput"}, {"plan", plan}, {"elapsedMs", clock_->MillisSince(start)}});
    return fail(415, "unsupported_headset_media", "The host could not decode this video into a compatible stream.");
  }
  // A paused headset may hold its stream while the grant lives.
  const std::string grantID = grant.ID;
  const base::Context grantCtx = grant.Context;
  w.SetStallCheck([this, grantID, grantCtx] { return !grantCtx.Done() && playbacks_.Live(grantID); });
  flushingStreamWriter out(w);
  w.WriteHeader(200);
  const base::IOResult wrote = out.Write(base::ByteView(buf.data(), first.n));
  record("Playback", "ConvertedStreamStarted",
         {{"plan", plan}, {"firstBytes", wrote.n}, {"elapsedMs", clock_->MillisSince(start)}, {"seekable", false}});
  auto boundary = [&] {
    if (out.writeErr()) return "response_write";
    if (r.Context.Done()) return "request_cancelled";
    return "source_read";
  };
  const bool firstEnded = first.err && base::Is(first.err, base::ErrEOF);
  if (wrote.err || wrote.n < first.n || (first.err && !firstEnded)) {
    w.Abort();
    record("Playback", "ConvertedStreamFailed",
           {{"failureCategory", "InitialReadOrWriteFailure"},
            {"failureBoundary", boundary()},
            {"requestContextCancelled", r.Context.Done()},
            {"jobId", source->JobID}});
    return;
  }
  std::uint64_t total = wrote.n;
  base::Error failure;
  if (!firstEnded) {
    for (;;) {
      if (auto e = r.Context.Err()) {
        failure = e;
        break;
      }
      const base::IOResult got = reader.Read(buf);
      if (got.n > 0) {
        const base::IOResult put = out.Write(base::ByteView(buf.data(), got.n));
        total += put.n;
        if (put.err || put.n < got.n) {
          failure = put.err ? put.err : base::ErrShortWrite;
          break;
        }
      }
      if (got.err) {
        if (!base::Is(got.err, base::ErrEOF)) failure = got.err;
        break;
      }
    }
  }
  if (failure) {
    w.Abort();
    record("Playback", "ConvertedStreamFailed",
           {{"failureCategory", "ConverterOrClientFailure"},
            {"failureBoundary", boundary()},
            {"outputBytes", total},
            {"streamErrorCategory", errorKind(failure)},
            {"requestContextCancelled", r.Context.Done()},
            {"elapsedMs", clock_->MillisSince(start)},
            {"jobId", source->JobID}});
    return;
  }
  record("Playback", "ConvertedStreamCompleted", {{"outputBytes", total}, {"elapsedMs", clock_->MillisSince(start)}});
}

}  // namespace zelvane::servermode
