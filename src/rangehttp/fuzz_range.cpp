// "Range" headers against any size, and copies of any window: the answer
// always lies inside the body, its arithmetic never overflows, and a copy
// writes exactly what the window and the reader allow.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "httpserver/headers.h"
#include "rangehttp/copy.h"
#include "rangehttp/headers.h"
#include "rangehttp/range.h"

using namespace zelvane;

namespace {

std::int64_t readInt64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return static_cast<std::int64_t>(v);
}

// Zeros up to a small end, wherever the window starts.
class SmallReader : public base::ReaderAt {
public:
  explicit SmallReader(std::int64_t size) : size_(size) {}
  base::IOResult ReadAt(base::MutableByteView buf, std::int64_t off) const override {
    if (off < 0) return {0, base::NewError("negative offset")};
    if (off >= size_) return {0, base::ErrEOF};
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size_ - off));
    std::memset(buf.data(), 0, n);
    return {n, n < buf.size() ? base::ErrEOF : base::Error()};
  }

private:
  std::int64_t size_;
};

class CountingWriter : public base::Writer {
public:
  base::IOResult Write(base::ByteView data) override {
    n += static_cast<std::int64_t>(data.size());
    return {data.size(), {}};
  }
  std::int64_t n = 0;
};

std::string sized(std::int64_t size, std::string_view header) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &size, 8);
  s.append(header);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::WriteFuzzSeedsIfAsked([] {
    return std::vector<base::FuzzSeed>{
        {"bounded", sized(10, "bytes=2-5")},
        {"suffix", sized(10, "bytes=-3")},
        {"open", sized(1 << 20, "bytes=100-")},
        {"largest", sized(INT64_MAX, "bytes=-9223372036854775807")},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const std::int64_t total = readInt64(data);
  std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);

  auto parsed = rangehttp::Parse(header, total);
  (void)rangehttp::Kind(header);
  if (!parsed.err) {
    const auto& r = parsed.range;
    if (total < 0 || r.Start < 0 || r.Length < 0 || r.Start > total || r.Length > total - r.Start) std::abort();
    if (!r.Partial && (r.Start != 0 || r.Length != total || !header.empty())) std::abort();
    if (r.Partial && (r.Length == 0 || r.Start >= total)) std::abort();
    httpserver::Headers h;
    rangehttp::SetRangeResponseHeaders(h, "", r.Start, r.Length, total, r.Partial);
    if (h.Get("Content-Length") != std::to_string(r.Length)) std::abort();
  } else if (!base::Is(parsed.err, rangehttp::ErrUnsatisfiableRange)) {
    std::abort();
  }

  // A copy of an arbitrary window over a small body: never more than the
  // window, never more than the body holds past its start.
  if (size >= 24) {
    const std::int64_t start = readInt64(data + 8);
    const std::int64_t length = readInt64(data + 16);
    const std::int64_t body = static_cast<std::int64_t>(data[0]) * 1031;
    SmallReader reader(body);
    CountingWriter w;
    const base::Context ctx = base::Context::Background();
    base::Status st = rangehttp::Copy(&ctx, &ctx, &w, &reader, start, length);
    if (start < 0 || length < 0) {
      if (st.ok() || w.n != 0) std::abort();
    } else {
      const std::int64_t available = start >= body ? 0 : body - start;
      const std::int64_t want = std::min(length, available);
      if (w.n != want) std::abort();
      if (st.ok() != (length <= available)) std::abort();
    }
  }
  return 0;
}
