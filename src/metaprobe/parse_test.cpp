/*
 * Checks how ffprobe's JSON becomes a ProbeResult and how two results are combined. Most tests
 * write a document as a string literal, pass it through parseText to internal::parse and compare
 * the fields with literal values; one calls the number helpers directly, and the merge test fills
 * its structs by hand. Two outcomes are kept apart: an unusable optional fact leaves its known
 * flag unset, while a malformed document fails the whole parse. The tests share no state and may
 * run in any order.
 */
#include <string>

#include <gtest/gtest.h>

#include "metaprobe/ffprobe.h"
#include "metaprobe/internal.h"

namespace zelvane::metaprobe {
namespace {

using internal::parse;

// ProbeResult owns its strings, so a result stays usable after a temporary passed as s is gone.
base::Result<ProbeResult> parseText(const std::string& s) { return parse(base::AsBytes(s)); }

TEST(Parse, ReadsTheFirstStreamOfEachKind) {
  // The later mjpeg and ac3 streams would change the size and the channel count if the last stream
  // won instead of the first. The padded values show that surrounding spaces are trimmed.
  const std::string doc = R"({
    "streams": [
      {"codec_type": "audio", "codec_name": "aac", "channels": 6, "channel_layout": " 5.1(side) "},
      {"codec_type": "subtitle", "codec_name": " subrip "},
      {"codec_type": "video", "codec_name": "hevc", "profile": " Main 10 ", "level": 153,
       "width": 3840, "height": 2160, "avg_frame_rate": "0/0", "r_frame_rate": "30000/1001",
       "pix_fmt": " YUV420P10LE ", "bits_per_raw_sample": "", "tags": {"title": "x"}},
      {"codec_type": "video", "codec_name": "mjpeg", "width": 1, "height": 1},
      {"codec_type": "audio", "codec_name": "ac3", "channels": 2},
      {"codec_type": "subtitle", "codec_name": ""},
      {"codec_type": "subtitle", "codec_name": "ass"},
      {"codec_type": "Video", "codec_name": "ignored"},
      {"codec_type": "data", "codec_name": "bin_data"}
    ],
    "format": {"format_name": "matroska,webm", "duration": "12.3456", "bit_rate": "4500000"}
  })";
  auto r = parseText(doc);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Container, "matroska,webm");
  EXPECT_TRUE(r->StreamsKnown);
  EXPECT_TRUE(r->SubtitlesKnown);
  // 12.3456 seconds are 12345.6 ms, which rounds to 12346; cutting off the fraction would give
  // 12345.
  EXPECT_EQ(r->DurationMS, 12346u);
  EXPECT_EQ(r->AudioCodec, "aac");
  EXPECT_EQ(r->AudioChannels, 6);
  EXPECT_TRUE(r->AudioChannelsKnown);
  EXPECT_EQ(r->AudioLayout, "5.1(side)");
  EXPECT_EQ(r->VideoCodec, "hevc");
  EXPECT_EQ(r->Width, 3840u);
  EXPECT_EQ(r->Height, 2160u);
  EXPECT_EQ(r->VideoProfile, "Main 10");
  EXPECT_EQ(r->VideoLevel, 153);
  EXPECT_TRUE(r->VideoLevelKnown);
  // The video stream has no bit_rate of its own, so the rate of the whole file stands in.
  EXPECT_EQ(r->VideoBitrate, 4500000u);  // from the format
  // The average rate "0/0" is unusable, so the parser falls back to r_frame_rate.
  EXPECT_TRUE(r->FrameRateKnown);
  EXPECT_DOUBLE_EQ(r->FrameRate, 30000.0 / 1001.0);
  EXPECT_EQ(r->PixelFormat, "yuv420p10le");
  // With bits_per_raw_sample empty, the depth comes from the pixel format: yuv420p10le gives 10.
  EXPECT_EQ(r->BitDepth, 10);
  EXPECT_TRUE(r->BitDepthKnown);
  // Subtitles are collected from all streams in document order, unlike audio and video; the one
  // with an empty codec name is dropped.
  EXPECT_EQ(r->SubtitleCodecs, (std::vector<std::string>{"subrip", "ass"}));
  EXPECT_EQ(r->MIMEType, "");
}

// A stream marked as an attached picture is cover art, not the medium's
// video; a mark of another shape is no mark and spoils nothing.
TEST(Parse, AttachedPicturesAreNotVideo) {
  // This piece leaves its JSON object open after a comma, so that each case can append its own
  // disposition and the closing brace.
  const std::string cover = R"({"codec_type":"video","codec_name":"mjpeg","width":500,"height":500,)";
  const std::string real = R"(,{"codec_type":"video","codec_name":"h264","width":64,"height":48})";
  const std::string audio = R"({"codec_type":"audio","codec_name":"mp3"},)";
  // An empty video with width 0 means that no video stream may be found. The second case shows
  // that the search goes on past a marked picture to the h264 stream; in the third the value 0 is
  // no mark, so the mjpeg stream wins by coming first.
  struct Case {
    std::string streams, video;
    std::uint32_t width;
  } cases[] = {
      {audio + cover + R"("disposition":{"default":0,"attached_pic":1}})", "", 0},
      {audio + cover + R"("disposition":{"attached_pic":1}})" + real, "h264", 64},
      {audio + cover + R"("disposition":{"attached_pic":0}})" + real, "mjpeg", 500},
      {audio + cover + R"("disposition":{"attached_pic":"1"}})", "mjpeg", 500},
      {audio + cover + R"("disposition":[1]})", "mjpeg", 500},
      {audio + cover + R"("disposition":null})", "mjpeg", 500},
  };
  for (const Case& c : cases) {
    auto r = parseText(R"({"format":{"format_name":"mp3"},"streams":[)" + c.streams + "]}");
    ASSERT_TRUE(r.ok()) << c.streams;
    EXPECT_EQ(r->VideoCodec, c.video) << c.streams;
    EXPECT_EQ(r->Width, c.width) << c.streams;
    EXPECT_EQ(r->AudioCodec, "mp3");
  }
}

TEST(Parse, OptionalFactsLeftOut) {
  // These levels are valid JSON integers outside 1 to 65535, so the level counts as absent and the
  // parse still succeeds. A level of 1.5 fails the report instead, as InvalidReports shows.
  for (const char* level : {"0", "-99", "65536"}) {
    auto r = parseText(std::string(R"({"format":{"format_name":"mov"},"streams":[{"codec_type":"video",)") +
                       R"("codec_name":"h264","level":)" + level +
                       R"(,"profile":"unknown","pix_fmt":"N/A","avg_frame_rate":"25","r_frame_rate":"0/1",)" +
                       R"("bit_rate":"0"}, {"codec_type":"audio","codec_name":"aac","channels":0,)" +
                       R"("channel_layout":"","ch_layout":{"name":"Unknown"}}]})");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_FALSE(r->VideoLevelKnown) << level;
    EXPECT_FALSE(r->VideoProfileKnown);
    EXPECT_FALSE(r->PixelFormatKnown);
    // "25" lacks the slash of a fraction and "0/1" is a rate of zero, so neither source yields a
    // frame rate.
    EXPECT_FALSE(r->FrameRateKnown);
    EXPECT_FALSE(r->VideoBitrateKnown);
    EXPECT_FALSE(r->BitDepthKnown);
    EXPECT_FALSE(r->AudioChannelsKnown);
    EXPECT_FALSE(r->AudioLayoutKnown);
    // The duration has no known flag: a missing one reads as 0, just like an explicit "0".
    EXPECT_EQ(r->DurationMS, 0u);
  }
  // The layout falls back to ch_layout's name; explicit bits win over the
  // pixel format.
  auto r = parseText(R"({"streams":[{"codec_type":"audio","codec_name":"opus","ch_layout":{"name":" stereo "}},)"
                     R"({"codec_type":"video","codec_name":"vp9","pix_fmt":"yuv420p10le","bits_per_raw_sample":"8"}]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->AudioLayout, "stereo");
  EXPECT_EQ(r->BitDepth, 8);
  EXPECT_EQ(r->Container, "");  // a codec alone makes the report valid
}

TEST(Parse, InvalidReports) {
  const std::string big(internal::kMaxProbeOutput + 1, ' ');
  // The groups are text that is not exactly one JSON object, a report with neither container nor
  // codec, bad durations, and fields of the wrong type or range. Several numbers lie just past a
  // limit: 4294967296 is 2^32, one more than a 32-bit width holds, 256 is one more than an 8-bit
  // channel count holds, and 9223372036854775808 is 2^63. A duration must be a JSON string, so the
  // bare number 1.5 is refused.
  const char* cases[] = {
      "",
      "   ",
      "not json",
      R"({"format":{"format_name":"mov"}} {"format":{}})",
      R"({"format":{"format_name":"mov"}} x)",
      R"([{"format":{"format_name":"mov"}}])",
      "null",
      R"({"format":{}})",
      R"({"format":{"format_name":"mov","duration":"-1"}})",
      R"({"format":{"format_name":"mov","duration":"abc"}})",
      R"({"format":{"format_name":"mov","duration":"1e30"}})",
      R"({"format":{"format_name":"mov","duration":"nan"}})",
      R"({"format":{"format_name":"mov","duration":"inf"}})",
      R"({"format":{"format_name":"mov","duration":" 1"}})",
      R"({"format":{"format_name":"mov","duration":1.5}})",
      R"({"format":"mov"})",
      R"({"format":{"format_name":5}})",
      R"({"format":{"format_name":"mov"},"streams":{}})",
      R"({"format":{"format_name":"mov"},"streams":[5]})",
      R"({"format":{"format_name":"mov"},"streams":[{"width":-1}]})",
      R"({"format":{"format_name":"mov"},"streams":[{"width":4294967296}]})",
      R"({"format":{"format_name":"mov"},"streams":[{"height":1.5}]})",
      R"({"format":{"format_name":"mov"},"streams":[{"height":"1080"}]})",
      R"({"format":{"format_name":"mov"},"streams":[{"channels":256}]})",
      R"({"format":{"format_name":"mov"},"streams":[{"channels":-2}]})",
      R"({"format":{"format_name":"mov"},"streams":[{"bits_per_sample":300}]})",
      R"({"format":{"format_name":"mov"},"streams":[{"level":1.5}]})",
      R"({"format":{"format_name":"mov"},"streams":[{"level":9223372036854775808}]})",
      R"({"format":{"format_name":"mov"},"streams":[{"codec_name":["x"]}]})",
      R"({"format":{"format_name":"mov"},"streams":[{"ch_layout":"stereo"}]})",
  };
  for (const char* c : cases) {
    auto r = parseText(c);
    ASSERT_FALSE(r.ok()) << c;
    // One error value and one fixed text serve every kind of damage, so callers can match it
    // without knowing which field was bad.
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidOutput)) << c;
    EXPECT_EQ(r.error().Text(), "metaprobe: invalid FFprobe output");
  }
  EXPECT_FALSE(parseText(big).ok());
}

// A null stream is skipped, whereas the number 5 in its place is an error. The byte 0xE9 alone is
// not valid UTF-8; it stands outside the raw literals because they do not interpret escapes.
TEST(Parse, EdgeValuesAccepted) {
  // Exactly representable limits, nulls as absent fields, a stray byte in a
  // tag, trailing white space.
  auto r = parseText(std::string(R"({"format":{"format_name":"mov","duration":"0","bit_rate":null},)") +
                     R"("streams":[null,{"codec_type":"video","codec_name":"h264","width":4294967295,"height":0,)" +
                     R"("level":65535,"bits_per_sample":64,"tags":{"title":"caf)" + "\xE9" + R"("}},)" +
                     R"({"codec_type":"audio","codec_name":"flac","channels":255}]}  )" + "\n");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // 4294967295 is 2^32 - 1, the largest width the field holds. The level and the channel count
  // below are likewise the maxima of their 16-bit and 8-bit fields.
  EXPECT_EQ(r->Width, 4294967295u);
  EXPECT_EQ(r->VideoLevel, 65535);
  EXPECT_EQ(r->BitDepth, 64);
  EXPECT_EQ(r->AudioChannels, 255);
  EXPECT_EQ(r->DurationMS, 0u);
}

TEST(Parse, NumberHelpers) {
  EXPECT_EQ(internal::parseBitrate(" 128000 "), 128000u);
  // The upper limit of 10^12 is itself accepted; one more is refused. Only digits may remain after
  // trimming, so even "+5" fails, and a number too long for 64 bits must be refused rather than
  // wrap around.
  EXPECT_EQ(internal::parseBitrate("1000000000000"), 1000000000000u);
  for (const char* bad : {"0", "1000000000001", "-5", "+5", "12k", "", "1.5", "99999999999999999999999"}) {
    EXPECT_FALSE(internal::parseBitrate(bad).has_value()) << bad;
  }
  EXPECT_DOUBLE_EQ(*internal::parseFrameRate("30000/1001"), 30000.0 / 1001.0);
  EXPECT_DOUBLE_EQ(*internal::parseFrameRate(" 25/1 "), 25.0);
  // A rate of exactly 1000 is still accepted, while 1001/1 is not. The text must be one fraction
  // with both parts present and a denominator other than zero.
  EXPECT_DOUBLE_EQ(*internal::parseFrameRate("1000/1"), 1000.0);
  for (const char* bad : {"25", "0/0", "25/0", "1001/1", "-25/1", "25/1/1", "inf/1", "a/b", "/1", "1/"}) {
    EXPECT_FALSE(internal::parseFrameRate(bad).has_value()) << bad;
  }
  // The text wins if it gives a depth from 1 to 64; otherwise the number is tried under the same
  // limits. So "300" with 16 gives 16, while "65" with 0 gives nothing.
  EXPECT_EQ(internal::explicitBitDepth(" 10 ", 0), 10);
  EXPECT_EQ(internal::explicitBitDepth("0", 12), 12);
  EXPECT_EQ(internal::explicitBitDepth("65", 0), std::nullopt);
  EXPECT_EQ(internal::explicitBitDepth("300", 16), 16);
  EXPECT_EQ(internal::explicitBitDepth("", 65), std::nullopt);
  // Names are matched without regard to case or outer spaces. A format that is not recognised,
  // such as the big-endian yuv420p10be, gives no depth instead of a guess.
  EXPECT_EQ(internal::pixelFormatBitDepth("yuvj420p"), 8);
  EXPECT_EQ(internal::pixelFormatBitDepth(" P010LE "), 10);
  EXPECT_EQ(internal::pixelFormatBitDepth("yuv444p12le"), 12);
  EXPECT_EQ(internal::pixelFormatBitDepth("gray16le"), 16);
  EXPECT_EQ(internal::pixelFormatBitDepth("yuv420p10be"), std::nullopt);
  EXPECT_EQ(internal::pixelFormatBitDepth("rgb24"), std::nullopt);
}

TEST(Merge, PrimaryWinsAndFallbackFills) {
  ProbeResult primary;
  primary.StreamsKnown = true;
  primary.Container = "mov,mp4,m4a,3gp,3g2,mj2";
  primary.VideoCodec = "h264";
  primary.DurationMS = 5000;
  primary.VideoLevel = 40;
  primary.VideoLevelKnown = true;

  ProbeResult fallback;
  fallback.MIMEType = "video/mp4";
  fallback.Container = "other";
  fallback.VideoCodec = "hevc";
  fallback.AudioCodec = "aac";
  fallback.VideoLevel = 51;
  fallback.VideoLevelKnown = true;
  fallback.FrameRate = 24;
  fallback.FrameRateKnown = true;
  fallback.SubtitleCodecs = {"mov_text"};
  fallback.SubtitlesKnown = true;
  fallback.DurationMS = 7000;
  fallback.Width = 640;
  fallback.Height = 360;
  fallback.VideoProfile = "High";  // without its flag: absent

  // Facts with a known flag are chosen by that flag. The MIME type and the size have none, so
  // there an empty string or zero in the primary lets the fallback in.
  ProbeResult m = Merge(primary, fallback);
  EXPECT_EQ(m.MIMEType, "video/mp4");
  EXPECT_EQ(m.Container, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(m.VideoCodec, "h264");
  EXPECT_EQ(m.AudioCodec, "");  // the primary enumerated its streams
  EXPECT_EQ(m.VideoLevel, 40);
  EXPECT_TRUE(m.FrameRateKnown);
  EXPECT_EQ(m.FrameRate, 24);
  EXPECT_EQ(m.SubtitleCodecs, std::vector<std::string>{"mov_text"});
  // The fallback's "High" must not leak through, because its flag is unset.
  EXPECT_FALSE(m.VideoProfileKnown);
  EXPECT_EQ(m.VideoProfile, "");
  EXPECT_EQ(m.DurationMS, 5000u);
  EXPECT_EQ(m.Width, 640u);
  EXPECT_EQ(m.Height, 360u);
  EXPECT_TRUE(m.StreamsKnown);

  // An inferred primary (no streams enumerated) takes the fallback's codecs.
  ProbeResult inferred;
  inferred.Container = "matroska,webm";
  inferred.VideoCodec = "vp9";
  ProbeResult probed;
  probed.StreamsKnown = true;
  probed.AudioCodec = "opus";
  probed.VideoCodec = "av1";
  ProbeResult m2 = Merge(inferred, probed);
  // Only the gap is filled: vp9 stays although the fallback says av1, and the empty audio codec
  // becomes opus.
  EXPECT_EQ(m2.VideoCodec, "vp9");
  EXPECT_EQ(m2.AudioCodec, "opus");
  // The merged result counts as enumerated even though only the fallback listed its streams.
  EXPECT_TRUE(m2.StreamsKnown);
}

}  // namespace
}  // namespace zelvane::metaprobe
