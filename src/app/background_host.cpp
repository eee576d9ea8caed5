// The background host's part in the routing of server mode and in the
// desktop's unlock and lock: whether the host owns the server, the library
// key handed to a running host that waits for it, and the host locked
// before the desktop locks. Each uses a context of its own, so a closing
// window never cuts the host's answer short, and no failure reaches the
// caller: it is recorded.
#include "app/app.h"

namespace zelvane::app {

namespace {
using namespace std::chrono_literals;
constexpr auto kRouteCheckLimit = 3s;
constexpr auto kAuthoriseLimit = 25s;
constexpr auto kLockLimit = 6s;
}  // namespace

App::HostRoute App::activeBackgroundHost() {
  auto host = backgroundHost();
  if (!host) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRouteCheckLimit);
  HostRoute route;
  route.status = host->Status(ctx);
  cancel();
  route.active = route.status.ServiceRunning;
  return route;
}

void App::authoriseBackgroundHost() {
  base::MutexLock held(hostMu);
  auto host = backgroundHost();
  auto svc = service();
  if (!host || !svc || !svc->SessionUnlocked()) return;
  const HostRoute route = activeBackgroundHost();
  if (!route.active) return;
  if (!route.status.UnlockRequired && route.status.Library == "UNLOCKED") return;
  // The copy is the grant's own buffer, wiped when the grant goes.
  auto grant = svc->HostAuthorisation();
  if (!grant.ok()) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAuthoriseLimit);
  const CallResult r = host->Authorise(ctx, grant->Key.view(), grant->Scope);
  cancel();
  if (r.err) svc->RecordRemoteDiagnostic("Server", "BackgroundAuthorisationFailed", {{"errorCategory", "LocalControlFailure"}});
}

void App::lockBackgroundHost() {
  base::MutexLock held(hostMu);
  auto host = backgroundHost();
  if (!host) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLockLimit);
  const base::Error err = host->Lock(ctx);
  cancel();
  if (!err) return;
  if (auto svc = service()) svc->RecordRemoteDiagnostic("Server", "BackgroundLockFailed", {{"errorCategory", "LocalControlFailure"}});
}

}  // namespace zelvane::app
