/*
 * Exercises embedded playback through the service's public calls and checks it from three sides:
 * the bytes served over loopback, the recorded events, and what remains in the tables, descriptors
 * and leases. Items are created as plain files or protected assets, started, and then stopped,
 * broken or left to expire. The heartbeat tests run on a fake clock, so expiry needs no waiting. A
 * separate first test covers the option, fingerprint and JSON helpers without a service.
 */
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "catalogue/media_index.h"
#include "catalogue/test_util.h"
#include "library/playback_test_support.h"
#include "playback/errors.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Covers the pure helpers: session limits by duration, the fingerprints, and the exact JSON of a
// session.
TEST(PlaybackRecordsTest, EmbeddedDefaultsAndFingerprints) {
  struct Case {
    std::uint64_t durationMS;
    std::chrono::nanoseconds absolute;
  } cases[] = {
      {0, 6h}, {30 * 60'000, 4h}, {5 * 3'600'000, 6h}, {23 * 3'600'000, 24h}, {23 * 3'600'000 + 1, 24h},
  };
  // The expected limits fit the duration plus one hour, held between 4 and 24 hours: 30 minutes
  // gives 4 h, 5 h gives 6 h, 23 h gives 24 h, and one millisecond more still gives 24 h. A
  // duration of 0 gives 6 h.
  for (const Case& c : cases) {
    playback::SessionOptions o = embeddedPlaybackOptions({}, c.durationMS);
    EXPECT_EQ(o.IdleTimeout, 120s) << c.durationMS;
    EXPECT_EQ(o.AbsoluteTimeout, c.absolute) << c.durationMS;
    EXPECT_EQ(o.MediaDurationMS, c.durationMS);
  }
  playback::SessionOptions thumbnail;
  thumbnail.IdleTimeout = 240s;
  thumbnail.MediaDurationMS = 7;
  // Options that already carry an idle timeout come back unchanged: the absolute timeout stays 0
  // and the duration stays 7, not 99.
  playback::SessionOptions kept = embeddedPlaybackOptions(thumbnail, 99);
  EXPECT_EQ(kept.IdleTimeout, 240s);
  EXPECT_EQ(kept.AbsoluteTimeout, 0ns);
  EXPECT_EQ(kept.MediaDurationMS, 7u);

  EXPECT_EQ(playbackEnvironmentFingerprint(""), "webview2=unavailable;quarn26a-v5-finalised-wmv=1");
  EXPECT_EQ(playbackEnvironmentFingerprint("2.44.3"), "webview2=2.44.3;quarn26a-v5-finalised-wmv=1");
  // The codec is trimmed and lower-cased before it is hashed.
  EXPECT_EQ(compatibilityProbeFingerprint(" DVH1 ", true), compatibilityProbeFingerprint("dvh1", true));
  // The flag is part of the fingerprint, so the same codec gives two different values.
  EXPECT_NE(compatibilityProbeFingerprint("dvh1", true), compatibilityProbeFingerprint("dvh1", false));
  EXPECT_EQ(compatibilityProbeFingerprint("h264", false).size(), 24u);

  PlaybackSession session;
  session.Token = "t";
  session.Route = "embedded";
  session.Seekable = true;
  // The ordered type keeps the order of insertion, so the text can be compared exactly. It also
  // shows that empty strings are written, not dropped.
  nlohmann::ordered_json j = session;
  EXPECT_EQ(j.dump(),
            R"({"token":"t","url":"","mimeType":"","container":"","videoCodec":"","audioCodec":"","route":"embedded",)"
            R"("external":false,"targetProfile":{"container":""},"seekable":true})");
}

class PlaybackStartTest : public PlaybackFixture {};

// Keeps a plain and a secure session open together, so each token must lead to its own bytes, and
// then checks that stopping clears both.
TEST_F(PlaybackStartTest, PlainAndSecureItemsStreamByteIdenticalUntilStopped) {
  const base::Bytes plainBytes = randomBytes(200000, 3);
  const base::Bytes secureBytes = randomBytes(300000, 4);
  const std::string plain = plainFile("a/plain.bin", plainBytes);
  const std::string secure = protectFile("secure.bin", secureBytes);
  ASSERT_FALSE(secure.empty());

  auto p = s->StartPlayback(ctx, plain);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto q = s->StartPlayback(ctx, secure);
  ASSERT_TRUE(q.ok()) << q.error().Text();
  EXPECT_EQ(p->Route, "embedded");
  EXPECT_TRUE(p->Seekable);
  EXPECT_EQ(p->SourceProfile.InspectionBasis, "catalogue-and-bounded-signature");
  EXPECT_EQ(responseBody(fetch(*p)), std::string(plainBytes.begin(), plainBytes.end()));
  EXPECT_EQ(responseBody(fetch(*q)), std::string(secureBytes.begin(), secureBytes.end()));
  std::string part = fetch(*q, "Range: bytes=1000-1999\r\n");
  EXPECT_NE(part.find(" 206 "), std::string::npos);
  // The end iterator is exclusive, so offset 2000 matches the inclusive range end 1999.
  EXPECT_EQ(responseBody(part), std::string(secureBytes.begin() + 1000, secureBytes.begin() + 2000));

  std::vector<std::string> methods;
  for (const auto& e : events()) {
    if (e.Name == "SessionCreated") {
      methods.push_back(*e.Fields.at("method").text());
      EXPECT_EQ(*e.Fields.at("idleTimeoutSeconds").integer(), 120);
      // Six hours is the limit for an unknown duration, which is what these random bytes have.
      EXPECT_EQ(*e.Fields.at("absoluteTimeoutSeconds").integer(), 6 * 3600);
    }
  }
  // The events must follow the order of the two starts.
  EXPECT_EQ(methods, (std::vector<std::string>{"unprotected", "secure"}));
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 4u);

  s->StopPlayback(p->Token);
  s->StopPlayback(q->Token);
  EXPECT_NE(fetch(*q).find(" 404 "), std::string::npos);
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
  // Stopping must also give back the lease on the protected item, or later operations on it would
  // stay blocked.
  EXPECT_TRUE(leaseFree(secure));
  EXPECT_EQ(countEvents("SessionRevoked"), 2u);
  // An unknown token passes every step without effect.
  s->StopPlayback("unknown");
  EXPECT_EQ(countEvents("SessionRevoked"), 2u);

  // A thumbnail source opens under its own first event.
  playback::SessionOptions thumb;
  // Setting the idle timeout makes embeddedPlaybackOptions keep these limits.
  thumb.IdleTimeout = 240s;
  thumb.AbsoluteTimeout = 360s;
  thumb.Purpose = "thumbnail";
  auto t = playbackTestAccess::start(*s, ctx, plain, thumb);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(countEvents("SourceSessionOpened", "Thumbnail"), 1u);
  // Still the two earlier clicks: the thumbnail start added none.
  EXPECT_EQ(countEvents("PlayClicked"), 2u);
}

// Replaces an indexed file by nothing, a FIFO, a link or a folder. Each must be refused as
// unavailable and marked in the catalogue.
TEST_F(PlaybackStartTest, MissingOrIrregularFilesAreMarkedAndNeverBlock) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  } cases[] = {
      {"deleted", [](const std::string& path) { fs::remove(path); }},
      {"fifo",
       [](const std::string& path) {
         // Opening a FIFO for reading normally waits for a writer, so a careless check would hang
         // here.
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
      {"link",
       [](const std::string& path) {
         fs::remove(path);
         // The link points outside the storage root, so following it would serve a foreign file.
         fs::create_symlink("/etc/hostname", path);
       }},
      {"folder",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_directory(path);
       }},
  };
  for (const Case& c : cases) {
    const std::string rel = std::string(c.name) + ".bin";
    const std::string id = plainFile(rel, randomBytes(100, 1));
    // The swap comes after indexing, so the catalogue still believes that the file is there.
    c.make(rootFile(rel));
    const auto before = std::chrono::steady_clock::now();
    auto got = s->StartPlayback(ctx, id);
    // A generous bound that only tells a prompt refusal from a blocked open.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << c.name;
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), ErrMediaTemporarilyUnavailable) << c.name;
    auto entry = cat().GetIndexedMedia(ctx, id);
    ASSERT_TRUE(entry.ok());
    EXPECT_TRUE(entry->Private.Unavailable) << c.name;
    EXPECT_EQ(entry->Private.AvailabilityReason, "file_missing") << c.name;
    // The second attempt fails on the mark alone.
    EXPECT_EQ(s->StartPlayback(ctx, id).error(), ErrMediaTemporarilyUnavailable);
    // The index rows are written whole again for the next case.
    entries.back().Private.Unavailable = true;
  }
  // Eight starts but four events: the second start of each case stops at the mark.
  EXPECT_EQ(countEvents("MediaSourceUnavailable"), 4u);
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);

  // An id that is neither an asset nor an unprotected entry.
  EXPECT_EQ(s->StartPlayback(ctx, catalogue::NewID()).error(), catalogue::ErrNotFound);
}

// A random source that always fails.
class failingRandom final : public base::Reader {
public:
  base::IOResult Read(base::MutableByteView) override { return {0, base::NewError("no entropy")}; }
};

// Makes starts fail at different points and compares tables, descriptors and the lease with the
// state before.
TEST_F(PlaybackStartTest, FailuresLeaveNoEntryNoDescriptorAndAFreeLease) {
  const std::string secure = protectFile("secure.bin", randomBytes(100000, 5));
  const std::string plain = plainFile("plain.bin", randomBytes(1000, 6));
  ASSERT_FALSE(secure.empty());
  const std::size_t descriptors = openDescriptors();

  // A catalogue read inside the opener fails after the lease was taken.
  auto& db = catalogue::CatalogueTestAccess::db(cat());
  db.SetFaultHook([](std::string_view sql) -> base::Error {
    return sql.find("FROM storage_roots") != std::string_view::npos ? base::NewError("injected") : base::Error();
  });
  auto faulted = s->StartPlayback(ctx, secure);
  // Removed before the checks, so the catalogue reads that follow work again.
  db.SetFaultHook(nullptr);
  ASSERT_FALSE(faulted.ok());
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_TRUE(leaseFree(secure));

  // The token cannot be drawn: after the source was opened and wrapped.
  static failingRandom random;
  playback::ManagerOptions options;
  // The options hold only a pointer. The object is static so that it outlives the manager, which
  // belongs to the fixture.
  options.Random = &random;
  playbackTestAccess::replaceManager(*s, options);
  // A new baseline, because replacing the manager can itself change the number of open
  // descriptors.
  const std::size_t withNewServer = openDescriptors();
  // Both routes must clean up, as each opens its source in its own way.
  for (const std::string& id : {secure, plain}) {
    auto got = s->StartPlayback(ctx, id);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Text().find("playback: generate token: "), std::string::npos) << got.error().Text();
  }
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
  EXPECT_EQ(openDescriptors(), withNewServer);
  EXPECT_TRUE(leaseFree(secure));
}

class PlaybackHeartbeatTest : public PlaybackFixture {
protected:
  // Gives the service the fake clock, so session time moves only through Advance.
  const base::Clock* clockForService() override { return &clock; }
  base::FakeClock clock;
};

TEST_F(PlaybackHeartbeatTest, HeartbeatsAreCheckedAndOnlyAdvancingOnesCount) {
  const std::string a = plainFile("a.bin", randomBytes(1000, 1));
  const std::string b = plainFile("b.bin", randomBytes(1000, 2));
  auto session = s->StartPlayback(ctx, a);
  ASSERT_TRUE(session.ok());
  const std::string token = session->Token;

  // An empty token, an empty id, another item's id and an unknown token. All fail the library's
  // own check before the Manager is asked, hence no rejection event.
  for (auto [t, id] : {std::pair<std::string, std::string>{"", a}, {token, ""}, {token, b}, {"other", a}}) {
    EXPECT_EQ(s->RecordEmbeddedPlaybackHeartbeat(t, id, 10, true).error(), playback::ErrSessionUnavailable);
  }
  EXPECT_EQ(countEvents("EmbeddedHeartbeatRejected"), 0u);

  EXPECT_TRUE(s->RecordEmbeddedPlaybackHeartbeat(token, a, 1000, true).ok());
  EXPECT_TRUE(s->RecordEmbeddedPlaybackHeartbeat(token, a, 1000, true).ok());  // repeated
  EXPECT_TRUE(s->RecordEmbeddedPlaybackHeartbeat(token, a, 2000, false).ok());  // paused
  // Three accepted heartbeats, one event: the repeated position and the paused one did not advance
  // the session.
  EXPECT_EQ(countEvents("EmbeddedHeartbeat"), 1u);

  // Paused heartbeats never extend an idle session.
  clock.Advance(100s);
  EXPECT_TRUE(s->RecordEmbeddedPlaybackHeartbeat(token, a, 3000, false).ok());
  clock.Advance(30s);
  // 130 s have passed since the last advancing heartbeat, beyond the idle limit of 120 s. Had the
  // paused one at 100 s counted, only 30 s would have passed and this would succeed.
  auto expired = s->RecordEmbeddedPlaybackHeartbeat(token, a, 4000, true);
  EXPECT_TRUE(base::Is(expired.error(), playback::ErrSessionUnavailable));
  auto rejected = events();
  ASSERT_FALSE(rejected.empty());
  EXPECT_EQ(rejected.back().Name, "EmbeddedHeartbeatRejected");
  EXPECT_EQ(*rejected.back().Fields.at("reason").text(), "IdleExpired");
  // The library's entries stay until the stop: the Manager refuses.
  (void)s->RecordEmbeddedPlaybackHeartbeat(token, a, 5000, true);
  // The first refusal names the expiry; after it the Manager has dropped the session and reports
  // it as revoked.
  EXPECT_EQ(*events().back().Fields.at("reason").text(), "SessionRevoked");
}

// Counts its closes.
struct countingCloser final : base::Closer {
  base::Status Close() override {
    ++closed;
    return base::Ok();
  }
  int closed = 0;
};

// A child session is added by hand under a parent, with a closer that counts, and only the parent
// is stopped.
TEST_F(PlaybackStartTest, StoppingAParentStopsItsSubtitleSessions) {
  const std::string a = plainFile("a.bin", randomBytes(1000, 1));
  auto parent = s->StartPlayback(ctx, a);
  ASSERT_TRUE(parent.ok());
  auto child = std::make_shared<countingCloser>();
  playbackTestAccess::addSubtitleChild(*s, parent->Token, std::string(64, 'c'), child);
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 4u);
  s->StopPlayback(parent->Token);
  // Exactly one close: zero would leak the child's source, two would close it again.
  EXPECT_EQ(child->closed, 1);
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
}

}  // namespace
}  // namespace zelvane::library
