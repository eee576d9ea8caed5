// Helpers of the conversion runs, visible to their tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "mediacompat/planner.h"

namespace zelvane::mediaconvert::internal {

inline constexpr std::string_view kOpenH264 = "libopenh264";
inline constexpr std::string_view kX264 = "libx264";
inline constexpr std::size_t kEncoderListLimit = 64 * 1024;

// FFmpeg's argument vector (without the program name) for one run. The input
// is "pipe:0", an absolute path or the loopback server's playback URL; the
// output "pipe:1" or an absolute path. encoder is the H.264 encoder the
// video options name.
base::Result<std::vector<std::string>> arguments(std::string_view input, std::string_view output, bool finalised,
                                                 const mediacompat::Plan& plan, std::string_view encoder = kOpenH264);
void appendVideo(std::vector<std::string>& args, const mediacompat::Plan& plan, std::string_view encoder = kOpenH264);
void appendAudio(std::vector<std::string>& args, const mediacompat::Plan& plan);

// One keyframe per second of the target's frame-rate ceiling: 30 when it is
// 0, negative or not finite; rounded half up; between 1 and 1000.
std::uint32_t keyframeInterval(double maximumFrameRate);

// The H.264 encoder named by an "ffmpeg -encoders" listing: libopenh264 when
// listed, else libx264 when listed, else libopenh264 (FFmpeg then reports
// the missing encoder itself).
std::string encoderFromList(base::ByteView listing);

// The encoder for one executable, asked once per path, modification time
// and size.
std::string h264Encoder(const base::Context& ctx, const std::string& ffmpeg);

// Stream with an optional standard-input reader.
base::Status stream(const base::Context& ctx, const std::string& ffmpeg, std::string_view input,
                    const mediacompat::Plan& plan, base::Writer* stdoutWriter, base::Writer* stderrWriter,
                    base::Reader* stdinReader);

}  // namespace zelvane::mediaconvert::internal
