/*
 * Stores header fields as a flat list in order of addition and finds them by linear scan. Set, Add
 * and the lookups bring the name to canonical form first, so a plain string comparison ignores
 * case; SetVerbatim alone stores and compares the name as given.
 */
#include "httpserver/headers.h"

#include <algorithm>

#include "base/text.h"

namespace zelvane::httpserver {
namespace {

bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // One non-token character, such as a space, leaves the whole name as it is, so such names match
  // only in the same case.
  for (char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // Each "-" arms the upper case for the next character; the rest is lowered, so "ETag" becomes
  // "Etag".
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::UpperASCII(c) : base::LowerASCII(c);
    upper = (c == '-');
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  std::string key = CanonicalHeaderKey(name);
  // Removing first and appending after moves a replaced field to the end of the list.
  Del(key);
  fields_.emplace_back(std::move(key), std::string(value));
}

void Headers::SetVerbatim(std::string_view name, std::string_view value) {
  // Only the exact spelling is replaced: setting "x-id" leaves an existing "X-Id" in place, and
  // lookups, which search for "X-Id", do not find "x-id".
  std::erase_if(fields_, [&](const Field& f) { return f.first == name; });
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

std::string Headers::Get(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& f : fields_) {
    if (f.first == key) return f.second;
  }
  // A missing name and an empty value look alike here; Has tells them apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return f.first == key; });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (f.first == key) out.push_back(f.second);
  }
  return out;
}

void Headers::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.first == key; }),
                fields_.end());
}

}  // namespace zelvane::httpserver
