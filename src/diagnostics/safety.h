// The safety filter: an event is kept only when none of its field names,
// at any depth, looks as if it carries a secret, an address or media
// content; a field whose value is a boolean is kept whatever its name.
// Values are never inspected or changed.
#pragma once

#include <string_view>

#include "diagnostics/value.h"

namespace zelvane::diagnostics {

bool safeFieldName(std::string_view name);
// Every entry has a safe name (or a boolean value) and a safe value; an
// empty map passes.
bool safeMap(const Fields& fields);
// Maps and lists are looked into; a map with keys that are not text is
// never safe; everything else is safe as it stands.
bool safeValue(const Value& v);

}  // namespace zelvane::diagnostics
