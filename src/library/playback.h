// Desktop playback records: the answer of every start-playback operation,
// the external player's status and events, and the pure helpers the
// embedded sessions and the route choice share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "diagnostics/value.h"
#include "localisation/localisation.h"
#include "mediacompat/planner.h"
#include "metaprobe/probe_result.h"
#include "playback/manager.h"

namespace zelvane::base {
class ReaderAt;
}

namespace zelvane::library {

inline constexpr std::string_view kRouteEmbedded = "embedded";
inline constexpr std::string_view kRouteEmbeddedTranscode = "embedded_transcode";
inline constexpr std::string_view kRouteSecureExternal = "secure_external";

inline constexpr std::string_view kBasisBoundedSignature = "catalogue-and-bounded-signature";
inline constexpr std::string_view kBasisFFprobe = "managed-ffprobe-playback-url";
inline constexpr std::string_view kBasisExistingEvidence = "existing-safe-compatibility-evidence";

// The answer of every start-playback operation. JSON keys in order: token,
// url, mimeType, container, videoCodec, audioCodec, width, height,
// durationMs (those three left out when 0), route, external, provider and
// compatibilityPlan (left out when empty), targetProfile, jobId (left out
// when empty), seekable. SourceProfile is not serialised.
struct PlaybackSession {
  std::string Token;
  std::string URL;
  std::string MIMEType;
  std::string Container;
  std::string VideoCodec;
  std::string AudioCodec;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint64_t DurationMS = 0;
  std::string Route;
  bool External = false;
  std::string Provider;
  std::string CompatibilityPlan;
  mediacompat::TargetProfile TargetProfile;
  std::string JobID;
  bool Seekable = false;
  mediacompat::SourceProfile SourceProfile;
};
void to_json(nlohmann::ordered_json& j, const PlaybackSession& s);

// What the observer callback receives when an external playback ends by
// itself. JSON keys assetId, reason, completionInferred, message,
// messageIdentity (left out when absent).
struct ExternalPlaybackEvent {
  std::string AssetID;
  std::string Reason;  // "CompletionInference", "ProviderClosedEarly" or "TimedOut"
  bool CompletionInferred = false;
  std::string Message;
  std::optional<localisation::Message> MessageIdentity;
};
void to_json(nlohmann::ordered_json& j, const ExternalPlaybackEvent& e);
using ExternalPlaybackObserver = std::function<void(const ExternalPlaybackEvent&)>;

// The external player as the shell shows it. JSON keys id, name, state,
// version and executableFingerprint (left out when empty), consentGranted,
// privacyFlagsApplied, lifecycleFlagsApplied, active, automaticFallback.
struct SecurePlaybackProviderStatus {
  std::string ID;
  std::string Name;
  std::string State;  // "available" or "not_detected"
  std::string Version;
  std::string ExecutableFingerprint;
  bool ConsentGranted = false;
  bool PrivacyFlagsApplied = false;
  bool LifecycleFlagsApplied = false;
  bool Active = false;
  bool AutomaticFallback = false;
};
void to_json(nlohmann::ordered_json& j, const SecurePlaybackProviderStatus& s);

// The window player's defaults, applied only when both time-outs are 0:
// idle 120 s; absolute 6 h with no duration, duration + 1 h (at least 4 h)
// up to 23 h of media, 24 h beyond; MediaDurationMS the duration.
playback::SessionOptions embeddedPlaybackOptions(playback::SessionOptions options, std::uint64_t durationMS);
// idleTimeoutSeconds, absoluteTimeoutSeconds, mediaDurationMs, activityPolicy.
diagnostics::Fields playbackSessionPolicyFields(const playback::SessionOptions& options);
// The catalogue's values (where set) over a bounded look at the source.
metaprobe::ProbeResult playbackMetadata(const base::ReaderAt* source, std::int64_t size,
                                        std::string_view originalName, std::string_view mimeType,
                                        std::string_view container, std::string_view videoCodec,
                                        std::string_view audioCodec);
mediacompat::SourceProfile compatibilitySourceProfile(std::string_view basis, const metaprobe::ProbeResult& probe);
PlaybackSession newPlaybackSession(std::string token, std::string url, const metaprobe::ProbeResult& probe);

// The verdict's binding to the window's player: "webview2=" + the web
// view's version ("unavailable" when empty) + ";quarn26a-v5-finalised-wmv=1".
std::string playbackEnvironmentFingerprint(std::string_view webViewVersion);
// 24 hex digits of SHA-256 over the trimmed, lower-cased codec and
// ":dolby-vision" or ":ordinary".
std::string compatibilityProbeFingerprint(std::string_view codec, bool dolbyVision);
diagnostics::Fields compatibilityInspectionFields(const std::vector<std::string>& missing,
                                                  const mediacompat::SourceProfile& profile);
// The external player's prebuffer gate: the required bytes (5 % of the
// plain size, rounded up, capped with the adaptive buffer's own cap) must
// be decrypted into the session's read-ahead buffer. The snapshot and the
// required value are answered on failure too.
using vlcPrebufferManager = std::function<playback::WarmResult(const base::Context& ctx, const std::string& token)>;
struct prebufferResult {
  playback::BufferSnapshot snapshot;
  std::int64_t required = 0;
  std::int64_t available = 0;
  base::Error err;
};
prebufferResult prepareVLCPrebuffer(const base::Context& ctx, const vlcPrebufferManager& manager,
                                    const std::string& token, std::int64_t plainSize);

using diagnosticRecorderFunc =
    std::function<void(const std::string& category, const std::string& name, const diagnostics::Fields& fields)>;
// "PlanSelected", then the kind's own event, both under MediaCompatibility.
void recordCompatibilityPlan(const diagnosticRecorderFunc& record, const mediacompat::Plan& plan);

}  // namespace zelvane::library
