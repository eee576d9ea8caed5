// Server mode from the desktop: every operation answers the server-mode
// status (the empty one with a gate's refusal). The background host's
// routing, its authorisation after an unlock and its lock before the
// desktop locks are not built here: every call takes the desktop's path.
#include "app/server_mode_ops.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "library/server_network.h"

namespace zelvane::app {

namespace {

Answer statusAnswer(const library::ServerModeAnswer& r) {
  Answer a;
  nlohmann::ordered_json j = r.status;
  a.value = j.dump();
  a.err = r.err;
  return a;
}

Answer refused(const base::Error& err) { return statusAnswer({servermode::EmptyStatus(), err}); }

template <class F>
Answer gated(App& app, F call) {
  if (auto err = app.ready()) return refused(err);
  return statusAnswer(call(*app.service()));
}

// The pairing decisions name their route for the diagnostics.
void recordRoute(App& app, const char* event) {
  app.service()->RecordRemoteDiagnostic(
      "Pairing", event, {{"route", "desktop"}, {"serviceRunning", false}, {"configuredMode", ""}, {"modeInEffect", false}});
}

}  // namespace

library::ServerModeAnswer App::StartServerMode(std::int64_t port) {
  base::MutexLock held(hostMu);
  if (auto err = ready()) return {servermode::EmptyStatus(), err};
  // Journals the network before every start; its answer is not used.
  (void)service()->CheckNetworkFirewall(context(), static_cast<int>(std::clamp<std::int64_t>(port, -1, 65536)));
  // Out of int's range is out of the port's range: the controller refuses it.
  const int p = port < std::numeric_limits<int>::min() || port > std::numeric_limits<int>::max()
                    ? -1
                    : static_cast<int>(port);
  return service()->StartServerMode(context(), p);
}

library::ServerModeAnswer App::StopServerMode() {
  base::MutexLock held(hostMu);
  if (auto err = ready()) return {servermode::EmptyStatus(), err};
  return service()->StopServerMode(context());
}

Answer bindGetServerModeStatus(App& app, Args&) {
  return gated(app, [](library::Service& s) { return library::ServerModeAnswer{s.ServerModeStatus(), {}}; });
}
Answer bindStartServerMode(App& app, Args& a) { return statusAnswer(app.StartServerMode(a[0].i64)); }
Answer bindStopServerMode(App& app, Args&) { return statusAnswer(app.StopServerMode()); }
Answer bindRenameServerMode(App& app, Args& a) {
  return gated(app, [&](library::Service& s) { return s.RenameServerMode(a[0].str); });
}
Answer bindRevokeRemoteDevice(App& app, Args& a) {
  return gated(app, [&](library::Service& s) { return s.RevokeRemoteDevice(a[0].str); });
}
Answer bindRevokeRemoteSession(App& app, Args& a) {
  return gated(app, [&](library::Service& s) { return s.RevokeRemoteSession(a[0].str); });
}
Answer bindUpdateCastingSettings(App& app, Args& a) {
  return gated(app, [&](library::Service& s) {
    return s.UpdateCastingSettings(a[0].boolean, a[1].boolean, a[2].boolean, a[3].str);
  });
}
Answer bindStopCastSession(App& app, Args& a) {
  return gated(app, [&](library::Service& s) { return s.StopCastSession(a[0].str); });
}
Answer bindApproveRemotePairing(App& app, Args& a) {
  return gated(app, [&](library::Service& s) {
    recordRoute(app, "ApprovalRoute");
    return s.ApproveRemotePairing(a[0].str);
  });
}
Answer bindRejectRemotePairing(App& app, Args& a) {
  return gated(app, [&](library::Service& s) {
    recordRoute(app, "RejectionRoute");
    return s.RejectRemotePairing(a[0].str);
  });
}

}  // namespace zelvane::app
