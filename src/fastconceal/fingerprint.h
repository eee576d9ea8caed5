// A sampled fingerprint that proves a file is the one a plan describes,
// blind to the bytes of its regions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/io.h"
#include "fastconceal/plan.h"

namespace zelvane::fastconceal {

inline constexpr std::int64_t kFingerprintWindow = 4096;

struct FingerprintResult {
  std::array<std::uint8_t, 32> Fingerprint{};
  std::int64_t BytesRead = 0;
  base::Error err;
};

// SHA-256 over the size and up to three 4 KiB windows (start, middle, end),
// with every byte inside a region read as zero.
FingerprintResult Fingerprint(const base::ReaderAt* r, std::int64_t size, std::span<const Region> regions);

// Zeroes the bytes of buf (which holds the file from offset start) that lie
// inside a region.
void maskRegions(base::MutableByteView buf, std::int64_t start, std::span<const Region> regions);

}  // namespace zelvane::fastconceal
