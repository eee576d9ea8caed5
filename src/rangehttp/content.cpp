/*
 * Answers a request with the whole content, one range of it, or several as multipart/byteranges.
 * The Range header is parsed into ranges clipped to the size; these decide status, headers and
 * Content-Length before a body byte is written, and the body is then sent from the same ranges.
 * Body bytes are counted as they go out, so the caller also learns how much was sent when an
 * answer breaks off.
 */
#include "rangehttp/content.h"

#include <limits>
#include <optional>

#include "base/bytes.h"
#include "base/format.h"
#include "base/random.h"
#include "rangehttp/copy.h"
#include "rangehttp/headers.h"

namespace zelvane::rangehttp {
namespace {

// textproto.TrimString: ASCII space and tab.
std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

using detail::parseInt64;

std::string contentRangeOf(const Range& r, std::int64_t size) { return ContentRange(r.Start, r.Length, size); }

// The leading CRLF belongs to the delimiter, not to the preceding part's data, so the first part
// goes without it. ServeContent calls this once per part to measure and again to write; both calls
// must get the same arguments, or Content-Length is wrong.
std::string partHeader(std::string_view boundary, bool first, const Range& r, std::int64_t size,
                       std::string_view contentType) {
  std::string h = first ? "" : "\r\n";
  h += "--";
  h += boundary;
  h += "\r\nContent-Range: ";
  h += contentRangeOf(r, size);
  if (!contentType.empty()) {
    h += "\r\nContent-Type: ";
    h += contentType;
  }
  h += "\r\n\r\n";
  return h;
}

// Counts what reaches the client, for ServeResult::bodyBytes.
class countingWriter final : public base::Writer {
public:
  countingWriter(base::Writer& w, std::int64_t& written) : w_(w), written_(written) {}
  base::IOResult Write(base::ByteView data) override {
    base::IOResult put = w_.Write(data);
    // Added even when the write failed, so a partial write still counts.
    written_ += static_cast<std::int64_t>(put.n);
    return put;
  }

private:
  base::Writer& w_;
  std::int64_t& written_;
};

// Copies [start, start + length) of reader to w through the media copy
// path, whose pooled buffers are wiped after use, stopping when the client
// goes away.
base::Error copyRange(httpserver::ResponseWriter& w, const base::Context& ctx, const base::ReaderAt& reader,
                      std::int64_t start, std::int64_t length, std::int64_t& written) {
  countingWriter counted(w, written);
  base::Status copied = Copy(&ctx, &ctx, &counted, &reader, start, length);
  return copied.ok() ? base::Error() : copied.error();
}

base::Error writeText(httpserver::ResponseWriter& w, std::string_view text, std::int64_t& written) {
  base::IOResult put = base::WriteAll(w, base::AsBytes(text));
  written += static_cast<std::int64_t>(put.n);
  return put.err;
}

}  // namespace

// Reads each element as start-end, start- or -suffix. For size 1000, 0-99 gives start 0 and length
// 100, 900-5000 is cut to last = 999 and length 100, and -200 gives start 800 and length 200. An
// empty header gives no ranges and no error, which ServeContent answers with the whole content; a
// malformed element found on the way refuses the whole header.
RangesResult ParseRanges(std::string_view header, std::int64_t size) {
  RangesResult out;
  if (header.empty()) return out;
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return {{}, ErrInvalidRange};
  bool noOverlap = false;
  std::string_view rest = header.substr(prefix.size());
  for (;;) {
    const std::size_t comma = rest.find(',');
    std::string_view ra = trimASCII(rest.substr(0, comma));
    if (!ra.empty()) {
      const std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return {{}, ErrInvalidRange};
      const std::string_view startText = trimASCII(ra.substr(0, dash));
      const std::string_view endText = trimASCII(ra.substr(dash + 1));
      Range r;
      r.Partial = true;
      if (startText.empty()) {
        // A second dash would otherwise reach the number parser as a minus sign.
        if (endText.empty() || endText.front() == '-') return {{}, ErrInvalidRange};
        auto n = parseInt64(endText);
        if (!n || *n < 0) return {{}, ErrInvalidRange};
        // A suffix of length 0 selects nothing (RFC 9110 14.1.3).
        if (*n == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the content takes all of it: 5000 of 1000 gives start 0, length
          // 1000. With size 0 nothing is left to select.
          const std::int64_t length = std::min(*n, size);
          r.Start = size - length;
          r.Length = length;
          if (length == 0) noOverlap = true;
          else out.ranges.push_back(r);
        }
      } else {
        auto start = parseInt64(startText);
        if (!start || *start < 0) return {{}, ErrInvalidRange};
        if (*start >= size) {
          noOverlap = true;
        } else {
          r.Start = *start;
          if (endText.empty()) {
            r.Length = size - *start;
          } else {
            auto end = parseInt64(endText);
            if (!end || *start > *end) return {{}, ErrInvalidRange};
            const std::int64_t last = std::min(*end, size - 1);
            // last is at most size - 1, so the + 1 cannot overflow.
            r.Length = last - *start + 1;
          }
          out.ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Ranges past the end are dropped without an error as long as another one can be served.
  if (noOverlap && out.ranges.empty()) return {{}, ErrNoOverlap};
  return out;
}

// The caller sets Content-Type on w beforehand; it is read here for the part headers before the
// multipart type replaces it. An empty boundary means a random one is drawn when needed.
ServeResult ServeContent(httpserver::ResponseWriter& w, const httpserver::Request& r, const base::ReaderAt& reader,
                         std::int64_t size, std::string boundary) {
  ServeResult out;
  RangesResult parsed = ParseRanges(r.Header.Get("Range"), size);
  if (parsed.err) {
    if (base::Is(parsed.err, ErrNoOverlap)) {
      out.contentRange = base::Sprintf("bytes */%d", size);
      w.Header().Set("Content-Range", out.contentRange);
    }
    httpserver::ReplyError(w, parsed.err.Text(), 416);
    out.status = 416;
    return out;
  }
  // Overlapping ranges that add up to more than the body only waste the
  // connection: the whole body is cheaper.
  std::int64_t sum = 0;
  // For size 1000, 0-599 and 500-999 have lengths 600 and 500: 500 > 1000 - 600, so all ranges are
  // dropped. 0-499 and 500-999 add up to exactly 1000 and stay.
  for (const Range& ra : parsed.ranges) {
    // Each length is at most size, so this compares without overflowing.
    if (ra.Length > size - sum) {
      parsed.ranges.clear();
      break;
    }
    sum += ra.Length;
  }
  const std::string contentType = w.Header().Get("Content-Type");
  std::int64_t sendSize = size;
  out.status = 200;
  if (parsed.ranges.size() == 1) {
    out.status = 206;
    sendSize = parsed.ranges[0].Length;
    out.contentRange = contentRangeOf(parsed.ranges[0], size);
    w.Header().Set("Content-Range", out.contentRange);
  } else if (parsed.ranges.size() > 1) {
    out.status = 206;
    if (boundary.empty()) {
      // 30 bytes give 60 hex digits, within the 70 characters MIME allows a boundary.
      base::Bytes b(30);
      if (base::Status drawn = base::ReadRandom(nullptr, b); !drawn.ok()) {
        httpserver::ReplyError(w, "Internal Server Error", 500);
        out.status = 500;
        out.err = drawn.error();
        return out;
      }
      boundary = base::HexEncode(b);
    }
    // The ranges' bytes (at most size) and their framing. Only a body
    // within a few kilobytes of the largest size could take the sum past
    // it; such an answer is answered whole, as ranges worth more than the
    // body are.
    std::int64_t framed = sum;
    bool fits = true;
    auto add = [&](std::size_t n) {
      // Compares with the room left instead of adding first, as the sum could overflow. Once fits
      // is false it stays so.
      if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - framed)) {
        fits = false;
      } else {
        framed += static_cast<std::int64_t>(n);
      }
    };
    for (std::size_t i = 0; i < parsed.ranges.size(); ++i) {
      add(partHeader(boundary, i == 0, parsed.ranges[i], size, contentType).size());
    }
    add(("\r\n--" + boundary + "--\r\n").size());
    if (fits) {
      sendSize = framed;
      w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    } else {
      // sendSize still holds size and no Content-Range was set, so clearing the ranges and
      // resetting the status is enough for a whole answer.
      parsed.ranges.clear();
      out.status = 200;
    }
  }
  w.Header().Set("Accept-Ranges", "bytes");
  w.Header().Set("Content-Length", base::Sprintf("%d", sendSize));
  // The headers must be complete by here; a later failure can no longer change the status and is
  // reported in out.err.
  w.WriteHeader(out.status);
  if (r.Method == "HEAD") return out;
  if (parsed.ranges.size() <= 1) {
    const Range whole{0, size, false};
    const Range& ra = parsed.ranges.empty() ? whole : parsed.ranges[0];
    out.err = copyRange(w, r.Context, reader, ra.Start, ra.Length, out.bodyBytes);
    return out;
  }
  // The first failure ends the loop, and the closing delimiter is then left out, so a broken
  // answer does not look complete.
  for (std::size_t i = 0; i < parsed.ranges.size() && !out.err; ++i) {
    out.err = writeText(w, partHeader(boundary, i == 0, parsed.ranges[i], size, contentType), out.bodyBytes);
    if (!out.err) {
      out.err = copyRange(w, r.Context, reader, parsed.ranges[i].Start, parsed.ranges[i].Length, out.bodyBytes);
    }
  }
  if (!out.err) out.err = writeText(w, "\r\n--" + boundary + "--\r\n", out.bodyBytes);
  return out;
}

}  // namespace zelvane::rangehttp
