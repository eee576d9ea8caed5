// Waiting for the mount table to change: the kernel marks a process's
// mountinfo file with POLLPRI whenever a mount or unmount changes the
// table of its namespace, so a drive plugged in or pulled out is seen at
// once instead of at the next periodic look.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace zelvane::platform {

inline constexpr const char* kMountInfoPath = "/proc/self/mountinfo";

// Calls changed once for every change the kernel signals on the mount
// table file (several mounts in a row may come as one), until the context
// ends; then returns the context's error. A file that cannot be opened or
// polled is an error at once.
base::Status WatchMounts(const base::Context& ctx, const std::function<void()>& changed,
                         const std::string& mountInfo = kMountInfoPath);

}  // namespace zelvane::platform
