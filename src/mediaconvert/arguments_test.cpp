/*
 * Checks the FFmpeg argument vector that internal::arguments builds, and the encoder name picked
 * from a listing, without starting FFmpeg. Each test of the vector takes a plan from testPlan,
 * adjusts it where needed and passes it to arguments, mostly through the helper args, which
 * unwraps the result. The vector is then examined either as an exact slice, where the order of
 * words matters to FFmpeg, or option by option through has, after and pos. Those three look at the
 * first occurrence of a word, which matters for words such as "-map" and "-i" that can appear
 * twice.
 */
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mediaconvert/ffmpeg.h"
#include "mediaconvert/test_support.h"
#include "mediaconvert/internal.h"

namespace zelvane::mediaconvert {
namespace {

using internal::arguments;
using ::testing::ElementsAreArray;

// Has to satisfy metaprobe::IsPlaybackURL, or arguments refuses it with ErrInputNotAllowed. It is
// a namespace-scope string, so the c_str() pointers stored in case tables stay valid.
const std::string kURL = "http://127.0.0.1:43800/play/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// For plans that must be accepted. A refusal is recorded as a test failure and yields an empty
// vector, so the calling test carries on; slices cut from the result assume that the build
// succeeded.
std::vector<std::string> args(const char* input, const char* output, bool finalised, const mediacompat::Plan& p,
                              std::string_view encoder = internal::kOpenH264) {
  auto a = arguments(input, output, finalised, p, encoder);
  EXPECT_TRUE(a.ok()) << a.error().Text();
  return a.ok() ? *a : std::vector<std::string>{};
}

bool has(const std::vector<std::string>& a, std::string_view w) { return std::find(a.begin(), a.end(), w) != a.end(); }

// The word after the first occurrence of w ("" when absent).
std::string after(const std::vector<std::string>& a, std::string_view w) {
  auto it = std::find(a.begin(), a.end(), w);
  // The second condition covers w as the last word, where it + 1 is the end and must not be read.
  return it == a.end() || it + 1 == a.end() ? std::string() : *(it + 1);
}

// An absent word gives a.size(), so a caller that adds an offset to the result must know that the
// word is there.
std::ptrdiff_t pos(const std::vector<std::string>& a, std::string_view w) {
  return std::find(a.begin(), a.end(), w) - a.begin();
}

// The rows follow the order of the checks in arguments: plan kind, blank fields, input protocol,
// output path. The first row has a blank input and output too, yet expects ErrNoConversion because
// the kind is checked first. The padded input shows that trimming serves only the blank test: the
// untrimmed text starts with a space, not '/', and is refused. The bytes c2 a0 are a UTF-8
// no-break space, which must count as blank.
TEST(Arguments, Refusals) {
  struct Case {
    const char* name;
    const char* kind;
    const char* container;
    const char* input;
    const char* output;
    bool finalised;
    // Refers to the namespace-scope error objects, which outlive the table.
    const base::Error& want;
  } cases[] = {
      {"direct play before the input", "DIRECT_PLAY", "mp4", "", "", false, ErrNoConversion},
      {"no kind", "", "mp4", "/a.mp4", "pipe:1", false, ErrNoConversion},
      {"external player", "FALLBACK_EXTERNAL_PLAYER", "mp4", "/a.mp4", "pipe:1", false, ErrNoConversion},
      {"blank input", "REMUX", "mp4", " \t ", "pipe:1", false, ErrIncompleteInvocation},
      {"blank output", "REMUX", "mp4", "/a.mp4", "\xc2\xa0", false, ErrIncompleteInvocation},
      {"no container", "REMUX", "", "/a.mp4", "pipe:1", false, ErrIncompleteInvocation},
      {"relative input", "REMUX", "mp4", "a.mp4", "pipe:1", false, ErrInputNotAllowed},
      {"padded input", "REMUX", "mp4", " /a.mp4", "pipe:1", false, ErrInputNotAllowed},
      {"file URL", "REMUX", "mp4", "file:///etc/passwd", "pipe:1", false, ErrInputNotAllowed},
      {"concat", "REMUX", "mp4", "concat:/a.mp4|/b.mp4", "pipe:1", false, ErrInputNotAllowed},
      {"other host", "REMUX", "mp4", "http://example.com/play/x", "pipe:1", false, ErrInputNotAllowed},
      {"other pipe", "REMUX", "mp4", "pipe:3", "pipe:1", false, ErrInputNotAllowed},
      {"relative output", "REMUX", "mp4", "pipe:0", "out.mp4", true, ErrOutputNotAbsolute},
      {"output URL", "REMUX", "mp4", "pipe:0", "tcp://127.0.0.1:9/", true, ErrOutputNotAbsolute},
  };
  for (const Case& c : cases) {
    // Calls arguments directly, because the helper args would report the expected refusal as a
    // failure.
    auto a = arguments(c.input, c.output, c.finalised, testPlan(c.kind, c.container));
    ASSERT_FALSE(a.ok()) << c.name;
    EXPECT_EQ(a.error(), c.want) << c.name << ": " << a.error().Text();
  }
  EXPECT_EQ(ErrInputNotAllowed.Text(), "media conversion: input is not a local file or loopback URL");
}

TEST(Arguments, PrefixAndInputWhitelists) {
  // Written out in full so that a change in the leading options fails here; the test also uses its
  // length to find where the input options start.
  const std::vector<std::string> prefix = {"-hide_banner", "-loglevel", "warning", "-nostdin", "-progress",
                                           "pipe:2",       "-stats_period", "5", "-nostats"};
  struct Case {
    const char* input;
    bool finalised;
    const char* protocols;
  } cases[] = {{"/media/a.mkv", false, "file"}, {kURL.c_str(), false, "http,tcp"}, {"pipe:0", true, "pipe"}};
  for (const Case& c : cases) {
    auto a = args(c.input, c.finalised ? "/out/x.mp4" : "pipe:1", c.finalised, testPlan("REMUX", "mp4"));
    // Stops the test before the slices below would step past the end of a vector that is too
    // short.
    ASSERT_GT(a.size(), prefix.size());
    EXPECT_THAT(std::vector<std::string>(a.begin(), a.begin() + prefix.size()), ElementsAreArray(prefix));
    // "-y" (finalised only), the two whitelists, then the input.
    std::vector<std::string> head(a.begin() + prefix.size(), a.begin() + pos(a, "-i") + 2);
    // The format list is spelled out instead of being taken from kLocalFormats, so adding a
    // demuxer to either part of the list has to be a deliberate change here as well.
    std::vector<std::string> want = {"-protocol_whitelist", c.protocols, "-format_whitelist",
                                     "mov,matroska,webm,avi,image2,jpeg_pipe,png_pipe,webp_pipe,gif,gif_pipe,bmp_pipe,"
                                     "tiff_pipe,mp3,aac,flac,wav,ogg,mpegts,asf",
                                     "-i", c.input};
    // "-y" belongs to finalised runs alone and comes before both whitelists.
    if (c.finalised) want.insert(want.begin(), "-y");
    EXPECT_THAT(head, ElementsAreArray(want)) << c.input;
  }
}

TEST(Arguments, ContainerOptions) {
  auto remuxMP4 = args("/a.mkv", "pipe:1", false, testPlan("REMUX", "mp4"));
  EXPECT_EQ(after(remuxMP4, "-frag_duration"), "1000000");
  EXPECT_EQ(after(remuxMP4, "-movflags"), "frag_keyframe+empty_moov+default_base_moof");
  // A remux copies the video, so there is no encoder for a keyframe interval to act on.
  EXPECT_FALSE(has(remuxMP4, "-g"));
  // FFmpeg applies options to the output file that follows them, so the format and output must
  // close the vector.
  EXPECT_THAT(std::vector<std::string>(remuxMP4.end() - 3, remuxMP4.end()), ElementsAreArray({"-f", "mp4", "pipe:1"}));
  EXPECT_EQ(after(remuxMP4, "-c:v"), "copy");
  EXPECT_EQ(after(remuxMP4, "-c:a"), "copy");

  auto finalMP4 = args("pipe:0", "/out/a.mp4", true, testPlan("REMUX", "mp4"));
  EXPECT_EQ(after(finalMP4, "-movflags"), "+faststart");
  EXPECT_FALSE(has(finalMP4, "-frag_duration"));

  auto streamTS = args("/a.mkv", "pipe:1", false, testPlan("REMUX", "ts"));
  EXPECT_EQ(after(streamTS, "-muxdelay"), "0");
  EXPECT_EQ(after(streamTS, "-muxpreload"), "0");
  EXPECT_EQ(after(streamTS, "-flush_packets"), "1");
  EXPECT_EQ(after(streamTS, "-f"), "mpegts");
  auto finalTS = args("pipe:0", "/out/a.ts", true, testPlan("REMUX", "ts"));
  // The mux delay and flush options are for live streaming only, and "-movflags" belongs to MP4.
  for (const char* w : {"-muxdelay", "-muxpreload", "-flush_packets", "-movflags"}) EXPECT_FALSE(has(finalTS, w)) << w;

  auto mkv = args("/a.mp4", "pipe:1", false, testPlan("REMUX", "mkv"));
  EXPECT_EQ(after(mkv, "-f"), "matroska");
  EXPECT_FALSE(has(mkv, "-movflags"));

  // A streamed MP4 must be fragmented whatever the target's container word
  // (a plain MP4 cannot be written to a pipe); finalised runs keep the rule
  // that only "mp4" gets the fast start.
  for (const char* word : {"webm", "avi", "mov"}) {
    // A video transcode is used so that "-g" appears too; a remux would leave it out.
    auto streamed = args("/a.mkv", "pipe:1", false, testPlan("TRANSCODE_VIDEO", word));
    EXPECT_EQ(after(streamed, "-f"), "mp4") << word;
    EXPECT_EQ(after(streamed, "-movflags"), "frag_keyframe+empty_moov+default_base_moof") << word;
    EXPECT_EQ(after(streamed, "-g"), "30") << word;
    auto finalised = args("pipe:0", "/out/a", true, testPlan("REMUX", word));
    EXPECT_FALSE(has(finalised, "-movflags")) << word;
  }
}

// Both options come from the same ceiling but treat it differently: "-g" is rounded and clamped,
// "-fpsmax" keeps the fraction. For 24.5, floor(25.0) gives 25; for 0.2, floor(0.7) gives 0, which
// is raised to 1; for 1000.4, floor(1000.9) is 1000 and needs no cap. 1e300 must be capped before
// the cast to an integer, which would otherwise be undefined. Zero, negative and non-finite rates
// fall back to 30 and set no "-fpsmax".
TEST(Arguments, KeyframeIntervalAndFrameRate) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double rate;
    const char* g;
    const char* fpsmax;  // "" when absent
  } cases[] = {
      {0, "30", ""},       {59.94, "60", "59.94"}, {29.97, "30", "29.97"}, {24.5, "25", "24.5"},
      {0.2, "1", "0.2"},   {-5, "30", ""},         {kNaN, "30", ""},       {kInf, "30", ""},
      {-kInf, "30", ""},   {1e300, "1000", nullptr}, {1000.4, "1000", "1000.4"},
  };
  for (const Case& c : cases) {
    mediacompat::Plan p = testPlan("TRANSCODE_VIDEO", "mp4");
    p.Target.MaximumFrameRate = c.rate;
    auto a = args("/a.mkv", "pipe:1", false, p);
    EXPECT_EQ(after(a, "-g"), c.g) << c.rate;
    // A null fpsmax leaves the option unchecked, as for 1e300; an empty one demands its absence,
    // since after returns "" for a missing word.
    if (c.fpsmax != nullptr) {
      EXPECT_EQ(after(a, "-fpsmax"), c.fpsmax) << c.rate;
    }
  }
}

TEST(Arguments, VideoAndAudioOptions) {
  // The worked example: streaming TRANSCODE_FULL to MP4.
  mediacompat::Plan p = testPlan("TRANSCODE_FULL", "mp4");
  p.Target.VideoProfile = "high";
  // The level is stored times ten: 41 / 10 and 41 % 10 give "4.1".
  p.Target.MaximumVideoLevel = 41;
  // Also sets the buffer size, which is twice the rate: 18000000.
  p.Target.MaximumVideoBitrate = 9'000'000;
  p.Target.MaximumWidth = 1920;
  p.Target.MaximumHeight = 1080;
  p.Target.MaximumFrameRate = 30;
  p.Target.AudioChannels = 2;
  auto a = args(kURL.c_str(), "pipe:1", false, p);
  // Starts at the first "-map", leaving out the prefix and input options that
  // PrefixAndInputWhitelists covers.
  std::vector<std::string> tail(a.begin() + pos(a, "-map"), a.end());
  EXPECT_THAT(tail, ElementsAreArray<std::string>(
                        {"-map", "0:V:0?", "-map", "0:a:0?", "-sn", "-dn", "-c:v", "libopenh264", "-profile:v", "high",
                         "-pix_fmt", "yuv420p", "-level:v", "4.1", "-b:v", "9000000", "-maxrate", "9000000",
                         "-bufsize", "18000000", "-vf",
                         "scale=w=min(iw\\,1920):h=min(ih\\,1080):force_original_aspect_ratio=decrease:"
                         "force_divisible_by=2",
                         "-fpsmax", "30", "-c:a", "aac", "-b:a", "192k", "-ac", "2", "-g", "30", "-frag_duration",
                         "1000000", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4",
                         "pipe:1"}));

  // The same with libx264: the same options plus a preset.
  auto x = args(kURL.c_str(), "pipe:1", false, p, internal::kX264);
  EXPECT_EQ(pos(x, "-preset"), pos(x, "libx264") + 1);
  EXPECT_EQ(after(x, "-preset"), "veryfast");
  // Removes the preset and its value, then swaps the encoder name back, so the comparison proves
  // that nothing else differs.
  x.erase(x.begin() + pos(x, "-preset"), x.begin() + pos(x, "-preset") + 2);
  *std::find(x.begin(), x.end(), "libx264") = "libopenh264";
  EXPECT_EQ(x, a);

  // Defaults, one bound, level 5.0; no audio options without an audio codec.
  mediacompat::Plan q = testPlan("TRANSCODE_FULL", "mkv");
  q.Target.AudioCodec.clear();
  // The height stays 0, meaning no bound, and shows up in the filter as 16384.
  q.Target.MaximumWidth = 1280;
  // A whole level must keep its zero: 50 becomes "5.0", not "5".
  q.Target.MaximumVideoLevel = 50;
  a = args("/a.mp4", "pipe:1", false, q);
  EXPECT_EQ(after(a, "-profile:v"), "main");
  EXPECT_EQ(after(a, "-level:v"), "5.0");
  EXPECT_EQ(after(a, "-vf"),
            "scale=w=min(iw\\,1280):h=min(ih\\,16384):force_original_aspect_ratio=decrease:force_divisible_by=2");
  EXPECT_FALSE(has(a, "-c:a"));
  EXPECT_FALSE(has(a, "-b:v"));
  EXPECT_FALSE(has(a, "-fpsmax"));

  // Audio only: the video stream is copied.
  mediacompat::Plan r = testPlan("TRANSCODE_AUDIO", "mp4");
  a = args("/a.mp4", "pipe:1", false, r);
  EXPECT_EQ(after(a, "-c:v"), "copy");
  EXPECT_EQ(after(a, "-c:a"), "aac");
  EXPECT_FALSE(has(a, "-ac"));
  EXPECT_FALSE(has(a, "-g"));
  // The same plan with only its kind changed: now the audio is the copied stream.
  r.Kind = "TRANSCODE_VIDEO";
  a = args("/a.mp4", "pipe:1", false, r);
  EXPECT_EQ(after(a, "-c:a"), "copy");
}

// The generated silence is a second FFmpeg input, so the audio is mapped from input 1 instead of
// input 0. That source never ends by itself, hence "-shortest", which lets the video decide the
// length.
TEST(Arguments, SilentAudio) {
  mediacompat::Plan p = testPlan("TRANSCODE_AUDIO", "mp4");
  p.GenerateSilentAudio = true;
  auto a = args("/a.mp4", "pipe:1", false, p);
  // pos finds the first "-i", the media input; adding 2 skips it and its value, so the slice
  // begins at the silent source.
  std::vector<std::string> second(a.begin() + pos(a, "-i") + 2, a.begin() + pos(a, "-sn"));
  EXPECT_THAT(second, ElementsAreArray<std::string>({"-f", "lavfi", "-i",
                                                     "anullsrc=channel_layout=stereo:sample_rate=48000", "-map",
                                                     "0:V:0?", "-map", "1:a:0"}));
  // The last three words are "-f", the format and the output, which puts "-shortest" fourth from
  // the end.
  EXPECT_EQ(a[a.size() - 4], "-shortest");
}

TEST(Arguments, EncoderListing) {
  auto pick = [](std::string_view s) {
    return internal::encoderFromList(base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  // libopenh264 wins although it is listed second, so finding libx264 must not end the search.
  EXPECT_EQ(pick(" V....D libx264              libx264 H.264\n V....D libopenh264  OpenH264\n"), "libopenh264");
  // Heading and legend lines have to be passed over: "Encoders:" and the dashes have no second
  // word, and the legend's second word is "=".
  EXPECT_EQ(pick("Encoders:\n V..... = Video\n ------\n V....D libx264              libx264 H.264\n"), "libx264");
  // Names are compared whole, so libx264rgb does not count as libx264, and with neither encoder
  // listed the default is returned.
  EXPECT_EQ(pick(" V....D libx264rgb  x\n V..... h264_vaapi x\n"), "libopenh264");
  EXPECT_EQ(pick(" V....D libx264"), "libx264");  // no newline at the end
  EXPECT_EQ(pick(""), "libopenh264");
}

}  // namespace
}  // namespace zelvane::mediaconvert
