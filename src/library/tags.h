// The frontend's view of a tag, and the limits of tagging one item.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zelvane::library {

// Tags one item may carry, and tag ids one call may name.
inline constexpr std::size_t kMaxItemTagIDs = 32;

struct TagView {
  std::string ID;
  std::string Name;
  // How many user records of the current scope carry the tag.
  std::int64_t Count = 0;
  bool operator==(const TagView&) const = default;
};
// "id", "name", "count".
void to_json(nlohmann::ordered_json& j, const TagView& v);

}  // namespace zelvane::library
