// Idle buffers kept for reuse by code that allocates large buffers on every
// request: across many threads, freeing and allocating them each time grows
// the heap instead of reusing it. The buffers may have held plaintext, so
// each is wiped before it goes back or is freed.
#pragma once

#include <cstddef>
#include <vector>

#include "base/bytes.h"
#include "base/mutex.h"

namespace zelvane::base {

class BufferPool {
public:
  // Keeps at most maxBuffers idle buffers and maxBytes idle bytes; the
  // oldest go first.
  BufferPool(std::size_t maxBuffers, std::size_t maxBytes) : maxBuffers_(maxBuffers), maxBytes_(maxBytes) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of size bytes, all zero.
  Bytes Take(std::size_t size) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
        if (it->size() != size) continue;
        Bytes b = std::move(*it);
        free_.erase(std::next(it).base());
        bytes_ -= size;
        return b;
      }
    }
    return Bytes(size);
  }

  // Wipes b and keeps it while the limits allow.
  void Give(Bytes b) EXCLUDES(mu_) {
    if (b.empty()) return;
    Wipe(b);
    std::vector<Bytes> freed;  // freed after the lock is let go
    MutexLock lock(mu_);
    bytes_ += b.size();
    free_.push_back(std::move(b));
    while (free_.size() > maxBuffers_ || bytes_ > maxBytes_) {
      bytes_ -= free_.front().size();
      freed.push_back(std::move(free_.front()));
      free_.erase(free_.begin());
    }
    lock.Unlock();
  }

private:
  const std::size_t maxBuffers_;
  const std::size_t maxBytes_;
  Mutex mu_;
  std::vector<Bytes> free_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace zelvane::base
