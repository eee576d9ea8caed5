/*
 * Restores concealed bytes in memory: a read goes to the source first, then the overlap of each
 * region with the bytes actually read is replaced by the region's original bytes.
 */
#include "fastconceal/overlay.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "fastconceal/errors.h"

namespace zelvane::fastconceal {

base::IOResult OverlayReader::ReadAt(base::MutableByteView p, std::int64_t off) const {
  if (Source == nullptr || off < 0) return {0, ErrInvalidRecoveryPlan};
  base::IOResult got = Source->ReadAt(p, off);
  got.n = std::min(got.n, p.size());
  if (got.err && !base::Is(got.err, base::ErrEOF)) return got;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Ends at the bytes read, not at p.size(), so a short read at the end of the file is patched
  // only where it has data. A sum that would overflow stops at kMax.
  const std::int64_t end = got.n > static_cast<std::uint64_t>(kMax - off) ? kMax : off + static_cast<std::int64_t>(got.n);
  for (const Region& r : Regions) {
    if (r.Offset < 0 || r.Original.empty()) continue;
    const std::int64_t rEnd = r.Original.size() > static_cast<std::uint64_t>(kMax - r.Offset)
                                  ? kMax
                                  : r.Offset + static_cast<std::int64_t>(r.Original.size());
    const std::int64_t lo = std::max(off, r.Offset);
    const std::int64_t hi = std::min(end, rEnd);
    if (lo >= hi) continue;
    // Reading from 2 with an 8-byte region at 0 gives lo = 2: the copy goes to p[0] from
    // Original[2].
    std::memcpy(p.data() + (lo - off), r.Original.data() + (lo - r.Offset), static_cast<std::size_t>(hi - lo));
  }
  return got;
}

}  // namespace zelvane::fastconceal
