// The critical-work counter: protection, restore and key-conversion runs
// raise it while they work, and thumbnail work gives way while it is up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace zelvane::library {

// Lowers the count of its begin once, however often it is called.
using ReleaseFunc = std::function<void()>;

// Lowers the critical-work count it was given on every way out of a run.
struct criticalWorkGuard {
  explicit criticalWorkGuard(ReleaseFunc r) : release(std::move(r)) {}
  ReleaseFunc release;
  criticalWorkGuard(const criticalWorkGuard&) = delete;
  criticalWorkGuard& operator=(const criticalWorkGuard&) = delete;
  ~criticalWorkGuard() {
    if (release) release();
  }
};

class mediaWorkloadCoordinator : public std::enable_shared_from_this<mediaWorkloadCoordinator> {
public:
  static std::shared_ptr<mediaWorkloadCoordinator> create() {
    return std::shared_ptr<mediaWorkloadCoordinator>(new mediaWorkloadCoordinator());
  }
  // Raises the count; the release function lowers it again.
  ReleaseFunc beginCritical();
  bool criticalActive() const { return critical.load() > 0; }
  std::int64_t count() const { return critical.load(); }

private:
  mediaWorkloadCoordinator() = default;
  std::atomic<std::int64_t> critical{0};
};

// A missing coordinator counts as no critical work.
inline bool criticalActive(const mediaWorkloadCoordinator* w) { return w != nullptr && w->criticalActive(); }

}  // namespace zelvane::library
