/*
 * Keeps one failure count per source and one for the whole server, all under a single mutex. Allow
 * adds to no count: the caller reports each outcome through Failure or Success. Allow and Failure
 * both drop ended windows before using the counts.
 */
#include "servermode/auth_limiter.h"

namespace zelvane::servermode {

AuthLimiter::AuthLimiter(const base::Clock* clock) : now_(clock != nullptr ? clock : &base::SystemClock()) {}

void AuthLimiter::expireLocked(base::SteadyTime now) {
  if (global_.count > 0 && now - global_.since >= kWindow) global_ = {};
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (now - it->second.since >= kWindow) {
      it = sources_.erase(it);
    } else {
      ++it;
    }
  }
}

bool AuthLimiter::Allow(const std::string& source) {
  base::MutexLock lock(mu);
  expireLocked(now_->SteadyNow());
  if (global_.count >= kGlobalLimit) return false;
  auto it = sources_.find(source);
  return it == sources_.end() || it->second.count < kSourceLimit;
}

void AuthLimiter::Failure(const std::string& source) {
  base::MutexLock lock(mu);
  const auto now = now_->SteadyNow();
  expireLocked(now);
  // The first failure opens the window and later ones leave it alone: failures at 0 s and 59 s
  // both lapse at 60 s.
  if (global_.count == 0) global_.since = now;
  ++global_.count;
  auto it = sources_.find(source);
  if (it != sources_.end()) {
    ++it->second.count;
  } else if (sources_.size() < kMaxSources) {
    sources_.emplace(source, authFailure{1, now});
  }
}

void AuthLimiter::Success(const std::string& source) {
  base::MutexLock lock(mu);
  sources_.erase(source);
}

void AuthLimiter::Reset() {
  base::MutexLock lock(mu);
  sources_.clear();
  global_ = {};
}

}  // namespace zelvane::servermode
