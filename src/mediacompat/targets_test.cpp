/*
 * Checks the ready-made target records in two ways. The first tests compare whole records with
 * expected ones written out in full, so an unplanned change to any field shows up. The last test
 * runs the records through the planner with slightly altered sources, to show how their
 * differences in level, frame rate, audio and subtitle support lead to different decisions.
 */
#include "mediacompat/targets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mediacompat/test_support.h"

namespace zelvane::mediacompat {
namespace {

using ::testing::ElementsAre;

// The fully known source as H.264 Main at 6 Mbit/s, with no pixel format
// or channel layout given.
SourceProfile hdSource() {
  SourceProfile s = testing::FullyKnownSource();
  s.VideoProfile = "Main";
  s.VideoBitrate = 6'000'000;
  s.PixelFormat.clear();
  s.AudioLayout.clear();
  return s;
}

// Writes the expected LAN records out by hand instead of deriving them from the code under test,
// so that a change to the shared base is noticed for both receivers.
TEST(Targets, RecordsAsDefined) {
  TargetCapabilities samsung;
  samsung.TargetClass = "SamsungTV";
  samsung.Provider = "UPnP";
  samsung.Transport = "LANHTTP";
  samsung.RequestingSession = "tok";
  samsung.Evidence = "reported";
  // Filled by position, so the order must follow the struct: five accepted lists, four output
  // names, width, height, frame rate, bit depth, channels, output level, direct play level, bit
  // rate and two flags. The 0 between 41 and 9,000,000 is the direct play level; swapping
  // neighbouring numbers would still compile.
  samsung.Capabilities = CapabilitySet{{"mp4", "mkv", "ts"},
                                       {"h264", "hevc"},
                                       {"baseline", "main", "high"},
                                       {"aac", "mp3", "ac3", "eac3"},
                                       {},
                                       "mp4",
                                       "h264",
                                       "high",
                                       "aac",
                                       1920,
                                       1080,
                                       30,
                                       8,
                                       2,
                                       41,
                                       0,
                                       9'000'000,
                                       false,
                                       false};
  samsung.AudioRequired = true;
  samsung.FinalisedOutput = true;
  // The lower-case "reported" must come back unchanged, since the record stores the evidence as
  // given.
  EXPECT_EQ(SamsungTarget("tok", "reported"), samsung);
  EXPECT_EQ(SamsungTargetForClass("LG webOS", "tok", "reported"), samsung);
  // Naming the maker is not enough. Other classes receive the plain record, and the text passed in
  // is discarded in favour of "SamsungTV".
  EXPECT_EQ(SamsungTargetForClass("Samsung TV 2019", "tok", "reported").TargetClass, "SamsungTV");

  TargetCapabilities allShare = samsung;
  // The outer spaces, dots, underscore and hyphen vanish in the comparison, which sees
  // "samsungmodelallshare10", yet the record must keep the text with its spaces.
  allShare.TargetClass = " Samsung.Model_AllShare-1.0 ";
  allShare.Capabilities.DirectPlayVideoLevel = 50;
  allShare.FinalisedOutput = false;
  EXPECT_EQ(SamsungTargetForClass(" Samsung.Model_AllShare-1.0 ", "tok", "reported"), allShare);

  TargetCapabilities cast;
  cast.TargetClass = "GoogleCast";
  cast.Provider = "GoogleCast";
  cast.Transport = "LANHTTP";
  cast.RequestingSession = "s";
  cast.Evidence = "PROBED";
  // Same field order as above. The three zeros mean no output level, no direct play level and no
  // bit rate limit.
  cast.Capabilities = CapabilitySet{{"mp4", "webm"},
                                    {"h264", "vp8", "vp9"},
                                    {"baseline", "main", "high"},
                                    {"aac", "mp3", "opus", "vorbis"},
                                    {},
                                    "mp4",
                                    "h264",
                                    "main",
                                    "aac",
                                    1920,
                                    1080,
                                    60,
                                    8,
                                    2,
                                    0,
                                    0,
                                    0,
                                    false,
                                    false};
  EXPECT_EQ(GoogleCastTarget("s", "PROBED"), cast);
}

TEST(Targets, EmbeddedWindowsTargetRecord) {
  TargetCapabilities window;
  window.TargetClass = "WindowsEmbedded";
  window.Provider = "WebView2";
  window.Transport = "LoopbackHTTP";
  window.RequestingSession = "tok";
  window.Evidence = "ASSUMED";
  // Differs from the cast record in accepting av1 and webvtt and in its larger size limit of
  // 3840x2160.
  window.Capabilities = CapabilitySet{{"mp4", "webm"},
                                      {"h264", "vp8", "vp9", "av1"},
                                      {"baseline", "main", "high"},
                                      {"aac", "mp3", "opus", "vorbis"},
                                      {"webvtt"},
                                      "mp4",
                                      "h264",
                                      "main",
                                      "aac",
                                      3840,
                                      2160,
                                      60,
                                      8,
                                      2,
                                      0,
                                      0,
                                      0,
                                      false,
                                      false};
  window.AllowExternalFallback = true;
  EXPECT_EQ(EmbeddedWindowsTarget("tok"), window);
  EXPECT_EQ(EmbeddedWindowsTarget("").RequestingSession, "");
}

// Runs one source against three targets side by side. The two Samsung variants differ in the
// direct play level, so the row for level 5.0 is where their kinds part.
TEST(Targets, Plans) {
  Planner planner;
  const TargetCapabilities samsung = SamsungTarget("", "PROBED");
  const TargetCapabilities allShare = SamsungTargetForClass("Samsung.Model_AllShare-1.0", "", "PROBED");
  const TargetCapabilities cast = GoogleCastTarget("", "PROBED");

  struct Case {
    const char* name;
    // A plain function pointer is enough, because none of the lambdas captures anything.
    void (*change)(SourceProfile&);
    const char* samsung;
    const char* allShare;
    const char* cast;
  } cases[] = {
      {"compatible everywhere", [](SourceProfile&) {}, "DIRECT_PLAY", "DIRECT_PLAY", "DIRECT_PLAY"},
      {"any subtitle stream", [](SourceProfile& s) { s.SubtitleCodecs = {"mov_text"}; }, "REMUX", "REMUX", "REMUX"},
      {"level 5.1", [](SourceProfile& s) { s.VideoLevel = 51; }, "TRANSCODE_VIDEO", "TRANSCODE_VIDEO", "DIRECT_PLAY"},
      {"level 5.0", [](SourceProfile& s) { s.VideoLevel = 50; }, "TRANSCODE_VIDEO", "DIRECT_PLAY", "DIRECT_PLAY"},
      {"60 frames per second", [](SourceProfile& s) { s.FrameRate = 60; }, "TRANSCODE_VIDEO", "TRANSCODE_VIDEO",
       "DIRECT_PLAY"},
      {"no audio", [](SourceProfile& s) { s.AudioCodec.clear(); }, "TRANSCODE_AUDIO", "TRANSCODE_AUDIO", "DIRECT_PLAY"},
      {"level and bit rate unknown",
       [](SourceProfile& s) {
         // Clearing the numbers is not enough. With the flags still on, a level of 0 would count
         // as known and lead to conversion instead of inspection.
         s.VideoLevel = 0;
         s.VideoBitrate = 0;
         s.Knowledge.VideoLevel = s.Knowledge.VideoBitrate = false;
       },
       "INSPECTION_REQUIRED", "INSPECTION_REQUIRED", "DIRECT_PLAY"},
  };
  for (const Case& c : cases) {
    // A new source for each row keeps one row's change out of the next.
    SourceProfile s = hdSource();
    c.change(s);
    EXPECT_EQ(planner.Plan(s, samsung).Kind, c.samsung) << c.name;
    EXPECT_EQ(planner.Plan(s, allShare).Kind, c.allShare) << c.name;
    EXPECT_EQ(planner.Plan(s, cast).Kind, c.cast) << c.name;
  }

  SourceProfile s = hdSource();
  s.SubtitleCodecs = {"subrip"};
  // The cast record accepts no subtitle format, so the remux has to drop the stream.
  EXPECT_FALSE(planner.Plan(s, cast).PreserveSubtitles);

  // Converted output still asks for level 4.1 on the AllShare variant.
  s = hdSource();
  // 51 is above even the raised direct play limit of 50, which forces the conversion whose output
  // level is checked next.
  s.VideoLevel = 51;
  Plan p = planner.Plan(s, allShare);
  EXPECT_EQ(p.Target.MaximumVideoLevel, 41);
  EXPECT_EQ(p.TargetClass, "samsungmodelallshare10");
  EXPECT_FALSE(p.FinalisedOutput);
  // The same source on the plain record still asks for finalised output, so the difference comes
  // from the target and not from the kind of plan.
  EXPECT_TRUE(planner.Plan(s, samsung).FinalisedOutput);

  s = hdSource();
  s.AudioCodec.clear();
  // Audio is the sole thing missing, so the video is kept as it is and a silent track is added to
  // meet the target's demand for audio.
  p = planner.Plan(s, samsung);
  EXPECT_TRUE(p.GenerateSilentAudio);
  EXPECT_TRUE(p.PreserveVideo);

  s = hdSource();
  s.VideoLevel = 0;
  s.VideoBitrate = 0;
  s.Knowledge.VideoLevel = s.Knowledge.VideoBitrate = false;
  // Exactly these two facts are missing, as the rest of the source is known and the Samsung record
  // sets a limit for both.
  EXPECT_THAT(MissingEvidence(s, samsung), ElementsAre("video level", "video bitrate"));
}

}  // namespace
}  // namespace zelvane::mediacompat
