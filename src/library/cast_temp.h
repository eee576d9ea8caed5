// Byte accounting of the cast conversion folder.
#pragma once

#include <cstdint>

namespace zelvane::library {

// Guarded by the Service's castTempMu.
struct castTempState {
  std::uint64_t castTempUsage = 0;
  std::uint64_t castTempReservations = 0;
};

}  // namespace zelvane::library
