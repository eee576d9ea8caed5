// A decode report (JSON, through the strict reader and the validity test)
// and a catalogue item made of the trailing bytes, through the direct-play
// test, the headset target and the geometry rules: nothing may crash or
// overflow, computed sizes are even and at least 2 (or a zero box), and a
// target never exceeds its box.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "servermode/decode_profile.h"

// Splits the input at its first newline into a JSON report and binary bytes that fill a
// RemoteMedia. The report's decoders are tried one by one against the item, then the report as a
// whole is asked for a target, and last the edge limit is tried. The order of the take calls is
// the layout of the binary part, so changing it changes what existing inputs mean.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zelvane::base::WriteFuzzSeedsIfAsked([] {
    std::string tail(24, '\0');
    tail[0] = '\x0f';
    tail[1] = '\x00';
    tail[4] = '\x70';
    tail[5] = '\x08';
    return std::vector<zelvane::base::FuzzSeed>{
        {"headset", std::string(R"({"containers":["mp4"],"videoDecoders":[{"codec":"avc1","mimeType":"video/avc",)"
                                R"("hardwareAccelerated":true,"maxWidth":1920,"maxHeight":1080,"levels":[4096],)"
                                R"("supportedSizes":[{"width":1920,"height":1080,"maxFrameRate":60}]}],)"
                                R"("audioDecoders":[{"codec":"aac","mimeType":"audio/mp4a-latm","maxChannels":1}]})") +
                        '\n' + tail},
    };
  });
  return 0;
}

namespace {

// Consumes up to sizeof(T) bytes from the front of in, in the machine's byte order. Short input is
// no error: with three bytes left, a 32-bit value gets those three and its last byte stays zero;
// with none left the result is zero. T must be a type that memcpy may fill.
template <typename T>
T take(std::string_view& in) {
  T v{};
  const std::size_t n = std::min(sizeof v, in.size());
  if (n == 0) return v;
  std::memcpy(&v, in.data(), n);
  in.remove_prefix(n);
  return v;
}

// Zero is even but fails here, so callers that allow a zero box test for it first.
bool evenSize(std::uint32_t v) { return v >= 2 && v % 2 == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvane::servermode;
  auto fail = [](const char* why) { zelvane::base::FuzzFail("fuzz_decode_profile", why); };
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // The JSON must hold no raw newline, or it is cut short there. Without any newline the whole
  // input is the report and the item's numbers are zero.
  const std::size_t cut = all.find('\n');
  const std::string_view json = all.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  StrictReader r(json);
  std::optional<DecodeCapabilities> report;
  if (!readDecodeCapabilities(r, report) || !r.End()) return 0;
  // The verdict is only stored, so a report that parses but is invalid still reaches the size and
  // level functions.
  const bool valid = validDecodeCapabilities(report);

  RemoteMedia item;
  item.Available = true;
  item.DirectPlay = true;
  item.Width = take<std::uint32_t>(rest);
  item.Height = take<std::uint32_t>(rest);
  // Any bit pattern can arrive, including NaN, infinities and negative rates.
  const double rate = take<double>(rest);
  item.SourceProfile.FrameRate = rate;
  item.SourceProfile.Knowledge.FrameRate = take<std::uint8_t>(rest) & 1;
  const std::uint8_t words = take<std::uint8_t>(rest);
  static const char* kMIME[] = {"video/mp4", "audio/mpeg", "video/webm", "image/png", ""};
  static const char* kCodec[] = {"h264", "hevc", "", "AVC1", "vp9"};
  static const char* kAudio[] = {"aac", "ac3", "", "opus", "EAC3"};
  // One byte picks three words, like digits in base 5. For 38, 38 % 5 is 3 (image/png), 7 % 5 is 2
  // (no video codec) and 1 % 5 is 1 (ac3).
  item.MIMEType = kMIME[words % 5];
  item.VideoCodec = kCodec[(words / 5) % 5];
  item.AudioCodec = kAudio[(words / 25) % 5];
  // Copies without consuming, so the edge limit at the end reads the same leading bytes again.
  item.Container = std::string(rest.substr(0, 40));

  if (report) {
    (void)unsupportedReason(*report, item);
    const RemoteMedia judged = applyDecodeCapabilities(&*report, item);
    if (judged.DirectPlay && !judged.Unsupported.empty()) fail("direct play with a reason");
    for (const auto& d : report->VideoDecoders) {
      const ConversionBox box = provenConversionBox(item.Width, item.Height, d);
      if ((box.Width == 0) != (box.Height == 0)) fail("half a box");
      if (box.Width != 0 && (!evenSize(box.Width) || !evenSize(box.Height))) fail("an odd box");
      (void)decoderSizeEvidence(item.Width, item.Height, rate, d);
      (void)decoderSizeRefusalReason(d, item);
      // The decoder's own maximum, or a row of the level limits.
      const std::uint16_t maximum = decoderMaximumVideoLevel(d);
      const std::uint16_t level = levelForOutput(item.Width, item.Height, maximum, rate);
      const bool row = level == 30 || level == 31 || level == 32 || level == 40 || level == 41 || level == 42 ||
                       level == 50 || level == 51 || level == 52;
      // With a decoder maximum of 41, a level of 40 passes, 45 fails here and 42 fails the next
      // check. A maximum of 0 sets no ceiling.
      if (level != maximum && !row) fail("a level outside the tables");
      if (maximum != 0 && level > maximum) fail("a level above the decoder's");
    }
  }
  // Called outside the block above, so an empty report is tried as well.
  const auto target = questCompatibilityTargetForMedia(report, "session", item);
  if (target && !valid) fail("a target from an invalid report");
  if (target) {
    const auto& c = target->Capabilities;
    const PictureSize out = fittedOutputSize(item.Width, item.Height, c.MaximumWidth, c.MaximumHeight);
    if (item.Width != 0 && item.Height != 0 && (out.Width > c.MaximumWidth || out.Height > c.MaximumHeight)) {
      fail("output beyond the box");
    }
    if (c.AudioChannels != 1 && c.AudioChannels != 2) fail("channels");
  }
  // The limit lies between 0 and 4999, and the result must be even and at least 2 even when the
  // limit or the item's size is zero.
  const PictureSize edged = limitLongestEdge(item.Width, item.Height, take<std::uint32_t>(rest) % 5000);
  if (!evenSize(edged.Width) || !evenSize(edged.Height)) fail("an odd edge limit");
  return 0;
}
