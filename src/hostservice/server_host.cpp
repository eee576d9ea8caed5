#include "hostservice/server_host.h"

#include "servermode/errors.h"

namespace zelvane::hostservice {

namespace {
class waitingHost final : public ServerModeHost {
public:
  base::Status StartServerMode(const base::Context&, std::int64_t) override { return base::Ok(); }
  HostServerStatus ServerStatus() override { return idleHostServerStatus(); }
  base::Status RenameServerMode(const std::string&) override { return servermode::ErrUnavailable; }
  base::Status RevokeRemoteDevice(const std::string&) override { return servermode::ErrUnavailable; }
  base::Status RevokeRemoteSession(const std::string&) override { return servermode::ErrUnavailable; }
  base::Status UpdateCastingSettings(const CastingSettingsView&) override { return servermode::ErrUnavailable; }
  base::Status StopCastSession(const std::string&) override { return servermode::ErrUnavailable; }
  base::Status ApproveRemotePairing(const std::string&) override { return servermode::ErrUnavailable; }
  base::Status RejectRemotePairing(const std::string&) override { return servermode::ErrUnavailable; }
};
}  // namespace

std::unique_ptr<ServerModeHost> waitingServerModeHost(library::Service&) { return std::make_unique<waitingHost>(); }

}  // namespace zelvane::hostservice
