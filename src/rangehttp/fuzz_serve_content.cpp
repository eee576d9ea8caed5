// Multi-range "Range" headers against any body size, and the answers
// ServeContent makes of them: every range lies inside the body, the
// arithmetic never overflows, the status and "Content-Range" follow the
// parse, "Content-Length" is what the body holds, and a served body is
// exactly the bytes the ranges name in their framing.
//
// Input: one flag byte (bit 0 HEAD, bit 1 a body size from the next eight
// bytes, HEAD only, else from the next two; bit 2 a preset "Content-Type"),
// then the header.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "base/io.h"
#include "rangehttp/content.h"
#include "rangehttp/recording_writer.h"

using namespace zelvane;

namespace {

// Being noreturn, it lets the code after a check rely on the condition that was checked.
[[noreturn]] void fail(const char* what) { base::FuzzFail("fuzz_serve_content", what); }

// Byte i of the body is i mod 251, so a misplaced range shows.
class PatternReader final : public base::ReaderAt {
public:
  explicit PatternReader(std::int64_t size) : size_(size) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    if (off < 0) return {0, base::NewError("negative offset")};
    if (off >= size_) return {0, base::ErrEOF};
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size_ - off));
    // A block misplaced by 256 bytes would go unseen with a period of 256; with 251 its values are
    // off by 5.
    for (std::size_t i = 0; i < n; ++i) buf.data()[i] = static_cast<std::uint8_t>((off + static_cast<std::int64_t>(i)) % 251);
    return {n, n < buf.size() ? base::ErrEOF : base::Error()};
  }

private:
  std::int64_t size_;
};

// Works out the expected bytes from the offsets alone, without the reader under test. It allocates
// the whole length, so it is called only for GET answers, whose body is at most 65535 bytes.
std::string pattern(std::int64_t start, std::int64_t length) {
  std::string s(static_cast<std::size_t>(length), '\0');
  for (std::int64_t i = 0; i < length; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((start + i) % 251);
  return s;
}

using rangehttp::testing::RecordingWriter;

// Fixed, because ServeContent picks a random boundary when given none and the multipart body could
// not then be predicted.
constexpr std::string_view kBoundary = "fuzzboundary";

// Must stay the mirror of the decoding in LLVMFuzzerTestOneInput: the same flag bit picks the
// width, and both sides copy the size in native byte order. Without that bit, only the low 16 bits
// of size are kept.
std::string input(std::uint8_t flags, std::uint64_t size, std::string_view header) {
  std::string s(1, static_cast<char>(flags));
  if (flags & 2) {
    s.append(reinterpret_cast<const char*>(&size), 8);
  } else {
    const std::uint16_t small = static_cast<std::uint16_t>(size);
    s.append(reinterpret_cast<const char*>(&small), 2);
  }
  s.append(header);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    const std::uint64_t huge = std::numeric_limits<std::int64_t>::max();
    // Flags 4 give a GET with a preset type, 7 a HEAD with an eight-byte size and a preset type, 3
    // the same without the type. In "overlapping" the two ranges hold 81 bytes each, 162 against a
    // body of 100, which leads to the whole-body answer.
    return std::vector<base::FuzzSeed>{
        {"single", input(4, 1000, "bytes=10-20")},
        {"several", input(4, 1000, "bytes=0-0, 4-5,, 990-")},
        {"suffix", input(0, 1000, "bytes=-30,-1")},
        {"overlapping", input(4, 100, "bytes=0-80,10-90")},
        {"no-overlap", input(0, 100, "bytes=200-,-0")},
        {"invalid", input(0, 100, "bytes=5-2")},
        {"huge-head", input(7, huge, "bytes=0-,1-")},
        {"huge-several", input(3, huge, "bytes=0-1,9223372036854775000-")},
    };
  });
  return 0;
}

// Parses the header once by itself and uses that result to judge what ServeContent answers to the
// same header. The checks common to all successful answers come first, then those for 200, for one
// range and for multipart, each branch returning when done. Inputs too short for their size field
// are skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  std::int64_t total = 0;
  std::size_t at = 1;
  if (flags & 2) {
    if (size < 9) return 0;
    std::uint64_t v = 0;
    std::memcpy(&v, data + 1, 8);
    // Clearing the top bit keeps the size from 0 to the largest value, so a negative body size is
    // never tried.
    total = static_cast<std::int64_t>(v & static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    at = 9;
  } else {
    if (size < 3) return 0;
    std::uint16_t v = 0;
    std::memcpy(&v, data + 1, 2);
    total = v;
    at = 3;
  }
  // A large body is only ever answered without its bytes.
  const bool head = (flags & 1) || (flags & 2);
  const std::string header(reinterpret_cast<const char*>(data) + at, size - at);

  const rangehttp::RangesResult parsed = rangehttp::ParseRanges(header, total);
  if (parsed.err) {
    if (!base::Is(parsed.err, rangehttp::ErrInvalidRange) && !base::Is(parsed.err, rangehttp::ErrNoOverlap)) {
      fail("a refusal of an unknown kind");
    }
    if (!parsed.ranges.empty()) fail("ranges beside a refusal");
  }
  for (const rangehttp::Range& r : parsed.ranges) {
    // Compares against total - Start because Start + Length could overflow if the parser were
    // wrong. For a body of 10 and a start of 8, the length may be 2 at most.
    if (r.Start < 0 || r.Length <= 0 || r.Start >= total || r.Length > total - r.Start) fail("a range outside the body");
  }

  httpserver::Request request;
  request.Method = head ? "HEAD" : "GET";
  request.Header.Set("Range", header);
  RecordingWriter w;
  if (flags & 4) w.headers.Set("Content-Type", "video/mp4");
  const PatternReader reader(total);
  const rangehttp::ServeResult served = rangehttp::ServeContent(w, request, reader, total, std::string(kBoundary));
  if (served.status != w.status) fail("the reported status is not the one sent");
  if (header.empty() && served.status != 200) fail("no header, yet not the whole body");

  if (parsed.err) {
    if (served.status != 416) fail("a refused header not answered 416");
    const bool noOverlap = base::Is(parsed.err, rangehttp::ErrNoOverlap);
    // Checks both directions: a header without overlap must carry the size, and a malformed one
    // must not.
    if (noOverlap != (w.headers.Get("Content-Range") == "bytes */" + std::to_string(total))) {
      fail("the 416 answer's Content-Range");
    }
    return 0;
  }
  if (served.err) fail("a failure serving from a reader that never fails");
  if (w.headers.Get("Accept-Ranges") != "bytes") fail("no Accept-Ranges");
  const std::string length = w.headers.Get("Content-Length");
  // A HEAD answer announces a length but sends no bytes, so the two can be compared only for GET.
  if (!head && length != std::to_string(w.body.size())) fail("Content-Length is not the body's length");
  if (!head && served.bodyBytes != static_cast<std::int64_t>(w.body.size())) fail("bodyBytes is not what was written");
  if (head && !w.body.empty()) fail("a body to a HEAD request");

  if (served.status == 200) {
    if (length != std::to_string(total)) fail("a whole answer of another length");
    if (!head && w.body != pattern(0, total)) fail("a whole answer of other bytes");
    // The whole body only where the ranges add up to more than it holds.
    std::int64_t sum = 0;
    bool over = false;
    for (const rangehttp::Range& r : parsed.ranges) {
      // Subtracting first keeps sum from ever passing total. With a body of 100 and two ranges of
      // 81, the second exceeds the 19 left and sets over.
      if (r.Length > total - sum) over = true;
      else sum += r.Length;
    }
    // Or where a multipart answer would not fit a size: its ranges' bytes
    // and framing, counted wide.
    __int128 framed = 0;
    for (std::size_t i = 0; i < parsed.ranges.size(); ++i) {
      const rangehttp::Range& r = parsed.ranges[i];
      // Counts the text built further down: 17 for the line break and "Content-Range: ", 8 for
      // "bytes ", "-" and "/", 25 for the preset type's line, 4 for the blank line. Range 0-0 of
      // 1000 with that type as the first part comes to 75 bytes, its one body byte included.
      framed += static_cast<__int128>(r.Length) + (i > 0 ? 2 : 0) + 2 + static_cast<__int128>(kBoundary.size()) + 17 + 8 +
                static_cast<__int128>(std::to_string(r.Start).size() + std::to_string(r.Start + r.Length - 1).size() +
                                      std::to_string(total).size()) +
                ((flags & 4) ? 25 : 0) + 4;
    }
    // The closing boundary line, with its dashes and line breaks, adds 20 bytes here.
    framed += 8 + static_cast<__int128>(kBoundary.size());
    // One range is sent without framing, so its answer always fits.
    const bool tooLarge = parsed.ranges.size() > 1 && framed > std::numeric_limits<std::int64_t>::max();
    if (parsed.ranges.size() > 0 && !over && !tooLarge) fail("ranges within the body answered whole");
    return 0;
  }
  if (served.status != 206) fail("an unexpected status");
  if (parsed.ranges.size() == 1) {
    const rangehttp::Range& r = parsed.ranges[0];
    // The last position is inclusive: start 990 and length 10 give "990-999".
    const std::string expected = "bytes " + std::to_string(r.Start) + "-" + std::to_string(r.Start + r.Length - 1) +
                                 "/" + std::to_string(total);
    if (w.headers.Get("Content-Range") != expected) fail("a single range's Content-Range");
    if (length != std::to_string(r.Length)) fail("a single range's Content-Length");
    if (!head && w.body != pattern(r.Start, r.Length)) fail("a single range's bytes");
    return 0;
  }
  // The preset type moves into the parts, and the answer's own header names the multipart type
  // instead.
  if (w.headers.Get("Content-Type") != "multipart/byteranges; boundary=" + std::string(kBoundary)) {
    fail("a multipart answer's Content-Type");
  }
  // Returning here also keeps pattern from allocating ranges of a huge body.
  if (head) return 0;
  std::string expected;
  for (std::size_t i = 0; i < parsed.ranges.size(); ++i) {
    const rangehttp::Range& r = parsed.ranges[i];
    // The line break belongs to the boundary that follows, so the first part has none before it.
    if (i > 0) expected += "\r\n";
    expected += "--" + std::string(kBoundary) + "\r\nContent-Range: bytes " + std::to_string(r.Start) + "-" +
                std::to_string(r.Start + r.Length - 1) + "/" + std::to_string(total);
    if (flags & 4) expected += "\r\nContent-Type: video/mp4";
    expected += "\r\n\r\n" + pattern(r.Start, r.Length);
  }
  expected += "\r\n--" + std::string(kBoundary) + "--\r\n";
  // Comparing the entire text catches wrong order, framing and range bytes at once.
  if (w.body != expected) fail("a multipart body of other bytes");
  return 0;
}
