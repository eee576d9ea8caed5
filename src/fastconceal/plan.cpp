/*
 * Checks a recovery plan by walking its regions in file order, without changing the order they are
 * stored in.
 */
#include "fastconceal/plan.h"

#include <algorithm>
#include <numeric>

#include "fastconceal/errors.h"

namespace zelvane::fastconceal {

base::Status validatePlan(const RecoveryPlan& plan) {
  if (plan.Format.empty() || plan.MIMEType.empty() || plan.Size <= 0 || plan.Regions.empty() ||
      plan.Regions.size() > kMaxRegions) {
    return ErrInvalidRecoveryPlan;
  }
  // Indexes are sorted instead of the regions, as the plan is const and may list its regions in
  // any order.
  std::vector<std::size_t> order(plan.Regions.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return plan.Regions[a].Offset < plan.Regions[b].Offset; });
  std::int64_t prevEnd = 0;
  for (std::size_t i : order) {
    const Region& r = plan.Regions[i];
    if (r.Offset < 0 || r.Original.empty() || r.Original.size() != r.Concealed.size()) return ErrInvalidRecoveryPlan;
    // Offset <= Size is known here, so Size - Offset cannot overflow.
    if (r.Offset > plan.Size || r.Original.size() > static_cast<std::uint64_t>(plan.Size - r.Offset)) {
      return ErrInvalidRecoveryPlan;
    }
    // With offsets sorted, the previous end alone is enough to find an overlap: after a region
    // from 0 with 4 bytes, an offset of 3 fails and 4 passes.
    if (r.Offset < prevEnd) return ErrInvalidRecoveryPlan;
    prevEnd = r.Offset + static_cast<std::int64_t>(r.Original.size());
  }
  return base::Ok();
}

}  // namespace zelvane::fastconceal
