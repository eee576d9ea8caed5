#include <algorithm>
#include <cmath>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "mediaconvert/ffmpeg.h"
#include "mediaconvert/internal.h"
#include "metaprobe/input.h"

namespace zelvane::mediaconvert::internal {

namespace {

using mediacompat::Plan;

// A bound of 0 in the scale filter means no bound.
constexpr std::uint32_t kUnboundedSide = 16384;
constexpr std::uint32_t kMaxKeyframeInterval = 1000;

// The protocols the child may use to read its input: exactly the one the
// input needs. Anything else is refused before a child starts.
base::Result<std::string> inputProtocols(std::string_view input) {
  if (input == "pipe:0") return std::string("pipe");
  if (!input.empty() && input[0] == '/') return std::string("file");
  if (metaprobe::IsPlaybackURL(input)) return std::string("http,tcp");
  return ErrInputNotAllowed;
}

// A frame-rate ceiling reported by a device may be anything; one that is not
// finite counts as none.
double finiteRate(double rate) { return std::isfinite(rate) ? rate : 0; }

bool transcodesVideo(const Plan& plan) {
  return plan.Kind == mediacompat::KindTranscodeVideo || plan.Kind == mediacompat::KindTranscodeFull;
}

void append(std::vector<std::string>& args, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) args.emplace_back(w);
}

}  // namespace

std::uint32_t keyframeInterval(double maximumFrameRate) {
  double rate = finiteRate(maximumFrameRate);
  if (rate <= 0) rate = 30;
  double rounded = std::floor(rate + 0.5);
  if (rounded > kMaxKeyframeInterval) return kMaxKeyframeInterval;
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(rounded));
}

void appendVideo(std::vector<std::string>& args, const Plan& plan, std::string_view encoder) {
  const mediacompat::TargetProfile& t = plan.Target;
  append(args, {"-c:v", encoder});
  // libx264's default preset falls behind real time at 1080p; openh264 has
  // no presets.
  if (encoder == kX264) append(args, {"-preset", "veryfast"});
  append(args, {"-profile:v", t.VideoProfile.empty() ? std::string_view("main") : t.VideoProfile, "-pix_fmt",
                "yuv420p"});
  if (t.MaximumVideoLevel != 0) {
    append(args, {"-level:v", std::to_string(t.MaximumVideoLevel / 10) + "." + std::to_string(t.MaximumVideoLevel % 10)});
  }
  if (t.MaximumVideoBitrate != 0) {
    std::string rate = std::to_string(t.MaximumVideoBitrate);
    append(args, {"-b:v", rate, "-maxrate", rate, "-bufsize", std::to_string(std::uint64_t{t.MaximumVideoBitrate} * 2)});
  }
  if (t.MaximumWidth != 0 || t.MaximumHeight != 0) {
    auto bound = [](std::uint32_t v) { return std::to_string(v == 0 ? kUnboundedSide : v); };
    // Only numbers enter the filter text; the backslash keeps each comma
    // inside FFmpeg's min().
    append(args, {"-vf", "scale=w=min(iw\\," + bound(t.MaximumWidth) + "):h=min(ih\\," + bound(t.MaximumHeight) +
                             "):force_original_aspect_ratio=decrease:force_divisible_by=2"});
  }
  double rate = finiteRate(t.MaximumFrameRate);
  if (rate > 0) append(args, {"-fpsmax", base::FormatFloatFixed(rate)});
}

void appendAudio(std::vector<std::string>& args, const Plan& plan) {
  append(args, {"-c:a", "aac", "-b:a", "192k"});
  if (plan.Target.AudioChannels != 0) append(args, {"-ac", std::to_string(plan.Target.AudioChannels)});
}

// The demuxers a conversion may use: the local formats and ASF, which the
// window cannot play and the finished-file conversion exists for (probes
// keep the local formats alone).
const std::string kConversionFormats = std::string(metaprobe::kLocalFormats) + ",asf";

base::Result<std::vector<std::string>> arguments(std::string_view input, std::string_view output, bool finalised,
                                                 const Plan& plan, std::string_view encoder) {
  if (!plan.RequiresConversion()) return ErrNoConversion;
  if (base::TrimSpace(input).empty() || base::TrimSpace(output).empty() || plan.Target.Container.empty()) {
    return ErrIncompleteInvocation;
  }
  auto protocols = inputProtocols(input);
  if (!protocols.ok()) return protocols.error();
  if (output != "pipe:1" && output[0] != '/') return ErrOutputNotAbsolute;

  const mediacompat::TargetProfile& t = plan.Target;
  std::vector<std::string> args;
  append(args, {"-hide_banner", "-loglevel", "warning", "-nostdin", "-progress", "pipe:2", "-stats_period", "5",
                "-nostats"});
  if (finalised) args.emplace_back("-y");
  // The input may only be read through its own protocol and by the
  // demuxers of our media formats, so no playlist or concat demuxer can make
  // FFmpeg open anything else.
  append(args, {"-protocol_whitelist", *protocols, "-format_whitelist", kConversionFormats, "-i", input});
  if (plan.GenerateSilentAudio) append(args, {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000"});
  append(args, {"-map", "0:V:0?", "-map", plan.GenerateSilentAudio ? "1:a:0" : "0:a:0?", "-sn", "-dn"});

  if (plan.Kind == mediacompat::KindRemux) {
    append(args, {"-c:v", "copy", "-c:a", "copy"});
  } else if (plan.Kind == mediacompat::KindTranscodeAudio) {
    append(args, {"-c:v", "copy"});
    appendAudio(args, plan);
  } else if (plan.Kind == mediacompat::KindTranscodeVideo) {
    appendVideo(args, plan, encoder);
    append(args, {"-c:a", "copy"});
  } else {
    appendVideo(args, plan, encoder);
    if (!t.AudioCodec.empty()) appendAudio(args, plan);
  }

  std::string_view format = t.Container == "ts" ? "mpegts" : t.Container == "mkv" ? "matroska" : "mp4";
  if (format == "mp4" && finalised) {
    if (t.Container == "mp4") append(args, {"-movflags", "+faststart"});
  } else if (format == "mp4") {
    // Every streamed MP4 must be fragmented: a plain MP4 cannot be written
    // to a pipe, whatever container word the target used.
    if (transcodesVideo(plan)) append(args, {"-g", std::to_string(keyframeInterval(t.MaximumFrameRate))});
    append(args, {"-frag_duration", "1000000", "-movflags", "frag_keyframe+empty_moov+default_base_moof"});
  } else if (format == "mpegts" && !finalised) {
    append(args, {"-muxdelay", "0", "-muxpreload", "0", "-flush_packets", "1"});
  }
  if (plan.GenerateSilentAudio) args.emplace_back("-shortest");
  append(args, {"-f", format, output});
  return args;
}

}  // namespace zelvane::mediaconvert::internal
