// The scanner the library walks its roots with: every extension of the
// media capability table, and the hidden store at the top of a root left
// alone.
#pragma once

#include "scanner/scanner.h"

namespace zelvane::scanner {

inline constexpr std::string_view kHiddenStore = ".zelvane";

// side: extensions whose regular files the same walk also lists (see New).
Scanner NewLibraryScanner(const std::vector<std::string>& side = {});

}  // namespace zelvane::scanner
