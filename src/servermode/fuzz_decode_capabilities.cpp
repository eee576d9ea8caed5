// A client's decode report as raw bytes, through the strict reader into
// the validity test: nothing may crash, and a valid report's words all
// normalise.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "servermode/decode_capabilities.h"

// Feeds raw bytes to readDecodeCapabilities and, if the whole input is one report that
// validDecodeCapabilities accepts, checks what acceptance promises. Refusal at either stage ends
// the run quietly. The seeds cover a full report, a bare null and an object with an unknown key.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    return std::vector<zelvane::base::FuzzSeed>{
        {"headset", R"({"containers":["mp4","mkv"],"videoDecoders":[{"codec":"avc1","mimeType":"video/avc",)"
                    R"("hardwareAccelerated":true,"maxWidth":4096,"maxHeight":2176,"profiles":[1,2,8],"levels":[65536],)"
                    R"("minWidth":2,"minHeight":2,"widthAlignment":2,"heightAlignment":2,"maxBitrate":120000000,)"
                    R"("supportedSizes":[{"width":1920,"height":1080,"maxFrameRate":59.94}]}],)"
                    R"("audioDecoders":[{"codec":"aac","mimeType":"audio/mp4a-latm","maxChannels":6}]})"},
        {"null", "null"},
        {"unknown-key", R"({"containers":["mp4"],"videoDecoders":[{"codec":"h264","x":1}]})"},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::servermode;
  StrictReader r(std::string_view(reinterpret_cast<const char*>(data), size));
  std::optional<DecodeCapabilities> report;
  // End is asked after the read, so text left over behind a complete report makes the input count
  // as refused.
  if (!readDecodeCapabilities(r, report) || !r.End()) return 0;
  if (!validDecodeCapabilities(report)) return 0;
  // report is dereferenced without a test of its own, so this relies on the validity check turning
  // down an empty optional.
  for (const auto& c : report->Containers) {
    if (normalCapabilityToken(c).empty()) zelvane::base::FuzzFail("fuzz_decode_capabilities", "container kept");
  }
  for (const auto& d : report->VideoDecoders) {
    // A valid report may list only hardware-accelerated video decoders, besides having codec names
    // that normalise.
    if (normalCodec(d.Codec).empty() || !d.HardwareAccelerated) {
      zelvane::base::FuzzFail("fuzz_decode_capabilities", "video decoder kept");
    }
  }
  return 0;
}
