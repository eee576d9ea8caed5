#include "servermode/friendly_name.h"

#include <re2/re2.h>

#include "base/text.h"

namespace zelvane::servermode {
namespace {

constexpr std::size_t kMaxFriendlyNameBytes = 64;

bool forbiddenByte(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '"': case '/': case ':': case '\\': case '<': case '>': case '*': case '?': case '|':
      return true;
    default:
      return false;
  }
}

const RE2& friendlyNamePattern() {
  static const RE2 pattern("^[A-Za-z0-9][A-Za-z0-9 ._-]{0,62}[A-Za-z0-9]$|^[A-Za-z0-9]$");
  return pattern;
}

}  // namespace

std::string CleanFriendlyName(std::string_view name) {
  // Every byte below 0x80 is its own code point in UTF-8, so a byte test
  // finds exactly the forbidden characters.
  for (char c : name) {
    if (forbiddenByte(static_cast<unsigned char>(c))) return {};
  }
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.size() > kMaxFriendlyNameBytes) return {};
  if (!RE2::PartialMatch(trimmed, friendlyNamePattern())) return {};
  return std::string(trimmed);
}

}  // namespace zelvane::servermode
