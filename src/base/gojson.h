// JSON text exactly as Go's encoding/json writes it, for JSON that is
// stored, hashed, signed or compared: "<", ">", "&", U+2028 and U+2029
// escaped, invalid UTF-8 replaced by U+FFFD, whole doubles without ".0",
// NaN and infinities refused. Objects keep the order of the value given:
// nlohmann::json (a map) sorts keys in byte order, ordered_json keeps
// insertion order (a record's field order).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace zelvane::base {

Result<std::string> EncodeGoJSON(const nlohmann::json& value);
Result<std::string> EncodeGoJSON(const nlohmann::ordered_json& value);

// Appends a quoted, escaped JSON string.
void AppendGoJSONString(std::string& out, std::string_view s);
// Appends a number as Go writes a float64; false for NaN and infinities.
bool AppendGoJSONFloat(std::string& out, double f);

}  // namespace zelvane::base
