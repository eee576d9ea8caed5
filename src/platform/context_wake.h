// An eventfd that becomes readable once a context ends, so one poll can
// wait on descriptors and on the cancellation together. Its helper thread
// stops when the object goes.
#pragma once

#include <thread>

#include "base/context.h"
#include "base/file.h"

namespace zelvane::platform {

class ContextWake {
public:
  explicit ContextWake(const base::Context& ctx);
  ~ContextWake();
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;

  // False when no eventfd could be made (errno tells why).
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

private:
  base::Fd fd_;
  base::CancelFunc stop_;
  std::thread waiter_;
};

}  // namespace zelvane::platform
