/*
 * Turns ffprobe's JSON report into a ProbeResult and merges two such results. parse reads the
 * document through typed getters into plain Stream records, where one field of a wrong type
 * rejects the whole report, and then takes the first audio stream, the first real video stream and
 * all named subtitle streams. Text values pass through small parsers that return nullopt for
 * anything unusable, so a value and its known flag are set together or not at all. Merge relies on
 * those flags to tell a missing value from a known one.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "metaprobe/ffprobe.h"
#include "metaprobe/internal.h"

namespace zelvane::metaprobe::internal {

namespace {

using nlohmann::json;

std::string lowerTrim(std::string_view s) { return base::SimpleLower(base::TrimSpace(s)); }

// Reads one typed field the way a strict decoder does: absent or null keeps
// the zero value, a value of another type makes the whole report invalid.
bool getString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool getInt(const json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // The JSON library stores parsed non-negative integers as unsigned, so ordinary values take this
  // branch. The bound stops one above the int64 maximum from wrapping to a negative number.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

// Accepts an integer only if it fits T, so nothing is cut off silently: 300 channels in an 8-bit
// field make the report invalid instead of becoming 44. A negative number, a fraction or a number
// in quotes is refused as well.
template <typename T>
bool getUnsigned(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
  }
  return false;
}

// A member that must be an object (or null/absent: the empty object).
bool getObject(const json& obj, const char* key, const json*& out) {
  // Static, because out still points at it after the call returns. It is shared by all calls and
  // must stay unmodified.
  static const json empty = json::object();
  out = &empty;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  // Points into the parsed document, which must therefore outlive every use of out.
  out = &*it;
  return true;
}

// One stream as reported, with texts still unparsed. The zero and empty defaults stand for absent
// fields, and parse treats them as unknown.
struct Stream {
  std::string codecType, codecName, profile;
  std::int64_t level = 0;
  std::uint32_t width = 0, height = 0;
  std::string avgFrameRate, rFrameRate, pixFmt, bitsPerRawSample, bitRate, channelLayout, chLayoutName;
  std::uint8_t bitsPerSample = 0, channels = 0;
  bool attachedPicture = false;
};

// Cover art travels as a one-frame video stream marked as an attached
// picture. It is no video of the medium: an MP3 with a cover must stay
// audio for the route choice and the item's kind. A disposition of an
// unexpected shape is read as no mark, so it never spoils the report.
bool attachedPicture(const json& s) {
  auto d = s.find("disposition");
  if (d == s.end() || !d->is_object()) return false;
  auto pic = d->find("attached_pic");
  // The type test comes before get, which would throw on a value such as a string.
  return pic != d->end() && pic->is_number_integer() && pic->get<std::int64_t>() == 1;
}

bool readStream(const json& s, Stream& out) {
  // A null entry counts as a stream without fields; its empty codecType matches no branch in
  // parse, so it has no effect.
  if (s.is_null()) return true;
  if (!s.is_object()) return false;
  const json* ch = nullptr;
  out.attachedPicture = attachedPicture(s);
  // The chain stops at the first field of a wrong type. getObject must run before the last
  // getString, because ch is null until then.
  return getString(s, "codec_type", out.codecType) && getString(s, "codec_name", out.codecName) &&
         getString(s, "profile", out.profile) && getInt(s, "level", out.level) &&
         getUnsigned(s, "width", out.width) && getUnsigned(s, "height", out.height) &&
         getString(s, "avg_frame_rate", out.avgFrameRate) && getString(s, "r_frame_rate", out.rFrameRate) &&
         getString(s, "pix_fmt", out.pixFmt) && getString(s, "bits_per_raw_sample", out.bitsPerRawSample) &&
         getUnsigned(s, "bits_per_sample", out.bitsPerSample) && getString(s, "bit_rate", out.bitRate) &&
         getUnsigned(s, "channels", out.channels) && getString(s, "channel_layout", out.channelLayout) &&
         getObject(s, "ch_layout", ch) && getString(*ch, "name", out.chLayoutName);
}

// A decimal floating-point number, all of the text. A leading "+" is
// accepted, as the system's number parser does.
std::optional<double> parseFloat(std::string_view s) {
  // from_chars takes no leading plus, so one is removed here; the next line refuses a second.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  // This format also reads "inf" and "nan", so callers have to check for finite values themselves.
  // A number beyond the range of double returns an error code and is refused.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isUnknownWord(const std::string& lower) { return lower == "unknown" || lower == "n/a"; }

}  // namespace

// Accepts plain decimal digits with optional outer spaces; a sign, a unit or any other trailing
// text gives nullopt.
std::optional<std::uint64_t> parseBitrate(std::string_view s) {
  s = base::TrimSpace(s);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // Zero is taken as unknown, and values above 10^12 as implausible.
  if (v == 0 || v > 1'000'000'000'000ULL) return std::nullopt;
  return v;
}

// Reads a rate written as a fraction: "30000/1001" gives about 29.97. A plain "25" is refused
// because exactly one slash is required.
std::optional<double> parseFrameRate(std::string_view s) {
  s = base::TrimSpace(s);
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos || s.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  auto num = parseFloat(s.substr(0, slash));
  auto den = parseFloat(s.substr(slash + 1));
  // Both parts must be positive before the division, so "0/0" ends here as unknown.
  if (!num || !den || !std::isfinite(*num) || !std::isfinite(*den) || *num <= 0 || *den <= 0) return std::nullopt;
  double q = *num / *den;
  // Two finite parts can still give an infinite quotient or one that underflows to 0, hence the
  // second check.
  if (!(q > 0) || !std::isfinite(q) || q > 1000) return std::nullopt;
  return q;
}

// Prefers the text field and falls back to the number: "10" with 0 gives 10, while "0", "300" (too
// large for 8 bits) or an empty text leaves the decision to bitsPerSample.
std::optional<std::uint8_t> explicitBitDepth(std::string_view bitsPerRawSample, std::uint8_t bitsPerSample) {
  std::string_view raw = base::TrimSpace(bitsPerRawSample);
  std::uint8_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v, 10);
  if (!raw.empty() && ec == std::errc() && p == raw.data() + raw.size() && v >= 1 && v <= 64) return v;
  if (bitsPerSample >= 1 && bitsPerSample <= 64) return bitsPerSample;
  return std::nullopt;
}

// Matches whole names only. A name missing from the table, such as a big-endian "yuv420p10be",
// gives nullopt rather than a depth guessed from its digits.
std::optional<std::uint8_t> pixelFormatBitDepth(std::string_view pixelFormat) {
  std::string f = lowerTrim(pixelFormat);
  static const struct {
    std::uint8_t bits;
    std::initializer_list<std::string_view> names;
  } kTable[] = {
      // Planar RGB and the formats with alpha are what VP9 and VP8 carry of
      // RGB sources and of transparent video.
      {8, {"yuv420p", "yuv422p", "yuv444p", "yuvj420p", "yuvj422p", "yuvj444p", "nv12", "nv21", "gray", "gray8", "gbrp",
           "gbrap", "yuva420p", "yuva422p", "yuva444p"}},
      {9, {"yuv420p9le", "yuv422p9le", "yuv444p9le", "gbrp9le"}},
      {10, {"yuv420p10le", "yuv422p10le", "yuv444p10le", "p010le", "gbrp10le", "gbrap10le"}},
      {12, {"yuv420p12le", "yuv422p12le", "yuv444p12le", "gbrp12le", "gbrap12le"}},
      {16, {"yuv420p16le", "yuv422p16le", "yuv444p16le", "gray16le"}},
  };
  for (const auto& row : kTable) {
    for (std::string_view n : row.names) {
      if (f == n) return row.bits;
    }
  }
  return std::nullopt;
}

base::Result<ProbeResult> parse(base::ByteView output) {
  if (output.empty() || output.size() > kMaxProbeOutput) return ErrInvalidOutput;
  // Stray bytes in tags must not make the whole report unreadable: they
  // become U+FFFD, as a lenient decoder reads them.
  std::string text = base::ReplaceInvalidUTF8(base::AsString(output));
  json doc;
  // Parse errors turn into ErrInvalidOutput here, so the caller has a single way to learn of a
  // malformed report.
  try {
    doc = json::parse(text);
  } catch (const json::exception&) {
    return ErrInvalidOutput;
  }
  if (doc.is_null()) return ErrInvalidOutput;
  if (!doc.is_object()) return ErrInvalidOutput;

  ProbeResult r;
  const json* format = nullptr;
  std::string duration, formatBitRate;
  // getObject must come first, since format is null until it has run. Without a "format" member
  // the three texts stay empty, and the report can still pass on its streams.
  if (!getObject(doc, "format", format) || !getString(*format, "format_name", r.Container) ||
      !getString(*format, "duration", duration) || !getString(*format, "bit_rate", formatBitRate)) {
    return ErrInvalidOutput;
  }
  std::vector<Stream> streams;
  auto it = doc.find("streams");
  if (it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return ErrInvalidOutput;
    streams.reserve(it->size());
    for (const json& s : *it) {
      Stream st;
      if (!readStream(s, st)) return ErrInvalidOutput;
      streams.push_back(std::move(st));
    }
  }
  // Set even if "streams" is absent or null: the report then counts as having no streams, and
  // Merge won't add guessed codecs to it.
  r.StreamsKnown = true;
  r.SubtitlesKnown = true;

  // No duration leaves DurationMS at 0, which Merge reads as unset. Text that is present but
  // unusable rejects the report.
  if (!duration.empty()) {
    auto secs = parseFloat(duration);
    // Written as a negated comparison so that NaN is refused too.
    if (!secs || !(*secs >= 0)) return ErrInvalidOutput;
    // The half rounds to the nearest millisecond: 12.3456 seconds become 12346.1 and are cut to
    // 12346. The limit is checked before the cast, because converting a double that doesn't fit is
    // undefined behaviour.
    double ms = *secs * 1000 + 0.5;
    // 2^64: the first count that does not fit.
    if (!std::isfinite(ms) || ms >= 18446744073709551616.0) return ErrInvalidOutput;
    r.DurationMS = static_cast<std::uint64_t>(ms);
  }

  bool haveAudio = false, haveVideo = false;
  for (const Stream& s : streams) {
    if (s.codecType == "audio") {
      // Only the first audio stream counts, even when it lacks a codec name, so that fields of
      // different streams never mix.
      if (haveAudio) continue;
      haveAudio = true;
      r.AudioCodec = s.codecName;
      if (s.channels != 0) {
        r.AudioChannels = s.channels;
        r.AudioChannelsKnown = true;
      }
      std::string layout(base::TrimSpace(s.channelLayout));
      // The layout can come from either of two fields; the nested name is used only if the flat
      // one is blank.
      if (layout.empty()) layout = std::string(base::TrimSpace(s.chLayoutName));
      if (!layout.empty() && !base::EqualFold(layout, "unknown")) {
        r.AudioLayout = layout;
        r.AudioLayoutKnown = true;
      }
    } else if (s.codecType == "video") {
      // A cover is skipped before haveVideo is set, so one listed ahead of the real video doesn't
      // take its place.
      if (haveVideo || s.attachedPicture) continue;
      haveVideo = true;
      r.VideoCodec = s.codecName;
      r.Width = s.width;
      r.Height = s.height;
      std::string profile(base::TrimSpace(s.profile));
      if (!profile.empty() && !isUnknownWord(base::SimpleLower(profile))) {
        r.VideoProfile = profile;
        r.VideoProfileKnown = true;
      }
      // The range fits the 16-bit field and leaves out 0, the default for an absent level, as well
      // as negative levels.
      if (s.level >= 1 && s.level <= 65535) {
        r.VideoLevel = static_cast<std::uint16_t>(s.level);
        r.VideoLevelKnown = true;
      }
      auto bitrate = parseBitrate(s.bitRate);
      // The rate of the whole file stands in when the stream has none; it includes the other
      // streams, so it can be higher than the video's own.
      if (!bitrate) bitrate = parseBitrate(formatBitRate);
      if (bitrate) {
        r.VideoBitrate = *bitrate;
        r.VideoBitrateKnown = true;
      }
      auto rate = parseFrameRate(s.avgFrameRate);
      // With an average of "0/0" and an r_frame_rate of "25/1" the result is 25.
      if (!rate) rate = parseFrameRate(s.rFrameRate);
      if (rate) {
        r.FrameRate = *rate;
        r.FrameRateKnown = true;
      }
      std::string pix = lowerTrim(s.pixFmt);
      if (!pix.empty() && !isUnknownWord(pix)) {
        r.PixelFormat = pix;
        r.PixelFormatKnown = true;
      }
      auto depth = explicitBitDepth(s.bitsPerRawSample, s.bitsPerSample);
      // The pixel format is asked only when no explicit depth was given: "yuv420p10le" then yields
      // 10.
      if (!depth && r.PixelFormatKnown) depth = pixelFormatBitDepth(r.PixelFormat);
      if (depth) {
        r.BitDepth = *depth;
        r.BitDepthKnown = true;
      }
    } else if (s.codecType == "subtitle") {
      // Subtitle streams are all kept, in report order and with repeated codecs; only those with a
      // blank name are left out.
      std::string codec(base::TrimSpace(s.codecName));
      if (!codec.empty()) r.SubtitleCodecs.push_back(std::move(codec));
    }
  }
  // An empty JSON object gets this far and is refused here, as it tells nothing about the medium.
  if (r.Container.empty() && r.VideoCodec.empty() && r.AudioCodec.empty()) return ErrInvalidOutput;
  return r;
}

}  // namespace zelvane::metaprobe::internal

namespace zelvane::metaprobe {

// Starts from a copy of primary and fills only its gaps, so the order of the arguments decides
// every conflict.
ProbeResult Merge(const ProbeResult& primary, const ProbeResult& fallback) {
  ProbeResult r = primary;
  if (r.MIMEType.empty()) r.MIMEType = fallback.MIMEType;
  if (r.Container.empty()) r.Container = fallback.Container;
  // If primary knows its streams, an empty codec means that there is no such stream. Taking the
  // fallback's guess would give an audio file a video codec.
  if (!primary.StreamsKnown) {
    if (r.VideoCodec.empty()) r.VideoCodec = fallback.VideoCodec;
    if (r.AudioCodec.empty()) r.AudioCodec = fallback.AudioCodec;
  }
  // Copies value and flag together. A known value is kept even if it is empty, so a known empty
  // subtitle list isn't overwritten.
  auto fill = [](auto& value, bool& known, const auto& otherValue, bool otherKnown) {
    if (!known && otherKnown) {
      value = otherValue;
      known = true;
    }
  };
  fill(r.VideoProfile, r.VideoProfileKnown, fallback.VideoProfile, fallback.VideoProfileKnown);
  fill(r.VideoLevel, r.VideoLevelKnown, fallback.VideoLevel, fallback.VideoLevelKnown);
  fill(r.VideoBitrate, r.VideoBitrateKnown, fallback.VideoBitrate, fallback.VideoBitrateKnown);
  fill(r.FrameRate, r.FrameRateKnown, fallback.FrameRate, fallback.FrameRateKnown);
  fill(r.PixelFormat, r.PixelFormatKnown, fallback.PixelFormat, fallback.PixelFormatKnown);
  fill(r.BitDepth, r.BitDepthKnown, fallback.BitDepth, fallback.BitDepthKnown);
  fill(r.AudioChannels, r.AudioChannelsKnown, fallback.AudioChannels, fallback.AudioChannelsKnown);
  fill(r.AudioLayout, r.AudioLayoutKnown, fallback.AudioLayout, fallback.AudioLayoutKnown);
  fill(r.SubtitleCodecs, r.SubtitlesKnown, fallback.SubtitleCodecs, fallback.SubtitlesKnown);
  // Either side's knowledge is enough for the merged flag. It is set after the codec step, which
  // must look at primary's flag alone.
  r.StreamsKnown = primary.StreamsKnown || fallback.StreamsKnown;
  // These three have no flag, so 0 serves as unset, and each is filled on its own.
  if (r.DurationMS == 0) r.DurationMS = fallback.DurationMS;
  if (r.Width == 0) r.Width = fallback.Width;
  if (r.Height == 0) r.Height = fallback.Height;
  return r;
}

}  // namespace zelvane::metaprobe
