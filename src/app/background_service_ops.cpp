// The background service page's operations: the host's status, install,
// update, the operating mode and removal. The host Manager does every
// privileged step; here are the gates, the order, the limits, what the
// desktop prepares and hands over (the library key, its scope, the roots'
// paths), the hand-over of the LAN server during a mode change and the
// desktop server's restart when the hand-over fails.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/background_service_ops.h"
#include "base/format.h"
#include "base/text.h"
#include "library/server_mode.h"
#include "servermode/firewall.h"

namespace zelvane::app {

namespace {
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;
using hostservice::DetailValue;

// The answer when an operation needs a host and there is none. The tests compare the full text.
const base::Error ErrHostUnavailable =
    base::NewError("background service: Windows service management is unavailable");
constexpr char kNoFallbackReason[] =
    "This operation did not stop a foreground server, so it did not own one to restart.";
// A limit covers one call made through within, not a whole operation. A mode change that stops the
// desktop server and then fails can wait for two preparations, the stop, the change and the
// restart: 55 + 55 + 12 + 45 + 12 = 179 s, besides the steps without a limit.
constexpr auto kStatusLimit = 6s;
constexpr auto kInstallLimit = 55s;
constexpr auto kPrepareLimit = 55s;
constexpr auto kModeChangeLimit = 45s;
constexpr auto kRemoveLimit = 55s;
constexpr auto kDesktopServerLimit = 12s;
constexpr int kDefaultPort = hostservice::kDefaultPort;

// Answers with the placeholder record instead of the host's, so a refusal says nothing about the
// installed service.
OperationResult refused(const base::Error& err) { return {hostservice::defaultStatus(), err}; }

// The limit acts only through ctx: a call that does not watch it is not interrupted. The result is
// held by value until the context is cancelled, so call must return something that does not refer
// to ctx.
template <class F>
auto within(const base::Context& parent, std::chrono::steady_clock::duration limit, F&& call) {
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  auto r = call(ctx);
  cancel();
  return r;
}

// The service can be absent, since an install request is recorded before any gate has run. Nothing
// is recorded then.
void recordService(App& app, const std::string& name, const diagnostics::Fields& fields) {
  if (auto svc = app.service()) svc->RecordRemoteDiagnostic("Service", name, fields);
}

// Both texts on lines of their own; both stay in the chain.
base::Error joined(const base::Error& a, const base::Error& b) {
  return base::Error(std::make_shared<const base::ErrorImpl>(a.Text() + "\n" + b.Text(), std::vector<base::Error>{a, b}));
}

// Both ends of the range pass: 1024 and 65535 are kept, while 0 or 80 becomes kDefaultPort.
int restartPort(const servermode::Status& s) { return s.Port >= 1024 && s.Port <= 65535 ? s.Port : kDefaultPort; }

}  // namespace

// Uses the startup gate, not ready(), so the lock screen can still show the status. It does not
// take hostMu, so it need not wait for a long install or mode change. Having no host is no error
// here, unlike in the operations that change something.
OperationResult App::GetBackgroundServiceStatus() {
  if (auto err = startupGate()) return refused(err);
  auto host = backgroundHost();
  if (!host) return refused({});
  return {within(context(), kStatusLimit, [&](const base::Context& c) { return host->Status(c); }), {}};
}

// The id ties the two events together. The request is recorded before the lock and the gates, so a
// refused install leaves InstallRequested without InstallCompleted.
OperationResult App::InstallBackgroundService() {
  const std::string id = hostservice::NewModeChangeID();
  recordService(*this, "InstallRequested", {{"serviceInstallOperationId", id}});
  base::MutexLock held(hostMu);
  if (auto err = ready()) return refused(err);
  auto host = backgroundHost();
  if (!host) return refused(ErrHostUnavailable);
  auto paths = service()->BackgroundServiceAccessPaths(context());
  if (!paths.ok()) return refused(paths.error());
  OperationResult r =
      within(context(), kInstallLimit, [&](const base::Context& c) { return host->InstallWithOperation(c, *paths, id); });
  recordService(*this, "InstallCompleted",
                {{"serviceInstallOperationId", id},
                 {"installed", r.status.Installation != "NOT_INSTALLED"},
                 {"success", !r.err}});
  return r;
}

// Only the startup gate applies, so an update also works from the lock screen. hostMu keeps it
// apart from an install, a mode change or a removal.
OperationResult App::UpdateBackgroundService() {
  base::MutexLock held(hostMu);
  if (auto err = startupGate()) return refused(err);
  auto host = backgroundHost();
  if (!host) return refused(ErrHostUnavailable);
  auto svc = service();
  const hostservice::Status before = host->Status(context());
  // The new build cannot take the server over while the desktop still
  // holds its port; it is not started again afterwards.
  if (before.UpdateRequired && before.Mode != hostservice::kModeOff && svc->ServerModeStatus().State != "Off") {
    auto stopped = within(context(), kDesktopServerLimit, [&](const base::Context& c) { return svc->StopServerMode(c); });
    // A desktop server that will not stop ends the update before the host is asked for it, with
    // the record read above.
    if (stopped.err) return {before, stopped.err};
  }
  // No limit of its own: the Manager bounds each of its waits.
  auto [updateCtx, cancel] = base::WithCancel(context());
  OperationResult r = host->Update(updateCtx);
  cancel();
  // An update can return no error and still leave the old build in place, so success also needs
  // UpdateRequired to be gone.
  recordService(*this, "UpdateCompleted",
                {{"success", !r.err && !r.status.UpdateRequired},
                 {"serviceVersion", r.status.ServiceVersion},
                 {"currentVersion", r.status.CurrentVersion}});
  return r;
}

OperationResult App::SetBackgroundServiceMode(const std::string& requested) {
  base::MutexLock held(hostMu);
  if (auto err = ready()) return refused(err);
  auto host = backgroundHost();
  if (!host) return refused(ErrHostUnavailable);
  return changeBackgroundServiceMode(*host, *service(), std::string(base::TrimSpace(requested)));
}

// Runs one change from opening its report to the final event; the caller holds hostMu. For a
// running mode the fallible preparation comes first and stopping the desktop server comes last, so
// a declined approval or a missing path leaves the LAN server as it was. After that stop, a failed
// change has to start the server again.
OperationResult App::changeBackgroundServiceMode(BackgroundHost& host, library::Service& svc, const std::string& mode) {
  const base::Context appCtx = context();
  const std::string id = hostservice::NewModeChangeID();
  if (auto err = host.BeginModeChangeDiagnostic(id, mode)) return {host.Status(appCtx), err};

  auto stage = [&](const char* name, SysClock::time_point started, std::chrono::nanoseconds timeout,
                   const base::Error& err, hostservice::Details details) {
    host.RecordModeChangeDiagnosticStage(id, name, started, timeout, err, std::move(details));
  };
  // Closes the host's report and records the failed outcome. It restarts nothing, because its
  // callers reach it before a desktop server has been stopped successfully.
  auto endEarly = [&](const char* name, const base::Error& err) {
    OperationResult r = host.CompleteModeChangeDiagnosticFailure(appCtx, id, mode, name, err);
    recordService(*this, "ModeChangeCompleted",
                  {{"serviceModeChangeId", id}, {"mode", mode}, {"success", false}, {"failureStage", name}});
    return r;
  };

  // Only a running mode needs the key, the paths and the port; "OFF"
  // leaves the desktop server as it is.
  library::HostAuthorisationGrant grant;
  std::vector<std::string> paths;
  // True only once this change has itself stopped a running server. Without it, a failed change
  // would start a server the user had left off.
  bool ownsStoppedServer = false;
  int port = kDefaultPort;
  if (mode != hostservice::kModeOff) {
    auto t = SysClock::now();
    (void)svc.CheckNetworkFirewall(appCtx, kDefaultPort);
    // The firewall check's result is dropped, so this stage shows that the check ran, not what it
    // found.
    stage("network_readiness", t, {}, {}, {{"listenerPort", DetailValue::Int(kDefaultPort)}});

    t = SysClock::now();
    auto granted = svc.HostAuthorisation();
    stage("desktop_profile_authorisation_preparation", t, {}, granted.ok() ? base::Error() : granted.error(),
          {{"materialLogged", DetailValue::Bool(false)}});
    if (!granted.ok()) return endEarly("desktop_profile_authorisation_preparation", granted.error());
    grant = std::move(*granted);

    t = SysClock::now();
    auto listed = svc.BackgroundServiceAccessPaths(appCtx);
    if (!listed.ok()) {
      stage("required_profile_and_library_paths", t, {}, listed.error(), {});
      return endEarly("required_profile_and_library_paths", listed.error());
    }
    paths = std::move(*listed);
    stage("required_profile_and_library_paths", t, {}, {},
          {{"pathCount", DetailValue::Int(static_cast<std::int64_t>(paths.size()))}});

    // The two preparations get no stage call here; a failure is named through endEarly.
    if (auto err = within(appCtx, kPrepareLimit, [&](const base::Context& c) { return host.PrepareServiceExecutable(c, id); })) {
      return endEarly("service_executable_staging", err);
    }
    if (auto err = within(appCtx, kPrepareLimit,
                          [&](const base::Context& c) { return host.PrepareLibraryAccess(c, id, paths); })) {
      return endEarly("profile_and_library_access_grant", err);
    }

    t = SysClock::now();
    // Taken before the stop, because both the choice to stop and the port for a restart come from
    // this one copy.
    const servermode::Status desktop = svc.ServerModeStatus();
    stage("desktop_server_state_snapshot", t, {}, {},
          {{"desktopServerState", DetailValue::Text(desktop.State)}, {"listenerPort", DetailValue::Int(desktop.Port)}});

    t = SysClock::now();
    if (desktop.State == "Off") {
      stage("desktop_server_shutdown", t, {}, {}, {{"alreadyStopped", DetailValue::Bool(true)}});
    } else {
      auto stopped = within(appCtx, kDesktopServerLimit, [&](const base::Context& c) { return svc.StopServerMode(c); });
      stage("desktop_server_shutdown", t, kDesktopServerLimit, stopped.err,
            {{"requestedState", DetailValue::Text("Off")}});
      if (stopped.err) return endEarly("desktop_server_shutdown", stopped.err);
      ownsStoppedServer = true;
      port = restartPort(desktop);
    }
  }

  const base::ByteView key = mode == hostservice::kModeOff ? base::ByteView() : base::ByteView(grant.Key.view());
  OperationResult r = within(appCtx, kModeChangeLimit, [&](const base::Context& c) {
    return host.SetModeWithOperation(c, id, mode, key, grant.Scope, paths);
  });
  // key still points into grant.Key, so the clearing has to follow the hand-over, and key must not
  // be read after it.
  grant.Key.Clear();
  if (r.err) {
    if (ownsStoppedServer) {
      // A fresh context: the window closing must not leave the LAN with no
      // server at all.
      const auto started = SysClock::now();
      auto restarted = within(base::Context::Background(), kDesktopServerLimit,
                              [&](const base::Context& c) { return svc.StartServerMode(c, port); });
      host.RecordDesktopFallback(id, started, restarted.err);
      // The record in r predates the restart attempt, so it is read again.
      r.status = host.Status(appCtx);
      // The change's own error stays first and the restart's follows on a new line, so neither
      // hides the other.
      if (restarted.err) r.err = joined(r.err, base::Errorf("foreground server fallback: %w", restarted.err));
    } else {
      host.RecordDesktopFallbackSkipped(id, kNoFallbackReason);
      r.status = host.Status(appCtx);
    }
  }
  diagnostics::Fields done{{"serviceModeChangeId", id}, {"mode", mode}, {"success", !r.err}};
  if (const auto& last = r.status.LastModeChange) {
    done["failureStage"] = last->FailureStage;
    done["elapsedMs"] = last->ElapsedMS;
    done["effectiveMode"] = last->EffectiveMode;
  }
  recordService(*this, "ModeChangeCompleted", done);
  return r;
}

OperationResult App::RemoveBackgroundService() {
  base::MutexLock held(hostMu);
  // The full gate: removing the service is not offered from the lock
  // screen, where anyone at the machine could ask for it.
  if (auto err = ready()) return refused(err);
  auto host = backgroundHost();
  if (!host) return refused(ErrHostUnavailable);
  OperationResult r = within(context(), kRemoveLimit, [&](const base::Context& c) { return host->Remove(c); });
  recordService(*this, "RemovalCompleted",
                {{"removed", r.status.Installation == "NOT_INSTALLED"}, {"success", !r.err}});
  return r;
}

// ---- Bindings ----

namespace {
// The record goes out beside the error, so the page can show the state after a failed operation
// too.
Answer statusAnswer(const OperationResult& r) {
  Answer a;
  auto text = hostservice::encodeStatus(r.status);
  if (text.ok()) a.value = *text;
  a.err = r.err;
  return a;
}
}  // namespace

Answer bindGetBackgroundServiceStatus(App& app, Args&) { return statusAnswer(app.GetBackgroundServiceStatus()); }
Answer bindInstallBackgroundService(App& app, Args&) { return statusAnswer(app.InstallBackgroundService()); }
Answer bindUpdateBackgroundService(App& app, Args&) { return statusAnswer(app.UpdateBackgroundService()); }
// Reads the first argument without a count check, so the caller must supply one.
Answer bindSetBackgroundServiceMode(App& app, Args& a) { return statusAnswer(app.SetBackgroundServiceMode(a[0].str)); }
Answer bindRemoveBackgroundService(App& app, Args&) { return statusAnswer(app.RemoveBackgroundService()); }

}  // namespace zelvane::app
