/*
 * Splits an HTTP request target into authority, raw path, decoded path and query. An absolute-form
 * prefix is peeled off first, the query is then cut at the first "?", and only after that is the
 * path decoded, so an escaped "%3F" stays part of the path. Failure at a step yields nullopt, not
 * a partly filled Target.
 */
#include "httpserver/target.h"

#include "base/bytes.h"
#include "base/text.h"

namespace zelvane::httpserver {
namespace {

// The scheme is given in lower case.
bool startsWithScheme(std::string_view t, std::string_view scheme) {
  return t.size() >= scheme.size() && base::EqualFoldASCII(t.substr(0, scheme.size()), scheme);
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be present: in "/bad%2" the "%" is at index 4 of 6, so 4 + 2 reaches the
    // size and decoding stops before reading past the end.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = base::HexDigitValue(s[i + 1]);
    int lo = base::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<Target> ParseTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  std::string_view rest = target;
  std::string_view authority;
  bool absolute = false;
  if (rest.front() != '/') {
    if (startsWithScheme(rest, "http://")) {
      rest.remove_prefix(7);
    } else if (startsWithScheme(rest, "https://")) {
      rest.remove_prefix(8);
    } else {
      return std::nullopt;
    }
    std::size_t slash = rest.find_first_of("/?");
    authority = rest.substr(0, slash);
    absolute = true;
    if (slash == std::string_view::npos) {
      rest = "/";
    } else {
      rest = rest.substr(slash);
    }
  }
  Target out;
  out.Absolute = absolute;
  out.Authority = std::string(authority);
  std::size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) out.RawQuery = std::string(rest.substr(q + 1));
  // A client never sends a fragment: a "#" in the target is part of the
  // path or the query, so "/play/<token>#x" does not name "/play/<token>".
  auto decoded = PercentDecode(rawPath);
  if (!decoded) return std::nullopt;
  out.RawPath = rawPath.empty() ? "/" : std::string(rawPath);
  out.Path = decoded->empty() ? "/" : std::move(*decoded);
  if (out.Path.front() != '/') out.Path.insert(out.Path.begin(), '/');
  return out;
}

}  // namespace zelvane::httpserver
