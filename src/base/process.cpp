#include "base/process.h"

#include <signal.h>

namespace zelvane::base {

void InitProcess() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  sigaction(SIGIO, &sa, nullptr);
}

}  // namespace zelvane::base
