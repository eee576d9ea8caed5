#include "catalogue/settings.h"
#include "catalogue/thumbnails.h"
#include "library/playback_test_support.h"

namespace zelvane::library {
namespace {

namespace fs = std::filesystem;

class PlaybackRouteTest : public PlaybackFixture {
protected:
  void SetUp() override {
    PlaybackFixture::SetUp();
    ffmpeg = findProgram("ffmpeg");
    // No player to be found, whatever this machine has installed.
    playbackTestAccess::setProvider(*s, std::make_shared<provider::VLC>(provider::searchSources{}));
  }
  // A one-second H.264/AAC MP4 made by FFmpeg; empty when it cannot be.
  base::Bytes mp4() {
    const std::string out = dir.file("clip.mp4");
    if (ffmpeg.empty() ||
        runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=1", "-t", "1", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                           "-profile:v", "main", "-c:a", "aac", "-ac", "2", "-movflags", "+faststart", out}) != 0) {
      return {};
    }
    return readAll(out);
  }
  catalogue::CompatibilityPrivate verdict(const std::string& id) {
    auto got = cat().GetCompatibilityVerdict(ctx, id);
    EXPECT_TRUE(got.ok());
    return got.ok() ? got->Private : catalogue::CompatibilityPrivate{};
  }
  std::string ffmpeg;
};

TEST_F(PlaybackRouteTest, AnH264AACFileIsInspectedAndPlayedDirectly) {
  const base::Bytes clip = mp4();
  if (clip.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not installed";
  const std::string plain = plainFile("clip.mp4", clip);
  const std::string secure = protectFile("secure.mp4", clip);
  for (const std::string& id : {plain, secure}) {
    auto got = s->StartPreferredPlayback(ctx, id, false);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->CompatibilityPlan, "DIRECT_PLAY");
    EXPECT_EQ(got->Route, "embedded");
    EXPECT_EQ(got->VideoCodec, "h264");
    EXPECT_EQ(got->AudioCodec, "aac");
    EXPECT_EQ(got->Width, 64u);
    EXPECT_EQ(got->SourceProfile.InspectionBasis, "managed-ffprobe-playback-url");
    EXPECT_EQ(got->TargetProfile.Container, "mp4");
    EXPECT_EQ(responseBody(fetch(*got)), std::string(clip.begin(), clip.end()));
    EXPECT_EQ(verdict(id).Route, "embedded");
    EXPECT_EQ(verdict(id).Reason, "NoKnownIncompatibility");
    s->StopPlayback(got->Token);
  }
  EXPECT_EQ(countEvents("DirectPlaySelected", "MediaCompatibility"), 2u);
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
}

// A WebM of VP9 and Opus, as FFmpeg writes one, is what the window's engine
// plays: its first Play goes to the window, not to the external player.
TEST_F(PlaybackRouteTest, AVP9OpusWebMPlaysInTheWindowAtTheFirstPlay) {
  const std::string out = dir.file("clip.webm");
  if (ffmpeg.empty() ||
      runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=3", "-c:v", "libvpx-vp9", "-b:v", "300k", "-deadline",
                         "realtime", "-c:a", "libopus", "-ac", "2", out}) != 0) {
    GTEST_SKIP() << "ffmpeg with libvpx and libopus is not installed";
  }
  const base::Bytes clip = readAll(out);
  const std::string plain = plainFile("clip.webm", clip);
  const std::string secure = protectFile("secure.webm", clip);
  for (const std::string& id : {plain, secure}) {
    auto got = s->StartPreferredPlayback(ctx, id, false);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Route, "embedded") << got->CompatibilityPlan;
    EXPECT_EQ(got->CompatibilityPlan, "DIRECT_PLAY");
    EXPECT_EQ(got->VideoCodec, "vp9");
    EXPECT_EQ(got->AudioCodec, "opus");
    EXPECT_EQ(verdict(id).Route, "embedded");
    s->StopPlayback(got->Token);
  }
}

// Cover art is no video: an MP3 with a cover is planned and stored as the
// audio it is, while an MP4 with a cover beside its real video still plays
// that video directly.
TEST_F(PlaybackRouteTest, CoverArtLeavesAudioAudioAndVideoVideo) {
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string cover = dir.file("cover.png");
  ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=32x32", "-frames:v", "1", cover}), 0);
  const std::string song = dir.file("song.mp3");
  ASSERT_EQ(runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-i", cover, "-map", "0", "-map",
                               "1", "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic",
                               "-id3v2_version", "3", song}),
            0);
  const std::string clip = dir.file("covered.mp4");
  if (runFFmpeg(ffmpeg, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=1", "-i", cover, "-t", "1", "-map", "0", "-map", "1", "-map", "2",
                         "-c:v:0", "libx264", "-profile:v:0", "main", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2",
                         "-c:v:1", "png", "-disposition:v:1", "attached_pic", clip}) != 0) {
    GTEST_SKIP() << "ffmpeg with libx264 is not installed";
  }

  // As the import stores it: the audio kind, and no video codec.
  const std::string songAsset = protectFile("song.mp3", readAll(song));
  auto stored = cat().GetAsset(ctx, songAsset);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Private.Facts.MediaType, "audio");
  EXPECT_EQ(stored->Private.Facts.VideoCodec, "");
  EXPECT_EQ(stored->Private.Facts.AudioCodec, "mp3");
  const std::string clipAsset = protectFile("covered.mp4", readAll(clip));
  stored = cat().GetAsset(ctx, clipAsset);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Private.Facts.MediaType, "video");
  EXPECT_EQ(stored->Private.Facts.VideoCodec, "h264");

  // The route: from the stored facts, and from the inspection of an item
  // the catalogue knows nothing of.
  for (const std::string& id : {songAsset, plainFile("plain-song.mp3", readAll(song))}) {
    auto got = s->StartPreferredPlayback(ctx, id, false);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // A stream of the audio alone: nothing of the cover is converted.
    EXPECT_EQ(got->Route, "embedded_transcode");
    EXPECT_EQ(got->VideoCodec, "");
    EXPECT_EQ(got->TargetProfile.VideoCodec, "") << got->CompatibilityPlan;
    EXPECT_NE(got->TargetProfile.AudioCodec, "");
    EXPECT_NE(got->CompatibilityPlan, "TRANSCODE_VIDEO");
    EXPECT_NE(got->CompatibilityPlan, "TRANSCODE_FULL");
    s->StopPlayback(got->Token);
  }
  for (const std::string& id : {clipAsset, plainFile("plain-covered.mp4", readAll(clip))}) {
    auto got = s->StartPreferredPlayback(ctx, id, false);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->CompatibilityPlan, "DIRECT_PLAY");
    EXPECT_EQ(got->Route, "embedded");
    EXPECT_EQ(got->VideoCodec, "h264");
    EXPECT_EQ(got->Width, 64u);
    s->StopPlayback(got->Token);
  }
}

// A play of a file inspected before, and unchanged since, takes the facts
// that inspection found instead of probing it again; a file changed on disk,
// or a lock, makes the next play probe afresh. Each probe reads the item
// through the loopback server, so its requests count the probes.
TEST_F(PlaybackRouteTest, AnInspectionServesLaterPlaysOfTheSameFile) {
  const base::Bytes clip = mp4();
  if (clip.empty()) GTEST_SKIP() << "ffmpeg with libx264 is not installed";
  const std::string plain = plainFile("clip.mp4", clip);
  const std::string secure = protectFile("secure.mp4", clip);
  auto probes = [&] { return countEvents("RequestReceived", "Range"); };
  // Plays the item directly and says whether it was probed meanwhile.
  auto probed = [&](const std::string& id) {
    const std::size_t before = probes();
    auto got = s->StartPreferredPlayback(ctx, id, false);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    if (!got.ok()) return false;
    EXPECT_EQ(got->CompatibilityPlan, "DIRECT_PLAY");
    EXPECT_EQ(got->Width, 64u);
    EXPECT_EQ(got->SourceProfile.InspectionBasis, "managed-ffprobe-playback-url");
    EXPECT_EQ(got->SourceProfile.VideoProfile, "Main");
    s->StopPlayback(got->Token);
    return probes() > before;
  };
  for (const std::string& id : {plain, secure}) {
    EXPECT_TRUE(probed(id));
    EXPECT_FALSE(probed(id));
  }
  // The same bytes written again are another file as far as the facts go.
  writeAll(rootFile("clip.mp4"), clip);
  EXPECT_TRUE(probed(plain));
  EXPECT_FALSE(probed(plain));
  EXPECT_FALSE(probed(secure));

  s->Lock();
  ASSERT_TRUE(s->Unlock(kTestPassword).ok());
  EXPECT_TRUE(probed(plain));
  EXPECT_TRUE(probed(secure));
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
}

TEST_F(PlaybackRouteTest, VerdictsSendItemsToTheExternalRoute) {
  // The catalogue's Dolby Vision codec, any case, without a scan.
  const std::string dolby = plainFile("dolby.mp4", randomBytes(4000, 1), "DVH1");
  auto external = s->RequiresSecurePlaybackProvider(ctx, dolby);
  ASSERT_TRUE(external.ok());
  EXPECT_TRUE(*external);
  EXPECT_EQ(verdict(dolby).Route, "secure_external");
  EXPECT_EQ(verdict(dolby).Reason, "DolbyVisionConfiguration");
  EXPECT_FALSE(verdict(dolby).LearnedWatchdogFailure);
  EXPECT_EQ(verdict(dolby).ProbeFingerprint, compatibilityProbeFingerprint("dvh1", true));
  // No player here: the external route's own error, and no embedded
  // session left behind.
  EXPECT_TRUE(base::Is(s->StartPreferredPlayback(ctx, dolby, false).error(), ErrNoSecureProvider));
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);

  // A learned failure binds to the web view's version.
  const std::string plain = plainFile("plain.mp4", randomBytes(4000, 2), "h264");
  external = s->RequiresSecurePlaybackProvider(ctx, plain);
  ASSERT_TRUE(external.ok());
  EXPECT_FALSE(*external);
  ASSERT_TRUE(s->RecordEmbeddedPlaybackFailure(ctx, plain).ok());
  EXPECT_TRUE(verdict(plain).LearnedWatchdogFailure);
  EXPECT_EQ(verdict(plain).EnvironmentFingerprint, "webview2=unavailable;quarn26a-v5-finalised-wmv=1");
  external = s->RequiresSecurePlaybackProvider(ctx, plain);
  ASSERT_TRUE(external.ok());
  EXPECT_TRUE(*external);
  EXPECT_TRUE(base::Is(s->StartPreferredPlayback(ctx, plain, false).error(), ErrNoSecureProvider));
  EXPECT_EQ(countEvents("InspectionStarted", "MediaCompatibility"), 2u);

  // Another version: a fresh check, which overwrites the learned verdict.
  playbackTestAccess::setWebViewVersion(*s, "2.44.3");
  external = s->RequiresSecurePlaybackProvider(ctx, plain);
  ASSERT_TRUE(external.ok());
  EXPECT_FALSE(*external);
  EXPECT_FALSE(verdict(plain).LearnedWatchdogFailure);
  EXPECT_EQ(verdict(plain).EnvironmentFingerprint, "webview2=2.44.3;quarn26a-v5-finalised-wmv=1");

  // Neither an asset nor an entry: nothing is stored.
  const std::string unknown = catalogue::NewID();
  EXPECT_EQ(s->RecordEmbeddedPlaybackFailure(ctx, unknown).error(), catalogue::ErrNotFound);
  EXPECT_FALSE(cat().GetCompatibilityVerdict(ctx, unknown).ok());
}

TEST_F(PlaybackRouteTest, AFailedInspectionStopsTheSessionAndTakesTheExternalRoute) {
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  // FFmpeg alone in a folder: no FFprobe beside it.
  const std::string tools = dir.file("tools");
  fs::create_directories(tools);
  fs::copy_file(ffmpeg, tools + "/ffmpeg");
  auto extractor = std::make_shared<thumbnail::Extractor>();
  ASSERT_EQ(extractor->DetectConfigured(ctx, tools + "/ffmpeg").State, "available");
  playbackTestAccess::setExtractor(*s, extractor);

  const std::string plain = plainFile("plain.bin", randomBytes(4000, 3));
  EXPECT_TRUE(base::Is(s->StartPreferredPlayback(ctx, plain, false).error(), ErrNoSecureProvider));
  EXPECT_EQ(playbackTestAccess::tableEntries(*s), 0u);
  auto all = events("MediaCompatibility");
  bool failed = false;
  for (const auto& e : all) {
    if (e.Name == "InspectionFailed") {
      failed = true;
      EXPECT_EQ(*e.Fields.at("inspectionBasis").text(), "managed-ffprobe-playback-url");
    }
    if (e.Name == "FallbackSelected") {
      EXPECT_EQ(*e.Fields.at("reason").text(),
                "bounded inspection failed; the existing secure external player remains available");
    }
  }
  EXPECT_TRUE(failed);
}

TEST_F(PlaybackRouteTest, TheAutomaticFallbackSettingNeedsTheFullScope) {
  ASSERT_TRUE(s->SetAutomaticExternalPlaybackFallback(ctx, true).ok());
  auto settings = cat().GetQUARN7Settings(ctx);
  ASSERT_TRUE(settings.ok());
  EXPECT_TRUE(settings->AutomaticExternalPlaybackFallback);
  familyScope();
  EXPECT_EQ(s->SetAutomaticExternalPlaybackFallback(ctx, false).error(), ErrFullScopeRequired);
  fullScope();
  s->Lock();
  EXPECT_EQ(s->SetAutomaticExternalPlaybackFallback(ctx, false).error(), ErrProfileLocked);
}

}  // namespace
}  // namespace zelvane::library
