// One desktop process per data folder. Two windows on one library would
// open the same catalogue, profile and media stores at once; the second
// start is refused instead, by an open-file-description lock on
// "instance.lock" in the data folder that the process holds until it ends
// (the kernel drops it with the process, however that ends).
#pragma once

#include <string>

#include "base/file.h"
#include "base/result.h"

namespace zelvane::app {

inline constexpr const char* kInstanceLockName = "instance.lock";

inline const base::Error ErrInstanceRunning =
    base::NewError("another Zelvane window is already using this data folder");

class InstanceLock {
public:
  InstanceLock() = default;
  explicit InstanceLock(base::Fd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }

private:
  base::Fd fd_;
};

// Creates the folder (0700) and the lock file (0600) when missing and takes
// the lock; ErrInstanceRunning (wrapped) when another process holds it.
base::Result<InstanceLock> LockInstance(const std::string& dataFolder);

}  // namespace zelvane::app
