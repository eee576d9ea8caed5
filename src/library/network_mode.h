// The network-mode transition the lock cancels.
#pragma once

#include <cstdint>
#include <functional>

namespace zelvane::library {

// Guarded by the Service's networkModeMu.
struct networkModeState {
  std::uint64_t networkSequence = 0;
  bool networkTransition = false;
  std::function<void()> networkCancel;
};

}  // namespace zelvane::library
