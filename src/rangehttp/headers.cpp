/*
 * Builds the headers of a media answer in two independent steps, one for privacy and caching, one
 * for the type, length and range of the body. Both only fill the header set; neither sends
 * anything.
 */
#include "rangehttp/headers.h"

#include "base/format.h"

namespace zelvane::rangehttp {

void SetPrivateHeaders(httpserver::Headers& h) {
  h.Set("Cache-Control", "no-store, no-cache, must-revalidate, private, max-age=0");
  h.Set("Pragma", "no-cache");
  h.Set("Expires", "0");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Clear-Site-Data", "\"cache\"");
}

std::string ContentRange(std::int64_t start, std::int64_t length, std::int64_t size) {
  // The last position is inclusive, hence the minus one: start 2, length 3 and size 10 give "bytes
  // 2-4/10".
  return base::Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
}

void SetRangeResponseHeaders(httpserver::Headers& h, std::string_view mimeType, std::int64_t start,
                             std::int64_t length, std::int64_t size, bool partial) {
  h.Set("Content-Type", mimeType.empty() ? std::string_view("application/octet-stream") : mimeType);
  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Length", base::Sprintf("%d", length));
  if (partial) h.Set("Content-Range", ContentRange(start, length, size));
}

}  // namespace zelvane::rangehttp
