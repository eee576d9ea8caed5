// The records of desktop playback and the pure helpers that the embedded
// sessions, the route choice and the external player share.
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "library/playback.h"
#include "metaprobe/infer.h"

namespace zelvane::library {

using namespace std::chrono_literals;

void to_json(nlohmann::ordered_json& j, const PlaybackSession& s) {
  j = nlohmann::ordered_json::object();
  j["token"] = s.Token;
  j["url"] = s.URL;
  j["mimeType"] = s.MIMEType;
  j["container"] = s.Container;
  j["videoCodec"] = s.VideoCodec;
  j["audioCodec"] = s.AudioCodec;
  if (s.Width != 0) j["width"] = s.Width;
  if (s.Height != 0) j["height"] = s.Height;
  if (s.DurationMS != 0) j["durationMs"] = s.DurationMS;
  j["route"] = s.Route;
  j["external"] = s.External;
  if (!s.Provider.empty()) j["provider"] = s.Provider;
  if (!s.CompatibilityPlan.empty()) j["compatibilityPlan"] = s.CompatibilityPlan;
  // The target is filled through a direct call into a local value and then moved in. Its key is
  // written even for a default profile, unlike the optional keys on either side of it.
  nlohmann::ordered_json target;
  mediacompat::to_json(target, s.TargetProfile);
  j["targetProfile"] = std::move(target);
  if (!s.JobID.empty()) j["jobId"] = s.JobID;
  j["seekable"] = s.Seekable;
}

void to_json(nlohmann::ordered_json& j, const ExternalPlaybackEvent& e) {
  j = nlohmann::ordered_json::object();
  j["assetId"] = e.AssetID;
  j["reason"] = e.Reason;
  j["completionInferred"] = e.CompletionInferred;
  j["message"] = e.Message;
  // Without an identity the key is left out and not written as null; the plain message is there in
  // both cases.
  if (e.MessageIdentity) {
    nlohmann::ordered_json m;
    localisation::to_json(m, *e.MessageIdentity);
    j["messageIdentity"] = std::move(m);
  }
}

void to_json(nlohmann::ordered_json& j, const SecurePlaybackProviderStatus& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["state"] = s.State;
  // Only the two texts can be missing. The flags below are written even when false, so a reader
  // need not tell false from absent.
  if (!s.Version.empty()) j["version"] = s.Version;
  if (!s.ExecutableFingerprint.empty()) j["executableFingerprint"] = s.ExecutableFingerprint;
  j["consentGranted"] = s.ConsentGranted;
  j["privacyFlagsApplied"] = s.PrivacyFlagsApplied;
  j["lifecycleFlagsApplied"] = s.LifecycleFlagsApplied;
  j["active"] = s.Active;
  j["automaticFallback"] = s.AutomaticFallback;
}

playback::SessionOptions embeddedPlaybackOptions(playback::SessionOptions o, std::uint64_t durationMS) {
  // One time-out set by the caller is enough to return the options untouched: the other stays 0 if
  // it was 0, and MediaDurationMS is not filled in from durationMS.
  if (o.IdleTimeout != 0ns || o.AbsoluteTimeout != 0ns) return o;
  o.IdleTimeout = 120s;
  if (durationMS == 0) {
    o.AbsoluteTimeout = 6h;
  } else if (durationMS <= 82'800'000) {
    // Two hours of media plus one makes 3 h, which is raised to 4 h; ten hours give 11 h; exactly
    // 23 h give 24 h, so the result meets the fixed value of the next branch without a jump.
    // Testing the limit first also keeps huge durations out of the addition, where they could
    // overflow. The type is named for std::max because its two arguments have different duration
    // types.
    o.AbsoluteTimeout = std::max<std::chrono::nanoseconds>(std::chrono::milliseconds(durationMS) + 1h, 4h);
  } else {
    o.AbsoluteTimeout = 24h;
  }
  o.MediaDurationMS = durationMS;
  return o;
}

// The casts cut off fractions, so a time-out of 1500 ms is reported as 1 second. The media
// duration stays in milliseconds.
diagnostics::Fields playbackSessionPolicyFields(const playback::SessionOptions& o) {
  return {
      {"idleTimeoutSeconds", std::chrono::duration_cast<std::chrono::seconds>(o.IdleTimeout).count()},
      {"absoluteTimeoutSeconds", std::chrono::duration_cast<std::chrono::seconds>(o.AbsoluteTimeout).count()},
      {"mediaDurationMs", o.MediaDurationMS},
      {"activityPolicy", "successful-delivery-or-advancing-heartbeat"},
  };
}

metaprobe::ProbeResult playbackMetadata(const base::ReaderAt* source, std::int64_t size,
                                        std::string_view originalName, std::string_view mimeType,
                                        std::string_view container, std::string_view videoCodec,
                                        std::string_view audioCodec) {
  // The source is examined even when the caller knows all four texts, because known carries
  // nothing else: size, duration and the stream details can come only from this look.
  metaprobe::ProbeResult inferred = metaprobe::InferReader(source, size, originalName);
  metaprobe::ProbeResult known;
  known.MIMEType = std::string(mimeType);
  known.Container = std::string(container);
  known.VideoCodec = std::string(videoCodec);
  known.AudioCodec = std::string(audioCodec);
  return metaprobe::Merge(known, inferred);
}

// Copies field by field, so a new probe field reaches the compatibility planning only when it is
// added here as well. The basis records where the evidence came from. The duration is not carried
// over; newPlaybackSession takes it straight from the probe.
mediacompat::SourceProfile compatibilitySourceProfile(std::string_view basis, const metaprobe::ProbeResult& p) {
  mediacompat::SourceProfile s;
  s.Container = p.Container;
  s.MIMEType = p.MIMEType;
  s.VideoCodec = p.VideoCodec;
  s.VideoProfile = p.VideoProfile;
  s.VideoLevel = p.VideoLevel;
  s.VideoBitrate = p.VideoBitrate;
  s.PixelFormat = p.PixelFormat;
  s.AudioCodec = p.AudioCodec;
  s.Width = p.Width;
  s.Height = p.Height;
  s.FrameRate = p.FrameRate;
  s.BitDepth = p.BitDepth;
  s.AudioChannels = p.AudioChannels;
  s.AudioLayout = p.AudioLayout;
  s.SubtitleCodecs = p.SubtitleCodecs;
  s.InspectionBasis = std::string(basis);
  // The flags travel with the values so that a value left at its default can be told from one that
  // was really read. Copying a value without its flag would lose that difference.
  s.Knowledge.Streams = p.StreamsKnown;
  s.Knowledge.VideoProfile = p.VideoProfileKnown;
  s.Knowledge.VideoLevel = p.VideoLevelKnown;
  s.Knowledge.VideoBitrate = p.VideoBitrateKnown;
  s.Knowledge.FrameRate = p.FrameRateKnown;
  s.Knowledge.BitDepth = p.BitDepthKnown;
  s.Knowledge.AudioChannels = p.AudioChannelsKnown;
  s.Knowledge.AudioLayout = p.AudioLayoutKnown;
  s.Knowledge.Subtitles = p.SubtitlesKnown;
  return s;
}

// Starts every session as a seekable one on the embedded route. External, Provider,
// CompatibilityPlan, TargetProfile and JobID keep their defaults, so a caller that picks another
// route has to set them, and Route, afterwards.
PlaybackSession newPlaybackSession(std::string token, std::string url, const metaprobe::ProbeResult& p) {
  PlaybackSession s;
  s.Token = std::move(token);
  s.URL = std::move(url);
  s.MIMEType = p.MIMEType;
  s.Container = p.Container;
  s.VideoCodec = p.VideoCodec;
  s.AudioCodec = p.AudioCodec;
  s.Width = p.Width;
  s.Height = p.Height;
  s.DurationMS = p.DurationMS;
  s.Route = std::string(kRouteEmbedded);
  s.Seekable = true;
  // The basis is fixed here whatever produced the probe; a caller with stronger evidence has to
  // replace the profile.
  s.SourceProfile = compatibilitySourceProfile(kBasisBoundedSignature, p);
  return s;
}

// The text changes with the web view's version or with the suffix, so a verdict bound to the
// earlier text no longer matches. An unknown version still gives a complete text,
// "webview2=unavailable" followed by the suffix.
std::string playbackEnvironmentFingerprint(std::string_view webViewVersion) {
  return "webview2=" + (webViewVersion.empty() ? std::string("unavailable") : std::string(webViewVersion)) +
         ";quarn26a-v5-finalised-wmv=1";
}

// Trimming and lower-casing come before the suffix, so " HEVC " and "hevc" both become
// "hevc:ordinary" and share a fingerprint, while the Dolby Vision form of the same codec gets its
// own. The first 12 of the digest's 32 bytes are kept, which makes 24 hex digits.
std::string compatibilityProbeFingerprint(std::string_view codec, bool dolbyVision) {
  std::string identity = base::SimpleLower(base::TrimSpace(codec));
  identity += dolbyVision ? ":dolby-vision" : ":ordinary";
  crypto::Digest d = crypto::Sha256(base::AsBytes(identity));
  return base::HexEncode(base::ByteView(d.data(), 12));
}

// Each value that has a knowledge flag is reported along with it, so a 0 in the record can be read
// correctly. Subtitles appear as a count, without their codec names.
diagnostics::Fields compatibilityInspectionFields(const std::vector<std::string>& missing,
                                                  const mediacompat::SourceProfile& p) {
  return {
      {"sourceContainer", p.Container},
      {"videoCodec", p.VideoCodec},
      {"videoProfile", p.VideoProfile},
      {"videoLevel", p.VideoLevel},
      {"videoBitrate", p.VideoBitrate},
      {"frameRate", p.FrameRate},
      {"pixelFormat", p.PixelFormat},
      {"bitDepth", p.BitDepth},
      {"audioCodec", p.AudioCodec},
      {"audioChannels", p.AudioChannels},
      {"audioLayout", p.AudioLayout},
      {"subtitleStreamCount", static_cast<std::uint64_t>(p.SubtitleCodecs.size())},
      {"width", p.Width},
      {"height", p.Height},
      {"inspectionBasis", p.InspectionBasis},
      {"streamsKnown", p.Knowledge.Streams},
      {"profileKnown", p.Knowledge.VideoProfile},
      {"levelKnown", p.Knowledge.VideoLevel},
      {"bitrateKnown", p.Knowledge.VideoBitrate},
      {"frameRateKnown", p.Knowledge.FrameRate},
      {"bitDepthKnown", p.Knowledge.BitDepth},
      {"audioChannelsKnown", p.Knowledge.AudioChannels},
      {"audioLayoutKnown", p.Knowledge.AudioLayout},
      {"subtitlesKnown", p.Knowledge.Subtitles},
      {"missingFields", missing},
  };
}

void recordCompatibilityPlan(const diagnosticRecorderFunc& record, const mediacompat::Plan& plan) {
  // Calling an empty std::function throws, so a caller without a recorder may pass an empty one
  // and nothing is recorded.
  if (!record) return;
  // Built once and passed to both events, so the specific event can be read without looking up
  // PlanSelected.
  const diagnostics::Fields fields = {
      {"plan", plan.Kind},
      {"targetClass", plan.TargetClass},
      {"provider", plan.Provider},
      {"transport", plan.Transport},
      {"evidence", plan.Evidence},
      {"reason", plan.Reason},
      {"outputContainer", plan.Target.Container},
      {"outputVideoCodec", plan.Target.VideoCodec},
      {"outputVideoProfile", plan.Target.VideoProfile},
      {"outputAudioCodec", plan.Target.AudioCodec},
      {"maximumWidth", plan.Target.MaximumWidth},
      {"maximumHeight", plan.Target.MaximumHeight},
      {"preserveVideo", plan.PreserveVideo},
      {"preserveAudio", plan.PreserveAudio},
  };
  record("MediaCompatibility", "PlanSelected", fields);
  // A remux plan, for example, gives PlanSelected and then RemuxSelected. A kind that is not in
  // this table is recorded as PlanSelected alone, so a new kind needs a row here to get its own
  // event.
  static const std::pair<std::string_view, const char*> events[] = {
      {mediacompat::KindDirectPlay, "DirectPlaySelected"},
      {mediacompat::KindRemux, "RemuxSelected"},
      {mediacompat::KindTranscodeAudio, "AudioTranscodeSelected"},
      {mediacompat::KindTranscodeVideo, "VideoTranscodeSelected"},
      {mediacompat::KindTranscodeFull, "FullTranscodeSelected"},
      {mediacompat::KindFallbackExternalPlayer, "FallbackSelected"},
      {mediacompat::KindUnsupported, "UnsupportedSelected"},
      {mediacompat::KindInspectionRequired, "InspectionRequired"},
  };
  for (const auto& [kind, event] : events) {
    if (plan.Kind == kind) record("MediaCompatibility", event, fields);
  }
}

}  // namespace zelvane::library
