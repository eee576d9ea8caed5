#include "base/secret.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <new>
#include <vector>

#include "base/mutex.h"

namespace zelvane::base {
namespace {
std::size_t systemPageSize() {
  static const std::size_t size = [] {
    long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::size_t>(v) : std::size_t{4096};
  }();
  return size;
}

// Maps private pages for secrets: locked where the limit allows, and left out
// of core dumps. Best effort for both.
void* mapSecretPages(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)mlock(p, bytes);
  (void)madvise(p, bytes, MADV_DONTDUMP);
  return p;
}

// The blocks one thread holds back from the pool, all wiped. Plain data, so
// that it may still be looked at while the thread's other objects are
// destroyed; the guard below hands the blocks back when the thread ends,
// and from then on the thread uses the pool itself.
struct threadBlocks {
  static constexpr int kClasses = 8;  // the blocks of 32 B .. 4 KiB: keys and records
  static constexpr std::size_t kKeep = 32;
  static constexpr std::size_t kBatch = 8;
  std::uint8_t* blocks[kClasses][kKeep];
  std::size_t count[kClasses];
  bool gone;
  static threadBlocks* mine();
};

// Small secrets (keys, catalogue records) come from slabs of locked pages cut
// into power-of-two blocks, so opening a small record costs no system call.
// Blocks are wiped when they come back; slabs are kept for reuse.
class SecretPool {
public:
  static constexpr std::size_t kMinBlock = 32;
  static constexpr std::size_t kMaxBlock = 64 * 1024;
  static constexpr int kClasses = 12;  // 32 .. 64 KiB

  static SecretPool& instance() {
    static SecretPool* pool = new SecretPool();  // never destroyed: buffers may outlive statics
    return *pool;
  }

  static int classFor(std::size_t n) {
    std::size_t block = kMinBlock;
    int c = 0;
    while (block < n) {
      block <<= 1;
      ++c;
    }
    return c;
  }
  static std::size_t blockSize(int c) { return kMinBlock << c; }

  // A block of class c, from this thread's own blocks when it has one:
  // records opened and sealed on many threads at once would otherwise
  // queue on the pool's one lock for every buffer.
  std::uint8_t* take(int c) {
    threadBlocks* own = c < threadBlocks::kClasses ? threadBlocks::mine() : nullptr;
    if (own == nullptr) return takeShared(c);
    if (own->count[c] == 0) {
      MutexLock lock(mu_);
      refill(c, threadBlocks::kBatch);
      while (own->count[c] < threadBlocks::kBatch && !free_[c].empty()) {
        own->blocks[c][own->count[c]++] = free_[c].back();
        free_[c].pop_back();
      }
    }
    return own->blocks[c][--own->count[c]];
  }

  void give(int c, std::uint8_t* p) {
    Wipe(p, blockSize(c));
    threadBlocks* own = c < threadBlocks::kClasses ? threadBlocks::mine() : nullptr;
    if (own == nullptr) return giveShared(c, p);
    if (own->count[c] == threadBlocks::kKeep) {
      // Half go back, so a thread that only frees does not take the lock
      // at every block.
      MutexLock lock(mu_);
      while (own->count[c] > threadBlocks::kKeep / 2) free_[c].push_back(own->blocks[c][--own->count[c]]);
    }
    own->blocks[c][own->count[c]++] = p;
  }

  // A leaving thread's blocks (already wiped) go back to the pool.
  void takeBack(threadBlocks& own) {
    MutexLock lock(mu_);
    for (int c = 0; c < threadBlocks::kClasses; ++c) {
      while (own.count[c] > 0) free_[c].push_back(own.blocks[c][--own.count[c]]);
    }
  }

private:
  std::uint8_t* takeShared(int c) {
    MutexLock lock(mu_);
    refill(c, 1);
    std::uint8_t* p = free_[c].back();
    free_[c].pop_back();
    return p;
  }
  void giveShared(int c, std::uint8_t* p) {
    MutexLock lock(mu_);
    free_[c].push_back(p);
  }
  // At least `want` free blocks of class c: a new slab when there are fewer.
  void refill(int c, std::size_t want) REQUIRES(mu_) {
    if (free_[c].size() >= want) return;
    std::size_t block = blockSize(c);
    std::size_t slab = std::max<std::size_t>(64 * 1024, block * 16);
    slab = (slab + systemPageSize() - 1) / systemPageSize() * systemPageSize();
    auto* base = static_cast<std::uint8_t*>(mapSecretPages(slab));
    for (std::size_t off = 0; off + block <= slab; off += block) free_[c].push_back(base + off);
  }

  Mutex mu_;
  std::vector<std::uint8_t*> free_[kClasses] GUARDED_BY(mu_);
};

static_assert(threadBlocks::kClasses <= SecretPool::kClasses);

thread_local threadBlocks ownBlocks{};

struct threadBlocksGuard {
  ~threadBlocksGuard() {
    SecretPool::instance().takeBack(ownBlocks);
    ownBlocks.gone = true;
  }
};

threadBlocks* threadBlocks::mine() {
  if (ownBlocks.gone) return nullptr;
  // Built on the thread's first use, so it is destroyed when the thread
  // ends, before nothing but later-built objects of the same thread.
  thread_local threadBlocksGuard guard;
  (void)guard;
  return &ownBlocks;
}
}  // namespace

SecretBuffer::SecretBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;
  if (size <= SecretPool::kMaxBlock) {
    int c = SecretPool::classFor(size);
    data_ = SecretPool::instance().take(c);
    mapped_ = 0;
    pooledClass_ = c;
    return;
  }
  std::size_t page = systemPageSize();
  mapped_ = (size + page - 1) / page * page;
  data_ = static_cast<std::uint8_t*>(mapSecretPages(mapped_));
}

SecretBuffer SecretBuffer::CopyOf(ByteView bytes) {
  SecretBuffer s(bytes.size());
  if (!bytes.empty()) std::memcpy(s.data_, bytes.data(), bytes.size());
  return s;
}

SecretBuffer::~SecretBuffer() { release(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), mapped_(other.mapped_), pooledClass_(other.pooledClass_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.mapped_ = 0;
  other.pooledClass_ = -1;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    pooledClass_ = other.pooledClass_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.mapped_ = 0;
    other.pooledClass_ = -1;
  }
  return *this;
}

void SecretBuffer::Clear() {
  if (data_) Wipe(data_, size_);
}

void SecretBuffer::Shrink(std::size_t size) {
  if (size >= size_) return;
  Wipe(data_ + size, size_ - size);
  size_ = size;
}

void SecretBuffer::release() {
  if (data_ == nullptr) return;
  if (pooledClass_ >= 0) {
    SecretPool::instance().give(pooledClass_, data_);
    data_ = nullptr;
    size_ = 0;
    pooledClass_ = -1;
    return;
  }
  Wipe(data_, mapped_);
  munlock(data_, mapped_);
  munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

}  // namespace zelvane::base
