/*
 * Supplies the background host with a ServerModeHost, either one that runs nothing or one that
 * hands its calls to the library service it was built on. Callers reach both through the factories
 * at the end and see only the interface. The library-backed form keeps no state but a reference,
 * so status and outcome come from the library at the time of the call.
 */
#include "hostservice/server_host.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "library/server_mode.h"
#include "library/service.h"
#include "servermode/errors.h"

namespace zelvane::hostservice {

namespace {
// A start answers Ok although nothing listens, so only ServerStatus tells that the server is idle.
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
class libraryHost final : public ServerModeHost {
public:
  explicit libraryHost(library::Service& library) : library_(library) {}
  base::Status StartServerMode(const base::Context& ctx, std::int64_t port) override {
    // The library takes an int: 8080 passes as it is, while -5 or 3000000000 becomes -1 rather
    // than being cut to some other port number.
    const int p = port < 0 || port > std::numeric_limits<int>::max() ? -1 : static_cast<int>(port);
    return library_.StartServerMode(ctx, p).err;
  }
  HostServerStatus ServerStatus() override {
    // Read once, so the JSON and the separate fields describe the same moment.
    const servermode::Status s = library_.ServerModeStatus();
    HostServerStatus out;
    nlohmann::ordered_json j = s;
    out.JSON = j.dump();
    out.State = s.State;
    out.Port = s.Port;
    out.Addresses = s.Addresses;
    return out;
  }
  base::Status RenameServerMode(const std::string& name) override { return library_.RenameServerMode(name).err; }
  base::Status RevokeRemoteDevice(const std::string& id) override { return library_.RevokeRemoteDevice(id).err; }
  base::Status RevokeRemoteSession(const std::string& id) override { return library_.RevokeRemoteSession(id).err; }
  base::Status UpdateCastingSettings(const CastingSettingsView& v) override {
    return library_.UpdateCastingSettings(v.Enabled, v.ConsentGranted, v.SendRealTitle, v.LastReceiver).err;
  }
  base::Status StopCastSession(const std::string& id) override { return library_.StopCastSession(id).err; }
  base::Status ApproveRemotePairing(const std::string& id) override { return library_.ApproveRemotePairing(id).err; }
  base::Status RejectRemotePairing(const std::string& id) override { return library_.RejectRemotePairing(id).err; }

private:
  // Not owned: the library must outlive this host.
  library::Service& library_;
};

}  // namespace

// The library goes unused; the parameter keeps the signature equal to libraryServerModeHost, so
// either fits the same factory slot.
std::unique_ptr<ServerModeHost> waitingServerModeHost(library::Service&) { return std::make_unique<waitingHost>(); }

std::unique_ptr<ServerModeHost> libraryServerModeHost(library::Service& library) {
  return std::make_unique<libraryHost>(library);
}

}  // namespace zelvane::hostservice
