// Idle buffers kept for reuse by code that allocates large buffers on every
// request: across many threads, freeing and allocating them each time grows
// the heap instead of reusing it, and memory fresh from the kernel is slow
// to touch (so a new buffer comes populated, see LargeBuffer). The buffers
// may have held plaintext, so each is wiped before it goes back or is freed,
// unless the pool is made for buffers that never hold a secret.
#pragma once

#include <cstddef>
#include <vector>

#include "base/bytes.h"
#include "base/large_buffer.h"
#include "base/mutex.h"

namespace zelvane::base {

class BufferPool {
public:
  enum class Contents {
    // Each buffer is wiped as it comes back and handed out all zero.
    secret,
    // Ciphertext and the like: a buffer comes back, is handed out again and
    // is freed as it is, holding what its last user wrote.
    nothingSecret,
  };

  // Keeps at most maxBuffers idle buffers and maxBytes idle bytes; the
  // oldest go first.
  BufferPool(std::size_t maxBuffers, std::size_t maxBytes, Contents contents = Contents::secret)
      : maxBuffers_(maxBuffers), maxBytes_(maxBytes), wipe_(contents == Contents::secret) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of size bytes: all zero, unless the pool holds nothing secret
  // and the buffer is one given back.
  LargeBuffer Take(std::size_t size) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
        if (it->size() != size) continue;
        LargeBuffer b = std::move(*it);
        free_.erase(std::next(it).base());
        bytes_ -= size;
        return b;
      }
    }
    return LargeBuffer(size);
  }

  // Wipes b (unless nothing is secret) and keeps it while the limits allow.
  void Give(LargeBuffer b) EXCLUDES(mu_) {
    if (b.empty()) return;
    if (wipe_) Wipe(b.view());
    std::vector<LargeBuffer> freed;  // freed after the lock is let go
    MutexLock lock(mu_);
    bytes_ += b.size();
    free_.push_back(std::move(b));
    while (free_.size() > maxBuffers_ || bytes_ > maxBytes_) {
      bytes_ -= free_.front().size();
      freed.push_back(std::move(free_.front()));
      free_.erase(free_.begin());
    }
    lock.Unlock();
    // Each was wiped when it came back, or never held a secret.
    for (LargeBuffer& f : freed) f.ReleaseWiped();
  }

private:
  const std::size_t maxBuffers_;
  const std::size_t maxBytes_;
  const bool wipe_;
  Mutex mu_;
  std::vector<LargeBuffer> free_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace zelvane::base
