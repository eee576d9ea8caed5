// What a TV receiver is planned against, and how a cast is delivered over
// HTTP once its plan is known. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mediacompat/planner.h"

namespace zelvane::cast {

// The parts of the sender's cast request that describe the receiver.
struct CastReceiverReport {
  std::string Provider;
  std::string TargetClass;
  std::string Evidence;
  std::string ReceiverManufacturer;
  bool ReceiverSupportsMpegTs = false;
};

// The planner's target for the receiver. sessionIdentity names the
// requesting session; it is the session's id, never its token.
mediacompat::TargetCapabilities castCompatibilityTarget(std::string_view sessionIdentity,
                                                        const CastReceiverReport& report);

// Short conversions for the AllShare 1.0 class are delivered as finished
// files: a converting plan without finalised output, a container of "mp4"
// or "ts", and 0 < durationMs ≤ 60 000.
bool castDeliversBriefConversionFinalised(std::uint64_t durationMs, const mediacompat::Plan& plan);

// How the representation is delivered. Every key is always written.
struct RepresentationContract {
  std::string RepresentationID;
  std::string ReceiverProfile;
  std::string EvidenceLevel;
  std::string DeliveryMode;
  std::string Container;
  std::string MIMEType;
  std::string VideoCodec;
  std::string VideoProfile;
  std::uint16_t VideoLevel = 0;
  std::string AudioCodec;
  bool Converted = false;
  bool Seekable = false;
  bool Progressive = false;
  bool Finalised = false;
  bool LengthKnown = false;
  std::int64_t ContentLength = 0;
  bool RangeSupported = false;
  std::string AcceptRanges;
  std::string HTTPSemantics;
  std::string HeadSemantics;
  std::string DLNAOperation;
  std::string DLNAConversion;
  std::string TransferFraming;

  bool operator==(const RepresentationContract&) const = default;
};
void to_json(nlohmann::ordered_json& j, const RepresentationContract& c);

// The contract of a direct plan, or of a progressive conversion for the
// four converting kinds. itemMIMEType and itemSize describe the media item.
RepresentationContract representationContract(std::string_view representationID, std::string_view itemMIMEType,
                                              std::uint64_t itemSize, const mediacompat::Plan& plan);

// "ts" → "video/mp2t", "mkv" → "video/x-matroska", "webm" → "video/webm",
// anything else "video/mp4" (exact, lower case).
std::string convertedMIMEType(std::string_view container);

// The plan kind runs a conversion (REMUX or one of the three transcodes).
bool kindRequiresConversion(std::string_view kind);

}  // namespace zelvane::cast
