/*
 * Hashes the declared size, then up to three sampled windows, each led by its offset and with
 * region bytes zeroed. The original and concealed forms of a file thus give one value, and a check
 * reads at most 12 KiB however large the file is. maskRegions does the zeroing and clips regions
 * that cross a window's edge.
 */
#include "fastconceal/fingerprint.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "crypto/crypto.h"
#include "fastconceal/errors.h"
#include "localisation/localisation.h"

namespace zelvane::fastconceal {
namespace {

// start + length without overflow, pinned to the largest offset.
std::int64_t saturatingEnd(std::int64_t start, std::uint64_t length) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Tested by subtraction, as the sum could overflow. The next test serves a negative start, for
  // which kMax - start would itself overflow.
  if (start >= 0 && length > static_cast<std::uint64_t>(kMax - start)) return kMax;
  if (length > static_cast<std::uint64_t>(kMax)) return kMax;
  return start + static_cast<std::int64_t>(length);
}

}  // namespace

void maskRegions(base::MutableByteView buf, std::int64_t start, std::span<const Region> regions) {
  const std::int64_t end = saturatingEnd(start, buf.size());
  for (const Region& r : regions) {
    // The overlap in file offsets: a buffer from 4096 and an 8-byte region at 4090 give lo 4096
    // and hi 4098, so buf bytes 0 and 1 are cleared.
    const std::int64_t lo = std::max(start, r.Offset);
    const std::int64_t hi = std::min(end, saturatingEnd(r.Offset, r.Original.size()));
    if (lo < hi) std::fill(buf.begin() + (lo - start), buf.begin() + (hi - start), std::uint8_t{0});
  }
}

FingerprintResult Fingerprint(const base::ReaderAt* r, std::int64_t size, std::span<const Region> regions) {
  FingerprintResult out;
  if (r == nullptr || size < 0) {
    out.err = ErrInvalidRecoveryPlan;
    return out;
  }
  crypto::Sha256Hasher h;
  std::uint8_t le[8];
  base::PutLE64(le, static_cast<std::uint64_t>(size));
  h.Update(le);

  std::vector<std::int64_t> starts{0};
  // For 10000 bytes the windows start at 0, 2952 and 5904. For 4097 they start at 0, 0 and 1, and
  // the loop skips the repeat.
  if (size > kFingerprintWindow) {
    starts.push_back(size / 2 - kFingerprintWindow / 2);
    starts.push_back(size - kFingerprintWindow);
  }
  std::sort(starts.begin(), starts.end());

  std::array<std::uint8_t, kFingerprintWindow> window{};
  bool first = true;
  std::int64_t prev = 0;
  for (std::int64_t start : starts) {
    if (!first && start == prev) continue;
    first = false;
    prev = start;
    if (start >= size) continue;
    const std::size_t want = static_cast<std::size_t>(std::min(kFingerprintWindow, size - start));
    base::IOResult got = r->ReadAt(base::MutableByteView(window.data(), want), start);
    const std::size_t n = std::min(got.n, want);
    out.BytesRead += static_cast<std::int64_t>(n);
    // An early end is no error here: fewer bytes are hashed, so a truncated window leads to a
    // different fingerprint.
    if (got.err && !base::Is(got.err, base::ErrEOF)) {
      out.err = localisation::Wrapf("errors.internal_backend.fast_conceal_fingerprint_w",
                                    "fast conceal: fingerprint: %w", got.err);
      return out;
    }
    base::MutableByteView bytes(window.data(), n);
    maskRegions(bytes, start, regions);
    base::PutLE64(le, static_cast<std::uint64_t>(start));
    h.Update(le);
    h.Update(bytes);
  }
  out.Fingerprint = h.Final();
  return out;
}

}  // namespace zelvane::fastconceal
