#include "base/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <utility>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace zelvane::base {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t pageSize() {
  static const std::size_t size = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return size;
}

// Maps size bytes starting on a huge-page boundary and asks for huge pages,
// then populates them: a 4 MiB buffer then costs two faults instead of a
// thousand, which on a virtual machine is the difference between about half
// a millisecond and several. Where huge pages are not available the kernel
// quietly gives small ones.
void* mapHuge(std::size_t size) {
  const std::size_t mapped = (size + pageSize() - 1) / pageSize() * pageSize();
  const std::size_t span = mapped + kHugePage;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* base = static_cast<std::uint8_t*>(p);
  auto* start = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) &
                                                ~static_cast<std::uintptr_t>(kHugePage - 1));
  if (start > base) (void)munmap(base, static_cast<std::size_t>(start - base));
  std::uint8_t* end = start + mapped;
  if (end < base + span) (void)munmap(end, static_cast<std::size_t>(base + span - end));
  (void)madvise(start, mapped, MADV_HUGEPAGE);
  if (madvise(start, mapped, MADV_POPULATE_WRITE) != 0) {
    // Kernels before 5.14: one write per page faults them in.
    for (std::size_t off = 0; off < mapped; off += pageSize()) {
      static_cast<volatile std::uint8_t*>(start)[off] = 0;
    }
  }
  return start;
}

}  // namespace

void PopulateForWrite(void* data, std::size_t size) {
  // Only whole pages inside the range: the ones at its ends may be shared
  // with other allocations.
  const auto from = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t start = (from + pageSize() - 1) & ~(pageSize() - 1);
  const std::uintptr_t end = (from + size) & ~(pageSize() - 1);
  if (size < kHugePage || end <= start) return;
  auto* p = reinterpret_cast<void*>(start);
  (void)madvise(p, end - start, MADV_HUGEPAGE);
  (void)madvise(p, end - start, MADV_POPULATE_WRITE);
}

LargeBuffer::LargeBuffer(std::size_t size) {
  if (size == 0) return;
  void* p = nullptr;
  if (size >= kHugePage) {
    p = mapHuge(size);
  } else {
    p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
  size_ = size;
}

LargeBuffer::~LargeBuffer() { release(); }

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void LargeBuffer::release() {
  if (data_ == nullptr) return;
  Wipe(data_, size_);
  ReleaseWiped();
}

void LargeBuffer::ReleaseWiped() {
  if (data_ == nullptr) return;
  (void)munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace zelvane::base
