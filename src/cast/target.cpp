/*
 * Turns a receiver's self-description into the target the planner works against, and turns the
 * resulting plan into the HTTP terms of delivery. castCompatibilityTarget cleans up the report's
 * text and picks a Google Cast, basic TV or Samsung target. Once a plan exists, the
 * brief-conversion check and representationContract both ask kindRequiresConversion whether media
 * is converted, so they agree on it. No state is kept between calls.
 */
#include "cast/target.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cast/delivery.h"
#include "cast/media_type.h"
#include "mediacompat/targets.h"

namespace zelvane::cast {

namespace {

// Lower-casing first makes "SAMSUNG Q60" match, and rfind from position 0 can match only at the
// very start. Leading blanks would defeat it, so callers pass a trimmed class.
bool startsWithSamsung(std::string_view s) { return base::LowerASCII(s).rfind("samsung", 0) == 0; }

// Compared with the output of normalToken, so it has to stay in that reduced form:
// "Samsung-Model_AllShare.1.0" comes out equal to it.
constexpr char kAllShare10[] = "samsungmodelallshare10";

mediacompat::TargetCapabilities basicTVTarget(std::string_view targetClass, std::string_view sessionIdentity,
                                              std::string_view evidence) {
  mediacompat::TargetCapabilities t;
  // A class claiming Samsung gets here only when the manufacturer does not, so the claim is
  // dropped: "SAMSUNG Q60" from LG becomes "BasicTV", while "Living Room" is kept.
  t.TargetClass = targetClass.empty() || startsWithSamsung(targetClass) ? "BasicTV" : std::string(targetClass);
  t.Provider = "UPnP";
  t.Transport = "LANHTTP";
  t.RequestingSession = std::string(sessionIdentity);
  t.Evidence = std::string(evidence);
  auto& c = t.Capabilities;
  c.Containers = {"mp4"};
  c.VideoCodecs = {"h264"};
  c.VideoProfiles = {"baseline", "main", "high"};
  c.AudioCodecs = {"aac", "mp3"};
  // Each output choice also appears in the accepted lists above, so a conversion yields something
  // this target can play. Keep the two in step.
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

// Matches exactly; any other kind counts as direct. A new converting kind has to be added here, or
// its contract would promise byte ranges and a fixed length.
bool kindRequiresConversion(std::string_view kind) {
  return kind == mediacompat::KindRemux || kind == mediacompat::KindTranscodeAudio ||
         kind == mediacompat::KindTranscodeVideo || kind == mediacompat::KindTranscodeFull;
}

mediacompat::TargetCapabilities castCompatibilityTarget(std::string_view sessionIdentity,
                                                        const CastReceiverReport& report) {
  const std::string provider = base::LowerASCII(trimBlanks(report.Provider));
  const std::string klass(trimBlanks(report.TargetClass));
  std::string evidence = base::UpperASCII(trimBlanks(report.Evidence));
  // The default matters below: "ASSUMED" evidence is never enough to choose "ts".
  if (evidence.empty()) evidence = "ASSUMED";
  // Tested before the manufacturer, so a Samsung report with a cast provider still gets the Google
  // Cast target.
  if (provider == "cast" || provider == "googlecast" || provider == "google_cast")
    return mediacompat::GoogleCastTarget(sessionIdentity, evidence);
  if (base::LowerASCII(report.ReceiverManufacturer).find("samsung") == std::string::npos)
    return basicTVTarget(klass, sessionIdentity, evidence);
  auto t = mediacompat::SamsungTargetForClass(klass, sessionIdentity, evidence);
  // Restores the sender's own spelling. An empty or differently named class keeps whatever
  // SamsungTargetForClass chose.
  if (startsWithSamsung(klass)) t.TargetClass = klass;
  if (mediacompat::normalToken(klass) == kAllShare10 && report.ReceiverSupportsMpegTs && evidence != "ASSUMED")
    t.Capabilities.OutputContainer = "ts";
  return t;
}

// A plan whose output is already finalised gives false, so false alone does not mean progressive
// output. The class is normalised here because the plan may carry the sender's spelling.
bool castDeliversBriefConversionFinalised(std::uint64_t durationMs, const mediacompat::Plan& plan) {
  return kindRequiresConversion(plan.Kind) && !plan.FinalisedOutput &&
         mediacompat::normalToken(plan.TargetClass) == kAllShare10 &&
         (plan.Target.Container == "mp4" || plan.Target.Container == "ts") && durationMs > 0 && durationMs <= 60000;
}

std::string convertedMIMEType(std::string_view container) {
  if (container == "ts") return "video/mp2t";
  if (container == "mkv") return "video/x-matroska";
  if (container == "webm") return "video/webm";
  return "video/mp4";
}

RepresentationContract representationContract(std::string_view representationID, std::string_view itemMIMEType,
                                              std::uint64_t itemSize, const mediacompat::Plan& plan) {
  const bool conv = kindRequiresConversion(plan.Kind);
  RepresentationContract c;
  c.RepresentationID = std::string(representationID);
  c.ReceiverProfile = plan.TargetClass;
  c.EvidenceLevel = plan.Evidence;
  c.DeliveryMode = plan.Kind;
  c.Container = plan.Target.Container;
  // A direct plan sends the item's own bytes, so its type holds; a conversion changes the
  // container, so an mp4 item remuxed to mkv becomes "video/x-matroska".
  c.MIMEType = conv ? convertedMIMEType(plan.Target.Container) : std::string(itemMIMEType);
  c.VideoCodec = plan.Target.VideoCodec;
  c.VideoProfile = plan.Target.VideoProfile;
  c.VideoLevel = plan.Target.MaximumVideoLevel;
  c.AudioCodec = plan.Target.AudioCodec;
  c.Converted = conv;
  c.Seekable = !conv;
  c.Progressive = conv;
  c.Finalised = !conv;
  c.LengthKnown = !conv;
  // Zero stands for unknown when converting, not for an empty body; LengthKnown tells the two
  // apart.
  c.ContentLength = conv ? 0 : static_cast<std::int64_t>(itemSize);
  c.RangeSupported = !conv;
  c.AcceptRanges = conv ? "none" : "bytes";
  c.HTTPSemantics = conv ? "GET_HEAD_NO_RANGE" : "GET_HEAD_RANGE";
  c.HeadSemantics = "SAME_HEADERS_AS_GET_NO_BODY";
  // In DLNA's operation flags the second digit announces byte seeking, so it has to agree with
  // RangeSupported.
  c.DLNAOperation = conv ? "00" : "01";
  c.DLNAConversion = conv ? "1" : "0";
  c.TransferFraming = conv ? "CONNECTION_CLOSE_OR_UNKNOWN_LENGTH_PROGRESSIVE" : "FIXED_CONTENT_LENGTH";
  return c;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// written keys.
void to_json(nlohmann::ordered_json& j, const RepresentationContract& c) {
  j = nlohmann::ordered_json::object();
  j["representationId"] = c.RepresentationID;
  j["receiverProfile"] = c.ReceiverProfile;
  j["evidenceLevel"] = c.EvidenceLevel;
  j["deliveryMode"] = c.DeliveryMode;
  j["container"] = c.Container;
  j["mimeType"] = c.MIMEType;
  j["videoCodec"] = c.VideoCodec;
  j["videoProfile"] = c.VideoProfile;
  j["videoLevel"] = c.VideoLevel;
  j["audioCodec"] = c.AudioCodec;
  j["converted"] = c.Converted;
  j["seekable"] = c.Seekable;
  j["progressive"] = c.Progressive;
  j["finalised"] = c.Finalised;
  j["lengthKnown"] = c.LengthKnown;
  j["contentLength"] = c.ContentLength;
  j["rangeSupported"] = c.RangeSupported;
  j["acceptRanges"] = c.AcceptRanges;
  j["httpSemantics"] = c.HTTPSemantics;
  j["headSemantics"] = c.HeadSemantics;
  j["dlnaOperation"] = c.DLNAOperation;
  j["dlnaConversion"] = c.DLNAConversion;
  j["transferFraming"] = c.TransferFraming;
}

}  // namespace zelvane::cast
