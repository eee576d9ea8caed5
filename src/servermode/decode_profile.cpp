/*
 * Judges a client's decode report against a media item and plans a conversion when the item cannot
 * be played as it is. For direct play, applyDecodeCapabilities asks unsupportedReason, which tests
 * container, video and audio in turn and returns the first failure as a sentence. For conversion,
 * questCompatibilityTargetForMedia picks the H.264 decoder, finds a picture size it can take
 * through provenConversionBox, and derives the level from that size. Both paths rest on
 * decoderSizeEvidence, so a change to its verdicts moves direct play and conversion together.
 * Codec words must go through normalCodec before they are compared, and a zero in a limit, level
 * or frame rate means unknown.
 */
#include "servermode/decode_profile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "servermode/identifiers.h"

namespace zelvane::servermode {

namespace {

// substr clamps the count, so a string shorter than the prefix compares unequal instead of
// failing.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// One direction of a container match: what the file is, and which reported words accept it. Rows
// with fewer than four words are padded with "", which supportsContainer skips.
struct equivalence {
  std::string_view source;
  std::array<std::string_view, 4> accepted;
};
// A source container on the left also plays on a client that reports any
// word on the right.
constexpr std::array<equivalence, 5> kContainerEquivalents{{
    {"mov", {"mp4", "m4v", "m4a", "mov"}},
    {"mp4", {"mp4", "m4v", "m4a", "mov"}},
    {"m4a", {"mp4", "m4a", "", ""}},
    {"matroska", {"matroska", "mkv", "webm", ""}},
    {"webm", {"webm", "matroska", "mkv", ""}},
}};

// One row of limits per level, the level written as ten times its number (31 is level 3.1).
// levelForOutput takes the first row that fits and uses the last row as its fallback, so rows must
// stay in ascending order.
struct levelRow {
  std::uint16_t level;
  // Largest picture, in 16x16 macroblocks.
  std::uint32_t maxFS;
  // Highest throughput, in macroblocks per second.
  std::uint32_t maxMBPS;
};
// ITU-T H.264 Table A-1, levels 3.0 to 5.2.
constexpr std::array<levelRow, 9> kLevelLimits{{
    {30, 1620, 40500},
    {31, 3600, 108000},
    {32, 5120, 216000},
    {40, 8192, 245760},
    {41, 8192, 245760},
    {42, 8704, 522240},
    {50, 22080, 589824},
    {51, 36864, 983040},
    {52, 36864, 2073600},
}};
// Used when the decoder's level has no row, as for a codec other than H.264, whose level is 0.
// 1920x1080 counts 8160 macroblocks and still fits.
constexpr std::uint32_t kDefaultFrameSizeLimit = 8192;
// Assumed side limit when the decoder reports neither a maximum width nor a maximum height.
constexpr std::uint32_t kDefaultEdge = 1920;
// Cap on the longer side of a converted picture, even when the decoder takes larger ones.
constexpr std::uint32_t kLongestOutputEdge = 1920;

// Android AVC level constants; 2 (level 1b) and anything unlisted is
// ignored.
std::uint16_t androidLevel(std::int64_t constant) {
  // The result is ten times the level number, so 512 gives 31. The 0 for unlisted constants loses
  // every std::max in decoderMaximumVideoLevel, which is how they are ignored.
  switch (constant) {
    case 1: return 10;
    case 4: return 11;
    case 8: return 12;
    case 16: return 13;
    case 32: return 20;
    case 64: return 21;
    case 128: return 22;
    case 256: return 30;
    case 512: return 31;
    case 1024: return 32;
    case 2048: return 40;
    case 4096: return 41;
    case 8192: return 42;
    case 16384: return 50;
    case 32768: return 51;
    case 65536: return 52;
    case 131072: return 60;
    case 262144: return 61;
    case 524288: return 62;
    default: return 0;
  }
}

// Android AVC profile constants.
std::string_view androidProfile(std::int64_t constant) {
  // 65536 folds into the same name as 1, and 524288 into the same name as 8. Any other constant
  // gives an empty name, which matches nothing in decoderVideoProfiles.
  switch (constant) {
    case 1: return "baseline";
    case 2: return "main";
    case 8: return "high";
    case 65536: return "baseline";
    case 524288: return "high";
    default: return {};
  }
}

// Rounds down to an even number but never below 2, so 405 becomes 404 and 0 becomes 2. Callers
// that must keep a zero size have to test for it before calling. The 64-bit input lets them pass
// products directly; values past 32 bits are clamped first.
std::uint32_t evenSize(std::uint64_t v) {
  if (v < 2) return 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xffffffffu) & ~std::uint64_t(1));
}

// A partly covered block counts as a whole one: 1920x1080 is 120 x 68 = 8160, because 1080 / 16 is
// 67.5. Widening before the addition keeps sides near the 32-bit maximum from wrapping.
std::uint64_t macroblocks(std::uint32_t width, std::uint32_t height) {
  return ((std::uint64_t(width) + 15) / 16) * ((std::uint64_t(height) + 15) / 16);
}

// Looks for the decoder's exact level in the table rather than the nearest row, and falls back to
// the default when there is none.
std::uint32_t frameSizeLimit(const VideoDecodeCapability& d) {
  const std::uint16_t level = decoderMaximumVideoLevel(d);
  for (const auto& row : kLevelLimits) {
    if (row.level == level) return row.maxFS;
  }
  return kDefaultFrameSizeLimit;
}

// The smaller of the two maxima, so a square of this side stays within both and a picture inside
// it fits in either orientation. A maximum of 3840x2160 gives 2160.
std::uint32_t decoderEdge(const VideoDecodeCapability& d) {
  if (d.MaxWidth != 0 && d.MaxHeight != 0) return std::min(d.MaxWidth, d.MaxHeight);
  if (d.MaxWidth != 0) return d.MaxWidth;
  if (d.MaxHeight != 0) return d.MaxHeight;
  return kDefaultEdge;
}

// Reads the rate only when the inspection marked it as known. The 0 otherwise returned makes the
// rate checks pass instead of comparing against a meaningless number.
double knownFrameRate(const RemoteMedia& item) {
  return item.SourceProfile.Knowledge.FrameRate ? item.SourceProfile.FrameRate : 0;
}

// True only when both numbers are known; an unknown rate or an unlimited size never counts as
// exceeding.
bool rateExceeds(double rate, double ceiling) { return rate > 0 && ceiling > 0 && rate > ceiling; }

}  // namespace

// Any one matching word is enough. For "matroska,webm" and a client that reports "mkv", the first
// word is not in the set itself, but its equivalents row contains "mkv", so the answer is true.
bool supportsContainer(std::string_view container, std::string_view mimeType,
                       const std::vector<std::string>& reported) {
  std::vector<std::string> candidates;
  const std::string lowered = base::LowerASCII(base::TrimSpace(container));
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = lowered.find(',', from);
    candidates.push_back(lowered.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  // Without a container the MIME type stands in, with and without its prefix: "video/mp4" adds
  // "mp4" and "video/mp4". The blank first candidate stays in the list and is skipped below, since
  // its token is empty.
  if (candidates.size() == 1 && base::TrimSpace(candidates[0]).empty()) {
    const std::string mime = base::LowerASCII(mimeType);
    candidates.push_back(startsWith(mime, "video/") ? mime.substr(6) : mime);
    candidates.push_back(startsWith(mime, "audio/") ? mime.substr(6) : mime);
  }
  // The transparent comparator lets the string_view words of the table be looked up without
  // building strings.
  std::set<std::string, std::less<>> set;
  for (const auto& r : reported) {
    if (auto t = normalCapabilityToken(r); !t.empty()) set.insert(std::move(t));
  }
  for (const auto& candidate : candidates) {
    const std::string token = normalCapabilityToken(candidate);
    if (token.empty()) continue;
    if (set.contains(token)) return true;
    for (const auto& row : kContainerEquivalents) {
      if (row.source != token) continue;
      for (auto word : row.accepted) {
        if (!word.empty() && set.contains(word)) return true;
      }
    }
  }
  return false;
}

// The codec must already be normalised, because only the decoder's side is normalised here. The
// result points into the given vector and is valid only while that vector lives unchanged.
const VideoDecodeCapability* findVideoDecoder(std::string_view codec,
                                              const std::vector<VideoDecodeCapability>& decoders) {
  const VideoDecodeCapability* best = nullptr;
  std::uint64_t bestArea = 0;
  for (const auto& d : decoders) {
    if (!d.HardwareAccelerated || normalCodec(d.Codec) != codec) continue;
    const std::uint64_t area = std::uint64_t(d.MaxWidth) * d.MaxHeight;
    // The null test lets a decoder with no reported maximum, whose area is 0, still be chosen when
    // nothing larger is found.
    if (best == nullptr || area > bestArea) {
      best = &d;
      bestArea = area;
    }
  }
  return best;
}

std::string displayCodec(std::string_view codec) {
  if (codec == "h264") return "H.264";
  if (codec == "hevc") return "HEVC";
  if (codec == "av1") return "AV1";
  if (codec == "vp9") return "VP9";
  if (codec == "ac3") return "Dolby Digital";
  if (codec == "eac3" || codec == "eac3_joc") return "Dolby Digital Plus";
  if (codec == "dts" || codec == "dts_hd") return "DTS";
  if (codec == "truehd") return "Dolby TrueHD";
  // Words without a display name are shown in upper case, so "opus" becomes "OPUS".
  return base::UpperASCII(codec);
}

std::string formatDimensions(std::uint32_t width, std::uint32_t height) {
  return fmt::format("{}x{}", width, height);
}

std::string formatFrameRate(double rate) { return fmt::format("{:.4g}", rate); }

// Explains a Refused verdict, checking the limits in the order decoderSizeEvidence does. A refusal
// for alignment has no sentence of its own and ends in the general one. The two functions must
// change together, or the sentence may no longer fit the verdict.
std::string decoderSizeRefusalReason(const VideoDecodeCapability& d, const RemoteMedia& item) {
  const std::string dims = formatDimensions(item.Width, item.Height);
  if (d.MaxWidth != 0 && d.MaxWidth < item.Width) {
    return fmt::format("This video is {}, wider than this headset's {}-pixel decoder width limit.", dims, d.MaxWidth);
  }
  if (d.MaxHeight != 0 && d.MaxHeight < item.Height) {
    return fmt::format("This video is {}, taller than this headset's {}-pixel decoder height limit.", dims,
                       d.MaxHeight);
  }
  if (d.MinWidth != 0 && d.MinWidth > item.Width) {
    return "This video is " + dims + ", narrower than this headset's decoder minimum.";
  }
  if (d.MinHeight != 0 && d.MinHeight > item.Height) {
    return "This video is " + dims + ", shorter than this headset's decoder minimum.";
  }
  const double rate = knownFrameRate(item);
  if (d.SupportedSizes && rate > 0) {
    for (const auto& s : *d.SupportedSizes) {
      if (s.Width == item.Width && s.Height == item.Height && s.MaxFrameRate > 0 && s.MaxFrameRate < rate) {
        return "This headset decodes " + dims + " up to " + formatFrameRate(s.MaxFrameRate) +
               " frames per second, and this video is " + formatFrameRate(rate) + ".";
      }
    }
  }
  return "This video is " + dims + ", which this headset's decoder does not accept.";
}

// The order decides which sentence the user sees: container first, then video, then audio. Items
// whose MIME type is not video skip the decoder checks.
std::string unsupportedReason(const DecodeCapabilities& report, const RemoteMedia& item) {
  if (!supportsContainer(item.Container, item.MIMEType, report.Containers)) {
    return "This container is not supported for direct play on this headset.";
  }
  const std::string mime = base::LowerASCII(item.MIMEType);
  if (startsWith(mime, "video/")) {
    const std::string codec = normalCodec(item.VideoCodec);
    if (codec.empty()) return "The video codec could not be identified, so direct play is disabled.";
    const VideoDecodeCapability* d = findVideoDecoder(codec, report.VideoDecoders);
    if (d == nullptr) return "The " + displayCodec(codec) + " video codec is not hardware-decoded by this headset.";
    switch (decoderSizeEvidence(item.Width, item.Height, knownFrameRate(item), *d)) {
      // Unproven blocks direct play just as Refused does; only the sentence differs, depending on
      // whether the size is known.
      case SizeVerdict::Unproven:
        if (item.Width != 0 && item.Height != 0) {
          return "This headset has not confirmed it can decode this video at " +
                 formatDimensions(item.Width, item.Height) + ", so the host will convert it.";
        }
        return "This video's dimensions are unknown, so direct play is disabled.";
      case SizeVerdict::Refused:
        return decoderSizeRefusalReason(*d, item);
      case SizeVerdict::Proven:
        // Leaves the switch only; the audio track still has to pass below.
        break;
    }
  }
  // A video without an audio codec passes, while an audio item without one is refused. Unlike
  // video, an audio decoder need not be hardware accelerated.
  if (!base::TrimSpace(item.AudioCodec).empty()) {
    const std::string codec = normalCodec(item.AudioCodec);
    bool found = false;
    for (const auto& a : report.AudioDecoders) found = found || (!codec.empty() && normalCodec(a.Codec) == codec);
    if (!found) {
      // When the codec word cannot be normalised, the item's own word is shown so that the
      // sentence still names something.
      return "The " + displayCodec(codec.empty() ? base::LowerASCII(base::TrimSpace(item.AudioCodec)) : codec) +
             " audio track is not supported by this headset.";
    }
  } else if (startsWith(mime, "audio/")) {
    return "The audio codec could not be identified, so direct play is disabled.";
  }
  return {};
}

// Can only take direct play away, never grant it. Without a report the item comes back unchanged,
// so a caller that wants a fresh judgement must set DirectPlay first, as questMediaFromInspection
// does.
RemoteMedia applyDecodeCapabilities(const DecodeCapabilities* report, RemoteMedia item) {
  if (report == nullptr || !item.Available || !item.DirectPlay) return item;
  if (std::string reason = unsupportedReason(*report, item); !reason.empty()) {
    item.DirectPlay = false;
    item.Unsupported = std::move(reason);
  }
  return item;
}

std::vector<std::string> formatSupportedSizes(const std::vector<VideoSizeSupport>& sizes) {
  std::vector<std::string> out;
  out.reserve(sizes.size());
  for (const auto& s : sizes) {
    std::string text = formatDimensions(s.Width, s.Height);
    if (s.MaxFrameRate > 0) text += "@" + formatFrameRate(s.MaxFrameRate);
    out.push_back(std::move(text));
  }
  // Sorts as text, not by size, so "1280x720" comes before "640x480". This makes the output
  // independent of the order in the report.
  std::sort(out.begin(), out.end());
  return out;
}

diagnostics::Fields decodeProfileDiagnosticFields(std::string_view clientType, std::string_view deviceID,
                                                  const std::optional<DecodeCapabilities>& report) {
  diagnostics::Fields f;
  f["clientType"] = std::string(clientType);
  // The device is recorded by its correlation value, not by the ID passed in.
  f["deviceCorrelation"] = diagnosticCorrelation(deviceID);
  f["reported"] = report.has_value();
  // An absent report yields just the three fields above, so readers must check "reported" before
  // looking for the rest.
  if (!report) return f;
  std::vector<std::string> containers;
  for (const auto& c : report->Containers) {
    if (auto t = normalCapabilityToken(c); !t.empty()) containers.push_back(std::move(t));
  }
  std::sort(containers.begin(), containers.end());
  diagnostics::List containerList(containers.begin(), containers.end());
  f["containers"] = std::move(containerList);
  auto ints = [](const std::vector<std::int64_t>& v) {
    diagnostics::List l;
    for (auto n : v) l.emplace_back(n);
    return l;
  };
  diagnostics::List videos;
  bool joint = false;
  for (const auto& d : report->VideoDecoders) {
    diagnostics::Fields v;
    v["codec"] = normalCodec(d.Codec);
    v["mimeType"] = normalCapabilityToken(d.MIMEType);
    v["hardwareAccelerated"] = d.HardwareAccelerated;
    v["maxWidth"] = d.MaxWidth;
    v["maxHeight"] = d.MaxHeight;
    v["minWidth"] = d.MinWidth;
    v["minHeight"] = d.MinHeight;
    v["widthAlignment"] = d.WidthAlignment;
    v["heightAlignment"] = d.HeightAlignment;
    v["maxBitrate"] = d.MaxBitrate;
    v["androidProfiles"] = ints(d.Profiles);
    v["androidLevels"] = ints(d.Levels);
    const auto names = decoderVideoProfiles(d);
    v["mappedProfiles"] = diagnostics::List(names.begin(), names.end());
    v["mappedMaximumLevel"] = decoderMaximumVideoLevel(d);
    const auto sizes = d.SupportedSizes ? formatSupportedSizes(*d.SupportedSizes) : std::vector<std::string>{};
    // Becomes true once any decoder lists sizes, which marks limits reported as width and height
    // together rather than as separate maxima.
    joint = joint || !sizes.empty();
    v["supportedSizes"] = diagnostics::List(sizes.begin(), sizes.end());
    videos.emplace_back(std::move(v));
  }
  f["videoDecoders"] = std::move(videos);
  diagnostics::List audios;
  for (const auto& a : report->AudioDecoders) {
    diagnostics::Fields v;
    v["codec"] = normalCodec(a.Codec);
    v["mimeType"] = normalCapabilityToken(a.MIMEType);
    v["hardwareAccelerated"] = a.HardwareAccelerated;
    v["maxChannels"] = a.MaxChannels;
    audios.emplace_back(std::move(v));
  }
  f["audioDecoders"] = std::move(audios);
  f["jointSizeEvidence"] = joint;
  return f;
}

void recordDecodeProfile(Authority* host, std::string_view clientType, std::string_view deviceID,
                         const std::optional<DecodeCapabilities>& report) {
  if (host == nullptr) return;
  // The cleaned word serves only for this test; the recorded field keeps clientType as it was
  // passed.
  const std::string kind = base::LowerASCII(base::TrimSpace(clientType));
  if (kind != "headset" && kind != "tv") return;
  host->RecordRemoteDiagnostic("Capabilities", "DecodeProfileReported",
                               decodeProfileDiagnosticFields(clientType, deviceID, report));
}

std::vector<std::string> decoderVideoProfiles(const VideoDecodeCapability& d) {
  if (normalCodec(d.Codec) != "h264") return {};
  // Flags instead of a list remove duplicates and fix the output order whatever order the report
  // uses: 8, 65536, 1 gives "baseline", "high".
  bool seen[3] = {false, false, false};
  for (auto c : d.Profiles) {
    const auto name = androidProfile(c);
    if (name == "baseline") seen[0] = true;
    if (name == "main") seen[1] = true;
    if (name == "high") seen[2] = true;
  }
  std::vector<std::string> out;
  if (seen[0]) out.emplace_back("baseline");
  if (seen[1]) out.emplace_back("main");
  if (seen[2]) out.emplace_back("high");
  return out;
}

std::uint16_t decoderMaximumVideoLevel(const VideoDecodeCapability& d) {
  if (normalCodec(d.Codec) != "h264") return 0;
  std::uint16_t best = 0;
  for (auto c : d.Levels) best = std::max(best, androidLevel(c));
  return best;
}

// Picks the lowest level whose picture size and throughput both suffice, without exceeding a known
// maximum. 1280x720 at 30 is 3600 macroblocks and 108000 per second, exactly level 31. 1920x1080
// at 60 needs 489600 per second, so it gets 42, or 41 when the maximum is 41. A maximum of 0 means
// unknown.
std::uint16_t levelForOutput(std::uint32_t width, std::uint32_t height, std::uint16_t maximumLevel,
                             double frameRate) {
  if (width == 0 || height == 0) return maximumLevel;
  const double rate = frameRate > 0 ? frameRate : 30;
  const std::uint64_t mbs = macroblocks(width, height);
  const double perSecond = std::floor(static_cast<double>(mbs) * rate + 0.5);
  for (const auto& row : kLevelLimits) {
    if (row.maxFS >= mbs && static_cast<double>(row.maxMBPS) >= perSecond) {
      // Later rows have higher levels still, so the search ends and the maximum itself is
      // declared.
      if (maximumLevel != 0 && maximumLevel < row.level) break;
      return row.level;
    }
  }
  return maximumLevel != 0 ? maximumLevel : kLevelLimits.back().level;
}

// Refused means a reported limit rules the size out; Unproven means the report does not settle it.
// Hard limits come first, then the size list, and the general estimate is used only when there is
// no list.
SizeVerdict decoderSizeEvidence(std::uint32_t width, std::uint32_t height, double frameRate,
                                const VideoDecodeCapability& d) {
  if (width == 0 || height == 0) return SizeVerdict::Unproven;
  if ((d.MaxWidth != 0 && d.MaxWidth < width) || (d.MaxHeight != 0 && d.MaxHeight < height) ||
      (d.MinWidth != 0 && d.MinWidth > width) || (d.MinHeight != 0 && d.MinHeight > height)) {
    return SizeVerdict::Refused;
  }
  // An alignment of 0 or 1 sets no condition, and the test also keeps the modulo from dividing by
  // zero.
  if ((d.WidthAlignment > 1 && width % d.WidthAlignment != 0) ||
      (d.HeightAlignment > 1 && height % d.HeightAlignment != 0)) {
    return SizeVerdict::Refused;
  }
  if (d.SupportedSizes && !d.SupportedSizes->empty()) {
    bool covered = false;
    for (const auto& s : *d.SupportedSizes) {
      if (s.Width == 0 || s.Height == 0) continue;
      if (s.Width == width && s.Height == height) {
        // An exact entry decides at once, even if a larger entry before it already covered the
        // size.
        return rateExceeds(frameRate, s.MaxFrameRate) ? SizeVerdict::Refused : SizeVerdict::Proven;
      }
      // A larger entry proves a smaller picture if its rate suffices. With only 1920x1088 at 30
      // listed, 1920x1080 is Proven at 30 but merely Unproven at 60, since no entry speaks about
      // that exact size.
      if (s.Width >= width && s.Height >= height && !rateExceeds(frameRate, s.MaxFrameRate)) covered = true;
    }
    return covered ? SizeVerdict::Proven : SizeVerdict::Unproven;
  }
  // Without a list, both sides must stay within the edge and the macroblock count within the
  // level. A decoder with maxima of 3840x2160 has edge 2160, so 2560x1440 stays Unproven.
  const std::uint32_t edge = decoderEdge(d);
  if (width > edge || height > edge) return SizeVerdict::Unproven;
  if (macroblocks(width, height) > frameSizeLimit(d)) return SizeVerdict::Unproven;
  return SizeVerdict::Proven;
}

// Keeps the aspect ratio and never enlarges: a source that fits the box is only made even.
// Otherwise the full box width is tried, then the full height. 1080x1920 in 1280x720 would need
// height 2275 at full width, so it becomes 404x720. A zero side returns the source size untouched
// and avoids dividing by zero.
PictureSize fittedOutputSize(std::uint32_t w, std::uint32_t h, std::uint32_t bw, std::uint32_t bh) {
  if (w == 0 || h == 0 || bw == 0 || bh == 0) return {w, h};
  if (bw >= w && bh >= h) return {evenSize(w), evenSize(h)};
  const std::uint64_t atWidth = std::uint64_t(bw) * h / w;
  if (atWidth <= bh) return {evenSize(bw), evenSize(atWidth)};
  const std::uint64_t atHeight = std::uint64_t(bh) * w / h;
  return {evenSize(atHeight), evenSize(bh)};
}

// Scales both sides by the same factor, so 4096x2048 with limit 1920 becomes 1920x960. A limit of
// 0 means none.
PictureSize limitLongestEdge(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
  const std::uint32_t longer = std::max(w, h);
  if (limit > 0 && limit < longer) {
    return {evenSize(std::uint64_t(w) * limit / longer), evenSize(std::uint64_t(h) * limit / longer)};
  }
  return {evenSize(w), evenSize(h)};
}

PictureSize limitMacroblocks(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
  if (limit == 0) return {evenSize(w), evenSize(h)};
  // Shrinks both sides by 1/16 per round, roughly keeping the aspect ratio. With limit 5120,
  // 1920x1080 passes through 1800x1012, 1686x948 and 1580x888 to 1480x832, which counts 4836. The
  // loop also stops once a side is 16 or less, even if the count is still above the limit.
  while (macroblocks(w, h) > limit && w > 16 && h > 16) {
    w = evenSize(std::uint64_t(w) * 15 / 16);
    h = evenSize(std::uint64_t(h) * 15 / 16);
  }
  return {evenSize(w), evenSize(h)};
}

// Returns the largest fitted picture the decoder is proven to take, not the reported entry it came
// from. A zero Width means none was found, and a FrameRate of 0 means the rate is unknown.
ConversionBox provenConversionBox(std::uint32_t sw, std::uint32_t sh, const VideoDecodeCapability& d) {
  ConversionBox best;
  const std::uint32_t mbLimit = frameSizeLimit(d);
  auto candidate = [&](std::uint32_t bw, std::uint32_t bh, double rate) {
    const PictureSize fitted = fittedOutputSize(sw, sh, bw, bh);
    const PictureSize edged = limitLongestEdge(fitted.Width, fitted.Height, kLongestOutputEdge);
    const PictureSize limited = limitMacroblocks(edged.Width, edged.Height, mbLimit);
    if (limited.Width == 0 || limited.Height == 0) return;
    // Fitting and rounding can produce a size that breaks the alignment or minimum, so the final
    // size is tested again, now with its rate.
    if (decoderSizeEvidence(limited.Width, limited.Height, rate, d) != SizeVerdict::Proven) return;
    // Strictly larger, so on equal areas the earlier entry and its frame rate are kept.
    if (std::uint64_t(limited.Width) * limited.Height > std::uint64_t(best.Width) * best.Height) {
      best = {limited.Width, limited.Height, rate};
    }
  };
  if (d.SupportedSizes) {
    for (const auto& s : *d.SupportedSizes) {
      if (s.Width == 0 || s.Height == 0) continue;
      // Rate 0 tests the size alone; the entry's own rate is applied inside candidate.
      if (decoderSizeEvidence(s.Width, s.Height, 0, d) != SizeVerdict::Proven) continue;
      candidate(s.Width, s.Height, s.MaxFrameRate);
    }
  }
  // Reached without a list or when no entry worked. Square boxes suit landscape and portrait
  // sources alike, and decoderSizeEvidence still consults a list if there is one. Edges run 1920,
  // 1440, 1080 and so on; the floor of 64 ends the loop after at most 12 rounds.
  if (best.Width == 0) {
    std::uint32_t edge = std::min(decoderEdge(d), kLongestOutputEdge);
    for (int round = 0; round < 24 && edge >= 64; ++round) {
      candidate(edge, edge, 0);
      if (best.Width != 0) break;
      edge = evenSize(std::uint64_t(edge) * 3 / 4);
    }
  }
  return best;
}

// Must run after applyDecodeCapabilities, because it reads the final DirectPlay. The flag is
// assigned in both cases, so an old true is cleared. clientType is compared exactly and has to
// arrive trimmed and in lower case.
RemoteMedia questConversionCandidate(std::string_view clientType, RemoteMedia item) {
  item.ConversionCandidate =
      clientType == "headset" && item.Available && !item.DirectPlay && startsWith(base::LowerASCII(item.MIMEType), "video/");
  return item;
}

RemoteMedia questMediaFromInspection(const DecodeCapabilities* report, std::string_view clientType, RemoteMedia item,
                                     const mediacompat::SourceProfile& profile) {
  // Container and MIME type keep their earlier values when the inspection found none. The fields
  // below are replaced even by empty or zero values, so old codecs and sizes do not outlive the
  // inspection.
  if (!profile.Container.empty()) item.Container = profile.Container;
  if (!profile.MIMEType.empty()) item.MIMEType = profile.MIMEType;
  item.VideoCodec = profile.VideoCodec;
  item.AudioCodec = profile.AudioCodec;
  item.Width = profile.Width;
  item.Height = profile.Height;
  item.SourceProfile = profile;
  // Earlier verdicts are wiped so the item is judged afresh; applyDecodeCapabilities would skip an
  // item whose DirectPlay is still false. SourceProfile must already be set, since the frame rate
  // is read from it.
  item.DirectPlay = !item.Invalid;
  item.Unsupported.clear();
  return questConversionCandidate(clientType, applyDecodeCapabilities(report, std::move(item)));
}

// Takes the highest count among decoders for an already normalised codec. 0 means either no such
// decoder or no count reported.
std::uint8_t reportedAudioChannels(const DecodeCapabilities& report, std::string_view codec) {
  std::uint8_t best = 0;
  for (const auto& a : report.AudioDecoders) {
    if (normalCodec(a.Codec) == codec) best = std::max(best, a.MaxChannels);
  }
  return best;
}

std::optional<mediacompat::TargetCapabilities> questCompatibilityTargetForMedia(
    const std::optional<DecodeCapabilities>& report, std::string_view sessionIdentity, const RemoteMedia& item) {
  // The validity test comes first because it rejects an absent report, which makes the later uses
  // of report-> possible.
  if (!validDecodeCapabilities(report) || !supportsContainer("mp4", "video/mp4", report->Containers)) {
    return std::nullopt;
  }
  const VideoDecodeCapability* decoder = findVideoDecoder("h264", report->VideoDecoders);
  if (decoder == nullptr) return std::nullopt;
  bool aac = false;
  for (const auto& a : report->AudioDecoders) aac = aac || normalCodec(a.Codec) == "aac";
  if (!aac) return std::nullopt;
  const ConversionBox box = provenConversionBox(item.Width, item.Height, *decoder);
  if (box.Width == 0 || box.Height == 0) return std::nullopt;
  // A size without a known rate is planned at 30 frames per second.
  const double rate = box.FrameRate > 0 ? box.FrameRate : 30;
  // The level must describe the picture actually produced, so the source is fitted into the box
  // once more instead of using the box itself.
  const PictureSize output = fittedOutputSize(item.Width, item.Height, box.Width, box.Height);
  const std::uint16_t maxLevel = decoderMaximumVideoLevel(*decoder);

  mediacompat::TargetCapabilities t;
  t.TargetClass = "Quest";
  t.Provider = "Headset";
  t.Transport = "AuthenticatedTLS";
  t.RequestingSession = std::string(sessionIdentity);
  t.Evidence = "REPORTED";
  auto& c = t.Capabilities;
  c.Containers = {"mp4"};
  for (const auto& d : report->VideoDecoders) {
    if (d.HardwareAccelerated) c.VideoCodecs.push_back(normalCodec(d.Codec));
  }
  c.VideoProfiles = decoderVideoProfiles(*decoder);
  // With no recognised profile constant, all three names are assumed, which makes "main" the
  // output profile below.
  if (c.VideoProfiles.empty()) c.VideoProfiles = {"baseline", "main", "high"};
  for (const auto& a : report->AudioDecoders) c.AudioCodecs.push_back(normalCodec(a.Codec));
  c.OutputContainer = "mp4";
  c.OutputVideoCodec = "h264";
  // Prefers "main", else takes the first in the fixed order: "baseline" and "high" give
  // "baseline". The list cannot be empty here because of the fallback above.
  c.OutputVideoProfile = std::find(c.VideoProfiles.begin(), c.VideoProfiles.end(), "main") != c.VideoProfiles.end()
                             ? std::string("main")
                             : c.VideoProfiles.front();
  c.OutputAudioCodec = "aac";
  c.MaximumWidth = box.Width;
  c.MaximumHeight = box.Height;
  c.MaximumFrameRate = rate;
  c.VideoBitDepth = 8;
  // Mono only when the best reported AAC count is exactly 1. An unstated count of 0 and a count of
  // 6 both give stereo.
  c.AudioChannels = reportedAudioChannels(*report, "aac") == 1 ? 1 : 2;
  c.OutputVideoLevel = levelForOutput(output.Width, output.Height, maxLevel, rate);
  c.DirectPlayVideoLevel = maxLevel;
  // A missing bitrate and anything from 12000000 up become 12000000, while 8000000 is kept. The
  // range check also makes the narrowing cast lossless.
  c.MaximumVideoBitrate = decoder->MaxBitrate >= 1 && decoder->MaxBitrate <= 11999999
                              ? static_cast<std::uint32_t>(decoder->MaxBitrate)
                              : 12000000u;
  return t;
}

std::string convertedMIMEType(std::string_view container) {
  if (container == "ts") return "video/mp2t";
  if (container == "mkv") return "video/x-matroska";
  if (container == "webm") return "video/webm";
  return "video/mp4";
}

}  // namespace zelvane::servermode
