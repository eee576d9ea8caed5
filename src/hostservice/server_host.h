// What the background host needs of server mode, through the library it
// builds: start the LAN server, read its status, and the LAN actions the
// desktop sends over the control socket. Until server mode's own start,
// status and actions land, waitingServerModeHost starts nothing, reports
// the stopped server and refuses the actions as unavailable.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "hostservice/control.h"
#include "hostservice/types.h"

namespace zelvane::library {
class Service;
}

namespace zelvane::hostservice {

class ServerModeHost {
public:
  virtual ~ServerModeHost() = default;
  virtual base::Status StartServerMode(const base::Context& ctx, std::int64_t port) = 0;
  virtual HostServerStatus ServerStatus() = 0;
  virtual base::Status RenameServerMode(const std::string& name) = 0;
  virtual base::Status RevokeRemoteDevice(const std::string& id) = 0;
  virtual base::Status RevokeRemoteSession(const std::string& id) = 0;
  virtual base::Status UpdateCastingSettings(const CastingSettingsView& settings) = 0;
  virtual base::Status StopCastSession(const std::string& id) = 0;
  virtual base::Status ApproveRemotePairing(const std::string& id) = 0;
  virtual base::Status RejectRemotePairing(const std::string& id) = 0;
};

std::unique_ptr<ServerModeHost> waitingServerModeHost(library::Service& library);
// The host's server is the library's own: its facade and its status.
std::unique_ptr<ServerModeHost> libraryServerModeHost(library::Service& library);

}  // namespace zelvane::hostservice
