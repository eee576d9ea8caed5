#include "rangehttp/copy.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "rangehttp/range.h"

namespace zelvane::rangehttp {
namespace {

using Buffer = std::array<std::uint8_t, kCopyBufferSize>;

// Idle buffers kept for reuse; more than this are freed. As many as the
// HTTP layer runs handlers at once by default, so a busy server reuses its
// buffers instead of freeing and allocating them on every response (which
// fragments the heap of a many-threaded process).
constexpr std::size_t kMaxIdleBuffers = 64;

class BufferPool {
public:
  std::unique_ptr<Buffer> take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique<Buffer>();
  }
  void give(std::unique_ptr<Buffer> b) {
    base::Wipe(b->data(), b->size());
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < kMaxIdleBuffers) free_.push_back(std::move(b));
  }

private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Buffer>> free_;
};

BufferPool& pool() {
  static BufferPool* p = new BufferPool();
  return *p;
}

// Hands a pooled buffer back, zeroed, on every way out.
class PooledBuffer {
public:
  PooledBuffer() : buf_(pool().take()) {}
  ~PooledBuffer() { pool().give(std::move(buf_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::uint8_t* data() { return buf_->data(); }

private:
  std::unique_ptr<Buffer> buf_;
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
  PooledBuffer buf;
  std::int64_t off = start;
  std::int64_t remaining = length;
  while (remaining > 0) {
    if (auto e = contextError(*request, *session)) return e;
    std::int64_t want = std::min<std::int64_t>(remaining, static_cast<std::int64_t>(kCopyBufferSize));
    base::IOResult r;
    if (off >= windowEnd) {
      r.err = base::ErrEOF;
    } else {
      want = std::min(want, windowEnd - off);
      r = reader->ReadAt(base::MutableByteView(buf.data(), static_cast<std::size_t>(want)), off);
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
  PooledBuffer buf;
  CopyResult out;
  for (;;) {
    base::IOResult r = reader->Read(base::MutableByteView(buf.data(), kCopyBufferSize));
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
