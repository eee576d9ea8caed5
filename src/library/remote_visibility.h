// What connected devices may see: the snapshot every LAN-served view takes
// before it lists or opens anything. The desktop's own views ignore it.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace zelvane::library {

struct remoteVisibilityPolicy {
  bool allowRestricted = false;
  std::set<std::string> restrictedRoots;    // storage root ids
  std::set<std::string> hiddenFolderRoots;  // storage root ids whose folder record is hidden
  std::uint64_t generation = 0;
  bool operator==(const remoteVisibilityPolicy&) const = default;
};

}  // namespace zelvane::library
