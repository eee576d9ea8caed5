/*
 * Turns a source's facts and a target's capabilities into one plan. Names from both sides are
 * first brought to a common spelling and held in Facts, on which everything else works. Missing
 * facts end the decision early, because the checks after them read an unknown zero as a failure.
 * Then the routes are tried from least to most work: direct play, remux, one stream converted,
 * both converted. The lists in a normalised CapabilitySet are sorted, and the choice of a default
 * output relies on that. The end of the file writes the plan and its target as JSON.
 */
#include "mediacompat/planner.h"

#include <algorithm>
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "mediacompat/internal.h"

namespace zelvane::mediacompat {

namespace internal {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Looks a word up in a small replacement table; unknown words stay.
template <std::size_t N>
std::string replaced(std::string word, const std::array<std::pair<std::string_view, std::string_view>, N>& table) {
  // The result is not looked up again, so a table must map each spelling straight to its final
  // word.
  for (const auto& [from, to] : table) {
    if (word == from) return std::string(to);
  }
  return word;
}

}  // namespace

std::string normalContainer(std::string_view s) {
  // Keys are spelled as normalToken leaves them, in lower case without dots, dashes or
  // underscores; any other key would never match. " M2TS" becomes "m2ts" and then "ts".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTable{{
      {"3gp", "mp4"}, {"3g2", "mp4"}, {"m4v", "mp4"}, {"m4a", "mp4"}, {"mov", "mp4"}, {"mj2", "mp4"},
      {"m2ts", "ts"}, {"mpegts", "ts"}, {"matroska", "mkv"},
  }};
  return replaced(normalToken(s), kTable);
}

std::string normalVideoCodec(std::string_view s) {
  // "none" becomes the empty string, which the rest of the planner reads as no video stream.
  // "H.264" needs no entry, since normalToken already makes it "h264".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTable{{
      {"none", ""}, {"avc", "h264"}, {"avc1", "h264"}, {"x264", "h264"}, {"h265", "hevc"}, {"hev1", "hevc"},
      {"hvc1", "hevc"}, {"vp08", "vp8"}, {"vp09", "vp9"}, {"av01", "av1"},
  }};
  return replaced(normalToken(s), kTable);
}

std::string normalVideoProfile(std::string_view s) {
  std::string token = normalToken(s);
  std::string squeezed;
  squeezed.reserve(token.size());
  // normalToken trims only the ends, so spaces inside the name are dropped here. Bytes that do not
  // decode are copied unchanged. "Constrained Baseline" ends up as "constrainedbaseline".
  for (std::size_t i = 0; i < token.size();) {
    base::DecodedRune r = base::DecodeRune(token, i);
    if (!r.valid || !base::IsSpaceRune(r.rune)) squeezed.append(token, i, r.width);
    i += r.width;
  }
  // Constrained baseline counts as baseline, so a target that lists only "baseline" accepts it.
  if (squeezed == "constrainedbaseline") return "baseline";
  return squeezed;
}

std::string normalAudioCodec(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTable{{
      {"none", ""}, {"mp4a", "aac"}, {"dca", "dts"}, {"dtshd", "dts"}, {"eac3joc", "eac3"},
  }};
  return replaced(normalToken(s), kTable);
}

std::string normalEvidence(std::string_view s) {
  std::string word = base::SimpleUpper(base::TrimSpace(s));
  // Any other word, an empty one included, falls to the weakest claim.
  if (word == "PROBED" || word == "PROVEN") return word;
  return "ASSUMED";
}

std::vector<std::string> normalList(const std::vector<std::string>& list, Normaliser normalise) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    std::size_t pos = 0;
    // With <= an entry that is empty or ends in a separator gets one last pass with an empty word,
    // which is dropped below. For "mov,mp4" as containers, pos goes 0, 4, 8: "mov" becomes "mp4",
    // the second "mp4" is a repeat, and 8 is past the size of 7.
    while (pos <= entry.size()) {
      std::size_t end = entry.find_first_of(", /", pos);
      if (end == std::string::npos) end = entry.size();
      std::string word = normalise(std::string_view(entry).substr(pos, end - pos));
      if (!word.empty() && !contains(out, word)) out.push_back(std::move(word));
      pos = end + 1;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

CapabilitySet normalCapabilities(const CapabilitySet& c) {
  // The copy carries over the numeric limits and the flags, which need no normalising; only names
  // are replaced below.
  CapabilitySet n = c;
  n.Containers = normalList(c.Containers, normalContainer);
  n.VideoCodecs = normalList(c.VideoCodecs, normalVideoCodec);
  n.VideoProfiles = normalList(c.VideoProfiles, normalVideoProfile);
  n.AudioCodecs = normalList(c.AudioCodecs, normalAudioCodec);
  n.SubtitleCodecs = normalList(c.SubtitleCodecs, normalToken);
  n.OutputContainer = normalContainer(c.OutputContainer);
  n.OutputVideoCodec = normalVideoCodec(c.OutputVideoCodec);
  n.OutputVideoProfile = normalVideoProfile(c.OutputVideoProfile);
  n.OutputAudioCodec = normalAudioCodec(c.OutputAudioCodec);
  return n;
}

// A recognised MIME type decides alone. Otherwise the container names are used, and an empty
// result means that neither source gave a container, which missingEvidence reports.
std::string sourceContainer(const SourceProfile& source) {
  std::string_view mime = source.MIMEType;
  // Without a ";" find gives npos and substr keeps the whole string.
  mime = mime.substr(0, mime.find(';'));
  std::string m = base::SimpleLower(base::TrimSpace(mime));
  if (m == "video/mp4" || m == "audio/mp4" || m == "video/quicktime") return "mp4";
  if (m == "video/webm" || m == "audio/webm") return "webm";
  if (m == "video/x-matroska") return "mkv";
  if (m == "video/avi" || m == "video/x-msvideo") return "avi";
  if (m == "video/mp2t") return "ts";
  std::vector<std::string> names = normalList({source.Container}, normalContainer);
  // A probe may name several containers for one file, so a fixed preference picks one.
  // "matroska,webm" gives {"mkv", "webm"} and the answer is "mkv"; the list
  // "mov,mp4,m4a,3gp,3g2,mj2" shrinks to "mp4" alone.
  for (std::string_view preferred : {"mp4", "mkv", "webm", "avi", "ts"}) {
    if (contains(names, preferred)) return std::string(preferred);
  }
  return names.empty() ? std::string() : names.front();
}

// One unsupported codec refuses the whole set. A source without subtitles passes, and so do
// entries that normalise to nothing.
bool supportedSubtitles(const SourceProfile& source, const CapabilitySet& caps) {
  for (const std::string& codec : source.SubtitleCodecs) {
    std::string word = normalToken(codec);
    if (!word.empty() && !contains(caps.SubtitleCodecs, word)) return false;
  }
  return true;
}

namespace {

// Tells whether the size limits must be turned to suit an upright picture. A 1080x1920 source
// against a 1920x1080 limit fits once turned, while unturned its height of 1920 would exceed 1080.
// Both comparisons are strict, so a square source or a square limit is never turned.
bool portraitAgainstLandscape(const SourceProfile& source, const CapabilitySet& caps) {
  return source.Width < source.Height && caps.MaximumHeight < caps.MaximumWidth;
}

}  // namespace

// Builds the output that a conversion would aim at. A field is left empty when the target offers
// nothing for it, and the caller must test for that before using the result.
TargetProfile adaptationTarget(const SourceProfile& source, const CapabilitySet& caps, bool audioRequired) {
  TargetProfile t;
  t.Container = caps.OutputContainer;
  // Normalised lists are sorted by bytes, so the default is the first in that order and not the
  // first the target named: {"webm", "mp4"} gives "mp4".
  if (t.Container.empty() && !caps.Containers.empty()) t.Container = caps.Containers.front();
  if (!source.VideoCodec.empty()) {
    t.VideoCodec = caps.OutputVideoCodec;
    if (t.VideoCodec.empty() && !caps.VideoCodecs.empty()) t.VideoCodec = caps.VideoCodecs.front();
  }
  t.VideoProfile = caps.OutputVideoProfile;
  // A silent source still gets an audio codec when the target insists on audio, because a silent
  // track then has to be encoded.
  if (!source.AudioCodec.empty() || audioRequired) {
    t.AudioCodec = caps.OutputAudioCodec;
    if (t.AudioCodec.empty() && !caps.AudioCodecs.empty()) t.AudioCodec = caps.AudioCodecs.front();
  }
  t.MaximumWidth = caps.MaximumWidth;
  t.MaximumHeight = caps.MaximumHeight;
  // Turns the limits by the same test as Facts::widthLimit and heightLimit, so the output box
  // agrees with the box the source was checked against.
  if (portraitAgainstLandscape(source, caps)) std::swap(t.MaximumWidth, t.MaximumHeight);
  t.MaximumFrameRate = caps.MaximumFrameRate;
  t.VideoBitDepth = caps.VideoBitDepth;
  t.AudioChannels = caps.AudioChannels;
  t.MaximumVideoBitrate = caps.MaximumVideoBitrate;
  // Converted output follows OutputVideoLevel even when a different DirectPlayVideoLevel governs
  // playing the source as it is.
  t.MaximumVideoLevel = caps.OutputVideoLevel;
  return t;
}

}  // namespace internal

using namespace internal;

std::string normalToken(std::string_view s) {
  std::string lower = base::SimpleLower(base::TrimSpace(s));
  std::erase_if(lower, [](char c) { return c == '.' || c == '-' || c == '_'; });
  return lower;
}

namespace {

// The normalised facts every check works on.
struct Facts {
  // Both are references, so the source and target must outlive the Facts object.
  const SourceProfile& source;
  const TargetCapabilities& target;
  CapabilitySet caps;
  std::string container;
  std::string video;  // V
  std::string audio;  // A

  Facts(const SourceProfile& s, const TargetCapabilities& t)
      : source(s),
        target(t),
        caps(normalCapabilities(t.Capabilities)),
        container(sourceContainer(s)),
        video(normalVideoCodec(s.VideoCodec)),
        audio(normalAudioCodec(s.AudioCodec)) {}

  // With a direct-play level of 51 and an output level of 41, a source at level 50 passes the
  // check, yet a conversion made for another reason aims at 41.
  std::uint16_t levelLimit() const {
    return caps.DirectPlayVideoLevel != 0 ? caps.DirectPlayVideoLevel : caps.OutputVideoLevel;
  }
  bool containerAccepted() const { return !container.empty() && contains(caps.Containers, container); }
  // A codec that is literally named "unknown" passes only if the target opts in. An empty name
  // means no stream, so callers test for that first.
  bool videoAccepted() const {
    return contains(caps.VideoCodecs, video) || (video == "unknown" && caps.AllowUnidentifiedVideoCodec);
  }
  bool audioAccepted() const {
    return contains(caps.AudioCodecs, audio) || (audio == "unknown" && caps.AllowUnidentifiedAudioCodec);
  }
  std::uint32_t widthLimit() const {
    return portraitAgainstLandscape(source, caps) ? caps.MaximumHeight : caps.MaximumWidth;
  }
  std::uint32_t heightLimit() const {
    return portraitAgainstLandscape(source, caps) ? caps.MaximumWidth : caps.MaximumHeight;
  }
  bool sizeFits() const {
    // Each side is compared on its own, and a limit of 0 leaves that side free.
    return (widthLimit() == 0 || widthLimit() >= source.Width) && (heightLimit() == 0 || heightLimit() >= source.Height);
  }
  std::string sourceProfile() const { return normalVideoProfile(source.VideoProfile); }
  bool profileAccepted() const {
    std::string p = sourceProfile();
    return !source.VideoProfile.empty() && !p.empty() && contains(caps.VideoProfiles, p);
  }
  // The profile list applies to H.264 alone; other codecs pass whatever the list holds.
  bool profileConstrained() const { return video == "h264" && !caps.VideoProfiles.empty(); }
};

// The plan checks. A video check passes by itself when there is no video.
struct Checks {
  bool container, codec, resolution, profile, level, bitrate, frameRate, bitDepth, audio, channels, subtitles;

  // Where a limit is set, a level, bit rate, frame rate, bit depth or channel count of zero fails,
  // since it cannot be shown to fit. Resolution differs: a zero width or height passes here, and
  // missingEvidence asks for it when a limit depends on it.
  explicit Checks(const Facts& c) {
    const SourceProfile& s = c.source;
    const CapabilitySet& k = c.caps;
    const bool noVideo = c.video.empty();
    container = c.containerAccepted();
    codec = noVideo || c.videoAccepted();
    resolution = noVideo || s.Width == 0 || s.Height == 0 || c.sizeFits();
    profile = noVideo || !c.profileConstrained() || c.profileAccepted();
    const std::uint16_t limit = c.levelLimit();
    level = noVideo || limit == 0 || (s.VideoLevel != 0 && s.VideoLevel <= limit);
    bitrate = noVideo || k.MaximumVideoBitrate == 0 || (s.VideoBitrate != 0 && s.VideoBitrate <= k.MaximumVideoBitrate);
    // A NaN frame rate fails too, because it is not greater than zero.
    frameRate = noVideo || k.MaximumFrameRate == 0 || (s.FrameRate > 0 && !(s.FrameRate > k.MaximumFrameRate));
    bitDepth = noVideo || k.VideoBitDepth == 0 || (s.BitDepth != 0 && s.BitDepth <= k.VideoBitDepth);
    // Missing audio is a failure only when the target demands a track; that failure later leads to
    // generated silence.
    audio = c.audio.empty() ? !c.target.AudioRequired : c.audioAccepted();
    channels = c.audio.empty() || k.AudioChannels == 0 || (s.AudioChannels != 0 && s.AudioChannels <= k.AudioChannels);
    subtitles = supportedSubtitles(s, k);
  }
  bool video() const { return codec && resolution && profile && level && bitrate && frameRate && bitDepth; }
  bool audioCompatible() const { return audio && channels; }
};

// Asks only for facts that can still change the outcome. Once a codec is refused its stream must
// be converted anyway, so its bit rate, level or channel count is not requested. The Knowledge
// flags, not the values, decide for most facts, so a known zero is not reported as missing.
std::vector<std::string> missingEvidence(const Facts& c) {
  const SourceProfile& s = c.source;
  const SourceKnowledge& known = s.Knowledge;
  const CapabilitySet& k = c.caps;
  std::vector<std::string> missing;
  if (c.container.empty()) missing.emplace_back("container");
  // An empty codec is ambiguous until the stream list is known to be complete: the stream may be
  // absent or merely unseen.
  if (!known.Streams && (c.video.empty() || c.audio.empty())) missing.emplace_back("primary streams");
  const bool videoAccepted = !c.video.empty() && c.videoAccepted();
  const bool audioAccepted = !c.audio.empty() && c.audioAccepted();
  if (videoAccepted) {
    if ((k.MaximumWidth != 0 && s.Width == 0) || (k.MaximumHeight != 0 && s.Height == 0)) {
      missing.emplace_back("video dimensions");
    }
    if (c.profileConstrained() && !known.VideoProfile) missing.emplace_back("video profile");
    if (c.levelLimit() != 0 && !known.VideoLevel) missing.emplace_back("video level");
    if (k.MaximumVideoBitrate != 0 && !known.VideoBitrate) missing.emplace_back("video bitrate");
    if (k.MaximumFrameRate > 0 && !known.FrameRate) missing.emplace_back("frame rate");
    if (k.VideoBitDepth != 0 && !known.BitDepth) missing.emplace_back("bit depth");
  }
  if (audioAccepted && k.AudioChannels != 0 && !known.AudioChannels) missing.emplace_back("audio channels");
  // Subtitles matter only while direct play is possible, so they are not requested after a
  // container or codec has been refused.
  if (c.containerAccepted() && videoAccepted && audioAccepted && !known.Subtitles) missing.emplace_back("subtitles");
  return missing;
}

std::string joined(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

}  // namespace

// Remux counts as a conversion even though it keeps both encoded streams. A new kind that produces
// output must be added here.
bool Plan::RequiresConversion() const {
  return Kind == KindRemux || Kind == KindTranscodeAudio || Kind == KindTranscodeVideo || Kind == KindTranscodeFull;
}

// Names are normalised again, so plans filled in by hand with "avc1" or "H.264" share one key.
// Empty values keep their place between the bars, which stops neighbouring fields from sliding
// together; changing the order or number of values changes every key.
std::string Plan::Identity() const {
  auto number = [](std::uint64_t v) { return std::to_string(v); };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return joined(
      {
          Kind,
          normalToken(TargetClass),
          normalToken(Provider),
          normalToken(Transport),
          normalContainer(Target.Container),
          normalVideoCodec(Target.VideoCodec),
          normalVideoProfile(Target.VideoProfile),
          normalAudioCodec(Target.AudioCodec),
          number(Target.MaximumWidth),
          number(Target.MaximumHeight),
          base::FormatFloatFixed(Target.MaximumFrameRate),
          number(Target.VideoBitDepth),
          number(Target.AudioChannels),
          number(Target.MaximumVideoLevel),
          number(Target.MaximumVideoBitrate),
          flag(GenerateSilentAudio),
          flag(FinalisedOutput),
      },
      "|");
}

std::vector<std::string> MissingEvidence(const SourceProfile& source, const TargetCapabilities& target) {
  // The temporary Facts lives until the call returns, and the result holds its own strings.
  return missingEvidence(Facts(source, target));
}

// Lists only measured excesses. A zero never exceeds a limit, so a source with level 0 gets no
// "video_level" entry although Checks would fail it; unknown facts come from MissingEvidence.
std::vector<std::string> Incompatibilities(const SourceProfile& source, const TargetCapabilities& target) {
  const Facts c(source, target);
  const SourceProfile& s = source;
  const CapabilitySet& k = c.caps;
  std::vector<std::string> out;
  if (!c.containerAccepted()) out.emplace_back("container");
  if (!c.video.empty()) {
    if (!c.videoAccepted()) out.emplace_back("video_codec");
    if (s.Width != 0 && s.Height != 0 && !c.sizeFits()) out.emplace_back("video_resolution");
    if (c.profileConstrained() && !c.sourceProfile().empty() && !contains(k.VideoProfiles, c.sourceProfile())) {
      out.emplace_back("video_profile");
    }
    if (c.levelLimit() != 0 && s.VideoLevel > c.levelLimit()) out.emplace_back("video_level");
    if (k.MaximumVideoBitrate != 0 && s.VideoBitrate > k.MaximumVideoBitrate) out.emplace_back("video_bitrate");
    if (k.MaximumFrameRate > 0 && s.FrameRate > k.MaximumFrameRate) out.emplace_back("frame_rate");
    if (k.VideoBitDepth != 0 && s.BitDepth > k.VideoBitDepth) out.emplace_back("video_bit_depth");
  }
  if (c.audio.empty()) {
    if (target.AudioRequired) out.emplace_back("audio_required");
  } else {
    if (!c.audioAccepted()) out.emplace_back("audio_codec");
    if (k.AudioChannels != 0 && s.AudioChannels > k.AudioChannels) out.emplace_back("audio_channels");
  }
  if (!supportedSubtitles(s, k)) out.emplace_back("subtitles");
  return out;
}

mediacompat::Plan Planner::Plan(const SourceProfile& source, const TargetCapabilities& target) const {
  const Facts c(source, target);
  mediacompat::Plan plan;
  plan.TargetClass = normalToken(target.TargetClass);
  plan.Provider = normalToken(target.Provider);
  plan.Transport = normalToken(target.Transport);
  plan.Evidence = normalEvidence(target.Evidence);
  plan.FinalisedOutput = target.FinalisedOutput;

  // Fills the shared plan and returns a copy, so the fields set above are kept while Target stays
  // empty.
  auto noInternalPlan = [&](std::string reason) {
    plan.Kind = std::string(target.AllowExternalFallback ? KindFallbackExternalPlayer : KindUnsupported);
    plan.Reason = std::move(reason);
    return plan;
  };

  // This has to precede Checks, which would take an unknown value for a failed one and choose a
  // needless conversion.
  std::vector<std::string> missing = missingEvidence(c);
  if (!missing.empty()) {
    plan.Kind = std::string(KindInspectionRequired);
    plan.Reason = "bounded media inspection is required before compatibility can be decided: " + joined(missing, ", ");
    return plan;
  }
  // The stream list is known to be complete here, or "primary streams" would have been reported
  // above. There is nothing to play or convert.
  if (c.video.empty() && c.audio.empty()) {
    return noInternalPlan("source stream metadata is insufficient for a safe compatibility decision");
  }

  const Checks checks(c);
  const bool videoOK = checks.video();
  const bool audioOK = checks.audioCompatible();
  if (checks.container && videoOK && audioOK && checks.subtitles) {
    plan.Kind = std::string(KindDirectPlay);
    plan.Reason = "source profile is compatible with the selected target and transport";
    // The target describes the source itself, not the limits it was checked against. The bit rate
    // stays 0 and so does not appear in the JSON.
    TargetProfile& t = plan.Target;
    t.Container = c.container;
    t.VideoCodec = c.video;
    t.VideoProfile = c.sourceProfile();
    t.AudioCodec = c.audio;
    t.MaximumWidth = source.Width;
    t.MaximumHeight = source.Height;
    t.MaximumFrameRate = source.FrameRate;
    t.VideoBitDepth = source.BitDepth;
    t.AudioChannels = source.AudioChannels;
    t.MaximumVideoLevel = source.VideoLevel;
    // Direct play is the only route that promises to keep the subtitles.
    plan.PreserveVideo = plan.PreserveAudio = plan.PreserveSubtitles = true;
    return plan;
  }

  TargetProfile t = adaptationTarget(source, c.caps, target.AudioRequired);
  // This happens when the target names neither an output container nor any accepted one.
  if (t.Container.empty()) return noInternalPlan("source metadata is insufficient for a safe internal compatibility plan");

  // Direct play has taken the case where everything fits, so the container or the subtitles must
  // have failed.
  if (videoOK && audioOK) {
    plan.Kind = std::string(KindRemux);
    plan.Target = t;
    plan.PreserveVideo = plan.PreserveAudio = true;
    plan.Reason = "encoded streams are compatible but the container or subtitle set is not";
    return plan;
  }
  // Audio has failed by now, as the branch above took every case where both streams fit. Without
  // an output audio codec this route is closed.
  if (videoOK && !t.AudioCodec.empty()) {
    plan.Kind = std::string(KindTranscodeAudio);
    // The video is copied, so the target must name the source's codec and profile instead of the
    // configured output ones.
    t.VideoCodec = c.video;
    t.VideoProfile = c.sourceProfile();
    plan.Target = t;
    plan.PreserveVideo = true;
    // With no source track to convert, the required audio has to be made up as silence.
    plan.GenerateSilentAudio = c.audio.empty() && target.AudioRequired;
    plan.Reason = "video is compatible and audio requires conversion";
    return plan;
  }
  if (!videoOK && audioOK && !t.VideoCodec.empty()) {
    plan.Kind = std::string(KindTranscodeVideo);
    // The audio is kept as it is; the name is empty when the source has none.
    t.AudioCodec = c.audio;
    // Only the frame rate is over: keep the source's own bit rate when it is
    // known and lower, rather than inflating it to the target's ceiling.
    if (!checks.frameRate && checks.resolution && checks.profile && checks.level && checks.bitrate &&
        checks.bitDepth && source.Knowledge.VideoBitrate && source.VideoBitrate != 0 &&
        source.VideoBitrate < t.MaximumVideoBitrate) {
      // The value was just found to be below a 32-bit limit, so the cast loses nothing. A source
      // at 3000000 bit/s under a limit of 8000000 gives 3000000; a limit of 0 never reaches this
      // line.
      t.MaximumVideoBitrate = static_cast<std::uint32_t>(source.VideoBitrate);
    }
    plan.Target = t;
    plan.PreserveAudio = true;
    plan.Reason = checks.resolution ? "video requires conversion and compatible audio is preserved"
                                    : "video exceeds the target resolution limit; compatible audio is preserved";
    return plan;
  }
  // A full conversion needs a video codec to encode to, and an audio codec as well when the source
  // has audio.
  if (t.VideoCodec.empty() || (!c.audio.empty() && t.AudioCodec.empty())) {
    return noInternalPlan("the selected target has no viable internal output profile");
  }
  plan.Kind = std::string(KindTranscodeFull);
  plan.Target = t;
  // Without source audio there is nothing to re-encode, so the flag is set even if silence is
  // generated.
  plan.PreserveAudio = c.audio.empty();
  plan.GenerateSilentAudio = c.audio.empty() && target.AudioRequired && !t.AudioCodec.empty();
  plan.Reason = "both encoded media components require a target-compatible representation";
  return plan;
}

void to_json(nlohmann::ordered_json& j, const TargetProfile& t) {
  // An ordered_json object keeps insertion order, so the order of the statements below is the
  // order of the keys.
  j = nlohmann::ordered_json::object();
  j["container"] = t.Container;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&](const char* key, auto v) {
    // Zero is left out, so a reader must take an absent key as no stated value.
    if (v != 0) j[key] = v;
  };
  text("videoCodec", t.VideoCodec);
  text("videoProfile", t.VideoProfile);
  text("audioCodec", t.AudioCodec);
  number("maximumWidth", t.MaximumWidth);
  number("maximumHeight", t.MaximumHeight);
  number("maximumFrameRate", t.MaximumFrameRate);
  number("videoBitDepth", static_cast<unsigned>(t.VideoBitDepth));
  number("audioChannels", static_cast<unsigned>(t.AudioChannels));
  number("maximumVideoLevel", static_cast<unsigned>(t.MaximumVideoLevel));
  number("maximumVideoBitrate", t.MaximumVideoBitrate);
}

void to_json(nlohmann::ordered_json& j, const Plan& p) {
  j = nlohmann::ordered_json::object();
  j["kind"] = p.Kind;
  // The assignment finds the TargetProfile overload above through argument-dependent lookup, so
  // that function must stay in this namespace.
  j["target"] = p.Target;
  j["targetClass"] = p.TargetClass;
  j["provider"] = p.Provider;
  j["transport"] = p.Transport;
  j["evidence"] = p.Evidence;
  j["reason"] = p.Reason;
  j["preserveVideo"] = p.PreserveVideo;
  j["preserveAudio"] = p.PreserveAudio;
  j["preserveSubtitles"] = p.PreserveSubtitles;
  if (p.GenerateSilentAudio) j["generateSilentAudio"] = true;
  if (p.FinalisedOutput) j["finalisedOutput"] = true;
}

}  // namespace zelvane::mediacompat
