// Waiting for the first change anywhere in a folder tree (inotify).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace zelvane::platform {

// The kernel dropped events: what changed is unknown.
inline const base::Error ErrEmptyChangeNotification = base::NewError("storagewatch: empty change notification");
// The user's inotify watches or instances are used up. Walking the tree
// again would only fail again: the caller leaves the root to its probes.
inline const base::Error ErrWatchLimit = base::NewError("storagewatch: the system's limit of change watches is reached");

// Stand-ins for the two inotify calls, so tests can reach their limits.
struct WatchSeams {
  std::function<int(int flags)> init;
  std::function<int(int fd, const char* path, std::uint32_t mask)> addWatch;
};

// Watches every folder of the tree, each opened through the confinement
// layer (links and folders swapped for links are never entered), and
// returns at the first change: an entry created, deleted, moved, written or
// touched in any of them, or the root itself removed, moved or unmounted.
// Returns the context's error once it ends, and an error when the root
// cannot be watched.
base::Status Watch(const base::Context& ctx, const std::string& root, const WatchSeams* seams = nullptr);

}  // namespace zelvane::platform
