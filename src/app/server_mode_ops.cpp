// Server mode from the desktop: every operation answers the server-mode
// status (the empty one with a gate's refusal). Each call asks anew whether
// the background host owns the server; while it does, the changes go to
// the host and the status is the host's, and the desktop's own server is
// neither started nor stopped from here.
#include "app/server_mode_ops.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "library/server_network.h"

namespace zelvane::app {

namespace {

const base::Error ErrHostOwnsServer =
    base::NewError("background service: the persistent host already owns the network server");
const base::Error ErrHostModeInSettings =
    base::NewError("background service: change the background server mode in Settings");

// The desktop's status names each cast's item as the Library shows it,
// when this window's library knows the id and may show it; looked up once
// the status is read, with no lock of the library's or the server's held.
void nameCastItems(nlohmann::ordered_json& status, App& app) {
  auto casts = status.find("activeCastSessions");
  if (casts == status.end() || !casts->is_array() || casts->empty()) return;
  const std::shared_ptr<library::Service> library = app.service();
  if (library == nullptr) return;
  const base::Context ctx = app.context();
  for (nlohmann::ordered_json& cast : *casts) {
    if (!cast.is_object()) continue;
    auto id = cast.find("mediaId");
    if (id == cast.end() || !id->is_string()) continue;
    if (auto name = library->ShownMediaName(ctx, id->get_ref<const std::string&>())) cast["itemName"] = std::move(*name);
  }
}

Answer serverModeStatusAnswer(const library::ServerModeAnswer& r, App* names = nullptr) {
  Answer a;
  nlohmann::ordered_json j = r.status;
  if (names != nullptr) nameCastItems(j, *names);
  a.value = j.dump();
  a.err = r.err;
  return a;
}

Answer serverModeRefused(const base::Error& err) { return serverModeStatusAnswer({servermode::EmptyStatus(), err}); }

// The host's server record is carried as its JSON text; its casts are
// named from this window's library when it knows their items.
Answer hostAnswer(App& app, const std::string& serverStatusJSON, const base::Error& err) {
  Answer a;
  a.value = serverStatusJSON.empty() ? hostservice::idleHostServerStatus().JSON : serverStatusJSON;
  if (a.value.find("\"mediaId\"") != std::string::npos) {
    auto j = nlohmann::ordered_json::parse(a.value, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      nameCastItems(j, app);
      a.value = j.dump();
    }
  }
  a.err = err;
  return a;
}

// A change that goes to whichever server owns server mode: on the host,
// its answer on success, else the status the routing check read beside
// the host's error. The pairing decisions record the route they took.
template <class Desktop, class Host>
Answer routed(App& app, Desktop desktop, Host toHost, const char* pairingEvent = nullptr) {
  if (auto err = app.ready()) return serverModeRefused(err);
  const App::HostRoute route = app.activeBackgroundHost();
  if (pairingEvent) {
    app.service()->RecordRemoteDiagnostic("Pairing", pairingEvent,
                                          {{"route", route.active ? "service" : "desktop"},
                                           {"serviceRunning", route.status.ServiceRunning},
                                           {"configuredMode", route.status.ConfiguredMode},
                                           {"modeInEffect", route.status.ModeInEffect}});
  }
  auto host = route.active ? app.backgroundHost() : nullptr;
  if (!host) return serverModeStatusAnswer(desktop(*app.service()), &app);
  const hostservice::CallResult r = toHost(*host, app.context());
  if (r.err) return hostAnswer(app, route.status.Host.JSON, r.err);
  return hostAnswer(app, r.status.Host.JSON, {});
}

}  // namespace

library::ServerModeAnswer App::StartServerMode(std::int64_t port) {
  base::MutexLock held(hostMu);
  if (auto err = ready()) return {servermode::EmptyStatus(), err};
  // Journals the network before every start; its answer is not used.
  (void)service()->CheckNetworkFirewall(context(), static_cast<int>(std::clamp<std::int64_t>(port, -1, 65536)));
  if (activeBackgroundHost().active) return {servermode::EmptyStatus(), ErrHostOwnsServer};
  // Out of int's range is out of the port's range: the controller refuses it.
  const int p = port < std::numeric_limits<int>::min() || port > std::numeric_limits<int>::max()
                    ? -1
                    : static_cast<int>(port);
  return service()->StartServerMode(context(), p);
}

library::ServerModeAnswer App::StopServerMode() {
  base::MutexLock held(hostMu);
  if (auto err = ready()) return {servermode::EmptyStatus(), err};
  if (activeBackgroundHost().active) return {servermode::EmptyStatus(), ErrHostModeInSettings};
  return service()->StopServerMode(context());
}

Answer bindGetServerModeStatus(App& app, Args&) {
  if (auto err = app.ready()) return serverModeRefused(err);
  const App::HostRoute route = app.activeBackgroundHost();
  if (route.active) return hostAnswer(app, route.status.Host.JSON, {});
  return serverModeStatusAnswer({app.service()->ServerModeStatus(), {}}, &app);
}
Answer bindStartServerMode(App& app, Args& a) {
  return serverModeStatusAnswer(app.StartServerMode(a[0].i64), &app);
}
Answer bindStopServerMode(App& app, Args&) { return serverModeStatusAnswer(app.StopServerMode(), &app); }
Answer bindRenameServerMode(App& app, Args& a) {
  return routed(
      app, [&](library::Service& s) { return s.RenameServerMode(a[0].str); },
      [&](BackgroundHost& h, const base::Context& c) { return h.Rename(c, a[0].str); });
}
Answer bindRevokeRemoteDevice(App& app, Args& a) {
  return routed(
      app, [&](library::Service& s) { return s.RevokeRemoteDevice(a[0].str); },
      [&](BackgroundHost& h, const base::Context& c) { return h.RevokeDevice(c, a[0].str); });
}
Answer bindRevokeRemoteSession(App& app, Args& a) {
  return routed(
      app, [&](library::Service& s) { return s.RevokeRemoteSession(a[0].str); },
      [&](BackgroundHost& h, const base::Context& c) { return h.RevokeSession(c, a[0].str); });
}
Answer bindUpdateCastingSettings(App& app, Args& a) {
  return routed(
      app,
      [&](library::Service& s) { return s.UpdateCastingSettings(a[0].boolean, a[1].boolean, a[2].boolean, a[3].str); },
      [&](BackgroundHost& h, const base::Context& c) {
        return h.UpdateCasting(c, hostservice::CastingSettingsView{a[0].boolean, a[1].boolean, a[2].boolean, a[3].str});
      });
}
Answer bindStopCastSession(App& app, Args& a) {
  return routed(
      app, [&](library::Service& s) { return s.StopCastSession(a[0].str); },
      [&](BackgroundHost& h, const base::Context& c) { return h.StopCast(c, a[0].str); });
}
Answer bindApproveRemotePairing(App& app, Args& a) {
  return routed(
      app, [&](library::Service& s) { return s.ApproveRemotePairing(a[0].str); },
      [&](BackgroundHost& h, const base::Context& c) { return h.DecidePairing(c, a[0].str, true); }, "ApprovalRoute");
}
Answer bindRejectRemotePairing(App& app, Args& a) {
  return routed(
      app, [&](library::Service& s) { return s.RejectRemotePairing(a[0].str); },
      [&](BackgroundHost& h, const base::Context& c) { return h.DecidePairing(c, a[0].str, false); }, "RejectionRoute");
}

}  // namespace zelvane::app
