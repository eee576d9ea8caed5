// The diagnostics callback of the loopback server: a category, an event
// name and named values. Called from many request threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace zelvane::playback {

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, std::string>;
using Fields = std::map<std::string, FieldValue>;
using Observer = std::function<void(std::string_view category, std::string_view event, const Fields& fields)>;

}  // namespace zelvane::playback
