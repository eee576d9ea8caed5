// The background host's part in the desktop's unlock and lock. The host's
// server is reached only once server mode is routed to it; until then a
// running host is neither handed the library key nor locked from here, and
// both points only keep their place in the lock order.
#include "app/app.h"

namespace zelvane::app {

void App::authoriseBackgroundHost() {
  base::MutexLock held(hostMu);
  if (!hostManager_.load()) return;
  auto svc = service();
  if (!svc || !svc->SessionUnlocked()) return;
  // Waiting: the routing check, the key copy and the host's Authorise.
}

void App::lockBackgroundHost() {
  base::MutexLock held(hostMu);
  if (!hostManager_.load()) return;
  // Waiting: the host's Lock under its own 6 s bound.
}

}  // namespace zelvane::app
