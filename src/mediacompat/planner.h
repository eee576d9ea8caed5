// The compatibility planner: decides how one source medium reaches one
// playback target (played as it is, repackaged, converted in audio, video or
// both, handed to an external player, refused, or inspected first). Pure
// functions of their arguments: no I/O, no clock, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zelvane::mediacompat {

using PlanKind = std::string;
inline constexpr std::string_view KindDirectPlay = "DIRECT_PLAY";
inline constexpr std::string_view KindRemux = "REMUX";
inline constexpr std::string_view KindTranscodeAudio = "TRANSCODE_AUDIO";
inline constexpr std::string_view KindTranscodeVideo = "TRANSCODE_VIDEO";
inline constexpr std::string_view KindTranscodeFull = "TRANSCODE_FULL";
inline constexpr std::string_view KindFallbackExternalPlayer = "FALLBACK_EXTERNAL_PLAYER";
inline constexpr std::string_view KindUnsupported = "UNSUPPORTED";
inline constexpr std::string_view KindInspectionRequired = "INSPECTION_REQUIRED";

// Which optional facts of a source were established: a zero with its flag
// set is a known zero, a zero without it a missing fact.
struct SourceKnowledge {
  bool Streams = false;  // the primary stream list is complete: an empty codec means no such stream
  bool VideoProfile = false;
  bool VideoLevel = false;
  bool VideoBitrate = false;
  bool FrameRate = false;
  bool BitDepth = false;
  bool AudioChannels = false;
  bool AudioLayout = false;
  bool Subtitles = false;
};

// What is known about a source.
struct SourceProfile {
  std::string Container;  // as the probe reports it, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  std::string MIMEType;   // parameters after ";" allowed
  std::string VideoCodec;
  std::string VideoProfile;
  std::uint16_t VideoLevel = 0;  // as the probe reports it (H.264: level times ten)
  std::uint64_t VideoBitrate = 0;
  std::string PixelFormat;
  std::string AudioCodec;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  double FrameRate = 0;
  std::uint8_t BitDepth = 0;
  std::uint8_t AudioChannels = 0;
  std::string AudioLayout;
  std::vector<std::string> SubtitleCodecs;
  std::string InspectionBasis;
  SourceKnowledge Knowledge;
};

// One output representation. JSON keys as below; every key but container is
// left out when zero or empty.
struct TargetProfile {
  std::string Container;                  // container
  std::string VideoCodec;                 // videoCodec
  std::string VideoProfile;               // videoProfile
  std::string AudioCodec;                 // audioCodec
  std::uint32_t MaximumWidth = 0;         // maximumWidth
  std::uint32_t MaximumHeight = 0;        // maximumHeight
  double MaximumFrameRate = 0;            // maximumFrameRate
  std::uint8_t VideoBitDepth = 0;         // videoBitDepth
  std::uint8_t AudioChannels = 0;         // audioChannels
  std::uint16_t MaximumVideoLevel = 0;    // maximumVideoLevel (level times ten)
  std::uint32_t MaximumVideoBitrate = 0;  // maximumVideoBitrate (bit/s)

  bool operator==(const TargetProfile&) const = default;
};

// The planner's answer.
struct Plan {
  PlanKind Kind;               // kind
  TargetProfile Target;        // target
  std::string TargetClass;     // targetClass (normalised)
  std::string Provider;        // provider (normalised)
  std::string Transport;       // transport (normalised)
  std::string Evidence;        // evidence: "PROBED", "PROVEN" or "ASSUMED"
  std::string Reason;          // reason
  bool PreserveVideo = false;  // preserveVideo
  bool PreserveAudio = false;  // preserveAudio
  bool PreserveSubtitles = false;    // preserveSubtitles
  bool GenerateSilentAudio = false;  // generateSilentAudio, left out when false
  bool FinalisedOutput = false;      // finalisedOutput, left out when false

  // True for the four kinds that run a conversion.
  bool RequiresConversion() const;
  // The key under which conversion work is shared and reused: 17 values
  // joined with "|" (evidence, reason and the preserve flags are not part
  // of it).
  std::string Identity() const;

  bool operator==(const Plan&) const = default;
};

// What a target accepts and what conversion produces for it.
struct CapabilitySet {
  std::vector<std::string> Containers;
  std::vector<std::string> VideoCodecs;
  std::vector<std::string> VideoProfiles;  // H.264 profiles; empty accepts any
  std::vector<std::string> AudioCodecs;
  std::vector<std::string> SubtitleCodecs;
  std::string OutputContainer;
  std::string OutputVideoCodec;
  std::string OutputVideoProfile;
  std::string OutputAudioCodec;
  std::uint32_t MaximumWidth = 0;   // 0: no limit
  std::uint32_t MaximumHeight = 0;  // 0: no limit
  double MaximumFrameRate = 0;      // 0: no limit
  std::uint8_t VideoBitDepth = 0;   // 0: no limit
  std::uint8_t AudioChannels = 0;   // 0: no limit
  // Level (times ten) of converted output; also the direct-play limit when
  // DirectPlayVideoLevel is 0.
  std::uint16_t OutputVideoLevel = 0;
  std::uint16_t DirectPlayVideoLevel = 0;
  std::uint32_t MaximumVideoBitrate = 0;  // bit/s, 0: no limit
  bool AllowUnidentifiedVideoCodec = false;
  bool AllowUnidentifiedAudioCodec = false;

  bool operator==(const CapabilitySet&) const = default;
};

struct TargetCapabilities {
  std::string TargetClass;        // e.g. "WindowsEmbedded", "SamsungTV", "GoogleCast"
  std::string Provider;           // e.g. "WebView2", "UPnP"
  std::string Transport;          // e.g. "LoopbackHTTP", "LANHTTP"
  std::string RequestingSession;  // carried for the caller; the planner never reads it
  std::string Evidence;
  CapabilitySet Capabilities;
  bool AudioRequired = false;
  bool FinalisedOutput = false;
  bool AllowExternalFallback = false;

  bool operator==(const TargetCapabilities&) const = default;
};

class Planner {
public:
  // Never fails; the same inputs always give the same plan.
  mediacompat::Plan Plan(const SourceProfile& source, const TargetCapabilities& target) const;
};

// The missing facts that block a decision, in a fixed order; empty when the
// plan can be decided.
std::vector<std::string> MissingEvidence(const SourceProfile& source, const TargetCapabilities& target);

// The failed direct-play checks, for diagnostics.
std::vector<std::string> Incompatibilities(const SourceProfile& source, const TargetCapabilities& target);

// Trimmed, simple-lower-cased, with every ".", "-" and "_" deleted. The
// casting code compares class names with it.
std::string normalToken(std::string_view s);

void to_json(nlohmann::ordered_json& j, const TargetProfile& t);
void to_json(nlohmann::ordered_json& j, const Plan& p);

}  // namespace zelvane::mediacompat
