/*
 * Builds the capability records that the planner compares a source with. The two LAN receivers
 * start from one shared base that holds the transport, the session, the evidence and cautious
 * output settings, and then add or override their own values. The embedded player is filled in
 * separately, because its transport, limits and evidence differ. Each call returns a new record by
 * value, so callers may change the result without affecting others.
 */
#include "mediacompat/targets.h"

#include <string>

namespace zelvane::mediacompat {

namespace {

// The base every LAN TV target starts from.
TargetCapabilities lanTV(std::string_view sessionToken, std::string_view evidence) {
  // Level, bit rate and the accepted lists stay at their defaults here, so each caller has to
  // supply its own lists.
  TargetCapabilities t;
  t.Transport = "LANHTTP";
  t.RequestingSession = std::string(sessionToken);
  t.Evidence = std::string(evidence);
  CapabilitySet& c = t.Capabilities;
  c.OutputContainer = "mp4";
  c.OutputVideoCodec = "h264";
  c.OutputVideoProfile = "main";
  c.OutputAudioCodec = "aac";
  c.MaximumWidth = 1920;
  c.MaximumHeight = 1080;
  c.MaximumFrameRate = 60;
  c.VideoBitDepth = 8;
  c.AudioChannels = 2;
  return t;
}

}  // namespace

TargetCapabilities SamsungTarget(std::string_view sessionToken, std::string_view evidence) {
  TargetCapabilities t = lanTV(sessionToken, evidence);
  t.TargetClass = "SamsungTV";
  t.Provider = "UPnP";
  CapabilitySet& c = t.Capabilities;
  c.Containers = {"mp4", "mkv", "ts"};
  c.VideoCodecs = {"h264", "hevc"};
  c.VideoProfiles = {"baseline", "main", "high"};
  c.AudioCodecs = {"aac", "mp3", "ac3", "eac3"};
  // These assignments override the base, so they must come after the lanTV call: profile "main"
  // becomes "high" and the rate limit drops from 60 to 30.
  c.OutputVideoProfile = "high";
  c.MaximumFrameRate = 30;
  c.OutputVideoLevel = 41;
  c.MaximumVideoBitrate = 9'000'000;
  t.AudioRequired = true;
  t.FinalisedOutput = true;
  return t;
}

TargetCapabilities SamsungTargetForClass(std::string_view targetClass, std::string_view sessionToken,
                                         std::string_view evidence) {
  TargetCapabilities t = SamsungTarget(sessionToken, evidence);
  // Normalising drops case, dots, underscores and hyphens, so "SamsungModel_AllShare-1.0" matches.
  // Inner spaces are kept, so "Samsung AllShare" does not.
  if (normalToken(targetClass) == "samsungmodelallshare10") {
    t.TargetClass = std::string(targetClass);
    // Raises the limit for untouched playback alone. OutputVideoLevel stays 41, so a level 50
    // source plays directly while converted video is still held to 41.
    t.Capabilities.DirectPlayVideoLevel = 50;
    t.FinalisedOutput = false;
  }
  return t;
}

TargetCapabilities GoogleCastTarget(std::string_view sessionToken, std::string_view evidence) {
  TargetCapabilities t = lanTV(sessionToken, evidence);
  t.TargetClass = "GoogleCast";
  t.Provider = "GoogleCast";
  // No level, bit rate or subtitle list is set. The first two are therefore not checked, while a
  // source with a subtitle stream needs a remux.
  CapabilitySet& c = t.Capabilities;
  c.Containers = {"mp4", "webm"};
  c.VideoCodecs = {"h264", "vp8", "vp9"};
  c.VideoProfiles = {"baseline", "main", "high"};
  c.AudioCodecs = {"aac", "mp3", "opus", "vorbis"};
  return t;
}

TargetCapabilities EmbeddedWindowsTarget(std::string_view sessionToken) {
  TargetCapabilities t;
  t.TargetClass = "WindowsEmbedded";
  t.Provider = "WebView2";
  t.Transport = "LoopbackHTTP";
  t.RequestingSession = std::string(sessionToken);
  // Fixed, as there is no evidence parameter to pass on.
  t.Evidence = "ASSUMED";
  CapabilitySet& c = t.Capabilities;
  c.Containers = {"mp4", "webm"};
  c.VideoCodecs = {"h264", "vp8", "vp9", "av1"};
  c.VideoProfiles = {"baseline", "main", "high"};
  c.AudioCodecs = {"aac", "mp3", "opus", "vorbis"};
  c.SubtitleCodecs = {"webvtt"};
  c.OutputContainer = "mp4";
  c.OutputVideoCodec = "h264";
  c.OutputVideoProfile = "main";
  c.OutputAudioCodec = "aac";
  c.MaximumWidth = 3840;
  c.MaximumHeight = 2160;
  c.MaximumFrameRate = 60;
  c.VideoBitDepth = 8;
  c.AudioChannels = 2;
  t.AllowExternalFallback = true;
  return t;
}

}  // namespace zelvane::mediacompat
