// What the server reasons from a client's decode report: whether a catalogue
// item may be played directly (with the sentence that says why not), the
// H.264 profile names and levels a decoder claims, whether a decoder takes a
// picture size, the largest output picture it is proven to take, the level
// to declare for a converted output, and the headset's conversion target.
// Pure functions of their inputs, except recordDecodeProfile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/value.h"
#include "mediacompat/planner.h"
#include "servermode/decode_capabilities.h"
#include "servermode/host.h"

namespace zelvane::servermode {

// --- Direct play -----------------------------------------------------------

// The item's container (a prober's comma list counts word by word, or the
// MIME type's subtype when no container is known) is among the reported
// containers or their equivalents.
bool supportsContainer(std::string_view container, std::string_view mimeType,
                       const std::vector<std::string>& reported);
// The hardware decoder for the codec with the largest reported picture;
// the first one on equal areas. Null when none qualifies.
const VideoDecodeCapability* findVideoDecoder(std::string_view codec, const std::vector<VideoDecodeCapability>& decoders);
// The name a sentence shows for a normalised codec word.
std::string displayCodec(std::string_view codec);
// "" when the client may play the item's own file, else one sentence.
std::string unsupportedReason(const DecodeCapabilities& report, const RemoteMedia& item);
std::string decoderSizeRefusalReason(const VideoDecodeCapability& decoder, const RemoteMedia& item);
// With a report, an available item marked for direct play that the report
// rules out loses direct play and carries the sentence.
RemoteMedia applyDecodeCapabilities(const DecodeCapabilities* report, RemoteMedia item);
// "1920x1080".
std::string formatDimensions(std::uint32_t width, std::uint32_t height);
// Four significant digits, trailing zeros dropped ("59.94", "23.98", "60",
// "1.2e+04").
std::string formatFrameRate(double rate);

// --- Diagnostics of a reported profile ---------------------------------------

std::vector<std::string> formatSupportedSizes(const std::vector<VideoSizeSupport>& sizes);
diagnostics::Fields decodeProfileDiagnosticFields(std::string_view clientType, std::string_view deviceID,
                                                  const std::optional<DecodeCapabilities>& report);

// --- H.264 levels and decoder geometry ----------------------------------------

enum class SizeVerdict { Unproven, Proven, Refused };

// "baseline", "main", "high" (in that order) that the decoder's profile
// constants map to; empty for any codec but H.264.
std::vector<std::string> decoderVideoProfiles(const VideoDecodeCapability& decoder);
// The highest H.264 level (level_idc) the decoder's level constants map to;
// 0 for other codecs or when none maps.
std::uint16_t decoderMaximumVideoLevel(const VideoDecodeCapability& decoder);
std::uint16_t levelForOutput(std::uint32_t width, std::uint32_t height, std::uint16_t maximumLevel, double frameRate);
SizeVerdict decoderSizeEvidence(std::uint32_t width, std::uint32_t height, double frameRate,
                                const VideoDecodeCapability& decoder);

struct ConversionBox {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  double FrameRate = 0;
  bool operator==(const ConversionBox&) const = default;
};
ConversionBox provenConversionBox(std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                                  const VideoDecodeCapability& decoder);

struct PictureSize {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  bool operator==(const PictureSize&) const = default;
};
PictureSize fittedOutputSize(std::uint32_t sourceWidth, std::uint32_t sourceHeight, std::uint32_t boxWidth,
                             std::uint32_t boxHeight);
PictureSize limitLongestEdge(std::uint32_t width, std::uint32_t height, std::uint32_t longestEdge);
PictureSize limitMacroblocks(std::uint32_t width, std::uint32_t height, std::uint32_t limit);

// --- Headset conversion targets ------------------------------------------------

// Conversion candidate only for a headset's available video item that is
// not played directly.
RemoteMedia questConversionCandidate(std::string_view clientType, RemoteMedia item);
// The item as an inspection sees it, with the client's rules applied again.
RemoteMedia questMediaFromInspection(const DecodeCapabilities* report, std::string_view clientType, RemoteMedia item,
                                     const mediacompat::SourceProfile& profile);
std::uint8_t reportedAudioChannels(const DecodeCapabilities& report, std::string_view codec);
// MP4, H.264 and AAC inside the largest picture the headset's decoder is
// proven to take; nullopt when the headset cannot be given a target.
std::optional<mediacompat::TargetCapabilities> questCompatibilityTargetForMedia(
    const std::optional<DecodeCapabilities>& report, std::string_view sessionIdentity, const RemoteMedia& item);

// The converted MIME type of an output container ("ts", "mkv", "webm",
// anything else MP4).
std::string convertedMIMEType(std::string_view container);

}  // namespace zelvane::servermode
