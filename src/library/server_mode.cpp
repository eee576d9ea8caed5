// Server mode as the desktop and the background host drive it: every call
// answers the controller's status afterwards. Starting and stopping are
// network transitions, so a lock that overtakes a start undoes it.
#include "library/server_mode.h"

#include "library/network_mode.h"
#include "library/service.h"
#include "servermode/controller.h"

namespace zelvane::library {

servermode::Status Service::ServerModeStatus() { return remote->Status(); }

ServerModeAnswer Service::StartServerMode(const base::Context& ctx, int port) {
  // A Family session may not start the desktop's server; the background
  // host starts its own once authorised, in the scope the desktop handed it.
  if (SessionUnlocked() && sessionScope() != kScopeFull && remote->RuntimeMode() != "windows-service") {
    return {remote->Status(), ErrFullScopeRequired};
  }
  base::Context transition;
  std::uint64_t sequence = 0;
  std::uint64_t epoch = 0;
  {
    base::MutexLock nl(networkModeMu);
    if (networkMode->networkTransition || networkMode->remoteClient) {
      return {remote->Status(), ErrDisconnectBeforeServerMode};
    }
    std::tie(transition, sequence) = beginNetworkTransitionLocked(*networkMode, ctx);
    epoch = securityEpoch.load();
  }
  base::Error started = remote->Start(transition, port).error();
  bool current = false;
  {
    base::MutexLock nl(networkModeMu);
    current = finishNetworkTransitionLocked(*networkMode, sequence);
  }
  if (!current || securityEpoch.load() != epoch) {
    // A lock, an unlock or a shutdown passed meanwhile: the server must not
    // run for a library it no longer serves.
    (void)remote->Stop(base::Context());
    return {remote->Status(), ErrProfileLocked};
  }
  return {remote->Status(), started};
}

ServerModeAnswer Service::StopServerMode(const base::Context& ctx) {
  if (SessionUnlocked() && sessionScope() != kScopeFull) return {remote->Status(), ErrFullScopeRequired};
  base::Context transition;
  std::uint64_t sequence = 0;
  {
    base::MutexLock nl(networkModeMu);
    if (networkMode->networkTransition) return {remote->Status(), ErrNetworkTransitionRunning};
    std::tie(transition, sequence) = beginNetworkTransitionLocked(*networkMode, ctx);
  }
  base::Error stopped = remote->Stop(transition).error();
  {
    base::MutexLock nl(networkModeMu);
    (void)finishNetworkTransitionLocked(*networkMode, sequence);
  }
  return {remote->Status(), stopped};
}

namespace {

// A change of the family: the scope first, then the controller.
template <class F>
ServerModeAnswer change(Service& s, servermode::Controller& c, bool fullOnly, const std::string& scope, F call) {
  (void)s;
  if (fullOnly && scope != kScopeFull) return {c.Status(), ErrFullScopeRequired};
  base::Error err = call();
  return {c.Status(), err};
}

}  // namespace

ServerModeAnswer Service::RenameServerMode(std::string_view name) {
  return change(*this, *remote, SessionUnlocked(), sessionScope(), [&] { return remote->Rename(name).error(); });
}

ServerModeAnswer Service::RevokeRemoteDevice(std::string_view deviceID) {
  return change(*this, *remote, SessionUnlocked(), sessionScope(),
                [&] { return remote->RevokeDevice(deviceID).error(); });
}

ServerModeAnswer Service::RevokeRemoteSession(std::string_view sessionID) {
  return change(*this, *remote, SessionUnlocked(), sessionScope(),
                [&] { return remote->RevokeSession(sessionID).error(); });
}

ServerModeAnswer Service::UpdateCastingSettings(bool enabled, bool consentGranted, bool sendRealTitle,
                                                std::string_view lastReceiver) {
  return change(*this, *remote, SessionUnlocked(), sessionScope(), [&] {
    servermode::CastSettingsView view{enabled, consentGranted, sendRealTitle, std::string(lastReceiver)};
    return remote->UpdateCastingSettings(view).error();
  });
}

ServerModeAnswer Service::StopCastSession(std::string_view castID) {
  return change(*this, *remote, SessionUnlocked(), sessionScope(),
                [&] { return remote->StopCastSession(castID).error(); });
}

// A headset pairs into the desktop's own scope, so a Family session may
// decide on its pairing.
ServerModeAnswer Service::ApproveRemotePairing(std::string_view pairingID) {
  return change(*this, *remote, false, {}, [&] { return remote->ApprovePairing(pairingID).error(); });
}

ServerModeAnswer Service::RejectRemotePairing(std::string_view pairingID) {
  return change(*this, *remote, false, {}, [&] { return remote->RejectPairing(pairingID).error(); });
}

}  // namespace zelvane::library
