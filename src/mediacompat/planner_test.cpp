/*
 * Checks the compatibility planner by feeding it a source description and a target description and
 * comparing the resulting plan, its kind, reason, target profile and flags. Most tests start from
 * one source that fits one target, then change a few values so that a known rule decides the
 * outcome. The normalisers are tested first, because the planner's comparisons work on the short
 * tokens they produce. Later tests call MissingEvidence and Incompatibilities directly to fix the
 * order of their lists, and the last two pin the identity string and the JSON text. Descriptions
 * are built anew or copied for table rows, so rows do not affect each other.
 */
#include "mediacompat/planner.h"

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/gojson.h"
#include "mediacompat/internal.h"
#include "mediacompat/test_support.h"

namespace zelvane::mediacompat {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The desktop's embedded player as its caller describes it.
TargetCapabilities embedded() {
  TargetCapabilities t;
  // The class, provider and transport words are in mixed case on purpose of the checks in
  // PlanFields, which expect the plan to carry them as "windowsembedded", "webview2" and
  // "loopbackhttp".
  t.TargetClass = "WindowsEmbedded";
  t.Provider = "WebView2";
  t.Transport = "LoopbackHTTP";
  t.Evidence = "ASSUMED";
  t.AllowExternalFallback = true;
  CapabilitySet& c = t.Capabilities;
  c.Containers = {"mp4", "webm"};
  c.VideoCodecs = {"h264", "vp8", "vp9", "av1"};
  c.VideoProfiles = {"baseline", "main", "high"};
  c.AudioCodecs = {"aac", "mp3", "opus", "vorbis"};
  c.SubtitleCodecs = {"webvtt"};
  c.OutputContainer = "mp4";
  c.OutputVideoCodec = "h264";
  c.OutputVideoProfile = "main";
  c.OutputAudioCodec = "aac";
  // No level or bit rate limit is set here, so both stay 0 and the planner does not ask a source
  // for them. Tests that need those rules set OutputVideoLevel or MaximumVideoBitrate themselves.
  c.MaximumWidth = 3840;
  c.MaximumHeight = 2160;
  c.MaximumFrameRate = 60;
  c.VideoBitDepth = 8;
  c.AudioChannels = 2;
  return t;
}

// Returns a fresh value, so a test may change its copy freely. The plain "testing::" resolves to
// the namespace inside mediacompat, while GoogleTest's own is reached with a leading "::" in the
// using lines above.
SourceProfile fullyKnown() { return testing::FullyKnownSource(); }

TEST(Normalisers, Table) {
  using namespace internal;
  // The normalisers in this table share one signature, so a plain function pointer lets a single
  // loop drive them all.
  struct Case {
    std::string (*f)(std::string_view);
    const char* in;
    const char* out;
  } cases[] = {
      {normalToken, "SamsungModel_AllShare-1.0", "samsungmodelallshare10"},
      {normalToken, "Samsung AllShare", "samsung allshare"},  // inner spaces stay
      {normalToken, "\xc2\xa0Google_Cast\xe3\x80\x80", "googlecast"},  // Unicode white space trimmed
      {normalToken, "\xe2\x84\xaaODI", "kodi"},                          // simple lower-casing (Kelvin sign)
      {normalToken, " ._- ", ""},
      {normalContainer, "MOV", "mp4"},
      {normalContainer, "m2ts", "ts"},
      {normalContainer, "MPEG-TS", "ts"},
      {normalContainer, "matroska", "mkv"},
      {normalContainer, "ogg", "ogg"},
      {normalVideoCodec, "AVC1", "h264"},
      {normalVideoCodec, "x264", "h264"},
      {normalVideoCodec, "hvc1", "hevc"},
      {normalVideoCodec, "H.265", "hevc"},
      {normalVideoCodec, "vp09", "vp9"},
      {normalVideoCodec, "av01", "av1"},
      {normalVideoCodec, "none", ""},
      {normalVideoCodec, "mpeg4", "mpeg4"},
      {normalVideoProfile, "Constrained Baseline", "baseline"},
      {normalVideoProfile, "High 10", "high10"},
      {normalVideoProfile, " Main ", "main"},
      {normalVideoProfile, "High 4:4:4 Predictive", "high4:4:4predictive"},
      {normalAudioCodec, "mp4a", "aac"},
      {normalAudioCodec, "DCA", "dts"},
      {normalAudioCodec, "dts-hd", "dts"},
      {normalAudioCodec, "E-AC3-JOC", "eac3"},
      {normalAudioCodec, "ac3", "ac3"},
      {normalAudioCodec, "none", ""},
      {normalEvidence, " probed ", "PROBED"},
      {normalEvidence, "Proven", "PROVEN"},
      {normalEvidence, "REPORTED", "ASSUMED"},
      {normalEvidence, "", "ASSUMED"},
  };
  // The raw input is streamed into the failure message, because the expected value alone would not
  // tell which of several rows with the same result failed.
  for (const Case& c : cases) EXPECT_EQ(c.f(c.in), c.out) << c.in;

  // Split at runs of ",", "/" and " ", repeats dropped, sorted by bytes.
  EXPECT_THAT(normalList({"webm, MP4", "mov/m4v", "  ", "matroska,webm"}, normalContainer),
              ElementsAre("mkv", "mp4", "webm"));
  // The list is split before each piece is normalised. As a single value "Constrained Baseline"
  // becomes "baseline", but here the space yields two pieces, "constrained" and "baseline", which
  // then sort with "baseline" first.
  EXPECT_THAT(normalList({"Constrained Baseline"}, normalVideoProfile), ElementsAre("baseline", "constrained"));
}

// Pins the precedence between the two places a container can come from. A recognised MIME type
// wins, as "video/quicktime" gives "mp4" even beside "matroska". An unhelpful type such as
// "application/octet-stream" falls through to the container field, which may hold a
// comma-separated list of names.
TEST(Normalisers, SourceContainer) {
  struct Case {
    const char* mime;
    const char* container;
    const char* want;
  } cases[] = {
      {"Video/MP4; codecs=\"avc1\"", "", "mp4"},
      {" video/quicktime ", "matroska", "mp4"},
      {"audio/webm", "", "webm"},
      {"video/x-matroska", "", "mkv"},
      {"video/avi", "", "avi"},
      {"video/x-msvideo", "", "avi"},
      {"video/mp2t", "", "ts"},
      {"", "mov,mp4,m4a,3gp,3g2,mj2", "mp4"},
      {"application/octet-stream", "matroska,webm", "mkv"},
      {"", "mpegts", "ts"},
      {"", "flv,ogg", "flv"},  // none preferred: the sorted list's first
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // Just the two fields under test are filled in, so the result cannot come from anything else
    // in the profile.
    SourceProfile s;
    s.MIMEType = c.mime;
    s.Container = c.container;
    EXPECT_EQ(internal::sourceContainer(s), c.want) << c.mime << " / " << c.container;
  }
}

// One row of the decision table. The two functions edit a fresh copy of the fully known source and
// of the embedded target, so a row states just its difference from a pair that plays directly.
struct PlanCase {
  const char* name;
  std::function<void(SourceProfile&)> source;
  std::function<void(TargetCapabilities&)> target;
  const char* kind;
  // Null means the row checks the kind alone and leaves the reason text open.
  const char* reason;
};

TEST(Planner, Decisions) {
  // The generic parameter lets this one no-op convert to both function types, the source edit and
  // the target edit.
  auto none = [](auto&) {};
  // Two distinctions run through the rows. A value that is known but zero or empty counts as a
  // fact: a known level of 0 against an output level of 41 converts the video, while the same 0
  // with its Knowledge flag off asks for inspection. The size limits also turn with the picture:
  // 2160x3840 passes limits of 3840x2160, whereas 7680x4320 exceeds them either way round. With no
  // usable output format the plan falls back to an external player, as this target allows it.
  const PlanCase cases[] = {
      {"direct play", none, none, "DIRECT_PLAY", "source profile is compatible with the selected target and transport"},
      {"streams unknown, video only", [](SourceProfile& s) { s.AudioCodec.clear(); s.Knowledge.Streams = false; },
       none, "INSPECTION_REQUIRED",
       "bounded media inspection is required before compatibility can be decided: primary streams"},
      {"streams known, video only", [](SourceProfile& s) { s.AudioCodec.clear(); }, none, "DIRECT_PLAY", nullptr},
      {"no streams at all, fallback allowed", [](SourceProfile& s) { s.VideoCodec.clear(); s.AudioCodec = "none"; },
       none, "FALLBACK_EXTERNAL_PLAYER", "source stream metadata is insufficient for a safe compatibility decision"},
      {"no streams at all, no fallback", [](SourceProfile& s) { s.VideoCodec.clear(); s.AudioCodec.clear(); },
       [](TargetCapabilities& t) { t.AllowExternalFallback = false; }, "UNSUPPORTED",
       "source stream metadata is insufficient for a safe compatibility decision"},
      {"container only", [](SourceProfile& s) { s.MIMEType = "video/x-matroska"; }, none, "REMUX",
       "encoded streams are compatible but the container or subtitle set is not"},
      {"subrip against webvtt", [](SourceProfile& s) { s.SubtitleCodecs = {"subrip"}; }, none, "REMUX", nullptr},
      {"webvtt carried", [](SourceProfile& s) { s.SubtitleCodecs = {"WebVTT", ""}; }, none, "DIRECT_PLAY", nullptr},
      {"audio codec", [](SourceProfile& s) { s.AudioCodec = "ac3"; }, none, "TRANSCODE_AUDIO",
       "video is compatible and audio requires conversion"},
      {"audio channels", [](SourceProfile& s) { s.AudioChannels = 6; }, none, "TRANSCODE_AUDIO", nullptr},
      {"unknown audio allowed", [](SourceProfile& s) { s.AudioCodec = "unknown"; },
       [](TargetCapabilities& t) { t.Capabilities.AllowUnidentifiedAudioCodec = true; }, "DIRECT_PLAY", nullptr},
      {"video codec", [](SourceProfile& s) { s.VideoCodec = "hevc"; }, none, "TRANSCODE_VIDEO",
       "video requires conversion and compatible audio is preserved"},
      {"unknown video allowed", [](SourceProfile& s) { s.VideoCodec = "unknown"; },
       [](TargetCapabilities& t) { t.Capabilities.AllowUnidentifiedVideoCodec = true; }, "DIRECT_PLAY", nullptr},
      {"high 10 is not high", [](SourceProfile& s) { s.VideoProfile = "High 10"; }, none, "TRANSCODE_VIDEO", nullptr},
      {"profile known empty", [](SourceProfile& s) { s.VideoProfile.clear(); }, none, "TRANSCODE_VIDEO", nullptr},
      {"ten-bit", [](SourceProfile& s) { s.BitDepth = 10; }, none, "TRANSCODE_VIDEO", nullptr},
      {"frame rate", [](SourceProfile& s) { s.FrameRate = 120; }, none, "TRANSCODE_VIDEO", nullptr},
      {"too large", [](SourceProfile& s) { s.Width = 7680; s.Height = 4320; }, none, "TRANSCODE_VIDEO",
       "video exceeds the target resolution limit; compatible audio is preserved"},
      {"portrait within landscape limits", [](SourceProfile& s) { s.Width = 2160; s.Height = 3840; }, none,
       "DIRECT_PLAY", nullptr},
      {"level known zero", [](SourceProfile& s) { s.VideoLevel = 0; },
       [](TargetCapabilities& t) { t.Capabilities.OutputVideoLevel = 41; }, "TRANSCODE_VIDEO", nullptr},
      {"level unknown", [](SourceProfile& s) { s.VideoLevel = 0; s.Knowledge.VideoLevel = false; },
       [](TargetCapabilities& t) { t.Capabilities.OutputVideoLevel = 41; }, "INSPECTION_REQUIRED",
       "bounded media inspection is required before compatibility can be decided: video level"},
      {"direct-play level over output level", [](SourceProfile& s) { s.VideoLevel = 50; },
       [](TargetCapabilities& t) { t.Capabilities.OutputVideoLevel = 41; t.Capabilities.DirectPlayVideoLevel = 50; },
       "DIRECT_PLAY", nullptr},
      {"both streams", [](SourceProfile& s) { s.VideoCodec = "mpeg4"; s.AudioCodec = "dts"; }, none, "TRANSCODE_FULL",
       "both encoded media components require a target-compatible representation"},
      {"no output container", [](SourceProfile& s) { s.AudioCodec = "dts"; },
       [](TargetCapabilities& t) { t.Capabilities.OutputContainer.clear(); t.Capabilities.Containers.clear(); },
       "FALLBACK_EXTERNAL_PLAYER", "source metadata is insufficient for a safe internal compatibility plan"},
      {"no audio output", [](SourceProfile& s) { s.VideoCodec = "mpeg4"; s.AudioCodec = "dts"; },
       [](TargetCapabilities& t) { t.Capabilities.OutputAudioCodec.clear(); t.Capabilities.AudioCodecs.clear(); },
       "FALLBACK_EXTERNAL_PLAYER", "the selected target has no viable internal output profile"},
      {"no video output", [](SourceProfile& s) { s.VideoCodec = "mpeg4"; },
       [](TargetCapabilities& t) { t.Capabilities.OutputVideoCodec.clear(); t.Capabilities.VideoCodecs.clear(); },
       "FALLBACK_EXTERNAL_PLAYER", "the selected target has no viable internal output profile"},
  };
  for (const PlanCase& c : cases) {
    // Both sides are rebuilt for each row before the edits, so no change leaks into the next one.
    SourceProfile s = fullyKnown();
    TargetCapabilities t = embedded();
    c.source(s);
    c.target(t);
    Plan p = Planner().Plan(s, t);
    EXPECT_EQ(p.Kind, c.kind) << c.name << ": " << p.Reason;
    if (c.reason != nullptr) {
      EXPECT_EQ(p.Reason, c.reason) << c.name;
    }
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test. "TRANSCODE_AUDIO" gives 0 and passes, while "DIRECT_PLAY" gives npos.
    EXPECT_EQ(p.RequiresConversion(), p.Kind == "REMUX" || p.Kind.rfind("TRANSCODE_", 0) == 0) << c.name;
    // The kinds left are inspection, external fallback and unsupported. None of them produces
    // output, so the target profile must stay at its defaults, and a caller cannot mistake
    // leftover values for a usable output.
    if (!p.RequiresConversion() && p.Kind != "DIRECT_PLAY") {
      EXPECT_EQ(p.Target, TargetProfile{}) << c.name;
    }
  }
}

// Looks past the kind to the other plan fields: which limits end up in the target profile, which
// streams are marked as preserved, and when silent audio is requested.
TEST(Planner, PlanFields) {
  Planner planner;
  // Direct play describes the source itself; every stream is preserved.
  Plan direct = planner.Plan(fullyKnown(), embedded());
  // The values run container, video codec, profile, audio codec, width, height, frame rate, bit
  // depth, channels, level and bit rate. They are the source's 1920x1080 at 30 with profile
  // "high", not the target's limits of 3840x2160 at 60.
  EXPECT_EQ(direct.Target, (TargetProfile{"mp4", "h264", "high", "aac", 1920, 1080, 30, 8, 2, 40, 0}));
  EXPECT_TRUE(direct.PreserveVideo && direct.PreserveAudio && direct.PreserveSubtitles);
  EXPECT_EQ(direct.TargetClass, "windowsembedded");
  EXPECT_EQ(direct.Provider, "webview2");
  EXPECT_EQ(direct.Transport, "loopbackhttp");

  // Evidence is only recorded, reduced to the three words.
  TargetCapabilities reported = embedded();
  reported.Evidence = "REPORTED";
  // Finalised output is taken over from the target even when nothing is converted, as the direct
  // play plan below still reports it.
  reported.FinalisedOutput = true;
  Plan p = planner.Plan(fullyKnown(), reported);
  EXPECT_EQ(p.Evidence, "ASSUMED");
  EXPECT_EQ(p.Kind, "DIRECT_PLAY");
  EXPECT_TRUE(p.FinalisedOutput);

  // A subtitle stream the target lacks: remuxed without subtitles.
  SourceProfile subtitled = fullyKnown();
  subtitled.SubtitleCodecs = {"subrip"};
  p = planner.Plan(subtitled, embedded());
  EXPECT_TRUE(p.PreserveVideo && p.PreserveAudio);
  EXPECT_FALSE(p.PreserveSubtitles);
  // A remux describes its output with the target's settings, unlike direct play: profile "main"
  // and 3840x2160 at 60 instead of the source's "high" and 1920x1080 at 30. Level and bit rate are
  // 0 because this target sets neither.
  EXPECT_EQ(p.Target, (TargetProfile{"mp4", "h264", "main", "aac", 3840, 2160, 60, 8, 2, 0, 0}));

  // A portrait source converts into portrait limits.
  SourceProfile portrait = fullyKnown();
  portrait.Width = 1080;
  portrait.Height = 1920;
  // The size alone would pass, so an unaccepted codec is needed to force a conversion and make the
  // output limits visible.
  portrait.VideoCodec = "mpeg4";
  TargetCapabilities hd = embedded();
  // The limits are landscape. Compared as they stand, a height of 1920 would exceed 1080, so the
  // portrait source fits just when the two limits are swapped.
  hd.Capabilities.MaximumWidth = 1920;
  hd.Capabilities.MaximumHeight = 1080;
  p = planner.Plan(portrait, hd);
  EXPECT_EQ(p.Kind, "TRANSCODE_VIDEO");
  EXPECT_EQ(p.Reason, "video requires conversion and compatible audio is preserved");  // resolution passed
  EXPECT_EQ(p.Target.MaximumWidth, 1080u);
  EXPECT_EQ(p.Target.MaximumHeight, 1920u);
  EXPECT_TRUE(p.PreserveAudio);
  EXPECT_FALSE(p.PreserveVideo);
  EXPECT_EQ(p.Target.AudioCodec, "aac");

  // No output container: the alphabetically first accepted one.
  TargetCapabilities listed = embedded();
  // Listed out of order on purpose of the check: taking the first entry as written would give
  // "webm", so the expected "mp4" shows that the list is sorted first.
  listed.Capabilities.Containers = {"webm", "mp4"};
  listed.Capabilities.OutputContainer.clear();
  SourceProfile mkv = fullyKnown();
  // The target does not accept mkv, so the plan must be a remux and has to name an output
  // container.
  mkv.MIMEType = "video/x-matroska";
  EXPECT_EQ(planner.Plan(mkv, listed).Target.Container, "mp4");

  // A silent video for a target that needs audio.
  TargetCapabilities needsAudio = embedded();
  needsAudio.AudioRequired = true;
  SourceProfile silent = fullyKnown();
  // The Knowledge flags are left as they were, so the missing audio counts as a fact about the
  // source and leads to generated silence, not to an inspection.
  silent.AudioCodec.clear();
  p = planner.Plan(silent, needsAudio);
  EXPECT_EQ(p.Kind, "TRANSCODE_AUDIO");
  EXPECT_TRUE(p.GenerateSilentAudio);
  EXPECT_TRUE(p.PreserveVideo);
  EXPECT_EQ(p.Target.VideoCodec, "h264");
  EXPECT_EQ(p.Target.VideoProfile, "high");  // the kept stream's own profile
  EXPECT_EQ(p.Target.AudioCodec, "aac");

  // A silent source whose video converts too.
  silent.VideoCodec = "mpeg4";
  // The same silent source now fails on video as well, so the kind moves from audio conversion to
  // full conversion.
  p = planner.Plan(silent, needsAudio);
  EXPECT_EQ(p.Kind, "TRANSCODE_FULL");
  EXPECT_TRUE(p.GenerateSilentAudio);
  // Preserved audio and generated silence are both set here. The two flags do not exclude each
  // other, so code that reads the plan must check GenerateSilentAudio and not infer it from
  // PreserveAudio.
  EXPECT_TRUE(p.PreserveAudio);
  EXPECT_FALSE(p.PreserveVideo);

  // An audio-only source converts its audio; its target names no video.
  SourceProfile audioOnly = fullyKnown();
  audioOnly.VideoCodec.clear();
  audioOnly.AudioCodec = "flac";
  p = planner.Plan(audioOnly, embedded());
  EXPECT_EQ(p.Kind, "TRANSCODE_AUDIO");
  EXPECT_EQ(p.Target.VideoCodec, "");
  EXPECT_EQ(p.Target.AudioCodec, "aac");
}

// When the frame rate is the sole reason to convert the video, the output's bit rate limit is the
// source's own rate, here 4,000,000, and not the target's 9,000,000. A second reason brings the
// target's limit back.
TEST(Planner, FrameRateOnlyKeepsTheSourceBitrate) {
  TargetCapabilities t = embedded();
  t.Capabilities.MaximumFrameRate = 30;
  t.Capabilities.MaximumVideoBitrate = 9'000'000;
  SourceProfile s = fullyKnown();
  // 60 against a limit of 30 forces the conversion in each row, while 4,000,000 stays under the
  // 9,000,000 limit until a row changes it.
  s.FrameRate = 60;
  s.VideoBitrate = 4'000'000;
  struct Case {
    const char* name;
    std::function<void(SourceProfile&)> change;
    std::uint32_t want;
  } cases[] = {
      {"only the frame rate", [](SourceProfile&) {}, 4'000'000},
      {"also too large", [](SourceProfile& x) { x.Width = 7680; x.Height = 4320; }, 9'000'000},
      {"also over the bit rate", [](SourceProfile& x) { x.VideoBitrate = 12'000'000; }, 9'000'000},
  };
  for (const Case& c : cases) {
    // Each row edits its own copy. Sharing one would carry the 7680x4320 size of the second row
    // into the third and hide what the higher bit rate does.
    SourceProfile x = s;
    c.change(x);
    Plan p = Planner().Plan(x, t);
    EXPECT_EQ(p.Kind, "TRANSCODE_VIDEO") << c.name;
    EXPECT_EQ(p.Target.MaximumVideoBitrate, c.want) << c.name;
  }
}

// Fixes which facts MissingEvidence names and in what order. The order matters to callers because
// the inspection reason in the decision table ends with these names.
TEST(Planner, MissingEvidenceInOrder) {
  TargetCapabilities t = embedded();
  // Without these two limits the level and the bit rate would not appear in the lists below, since
  // they are asked for just when the target restricts them.
  t.Capabilities.OutputVideoLevel = 41;
  t.Capabilities.MaximumVideoBitrate = 9'000'000;
  SourceProfile s;
  // The alias normalises to the accepted "h264", so the video facts are wanted. With no audio
  // codec yet, neither audio channels nor subtitles are listed.
  s.VideoCodec = "avc1";
  EXPECT_THAT(MissingEvidence(s, t), ElementsAre("container", "primary streams", "video dimensions", "video profile",
                                                 "video level", "video bitrate", "frame rate", "bit depth"));
  s.MIMEType = "video/mp4";
  s.AudioCodec = "aac";
  // The height is still 0, and one side alone is not enough, so "video dimensions" stays in the
  // list. Container and primary streams drop out, as the MIME type and both codecs are now given.
  s.Width = 1920;
  EXPECT_THAT(MissingEvidence(s, t), ElementsAre("video dimensions", "video profile", "video level", "video bitrate",
                                                 "frame rate", "bit depth", "audio channels", "subtitles"));
  // Facts of a stream the target does not accept are not asked for.
  s.VideoCodec = "hevc";
  s.AudioCodec = "dts";
  // The dimensions and the subtitles are as unknown as before, yet nothing is reported, because
  // neither codec is accepted and both streams need conversion whatever those facts are.
  EXPECT_THAT(MissingEvidence(s, t), IsEmpty());
  // Nor subtitles when there is no audio.
  s = fullyKnown();
  s.AudioCodec.clear();
  s.Knowledge.Subtitles = false;
  EXPECT_THAT(MissingEvidence(s, t), IsEmpty());
  // Restoring the accepted audio codec is the one change, and it brings the subtitle question
  // back.
  s.AudioCodec = "aac";
  EXPECT_THAT(MissingEvidence(s, t), ElementsAre("subtitles"));
}

// Makes each check fail at once to fix the full order of the list. Unlike MissingEvidence, a
// rejected codec does not silence the later checks on the same stream: profile, level, bit rate,
// frame rate and bit depth are still reported.
TEST(Planner, IncompatibilitiesInOrder) {
  TargetCapabilities t = embedded();
  t.Capabilities.VideoCodecs = {"vp9"};
  t.Capabilities.MaximumWidth = 1920;
  t.Capabilities.MaximumHeight = 1080;
  t.Capabilities.MaximumFrameRate = 30;
  t.Capabilities.OutputVideoLevel = 41;
  t.Capabilities.MaximumVideoBitrate = 9'000'000;
  SourceProfile s = fullyKnown();
  s.MIMEType = "video/x-msvideo";
  s.VideoProfile = "High 10";
  // 4096x2160 is over 1920x1080 in both directions. The values that follow exceed their limits
  // too: level 51 over 41, 20,000,000 over 9,000,000, 60 over 30, 10 bits over 8 and 6 channels
  // over 2.
  s.Width = 4096;
  s.Height = 2160;
  s.VideoLevel = 51;
  s.VideoBitrate = 20'000'000;
  s.FrameRate = 60;
  s.BitDepth = 10;
  s.AudioCodec = "dts";
  s.AudioChannels = 6;
  s.SubtitleCodecs = {"subrip"};
  EXPECT_THAT(Incompatibilities(s, t),
              ElementsAre("container", "video_codec", "video_resolution", "video_profile", "video_level",
                          "video_bitrate", "frame_rate", "video_bit_depth", "audio_codec", "audio_channels",
                          "subtitles"));
  // Absent values never fail here; a missing audio track only when required.
  SourceProfile sparse;
  sparse.MIMEType = "video/mp4";
  sparse.VideoCodec = "h264";
  t = embedded();
  t.Capabilities.OutputVideoLevel = 41;
  // Any stated bit rate above 1 would fail this limit, so an empty result shows that an absent
  // value is skipped here. Reporting such gaps is left to MissingEvidence.
  t.Capabilities.MaximumVideoBitrate = 1;
  EXPECT_THAT(Incompatibilities(sparse, t), IsEmpty());
  t.AudioRequired = true;
  EXPECT_THAT(Incompatibilities(sparse, t), ElementsAre("audio_required"));
}

// The identity joins the output-defining fields with bars, so that plans asking for the same
// output compare equal. It has to stay stable: a changed field order or spelling gives the same
// plan a different identity.
TEST(Planner, Identity) {
  Plan p;
  p.Kind = "TRANSCODE_FULL";
  p.TargetClass = "SamsungModel_AllShare-1.0";
  p.Provider = "UPnP";
  p.Transport = "LAN_HTTP";
  // Raw spellings are stored here on purpose of the comparison below: Identity normalises them
  // itself, turning "MOV" into "mp4", "AVC1" into "h264" and "mp4a" into "aac".
  p.Target = TargetProfile{"MOV", "AVC1", "Constrained Baseline", "mp4a", 1920, 1080, 29.97, 8, 2, 41, 9'000'000};
  p.FinalisedOutput = true;
  p.Reason = "one";
  p.Evidence = "PROBED";
  EXPECT_EQ(p.Identity(),
            "TRANSCODE_FULL|samsungmodelallshare10|upnp|lanhttp|mp4|h264|baseline|aac|1920|1080|29.97|8|2|41|9000000|"
            "false|true");
  Plan q = p;
  // Reason, evidence and the three preserve flags are not part of the identity, so changing them
  // all must leave the string as it was.
  q.Reason = "two";
  q.Evidence = "ASSUMED";
  q.PreserveAudio = q.PreserveVideo = q.PreserveSubtitles = true;
  EXPECT_EQ(q.Identity(), p.Identity());
  // Silent audio is part of the identity, being the first of the two booleans at its end. The
  // second is finalised output.
  q.GenerateSilentAudio = true;
  EXPECT_NE(q.Identity(), p.Identity());

  // Frame rates in their shortest fixed form, never with an exponent.
  struct Case {
    double rate;
    const char* text;
  } rates[] = {{60, "60"}, {29.97, "29.97"}, {23.976023976023978, "23.976023976023978"}, {0, "0"},
               {1e21, "1000000000000000000000"}, {0.0000001, "0.0000001"}};
  // Identity goes through the same text.
  for (const Case& c : rates) EXPECT_EQ(base::FormatFloatFixed(c.rate), c.text) << c.rate;
  Plan empty;
  // Empty fields keep their place: eight empty strings, seven zeros and two booleans. Dropping
  // them would shift later fields and let different plans share one string.
  EXPECT_EQ(empty.Identity(), "||||||||0|0|0|0|0|0|0|false|false");
}

TEST(Planner, JSON) {
  Plan p = Planner().Plan(fullyKnown(), embedded());
  // A whole rate must be written as 60 and not 60.0, which the expected text below checks.
  p.Target.MaximumFrameRate = 60;
  // The ordered JSON type keeps members in the order they were inserted. The default type would
  // sort them by name and break the exact comparison.
  auto text = base::EncodeGoJSON(nlohmann::ordered_json(p));
  // Stops the test here on failure, since the text is dereferenced on the next line.
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text,
            R"({"kind":"DIRECT_PLAY","target":{"container":"mp4","videoCodec":"h264","videoProfile":"high",)"
            R"("audioCodec":"aac","maximumWidth":1920,"maximumHeight":1080,"maximumFrameRate":60,"videoBitDepth":8,)"
            R"("audioChannels":2,"maximumVideoLevel":40},"targetClass":"windowsembedded","provider":"webview2",)"
            R"("transport":"loopbackhttp","evidence":"ASSUMED",)"
            R"("reason":"source profile is compatible with the selected target and transport",)"
            R"("preserveVideo":true,"preserveAudio":true,"preserveSubtitles":true})");
  // Mostly empty, to show what is left out. Zero or empty target members vanish, except the
  // container, which stays as an empty string, and the preserve flags are written even when false.
  // The silent audio and finalised flags appear here because they are true; the direct play text
  // above lacks them.
  Plan q;
  q.Kind = "TRANSCODE_AUDIO";
  q.Target.MaximumFrameRate = 29.97;
  q.Target.MaximumVideoBitrate = 9'000'000;
  q.GenerateSilentAudio = true;
  q.FinalisedOutput = true;
  text = base::EncodeGoJSON(nlohmann::ordered_json(q));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"kind":"TRANSCODE_AUDIO","target":{"container":"","maximumFrameRate":29.97,)"
            R"("maximumVideoBitrate":9000000},"targetClass":"","provider":"","transport":"","evidence":"",)"
            R"("reason":"","preserveVideo":false,"preserveAudio":false,"preserveSubtitles":false,)"
            R"("generateSilentAudio":true,"finalisedOutput":true})");
}

}  // namespace
}  // namespace zelvane::mediacompat
