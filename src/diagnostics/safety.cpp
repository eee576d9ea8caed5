/*
 * Decides whether an event may be kept by checking its field names in lower case. safeMap and
 * safeValue call each other to reach nested maps and lists, and one refused name at any depth
 * refuses the whole event.
 */
#include "diagnostics/safety.h"

#include <array>
#include <string>

#include "base/text.h"

namespace zelvane::diagnostics {

namespace {
// Found anywhere in a name, so "userPassword" is refused. Entries must be lower case, as the name
// is lowered first.
constexpr std::array<std::string_view, 15> kSensitiveWords = {
    "password", "secret",     "token",  "nonce",         "payload",
    "privateblob", "url",     "recoveryfile", "cookie",  "credential",
    "verifier", "authorization", "bearer", "csrf",       "privatekey",
};
// Matched against the whole name: "content" is refused, "contentType" passes.
constexpr std::array<std::string_view, 4> kSensitiveNames = {"content", "subtitlecontent", "mediabytes", "authtag"};
}  // namespace

bool safeFieldName(std::string_view name) {
  std::string lower = base::SimpleLower(name);
  for (auto w : kSensitiveWords) {
    if (lower.find(w) != std::string::npos) return false;
  }
  for (auto n : kSensitiveNames) {
    if (lower == n) return false;
  }
  // Refuses "cacheKey" but lets "keys" and "keyboardLayout" through.
  return !std::string_view(lower).ends_with("key");
}

bool safeMap(const Fields& fields) {
  for (const auto& [name, value] : fields) {
    // A boolean carries one bit and cannot hold a secret, whatever its name
    // says ("mediaPayloadInspection", "credentialPresent").
    if (!value.boolean() && !safeFieldName(name)) return false;
    if (!safeValue(value)) return false;
  }
  return true;
}

bool safeValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Map:
      return safeMap(*v.map());
    case Value::Kind::List:
      for (const auto& e : *v.list()) {
        if (!safeValue(e)) return false;
      }
      return true;
    case Value::Kind::NumberKeyMap:
      return false;
    default:
      return true;
  }
}

}  // namespace zelvane::diagnostics
