// What a headset or TV client reports it can decode: the record it sends
// when it signs in, pairs or reconnects, the one validity test every entry
// point applies before the report is kept with a session, and the
// normalisation of container and codec words. Everything here is a pure
// function of its inputs except recordDecodeProfile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servermode/strict_json.h"

namespace zelvane::servermode {

class Authority;

struct VideoSizeSupport {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  double MaxFrameRate = 0;  // 0: no limit known for this size
};

struct VideoDecodeCapability {
  std::string Codec;
  std::string MIMEType;
  bool HardwareAccelerated = false;
  std::uint32_t MaxWidth = 0;
  std::uint32_t MaxHeight = 0;
  std::vector<std::int64_t> Profiles;
  std::vector<std::int64_t> Levels;
  std::uint32_t MinWidth = 0;
  std::uint32_t MinHeight = 0;
  std::uint32_t WidthAlignment = 0;
  std::uint32_t HeightAlignment = 0;
  std::uint64_t MaxBitrate = 0;
  // Shared between copies of a report; nobody changes it after validation.
  std::shared_ptr<const std::vector<VideoSizeSupport>> SupportedSizes;
};

struct AudioDecodeCapability {
  std::string Codec;
  std::string MIMEType;
  bool HardwareAccelerated = false;
  std::vector<std::int64_t> Profiles;
  std::vector<std::int64_t> Levels;
  std::uint8_t MaxChannels = 0;
};

struct DecodeCapabilities {
  std::vector<std::string> Containers;
  std::vector<VideoDecodeCapability> VideoDecoders;
  std::vector<AudioDecodeCapability> AudioDecoders;
};

// Trimmed and lower-cased; "" when empty, longer than 64 bytes or holding a
// byte outside a-z, 0-9 and "/-._,".
std::string normalCapabilityToken(std::string_view text);
// The token with the codec aliases folded (avc1 -> h264, hev1 -> hevc, ...).
std::string normalCodec(std::string_view text);
// The one validity test; an absent report fails it.
bool validDecodeCapabilities(const std::optional<DecodeCapabilities>& report);

// Reads a report at the reader's position: an object whose unknown keys (at
// any depth) fail the read. null leaves the report absent.
bool readDecodeCapabilities(StrictReader& r, std::optional<DecodeCapabilities>& out);

// Records "Capabilities"/"DecodeProfileReported" for a headset or TV client
// (decode_profile.cpp builds the fields); nothing for other clients.
void recordDecodeProfile(Authority* host, std::string_view clientType, std::string_view deviceID,
                         const std::optional<DecodeCapabilities>& report);

}  // namespace zelvane::servermode
