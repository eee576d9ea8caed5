// Sizes and counts that stop at the largest value instead of wrapping: a
// space estimate that wrapped would read as a small one.
#pragma once

#include <cstdint>
#include <limits>

namespace zelvane::base {

inline std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

inline std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a * b;
}

}  // namespace zelvane::base
