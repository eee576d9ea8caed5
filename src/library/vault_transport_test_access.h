// Reaches the ring merge's step points from tests ("before_replace",
// "keys_replaced", "ring_reloaded").
#pragma once

#include <functional>
#include <string_view>

#include "library/service.h"

namespace zelvane::library {

struct vaultTransportTestAccess {
  static void setStep(Service& s, std::function<void(std::string_view)> f) { s.vaultMergeStep = std::move(f); }
};

}  // namespace zelvane::library
