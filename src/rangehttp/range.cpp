/*
 * Turns a Range header and a body size into a start, a length and a partial flag, or into a
 * refusal. Parse checks the text and leaves numbers to parseInt64, so one that overflows is
 * refused like any other bad text. Kind looks only at the shape of the header, and nothing is kept
 * between calls.
 */
#include "rangehttp/range.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/text.h"

namespace zelvane::rangehttp {

// A signed decimal 64-bit integer with an optional sign, as strconv reads it.
std::optional<std::int64_t> detail::parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as unsigned so that the smallest value still fits.
  std::uint64_t v = 0;
  const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since v * 10 + d could wrap. With v at 922337203685477580 and no
    // minus sign, a next digit of 7 passes and 8 is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) return v == (std::uint64_t(1) << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

namespace {

constexpr std::string_view kPrefix = "bytes=";

ParseResult refuse() { return ParseResult{{}, ErrUnsatisfiableRange}; }

}  // namespace

ParseResult Parse(std::string_view header, std::int64_t size) {
  if (size < 0) return refuse();
  // Comes before the zero-size check, so an empty body can still be sent whole while a range on it
  // is refused.
  if (header.empty()) return ParseResult{{0, size, false}, {}};
  if (size == 0) return refuse();
  if (header.substr(0, kPrefix.size()) != kPrefix) return refuse();
  if (header.find(',') != std::string_view::npos) return refuse();
  std::string_view rangeText = base::TrimSpace(header.substr(kPrefix.size()));
  std::size_t dash = rangeText.find('-');
  if (dash == std::string_view::npos) return refuse();
  std::string_view first = base::TrimSpace(rangeText.substr(0, dash));
  std::string_view second = base::TrimSpace(rangeText.substr(dash + 1));

  if (!first.empty()) {
    auto start = detail::parseInt64(first);
    if (!start || *start < 0 || *start >= size) return refuse();
    if (second.empty()) return ParseResult{{*start, size - *start, true}, {}};
    auto end = detail::parseInt64(second);
    if (!end || *end < *start) return refuse();
    // An end past the body is clipped: 2-100 of 10 bytes becomes 2-9, length 8.
    std::int64_t clipped = std::min(*end, size - 1);
    return ParseResult{{*start, clipped - *start + 1, true}, {}};
  }
  auto n = detail::parseInt64(second);
  if (!n || *n <= 0) return refuse();
  // A suffix longer than the body means all of it: -30 of 10 bytes starts at 0, while -3 starts at
  // 7.
  std::int64_t length = std::min(*n, size);
  return ParseResult{{size - length, length, true}, {}};
}

std::string_view Kind(std::string_view header) {
  if (header.empty()) return "full";
  if (header.substr(0, kPrefix.size()) == kPrefix) header.remove_prefix(kPrefix.size());
  header = base::TrimSpace(header);
  if (!header.empty() && header.front() == '-') return "suffix";
  if (!header.empty() && header.back() == '-') return "open_ended";
  return "bounded";
}

int Status(bool partial) { return partial ? 206 : 200; }

}  // namespace zelvane::rangehttp
