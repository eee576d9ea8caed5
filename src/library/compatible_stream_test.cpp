/*
 * Drives compatible playback end to end: a test protects an item, starts a playback session, hands
 * it with a conversion plan to the service, and then talks plain HTTP over a loopback socket to
 * the URL it gets back. The first group of tests replaces the converter with lambdas that write
 * chosen bytes and return chosen errors; the second runs real FFmpeg and skips where it or a codec
 * is absent. Answers are checked together with the session's status and the recorded diagnostic
 * events. Runner lambdas work while the test waits on the socket, so hooks are set before the
 * playback starts and results are read after the answer ends.
 */
#include "library/compatible_stream.h"
#include "serverhost/sources.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include "base/file.h"
#include "childproc/childproc.h"
#include "library/compatible_endpoint.h"
#include "library/playback_test_support.h"
#include "mediaconvert/ffmpeg.h"
#include "playback/errors.h"

namespace zelvane::library {

// Gathers the tests' reach into the service's own fields in one place. The two session lookups
// take s.mu, but the setters write without a lock, so call them before starting the playback that
// uses them.
struct compatibleTestAccess {
  static base::Result<PlaybackSession> start(Service& s, const base::Context& ctx, const PlaybackSession& source,
                                             const mediacompat::Plan& plan) {
    return s.startCompatiblePlayback(ctx, source, plan);
  }
  // The executable path is set along with the runner so that there is a known path to look for:
  // the failure test writes it to the converter's error output and expects it to be gone from the
  // event's detail.
  static void setRunner(Service& s, compatibilityRunFunc runner) {
    s.compatibilityExecutable = "/usr/bin/ffmpeg-stand-in";
    s.compatibilityRunner = std::move(runner);
  }
  static void setWatchdog(Service& s, std::chrono::nanoseconds limit, std::chrono::nanoseconds tick) {
    s.compatibilityStallLimit = limit;
    s.compatibilityWatchdogTick = tick;
  }
  static conversionSlots& slots(Service& s) { return *s.compatibilitySlots; }
  static void setPrepare(Service& s, decltype(Service::prepareRemoteCompatibleMedia) prepare) {
    s.prepareRemoteCompatibleMedia = std::move(prepare);
  }
  // Returns shared ownership, so a test that fetches the state before StopPlayback can still read
  // the final snapshot after the table entry is gone. Null when the token has no compatible
  // stream.
  static std::shared_ptr<compatibleStreamState> state(Service& s, const std::string& token) {
    base::MutexLock held(s.mu);
    auto found = s.playbackSessions->compatibleStreams.find(token);
    return found == s.playbackSessions->compatibleStreams.end() ? nullptr : found->second->state;
  }
  static bool hasSession(Service& s, const std::string& token) {
    base::MutexLock held(s.mu);
    return s.playbackSessions->sessions.contains(token);
  }
};

namespace {

struct url {
  std::uint16_t port = 0;
  std::string path;
};

url parseURL(const std::string& u) {
  // http://127.0.0.1:PORT/PATH
  const std::size_t colon = u.find(':', 7);
  const std::size_t slash = u.find('/', colon);
  return {static_cast<std::uint16_t>(std::stoi(u.substr(colon + 1, slash - colon - 1))), u.substr(slash)};
}

// One request as written; the whole answer, read until the server closes.
std::string request(std::uint16_t port, const std::string& text, std::size_t stopAfter = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection gives an empty string, which a test uses to see that the endpoint is gone
  // after a stop.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  // Ten seconds without data end the read, so a server that hangs makes the checks fail on a
  // partial answer instead of blocking the whole run.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the server's close; a negative count is a timeout or a reset connection. Either way
    // the bytes read so far are returned, so callers must judge completeness from the content.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The limit is tested after a whole read was appended, so the result may be longer than
    // stopAfter. Closing the socket right after this is how a test plays a viewer that hangs up.
    if (stopAfter != 0 && out.size() >= stopAfter) break;
  }
  ::close(fd);
  return out;
}

// Each header in extra must bring its own line ending. "Connection: close" is needed because
// request() reads until the server closes; a kept connection would hold it until the timeout.
std::string req(const std::string& method, const url& u, const std::string& extra = "", std::string host = "") {
  if (host.empty()) host = "127.0.0.1:" + std::to_string(u.port);
  return method + " " + u.path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

// The body of a chunked answer; complete tells whether the final chunk came.
std::string dechunk(const std::string& response, bool* complete = nullptr) {
  // Each round reads a hexadecimal length line, takes that many bytes and steps over the line
  // ending behind them. For "5\r\nftyp-\r\n0\r\n\r\n" the first line ends at 1, the data starts at
  // 3, and the next round begins at 1+2+5+2 = 10, where the zero length marks the end.
  std::string body = responseBody(response);
  std::string out;
  std::size_t at = 0;
  if (complete) *complete = false;
  while (at < body.size()) {
    const std::size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) break;
    const std::size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (n == 0) {
      if (complete) *complete = true;
      break;
    }
    // A chunk that was cut off is dropped and complete stays false, which is how a broken stream
    // is told from a finished one.
    if (eol + 2 + n > body.size()) break;
    out += body.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
  return out;
}

mediacompat::Plan remuxPlan() {
  mediacompat::Plan p;
  p.Kind = mediacompat::KindRemux;
  p.Target.Container = "mp4";
  p.Target.VideoCodec = "h264";
  p.Target.AudioCodec = "aac";
  return p;
}

// Polls for about five seconds (500 rounds of 10 ms). The last check after the loop counts a
// condition that came true during the final sleep.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class CompatibleStreamTest : public PlaybackFixture {
protected:
  void SetUp() override {
    PlaybackFixture::SetUp();
    // The content is one repeated letter, not a video: the runners in this group do not read their
    // input, so only the session and its URL matter.
    video = protectFile("clip.mkv", base::AsBytes(std::string(4000, 'k')));
  }
  // A failed start is recorded but does not end the test, since a helper that returns a value
  // cannot use ASSERT; the caller goes on with an empty session.
  PlaybackSession source() {
    auto got = playbackTestAccess::start(*s, ctx, video);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : PlaybackSession{};
  }
  std::string video;
};

// Follows one stream through its whole life: waiting, probed by HEAD, consumed by GET, refused
// afterwards, then stopped. The order matters, as each state check depends on the request just
// before it.
TEST_F(CompatibleStreamTest, TheFirstGetStreamsTheConverterOutputAndLaterOnesAreRefused) {
  std::string seenInput;
  compatibleTestAccess::setRunner(*s, [&](const base::Context&, const std::string&, std::string_view input,
                                          const mediacompat::Plan&, base::Writer* out, base::Writer* err) {
    seenInput = std::string(input);
    (void)err->Write(base::AsBytes("frame=1\n"));
    for (const char* piece : {"ftyp-", "moov-", "mdat"}) {
      // A write error must end the runner, as it would end a real converter whose output has
      // closed.
      if (auto r = out->Write(base::AsBytes(piece)); r.err) return base::Status(r.err);
    }
    return base::Ok();
  });
  const PlaybackSession src = source();
  auto got = compatibleTestAccess::start(*s, ctx, src, remuxPlan());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Token, src.Token);
  EXPECT_EQ(got->Route, "embedded_transcode");
  EXPECT_EQ(got->MIMEType, "video/mp4");
  EXPECT_FALSE(got->Seekable);
  const url u = parseURL(got->URL);
  // The path is the 12 characters of "/compatible/" and then 48 more; the first 24 of those serve
  // as the job ID, hence substr(12, 24) below.
  ASSERT_EQ(u.path.size(), std::string("/compatible/").size() + 48);
  EXPECT_EQ(got->JobID, u.path.substr(12, 24));
  EXPECT_EQ(s->CompatiblePlaybackStatus(src.Token)->State, "waiting_request");

  // HEAD must not use up the stream: it moves the state on to request_received, and the GET that
  // follows still has to get the full output.
  const std::string head = request(u.port, req("HEAD", u));
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(responseBody(head), "");
  EXPECT_NE(head.find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_EQ(s->CompatiblePlaybackStatus(src.Token)->State, "request_received");

  // The Range is ignored on purpose of the check: a live conversion has no known length, so the
  // answer is a plain 200 in chunks, without Content-Length or Accept-Ranges, and starts at the
  // first byte.
  const std::string first = request(u.port, req("GET", u, "Range: bytes=1000-\r\n"));
  EXPECT_NE(first.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(first.find("Content-Length"), std::string::npos);
  EXPECT_EQ(first.find("Accept-Ranges"), std::string::npos);
  EXPECT_NE(first.find("Content-Type: video/mp4"), std::string::npos);
  bool complete = false;
  EXPECT_EQ(dechunk(first, &complete), "ftyp-moov-mdat");
  EXPECT_TRUE(complete);
  EXPECT_EQ(seenInput, src.URL);

  auto status = s->CompatiblePlaybackStatus(src.Token);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->State, "completed");
  // 5 + 5 + 4 bytes from the three pieces. The count covers the payload and not the chunk framing.
  EXPECT_EQ(status->OutputBytes, 14u);
  EXPECT_TRUE(status->HeadersFlushed && status->FirstOutputProduced && status->OutputFlushed);
  // Goes through the JSON conversion to check that an empty failure category is left out rather
  // than written as an empty string.
  nlohmann::ordered_json j = *status;
  EXPECT_EQ(j["plan"], "REMUX");
  EXPECT_FALSE(j.contains("failureCategory"));

  const std::string again = request(u.port, req("GET", u));
  EXPECT_NE(again.find("HTTP/1.1 410"), std::string::npos);
  EXPECT_EQ(responseBody(again), "compatible stream session has already been consumed\n");
  const std::string post = request(u.port, req("POST", u));
  EXPECT_NE(post.find("HTTP/1.1 405"), std::string::npos);
  EXPECT_NE(post.find("Allow: GET, HEAD"), std::string::npos);
  // The path has the right shape and length but belongs to no session, so it must be answered as
  // unknown and not as consumed.
  url other = u;
  other.path = "/compatible/" + std::string(48, '0');
  EXPECT_NE(request(u.port, req("GET", other)).find("HTTP/1.1 404"), std::string::npos);
  EXPECT_NE(request(u.port, req("GET", u, "", "localhost:" + std::to_string(u.port))).find("HTTP/1.1 404"),
            std::string::npos);
  // Only the second GET counts as a duplicate; the POST and the two unknown requests must not add
  // to it.
  EXPECT_EQ(countEvents("CompatibleStreamDuplicateRejected"), 1u);
  EXPECT_EQ(countEvents("Completed", "MediaConversion"), 1u);

  s->StopPlayback(src.Token);
  EXPECT_TRUE(base::Is(s->CompatiblePlaybackStatus(src.Token).error(), playback::ErrSessionUnavailable));
  // Stopping the session also takes down its listener, so the connection itself fails and
  // request() returns nothing.
  EXPECT_EQ(request(u.port, req("GET", u)), "");
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
}

// Each row is a way for a converter to end, with the state, category and exit code it must lead
// to. The rows differ in whether output came first and in the kind of error returned.
TEST_F(CompatibleStreamTest, ConverterFailuresSetTheirCategory) {
  // Short enough to trip in a test: 300 ms of silence is a stall, looked for every 20 ms. The
  // sleep in the last row is chosen against this limit.
  compatibleTestAccess::setWatchdog(*s, std::chrono::milliseconds(300), std::chrono::milliseconds(20));
  const base::Error exit1 = base::MakeError<childproc::ExitError>(1, 0);
  struct row {
    const char* name;
    compatibilityRunFunc runner;
    const char* state;
    const char* category;
    bool exitCode;
  } rows[] = {
      {"stall",
       [](const base::Context& c, const std::string&, std::string_view, const mediacompat::Plan&, base::Writer* out,
          base::Writer*) {
         (void)out->Write(base::AsBytes("x"));
         // This runner ends only when its context is cancelled, so the row finishes only if the
         // watchdog cancels it. The cancel error it then returns must still be reported as a
         // stall.
         while (!c.WaitFor(std::chrono::milliseconds(10))) {
         }
         return base::Status(base::ErrCanceled);
       },
       "failed", "ConverterStalled", false},
      {"exit before output",
       [&](const base::Context&, const std::string&, std::string_view input, const mediacompat::Plan&, base::Writer*,
           base::Writer* err) {
         // Puts the source URL at the front and the executable path all through more than 20000
         // bytes, so the checks below can show that the event's detail is both shortened and
         // stripped of them.
         std::string noise = "could not open " + std::string(input) + " ";
         while (noise.size() < 20000) noise += "error at /usr/bin/ffmpeg-stand-in ";
         (void)err->Write(base::AsBytes(noise));
         return base::Status(exit1);
       },
       "failed", "ConverterExitBeforeOutput", true},
      {"exit after output",
       [&](const base::Context&, const std::string&, std::string_view, const mediacompat::Plan&, base::Writer* out,
           base::Writer*) {
         (void)out->Write(base::AsBytes("partial"));
         // Differs from the row above only in having written 7 bytes first, which is what changes
         // the category.
         return base::Status(exit1);
       },
       "failed", "ConverterExitAfterOutput", true},
      {"start failure",
       [](const base::Context&, const std::string&, std::string_view, const mediacompat::Plan&, base::Writer*,
          base::Writer*) { return base::Status(base::NewError("fork failed")); },
       "failed", "ConverterStartOrInputFailure", false},
      {"end of input", [](const base::Context&, const std::string&, std::string_view, const mediacompat::Plan&,
                          base::Writer*, base::Writer*) { return base::Status(base::ErrEOF); },
       "completed", "", false},
      // Silent past the stall limit but whole when it returns (as when its
      // thread runs late on a loaded machine): not a stall.
      {"end of input after the stall limit",
       [](const base::Context&, const std::string&, std::string_view, const mediacompat::Plan&, base::Writer*,
          base::Writer*) {
         // 400 ms is past the 300 ms limit, and the sleep does not look at the context, so the
         // runner returns a normal end of input after the watchdog had its chance.
         std::this_thread::sleep_for(std::chrono::milliseconds(400));
         return base::Status(base::ErrEOF);
       },
       "completed", "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Events from earlier rows would otherwise be found again by the searches and counts below.
    ASSERT_TRUE(s->ClearDeveloperDiagnostics().ok());
    compatibleTestAccess::setRunner(*s, r.runner);
    const PlaybackSession src = source();
    auto got = compatibleTestAccess::start(*s, ctx, src, remuxPlan());
    ASSERT_TRUE(got.ok()) << got.error().Text();
    const url u = parseURL(got->URL);
    const std::string answer = request(u.port, req("GET", u));
    auto status = s->CompatiblePlaybackStatus(src.Token);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->State, r.state);
    EXPECT_EQ(status->FailureCategory, r.category);
    bool complete = false;
    (void)dechunk(answer, &complete);
    // A stream that failed after its status line must not look complete.
    EXPECT_EQ(complete, std::string(r.state) == "completed");
    if (std::string(r.state) == "failed") {
      // Kept in a local because failed points into it; searching a temporary would leave the
      // pointer dangling.
      auto fails = events();
      const diagnostics::Event* failed = nullptr;
      for (const auto& e : fails) {
        if (e.Name == "CompatibleTranscodeFailed") failed = &e;
      }
      ASSERT_NE(failed, nullptr) << ::testing::PrintToString(eventNames());
      EXPECT_EQ(failed->Fields.contains("exitCode"), r.exitCode);
      if (auto d = failed->Fields.find("detail"); d != failed->Fields.end()) {
        EXPECT_LE(d->second.text()->size(), 240u);
        EXPECT_EQ(d->second.text()->find(src.URL), std::string::npos);
        EXPECT_EQ(d->second.text()->find("/usr/bin/ffmpeg-stand-in"), std::string::npos);
      }
    }
    EXPECT_EQ(countEvents("Stalled", "MediaConversion"), std::string(r.category) == "ConverterStalled" ? 1u : 0u);
    s->StopPlayback(src.Token);
  }
}

// The runner writes without end, so only the viewer's hang-up can finish the conversion.
TEST_F(CompatibleStreamTest, APlayerHangingUpMidStreamEndsTheConversion) {
  std::atomic<int> writes{0};
  compatibleTestAccess::setRunner(*s, [&](const base::Context& c, const std::string&, std::string_view,
                                          const mediacompat::Plan&, base::Writer* out, base::Writer*) {
    const std::string piece(65536, 'm');
    while (!c.Done()) {
      if (auto r = out->Write(base::AsBytes(piece)); r.err) return base::Status(r.err);
      ++writes;
    }
    return base::Status(base::ErrCanceled);
  });
  const PlaybackSession src = source();
  auto got = compatibleTestAccess::start(*s, ctx, src, remuxPlan());
  ASSERT_TRUE(got.ok());
  const url u = parseURL(got->URL);
  // Reads at least 200000 bytes, a little over three pieces, and then closes the socket while the
  // runner is still writing.
  EXPECT_GE(request(u.port, req("GET", u), 200000).size(), 200000u);
  auto state = compatibleTestAccess::state(*s, src.Token);
  ASSERT_TRUE(state);
  // The service learns of the hang-up on its own threads, so the final state comes some time after
  // request() has returned.
  ASSERT_TRUE(waitFor([&] { return compatibleStreamState::terminal(state->snapshot().State); }));
  const CompatiblePlaybackStatus st = state->snapshot();
  // Two outcomes are right, depending on which is noticed first: a write that fails on the closed
  // socket, or the disconnect itself. Each has its own category.
  if (st.State == "failed") {
    EXPECT_EQ(st.FailureCategory, "ResponseWriteFailure");
  } else {
    EXPECT_EQ(st.State, "cancelled");
    EXPECT_EQ(st.FailureCategory, "ClientDisconnected");
  }
  s->StopPlayback(src.Token);
}

TEST_F(CompatibleStreamTest, AStopWhileQueuedAnswers503AndCancels) {
  compatibleTestAccess::setRunner(*s, [](const base::Context&, const std::string&, std::string_view,
                                         const mediacompat::Plan&, base::Writer*, base::Writer*) {
    ADD_FAILURE() << "the converter must not start";
    return base::Ok();
  });
  // The test holds a conversion slot itself, so that the GET has to wait in the queue and the
  // runner is not reached.
  ASSERT_TRUE(compatibleTestAccess::slots(*s).acquire(ctx).ok());
  const PlaybackSession src = source();
  auto got = compatibleTestAccess::start(*s, ctx, src, remuxPlan());
  ASSERT_TRUE(got.ok());
  const url u = parseURL(got->URL);
  // Must be fetched before the stop; afterwards the token is no longer in the table.
  auto state = compatibleTestAccess::state(*s, src.Token);
  // The GET stays unanswered while it is queued, so it needs a thread of its own for the test to
  // go on and stop it.
  auto answer = std::async(std::launch::async, [&] { return request(u.port, req("GET", u)); });
  ASSERT_TRUE(waitFor([&] { return state->snapshot().State == "queued"; }));
  EXPECT_TRUE(s->CompatiblePlaybackStatus(src.Token)->Queued);
  s->StopPlayback(src.Token);
  const std::string text = answer.get();
  // A 503 is still possible here because nothing, not even the status line, was sent while the
  // request waited for its slot.
  EXPECT_NE(text.find("HTTP/1.1 503"), std::string::npos);
  EXPECT_EQ(responseBody(text), "");
  EXPECT_EQ(state->snapshot().State, "cancelled");
  EXPECT_EQ(state->snapshot().FailureCategory, "SessionCancelled");
  std::size_t queuedCancels = 0;
  for (const auto& e : events("MediaConversion")) {
    if (e.Name == "Cancelled" && e.Fields.contains("stage") && *e.Fields.at("stage").text() == "queued") ++queuedCancels;
  }
  EXPECT_EQ(queuedCancels, 2u);
  // Gives back the slot the test took, not one held by the stopped request.
  compatibleTestAccess::slots(*s).release();
}

TEST_F(CompatibleStreamTest, AnUnconsumedEndpointIsReusedAndARunningOneReplaced) {
  // Tells the test that the converter is running. set_value throws on a second call, so this
  // runner may run only once; the third endpoint is therefore started but not requested.
  std::promise<void> running;
  compatibleTestAccess::setRunner(*s, [&](const base::Context& c, const std::string&, std::string_view,
                                          const mediacompat::Plan&, base::Writer* out, base::Writer*) {
    (void)out->Write(base::AsBytes("x"));
    running.set_value();
    while (!c.WaitFor(std::chrono::milliseconds(10))) {
    }
    return base::Status(base::ErrCanceled);
  });
  const PlaybackSession first = source();
  auto a = compatibleTestAccess::start(*s, ctx, first, remuxPlan());
  ASSERT_TRUE(a.ok());
  const PlaybackSession second = source();
  auto b = compatibleTestAccess::start(*s, ctx, second, remuxPlan());
  ASSERT_TRUE(b.ok());
  // While nobody has fetched the first endpoint, a second start is given that same one, with the
  // first session's token. The second session is then superfluous and must be dropped.
  EXPECT_EQ(b->URL, a->URL);
  EXPECT_EQ(b->Token, first.Token);
  EXPECT_EQ(b->JobID, a->JobID);
  EXPECT_FALSE(compatibleTestAccess::hasSession(*s, second.Token));

  const url u = parseURL(a->URL);
  auto streaming = std::async(std::launch::async, [&] { return request(u.port, req("GET", u)); });
  // Without this wait the third start could arrive while the endpoint is still unconsumed and be
  // given the old URL again instead of replacing it.
  running.get_future().wait();
  const PlaybackSession third = source();
  auto c = compatibleTestAccess::start(*s, ctx, third, remuxPlan());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_NE(c->JobID, a->JobID);
  EXPECT_EQ(c->Token, third.Token);
  EXPECT_FALSE(compatibleTestAccess::hasSession(*s, first.Token));
  (void)streaming.get();
  bool named = false;
  for (const auto& e : events("MediaConversion")) {
    named |= e.Name == "ActiveJobReplaced" && *e.Fields.at("jobId").text() == a->JobID;
  }
  EXPECT_TRUE(named);
  s->StopPlayback(third.Token);
}

// The session is taken before the lock, so the start is handed one that was good when it was made
// and must find out that its source has ended.
TEST_F(CompatibleStreamTest, ALockedLibraryEndsTheStart) {
  compatibleTestAccess::setRunner(*s, nullptr);
  const PlaybackSession src = source();
  s->Lock();
  EXPECT_TRUE(base::Is(compatibleTestAccess::start(*s, ctx, src, remuxPlan()).error(), ErrCompatibleSourceEnded));
}

class RealConversionTest : public PlaybackFixture {
protected:
  void SetUp() override {
    PlaybackFixture::SetUp();
    ffmpeg = findProgram("ffmpeg");
    ffprobe = findProgram("ffprobe");
    playbackTestAccess::setProvider(*s, std::make_shared<provider::VLC>(provider::searchSources{}));
  }
  // A one-second clip made by FFmpeg with the given codecs; empty when it
  // cannot be made here.
  base::Bytes clip(const std::string& name, const std::vector<std::string>& codecs) {
    const std::string out = dir.file(name);
    // Options apply to the next file named, so the codecs go after both inputs and before the
    // output. The "-t 1" is needed because the test picture has no end of its own.
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=1", "-t", "1", "-pix_fmt", "yuv420p"};
    args.insert(args.end(), codecs.begin(), codecs.end());
    args.push_back(out);
    // An FFmpeg built without one of the codecs fails here, and the empty result makes the test
    // skip instead of fail.
    if (ffmpeg.empty() || runFFmpeg(ffmpeg, args) != 0) return {};
    return readAll(out);
  }
  // FFprobe reads the file as the named container.
  bool probesAs(const std::string& path, const std::string& format) {
    const std::string out = dir.file("probe.txt");
    // The shell is there for the redirection into a file. The path stands in single quotes, so it
    // must not contain one.
    const int rc = runProgram("/bin/sh", {"-c", ffprobe + " -v error -show_entries format=format_name -of csv=p=0 '" +
                                                    path + "' > '" + out + "'"});
    const base::Bytes got = readAll(out);
    // FFprobe names a family of formats, such as "mov,mp4,m4a,3gp,3g2,mj2", so the wanted name is
    // searched for within the text and not compared whole.
    return rc == 0 && std::string(got.begin(), got.end()).find(format) != std::string::npos;
  }
  std::string ffmpeg, ffprobe;
};

// Starts from the item itself, without a plan: the service has to probe the file and choose the
// conversion before the stream is checked.
TEST_F(RealConversionTest, AnH264AC3MatroskaItemStreamsAnMP4) {
  const base::Bytes mkv = clip("source.mkv", {"-c:v", "libx264", "-c:a", "ac3"});
  if (mkv.empty() || ffprobe.empty()) GTEST_SKIP() << "ffmpeg with libx264 and ac3 is not installed";
  const std::string id = protectFile("film.mkv", mkv);
  auto got = s->StartPreferredPlayback(ctx, id, false);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->Route, "embedded_transcode") << got->CompatibilityPlan;
  const url u = parseURL(got->URL);
  EXPECT_TRUE(u.path.starts_with("/compatible/"));
  EXPECT_EQ(s->CompatiblePlaybackStatus(got->Token)->State, "waiting_request");
  EXPECT_EQ(responseBody(request(u.port, req("HEAD", u))), "");
  bool complete = false;
  const std::string body = dechunk(request(u.port, req("GET", u)), &complete);
  EXPECT_TRUE(complete);
  // FFprobe is given a path, so the received body goes to disk first. It has to be the body with
  // the chunk framing removed, or the file would not parse.
  writeAll(dir.file("out.mp4"), base::AsBytes(body));
  EXPECT_TRUE(probesAs(dir.file("out.mp4"), "mp4"));
  EXPECT_NE(request(u.port, req("GET", u)).find("HTTP/1.1 410"), std::string::npos);
  EXPECT_NE(request(u.port, req("POST", u)).find("HTTP/1.1 405"), std::string::npos);
  auto status = s->CompatiblePlaybackStatus(got->Token);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->State, "completed");
  EXPECT_EQ(status->OutputBytes, body.size());
  s->StopPlayback(got->Token);
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
}

// The finished-file conversion of casting is not part of this build: a
// stand-in runs the finalising FFmpeg command line into a temporary file.
TEST_F(RealConversionTest, AWMVItemIsServedAsAFinishedMP4WithRanges) {
  const base::Bytes wmv = clip("source.wmv", {"-c:v", "wmv2", "-c:a", "wmav2"});
  if (wmv.empty() || ffprobe.empty()) GTEST_SKIP() << "ffmpeg with wmv2 and wmav2 is not installed";
  const std::string id = protectFile("film.wmv", wmv);
  // Counts how often the service closes the source; it must be once, and by the end of
  // StopPlayback.
  std::atomic<int> givenBack{0};
  compatibleTestAccess::setPrepare(*s, [&](const base::Context& c, std::string_view, std::uint64_t,
                                           const mediacompat::Plan& plan) -> base::Result<servermode::CompatibleMediaSource> {
    EXPECT_TRUE(plan.FinalisedOutput);
    (void)c;
    // The finalising runner reads only the demuxers of the capability
    // table, which has no ASF: the stand-in runs the same conversion as a
    // plain command line.
    const std::string out = dir.file("final.mp4");
    if (runFFmpeg(ffmpeg, {"-i", dir.file("source.wmv"), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                           "-movflags", "+faststart", out}) != 0) {
      return base::NewError("stand-in conversion failed");
    }
    auto file = base::File::Open(out, O_RDONLY);
    if (!file.ok()) return file.error();
    auto shared = std::make_shared<base::File>(std::move(*file));
    // Shares the open file with the reader handed over beside it, so the file object lives until
    // both are released, while Close is counted separately.
    struct giveBack final : base::Closer {
      std::shared_ptr<base::File> f;
      std::atomic<int>* n;
      base::Status Close() override {
        ++*n;
        return f->Close();
      }
    };
    auto closer = std::make_shared<giveBack>();
    closer->f = shared;
    closer->n = &givenBack;
    servermode::CompatibleMediaSource made;
    made.ReaderAt = shared;
    made.Closer = closer;
    made.MIMEType = "video/mp4";
    made.JobID = "finaljob";
    // The size is taken from the finished file; the length and range answers checked below all
    // depend on it.
    made.Size = *shared->Size();
    made.Finalised = true;
    return made;
  });
  // The container as the route choice may give it: capitals and blanks.
  auto source = playbackTestAccess::start(*s, ctx, id);
  ASSERT_TRUE(source.ok());
  source->Container = " WMV ";
  mediacompat::Plan plan = remuxPlan();
  plan.Kind = mediacompat::KindTranscodeFull;
  auto got = compatibleTestAccess::start(*s, ctx, *source, plan);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->Route, "embedded_transcode");
  EXPECT_EQ(got->Token, source->Token);
  EXPECT_TRUE(got->Seekable);
  EXPECT_EQ(got->JobID, "finaljob");
  const url u = parseURL(got->URL);
  // A finished file has its own path prefix, and unlike the live stream it can be fetched
  // repeatedly and in parts.
  EXPECT_TRUE(u.path.starts_with("/compatible-final/"));
  const base::Bytes finished = readAll(dir.file("final.mp4"));
  const std::string file(finished.begin(), finished.end());
  const std::string size = std::to_string(file.size());

  const std::string whole = request(u.port, req("GET", u));
  EXPECT_NE(whole.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(whole.find("Content-Length: " + size), std::string::npos);
  EXPECT_EQ(whole.find("Access-Control-Allow-Origin"), std::string::npos);
  EXPECT_EQ(responseBody(whole), file);
  // Range ends are inclusive, so 0-1 asks for two bytes.
  const std::string two = request(u.port, req("GET", u, "Range: bytes=0-1\r\n"));
  EXPECT_NE(two.find("HTTP/1.1 206"), std::string::npos);
  EXPECT_NE(two.find("Content-Range: bytes 0-1/" + size), std::string::npos);
  EXPECT_EQ(responseBody(two), file.substr(0, 2));
  const std::string multi = request(u.port, req("GET", u, "Range: bytes=0-3,8-11\r\n"));
  EXPECT_NE(multi.find("Content-Type: multipart/byteranges; boundary="), std::string::npos);
  // The second part, 8-11, is the 4 bytes from offset 8.
  EXPECT_NE(responseBody(multi).find(file.substr(8, 4)), std::string::npos);
  // Offsets run from 0 to size - 1, so a range that starts at size has no byte to give and must be
  // refused.
  EXPECT_NE(request(u.port, req("GET", u, "Range: bytes=" + size + "-\r\n")).find("HTTP/1.1 416"),
            std::string::npos);
  const std::string head = request(u.port, req("HEAD", u));
  EXPECT_NE(head.find("Content-Length: " + size), std::string::npos);
  EXPECT_EQ(responseBody(head), "");
  EXPECT_TRUE(probesAs(dir.file("final.mp4"), "mp4"));

  auto status = s->CompatiblePlaybackStatus(got->Token);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->State, "completed");
  EXPECT_TRUE(status->InitMetadataReady && status->RangeSupported);
  EXPECT_EQ(status->DeliveryMode, "finalised_immutable_file");
  EXPECT_EQ(std::to_string(status->FinalSize), size);
  EXPECT_TRUE(status->FirstOutputProduced);
  s->StopPlayback(got->Token);
  // Exactly one close: none would leak the file, and two would mean that two owners think it is
  // theirs.
  EXPECT_EQ(givenBack.load(), 1);
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
}

TEST(CompatibleStreamPieces, DiagnosticKeepsItsLimitAndSlotsWaitersLeave) {
  limitedDiagnostic d;
  const std::string big(20000, 'e');
  // Write reports the full length even though it keeps only the first 8192 bytes; a short count
  // would look like a failed write to the converter's side.
  EXPECT_EQ(d.Write(base::AsBytes(big)).n, big.size());
  EXPECT_EQ(d.Write(base::AsBytes("more")).n, 4u);
  EXPECT_EQ(d.String().size(), 8192u);

  conversionSlots slots(1);
  ASSERT_TRUE(slots.acquire(base::Context()).ok());
  auto [waiting, cancel] = base::WithCancel(base::Context());
  auto waiter = std::async(std::launch::async, [&, w = waiting] { return slots.acquire(w); });
  // Still waiting after 50 ms shows that the only slot is taken and that acquire blocks rather
  // than fails.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  EXPECT_TRUE(base::Is(waiter.get().error(), base::ErrCanceled));
  slots.release();
  // Succeeds only if the cancelled waiter left without taking the slot; otherwise this call would
  // wait with nobody to release it.
  EXPECT_TRUE(slots.acquire(base::Context()).ok());

  EXPECT_EQ(compatibleMIMEType("ts"), "video/mp2t");
  EXPECT_EQ(compatibleMIMEType("mkv"), "video/x-matroska");
  EXPECT_EQ(compatibleMIMEType("webm"), "video/webm");
  EXPECT_EQ(compatibleMIMEType("mov"), "video/mp4");
}

}  // namespace
}  // namespace zelvane::library
