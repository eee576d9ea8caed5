// Reaches the ceremony by exchanged files' seams from tests: its code
// stretch and the points a step stops at (vaultprotocol::OfflineOptions).
#pragma once

#include <functional>
#include <string_view>

#include "crypto/crypto.h"
#include "library/service.h"

namespace zelvane::library {

struct vaultOfflineTestAccess {
  // Before the library's first step by files; the Service's own clock.
  static void useOptions(Service& s, const crypto::Argon2Params& stretch,
                         std::function<void(std::string_view point)> hook = nullptr);
};

}  // namespace zelvane::library
