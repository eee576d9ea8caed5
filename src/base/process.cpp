/*
 * Sets signal dispositions and the descriptor limit for the process, and remembers the earlier
 * soft limit in two atomics for later callers.
 */
#include "base/process.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace zelvane::base {
namespace {
// The soft limit found at the raise; the hard one is never changed.
std::atomic<rlim_t> originalSoft{RLIM_INFINITY};
std::atomic<bool> raised{false};
}  // namespace

void InitProcess() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  sigaction(SIGIO, &sa, nullptr);
  RaiseOpenFileLimit();
}

void RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  const rlim_t found = r.rlim_cur;
  r.rlim_cur = r.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0) return;
  // The value is stored before the flag, so a thread that sees raised also sees the limit found.
  originalSoft.store(found);
  raised.store(true);
}

std::optional<rlimit> OriginalOpenFileLimit() {
  if (!raised.load()) return std::nullopt;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return std::nullopt;
  // The hard limit may have dropped since: 1024 found with a hard limit of 512 now gives 512.
  r.rlim_cur = std::min(originalSoft.load(), r.rlim_max);
  return r;
}

}  // namespace zelvane::base
