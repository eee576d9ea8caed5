// One byte range per request: the "Range" header grammar every media stream
// of the program reads, with no multi-range form and no conditional
// requests. A request is answered whole, with exactly one range, or refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace zelvane::rangehttp {

inline const base::Error ErrUnsatisfiableRange = base::NewError("rangehttp: invalid or unsatisfiable range");

struct Range {
  std::int64_t Start = 0;
  std::int64_t Length = 0;
  bool Partial = false;
};

struct ParseResult {
  Range range;
  base::Error err;  // ErrUnsatisfiableRange when refused
};

// Reads a "Range" header value against the body's size. An empty header is
// the whole body.
ParseResult Parse(std::string_view header, std::int64_t size);

// "full", "suffix", "open_ended" or "bounded": for diagnostics only, the
// header is not validated.
std::string_view Kind(std::string_view header);

// 206 for a partial answer, else 200.
int Status(bool partial);

namespace detail {
// A signed decimal 64-bit integer with an optional sign, as strconv reads it.
std::optional<std::int64_t> parseInt64(std::string_view s);
}  // namespace detail

}  // namespace zelvane::rangehttp
