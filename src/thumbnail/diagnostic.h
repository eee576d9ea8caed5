// Cleaning of a tool's diagnostic output before it is kept or shown: the
// paths and arguments of the run, and loopback URLs (they carry session
// tokens), never leave the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvane::thumbnail {

// Hides every non-empty text of hide (in order) as "[REDACTED]", then every
// word that starts a loopback URL as "[REDACTED_LOOPBACK_URL]"; trims the
// result and keeps at most 240 bytes of it, cut at a whole code point. Bytes
// that are not UTF-8 become U+FFFD. An empty result reads "thumbnail
// extraction failed".
std::string SanitiseDiagnostic(std::string_view text, const std::vector<std::string>& hide);

}  // namespace zelvane::thumbnail
