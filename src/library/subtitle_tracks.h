// The records of a video's subtitle tracks as the window receives them.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "localisation/localisation.h"

namespace zelvane::library {

// JSON keys in order: labelIdentity (left out when absent), assetId, label,
// language (left out when empty), format, servedFormat, forced and default
// (left out when false), available.
struct SubtitleTrack {
  std::optional<localisation::Message> LabelIdentity;
  std::string AssetID;
  std::string Label;
  std::string Language;
  std::string Format;
  std::string ServedFormat;
  bool Forced = false;
  bool Default = false;
  bool Available = false;
};
void to_json(nlohmann::ordered_json& j, const SubtitleTrack& t);

// JSON keys in order: labelIdentity (left out when absent), token, url,
// label, language (left out when empty).
struct SubtitleSession {
  std::optional<localisation::Message> LabelIdentity;
  std::string Token;
  std::string URL;
  std::string Label;
  std::string Language;
};
void to_json(nlohmann::ordered_json& j, const SubtitleSession& s);

}  // namespace zelvane::library
