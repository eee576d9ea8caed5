// The records of book reading: the answer of a reading start and the
// reading position the window keeps per item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "bookfile/bookfile.h"

namespace zelvane::library {

struct BookSession {
  std::string Token;
  std::string URL;  // PDF only: the loopback session the window's renderer fetches
  std::string MIMEType;
  std::string Format;
  std::string Title;
  std::string Author;
  // Null for a PDF (no chapter list), a list otherwise.
  std::optional<std::vector<bookfile::Chapter>> Chapters;
};
// "token", "url" (left out when empty), "mimeType", "format", "title" and
// "author" (left out when empty), "chapters" (null for a PDF).
void to_json(nlohmann::ordered_json& j, const BookSession& s);

struct ReadingState {
  std::string Location;
  std::int64_t Page = 0;
  std::string Mode;
  std::string Fit;
  double Zoom = 0;
  std::int64_t LastViewedUnixMS = 0;
  bool operator==(const ReadingState&) const = default;
};
// "location", "page", "mode", "fit", "zoom", "lastViewedUnixMs", each left
// out when empty or zero.
void to_json(nlohmann::ordered_json& j, const ReadingState& s);
// The same keys; unknown keys are ignored, a wrong type is an error.
base::Result<ReadingState> ReadingStateFromJSON(const nlohmann::json& j);

}  // namespace zelvane::library
