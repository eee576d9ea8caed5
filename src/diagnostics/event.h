// One line of a session file: an event as it was recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "diagnostics/value.h"

namespace zelvane::diagnostics {

struct Event {
  std::int64_t FormatVersion = 0;
  std::string SessionID;
  std::string Timestamp;
  std::int64_t ElapsedMS = 0;
  std::string Category;
  std::string Name;
  diagnostics::Fields Fields;

  bool operator==(const Event&) const = default;
};

// The event as one JSON object, keys in the order "formatVersion",
// "sessionId", "timestamp", "elapsedMs", "category", "name", "fields" ("fields"
// left out when empty), text escaped as Go's encoder does. No line feed.
// Fails when a value cannot be written as JSON (NaN, infinities).
base::Result<std::string> EncodeEvent(const Event& e);

// Reads one line back. Unknown keys are ignored, missing keys and null
// leave the zero value; anything else that is not an event gives nothing.
std::optional<Event> DecodeEvent(std::string_view line);

}  // namespace zelvane::diagnostics
