/*
 * Supplies a real clock and a hand-moved one, and converts wall times to and from RFC 3339 text.
 * Formatting first splits the nanosecond count so that the fraction is never negative, then takes
 * the calendar fields from gmtime_r. Parsing reads the fixed-width fields by position, then an
 * optional fraction and a required zone, and joins seconds and nanoseconds with overflow checks.
 * The caller's output is written only on success.
 */
#include "base/clock.h"

#include <ctime>
#include <string>

#include "base/format.h"

namespace zelvane::base {
namespace {
class RealClock final : public Clock {
public:
  WallTime WallNow() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

// Steady time starts at one hour, which leaves room to subtract up to an hour before a reading
// turns negative.
FakeClock::FakeClock(WallTime wall) : wall_(wall), steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

WallTime FakeClock::WallNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return steady_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ += d;
  steady_ += d;
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  // The steady reading stays put, so a jump of the wall clock does not change measured durations.
  wall_ = t;
}

UnixSplit SplitUnix(WallTime t) {
  const std::int64_t ns = t.time_since_epoch().count();
  UnixSplit out{ns / 1000000000, ns % 1000000000};
  // Division rounds towards zero: -1500000000 ns gives -1 s and -500000000 ns, which becomes -2 s
  // and 500000000 ns here.
  if (out.Nanos < 0) {
    out.Nanos += 1000000000;
    out.Seconds -= 1;
  }
  return out;
}

std::string FormatRFC3339Nano(WallTime t) {
  const UnixSplit split = SplitUnix(t);
  const std::int64_t frac = split.Nanos;
  std::time_t tt = static_cast<std::time_t>(split.Seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 48213700 gives "048213700", then "0482137"
    // once the trailing zeros are gone.
    std::string digits = Sprintf("%09d", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

namespace {
bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}
}  // namespace

bool ParseRFC3339(std::string_view s, WallTime& out) {
  int Y, M, D, h, m, sec;
  if (!digitsAt(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, M) || s[7] != '-' ||
      !digitsAt(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, h) || s[13] != ':' ||
      !digitsAt(s, 14, 2, m) || s[16] != ':' || !digitsAt(s, 17, 2, sec)) {
    return false;
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return false;
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so a longer fraction is cut off, not rounded.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return false;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digitsAt(s, pos + 4, 2, om)) return false;
    // The offset is how far local time is ahead of UTC, so it is subtracted later: 10:15 at +01:00
    // gives 3600 and ends as 09:15 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  const std::int64_t secs = static_cast<std::int64_t>(timegm(&tm)) - offset;
  // A time point holds signed 64-bit nanoseconds (1677 to 2262): a time
  // outside that is invalid here, not a wrapped value. A negative second
  // with a fraction is split so that the earliest time point still fits.
  std::int64_t whole = secs, frac = nanos;
  // For 23:59:58.5 on the last day of 1969, -2 s and 500000000 ns become -1 s and -500000000 ns,
  // the same instant.
  if (whole < 0 && frac > 0) {
    whole += 1;
    frac -= 1000000000LL;
  }
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(whole, std::int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, frac, &ns)) {
    return false;
  }
  out = WallTime(std::chrono::nanoseconds(ns));
  return true;
}

}  // namespace zelvane::base
