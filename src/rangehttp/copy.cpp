#include "rangehttp/copy.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "base/buffer_pool.h"
#include "base/bytes.h"
#include "rangehttp/range.h"

namespace zelvane::rangehttp {
namespace {

// Idle copy buffers kept for reuse, of each size: as many as the HTTP layer
// runs handlers at once by default.
constexpr std::size_t kMaxIdleBuffers = 64;

base::BufferPool& pool() {
  static base::BufferPool* p = new base::BufferPool(kMaxIdleBuffers, kMaxIdleBuffers * kCopyBufferSize);
  return *p;
}

base::BufferPool& wholeBodyPool() {
  static base::BufferPool* p = new base::BufferPool(kMaxIdleBuffers, kMaxIdleBuffers * kWholeBodySize);
  return *p;
}

// Hands a pooled buffer back, wiped, on every way out.
class PooledBuffer {
public:
  explicit PooledBuffer(bool whole)
      : pool_(whole ? wholeBodyPool() : pool()), buf_(pool_.Take(whole ? kWholeBodySize : kCopyBufferSize)) {}
  ~PooledBuffer() { pool_.Give(std::move(buf_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::uint8_t* data() { return buf_.data(); }
  std::size_t size() const { return buf_.size(); }

private:
  base::BufferPool& pool_;
  base::LargeBuffer buf_;
};

base::Error contextError(const base::Context& a, const base::Context& b) {
  if (auto e = a.Err()) return e;
  return b.Err();
}

}  // namespace

base::Status Copy(const base::Context* request, const base::Context* session, base::Writer* writer,
                  const base::ReaderAt* reader, std::int64_t start, std::int64_t length) {
  if (!request || !session || !writer || !reader || start < 0 || length < 0) return ErrUnsatisfiableRange;
  if (length == 0) return base::Ok();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t windowEnd = length > kMax - start ? kMax : start + length;
  // A reader whose reads decode more than they return (whole chunks) makes
  // a pass for a long body, which keeps what the next piece continues in. A
  // short body it reads in one read: the reader then decodes each of its
  // units once for the body with nothing kept, straight into the buffer
  // that is written, rather than holding a unit's whole decoding for the
  // pieces of a pass.
  const auto* opener = dynamic_cast<const base::PassOpener*>(reader);
  const bool whole = opener != nullptr && length <= static_cast<std::int64_t>(kWholeBodySize);
  std::unique_ptr<base::Reader> pass;
  if (opener != nullptr && !whole) pass = opener->OpenPass(start, windowEnd - start);
  PooledBuffer buf(whole && length > static_cast<std::int64_t>(kCopyBufferSize));
  std::int64_t off = start;
  std::int64_t remaining = length;
  while (remaining > 0) {
    if (auto e = contextError(*request, *session)) return e;
    std::int64_t want = std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buf.size()));
    base::IOResult r;
    if (off >= windowEnd) {
      r.err = base::ErrEOF;
    } else {
      want = std::min(want, windowEnd - off);
      const base::MutableByteView into(buf.data(), static_cast<std::size_t>(want));
      r = pass ? pass->Read(into) : reader->ReadAt(into, off);
    }
    if (r.n > 0) {
      if (auto e = contextError(*request, *session)) return e;
      base::IOResult w = writer->Write(base::ByteView(buf.data(), r.n));
      if (w.err) return w.err;
      if (w.n < r.n) return base::ErrShortWrite;
      off += static_cast<std::int64_t>(r.n);
      remaining -= static_cast<std::int64_t>(r.n);
    }
    if (r.err) {
      if (base::Is(r.err, base::ErrEOF) && remaining == 0) return base::Ok();
      return r.err;
    }
    if (r.n == 0) return base::ErrUnexpectedEOF;
  }
  return base::Ok();
}

CopyResult CopyReader(base::Writer* writer, base::Reader* reader) {
  if (!writer || !reader) return {0, ErrUnsatisfiableRange};
  PooledBuffer buf(false);
  CopyResult out;
  for (;;) {
    base::IOResult r = reader->Read(base::MutableByteView(buf.data(), buf.size()));
    if (r.n > 0) {
      base::IOResult w = writer->Write(base::ByteView(buf.data(), r.n));
      out.n += static_cast<std::int64_t>(w.n);
      if (w.err) {
        out.err = w.err;
        return out;
      }
      if (w.n < r.n) {
        out.err = base::ErrShortWrite;
        return out;
      }
    }
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) out.err = r.err;
      return out;
    }
  }
}

}  // namespace zelvane::rangehttp
