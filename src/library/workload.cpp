/*
 * Counts critical runs in an atomic; each begin returns a release that lowers the count once, even
 * across threads.
 */
#include "library/workload.h"

namespace zelvane::library {

ReleaseFunc mediaWorkloadCoordinator::beginCritical() {
  critical.fetch_add(1);
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [self = shared_from_this(), released] {
    bool expected = false;
    if (released->compare_exchange_strong(expected, true)) self->critical.fetch_sub(1);
  };
}

}  // namespace zelvane::library
