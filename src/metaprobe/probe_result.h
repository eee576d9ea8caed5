// The facts of one medium, as ffprobe reports them or as they are inferred
// from the file's signature bytes. Every optional fact has a known flag: a
// value whose flag is unset is absent, even when it is not zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvane::metaprobe {

struct ProbeResult {
  std::string MIMEType;   // without parameters
  std::string Container;  // ffprobe's format_name list
  std::string VideoCodec;
  std::string VideoProfile;
  std::uint16_t VideoLevel = 0;  // as ffprobe reports it (H.264: level times ten)
  std::uint64_t VideoBitrate = 0;
  double FrameRate = 0;
  std::string PixelFormat;  // lower case
  std::uint8_t BitDepth = 0;
  std::string AudioCodec;
  std::uint8_t AudioChannels = 0;
  std::string AudioLayout;
  std::vector<std::string> SubtitleCodecs;
  std::uint64_t DurationMS = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;

  // The primary streams were enumerated, so an empty codec means that no
  // such stream exists.
  bool StreamsKnown = false;
  bool VideoProfileKnown = false;
  bool VideoLevelKnown = false;
  bool VideoBitrateKnown = false;
  bool FrameRateKnown = false;
  bool PixelFormatKnown = false;
  bool BitDepthKnown = false;
  bool AudioChannelsKnown = false;
  bool AudioLayoutKnown = false;
  bool SubtitlesKnown = false;

  bool operator==(const ProbeResult&) const = default;
};

// Combines two results: the primary's facts win, the fallback fills what
// the primary does not know.
ProbeResult Merge(const ProbeResult& primary, const ProbeResult& fallback);

}  // namespace zelvane::metaprobe
