// The library, media, playback and stream endpoints over real TLS on
// loopback, against a host that records the scope and epoch of every call:
// the route table's scope and epoch, the answers and refusals of each
// endpoint, random byte ranges, a failing source, the grant rules on a
// clock the test moves, stops while a copy is in flight, and the headset's
// converted stream from fake conversions.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "base/bytes.h"
#include "base/process.h"
#include "httpserver/test_client.h"
#include "httpserver/tool_runner.h"
#include "servermode/api.h"
#include "servermode/controller.h"
#include "servermode/seam_test_support.h"
#include "testsupport/lan_namespace.h"
#include "testsupport/sanitizers.h"

namespace zelvane::servermode {
namespace {

using namespace std::chrono_literals;
namespace tc = httpserver::testing;

// Drives the server with HTTP requests and checks both the answers and what reached the host
// behind them. A Seam puts a controller and a server around one RecordingHost and issues sessions;
// a test asks for a grant with such a session and then streams through the path built from the
// grant's id. Handlers run beside the test, so the host guards its records with locks and atomics,
// and tests poll or wait on a condition where work follows the answer. Fault and hold bounds must
// be set before a grant's first stream request, because the reader copies them when the source
// opens.
const bool kProcessSetUp = [] {
  base::InitProcess();
  return true;
}();

// These ids select behaviour in the host below: kImage yields a PNG item, kEmpty a source of zero
// bytes and kWide a 3840x2160 video, while other ids give the 640x360 video. An id of 32 f
// characters is the one that RemoteMedia and RemoteSavedMoments refuse.
const std::string kVideo = "0123456789abcdef0123456789abcdef";
const std::string kImage = "11111111111111111111111111111111";
const std::string kEmpty = "22222222222222222222222222222222";
const std::string kWide = "33333333333333333333333333333333";
// Stands for a saved marker, skip scene or saved session alike in the route paths; it is also the
// one marker id that the host agrees to delete.
const std::string kMarker = "44444444444444444444444444444444";
const std::string kTrack = "55555555555555555555555555555555";

// The handler's release and its last events follow the answer's last byte:
// a test waits for them, within a bound.
bool eventually(const std::function<bool()>& done) {
  // 500 polls of 10 ms give a bound of about five seconds, and the condition is tested once more
  // after the last sleep so that a late success still counts.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// One host call as the host saw it. The scope comes from the request's context and stays empty if
// the context carries none, so a route that forgets to pass the scope on shows up as a mismatch.
struct Call {
  std::string op;
  std::optional<std::string> scope;
  std::uint64_t epoch = 0;
};

// Counts every Close, including a repeated one, so a test comparing the count with an exact number
// also notices a source closed twice. The callback is optional and runs after the count has gone
// up.
struct countingCloser final : base::Closer {
  std::function<void()> onClose;
  std::atomic<int>* count;
  countingCloser(std::atomic<int>* c, std::function<void()> f) : onClose(std::move(f)), count(c) {}
  base::Status Close() override {
    ++*count;
    if (onClose) onClose();
    return base::Ok();
  }
};

// The media's bytes; a read touching [failFrom, failTo) fails as a
// tampered chunk would, and a read beyond holdFrom waits until the source
// is closed.
class mediaReader final : public base::ReaderAt {
public:
  // The bounds are taken by value, so later changes to the host's atomics do not reach a reader
  // that already exists. The bytes are held by pointer and must outlive the reader; the closed
  // flag is shared with the closer, which sets it.
  mediaReader(const std::string* bytes, std::int64_t failFrom, std::int64_t failTo, std::int64_t holdFrom,
              std::shared_ptr<std::atomic<bool>> closed, std::function<void()> onHold)
      : bytes_(bytes), failFrom_(failFrom), failTo_(failTo), holdFrom_(holdFrom), closed_(std::move(closed)),
        onHold_(std::move(onHold)) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    const std::int64_t size = static_cast<std::int64_t>(bytes_->size());
    // The end is clipped to the media's size and is exclusive. For the 5008-byte PNG, a 4096-byte
    // buffer at offset 4096 gives an end of 5008 and so a read of 912 bytes.
    const std::int64_t end = std::min<std::int64_t>(size, off + static_cast<std::int64_t>(buf.size()));
    // Two half-open ranges overlap if each starts before the other ends. With a failing range of
    // 131072 to 196608, a read ending at 131072 passes and so does one starting at 196608, while a
    // read of one byte between them fails. The default of -1 for both bounds never matches, as no
    // offset is below -1.
    if (off < failTo_ && end > failFrom_) return {0, base::NewError("cryptofile: chunk authentication failed")};
    // A negative bound turns holding off. The test looks at where the read ends, so a read that
    // starts before the bound but reaches past it waits as well, and delivers none of its bytes.
    if (holdFrom_ >= 0 && end > holdFrom_) {
      if (onHold_) onHold_();
      // Polls the flag that the closer sets, for about five seconds at most, so a test that never
      // closes the source cannot hang here for good. The read fails in either case, whether the
      // source was closed or the time ran out.
      for (int i = 0; i < 500 && !*closed_; ++i) std::this_thread::sleep_for(10ms);
      return {0, base::NewError("source closed")};
    }
    // This has to come before the copy: past the end, the clipped end is smaller than the offset
    // and the length would turn negative.
    if (off >= size) return {0, base::ErrEOF};
    std::memcpy(buf.data(), bytes_->data() + off, static_cast<std::size_t>(end - off));
    const std::size_t n = static_cast<std::size_t>(end - off);
    // A short read returns its bytes together with the end-of-file error, so a caller has to use
    // the count before it looks at the error. A buffer filled exactly to the last byte reports no
    // error.
    return {n, n < buf.size() ? base::ErrEOF : base::Error()};
  }

private:
  const std::string* bytes_;
  std::int64_t failFrom_, failTo_, holdFrom_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::function<void()> onHold_;
};

// A live conversion's output: the given bytes in pieces, or nothing.
class conversionReader final : public base::Reader {
public:
  // Owns a copy of the output, so clearing the host's conversionOutput afterwards affects later
  // openings but not this one.
  explicit conversionReader(std::string out) : out_(std::move(out)) {}
  base::IOResult Read(base::MutableByteView buf) override {
    // An empty output reports the end on the very first read, which is how a test gets a
    // conversion that writes nothing.
    if (pos_ >= out_.size()) return {0, base::ErrEOF};
    // Each piece is limited to 10000 bytes whatever the buffer's size, so the default output of
    // 300000 bytes takes at least 30 reads and the stream has to be put together from many pieces.
    const std::size_t n = std::min<std::size_t>({buf.size(), out_.size() - pos_, 10000});
    std::memcpy(buf.data(), out_.data() + pos_, n);
    pos_ += n;
    return {n, base::Error()};
  }

private:
  std::string out_;
  std::size_t pos_ = 0;
};

// Plays the whole library behind the server. It implements the optional authorities along with the
// basic one, notes the scope and epoch of library calls, and answers from fixed data that tests
// adjust through the public members. The atomics may change while requests run; the plain strings
// and conversionFinalised have no lock, so a test changes them only when no request is reading
// them.
class RecordingHost final : public Authority,
                            public ScopedPasswordAuthority,
                            public LogicalFolderAuthority,
                            public PlaylistAuthority,
                            public RatingAuthority,
                            public ThumbnailFrameAuthority,
                            public ThumbnailRegenerationAuthority,
                            public ImageAuthority,
                            public SavedMomentsAuthority,
                            public PlaybackHistoryAuthority,
                            public CompatibilityAuthority,
                            public CompatibilityInspectionAuthority,
                            public SubtitleAuthority {
public:
  RecordingHost() {
    // The fixed seed gives the same media in every run, so a failing range can be repeated. Random
    // bytes make a slice from a wrong offset very unlikely to match.
    std::mt19937 gen(57);
    // The size is 3158073 bytes: 48 whole chunks of 65536 and a remainder of 12345, so the last
    // chunk is a partial one and ranges near the end cross an uneven edge.
    media.resize(3 * 1024 * 1024 + 12345);
    for (auto& c : media) c = static_cast<char>(gen());
    // The explicit length of 8 takes exactly the PNG signature; with the filler the image is 5008
    // bytes long.
    png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, 'p');
  }

  // The epoch starts at 7, the number that the route test expects in each recorded call. A test
  // moves it on to imitate a new unlock.
  std::atomic<std::uint64_t> epoch{7};
  std::atomic<bool> unlocked{true};
  std::string media;
  std::string png;
  // At -1 nothing fails and nothing is held. OpenRemoteMedia copies the three values into the
  // reader, so they take effect with the next source opened.
  std::atomic<std::int64_t> failFrom{-1}, failTo{-1}, holdFrom{-1};
  // Openings and closings are counted apart, which lets tests tell a source that is kept for the
  // length of a grant from one opened anew for a request.
  std::atomic<int> mediaOpens{0}, mediaCloses{0}, conversionCloses{0}, conversionOpens{0};
  std::atomic<std::size_t> thumbnailSize{1000};
  std::string thumbnailType = "image/jpeg";
  std::atomic<bool> inspectionFails{false};
  std::string conversionOutput = std::string(300000, 'm');
  bool conversionFinalised = false;
  // Set once a held read waits.
  std::mutex holdMu;
  std::condition_variable holdCv;
  // Both this flag and the counter below belong to holdMu. The flag is cleared by HeldStream
  // before each new wait, while the counter keeps growing and is not lowered when a held read
  // ends.
  bool holding = false;
  int holds = 0;  // reads that waited so far

  // An epoch is good only while the library is unlocked and the number is the current one, so a
  // session from before a new unlock fails here even though the library is open again.
  bool IsUnlocked(std::uint64_t e) override { return unlocked && e == epoch; }
  // Zero stands for a locked library; the stored epoch itself is kept, so unlocking without
  // changing it makes the old number valid again.
  std::uint64_t SecurityEpoch() override { return unlocked ? epoch.load() : 0; }
  void RecordRemoteDiagnostic(const std::string& category, const std::string& name,
                              const diagnostics::Fields& fields) override {
    // Events can arrive from handler threads while a test reads them through event or
    // allEventsText, so all three take the same lock.
    std::lock_guard l(mu);
    events.push_back({category, name, fields});
  }
  // Refuses every password. Sign-ins in these tests still succeed because the scoped check below
  // answers them.
  base::Status VerifyPassword(const base::Context&, base::ByteView, std::uint64_t) override { return ErrRefused; }
  base::Result<LibraryScope> AuthenticateLibraryScope(const base::Context&, base::ByteView password,
                                                      std::uint64_t e) override {
    if (!IsUnlocked(e)) return ErrUnavailable;
    // The password "family" gives the family scope and any other text the full one, so the "pw"
    // used by the sign-in tests opens the full library. A wrong password cannot be imitated with
    // this host.
    return base::AsString(password) == "family" ? LibraryScope(kScopeFamily) : LibraryScope(kScopeFull);
  }

  servermode::RemoteMedia item(std::string_view id) {
    servermode::RemoteMedia m;
    m.ID = std::string(id);
    m.Name = "Holiday";
    m.Available = true;
    m.DirectPlay = true;
    if (id == kImage) {
      m.MediaType = "image";
      // The capitals and the parameter are deliberate input for the image endpoint, which has to
      // recognise the type all the same: the route test expects this item's content to be served
      // with status 200.
      m.MIMEType = "image/PNG; q=1";
      m.Size = png.size();
      return m;
    }
    m.MediaType = "video";
    m.MIMEType = "video/mp4";
    m.Container = "mov,mp4,m4a,3gp,3g2,mj2";
    m.VideoCodec = "h264";
    m.AudioCodec = "aac";
    // The wide item differs from the plain video in its dimensions alone, so they are what makes
    // the headset's catalogue offer one directly and the other for conversion.
    m.Width = id == kWide ? 3840 : 640;
    m.Height = id == kWide ? 2160 : 360;
    m.Size = id == kEmpty ? 0 : media.size();
    return m;
  }

  base::Result<MediaSource> OpenRemoteMedia(const base::Context& ctx, std::string_view id, std::uint64_t e) override {
    note("OpenRemoteMedia", ctx, e);
    ++mediaOpens;
    // The flag is shared by the reader and the closer and lives as long as either, so closing the
    // source from one thread ends a read that waits in another.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    MediaSource s;
    // The callback runs on the thread doing the read. It records the wait under holdMu and wakes
    // every waiter, since a test may be waiting for one held read or for a total.
    s.Reader = std::make_shared<mediaReader>(id == kEmpty ? &empty : &media, failFrom, failTo, holdFrom, closed, [this] {
      std::lock_guard l(holdMu);
      holding = true;
      ++holds;
      holdCv.notify_all();
    });
    s.Closer = std::make_shared<countingCloser>(&mediaCloses, [closed] { *closed = true; });
    s.Size = id == kEmpty ? 0 : static_cast<std::int64_t>(media.size());
    s.MIMEType = "video/mp4";
    return s;
  }
  base::Result<CataloguePage> RemoteCatalogue(const base::Context& ctx, std::string_view, std::int64_t offset,
                                              std::int64_t limit, std::uint64_t e) override {
    note("RemoteCatalogue", ctx, e);
    CataloguePage p;
    // The order matters to the headset test, which takes the first item as directly playable and
    // the second as a candidate for conversion. Query, offset and limit do not filter the items.
    p.Items = std::vector<servermode::RemoteMedia>{item(kVideo), item(kWide)};
    p.Total = 2;
    p.Offset = offset;
    // Offset and limit are handed back as received, so a test can read from the answer which
    // defaults the endpoint filled in.
    p.Limit = limit;
    p.Generation = 3;
    return p;
  }
  base::Result<servermode::RemoteMedia> RemoteMedia(const base::Context& ctx, std::string_view id,
                                                    std::uint64_t e) override {
    note("RemoteMedia", ctx, e);
    // The refusal of this one id lets tests see how the endpoints answer for an item that the host
    // will not show.
    if (id == std::string(32, 'f')) return ErrRefused;
    return item(id);
  }
  base::Result<ThumbnailSource> RemoteThumbnail(const base::Context& ctx, std::string_view, std::uint64_t e) override {
    note("RemoteThumbnail", ctx, e);
    // Size and type are read at each call, so a test can move a single thumbnail across the size
    // bound or give it a type that is not an image.
    return ThumbnailSource(std::string(thumbnailSize, 't'), thumbnailType);
  }
  base::Result<LogicalFolderTree> RemoteLogicalFolders(const base::Context& ctx, std::uint64_t e) override {
    note("RemoteLogicalFolders", ctx, e);
    LogicalFolderTree t;
    t.Items.push_back({kVideo, "", "Films", 1, 1, {kVideo}, true});
    return t;
  }
  base::Result<RemotePlaylistCollection> RemotePlaylists(const base::Context& ctx, std::uint64_t e) override {
    note("RemotePlaylists", ctx, e);
    RemotePlaylist p;
    p.ID = kVideo;
    p.Name = "Mine";
    p.Items = std::vector<servermode::RemoteMedia>{item(kWide)};
    RemotePlaylistCollection c;
    c.Items = std::vector<RemotePlaylist>{p};
    return c;
  }
  base::Result<servermode::RemoteMedia> UpdateRemoteRating(const base::Context& ctx, std::string_view id,
                                                           std::uint8_t rating, std::uint64_t e) override {
    note("UpdateRemoteRating", ctx, e);
    auto m = item(id);
    m.Rating = rating;
    return m;
  }
  base::Result<ThumbnailSource> RemoteThumbnailFrame(const base::Context& ctx, std::string_view, int frame,
                                                     std::uint64_t e) override {
    note("RemoteThumbnailFrame", ctx, e);
    // The length carries the frame number: frame 3 gives 103 bytes and frame 4 gives 104. The
    // letter also differs from the plain thumbnail's, so an answer shows which of the two calls
    // produced it.
    return ThumbnailSource(std::string(100 + frame, 'f'), "image/jpeg");
  }
  base::Status QueueRemoteThumbnailRegeneration(const base::Context& ctx, std::string_view, std::uint64_t e) override {
    note("QueueRemoteThumbnailRegeneration", ctx, e);
    return base::Ok();
  }
  base::Result<MediaSource> OpenRemoteImage(const base::Context& ctx, std::string_view, std::uint64_t e) override {
    note("OpenRemoteImage", ctx, e);
    MediaSource s;
    // The image reader never fails or waits: its three bounds are fixed at -1, whatever the host's
    // own settings are, and its closed flag is therefore of no consequence.
    s.Reader = std::make_shared<mediaReader>(&png, -1, -1, -1, std::make_shared<std::atomic<bool>>(false), nullptr);
    s.Closer = std::make_shared<countingCloser>(&mediaCloses, nullptr);
    s.Size = static_cast<std::int64_t>(png.size());
    s.MIMEType = "image/png";
    return s;
  }
  base::Result<RemoteMediaMarker> AddRemoteMediaMarker(const base::Context& ctx, std::string_view id,
                                                       std::uint64_t pos, const std::string& name,
                                                       std::uint64_t e) override {
    note("AddRemoteMediaMarker", ctx, e);
    return RemoteMediaMarker{std::nullopt, kMarker, std::string(id), name, pos, 1, 1};
  }
  base::Result<RemoteMediaSkipScene> AddRemoteMediaSkipScene(const base::Context& ctx, std::string_view id,
                                                             std::uint64_t start, std::uint64_t end,
                                                             const std::string& name, std::uint64_t e) override {
    note("AddRemoteMediaSkipScene", ctx, e);
    return RemoteMediaSkipScene{std::nullopt, kMarker, std::string(id), name, start, end, true, 1, 1};
  }
  base::Status DeleteRemoteMediaMarker(const base::Context& ctx, std::string_view, std::string_view marker,
                                       std::uint64_t e) override {
    note("DeleteRemoteMediaMarker", ctx, e);
    // Any marker id but kMarker is refused, which gives the tests a deletion that is well formed
    // and still turned down by the host.
    return marker == kMarker ? base::Ok() : base::Status(ErrRefused);
  }
  base::Status DeleteRemoteMediaSkipScene(const base::Context& ctx, std::string_view, std::string_view,
                                          std::uint64_t e) override {
    note("DeleteRemoteMediaSkipScene", ctx, e);
    return base::Ok();
  }
  base::Status DeleteRemotePlaybackSession(const base::Context& ctx, std::string_view, std::string_view,
                                           std::uint64_t e) override {
    note("DeleteRemotePlaybackSession", ctx, e);
    return base::Ok();
  }
  base::Result<servermode::RemoteSavedMoments> RemoteSavedMoments(const base::Context& ctx, std::string_view id,
                                                                  std::uint64_t e) override {
    note("RemoteSavedMoments", ctx, e);
    if (id == std::string(32, 'f')) return ErrRefused;
    return servermode::RemoteSavedMoments{};
  }
  base::Result<RemoteMediaMarker> RenameRemoteMediaMarker(const base::Context& ctx, std::string_view id,
                                                          std::string_view marker, const std::string& name,
                                                          std::uint64_t e) override {
    note("RenameRemoteMediaMarker", ctx, e);
    return RemoteMediaMarker{std::nullopt, std::string(marker), std::string(id), name, 0, 1, 2};
  }
  base::Result<RemoteSavedPlaybackSession> RenameRemotePlaybackSession(const base::Context& ctx, std::string_view,
                                                                       std::string_view, const std::string&,
                                                                       std::uint64_t e) override {
    note("RenameRemotePlaybackSession", ctx, e);
    return RemoteSavedPlaybackSession{};
  }
  base::Result<RemoteSavedPlaybackSession> SaveRemotePlaybackSession(const base::Context& ctx, std::string_view,
                                                                     const RemoteSavePlaybackSessionRequest&,
                                                                     std::uint64_t e) override {
    note("SaveRemotePlaybackSession", ctx, e);
    return RemoteSavedPlaybackSession{};
  }
  base::Result<RemoteMediaSkipScene> UpdateRemoteMediaSkipScene(const base::Context& ctx, std::string_view,
                                                                std::string_view, std::uint64_t, std::uint64_t,
                                                                const std::string&, bool, std::uint64_t e) override {
    note("UpdateRemoteMediaSkipScene", ctx, e);
    return RemoteMediaSkipScene{};
  }
  base::Result<RemotePlaybackCheckpoint> BeginRemotePlaybackHistory(const base::Context& ctx, std::string_view,
                                                                    bool, std::uint64_t e) override {
    note("BeginRemotePlaybackHistory", ctx, e);
    return RemotePlaybackCheckpoint{0, 0, 0, false, 1, "sess"};
  }
  CheckpointResult CheckpointRemotePlayback(const base::Context& ctx, std::string_view,
                                            const RemotePlaybackUpdate& u, std::uint64_t e) override {
    note("CheckpointRemotePlayback", ctx, e);
    // A stale update returns a value and an error together: the checkpoint is the host's current
    // state for the client to adopt. Revision 2 is answered with revision 5 of session "newer",
    // whereas revision 6 is accepted and comes back as 7.
    if (u.Revision < 5) return {RemotePlaybackCheckpoint{0, 9000, 0, false, 5, "newer"}, ErrStalePlayback};
    return {RemotePlaybackCheckpoint{0, u.PositionMS, 0, false, u.Revision + 1, u.SessionID}, base::Error()};
  }
  base::Result<CompatibleMediaSource> OpenRemoteCompatibleMedia(const base::Context& ctx, std::string_view,
                                                                std::uint64_t e, const mediacompat::Plan&) override {
    note("OpenRemoteCompatibleMedia", ctx, e);
    ++conversionOpens;
    CompatibleMediaSource s;
    // Every opening gets a reader of its own that starts at the first byte, unlike the direct
    // source that one grant shares among its requests.
    s.Reader = std::make_shared<conversionReader>(conversionOutput);
    s.Closer = std::make_shared<countingCloser>(&conversionCloses, nullptr);
    // A finished file can be offered here where the stream expects a live conversion; the headset
    // test uses this to provoke the refusal.
    s.Finalised = conversionFinalised;
    s.JobID = "job-1";
    return s;
  }
  base::Result<mediacompat::SourceProfile> InspectRemoteMedia(const base::Context& ctx, std::string_view,
                                                              std::uint64_t e) override {
    note("InspectRemoteMedia", ctx, e);
    if (inspectionFails) return ErrRefused;
    mediacompat::SourceProfile p;
    // The profile describes a 3840x2160 video whatever item is asked for. That is beyond the
    // 1920x1080 limit in headsetReport, so the wide item needs converting for that client.
    p.Container = "mov,mp4,m4a,3gp,3g2,mj2";
    p.MIMEType = "video/mp4";
    p.VideoCodec = "h264";
    p.VideoProfile = "high";
    p.VideoLevel = 51;
    p.PixelFormat = "yuv420p";
    p.BitDepth = 8;
    p.AudioCodec = "aac";
    p.AudioChannels = 2;
    p.Width = 3840;
    p.Height = 2160;
    p.FrameRate = 30;
    p.VideoBitrate = 20000000;
    p.AudioLayout = "stereo";
    p.Knowledge = {true, true, true, true, true, true, true, true, true};
    return p;
  }
  base::Result<std::vector<RemoteSubtitleTrack>> RemoteSubtitleTracks(const base::Context& ctx, std::string_view,
                                                                      std::uint64_t e) override {
    note("RemoteSubtitleTracks", ctx, e);
    return std::vector<RemoteSubtitleTrack>{};
  }
  base::Result<SubtitleSource> OpenRemoteSubtitle(const base::Context& ctx, std::string_view, std::string_view,
                                                  std::uint64_t e) override {
    note("OpenRemoteSubtitle", ctx, e);
    return SubtitleSource("WEBVTT\n\n00:00.000 --> 00:01.000\nhi\n", "text/vtt; charset=utf-8");
  }

  std::vector<Call> takeCalls() {
    std::lock_guard l(mu);
    // Takes the list and leaves an empty one in a single step under the lock, so each check sees
    // just the calls made since the previous one.
    return std::exchange(calls, {});
  }
  std::optional<diagnostics::Fields> event(const std::string& category, const std::string& name) {
    std::lock_guard l(mu);
    // Searches from the newest event backwards, so after several events of one name the caller
    // gets the fields of the latest. The result is a copy and stays valid once the lock is
    // released.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->category == category && it->name == name) return it->fields;
    }
    return std::nullopt;
  }
  std::string allEventsText() {
    // Flattens every event into one line of category, name and fields as JSON. Searching this text
    // covers field names and values at any depth, which checking chosen fields would not.
    std::lock_guard l(mu);
    std::string out;
    for (const auto& e : events) {
      out += e.category + "/" + e.name + " ";
      (void)diagnostics::AppendJSON(out, e.fields);
      out += "\n";
    }
    return out;
  }

private:
  struct event_ {
    std::string category, name;
    diagnostics::Fields fields;
  };
  void note(const std::string& op, const base::Context& ctx, std::uint64_t e) {
    std::lock_guard l(mu);
    // The scope is read from the context that the endpoint passed on, not from the session, so the
    // record proves that the scope travelled with the call.
    calls.push_back({op, LibraryScopeFromContext(ctx), e});
  }
  // Guards calls and events. It is separate from holdMu, so a thread waiting for a held read does
  // not block the recording of other calls.
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<event_> events;
  // Readers of the empty item keep a pointer to this string, so it has to be a member and not a
  // local of the opening call.
  const std::string empty;
};

using testing::Headers;

// Bundles the host, the controller and the server for one test, with short forms for requests. A
// test makes a session first, asks for a grant with it, and uses that same session for the stream,
// since a grant belongs to the session that created it.
class Seam {
public:
  // A session as a sign-in makes it.
  AccessSession session(const std::string& type = "desktop", const std::string& scope = kScopeFull,
                        std::shared_ptr<const DecodeCapabilities> report = nullptr, int device = 1) {
    // The session is made in the controller directly, without a sign-in request, and is bound to
    // the epoch of the running snapshot. Two calls with the same device number give two different
    // sessions of one device, which the ownership tests need.
    return core.Session(device, type, "", std::move(report), c->runningSnapshot()->Epoch, scope);
  }

  tc::Response call(const std::string& method, const std::string& path, const AccessSession* s,
                    const std::string& body = "", Headers headers = {}) const {
    // A null session sends an empty token, which is how the tests make a request without
    // credentials.
    return seam.Call(method, path, s != nullptr ? s->Token.text() : std::string_view(), body, headers);
  }

  nlohmann::json json(const tc::Response& r) const {
    // Parsing without exceptions turns a body that is not JSON into a null value. A lookup by key
    // then yields null and fails the comparison, rather than ending the test with a parse
    // exception.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }

  // A grant for the item; its id.
  std::string grant(const AccessSession& s, const std::string& media = kVideo) {
    auto r = call("POST", "/api/v1/playback-sessions", &s, R"({"mediaId":")" + media + "\"}");
    // A non-fatal check, because the fatal kind cannot be used in a function that returns a value.
    // The body is printed, so a refused grant shows its reason before the later requests fail on
    // an empty id.
    EXPECT_EQ(r.status, 201) << r.body;
    return json(r).value("playbackId", "");
  }
  static std::string stream(const std::string& id) { return "/api/v1/playback-sessions/" + id + "/stream"; }

  // Members are built in this order and destroyed in reverse. The controller takes a pointer to
  // the host and the folder's path, so both must come before core, and the references below it
  // need core to exist already.
  RecordingHost host;
  testing::SeamFolder folder{"remote"};
  std::string& dir = folder.path;
  testing::SeamController core{&host, dir, "Test Server", testing::SeamKey(0x20)};
  base::FakeClock& clock = core.clock;
  std::unique_ptr<Controller>& c = core.c;
  testing::SeamServer& seam = core.seam;
  // Copied once at construction, for tests that commit the running state again by hand.
  std::uint16_t port = seam.port;
};

// A report that allows H.264 only up to 1920x1080 in an MP4 container with AAC sound. It accepts
// the 640x360 item and rules out the 3840x2160 one, and the sessions given it share the immutable
// result.
std::shared_ptr<const DecodeCapabilities> headsetReport() {
  DecodeCapabilities r;
  r.Containers = {"mp4"};
  VideoDecodeCapability v;
  v.Codec = "h264";
  v.MIMEType = "video/avc";
  v.HardwareAccelerated = true;
  v.MaxWidth = 1920;
  v.MaxHeight = 1080;
  v.Levels = {4096};
  r.VideoDecoders = {v};
  AudioDecodeCapability a;
  a.Codec = "aac";
  a.MIMEType = "audio/mp4a-latm";
  r.AudioDecoders = {a};
  return std::make_shared<const DecodeCapabilities>(r);
}

TEST(RemoteRoutes, EveryRouteHandsTheHostTheScopeAndTheEpoch) {
  Seam s;
  const std::string m = "/api/v1/media/" + kVideo;
  for (const std::string scope : {kScopeFamily, kScopeFull}) {
    AccessSession a = s.session("desktop", scope);
    // Each scope needs its own grant: it belongs to this round's session, and the last route of
    // the table deletes it.
    const std::string pid = s.grant(a);
    // The order of the last rows counts. The subtitle, stream and heartbeat requests need a live
    // grant, so the DELETE that ends it has to stay at the bottom.
    struct Route {
      std::string method, path, body;
      int status;
    } routes[] = {
        {"GET", "/api/v1/library", "", 200},
        {"GET", "/api/v1/media?q=x&limit=10", "", 200},
        {"GET", "/api/v1/folders", "", 200},
        {"GET", "/api/v1/playlists", "", 200},
        {"PATCH", m + "/rating", R"({"rating":4})", 200},
        {"GET", m + "/thumbnail", "", 200},
        {"GET", m + "/thumbnails/3", "", 200},
        {"POST", m + "/thumbnail/rebuild", "", 202},
        {"GET", "/api/v1/media/" + kImage + "/content", "", 200},
        {"GET", m + "/moments", "", 200},
        {"POST", m + "/markers", R"({"positionMs":5,"name":"a"})", 201},
        {"PATCH", m + "/markers/" + kMarker, R"({"name":"b"})", 200},
        {"DELETE", m + "/markers/" + kMarker, "", 200},
        {"POST", m + "/skip-scenes", R"({"startMs":1,"endMs":2,"name":"i"})", 201},
        {"PATCH", m + "/skip-scenes/" + kMarker, R"({"startMs":1,"endMs":3,"name":"i","enabled":true})", 200},
        {"DELETE", m + "/skip-scenes/" + kMarker, "", 200},
        {"POST", m + "/saved-sessions", R"({"name":"s","hasA":true,"aPositionMs":1,"hasB":true,"bPositionMs":2})", 201},
        {"PATCH", m + "/saved-sessions/" + kMarker, R"({"name":"t"})", 200},
        {"DELETE", m + "/saved-sessions/" + kMarker, "", 200},
        {"POST", m + "/playback/start", R"({"startFromBeginning":true})", 201},
        {"POST", m + "/playback/checkpoint", R"({"sessionId":"x","revision":6,"positionMs":10})", 200},
        {"GET", m + "/subtitles", "", 200},
        {"GET", m, "", 200},
        {"GET", "/api/v1/playback-sessions/" + pid + "/subtitles/" + kTrack, "", 200},
        {"HEAD", Seam::stream(pid), "", 200},
        {"POST", "/api/v1/playback-sessions/" + pid + "/heartbeat", R"({"active":true})", 200},
        {"DELETE", "/api/v1/playback-sessions/" + pid, "", 200},
    };
    // Creating the grant has already called the host; those calls are dropped so that the first
    // route is judged by its own.
    s.host.takeCalls();
    for (const auto& r : routes) {
      auto got = s.call(r.method, r.path, &a, r.body);
      EXPECT_EQ(got.status, r.status) << r.method << " " << r.path << ": " << got.body;
      const auto calls = s.host.takeCalls();
      // Heartbeat and stop are the store's alone.
      const bool storeOnly = r.path.starts_with("/api/v1/playback-sessions/" + pid) &&
                             (r.method == "DELETE" || r.path.ends_with("/heartbeat"));
      // The check works in both directions. A route that ought to reach the host but does not
      // would otherwise pass, because the loop below has nothing to compare when the list is
      // empty.
      EXPECT_EQ(calls.empty(), storeOnly) << r.method << " " << r.path;
      for (const auto& c : calls) {
        EXPECT_EQ(c.scope, std::optional<std::string>(scope)) << c.op << " for " << r.method << " " << r.path;
        EXPECT_EQ(c.epoch, 7u) << c.op;
      }
    }
  }
}

TEST(RemoteRoutes, AnswersAndRefusals) {
  Seam s;
  AccessSession a = s.session();
  const std::string m = "/api/v1/media/" + kVideo;

  auto library = s.call("GET", "/api/v1/library", &a);
  // The count of 2 comes from the host's catalogue total, and the trailing newline is part of the
  // expected body.
  EXPECT_EQ(library.body, R"({"id":"current","mediaCount":2,"name":"Current host library","readOnly":true})" "\n");
  // Values just outside the accepted bounds, a parameter given twice and an unknown parameter are
  // all refused; none of them is clamped or ignored.
  for (const char* q : {"limit=0", "limit=101", "offset=-1", "offset=1000001", "limit=5&limit=5", "page=1"}) {
    EXPECT_EQ(s.call("GET", std::string("/api/v1/media?") + q, &a).status, 400) << q;
  }
  EXPECT_EQ(s.call("GET", "/api/v1/media?q=" + std::string(257, 'x'), &a).status, 400);
  auto page = s.json(s.call("GET", "/api/v1/media", &a));
  // The request named no limit, so the 50 that the host hands back is the endpoint's own default.
  EXPECT_EQ(page["limit"], 50);
  EXPECT_EQ(page["generation"], 3);

  // Thumbnails: frames 0 to 4, HEAD without a body, the 8 MiB bound and
  // the image type.
  auto frame0 = s.call("GET", m + "/thumbnails/0", &a);
  // Frame 0 must match the plain thumbnail of 1000 bytes. Had it gone through the host's frame
  // call, the body would be 100 bytes of another letter.
  EXPECT_EQ(frame0.body, s.call("GET", m + "/thumbnail", &a).body);
  EXPECT_EQ(s.call("GET", m + "/thumbnails/4", &a).body, std::string(104, 'f'));
  EXPECT_EQ(s.call("GET", m + "/thumbnails/5", &a).status, 404);
  auto head = s.call("HEAD", m + "/thumbnail", &a);
  EXPECT_EQ(head.status, 200);
  // HEAD has to announce the length of the body that it leaves out, 1000 bytes as set in the host.
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_EQ(head.body, "");
  // Exactly 8388608 bytes still pass and one byte more is answered as not found, so the bound
  // itself is included.
  s.host.thumbnailSize = 8 * 1024 * 1024;
  EXPECT_EQ(s.call("GET", m + "/thumbnail", &a).body.size(), 8u * 1024 * 1024);
  s.host.thumbnailSize = 8 * 1024 * 1024 + 1;
  EXPECT_EQ(s.call("GET", m + "/thumbnail", &a).status, 404);
  // The size goes back to a harmless value first, so the refusal that follows can come from the
  // type alone.
  s.host.thumbnailSize = 10;
  s.host.thumbnailType = "text/plain";
  EXPECT_EQ(s.call("GET", m + "/thumbnail", &a).status, 404);

  // Image ranges.
  const std::string image = "/api/v1/media/" + kImage + "/content";
  auto first = s.call("GET", image, &a, "", {{"Range", "bytes=0-0"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.header("content-range"), "bytes 0-0/" + std::to_string(s.host.png.size()));
  EXPECT_EQ(first.body, "\x89");
  auto past = s.call("GET", image, &a, "", {{"Range", "bytes=" + std::to_string(s.host.png.size()) + "-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("content-range"), "bytes */" + std::to_string(s.host.png.size()));
  EXPECT_EQ(s.json(past)["code"], "invalid_range");
  EXPECT_EQ(s.call("GET", "/api/v1/media/" + kVideo + "/content", &a).status, 404);  // not an image

  // Saved moments: the method check comes first, even without credentials.
  auto put = s.call("PUT", m + "/markers", nullptr, "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header("allow"), "POST");
  EXPECT_EQ(s.call("GET", m + "/markers/" + kMarker, nullptr).header("allow"), "PATCH, DELETE");
  // The path and the marker are valid here, so the body alone is what makes this deletion fail.
  EXPECT_EQ(s.call("DELETE", m + "/markers/" + kMarker, &a, "{}").status, 400);
  EXPECT_EQ(s.call("DELETE", m + "/markers/" + std::string(32, 'e'), &a).status, 400);  // the host refuses
  EXPECT_EQ(s.call("GET", "/api/v1/media/" + std::string(32, 'f') + "/moments", &a).status, 404);
  // An empty interval counts as invalid: start and end are both 5. The line below refuses a repeat
  // that has its A point but no B point.
  EXPECT_EQ(s.call("POST", m + "/skip-scenes", &a, R"({"startMs":5,"endMs":5})").status, 400);
  EXPECT_EQ(s.call("POST", m + "/saved-sessions", &a, R"({"repeatEnabled":true,"hasA":true})").status, 400);
  EXPECT_EQ(s.call("POST", m + "/markers", &a, R"({"positionMs":-1})").status, 400);

  // History: a stale checkpoint carries the host's current one.
  auto stale = s.call("POST", m + "/playback/checkpoint", &a, R"({"sessionId":"x","revision":2})");
  EXPECT_EQ(stale.status, 409);
  auto body = s.json(stale);
  EXPECT_EQ(body["code"], "stale_playback_revision");
  EXPECT_EQ(body["authoritative"]["revision"], 5);
  EXPECT_EQ(body["authoritative"]["sessionId"], "newer");

  auto subtitles = s.call("GET", m + "/subtitles", &a);
  // No tracks must still give an empty array, not null or a missing field, so a client can walk
  // the list without a special case.
  EXPECT_EQ(subtitles.body, "{\"items\":[]}\n");
  EXPECT_EQ(s.call("PATCH", m + "/rating", &a, R"({"rating":6})").status, 400);
  EXPECT_EQ(s.call("GET", "/api/v1/media/" + std::string(32, 'f'), &a).status, 404);

  // Subtitle content belongs to the grant's own session.
  const std::string pid = s.grant(a);
  // The device number is the same as the first session's, so the refusal below must come from the
  // session and not from the device.
  AccessSession other = s.session("desktop", kScopeFull, nullptr, 1);
  auto vtt = s.call("GET", "/api/v1/playback-sessions/" + pid + "/subtitles/" + kTrack, &a);
  EXPECT_EQ(vtt.status, 200);
  EXPECT_EQ(vtt.body.rfind("WEBVTT", 0), 0u);
  auto foreign = s.call("GET", "/api/v1/playback-sessions/" + pid + "/subtitles/" + kTrack, &other);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(s.json(foreign)["code"], "playback_session_expired");
}

TEST(RemoteStream, RandomRangesAreByteEqual) {
  Seam s;
  AccessSession a = s.session();
  const std::string pid = s.grant(a);
  const std::string path = Seam::stream(pid);
  const std::string& media = s.host.media;
  const std::int64_t size = static_cast<std::int64_t>(media.size());
  // A fixed seed makes the thousand ranges the same in each run, and the header printed on failure
  // is enough to repeat one of them.
  std::mt19937_64 gen(1234);
  const std::int64_t chunk = 65536;
  for (int i = 0; i < 1000; ++i) {
    std::int64_t start = 0, end = size - 1;
    std::string header;
    switch (i % 4) {
      case 0: {  // bounded, around a chunk edge
        // Dividing 3158073 by 65536 gives 48, so the edge is one of the chunk starts from 65536 to
        // 3145728. Up to 2999 bytes on either side then make the range cross the edge, or begin or
        // end exactly on it.
        const std::int64_t edge = (static_cast<std::int64_t>(gen() % (size / chunk)) + 1) * chunk;
        start = std::max<std::int64_t>(0, edge - static_cast<std::int64_t>(gen() % 3000));
        end = std::min<std::int64_t>(size - 1, edge + static_cast<std::int64_t>(gen() % 3000));
        header = "bytes=" + std::to_string(start) + "-" + std::to_string(end);
        break;
      }
      case 1: {  // suffix
        const std::int64_t n = 1 + static_cast<std::int64_t>(gen() % 200000);
        // A suffix counts from the end: for n = 1 the start is size - 1 and the answer holds the
        // last byte. The end keeps its initial value of size - 1.
        start = size - n;
        header = "bytes=-" + std::to_string(n);
        break;
      }
      case 2:  // open-ended
        start = size - 1 - static_cast<std::int64_t>(gen() % 300000);
        header = "bytes=" + std::to_string(start) + "-";
        break;
      default:  // bounded anywhere
        start = static_cast<std::int64_t>(gen() % static_cast<std::uint64_t>(size));
        // Clipping keeps the requested end inside the media, so the expected Content-Range can
        // repeat the request's numbers unchanged.
        end = std::min<std::int64_t>(size - 1, start + static_cast<std::int64_t>(gen() % 400000));
        header = "bytes=" + std::to_string(start) + "-" + std::to_string(end);
    }
    auto r = s.call("GET", path, &a, "", {{"Range", header}});
    ASSERT_EQ(r.status, 206) << header;
    ASSERT_TRUE(r.complete) << header;
    ASSERT_EQ(r.header("content-range"),
              "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
    // The comparison is wrapped in a boolean so that a mismatch prints the range and not hundreds
    // of kilobytes of binary data. The extra one is there because the end of a byte range is
    // inclusive.
    ASSERT_TRUE(r.body == media.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1)))
        << header;
  }
  auto whole = s.call("GET", path, &a);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == media);

  auto head = s.call("HEAD", path, &a);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(size));
  EXPECT_EQ(head.header("accept-ranges"), "bytes");
  EXPECT_EQ(head.body, "");

  // More than one range in a request is refused as a whole, with a plain-text body in place of the
  // JSON that the image endpoint sends.
  auto two = s.call("GET", path, &a, "", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(two.status, 416);
  EXPECT_EQ(two.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(two.body, "range not satisfiable\n");
  EXPECT_EQ(two.header("content-range"), "bytes */" + std::to_string(size));

  const std::string emptyID = s.grant(a, kEmpty);
  const std::string empty = Seam::stream(emptyID);
  auto none = s.call("GET", empty, &a);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.header("content-length"), "0");
  // An empty file has no byte 0, so even an open range from the start cannot be satisfied, while
  // the same request without a range succeeds with length 0.
  EXPECT_EQ(s.call("GET", empty, &a, "", {{"Range", "bytes=0-"}}).status, 416);
  // One source for each grant, shared by all its requests and closed when
  // the grant ends, not when a request does.
  EXPECT_EQ(s.host.mediaOpens, 2);
  // The handlers let go of the source shortly after the last byte, so the test waits for that
  // first; otherwise a close count of 0 could merely mean that it looked too early.
  EXPECT_TRUE(eventually([&] { return s.c->ActivePlaybackDevices().empty(); }));
  EXPECT_EQ(s.host.mediaCloses, 0);
  EXPECT_EQ(s.call("DELETE", "/api/v1/playback-sessions/" + pid, &a).status, 200);
  EXPECT_EQ(s.call("DELETE", "/api/v1/playback-sessions/" + emptyID, &a).status, 200);
  // Checked without waiting: with no stream running, each source has to be closed by the time its
  // DELETE is answered.
  EXPECT_EQ(s.host.mediaCloses, 2);
}

TEST(RemoteStream, AFailingChunkCutsTheConnectionOnly) {
  Seam s;
  AccessSession a = s.session();
  const std::string path = Seam::stream(s.grant(a));
  // The third 64 KiB chunk fails its check.
  s.host.failFrom = 2 * 65536;
  s.host.failTo = 3 * 65536;
  struct Case {
    std::string range;
    // The cases that are served stop right before the bad chunk or start right after it. The
    // fourth follows a cut request on the same grant, so it also shows that one failure does not
    // end the grant.
    bool served;
  } cases[] = {{"bytes=0-131071", true}, {"bytes=196608-300000", true}, {"bytes=131000-131100", false},
               {"bytes=196608-", true},  {"bytes=100000-", false},      {"", false}};
  for (const auto& c : cases) {
    Headers h;
    if (!c.range.empty()) h.push_back({"Range", c.range});
    auto r = s.call("GET", path, &a, "", h);
    EXPECT_EQ(r.complete, c.served) << c.range;
    if (!c.served) {
      // Whatever arrived is the media's own bytes, never a wrong one.
      const std::size_t start = c.range.empty() ? 0 : std::stoul(c.range.substr(6));
      EXPECT_TRUE(r.body == s.host.media.substr(start, r.body.size())) << c.range;
      // Nothing from the failing chunk may arrive, so delivery stops at offset 131072 at the
      // latest. For the range from 131000 that leaves 72 bytes at most.
      EXPECT_LE(start + r.body.size(), 2u * 65536) << c.range;
    }
  }
  EXPECT_TRUE(eventually([&] { return s.host.event("Stream", "Terminated").has_value(); }));
}

TEST(RemoteGrants, LimitsEdgesAndOwnership) {
  Seam s;
  AccessSession a = s.session();
  std::vector<std::string> ids;
  // Eight grants fill the session's allowance, and the ninth is refused without pushing out an
  // older one.
  for (int i = 0; i < 8; ++i) ids.push_back(s.grant(a));
  auto ninth = s.call("POST", "/api/v1/playback-sessions", &a, R"({"mediaId":")" + kVideo + "\"}");
  EXPECT_EQ(ninth.status, 503);
  // The body makes the request invalid and the grant has to survive it, as the proper DELETE on
  // the next line shows by succeeding. A second one then finds nothing.
  EXPECT_EQ(s.call("DELETE", "/api/v1/playback-sessions/" + ids[0], &a, R"({"x":1})").status, 400);
  EXPECT_EQ(s.call("DELETE", "/api/v1/playback-sessions/" + ids[0], &a).status, 200);
  EXPECT_EQ(s.json(s.call("DELETE", "/api/v1/playback-sessions/" + ids[0], &a))["code"], "playback_session_expired");
  const std::string id = s.grant(a);
  // The session is back at eight grants by now, so 400 and 404 instead of 503 also show that the
  // id and the item are checked before the limit.
  EXPECT_EQ(s.call("POST", "/api/v1/playback-sessions", &a, R"({"mediaId":"zz"})").status, 400);
  EXPECT_EQ(s.call("POST", "/api/v1/playback-sessions", &a, R"({"mediaId":")" + std::string(32, 'f') + "\"}").status,
            404);

  // Another session of the same device: not its grant.
  AccessSession sibling = s.session();
  EXPECT_EQ(s.call("HEAD", Seam::stream(id), &sibling).status, 404);

  // 120 s idle is live, one nanosecond more is not.
  s.clock.Advance(120s);
  // The heartbeat arrives at the last permitted instant and restarts the idle time, even though it
  // reports inactive playback. The next advance is therefore measured from here.
  EXPECT_EQ(s.call("POST", "/api/v1/playback-sessions/" + id + "/heartbeat", &a, R"({"active":false})").body,
            "{\"active\":false}\n");
  s.clock.Advance(120s + 1ns);
  auto gone = s.call("HEAD", Seam::stream(id), &a);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(s.json(s.call("GET", Seam::stream(id), &a))["code"], "playback_session_expired");

  // A phone asking for what it cannot play directly has no conversion.
  AccessSession phone = s.session("tv", kScopeFull, headsetReport(), 9);
  auto refused = s.call("POST", "/api/v1/playback-sessions", &phone, R"({"mediaId":")" + kWide + "\"}");
  EXPECT_EQ(refused.status, 415);
  EXPECT_EQ(s.json(refused)["error"], "This media cannot be played on this headset.");
}

// A stream held in a read of the host's source, for the stops below.
struct HeldStream {
  Seam& s;
  std::thread t;
  tc::Response got;
  HeldStream(Seam& seam, const AccessSession& a, const std::string& path) : s(seam) {
    s.host.holdFrom = 5 * 65536;
    {
      std::lock_guard l(s.host.holdMu);
      // Clearing the flag before the thread starts keeps a wait left over from an earlier stream
      // from being taken for this one.
      s.host.holding = false;
    }
    // The session and the path are copied into the thread, while the answer is written to a member
    // that must not be read before the join.
    t = std::thread([this, a, path] { got = s.call("GET", path, &a); });
    std::unique_lock l(s.host.holdMu);
    EXPECT_TRUE(s.host.holdCv.wait_for(l, 10s, [&] { return s.host.holding; }));
  }
  tc::Response finish() {
    // Joining comes first because the other thread writes the answer. The bound is then reset so
    // that sources opened later are not held.
    t.join();
    s.host.holdFrom = -1;
    return got;
  }
};

// Players paused on every grant of eight sessions hold 64 TLS streams, each
// in a read of its source; a sign-in and a catalogue page still answer at
// once.
TEST(RemoteGrants, HeldTLSStreamsStarveNothing) {
  Seam s;
  // The media is one mebibyte, well past the hold point of 327680 bytes, so each whole-file stream
  // is bound to run into it. Both values are set before any source is opened.
  s.host.media = std::string(1 << 20, 'v');
  s.host.holdFrom = 5 * 65536;
  constexpr int kSessions = 8;
  std::vector<AccessSession> sessions;
  std::vector<std::pair<int, std::string>> streams;
  for (int d = 0; d < kSessions; ++d) {
    sessions.push_back(s.session("desktop", kScopeFull, nullptr, 100 + d));
    for (std::size_t k = 0; k < PlaybackStore::kMaxPerSession; ++k) {
      streams.emplace_back(d, Seam::stream(s.grant(sessions.back())));
    }
  }
  std::vector<std::thread> players;
  for (const auto& [who, path] : streams) {
    // The threads keep pointers into the sessions vector, so it may not grow any more; it is
    // filled completely before the first thread starts. The path is copied into each thread.
    players.emplace_back([&s, &sessions, who = who, path = path] { (void)s.call("GET", path, &sessions[who]); });
  }
  {
    std::unique_lock l(s.host.holdMu);
    // Waits for the count of held reads to match the number of streams, so the timings below are
    // taken only after every player has reached its hold point.
    EXPECT_TRUE(s.host.holdCv.wait_for(l, 20s, [&] { return s.host.holds == static_cast<int>(streams.size()); }))
        << s.host.holds << " streams held";
  }
  const std::string login = R"({"password":"pw","deviceId":"00112233445566778899aabbccddeeff","deviceName":"PC",)"
                            R"("clientType":"desktop"})";
  const AccessSession browsing = s.session("desktop", kScopeFull, nullptr, 200);
  // The address sanitizer slows everything down, so its builds get ten times the normal bound of
  // 100 ms.
  const auto bound = testsupport::kAddressSanitizer ? 1000ms : 100ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.call("POST", "/api/v1/auth/login", nullptr, login).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << "sign-in";
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.call("GET", "/api/v1/media", &browsing).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << "catalogue page";
  s.host.holdFrom = -1;
  // Stopping closes the sources, and that is what releases the waiting reads. Resetting the bound
  // above does not help them, because each reader has its own copy.
  s.c->playbacks().StopAll();
  for (auto& t : players) t.join();
}

TEST(RemoteGrants, StopsEndACopyInFlight) {
  Seam s;
  struct Case {
    const char* name;
    std::function<void(Seam&, const AccessSession&)> stop;
  } cases[] = {
      {"logout",
       [](Seam& s, const AccessSession& a) {
         EXPECT_EQ(s.call("POST", "/api/v1/auth/logout", &a, "{}").status, 200);
       }},
      {"session revocation",
       [](Seam& s, const AccessSession& a) {
         // Revoking removes the session and returns its token; the running streams are kept in
         // another store and have to be stopped with that token as a second step.
         auto [token, found] = s.c->sessions().RevokeSession(a.ID);
         EXPECT_TRUE(found);
         s.c->playbacks().StopSession(token);
       }},
      {"device revocation", [](Seam& s, const AccessSession& a) { s.c->playbacks().StopDevice(a.DeviceID); }},
      {"status sweep 121 s on",
       [](Seam& s, const AccessSession&) {
         // One second past the idle limit of 120. Asking for the active devices is itself what
         // drops the expired grant, so the check doubles as the action under test.
         s.clock.Advance(121s);
         EXPECT_TRUE(s.c->ActivePlaybackDevices().empty());
       }},
      {"library lock",
       [](Seam& s, const AccessSession&) {
         s.host.unlocked = false;
         s.c->playbacks().StopAll();
       }},
  };
  int device = 1;
  for (const auto& c : cases) {
    s.host.unlocked = true;
    // Each case gets a new session on a device number of its own, so a logout or revocation in one
    // case cannot affect the next.
    AccessSession a = s.session("desktop", kScopeFull, nullptr, device++);
    const std::string path = Seam::stream(s.grant(a));
    // The counter runs on through all cases, so each one compares with its own starting value and
    // expects exactly one close more.
    const int closesBefore = s.host.mediaCloses;
    HeldStream held(s, a, path);
    EXPECT_EQ(s.c->ActivePlaybackDevices(), std::set<std::string>{a.DeviceID}) << c.name;
    c.stop(s, a);
    auto r = held.finish();
    // The status was sent before the stop and can no longer change; the incomplete body is the
    // client's only sign that the stream was cut.
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_FALSE(r.complete) << c.name;
    EXPECT_EQ(s.host.mediaCloses, closesBefore + 1) << c.name;
    // The fixed prefix "/api/v1/playback-sessions/" is 26 characters long, and the grant id after
    // it has 64.
    EXPECT_EQ(s.c->playbacks().Live(path.substr(26, 64)), false) << c.name;
  }
  // After the lock: the locked answer; after a new unlock: the old session
  // is gone.
  AccessSession last = s.session("desktop", kScopeFull, nullptr, 20);
  // The last case left the library locked. The session was just issued, so the answer has to name
  // the lock and not a bad sign-in.
  EXPECT_EQ(s.call("GET", "/api/v1/media", &last).status, 423);
  s.host.epoch = 8;
  s.host.unlocked = true;
  // Commits the running state again, now under epoch 8. The session was issued under epoch 7, so
  // the next request has to be refused as unauthenticated although the library is open.
  ASSERT_TRUE(s.c->commitRunning(s.port).ok());
  EXPECT_EQ(s.call("GET", "/api/v1/media", &last).status, 401);
}

// A device counts as connected for a minute after its last request, and
// for as long as a stream of its is open, however old that request is.
TEST(RemoteDevices, ConnectedForAMinuteAfterItsLastRequestOrWhileItStreams) {
  Seam s;
  auto connected = [&s](const std::string& device) {
    for (const auto& d : s.c->Status().ConnectedDevices) {
      if (d.ID == device) return true;
    }
    return false;
  };
  AccessSession a = s.session("desktop", kScopeFull, nullptr, 3);
  EXPECT_EQ(s.call("GET", "/api/v1/media", &a).status, 200);
  // Exactly 60 seconds still count as connected, and the extra millisecond below ends it, so the
  // limit itself is included.
  s.clock.Advance(60s);
  EXPECT_TRUE(connected(a.DeviceID)) << "a minute after its request";
  s.clock.Advance(1ms);
  EXPECT_FALSE(connected(a.DeviceID)) << "past the minute";

  const std::string path = Seam::stream(s.grant(a));
  HeldStream held(s, a, path);
  // 90 seconds lie between two limits: beyond the minute that a request counts for, and below the
  // 120 idle seconds after which the grant would lapse. Only the open stream can keep the device
  // connected.
  s.clock.Advance(90s);
  EXPECT_TRUE(connected(a.DeviceID)) << "streaming, 90 s after its last request";
  s.c->playbacks().StopDevice(a.DeviceID);
  EXPECT_FALSE(held.finish().complete);
  EXPECT_FALSE(connected(a.DeviceID)) << "the stream ended, its last request long past";
}

TEST(HeadsetStream, ConvertedLinearStream) {
  Seam s;
  AccessSession headset = s.session("headset", kScopeFull, headsetReport(), 3);
  // The catalogue marks the 4K item for conversion.
  auto page = s.json(s.call("GET", "/api/v1/media", &headset));
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["directPlay"], true);
  EXPECT_EQ(page["items"][1]["directPlay"], false);
  EXPECT_EQ(page["items"][1]["conversionCandidate"], true);
  // The reason must name the item's real dimensions, which exceed the 1920x1080 of the report.
  EXPECT_NE(page["items"][1]["unsupportedReason"].get<std::string>().find("3840x2160"), std::string::npos);

  auto created = s.call("POST", "/api/v1/playback-sessions", &headset, R"({"mediaId":")" + kWide + "\"}");
  ASSERT_EQ(created.status, 201) << created.body;
  auto answer = s.json(created);
  EXPECT_EQ(answer["deliveryMode"], "converted_linear");
  EXPECT_EQ(answer["seekable"], false);
  EXPECT_EQ(answer["mimeType"], "video/mp4");
  const std::string path = answer["streamPath"];

  auto head = s.call("HEAD", path, &headset);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("accept-ranges"), "none");
  EXPECT_EQ(head.header("content-type"), "video/mp4");
  EXPECT_EQ(s.host.conversionOpens, 0) << "HEAD opens no source";
  // A live conversion cannot be entered in the middle or cut to a length, so these are refused.
  // The spelling with a capital letter is refused too, although the exact form "bytes=0-" below is
  // accepted.
  for (const char* range : {"bytes=100-", "bytes=0-1023", "Bytes=0-"}) {
    auto r = s.call("GET", path, &headset, "", {{"Range", range}});
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.header("accept-ranges"), "none");
    EXPECT_EQ(s.json(r)["code"], "converted_stream_linear_only");
  }
  auto whole = s.call("GET", path, &headset, "", {{"Range", "bytes=0-"}});
  // The accepted range asks for everything from the start and is answered as a plain request with
  // 200, not 206. The final length is unknown while converting, hence the chunked encoding and no
  // Content-Length.
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.header("transfer-encoding"), "chunked");
  EXPECT_FALSE(whole.has("content-length"));
  EXPECT_TRUE(whole.body == s.host.conversionOutput);
  // A converted source ends with its request, whereas a direct one stays open until its grant
  // ends.
  EXPECT_TRUE(eventually([&] { return s.host.conversionCloses == 1; }));
  EXPECT_TRUE(eventually([&] { return s.host.event("Playback", "ConvertedStreamCompleted").has_value(); }));

  // A conversion that writes nothing, and a finished file offered in place
  // of a live stream.
  s.host.conversionOutput.clear();
  auto nothing = s.call("GET", path, &headset);
  // An error status is still possible here, so the endpoint may not send its success headers
  // before the conversion has produced its first bytes.
  EXPECT_EQ(nothing.status, 415);
  EXPECT_EQ(s.json(nothing)["error"], "The host could not decode this video into a compatible stream.");
  EXPECT_EQ(nothing.header("content-type"), "application/json; charset=utf-8");
  EXPECT_TRUE(eventually([&] { return s.host.conversionCloses == 2; }));
  s.host.conversionFinalised = true;
  auto finalised = s.call("GET", path, &headset);
  // The finished source was opened before it could be turned down, so it has to be closed as well;
  // that is the third close counted below.
  EXPECT_EQ(finalised.status, 503);
  EXPECT_EQ(s.json(finalised)["code"], "converted_stream_unavailable");
  EXPECT_EQ(s.host.conversionCloses, 3);

  // Without an inspection the host cannot say what to convert.
  s.host.inspectionFails = true;
  auto uninspected = s.call("POST", "/api/v1/playback-sessions", &headset, R"({"mediaId":")" + kWide + "\"}");
  EXPECT_EQ(uninspected.status, 415);
  EXPECT_EQ(s.json(uninspected)["error"], "The host could not identify this video's streams for conversion.");
}

TEST(RemoteDiagnostics, AHeadsetSignInRecordsItsDecodeProfile) {
  Seam s;
  const std::string device = "00000000000000000000000000000abc";
  const std::string body =
      R"({"password":"pw","deviceId":")" + device + R"(","deviceName":"Quest","clientType":"headset",)"
      R"("decodeCapabilities":{"containers":["mp4","MKV"],"videoDecoders":[{"codec":"avc1","mimeType":"video/avc",)"
      R"("hardwareAccelerated":true,"maxWidth":1920,"maxHeight":1080,"profiles":[8],"levels":[4096],)"
      R"("supportedSizes":[{"width":1920,"height":1080,"maxFrameRate":60}]}],)"
      R"("audioDecoders":[{"codec":"aac","mimeType":"audio/mp4a-latm","maxChannels":2}]}})";
  auto r = s.call("POST", "/api/v1/auth/login", nullptr, body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto f = s.host.event("Capabilities", "DecodeProfileReported");
  ASSERT_TRUE(f.has_value());
  using diagnostics::Value;
  EXPECT_EQ((*f)["clientType"], Value("headset"));
  // The container names come back in lower case and sorted, although "mp4" and "MKV" were sent in
  // that order.
  EXPECT_EQ((*f)["containers"], Value(std::vector<std::string>{"mkv", "mp4"}));
  const auto& v = *(*f)["videoDecoders"].list()->at(0).map();
  // The raw decoder numbers are expected in readable form: profile 8 as "high", level 4096 as 41,
  // and the size entry as width, height and frame rate in one string.
  EXPECT_EQ(v.at("mappedProfiles"), Value(std::vector<std::string>{"high"}));
  EXPECT_EQ(v.at("mappedMaximumLevel"), Value(std::uint16_t(41)));
  EXPECT_EQ(v.at("supportedSizes"), Value(std::vector<std::string>{"1920x1080@60"}));
  EXPECT_EQ(s.host.allEventsText().find(device), std::string::npos);
  // A desktop sign-in records none.
  const std::string desktop =
      R"({"password":"pw","deviceId":")" + device + R"(","deviceName":"PC","clientType":"desktop"})";
  ASSERT_EQ(s.call("POST", "/api/v1/auth/login", nullptr, desktop).status, 200);
  const std::string after = s.host.allEventsText();
  std::size_t profiles = 0;
  // Counts occurrences over the whole log. The headset's sign-in accounts for one, so a second
  // would have to come from the desktop sign-in.
  for (std::size_t at = after.find("DecodeProfileReported"); at != std::string::npos;
       at = after.find("DecodeProfileReported", at + 1)) {
    ++profiles;
  }
  EXPECT_EQ(profiles, 1u);
}

TEST(RemoteDiagnostics, NoTokenDeviceIDOrTitle) {
  Seam s;
  AccessSession headset = s.session("headset", kScopeFull, headsetReport(), 3);
  const std::string pid = s.grant(headset);
  (void)s.call("GET", Seam::stream(pid), &headset, "", {{"Range", "bytes=5-100"}});
  (void)s.call("GET", "/api/v1/media", &headset);
  (void)s.call("GET", "/api/v1/media/" + kVideo + "/thumbnail", &headset);
  (void)s.call("POST", "/api/v1/playback-sessions", &headset, R"({"mediaId":")" + kWide + "\"}");
  (void)s.call("DELETE", "/api/v1/playback-sessions/" + pid, &headset);
  const std::string text = s.host.allEventsText();
  // These two checks make sure that the requests were recorded at all; on an empty log the search
  // for secrets below would pass without proving anything.
  EXPECT_NE(text.find("Range/Requested"), std::string::npos);
  EXPECT_NE(text.find("Playback/GrantCreated"), std::string::npos);
  // The token, the device id, the grant id and the item's title each went through the requests
  // above, so a field that copied any of them would be found here.
  for (const std::string& secret : {std::string(headset.Token.text()), headset.DeviceID, pid, std::string("Holiday")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}


// A phone's road end to end inside a private LAN: the server started on
// its approved address, curl pinning the server's key, a bearer from the
// sign-in.
TEST(RemoteEndToEnd, APhoneBrowsesRatesAndStreamsOverTheLAN) {
  ZELVANE_IN_LAN_NAMESPACE(lan);
  RecordingHost host;
  // A writable array is needed because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/zelvane-remote-e2e-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ControllerOptions o;
  o.HostName = [] { return std::string("zelvane-test"); };
  auto c = NewController(&host, dir + "/" + kStateFileName, o);
  base::SecretArray<32> key;
  ASSERT_TRUE(c->Unlock("Test Server", key).ok());
  // Port 0 leaves the choice to the system, so the address below takes the real port from the
  // status. Unlocking has to come before the start.
  ASSERT_TRUE(c->Start(base::Context(), 0).ok());
  const auto status = c->Status();
  ASSERT_EQ(status.State, "Running");
  const std::string base = "https://" + lan.LANAddress() + ":" + std::to_string(status.Port);
  std::string hex = c->IdentityFingerprint();
  // The fingerprint is hex with colons, while curl expects base64 of the raw hash, so the colons
  // are removed and the digits decoded first.
  hex.erase(std::remove(hex.begin(), hex.end(), ':'), hex.end());
  auto spki = base::HexDecode(hex);
  ASSERT_TRUE(spki.ok());
  std::string b64(64, '\0');
  // Base64 turns the 32 bytes of a SHA-256 hash into 44 characters, and EVP_EncodeBlock adds a
  // zero byte, so the 64-byte buffer is large enough. The returned length leaves that zero byte
  // out, and resizing to it trims the rest.
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), spki->data(),
                                                      static_cast<int>(spki->size()))));
  const std::string pin = "sha256//" + b64;
  std::string bearer;
  // -k leaves the name unchecked (the certificate names the host, not the
  // test's address); the pinned key is what is trusted.
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "-k", "--pinnedpubkey", pin};
    // The token is captured by reference and empty at first, so the sign-in goes out without the
    // header and each later call carries it.
    if (!bearer.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + bearer});
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tc::RunTool(argv, "", "", 60s);
    EXPECT_TRUE(r.started) << "curl is missing";
    return r;
  };
  auto get = [&](const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-w", "\n%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base + path);
    const std::string out = curl(args).output;
    // curl appends a newline and the status after the body, so the last newline is the dividing
    // one even if the body contains others. "range not satisfiable\n" keeps its own newline, and
    // an empty body leaves "\n200", which splits into nothing and 200.
    const std::size_t cut = out.rfind('\n');
    return std::make_pair(cut == std::string::npos ? 0 : std::atoi(out.c_str() + cut + 1),
                          cut == std::string::npos ? out : out.substr(0, cut));
  };
  const std::string json = "Content-Type: application/json";

  auto [loginStatus, login] = get("/api/v1/auth/login",
                                  {"-X", "POST", "-H", json, "--data",
                                   R"({"password":"pw","deviceId":"0000000000000000000000000000beef",)"
                                   R"("deviceName":"Phone","clientType":"desktop"})"});
  ASSERT_EQ(loginStatus, 200) << login;
  bearer = nlohmann::json::parse(login).value("accessToken", "");
  ASSERT_EQ(bearer.size(), 64u);

  const std::string m = "/api/v1/media/" + kVideo;
  for (const std::string& path : {std::string("/api/v1/library"), std::string("/api/v1/media?limit=10"),
                                   std::string("/api/v1/playlists"), std::string("/api/v1/folders"), m,
                                   m + "/moments", m + "/subtitles", m + "/thumbnail"}) {
    EXPECT_EQ(get(path).first, 200) << path;
  }
  for (int n = 0; n <= 4; ++n) EXPECT_EQ(get(m + "/thumbnails/" + std::to_string(n)).first, 200) << n;
  auto [imageStatus, image] = get("/api/v1/media/" + kImage + "/content", {"-r", "0-7"});
  EXPECT_EQ(imageStatus, 206);
  // The eight bytes of the PNG signature include a carriage return and a newline, so this also
  // proves that the split leaves binary bodies intact.
  EXPECT_EQ(image, host.png.substr(0, 8));
  EXPECT_EQ(get(m + "/rating", {"-X", "PATCH", "-H", json, "--data", R"({"rating":5})"}).first, 200);
  EXPECT_EQ(get(m + "/playback/start", {"-X", "POST", "-H", json, "--data", R"({"startFromBeginning":true})"}).first,
            201);
  EXPECT_EQ(get(m + "/playback/checkpoint", {"-X", "POST", "-H", json, "--data", R"({"sessionId":"a","revision":7})"})
                .first,
            200);
  EXPECT_EQ(get(m + "/playback/checkpoint", {"-X", "POST", "-H", json, "--data", R"({"sessionId":"a","revision":1})"})
                .first,
            409);

  auto [createStatus, created] =
      get("/api/v1/playback-sessions", {"-X", "POST", "-H", json, "--data", R"({"mediaId":")" + kVideo + "\"}"});
  ASSERT_EQ(createStatus, 201) << created;
  const std::string stream = nlohmann::json::parse(created).value("streamPath", "");
  const std::string& media = host.media;
  const std::int64_t size = static_cast<std::int64_t>(media.size());

  // 1,000 random ranges, 50 to one curl run over one connection.
  std::mt19937_64 gen(99);
  for (int batch = 0; batch < 20; ++batch) {
    // Built by hand rather than through the helper above, because one run holds fifty requests,
    // each with its own range and output file.
    std::vector<std::string> args = {"-sS", "-k", "--pinnedpubkey", pin};
    std::vector<std::pair<std::int64_t, std::int64_t>> want;
    for (int i = 0; i < 50; ++i) {
      std::int64_t start = 0, end = size - 1;
      std::string range;
      switch (i % 3) {
        case 0: {
          const std::int64_t n = 1 + static_cast<std::int64_t>(gen() % 100000);
          start = size - n;
          range = "-" + std::to_string(n);
          break;
        }
        case 1:
          start = size - 1 - static_cast<std::int64_t>(gen() % 200000);
          range = std::to_string(start) + "-";
          break;
        default: {
          // The edge is a chunk start from 65536 to 2621440. With at most 99 bytes added, the end
          // stays well inside the 3158073 bytes, so no clipping is needed.
          const std::int64_t edge = (static_cast<std::int64_t>(gen() % 40) + 1) * 65536;
          start = edge - static_cast<std::int64_t>(gen() % 100);
          end = edge + static_cast<std::int64_t>(gen() % 100);
          range = std::to_string(start) + "-" + std::to_string(end);
        }
      }
      // After --next curl starts a fresh set of options for the following request, so the pin and
      // the certificate setting are given again, as is the bearer header below.
      if (i > 0) args.insert(args.end(), {"--next", "-sS", "-k", "--pinnedpubkey", pin});
      args.insert(args.end(), {"-H", "Authorization: Bearer " + bearer, "-r", range, "-o",
                               dir + "/r" + std::to_string(i), base + stream});
      want.emplace_back(start, end);
    }
    std::vector<std::string> argv = {"curl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tc::RunTool(argv, "", "", 60s);
    // The batch has to succeed as a whole before its files are compared. Every batch reuses the
    // same fifty file names, so a failed run could otherwise leave the previous batch's content to
    // be read.
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (int i = 0; i < 50; ++i) {
      std::ifstream in(dir + "/r" + std::to_string(i), std::ios::binary);
      const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto [start, end] = want[static_cast<std::size_t>(i)];
      ASSERT_TRUE(got == media.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1)))
          << batch << "/" << i;
    }
  }
  std::string head = curl({"-I", base + stream}).output;
  // Header names may be written in any case, so the text is brought to lower case before the
  // search.
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
  EXPECT_NE(head.find("content-length: " + std::to_string(size)), std::string::npos) << head;
  EXPECT_NE(head.find("accept-ranges: bytes"), std::string::npos) << head;
  auto [badStatus, bad] = get(stream, {"-H", "Range: bytes=0-1,4-5"});
  EXPECT_EQ(badStatus, 416);
  EXPECT_EQ(bad, "range not satisfiable\n");
  auto [emptyCreated, emptyGrant] =
      get("/api/v1/playback-sessions", {"-X", "POST", "-H", json, "--data", R"({"mediaId":")" + kEmpty + "\"}"});
  ASSERT_EQ(emptyCreated, 201);
  // The empty item gets a grant like any other, and its stream is an empty body with 200 and not
  // an error.
  auto [emptyStatus, emptyBody] = get(nlohmann::json::parse(emptyGrant).value("streamPath", ""));
  EXPECT_EQ(emptyStatus, 200);
  EXPECT_EQ(emptyBody, "");

  // The server is stopped first, since the folder removed next holds the controller's state file.
  ASSERT_TRUE(c->Stop(base::Context()).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelvane::servermode
