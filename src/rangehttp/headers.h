// The response headers every media stream sends: private and never cached,
// and the length and range of the body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "httpserver/headers.h"

namespace zelvane::rangehttp {

// Cache-Control, Pragma, Expires, X-Content-Type-Options, Referrer-Policy
// and Clear-Site-Data, each replacing any earlier value.
void SetPrivateHeaders(httpserver::Headers& h);

// "bytes <first>-<last>/<size>" for the length bytes from start.
std::string ContentRange(std::int64_t start, std::int64_t length, std::int64_t size);

// Content-Type (application/octet-stream when mimeType is empty),
// Accept-Ranges, Content-Length and, for a partial answer, Content-Range.
void SetRangeResponseHeaders(httpserver::Headers& h, std::string_view mimeType, std::int64_t start,
                             std::int64_t length, std::int64_t size, bool partial);

}  // namespace zelvane::rangehttp
