// The thumbnail cache's memory of its primary root's availability, kept
// beside the code that probes it so that a change here rebuilds that code
// only. Guarded by the Service's thumbnailCacheStateMu, a leaf lock.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace zelvane::library {

struct thumbnailCacheProbeState {
  std::string primaryPath;
  std::string primaryState;
  std::chrono::steady_clock::time_point checked;
  bool probeInFlight = false;
  // How long a custom root's answer is trusted; tests shorten it.
  std::chrono::steady_clock::duration freshFor = std::chrono::seconds(30);
  // Last, so it is joined before the fields it writes go.
  std::jthread probe;
};

}  // namespace zelvane::library
