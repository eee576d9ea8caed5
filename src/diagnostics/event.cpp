/*
 * Turns events into single JSON lines and back. Writing puts the text together by hand, which
 * fixes the key order, and hands the field values to AppendJSON. Reading goes in stages: a scan of
 * the raw text for depth, the parse, a typed copy of the known keys, and last the conversion of
 * the field values by fromJSON. A failure at any stage gives no event, never a half-filled one.
 */
#include "diagnostics/event.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/gojson.h"

namespace zelvane::diagnostics {

base::Result<std::string> EncodeEvent(const Event& e) {
  std::string out;
  out.reserve(256);
  out += "{\"formatVersion\":";
  out += std::to_string(e.FormatVersion);
  out += ",\"sessionId\":";
  base::AppendGoJSONString(out, e.SessionID);
  out += ",\"timestamp\":";
  base::AppendGoJSONString(out, e.Timestamp);
  out += ",\"elapsedMs\":";
  out += std::to_string(e.ElapsedMS);
  out += ",\"category\":";
  base::AppendGoJSONString(out, e.Category);
  out += ",\"name\":";
  base::AppendGoJSONString(out, e.Name);
  if (!e.Fields.empty()) {
    out += ",\"fields\":";
    ZV_TRY(AppendJSON(out, e.Fields));
  }
  out.push_back('}');
  return out;
}

namespace {
// Calls itself for array items and object members, so its stack use follows the nesting of the
// input; DecodeEvent has bounded that before calling it.
Value fromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      // The parser gives every non-negative integer as unsigned; keep the
      // signed kind wherever it fits, as the values were recorded.
      auto u = j.get<std::uint64_t>();
      // 9223372036854775807 still becomes signed, while 9223372036854775808 and above stay
      // unsigned.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u));
      }
      return Value(u);
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(fromJSON(e));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Fields m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), fromJSON(it.value()));
      return Value(std::move(m));
    }
    // Null comes here and becomes a default-built Value.
    default: return Value();
  }
}

// A JSON integer that fits a signed 64-bit field; null is zero.
bool readInt(const nlohmann::json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  // Returns true without touching out, so the zero result depends on the caller passing a fresh
  // event.
  if (it == obj.end() || it->is_null()) return true;
  // This test is true for unsigned numbers as well, hence the range check inside: without it
  // 9223372036854775808 would not fit the signed result. A number written as 1.0 is a float and is
  // refused.
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    out = it->get<std::int64_t>();
    return true;
  }
  return false;
}

bool readText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
}  // namespace

namespace {
// Lines nested deeper than this are not events of ours; refusing them before
// parsing keeps the recursive decoding below within a small stack.
constexpr int kMaxNesting = 64;

// Counts the open brackets outside strings in one pass, without recursion. With a limit of 64 the
// 65th open bracket ends the scan. It does not check that brackets pair up; that is left to the
// parser.
bool nestingWithin(std::string_view line, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string and
        // brackets after it still count as text.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}
}  // namespace

std::optional<Event> DecodeEvent(std::string_view line) {
  if (!nestingWithin(line, kMaxNesting)) return std::nullopt;
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // line tests.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Event e;
  if (!readInt(j, "formatVersion", e.FormatVersion) || !readText(j, "sessionId", e.SessionID) ||
      !readText(j, "timestamp", e.Timestamp) || !readInt(j, "elapsedMs", e.ElapsedMS) ||
      !readText(j, "category", e.Category) || !readText(j, "name", e.Name)) {
    return std::nullopt;
  }
  if (auto it = j.find("fields"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (auto f = it->begin(); f != it->end(); ++f) e.Fields.emplace(f.key(), fromJSON(f.value()));
  }
  return e;
}

}  // namespace zelvane::diagnostics
