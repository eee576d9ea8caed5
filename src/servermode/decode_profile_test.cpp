// The decode rules as tables: the container test, the decoder choice, the
// direct-play sentences, the H.264 level and geometry rules with the worked
// example, and the headset conversion target.
#include "servermode/decode_profile.h"

#include <gtest/gtest.h>

#include "servermode/identifiers.h"

namespace zelvane::servermode {
namespace {

// Most cases start from this hardware AVC decoder and change single fields. A limit left at zero
// sets no bound: with h264(1920, 0) the SizeEvidence test proves a height of 1088 instead of
// refusing it.
VideoDecodeCapability h264(std::uint32_t w = 0, std::uint32_t h = 0) {
  VideoDecodeCapability d;
  d.Codec = "h264";
  d.MIMEType = "video/avc";
  d.HardwareAccelerated = true;
  d.MaxWidth = w;
  d.MaxHeight = h;
  return d;
}

// Takes the decoder by value, so the caller's own copy keeps its empty list. The sizes sit behind
// a shared pointer to const, and copies of the result share one list that none of them can change.
VideoDecodeCapability withSizes(VideoDecodeCapability d, std::vector<VideoSizeSupport> sizes) {
  d.SupportedSizes = std::make_shared<const std::vector<VideoSizeSupport>>(std::move(sizes));
  return d;
}

AudioDecodeCapability audio(std::string codec, std::uint8_t channels = 0) {
  AudioDecodeCapability a;
  // The codec is moved first and the MIME type is then built from the field, since the parameter
  // can no longer be relied on after the move.
  a.Codec = std::move(codec);
  a.MIMEType = "audio/" + a.Codec;
  a.MaxChannels = channels;
  return a;
}

// Builds an item with nothing against it, so that a case has to spell out just the property it
// breaks. Available and DirectPlay both start true because applyDecodeCapabilities leaves an item
// alone when either is false. The container is a comma-separated list of names, of which one match
// is enough.
RemoteMedia video(std::uint32_t w, std::uint32_t h, std::string codec = "h264", std::string audioCodec = "aac") {
  RemoteMedia m;
  m.ID = std::string(32, 'a');
  m.MIMEType = "video/mp4";
  m.MediaType = "video";
  m.Container = "mov,mp4,m4a,3gp,3g2,mj2";
  m.VideoCodec = std::move(codec);
  m.AudioCodec = std::move(audioCodec);
  m.Width = w;
  m.Height = h;
  m.Available = true;
  m.DirectPlay = true;
  return m;
}

DecodeCapabilities report(std::vector<VideoDecodeCapability> v, std::vector<AudioDecodeCapability> a = {audio("aac")},
                          std::vector<std::string> containers = {"mp4"}) {
  // The struct takes containers first, then video, then audio, while the parameters put video
  // first because nearly every case sets it and leaves the other two at their defaults.
  return {std::move(containers), std::move(v), std::move(a)};
}

// An empty container leaves the decision to the MIME type, so video/webm passes for a headset that
// reports mkv. Where a container is given, its names decide: m4v fails against mp4 although the
// MIME type is video/mp4. Reported names are compared without regard to case or outer spaces, as
// "MP4 " shows.
TEST(DecodeProfile, SupportsContainer) {
  struct Case {
    std::string container, mime;
    std::vector<std::string> reported;
    bool want;
  } cases[] = {
      {"mov,mp4,m4a,3gp,3g2,mj2", "video/mp4", {"mp4"}, true},
      {"", "video/webm", {"mkv"}, true},
      {"m4v", "video/mp4", {"mp4"}, false},
      {"", "video/x-matroska", {"mkv", "matroska"}, false},
      {"matroska,webm", "video/x-matroska", {"webm"}, true},
      {"m4a", "audio/mp4", {"mov"}, false},
      {"m4a", "audio/mp4", {"MP4 "}, true},
      {"", "image/jpeg", {"jpeg"}, false},
      {"", "audio/flac", {"flac"}, true},
      {"mpegts", "video/mp2t", {"mp4", "mkv"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supportsContainer(c.container, c.mime, c.reported), c.want) << c.container << " " << c.mime;
  }
}

TEST(DecodeProfile, FindVideoDecoderTakesTheLargestHardwareDecoder) {
  std::vector<VideoDecodeCapability> two = {h264(1920, 1088), h264(4096, 2176)};
  // The result is compared by address: findVideoDecoder points into the caller's vector, so the
  // vector must stay alive and unchanged while the pointer is used.
  EXPECT_EQ(findVideoDecoder("h264", two), &two[1]);
  // Both have the same area, 1920 times 1080, so this pins the tie rule: the earlier entry wins.
  std::vector<VideoDecodeCapability> equal = {h264(1920, 1080), h264(1080, 1920)};
  EXPECT_EQ(findVideoDecoder("h264", equal), &equal[0]);
  // The software decoder is far larger but must lose to the 640x480 hardware one. That one is also
  // renamed to AVC1, which shows that aliases and upper case are normalised before codecs are
  // compared.
  std::vector<VideoDecodeCapability> soft = {h264(4096, 4096), h264(640, 480)};
  soft[0].HardwareAccelerated = false;
  soft[1].Codec = "AVC1";
  EXPECT_EQ(findVideoDecoder("h264", soft), &soft[1]);
  EXPECT_EQ(findVideoDecoder("hevc", soft), nullptr);
}

TEST(DecodeProfile, DisplayCodecAndFormats) {
  const std::pair<const char*, const char*> names[] = {
      {"h264", "H.264"}, {"hevc", "HEVC"}, {"av1", "AV1"}, {"vp9", "VP9"}, {"ac3", "Dolby Digital"},
      {"eac3", "Dolby Digital Plus"}, {"eac3_joc", "Dolby Digital Plus"}, {"dts_hd", "DTS"},
      {"truehd", "Dolby TrueHD"}, {"aac", "AAC"}, {"vp8", "VP8"}, {"opus", "OPUS"}};
  for (auto [codec, shown] : names) EXPECT_EQ(displayCodec(codec), shown) << codec;
  EXPECT_EQ(normalCodec("HEV1"), "hevc");
  // Rates are written with four significant digits, as printf's %.4g does: 23.976 becomes 23.98,
  // 119.88 becomes 119.9, and 12000 needs an exponent. Trailing zeros go, so 60 stays "60".
  const std::pair<double, const char*> rates[] = {{59.94, "59.94"}, {23.976, "23.98"}, {60, "60"},   {119.88, "119.9"},
                                                  {12000, "1.2e+04"}, {0.0001, "0.0001"}, {29.97, "29.97"}};
  for (auto [rate, text] : rates) EXPECT_EQ(formatFrameRate(rate), text) << rate;
  EXPECT_EQ(formatDimensions(1920, 1080), "1920x1080");
  // The input runs from large to small and the output from small to large. A rate of zero means
  // none was reported, so 3840x2160 comes out without the @ part.
  EXPECT_EQ(formatSupportedSizes({{3840, 2160, 0}, {1920, 1080, 60}, {1280, 720, 29.97}}),
            (std::vector<std::string>{"1280x720@29.97", "1920x1080@60", "3840x2160"}));
}

TEST(DecodeProfile, UnsupportedReasonSentences) {
  // Sets the rate together with the flag that marks it as known; video() on its own gives an item
  // without a stated rate.
  auto rate = [](RemoteMedia m, double fps) {
    m.SourceProfile.FrameRate = fps;
    m.SourceProfile.Knowledge.FrameRate = true;
    return m;
  };
  auto aligned = h264(1920, 1080);
  // A width of 1000 is not a multiple of 64 (15 times 64 is 960), so the alignment row fails on
  // width even though 1000x720 lies within both limits.
  aligned.WidthAlignment = 64;
  auto minimum = h264(1920, 1080);
  minimum.MinWidth = 320;
  minimum.MinHeight = 240;
  // The general limits would allow 1920x1080, but the listed entry for exactly that size stops at
  // 30 frames, so a 59.94 video has to be refused with the rate sentence.
  const auto sized = withSizes(h264(3840, 2160), {{1920, 1080, 30}});
  // The audio codec is left empty on purpose. The container matches the report, so judgement gets
  // past it and reaches the sentence about the unknown audio codec.
  RemoteMedia song;
  song.MIMEType = "audio/flac";
  song.Container = "flac";
  song.Available = song.DirectPlay = true;
  // The rows also fix the order of the checks, because some items fail more than one. The
  // container row's 1920x1080 video lies beyond the proven edge of 1080 but gets the container
  // sentence; 3840x2160 breaks both limits and is called wider, not taller. In the unproven row
  // the smaller limit, 1088, is the edge, and a width of 1900 exceeds it although it is under the
  // 1920 limit.
  struct Case {
    const char* name;
    DecodeCapabilities report;
    RemoteMedia item;
    std::string want;
  } cases[] = {
      {"playable", report({h264(1920, 1080)}), video(1024, 576), ""},
      {"container", report({h264(1920, 1080)}, {audio("aac")}, {"mkv"}), video(1920, 1080),
       "This container is not supported for direct play on this headset."},
      {"no codec", report({h264(1920, 1080)}), video(1920, 1080, ""),
       "The video codec could not be identified, so direct play is disabled."},
      {"no decoder", report({h264(1920, 1080)}), video(1920, 1080, "hvc1"),
       "The HEVC video codec is not hardware-decoded by this headset."},
      {"wider", report({h264(1920, 1080)}), video(3840, 2160),
       "This video is 3840x2160, wider than this headset's 1920-pixel decoder width limit."},
      {"taller", report({h264(4096, 1080)}), video(1920, 1200),
       "This video is 1920x1200, taller than this headset's 1080-pixel decoder height limit."},
      {"narrower", report({minimum}), video(160, 120),
       "This video is 160x120, narrower than this headset's decoder minimum."},
      {"alignment", report({aligned}), video(1000, 720),
       "This video is 1000x720, which this headset's decoder does not accept."},
      {"unproven beyond the edge", report({h264(1920, 1088)}), video(1900, 1000),
       "This headset has not confirmed it can decode this video at 1900x1000, so the host will convert it."},
      {"unknown size", report({h264(1920, 1080)}), video(1920, 0),
       "This video's dimensions are unknown, so direct play is disabled."},
      {"frame rate", report({sized}), rate(video(1920, 1080), 59.94),
       "This headset decodes 1920x1080 up to 30 frames per second, and this video is 59.94."},
      {"audio track", report({h264(1920, 1080)}, {audio("aac")}), video(1024, 576, "h264", "ac3"),
       "The Dolby Digital audio track is not supported by this headset."},
      {"silent video passes", report({h264(1920, 1080)}), video(1024, 576, "h264", ""), ""},
      {"audio without codec", report({}, {audio("flac")}, {"flac"}), song,
       "The audio codec could not be identified, so direct play is disabled."},
  };
  for (const auto& c : cases) EXPECT_EQ(unsupportedReason(c.report, c.item), c.want) << c.name;
}

TEST(DecodeProfile, ApplyLeavesWhatItMustNotJudge) {
  const auto r = report({h264(1920, 1080)});
  RemoteMedia wide = video(3840, 2160);
  // The verdict comes back in a copy. The lines below reuse wide and count on its DirectPlay still
  // being true.
  auto judged = applyDecodeCapabilities(&r, wide);
  EXPECT_FALSE(judged.DirectPlay);
  EXPECT_NE(judged.Unsupported.find("3840x2160"), std::string::npos);
  // With no report there is nothing to judge by, so even a video beyond the limits keeps direct
  // play.
  EXPECT_TRUE(applyDecodeCapabilities(nullptr, wide).DirectPlay);
  wide.Available = false;
  EXPECT_TRUE(applyDecodeCapabilities(&r, wide).DirectPlay);
  wide.Available = true;
  wide.DirectPlay = false;
  // An item that was already refused keeps its earlier sentence; a new verdict must not overwrite
  // the first reason.
  wide.Unsupported = "kept";
  EXPECT_EQ(applyDecodeCapabilities(&r, wide).Unsupported, "kept");

  // Conversion candidates: a headset's video only.
  RemoteMedia off = video(3840, 2160);
  // An item that plays directly is no candidate, as the end of InspectionRebuildsTheItem shows, so
  // direct play is switched off before the client types are compared.
  off.DirectPlay = false;
  EXPECT_TRUE(questConversionCandidate("headset", off).ConversionCandidate);
  EXPECT_FALSE(questConversionCandidate("tv", off).ConversionCandidate);
  EXPECT_FALSE(questConversionCandidate("browser", off).ConversionCandidate);
  off.MIMEType = "audio/mpeg";
  EXPECT_FALSE(questConversionCandidate("headset", off).ConversionCandidate);
}

TEST(DecodeGeometry, ProfilesAndLevels) {
  auto d = h264();
  d.Profiles = {65536, 8};
  EXPECT_EQ(decoderVideoProfiles(d), (std::vector<std::string>{"baseline", "high"}));
  // The numbers are the headset's own constants, and the largest level after mapping wins: 512
  // maps to 31, meaning level 3.1. An empty list gives 0, for no known level.
  d.Levels = {2, 512};
  EXPECT_EQ(decoderMaximumVideoLevel(d), 31);
  d.Levels = {};
  EXPECT_EQ(decoderMaximumVideoLevel(d), 0);
  // The copy still carries the H.264 profile numbers. For another codec they must map to nothing,
  // since the tables hold for H.264 alone.
  auto hevc = d;
  hevc.Codec = "hevc";
  hevc.Levels = {4096};
  EXPECT_TRUE(decoderVideoProfiles(hevc).empty());
  EXPECT_EQ(decoderMaximumVideoLevel(hevc), 0);

  // Macroblocks per second decide the level. 1920x1080 is 120 by 68 blocks, 8160 a frame, so 60
  // frames make 489600 a second and need 42. A maximum of 41 caps that answer, a maximum of 0 sets
  // no cap, and an unknown width falls back to the maximum given.
  struct Case {
    std::uint32_t w, h;
    std::uint16_t max;
    double fps;
    std::uint16_t want;
  } levels[] = {{1920, 1080, 0, 0, 40},  {1920, 1080, 0, 60, 42},  {1920, 1080, 41, 60, 41}, {7680, 4320, 0, 30, 52},
                {0, 1080, 41, 30, 41},   {640, 360, 0, 30, 30},    {1280, 720, 0, 60, 32},   {3840, 2160, 0, 30, 51}};
  for (const auto& c : levels) EXPECT_EQ(levelForOutput(c.w, c.h, c.max, c.fps), c.want) << c.w << "x" << c.h;
}

TEST(DecodeGeometry, SizeEvidence) {
  const auto sized = withSizes(h264(3840, 2160), {{3840, 2160, 0}, {1920, 1080, 30}});
  auto onlyWidth = h264(1920, 0);
  // The edge is the smaller of the limits that were reported. Here it is 1088, so a width of 1920
  // is not proven, while onlyWidth has an edge of 1920 that covers 1920x1088.
  auto bothLimits = h264(1920, 1088);
  // An entry for the exact size is final: 1920x1080 at 60 is refused by its ceiling of 30 although
  // the 3840x2160 entry would cover it. 1280x720 has no entry of its own, so the larger one proves
  // it. In the last row both sides are under 4096, but 250 by 250 blocks make 62500 macroblocks,
  // too many for a frame.
  struct Case {
    const char* name;
    VideoDecodeCapability d;
    std::uint32_t w, h;
    double fps;
    SizeVerdict want;
  } cases[] = {
      {"exact size at its ceiling", sized, 1920, 1080, 30, SizeVerdict::Proven},
      {"exact size above its ceiling, though covered", sized, 1920, 1080, 60, SizeVerdict::Refused},
      {"covered by a larger entry", sized, 1280, 720, 60, SizeVerdict::Proven},
      {"no entry covers", withSizes(h264(), {{1280, 720, 0}}), 1920, 1080, 0, SizeVerdict::Unproven},
      {"edge from the width alone", onlyWidth, 1920, 1088, 0, SizeVerdict::Proven},
      {"beyond the edge", bothLimits, 1920, 1080, 0, SizeVerdict::Unproven},
      {"beyond the height limit", h264(1920, 1080), 1920, 1088, 0, SizeVerdict::Refused},
      {"zero height", h264(), 1920, 0, 0, SizeVerdict::Unproven},
      {"over the frame-size limit", h264(4096, 4096), 4000, 4000, 0, SizeVerdict::Unproven},
  };
  for (const auto& c : cases) EXPECT_EQ(decoderSizeEvidence(c.w, c.h, c.fps, c.d), c.want) << c.name;
}

TEST(DecodeGeometry, FittingAndLimits) {
  // A picture that already fits is never enlarged to fill the box.
  EXPECT_EQ(fittedOutputSize(1280, 720, 1920, 1080), (PictureSize{1280, 720}));
  // Odd sides are rounded down to even ones, although the picture fits as it is.
  EXPECT_EQ(fittedOutputSize(1081, 721, 1920, 1080), (PictureSize{1080, 720}));
  // The width shrinks from 3840 to 1080, which puts the height at 607.5; rounding down to an even
  // number gives 606. The next line is the same case turned upright.
  EXPECT_EQ(fittedOutputSize(3840, 2160, 1080, 1080), (PictureSize{1080, 606}));
  EXPECT_EQ(fittedOutputSize(1080, 1920, 1080, 1080), (PictureSize{606, 1080}));
  // With a zero in the picture or in the box there is nothing to scale by, so the size comes back
  // untouched, odd sides included.
  EXPECT_EQ(fittedOutputSize(0, 721, 1920, 1080), (PictureSize{0, 721}));
  EXPECT_EQ(fittedOutputSize(1081, 721, 0, 1080), (PictureSize{1081, 721}));
  EXPECT_EQ(limitLongestEdge(2160, 3840, 1920), (PictureSize{1080, 1920}));
  // A limit of zero means no limit, yet the sides are still made even. A side of 1 goes up to 2,
  // because rounding down would leave nothing.
  EXPECT_EQ(limitLongestEdge(1281, 1, 0), (PictureSize{1280, 2}));
  EXPECT_EQ(limitMacroblocks(1921, 1081, 0), (PictureSize{1920, 1080}));
  // 3840x2160 is 240 by 135 blocks, 32400 in all, so it has to shrink to get under 8192. The check
  // rounds partial blocks up, since a started block counts in full.
  const PictureSize shrunk = limitMacroblocks(3840, 2160, 8192);
  EXPECT_LE(((shrunk.Width + 15) / 16) * ((shrunk.Height + 15) / 16), 8192u);
  EXPECT_LT(shrunk.Width, 3840u);
  // Stops once a side is 16 or less, even above the limit.
  EXPECT_EQ(limitMacroblocks(16, 100000, 10), (PictureSize{16, 100000}));
}

TEST(DecodeGeometry, ConversionBoxWorkedExample) {
  auto d = h264(1920, 1080);
  d.Levels = {4096};  // 4.1
  // With only the two limits to go by, the edge is 1080, and fitting 3840x2160 into a 1080 square
  // gives 1080x606. The rate stays 0 because no entry states one.
  EXPECT_EQ(provenConversionBox(3840, 2160, d), (ConversionBox{1080, 606, 0}));
  // A listed size is stronger evidence than the edge, so the full 1920x1080 comes back, and with
  // it the entry's rate of 60.
  EXPECT_EQ(provenConversionBox(3840, 2160, withSizes(d, {{1920, 1080, 60}})), (ConversionBox{1920, 1080, 60}));
  // An edge below 64 proves nothing.
  EXPECT_EQ(provenConversionBox(3840, 2160, h264(48, 48)), ConversionBox{});
  // Alignment nothing even satisfies: 24 rounds, then none.
  auto odd = h264(1920, 1080);
  odd.WidthAlignment = 255;
  odd.HeightAlignment = 253;
  EXPECT_EQ(provenConversionBox(3840, 2160, odd), ConversionBox{});
}

TEST(HeadsetTarget, BuiltFromTheReport) {
  auto d = h264(1920, 1080);
  d.Levels = {4096};
  d.Profiles = {1, 2, 8};
  // The HEVC decoder is larger, but the output is H.264, so the box checked below must come from
  // the H.264 decoder's limits and not from 4096.
  auto hevc = h264(4096, 4096);
  hevc.Codec = "hevc";
  const DecodeCapabilities r = report({d, hevc}, {audio("aac", 6), audio("opus")});
  auto t = questCompatibilityTargetForMedia(r, "session-token", video(3840, 2160));
  // Stops the test here when there is no target; the lines below dereference it.
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->TargetClass, "Quest");
  EXPECT_EQ(t->Provider, "Headset");
  EXPECT_EQ(t->Transport, "AuthenticatedTLS");
  EXPECT_EQ(t->RequestingSession, "session-token");
  EXPECT_EQ(t->Evidence, "REPORTED");
  const auto& c = t->Capabilities;
  EXPECT_EQ(c.Containers, std::vector<std::string>{"mp4"});
  EXPECT_EQ(c.VideoCodecs, (std::vector<std::string>{"h264", "hevc"}));
  EXPECT_EQ(c.VideoProfiles, (std::vector<std::string>{"baseline", "main", "high"}));
  EXPECT_EQ(c.AudioCodecs, (std::vector<std::string>{"aac", "opus"}));
  EXPECT_EQ(c.OutputContainer, "mp4");
  EXPECT_EQ(c.OutputVideoCodec, "h264");
  EXPECT_EQ(c.OutputVideoProfile, "main");
  EXPECT_EQ(c.OutputAudioCodec, "aac");
  EXPECT_EQ(c.MaximumWidth, 1080u);
  EXPECT_EQ(c.MaximumHeight, 606u);
  // No size entry proved a rate, so the box carries 0 and the target falls back to 30.
  EXPECT_EQ(c.MaximumFrameRate, 30);
  EXPECT_EQ(c.VideoBitDepth, 8);
  // The report says six channels, but the conversion is held to stereo.
  EXPECT_EQ(c.AudioChannels, 2);
  EXPECT_EQ(c.OutputVideoLevel, 31);  // 1080x606 at 30: 2584 macroblocks
  // This is the decoder's own highest level, for judging files played as they are, and is separate
  // from the level chosen for the converted output above.
  EXPECT_EQ(c.DirectPlayVideoLevel, 41);
  EXPECT_EQ(c.MaximumVideoBitrate, 12000000u);
  EXPECT_FALSE(t->AudioRequired || t->FinalisedOutput || t->AllowExternalFallback);
}

TEST(HeadsetTarget, Variations) {
  auto target = [](VideoDecodeCapability d, std::vector<AudioDecodeCapability> a,
                   std::vector<std::string> containers = {"mp4"}) {
    return questCompatibilityTargetForMedia(report({std::move(d)}, std::move(a), std::move(containers)), "s",
                                            video(1920, 1080));
  };
  // The conversion writes H.264 and AAC in MP4, so a headset lacking one of the three gets no
  // target. The lines below take away the video codec and then the container; m4v is accepted in
  // place of mp4.
  EXPECT_FALSE(target(h264(1920, 1080), {audio("opus")}));
  auto hevc = h264(1920, 1080);
  hevc.Codec = "hevc";
  EXPECT_FALSE(target(hevc, {audio("aac")}));
  EXPECT_FALSE(target(h264(1920, 1080), {audio("aac")}, {"mkv", "webm"}));
  EXPECT_TRUE(target(h264(1920, 1080), {audio("aac")}, {"m4v"}));
  // An invalid report (a software decoder) gives none.
  auto soft = h264(1920, 1080);
  soft.HardwareAccelerated = false;
  EXPECT_FALSE(target(soft, {audio("aac")}));

  // A reported bitrate can only lower the ceiling of 12000000. Zero means not reported and leaves
  // the ceiling as it is.
  const std::pair<std::uint64_t, std::uint32_t> bitrates[] = {
      {8000000, 8000000}, {0, 12000000}, {12000000, 12000000}, {40000000, 12000000}};
  for (auto [reported, want] : bitrates) {
    auto d = h264(1920, 1080);
    d.MaxBitrate = reported;
    EXPECT_EQ(target(d, {audio("aac")})->Capabilities.MaximumVideoBitrate, want) << reported;
  }
  // Channels follow the same pattern: mono stays mono, more than two are cut to two, and an
  // unreported zero counts as two.
  const std::pair<std::uint8_t, std::uint8_t> channels[] = {{1, 1}, {0, 2}, {2, 2}, {6, 2}};
  for (auto [reported, want] : channels) {
    EXPECT_EQ(target(h264(1920, 1080), {audio("aac", reported)})->Capabilities.AudioChannels, want) << int(reported);
  }
  auto unmapped = h264(1920, 1080);
  // Neither number maps to a profile name. The target then lists all three profiles instead of
  // none, and the output stays at main.
  unmapped.Profiles = {4, 16};
  auto t = target(unmapped, {audio("aac")});
  EXPECT_EQ(t->Capabilities.VideoProfiles, (std::vector<std::string>{"baseline", "main", "high"}));
  EXPECT_EQ(t->Capabilities.OutputVideoProfile, "main");
  auto baseline = h264(1920, 1080);
  // Main is the usual output, so a decoder that reports baseline alone must pull it down to
  // baseline.
  baseline.Profiles = {65536};
  EXPECT_EQ(target(baseline, {audio("aac")})->Capabilities.OutputVideoProfile, "baseline");
}

TEST(HeadsetTarget, InspectionRebuildsTheItem) {
  const auto r = report({h264(1920, 1080)});
  RemoteMedia listed = video(1920, 1080, "h264");
  // The listing starts with an old verdict, so the test can tell that the inspection judges the
  // item afresh and does not keep the stale sentence.
  listed.DirectPlay = false;
  listed.Unsupported = "old";
  mediacompat::SourceProfile p;
  p.Container = "";
  p.MIMEType = "video/mp4";
  p.VideoCodec = "";
  // The inspected size lies within the edge of 1080, while the listed 1920x1080 does not. Direct
  // play in the second half therefore also proves that the inspected size was taken.
  p.Width = 1024;
  p.Height = 576;
  auto rebuilt = questMediaFromInspection(&r, "headset", listed, p);
  EXPECT_EQ(rebuilt.Container, listed.Container);  // an empty container is not taken
  EXPECT_EQ(rebuilt.VideoCodec, "");               // an empty codec is
  EXPECT_EQ(rebuilt.Width, 1024u);
  EXPECT_FALSE(rebuilt.DirectPlay);
  EXPECT_EQ(rebuilt.Unsupported, "The video codec could not be identified, so direct play is disabled.");
  EXPECT_TRUE(rebuilt.ConversionCandidate);
  p.VideoCodec = "avc1";
  rebuilt = questMediaFromInspection(&r, "headset", listed, p);
  EXPECT_TRUE(rebuilt.DirectPlay);
  EXPECT_EQ(rebuilt.Unsupported, "");
  EXPECT_FALSE(rebuilt.ConversionCandidate);
}

TEST(DecodeProfile, DiagnosticFields) {
  auto d = withSizes(h264(1920, 1080), {{1920, 1080, 60}});
  d.Profiles = {8};
  d.Levels = {4096};
  // Reported under an alias in capitals; the diagnostic must show the normalised name, h264.
  d.Codec = "AVC";
  DecodeCapabilities r = report({d}, {audio("aac", 2)}, {"MP4", "mkv"});
  const std::string device = "00112233445566778899aabbccddeeff";
  auto f = decodeProfileDiagnosticFields("Headset", device, r);
  using diagnostics::Value;
  EXPECT_EQ(f["clientType"], Value("Headset"));
  // The device appears only through its correlation value, which lets entries be matched without
  // writing the id.
  EXPECT_EQ(f["deviceCorrelation"], Value(diagnosticCorrelation(device)));
  EXPECT_EQ(f["reported"], Value(true));
  // Container names are lower-cased and sorted, so equal reports give equal diagnostics whatever
  // order the headset sent them in.
  EXPECT_EQ(f["containers"], Value(std::vector<std::string>{"mkv", "mp4"}));
  const auto& v = *f["videoDecoders"].list()->at(0).map();
  EXPECT_EQ(v.at("codec"), Value("h264"));
  EXPECT_EQ(v.at("mappedMaximumLevel"), Value(std::uint16_t(41)));
  EXPECT_EQ(v.at("mappedProfiles"), Value(std::vector<std::string>{"high"}));
  EXPECT_EQ(v.at("supportedSizes"), Value(std::vector<std::string>{"1920x1080@60"}));
  EXPECT_EQ(f["jointSizeEvidence"], Value(true));
  // Nothing of the device id itself.
  std::string text;
  // Searching the whole serialised text also covers nested values, which a check of single fields
  // would miss.
  ASSERT_TRUE(diagnostics::AppendJSON(text, f).ok());
  EXPECT_EQ(text.find(device), std::string::npos);
  // Without a report the fields say so, and the lists are left out altogether so that they can't
  // be read as empty reports.
  auto none = decodeProfileDiagnosticFields("tv", device, std::nullopt);
  EXPECT_EQ(none["reported"], diagnostics::Value(false));
  EXPECT_EQ(none.count("containers"), 0u);
}

}  // namespace
}  // namespace zelvane::servermode
