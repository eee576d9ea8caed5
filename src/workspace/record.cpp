/*
 * Checks a state name against the known ones and makes random identifiers.
 */
#include "workspace/record.h"

#include "base/random.h"

namespace zelvane::workspace {

// The match is exact and case-sensitive; an empty state is refused.
bool validState(std::string_view state) {
  for (std::string_view s :
       {kStateReleasing, kStateUnprotected, kStateReprotecting, kStateLeftUnprotected, kStateComplete, kStateError}) {
    if (state == s) return true;
  }
  return false;
}

std::string NewID() { return base::NewRandomID(); }

}  // namespace zelvane::workspace
