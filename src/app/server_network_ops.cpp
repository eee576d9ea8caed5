// The desktop's network, firewall, browser trust and operational status
// for its own server: never routed to the background host.
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/server_mode_ops.h"
#include "library/server_network.h"
#include "library/service.h"
#include "servermode/controller.h"

namespace zelvane::app {

namespace {

constexpr int kDefaultServerPort = 43721;

// Out of int's range is out of the port's range: the callee refuses it.
int portArg(std::int64_t v) {
  return v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max() ? -1 : static_cast<int>(v);
}

template <class T>
Answer record(const T& v, const base::Error& err) {
  Answer a;
  a.value = v.toJson().dump();
  a.err = err;
  return a;
}

template <class T>
Answer record(const base::Result<T>& r) {
  return r.ok() ? record(*r, {}) : record(T{}, r.error());
}

// The desktop server's port, or the default one when it has none.
int desktopPort(library::Service& s) {
  const int p = s.ServerModeStatus().Port;
  return p >= 1024 && p <= 65535 ? p : kDefaultServerPort;
}

servermode::ServerOperationalStatus operational(App& app) {
  auto [ctx, cancel] = base::WithTimeout(app.context(), std::chrono::seconds(8));
  auto st = app.service()->CheckServerOperational(ctx, desktopPort(*app.service()));
  cancel();
  return st;
}

// A browser trust call under its time limit on the App context.
template <class F>
Answer browserTrust(App& app, std::chrono::seconds limit, F call) {
  if (auto err = app.ready()) return record(servermode::BrowserTrustStatus{}, err);
  auto [ctx, cancel] = base::WithTimeout(app.context(), limit);
  auto r = call(*app.service(), ctx);
  cancel();
  return record(r);
}

}  // namespace

Answer bindGetServerOperationalStatus(App& app, Args&) {
  if (auto err = app.ready()) return record(servermode::ServerOperationalStatus{}, err);
  return record(operational(app), {});
}

Answer bindGetTrustedBrowserAccessStatus(App& app, Args& a) {
  return browserTrust(app, std::chrono::seconds(8), [&](library::Service& s, const base::Context& ctx) {
    return s.BrowserTrustStatus(ctx, portArg(a[0].i64));
  });
}

Answer bindSetupTrustedBrowserAccess(App& app, Args& a) {
  return browserTrust(app, std::chrono::seconds(120), [&](library::Service& s, const base::Context& ctx) {
    return s.SetupBrowserTrust(ctx, portArg(a[0].i64));
  });
}

Answer bindGetNetworkFirewallStatus(App& app, Args& a) {
  if (auto err = app.ready()) return record(servermode::firewall::Status{}, err);
  auto out = app.service()->CheckNetworkFirewall(app.context(), portArg(a[0].i64));
  return record(out.status, out.err);
}

Answer bindRepairNetworkFirewall(App& app, Args& a) {
  if (auto err = app.ready()) return record(servermode::firewall::Status{}, err);
  auto out = app.service()->RepairNetworkFirewall(app.context(), portArg(a[0].i64));
  return record(out.status, out.err);
}

Answer bindPreviewTrustedNetworkSwitch(App& app, Args& a) {
  if (auto err = app.ready()) return record(servermode::firewall::SwitchPreview{}, err);
  return record(app.service()->PreviewTrustedNetworkSwitch(app.context(), portArg(a[0].i64)));
}

Answer bindSetTrustedNetworkPrivate(App& app, Args& a) {
  if (auto err = app.ready()) return record(servermode::ServerOperationalStatus{}, err);
  library::Service& s = *app.service();
  const int port = portArg(a[0].i64);
  const int index = portArg(a[1].i64);
  s.RecordRemoteDiagnostic("Network", "ProfileChangeRequested", {{"targetValidated", index > 0}});
  auto changed = s.SetTrustedNetworkPrivate(app.context(), port, index);
  if (changed.err) return record(servermode::ServerOperationalStatus{}, changed.err);
  auto st = s.CheckServerOperational(app.context(), port);
  if (st.Lifecycle == "Running" && !st.ApplicationHealthy) {
    // The listener may have kept an old view of the network: one restart,
    // without the host's lock or a new inspection, whose outcome the status
    // read afterwards shows.
    auto [ctx, cancel] = base::WithTimeout(app.context(), std::chrono::seconds(12));
    (void)s.StopServerMode(ctx);
    (void)s.StartServerMode(ctx, port);
    st = s.CheckServerOperational(ctx, port);
    cancel();
  }
  s.RecordRemoteDiagnostic("Server", "PostRepairVerification",
                           {{"working", st.State == "working"}, {"failedStage", st.BlockerCategory}});
  return record(st, {});
}

}  // namespace zelvane::app
