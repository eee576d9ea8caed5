/*
 * Runs subtitle tracks through a whole service: files are protected by the job engine, listed,
 * started as sessions and fetched over loopback HTTP. The first test follows one video from
 * listing to stop and checks order, JSON, served text and clean-up. The second covers refusals,
 * the size limit at its exact edge and the locked profile. Both protect their files first and then
 * start the video, because a subtitle session needs the token of a running one.
 */
#include "library/subtitle_tracks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/ids.h"
#include "library/playback_test_support.h"
#include "library/subtitle_webvtt.h"
#include "playback/errors.h"
#include "servermode/errors.h"
#include "servermode/subtitles.h"

namespace zelvane::library {

struct subtitleTestAccess {
  // Returns null for an unknown token or a session without closers. The shared pointer keeps the
  // closer alive after its session is dropped, so a test can still look at it.
  static std::shared_ptr<base::Closer> firstCloser(Service& s, const std::string& token) {
    base::MutexLock held(s.mu);
    auto found = s.playbackSessions->sessions.find(token);
    return found == s.playbackSessions->sessions.end() || found->second.empty() ? nullptr : found->second.front();
  }
};

namespace {

// Uses CR LF and numbered cues so that one round trip covers line breaks, number removal and the
// comma in timestamps.
const std::string kSRT = "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nBye\r\n";
// What kSRT must become, byte for byte: the cue numbers are gone, commas are dots, and the last
// cue also ends in a blank line.
const std::string kVTT = "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nHello\n\n00:00:03.000 --> 00:00:04.000\nBye\n\n";

class SubtitleTracksTest : public PlaybackFixture {
protected:
  // Designated initialisers must follow the order of these fields, so a new field's place matters
  // to the calls below.
  struct trackSpec {
    std::string language = "";
    bool forced = false;
    bool isDefault = false;
    std::string format = "srt";
    std::string mode = "";  // protection mode stored on the asset afterwards
  };
  // The file protected as a subtitle child of parent; its asset id.
  std::string protectSubtitle(const std::string& rel, const std::string& bytes, const std::string& parent,
                              const trackSpec& spec) {
    writeAll(rootFile(rel), base::AsBytes(bytes));
    // Size and modification time are taken from the file just written, so the plan describes
    // exactly what the job will find on disk.
    auto info = storage::NewLocalFileStorage(dir.file("root"))->Lstat(rel);
    EXPECT_TRUE(info.ok());
    catalogue::CatalogueJobStore store(cat());
    jobs::Engine engine(store, base::SystemClock());
    jobs::Plan p;
    p.Version = 1;
    p.StorageRootID = rootID;
    p.SourceRelative = rel;
    p.OriginalName = rel;
    p.SourceSize = static_cast<std::uint64_t>(info->size);
    p.SourceModifiedUnixNano = info->modifiedUnixNano;
    p.RetireSource = true;
    // Kind and parent are what the listing later filters on, so these two fields make the asset a
    // track of that video.
    p.ObjectKind = "subtitle";
    p.ParentAssetID = parent;
    p.SubtitleLanguage = spec.language;
    p.SubtitleLabel = "Label " + rel;
    p.SubtitleFormat = spec.format;
    p.SubtitleForced = spec.forced;
    p.SubtitleDefault = spec.isDefault;
    auto job = engine.Create(ctx, p);
    EXPECT_TRUE(job.ok());
    jobOutcome done = ServiceTestAccess::processJob(*s, ctx, engine, *job);
    EXPECT_TRUE(done.ok()) << done.err.Text();
    // Only the catalogue record is changed, after the job has finished. That is enough to reach
    // the mode check, which reads the record before anything is opened.
    if (!spec.mode.empty()) {
      auto a = cat().GetAsset(ctx, done.asset.ID);
      a->Private.ProtectionMode = spec.mode;
      EXPECT_TRUE(cat().PutAsset(ctx, *a).ok());
    }
    return done.asset.ID;
  }
  // Returns the raw answer with status line and headers, so callers can look for " 404 " or the
  // content type and use responseBody for the text.
  std::string fetchToken(const std::string& token) {
    return fetchLoopback(ServiceTestAccess::server(*s).Port(), "/play/" + token);
  }
};

TEST_F(SubtitleTracksTest, TracksListInTheirOrderAndPlayAsWebVTTUntilTheVideoStops) {
  const std::string video = protectFile("Movie.mkv", base::AsBytes(std::string(5000, 'v')));
  // The tracks are created in a different order from the one expected back, so creation order
  // can't pass for sorting.
  const std::string german = protectSubtitle("a.srt", kSRT, video, {.language = "de", .isDefault = true});
  const std::string english = protectSubtitle("b.srt", kSRT, video, {.language = "en", .forced = true});
  const std::string french = protectSubtitle("c.srt", kSRT, video, {.language = "fr"});
  const std::string none = protectSubtitle("d.srt", kSRT, video, {});
  const std::string other = protectFile("Other.mkv", base::AsBytes(std::string(100, 'o')));
  (void)protectSubtitle("e.srt", kSRT, other, {.language = "en"});
  // Not encrypted: never listed.
  const std::string pending = protectSubtitle("f.srt", kSRT, video, {.language = "aa"});
  // With language "aa" this track would land between none and french if the state filter let it
  // through, and the order check would fail.
  auto p = cat().GetAsset(ctx, pending);
  p->State = "error";
  ASSERT_TRUE(cat().PutAsset(ctx, *p).ok());

  auto tracks = s->ListSubtitleTracks(ctx, video);
  ASSERT_TRUE(tracks.ok()) << tracks.error().Text();
  std::vector<std::string> order;
  for (const auto& t : *tracks) order.push_back(t.AssetID);
  // english is forced and beats german, which is only default. Of the two plain tracks, the empty
  // language sorts before "fr".
  EXPECT_EQ(order, (std::vector<std::string>{english, german, none, french}));
  // english is not default and has no label identity, so neither key may appear in the text.
  nlohmann::ordered_json j = (*tracks)[0];
  EXPECT_EQ(j.dump(), "{\"assetId\":\"" + english +
                          "\",\"label\":\"Label b.srt\",\"language\":\"en\",\"format\":\"srt\",\"servedFormat\":\"vtt\","
                          "\"forced\":true,\"available\":true}");
  // A subtitle's id is a valid asset without children: the call succeeds with an empty list, while
  // an unknown id gives ErrNotFound.
  auto empty = s->ListSubtitleTracks(ctx, german);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(base::Is(s->ListSubtitleTracks(ctx, catalogue::NewID()).error(), catalogue::ErrNotFound));

  auto played = ServiceTestAccess::startPlayback(*s, ctx, video);
  ASSERT_TRUE(played.ok()) << played.error().Text();
  auto otherPlayed = ServiceTestAccess::startPlayback(*s, ctx, other);
  ASSERT_TRUE(otherPlayed.ok());
  // The token is live but plays the other video, so the session check fails before the subtitle is
  // looked at.
  EXPECT_TRUE(base::Is(s->StartSubtitlePlayback(ctx, otherPlayed->Token, video, german).error(),
                       playback::ErrSessionUnavailable));
  // Here the session is right, but the video is passed as its own subtitle and fails on its kind.
  EXPECT_EQ(s->StartSubtitlePlayback(ctx, played->Token, video, video).error().Text(),
            "library: subtitle is not associated with this playback asset");

  auto sub = s->StartSubtitlePlayback(ctx, played->Token, video, german);
  ASSERT_TRUE(sub.ok()) << sub.error().Text();
  EXPECT_EQ(sub->Label, "Label a.srt");
  EXPECT_EQ(sub->Language, "de");
  EXPECT_EQ(sub->Token.size(), 64u);
  const std::string answer = fetchToken(sub->Token);
  EXPECT_NE(answer.find("text/vtt; charset=utf-8"), std::string::npos);
  EXPECT_EQ(responseBody(answer), kVTT);
  // The subtitle's lease was given back once it was converted.
  EXPECT_TRUE(leaseFree(german));

  // A successful cast shows that the session holds the converted text and not the opened asset.
  // The pointer is taken before the stop because the session entry is needed to find it.
  auto reader = std::dynamic_pointer_cast<clearableSubtitleReader>(subtitleTestAccess::firstCloser(*s, sub->Token));
  ASSERT_TRUE(reader);
  // Only the video is stopped. The subtitle's token must then answer 404, and a reader size of 0
  // shows that its text was wiped.
  s->StopPlayback(played->Token);
  EXPECT_NE(fetchToken(sub->Token).find(" 404 "), std::string::npos);
  EXPECT_EQ(reader->size(), 0);
  EXPECT_TRUE(base::Is(s->StartSubtitlePlayback(ctx, played->Token, video, german).error(),
                       playback::ErrSessionUnavailable));
}

TEST_F(SubtitleTracksTest, RefusalsAndTheTransientLimit) {
  const std::string video = protectFile("Movie.mkv", base::AsBytes(std::string(5000, 'v')));
  const std::string fast = protectSubtitle("fast.srt", kSRT, video, {.mode = "fast"});
  // The timestamps use a dot where SRT needs a comma, so the first cue is refused, and the error
  // must name both cue and cause.
  const std::string broken = protectSubtitle("bad.srt", "1\n00:00:01.000 --> 00:00:02.000\nA", video, {});
  std::string exact = "WEBVTT\n\n";
  // The 8 header bytes are padded to exactly 16777216, and over adds one more. Filler is enough
  // because stored WebVTT is checked for its header, not its cues.
  exact.resize(static_cast<std::size_t>(kSubtitleTransientLimit), 'x');
  const std::string atLimit = protectSubtitle("exact.vtt", exact, video, {.format = "vtt"});
  const std::string over = protectSubtitle("over.vtt", exact + "x", video, {.format = "vtt"});
  auto played = ServiceTestAccess::startPlayback(*s, ctx, video);
  ASSERT_TRUE(played.ok());

  EXPECT_TRUE(base::Is(s->StartSubtitlePlayback(ctx, played->Token, video, fast).error(), ErrSubtitleNotAssociated));
  EXPECT_EQ(s->StartSubtitlePlayback(ctx, played->Token, video, broken).error().Text(),
            "library: malformed SRT cue 1: invalid timestamp");
  auto fits = s->StartSubtitlePlayback(ctx, played->Token, video, atLimit);
  ASSERT_TRUE(fits.ok()) << fits.error().Text();
  EXPECT_TRUE(base::Is(s->StartSubtitlePlayback(ctx, played->Token, video, over).error(), ErrSubtitleTooLarge));
  // Failures leave nothing behind: the video and the one subtitle session.
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 4u);
  // The size is known only once the asset is open, so the refusal has to close it again.
  EXPECT_TRUE(leaseFree(over));

  // Remote access is not part of this build: every remote request is refused.
  EXPECT_TRUE(base::Is(s->RemoteSubtitleTracks(ctx, video, s->SecurityEpoch(), "FULL").error(), servermode::ErrRefused));
  EXPECT_TRUE(
      base::Is(s->OpenRemoteSubtitle(ctx, video, atLimit, s->SecurityEpoch(), "FULL").error(), servermode::ErrRefused));

  // The same video listed fine before; once the profile is locked, the caller must get that error
  // rather than an empty list.
  s->Lock();
  EXPECT_TRUE(base::Is(s->ListSubtitleTracks(ctx, video).error(), ErrProfileLocked));
}

}  // namespace
}  // namespace zelvane::library
