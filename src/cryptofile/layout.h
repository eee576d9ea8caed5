// Size arithmetic of the chunk records and the per-chunk nonce and
// associated data. No index is stored: every position follows from here.
#pragma once

#include <array>
#include <cstdint>

#include "base/result.h"
#include "cryptofile/envelope.h"

namespace zelvane::cryptofile {

inline constexpr std::size_t kChunkAADSize = 46;

// A plaintext byte range mapped to the chunk records that hold it.
struct RangeLayout {
  std::uint64_t FirstChunk = 0;
  std::uint64_t LastChunk = 0;
  std::uint64_t ChunkCount = 0;
  std::int64_t FirstEncryptedOffset = 0;
  std::int64_t LastEncryptedEnd = 0;  // inclusive
  std::uint64_t EncryptedBytes = 0;
  std::uint64_t PlaintextBytes = 0;

  bool operator==(const RangeLayout&) const = default;
};

// ceil(size / chunkSize), 0 for an empty plaintext; ErrInvalidFormat when the
// count does not fit a signed 64-bit value. chunkSize must be at least 1.
base::Result<std::uint64_t> chunkCountFor(std::uint64_t plaintextSize, std::uint32_t chunkSize);

// The exact size of a well-formed file; ErrInvalidFormat when the values
// cannot describe one.
base::Result<std::int64_t> expectedPhysicalSize(std::int64_t preambleLength, std::uint64_t plaintextSize,
                                                std::uint32_t chunkSize, std::uint64_t chunkCount);

// File offset of chunk record i; ErrInvalidFormat on overflow.
base::Result<std::int64_t> chunkRecordOffset(std::int64_t preambleLength, std::uint32_t chunkSize, std::uint64_t index);

std::array<std::uint8_t, 12> chunkNonce(const publicEnvelope& env, std::uint64_t index);
std::array<std::uint8_t, kChunkAADSize> chunkAAD(const publicEnvelope& env, std::uint64_t index,
                                                 std::uint32_t plainLength, std::uint64_t plaintextSize);

}  // namespace zelvane::cryptofile
