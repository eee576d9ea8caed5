// A large zeroed buffer taken straight from the kernel with all its pages
// populated in one call, on huge pages where it spans one. Fresh anonymous
// memory otherwise faults in one 4 KiB page at a time on first touch, and
// on a virtual machine each fault costs tens of microseconds: a 4 MiB
// buffer then takes longer to touch than to fill with decrypted media. The
// bytes are wiped before the mapping goes back, as the buffer may have held
// plaintext.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace zelvane::base {

// Faults in, at once and on huge pages where the range spans one, the
// pages of memory already allocated but not yet written: the storage that
// a large list just reserved, say. Writing such storage one element at a
// time would otherwise fault it in one 4 KiB page at a time. The bytes are
// left as they are; a range that cannot be populated is left to fault in
// as it is written.
void PopulateForWrite(void* data, std::size_t size);

class LargeBuffer {
public:
  LargeBuffer() = default;
  // size zeroed bytes; throws std::bad_alloc when the mapping fails.
  explicit LargeBuffer(std::size_t size);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  MutableByteView view() { return {data_, size_}; }
  ByteView view() const { return {data_, size_}; }
  // Gives the mapping back without wiping it again: only for a buffer
  // whose bytes were all wiped since it last held anything, or that never
  // held a secret. Empty after.
  void ReleaseWiped();

private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zelvane::base
