/*
 * Computes with checked 64-bit arithmetic how many chunk records a plaintext needs, where each one
 * starts and how long the file must be, and builds the nonce and associated data that tie a record
 * to its place. Opening a file compares the chunk count and then the physical size with what the
 * file claims and has; reads later rely on that when they locate records. Nothing here keeps
 * state.
 */
#include "cryptofile/layout.h"

#include <algorithm>
#include <limits>

#include "cryptofile/errors.h"

namespace zelvane::cryptofile {
namespace {
constexpr std::uint64_t kMaxInt64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

base::Result<std::uint64_t> chunkCountFor(std::uint64_t plaintextSize, std::uint32_t chunkSize) {
  if (chunkSize == 0) return ErrInvalidFormat;
  if (plaintextSize == 0) return std::uint64_t{0};
  // Subtracting first avoids the overflow that adding chunkSize - 1 could cause; the zero case has
  // already returned. For 33 bytes in chunks of 16 this gives 32 / 16 + 1 = 3.
  std::uint64_t count = (plaintextSize - 1) / chunkSize + 1;
  if (count > kMaxInt64) return ErrInvalidFormat;
  return count;
}

base::Result<std::int64_t> expectedPhysicalSize(std::int64_t preambleLength, std::uint64_t plaintextSize,
                                                std::uint32_t chunkSize, std::uint64_t chunkCount) {
  if (preambleLength < 0) return ErrInvalidFormat;
  if (chunkCount == 0) return preambleLength;
  const std::uint64_t before = chunkCount - 1;
  const std::uint64_t stride = std::uint64_t{chunkSize} + kChunkOverhead;
  std::uint64_t recordsBefore = 0;
  if (__builtin_mul_overflow(before, stride, &recordsBefore)) return ErrInvalidFormat;
  // before * chunkSize cannot overflow when before * (chunkSize + 20) did not.
  const std::uint64_t plainBefore = before * chunkSize;
  // The last chunk must hold between 1 and chunkSize bytes. For 40 bytes in chunks of 16, a count
  // of 3 leaves 8 for the last; a count of 4 puts 48 before it and is refused here.
  if (plaintextSize <= plainBefore) return ErrInvalidFormat;
  const std::uint64_t last = plaintextSize - plainBefore;
  if (last > chunkSize) return ErrInvalidFormat;
  std::uint64_t total = static_cast<std::uint64_t>(preambleLength);
  if (__builtin_add_overflow(total, recordsBefore, &total) ||
      __builtin_add_overflow(total, last + kChunkOverhead, &total) || total > kMaxInt64) {
    return ErrInvalidFormat;
  }
  return static_cast<std::int64_t>(total);
}

base::Result<std::int64_t> chunkRecordOffset(std::int64_t preambleLength, std::uint32_t chunkSize, std::uint64_t index) {
  std::uint64_t off = 0;
  if (preambleLength < 0 || __builtin_mul_overflow(index, std::uint64_t{chunkSize} + kChunkOverhead, &off) ||
      __builtin_add_overflow(off, static_cast<std::uint64_t>(preambleLength), &off) || off > kMaxInt64) {
    return ErrInvalidFormat;
  }
  return static_cast<std::int64_t>(off);
}

std::array<std::uint8_t, 12> chunkNonce(const publicEnvelope& env, std::uint64_t index) {
  std::array<std::uint8_t, 12> n{};
  // Four prefix bytes and the 8-byte index fill the nonce, so no two chunks of a file share one
  // under its file key.
  std::copy_n(env.ChunkNoncePrefix.begin(), 4, n.begin());
  base::PutLE64(n.data() + 4, index);
  return n;
}

// A record moved to another index or file, or read under another chunk count or plaintext size,
// fails authentication because these bytes differ.
std::array<std::uint8_t, kChunkAADSize> chunkAAD(const publicEnvelope& env, std::uint64_t index,
                                                 std::uint32_t plainLength, std::uint64_t plaintextSize) {
  std::array<std::uint8_t, kChunkAADSize> a{};
  base::PutLE16(a.data(), env.FormatVersion);
  std::copy(env.FileID.begin(), env.FileID.end(), a.begin() + 2);
  base::PutLE64(a.data() + 18, index);
  base::PutLE64(a.data() + 26, env.ChunkCount);
  base::PutLE32(a.data() + 34, plainLength);
  base::PutLE64(a.data() + 38, plaintextSize);
  return a;
}

}  // namespace zelvane::cryptofile
