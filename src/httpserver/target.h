// The request target as handlers see it: the path percent-decoded and the
// query split off.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvane::httpserver {

struct Target {
  std::string Path;      // decoded, always begins with "/"
  std::string RawPath;   // as sent, escapes kept ("/" when empty)
  std::string RawQuery;  // the text after "?", undecoded
  // An absolute-form target names its host itself: the text between "//"
  // and the path, undecoded ("127.0.0.1:8080").
  bool Absolute = false;
  std::string Authority;
};

// Parses an origin-form ("/a%20b?x=1") or absolute-form
// ("http://host/a?x=1") target. A malformed escape, an empty target or any
// other form gives nothing.
std::optional<Target> ParseTarget(std::string_view target);

// Decodes %XX escapes; "+" stays as it is. A malformed escape gives nothing.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace zelvane::httpserver
