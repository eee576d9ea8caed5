/*
 * Signals the end of a context through an eventfd, written once by a helper thread that waits on a
 * derived context.
 */
#include "platform/context_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace zelvane::platform {

ContextWake::ContextWake(const base::Context& ctx) : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!fd_.valid()) return;
  auto [waiting, stop] = base::WithCancel(ctx);
  stop_ = stop;
  waiter_ = std::thread([fd = fd_.get(), waiting = waiting] {
    while (!waiting.WaitFor(std::chrono::hours(1))) {
    }
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
}

ContextWake::~ContextWake() {
  // Stopping comes first so that the join can return; fd_ closes after it.
  if (stop_) stop_();
  if (waiter_.joinable()) waiter_.join();
}

}  // namespace zelvane::platform
