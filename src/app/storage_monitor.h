// What the storage monitor needs of the library and of time, so tests can
// script each: where the roots are now, a root's reconciliation after a
// change inside it, the wait for a change, the wait between probes, and the
// mount table's changes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "library/root_paths.h"

namespace zelvane::app {

struct StorageMonitorHooks {
  std::function<base::Result<std::vector<library::FolderView>>(const base::Context&)> probe;
  std::function<base::Status(const base::Context&, const std::string& rootID)> reconcile;
  std::function<base::Status(const base::Context&, const std::string& path)> watch;
  // Waits up to the interval; true when a probe was requested meanwhile.
  std::function<bool(const base::Context&, std::chrono::nanoseconds interval)> wait;
  // Calls changed at every change of the mount table until the context
  // ends (the kernel's signal on /proc/self/mountinfo).
  std::function<base::Status(const base::Context&, const std::function<void()>& changed)> watchMounts;
};

inline constexpr std::chrono::seconds kStorageProbeInterval{4};
inline constexpr std::chrono::seconds kStorageProbeLongest{300};
inline constexpr std::chrono::seconds kWatchRetryDelay{1};
inline constexpr std::chrono::milliseconds kWatchSettleDelay{350};

// Root id to "path|reason|drive|folder"; the later of two views with one id
// wins. Paths compare exactly: names are case-sensitive here.
std::map<std::string, std::string> storageLocationSnapshot(const std::vector<library::FolderView>& views);

// The wait after a probe: doubled (from at least the start interval, up to
// the longest) while nothing changed and some root stays away, else the
// start interval.
std::chrono::nanoseconds nextStorageProbeInterval(std::chrono::nanoseconds interval, bool changed, bool hadPrevious,
                                                  int unavailable);

}  // namespace zelvane::app
