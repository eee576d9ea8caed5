#include "library/facts_ahead.h"

#include <algorithm>
#include <thread>

namespace zelvane::library {

sourceFactsAhead::sourceFactsAhead(std::vector<std::string> files, Gather gather)
    : files_(std::move(files)),
      gather_(std::move(gather)),
      // The probes are programs, mostly their start-up: one a core, less
      // one for the jobs.
      window_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 3, 13) - 1) {}

std::optional<gatheredSourceFacts> sourceFactsAhead::take(std::size_t index) {
  if (!gather_ || index >= files_.size()) return std::nullopt;
  // Files the run skipped are dropped (after their gathering ends).
  started_ = std::max(started_, index);
  for (; started_ < std::min(files_.size(), index + 1 + window_); ++started_) {
    running_.emplace(started_, std::async(std::launch::async, gather_, files_[started_]));
  }
  auto found = running_.find(index);
  if (found == running_.end()) return std::nullopt;
  std::future<gatheredSourceFacts> mine = std::move(found->second);
  running_.erase(running_.begin(), std::next(found));
  return mine.get();
}

}  // namespace zelvane::library
