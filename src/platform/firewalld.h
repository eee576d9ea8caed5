// firewalld and NetworkManager over D-Bus, as the LAN server's firewall
// check and repair need them: the zones that decide for an interface or a
// source, the runtime and permanent rich rules and services of a zone, our
// service definition, and the switch of a network to another zone.
//
// Every call is synchronous on a private connection to the given bus (the
// system bus by default), so tests point it at a private dbus-daemon with
// stand-ins. Calls that change anything allow interactive polkit
// authorisation; a refusal comes back as ErrAuthorisationRefused.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zelvane::platform {

// polkit (or the daemon) refused the change: no agent, or the user declined.
extern const base::Error ErrAuthorisationRefused;

// A port of a service definition: ("8443", "tcp").
using ServicePort = std::pair<std::string, std::string>;

// A connection NetworkManager manages for one device.
struct ManagedConnection {
  std::string SettingsPath;
  std::string ID;
  std::string Zone;
};

class FirewallBus {
public:
  virtual ~FirewallBus() = default;

  // firewalld owns its name on the bus.
  virtual bool FirewalldRunning() = 0;

  virtual base::Result<std::string> DefaultZone() = 0;
  // "" when no zone holds the interface or the source.
  virtual base::Result<std::string> ZoneOfInterface(const std::string& iface) = 0;
  virtual base::Result<std::string> ZoneOfSource(const std::string& source) = 0;
  // The runtime zones' names.
  virtual base::Result<std::vector<std::string>> Zones() = 0;
  virtual base::Result<std::vector<std::string>> PermanentZones() = 0;

  virtual base::Result<std::vector<std::string>> RichRules(const std::string& zone, bool permanent) = 0;
  virtual base::Result<std::vector<std::string>> Services(const std::string& zone, bool permanent) = 0;
  virtual base::Status AddRichRule(const std::string& zone, const std::string& rule, bool permanent) = 0;
  virtual base::Status RemoveRichRule(const std::string& zone, const std::string& rule, bool permanent) = 0;
  virtual base::Status RemoveService(const std::string& zone, const std::string& service, bool permanent) = 0;

  // The ports of a permanent service definition; nullopt when there is none.
  virtual base::Result<std::optional<std::vector<ServicePort>>> ServicePorts(const std::string& service) = 0;
  virtual base::Status AddServiceDefinition(const std::string& service, const std::string& shortName,
                                            const std::string& description,
                                            const std::vector<ServicePort>& ports) = 0;
  virtual base::Status AddServicePort(const std::string& service, const ServicePort& port) = 0;
  virtual base::Status RemoveServicePort(const std::string& service, const ServicePort& port) = 0;

  // Moves the interface or the source to zone, runtime and permanent.
  virtual base::Status MoveInterfaceToZone(const std::string& iface, const std::string& zone) = 0;
  virtual base::Status MoveSourceToZone(const std::string& source, const std::string& zone) = 0;

  // The connection NetworkManager has active on the device; nullopt when
  // NetworkManager does not run or does not manage it.
  virtual base::Result<std::optional<ManagedConnection>> ManagedConnectionOf(const std::string& iface) = 0;
  // Sets the connection's firewall zone (stored, and applied at once to
  // the active connection by NetworkManager).
  virtual base::Status SetConnectionZone(const ManagedConnection& connection, const std::string& zone) = 0;
};

// The bus at address (the system bus when empty).
std::unique_ptr<FirewallBus> NewFirewallBus(const std::string& address = "");

}  // namespace zelvane::platform
