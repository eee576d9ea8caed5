// Helpers of the metaprobe package, visible to its tests and fuzz targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "metaprobe/probe_result.h"

namespace zelvane::metaprobe::internal {

inline constexpr std::size_t kMaxProbeOutput = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxProbeErrors = 8 * 1024;

// Reads ffprobe's JSON report; ErrInvalidOutput for anything malformed.
base::Result<ProbeResult> parse(base::ByteView output);

std::optional<std::uint64_t> parseBitrate(std::string_view s);
std::optional<double> parseFrameRate(std::string_view s);
std::optional<std::uint8_t> explicitBitDepth(std::string_view bitsPerRawSample, std::uint8_t bitsPerSample);
std::optional<std::uint8_t> pixelFormatBitDepth(std::string_view pixelFormat);

std::string mimeForHint(std::string_view hint);
bool looksLikeISOBaseMedia(base::ByteView head);

// Bounds of the box walk: nesting deeper than this is not entered, and a
// walk gives up (false) after this many steps per byte of its window.
inline constexpr int kMaxBoxDepth = 32;
inline constexpr std::uint64_t kBoxStepsPerByte = 8;
bool containsDolbyVisionBox(base::ByteView data);

}  // namespace zelvane::metaprobe::internal
