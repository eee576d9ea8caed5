// Lists of ids as callers send them: blanks and repeats dropped, the first
// occurrence kept in its place.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace zelvane::library {

inline std::vector<std::string> distinctNonEmpty(std::vector<std::string> ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& id : ids) {
    if (id.empty() || seen.contains(id)) continue;
    seen.insert(id);
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace zelvane::library
