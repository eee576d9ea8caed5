// The login throttle: failed password logins counted per source address
// and over the whole server in fixed windows of 60 seconds. A source with 5
// failures in its window, or every source once the server has 30, is
// refused until the window ends.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"

namespace zelvane::servermode {

class AuthLimiter {
public:
  // clock null: the system clock. Windows are measured on its steady
  // reading, so changes of the wall clock neither extend nor end one.
  explicit AuthLimiter(const base::Clock* clock = nullptr);

  // May the source (the client's IP address as text) attempt a login now?
  bool Allow(const std::string& source) EXCLUDES(mu);
  void Failure(const std::string& source) EXCLUDES(mu);
  // Forgets the source's failures; the server's count stays.
  void Success(const std::string& source) EXCLUDES(mu);
  // Forgets everything (the server locked or failed).
  void Reset() EXCLUDES(mu);

  static constexpr auto kWindow = std::chrono::seconds(60);
  static constexpr int kSourceLimit = 5;
  static constexpr int kGlobalLimit = 30;
  static constexpr std::size_t kMaxSources = 256;

private:
  struct authFailure {
    int count = 0;
    base::SteadyTime since;
  };
  void expireLocked(base::SteadyTime now) REQUIRES(mu);

  const base::Clock* now_;
  base::Mutex mu;
  std::unordered_map<std::string, authFailure> sources_ GUARDED_BY(mu);
  authFailure global_ GUARDED_BY(mu);
};

}  // namespace zelvane::servermode
