/*
 * Reads a client's report of what it can decode from JSON and judges whether the report is
 * acceptable. The two steps are separate: readDecodeCapabilities only turns JSON into the
 * structure, and validDecodeCapabilities then applies the limits and refuses duplicates.
 * Validation compares words in a normal form made by normalCapabilityToken and normalCodec, but
 * leaves the report's own spelling unchanged. Later code that compares these words therefore has
 * to normalise them again.
 */
#include "servermode/decode_capabilities.h"

#include <array>
#include <set>

#include "base/text.h"

namespace zelvane::servermode {

namespace {

constexpr std::size_t kMaxToken = 64;
constexpr std::size_t kMaxListed = 32;
// Bounds the profile and level lists and also the number of supported sizes.
constexpr std::size_t kMaxConstants = 64;
constexpr std::uint32_t kMaxDimension = 16384;
constexpr std::uint32_t kMaxAlignment = 256;
// The cast comes before the shift because shifting a 32-bit int by 40 would be undefined.
constexpr std::uint64_t kMaxBitrate = std::uint64_t(1) << 40;
constexpr double kMaxFrameRate = 1000;

// Indexed by byte value. Capitals are absent because normalCapabilityToken lowers each character
// before looking it up. The index is cast to unsigned char because a plain char may be negative.
const std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> set{};
  for (int c = 'a'; c <= 'z'; ++c) set[c] = true;
  for (int c = '0'; c <= '9'; ++c) set[c] = true;
  for (char c : std::string_view("/-._,")) set[static_cast<unsigned char>(c)] = true;
  return set;
}();

// An empty list passes; one negative value fails the whole list.
bool validConstants(const std::vector<std::int64_t>& values) {
  if (values.size() > kMaxConstants) return false;
  for (auto v : values) {
    if (v < 0) return false;
  }
  return true;
}

// substr clamps the length, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool readConstants(StrictReader& r, std::vector<std::int64_t>& out) {
  out.clear();
  return r.Array([&] {
    std::int64_t v = 0;
    if (!r.Int64(v)) return false;
    out.push_back(v);
    return true;
  });
}

// Fills a fresh vector and hands it over only on success, so a failed read leaves out as it was.
// An empty array becomes null, which validDecodeCapabilities treats as no size list at all.
bool readSizes(StrictReader& r, std::shared_ptr<const std::vector<VideoSizeSupport>>& out) {
  auto sizes = std::make_shared<std::vector<VideoSizeSupport>>();
  const bool ok = r.Array([&] {
    VideoSizeSupport s;
    if (!r.Object([&](std::string_view key) {
          if (key == "width") return r.Uint32(s.Width);
          if (key == "height") return r.Uint32(s.Height);
          if (key == "maxFrameRate") return r.Float64(s.MaxFrameRate);
          return false;
        })) {
      return false;
    }
    sizes->push_back(s);
    return true;
  });
  if (!ok) return false;
  out = sizes->empty() ? nullptr : std::shared_ptr<const std::vector<VideoSizeSupport>>(std::move(sizes));
  return true;
}

bool readVideo(StrictReader& r, VideoDecodeCapability& d) {
  return r.Object([&](std::string_view key) {
    if (key == "codec") return r.String(d.Codec);
    if (key == "mimeType") return r.String(d.MIMEType);
    if (key == "hardwareAccelerated") return r.Bool(d.HardwareAccelerated);
    if (key == "maxWidth") return r.Uint32(d.MaxWidth);
    if (key == "maxHeight") return r.Uint32(d.MaxHeight);
    if (key == "profiles") return readConstants(r, d.Profiles);
    if (key == "levels") return readConstants(r, d.Levels);
    if (key == "minWidth") return r.Uint32(d.MinWidth);
    if (key == "minHeight") return r.Uint32(d.MinHeight);
    if (key == "widthAlignment") return r.Uint32(d.WidthAlignment);
    if (key == "heightAlignment") return r.Uint32(d.HeightAlignment);
    if (key == "maxBitrate") return r.Uint64(d.MaxBitrate);
    if (key == "supportedSizes") return readSizes(r, d.SupportedSizes);
    return false;
  });
}

bool readAudio(StrictReader& r, AudioDecodeCapability& d) {
  return r.Object([&](std::string_view key) {
    if (key == "codec") return r.String(d.Codec);
    if (key == "mimeType") return r.String(d.MIMEType);
    if (key == "hardwareAccelerated") return r.Bool(d.HardwareAccelerated);
    if (key == "profiles") return readConstants(r, d.Profiles);
    if (key == "levels") return readConstants(r, d.Levels);
    if (key == "maxChannels") return r.Uint8(d.MaxChannels);
    return false;
  });
}

}  // namespace

// Returns the trimmed, lower-case word, or an empty string for anything unacceptable, so callers
// test for empty. The length limit applies after trimming. " Video/MP4 " gives "video/mp4", while
// "video mp4" gives "" because an inner space is not a permitted byte.
std::string normalCapabilityToken(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || trimmed.size() > kMaxToken) return {};
  std::string out(trimmed);
  for (char& c : out) {
    c = base::LowerASCII(c);
    if (!kTokenBytes[static_cast<unsigned char>(c)]) return {};
  }
  return out;
}

// Folds known aliases into one name, so " HVC1 " gives "hevc". Only whole words match:
// "avc1.640028" is returned unchanged, as is any other unknown but well-formed token. A malformed
// word stays empty.
std::string normalCodec(std::string_view text) {
  std::string token = normalCapabilityToken(text);
  if (token == "h264" || token == "avc" || token == "avc1") return "h264";
  if (token == "hevc" || token == "h265" || token == "hev1" || token == "hvc1") return "hevc";
  if (token == "av1" || token == "av01") return "av1";
  if (token == "vp8" || token == "vp08") return "vp8";
  if (token == "vp9" || token == "vp09") return "vp9";
  return token;
}

// An absent report is invalid here although readDecodeCapabilities accepts a JSON null. At least
// one container is required, but both decoder lists may be empty.
bool validDecodeCapabilities(const std::optional<DecodeCapabilities>& report) {
  if (!report) return false;
  const DecodeCapabilities& c = *report;
  if (c.Containers.empty() || c.Containers.size() > kMaxListed) return false;
  if (c.VideoDecoders.size() > kMaxListed || c.AudioDecoders.size() > kMaxListed) return false;
  std::set<std::string> containers;
  for (const auto& word : c.Containers) {
    std::string token = normalCapabilityToken(word);
    // Duplicates are found on the normal form, so "MP4" and "mp4 " in one report refuse it.
    if (token.empty() || !containers.insert(std::move(token)).second) return false;
  }
  std::set<std::string> pairs;
  for (const auto& d : c.VideoDecoders) {
    const std::string codec = normalCodec(d.Codec);
    const std::string mime = normalCapabilityToken(d.MIMEType);
    // A malformed MIME type has become empty and so fails the prefix test too.
    if (codec.empty() || !startsWith(mime, "video/")) return false;
    // Video entries must be hardware decoders; the audio loop below has no such condition.
    if (!d.HardwareAccelerated) return false;
    // Only upper bounds: 0 passes, 16384 passes and 16385 fails. Minimums are not compared with
    // maximums.
    if (d.MaxWidth > kMaxDimension || d.MaxHeight > kMaxDimension) return false;
    if (!validConstants(d.Profiles) || !validConstants(d.Levels)) return false;
    if (d.MinWidth > kMaxDimension || d.MinHeight > kMaxDimension) return false;
    if (d.WidthAlignment > kMaxAlignment || d.HeightAlignment > kMaxAlignment) return false;
    if (d.MaxBitrate > kMaxBitrate) return false;
    if (d.SupportedSizes) {
      if (d.SupportedSizes->size() > kMaxConstants) return false;
      std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
      for (const auto& s : *d.SupportedSizes) {
        // Unlike the limits above, a listed size must be at least 1 in both directions.
        if (s.Width < 1 || s.Width > kMaxDimension || s.Height < 1 || s.Height > kMaxDimension) return false;
        // Written so that NaN fails too.
        if (!(s.MaxFrameRate >= 0 && s.MaxFrameRate <= kMaxFrameRate)) return false;
        // The frame rate is not part of the key: 1920x1080 listed at 30 and again at 60 is
        // refused, while 1080x1920 counts as a different size.
        if (!seen.insert({s.Width, s.Height}).second) return false;
      }
    }
    // The separator is not a permitted token byte, so two different pairs cannot join into the
    // same key. "avc1" and "h264", both with "video/avc", give "h264|video/avc" twice, and the
    // second refuses the report.
    if (!pairs.insert(codec + "|" + mime).second) return false;
  }
  pairs.clear();
  for (const auto& d : c.AudioDecoders) {
    const std::string codec = normalCodec(d.Codec);
    const std::string mime = normalCapabilityToken(d.MIMEType);
    if (codec.empty() || !startsWith(mime, "audio/")) return false;
    if (!validConstants(d.Profiles) || !validConstants(d.Levels)) return false;
    if (!pairs.insert(codec + "|" + mime).second) return false;
  }
  return true;
}

// A JSON null succeeds and leaves out empty. The report is built in a local and moved out only at
// the end, so a failed read also leaves out empty; the return value tells the two apart. Ranges
// and duplicate entries are not checked here.
bool readDecodeCapabilities(StrictReader& r, std::optional<DecodeCapabilities>& out) {
  out.reset();
  if (r.Null()) return true;
  DecodeCapabilities c;
  const bool ok = r.Object([&](std::string_view key) {
    if (key == "containers") {
      // Starting from an empty list means that reading the key again would replace the earlier
      // entries, not add to them.
      c.Containers.clear();
      return r.Array([&] {
        std::string s;
        if (!r.String(s)) return false;
        c.Containers.push_back(std::move(s));
        return true;
      });
    }
    if (key == "videoDecoders") {
      c.VideoDecoders.clear();
      return r.Array([&] {
        VideoDecodeCapability d;
        if (!readVideo(r, d)) return false;
        c.VideoDecoders.push_back(std::move(d));
        return true;
      });
    }
    if (key == "audioDecoders") {
      c.AudioDecoders.clear();
      return r.Array([&] {
        AudioDecodeCapability d;
        if (!readAudio(r, d)) return false;
        c.AudioDecoders.push_back(std::move(d));
        return true;
      });
    }
    return false;
  });
  if (!ok) return false;
  out = std::move(c);
  return true;
}



}  // namespace zelvane::servermode
