/*
 * Makes and checks identifiers as plain text, with no lookup in the store. validID is a length
 * test plus allHex, validOpaqueBasename applies the same pair to the part before the extension,
 * and validUniqueIDs runs validID on each entry before comparing it with the earlier ones.
 */
#include "catalogue/ids.h"

#include "base/bytes.h"
#include "base/random.h"
#include "base/text.h"

namespace zelvane::catalogue {
namespace {

// True for an empty text, so callers test the length themselves.
bool allHex(std::string_view s) {
  for (char c : s) {
    if (!base::IsHexDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::string randomID() { return base::NewRandomID(); }

std::string NewID() { return randomID(); }

bool validID(std::string_view id) { return id.size() == 32 && allHex(id); }

bool validOpaqueBasename(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  // The lower bound, 32 digits plus 4 for the extension, keeps the subtractions below from
  // wrapping.
  if (name.size() < 36 || name.size() > 80) return false;
  std::string_view ext = name.substr(name.size() - 4);
  if (!base::EqualFoldASCII(ext, ".bak")) return false;
  std::string_view stem = name.substr(0, name.size() - 4);
  return stem.size() == 32 && allHex(stem);
}

bool validUniqueIDs(const std::vector<std::string>& ids, std::size_t limit) {
  if (ids.size() > limit) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!validID(ids[i])) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (ids[j] == ids[i]) return false;
    }
  }
  return true;
}

std::string normalisePrivateName(std::string_view name) { return base::SimpleLower(base::TrimSpace(name)); }

}  // namespace zelvane::catalogue
