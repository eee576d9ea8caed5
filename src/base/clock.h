// The injectable clock: wall readings (UTC) for stored times and names,
// steady readings for durations and time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace zelvane::base {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
public:
  virtual ~Clock() = default;
  virtual WallTime WallNow() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
  std::int64_t NowUnixMilli() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(WallNow().time_since_epoch()).count();
  }
  // Whole milliseconds of the steady clock since start.
  std::int64_t MillisSince(SteadyTime start) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyNow() - start).count();
  }
};

// The real clock.
Clock& SystemClock();

// A clock tests move by hand. Both readings advance together.
class FakeClock final : public Clock {
public:
  explicit FakeClock(WallTime wall = WallTime(std::chrono::seconds(1700000000)));
  WallTime WallNow() const override;
  SteadyTime SteadyNow() const override;
  void Advance(std::chrono::nanoseconds d);
  void SetWall(WallTime t);

private:
  mutable std::mutex mu_;
  WallTime wall_;
  SteadyTime steady_;
};

// A wall time as whole seconds since the Unix epoch and the nanoseconds
// past them, from 0 to 999999999 (before 1970 too: the seconds round down).
struct UnixSplit {
  std::int64_t Seconds = 0;
  std::int64_t Nanos = 0;
};
UnixSplit SplitUnix(WallTime t);

// RFC 3339 in UTC with the suffix "Z" and up to nine fraction digits,
// trailing zeros left out (Go's time.RFC3339Nano).
std::string FormatRFC3339Nano(WallTime t);
// Parses that form (any fraction length, "Z" or a numeric offset).
bool ParseRFC3339(std::string_view s, WallTime& out);

}  // namespace zelvane::base
