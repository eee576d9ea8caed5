// Byte ranges as the HTTP standard defines them (RFC 9110), for bodies
// that never change while they are served: one range or several (a
// multipart/byteranges answer), with the single-range grammar of range.h
// left to the streams that keep it. Where the standard leaves a choice,
// this follows Go's ServeContent: ranges adding up to more than the body
// are answered with the whole body, a range starting past the end is
// dropped, and nothing that overlaps gives 416 with "bytes */size".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "httpserver/server.h"
#include "rangehttp/range.h"

namespace zelvane::rangehttp {

inline const base::Error ErrInvalidRange = base::NewError("invalid range");
inline const base::Error ErrNoOverlap = base::NewError("invalid range: failed to overlap");

struct RangesResult {
  std::vector<Range> ranges;  // empty with no error: the whole body
  base::Error err;            // ErrInvalidRange or ErrNoOverlap
};

// Every range of a "Range" header against the body's size.
RangesResult ParseRanges(std::string_view header, std::int64_t size);

struct ServeResult {
  int status = 0;
  std::int64_t bodyBytes = 0;  // written to the client
  std::string contentRange;    // of a single-range or 416 answer
  base::Error err;             // a read or write failure part-way
};

// Answers a GET or HEAD for the body [0, size) of reader: "Accept-Ranges",
// "Content-Length", 200, 206 (one range, or several as multipart with the
// preset "Content-Type" in each part) or 416. The "Content-Type" already
// set on w is kept; boundary is the multipart boundary (random when
// empty).
ServeResult ServeContent(httpserver::ResponseWriter& w, const httpserver::Request& r, const base::ReaderAt& reader,
                         std::int64_t size, std::string boundary = {});

}  // namespace zelvane::rangehttp
