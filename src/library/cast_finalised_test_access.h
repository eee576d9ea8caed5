// For tests: the finished-file conversions' seams inside the Service.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "library/cast_temp.h"
#include "library/compatible_stream.h"
#include "library/service.h"

namespace zelvane::library {

// Static access for tests to the Service's conversion members: they swap in another converter path
// and watchdog times, and read the job count and byte totals under castTempMu. slots and folder
// hand out references to what the Service holds, so use them only while it lives.
struct castFinalisedTestAccess {
  static void setExecutable(Service& s, std::string exe) { s.compatibilityExecutable = std::move(exe); }
  static void setWatchdogs(Service& s, std::chrono::nanoseconds stall, std::chrono::nanoseconds tick) {
    s.castStallLimit = stall;
    s.castStallTick = tick;
  }
  static conversionSlots& slots(Service& s) { return *s.compatibilitySlots; }
  static std::size_t jobs(Service& s) {
    base::MutexLock held(s.castTempMu);
    return s.castTemp->finalisedCastJobs.size();
  }
  static std::pair<std::uint64_t, std::uint64_t> bytes(Service& s) {
    base::MutexLock held(s.castTempMu);
    return {s.castTemp->castTempUsage, s.castTemp->castTempReservations};
  }
  static const std::string& folder(Service& s) { return s.castTempDir; }
};

}  // namespace zelvane::library
