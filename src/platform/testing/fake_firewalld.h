// Stand-ins for firewalld and NetworkManager on a private D-Bus daemon
// (PrivateBus of fake_logind.h), for the firewall tests: zones with their
// interfaces, sources, services and rich rules, runtime and permanent
// apart, service definitions, a reload that makes the runtime the
// permanent configuration, NetworkManager devices whose connection zone
// moves the interface in the fake firewalld, a refusal of every change as
// polkit gives without an agent, and a log of every change in order.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/glib_loop.h"
#include "platform/testing/fake_logind.h"

namespace zelvane::platform::testing {

// One zone in either configuration. The sets ignore repeats, while RichRules keeps the order in
// which rules were added and relies on zoneChange to refuse duplicates.
struct FakeZone {
  std::set<std::string> Interfaces;
  std::set<std::string> Sources;
  std::set<std::string> Services;
  std::vector<std::string> RichRules;
};

// What the fakes start with. Apart from Refuse, which setRefuse can switch later, the options stay
// as the constructor received them.
struct FakeFirewallOptions {
  // When false, the firewalld name is not claimed and its objects are not registered, so a client
  // finds no such service on this bus.
  bool Firewalld = true;
  std::string DefaultZone = "public";
  // Permanent zones beyond the standard empty ones; the runtime starts as
  // a copy.
  std::map<std::string, FakeZone> Zones;
  // Devices NetworkManager manages: interface -> connection id.
  std::map<std::string, std::string> NMDevices;
  // Makes each changing call fail with AccessDenied before it touches state or log; reading calls
  // still work.
  bool Refuse = false;
};

// Serves both daemons from one object. GDBus delivers each method call to onCall, which takes mu
// and hands over to handle; handle picks the branch by interface name, then by method, changes the
// maps and appends to log. Tests look at the same maps through the public methods, under the same
// mutex. Runtime and permanent zones are separate maps, so a test can tell a change that lasts
// only until a reload from one that survives it.
class FakeFirewall {
public:
  // The maps are filled before service.start, so serve finds the complete permanent zones when it
  // gives each its object path.
  FakeFirewall(const std::string& address, FakeFirewallOptions o) : opts(std::move(o)) {
    for (const char* z : {"block", "dmz", "drop", "external", "home", "internal", "public", "trusted", "work"}) {
      permanent[z];
    }
    permanent["home"].Services = {"dhcpv6-client", "mdns", "samba-client", "ssh"};
    permanent["public"].Services = {"dhcpv6-client", "ssh"};
    // A zone from the options replaces the preset whole and is not merged: a "public" given with
    // only an interface no longer has the dhcpv6-client and ssh services.
    for (auto& [name, z] : opts.Zones) permanent[name] = z;
    // Copied after the options are applied, so both configurations start out equal.
    runtime = permanent;
    for (const char* s : {"dhcpv6-client", "mdns", "samba-client", "ssh"}) services[s] = {};
    service.start([this, address] { serve(address); });
  }
  // The loop is stopped first, so that no handler runs while connections, node and maps go away.
  // The mutex and the maps are declared after service and would otherwise be destroyed before it.
  ~FakeFirewall() {
    service.stop();
    for (auto* c : conns) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    if (node) g_dbus_node_info_unref(node);
  }
  // True when each name asked for was obtained. With Firewalld off and no NMDevices nothing is
  // asked for, and serve still sets it to true.
  bool ok() const { return owned; }

  // firewall-cmd --reload: the runtime becomes the permanent configuration.
  void reload() {
    std::lock_guard<std::mutex> held(mu);
    // Changes made only at runtime are lost here. The log is kept, so a test can compare what was
    // recorded with what survived.
    runtime = permanent;
  }
  // Takes effect with the next call, since handle reads the flag anew for each one under the same
  // mutex.
  void setRefuse(bool r) {
    std::lock_guard<std::mutex> held(mu);
    opts.Refuse = r;
  }
  // Returns a copy in the order the changes were made. Refused and failed calls do not appear in
  // it.
  std::vector<std::string> changes() {
    std::lock_guard<std::mutex> held(mu);
    return log;
  }
  // Returns a copy, so the caller can look at it without the lock while the fake goes on serving.
  FakeZone zone(const std::string& name, bool perm) {
    std::lock_guard<std::mutex> held(mu);
    return (perm ? permanent : runtime)[name];
  }
  // Pairs of port and protocol, such as "8080" and "tcp". Service definitions exist once, with no
  // separate runtime copy, so a reload does not alter them.
  std::vector<std::pair<std::string, std::string>> servicePorts(const std::string& name) {
    std::lock_guard<std::mutex> held(mu);
    return services[name];
  }
  // The zone last written by Update. Empty means the connection names none and its interface
  // belongs to the default zone.
  std::string connectionZone(const std::string& iface) {
    std::lock_guard<std::mutex> held(mu);
    return nmZones[iface];
  }
  // Edits behind the program's back, as the user would.
  template <typename F>
  void edit(F f) {
    // The callback works on the live maps with mu held, so it must not call zone, changes or the
    // other locking methods: std::mutex is not recursive and the thread would block itself. Such
    // edits ignore Refuse and leave no entry in the log.
    std::lock_guard<std::mutex> held(mu);
    f(runtime, permanent, services);
  }

private:
  static constexpr const char* kRoot = "/org/fedoraproject/FirewallD1";
  static constexpr const char* kConfig = "/org/fedoraproject/FirewallD1/config";

  // Claims the names and registers the objects. GDBus runs an object's handlers in the main
  // context that was the thread default when it was registered, so this has to run where the loop
  // of service will dispatch.
  void serve(const std::string& address) {
    // The order of the interfaces matters: reg picks them by position, from 0 for
    // org.fedoraproject.FirewallD1 to 8 for Settings.Connection. A new interface placed anywhere
    // but at the end shifts the numbers used below and in addService. GDBus also checks calls
    // against this text, so handle sees only methods declared here, with arguments of the declared
    // types.
    std::string xml =
        "<node>"
        "<interface name='org.fedoraproject.FirewallD1'>"
        "<method name='getDefaultZone'><arg type='s' direction='out'/></method></interface>"
        "<interface name='org.fedoraproject.FirewallD1.zone'>"
        "<method name='getZones'><arg type='as' direction='out'/></method>"
        "<method name='getZoneOfInterface'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
        "<method name='getZoneOfSource'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
        "<method name='getRichRules'><arg type='s' direction='in'/><arg type='as' direction='out'/></method>"
        "<method name='getServices'><arg type='s' direction='in'/><arg type='as' direction='out'/></method>"
        "<method name='addRichRule'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='i' direction='in'/><arg type='s' direction='out'/></method>"
        "<method name='removeRichRule'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='out'/></method>"
        "<method name='removeService'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='out'/></method>"
        "<method name='changeZoneOfInterface'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='out'/></method>"
        "<method name='changeZoneOfSource'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='out'/></method>"
        "</interface>"
        "<interface name='org.fedoraproject.FirewallD1.config'>"
        "<method name='getZoneNames'><arg type='as' direction='out'/></method>"
        "<method name='getZoneByName'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
        "<method name='getZoneOfInterface'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
        "<method name='getZoneOfSource'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
        "<method name='getServiceNames'><arg type='as' direction='out'/></method>"
        "<method name='getServiceByName'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
        "<method name='addService'><arg type='s' direction='in'/><arg type='(sssa(ss)asa{ss}asa(ss))' "
        "direction='in'/><arg type='o' direction='out'/></method>"
        "</interface>"
        "<interface name='org.fedoraproject.FirewallD1.config.zone'>"
        "<method name='getRichRules'><arg type='as' direction='out'/></method>"
        "<method name='getServices'><arg type='as' direction='out'/></method>"
        "<method name='addRichRule'><arg type='s' direction='in'/></method>"
        "<method name='removeRichRule'><arg type='s' direction='in'/></method>"
        "<method name='removeService'><arg type='s' direction='in'/></method>"
        "<method name='addInterface'><arg type='s' direction='in'/></method>"
        "<method name='removeInterface'><arg type='s' direction='in'/></method>"
        "<method name='addSource'><arg type='s' direction='in'/></method>"
        "<method name='removeSource'><arg type='s' direction='in'/></method>"
        "</interface>"
        "<interface name='org.fedoraproject.FirewallD1.config.service'>"
        "<method name='getPorts'><arg type='a(ss)' direction='out'/></method>"
        "<method name='addPort'><arg type='s' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='removePort'><arg type='s' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface>"
        "<interface name='org.freedesktop.NetworkManager'>"
        "<method name='GetDeviceByIpIface'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
        "</interface>"
        "<interface name='org.freedesktop.NetworkManager.Device'>"
        "<property name='ActiveConnection' type='o' access='read'/></interface>"
        "<interface name='org.freedesktop.NetworkManager.Connection.Active'>"
        "<property name='Connection' type='o' access='read'/></interface>"
        "<interface name='org.freedesktop.NetworkManager.Settings.Connection'>"
        "<method name='GetSettings'><arg type='a{sa{sv}}' direction='out'/></method>"
        "<method name='GetSecrets'><arg type='s' direction='in'/><arg type='a{sa{sv}}' direction='out'/></method>"
        "<method name='Update'><arg type='a{sa{sv}}' direction='in'/></method>"
        "</interface>"
        "</node>";
    node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    // Starts as true, and connect takes it back on failure; a later success does not set it again,
    // so one missing name is enough to make ok() false.
    owned = true;
    if (opts.Firewalld) {
      // Each fake daemon has its own connection, so the two appear on the bus as separate peers,
      // as the real ones do.
      GDBusConnection* c = connect(address, "org.fedoraproject.FirewallD1");
      if (!c) return;
      reg(c, kRoot, 0);
      reg(c, kRoot, 1);
      reg(c, kConfig, 2);
      int i = 0;
      // Paths are numbered in the map's sorted order, so with just the standard zones "block" is
      // zone/0 and "public" is zone/6. This is the only place that fills zonePaths, so a zone
      // added later through edit has no object and getZoneByName answers INVALID_ZONE for it.
      for (const auto& [name, z] : permanent) {
        std::string path = std::string(kConfig) + "/zone/" + std::to_string(i++);
        zonePaths[path] = name;
        reg(c, path.c_str(), 3);
      }
      // Kept for addService, which registers the object of a new service on this same connection.
      fw = c;
    }
    if (!opts.NMDevices.empty()) {
      GDBusConnection* c = connect(address, "org.freedesktop.NetworkManager");
      if (!c) return;
      reg(c, "/org/freedesktop/NetworkManager", 5);
      int i = 0;
      for (const auto& [iface, id] : opts.NMDevices) {
        // The same number ends the device, active connection and settings paths of one interface.
        // onGet depends on this to get from one object to the next.
        std::string n = std::to_string(i++);
        devicePaths[iface] = "/org/freedesktop/NetworkManager/Devices/" + n;
        nmIDs["/org/freedesktop/NetworkManager/Settings/" + n] = iface;
        nmZones[iface] = "";
        reg(c, devicePaths[iface].c_str(), 6);
        reg(c, ("/org/freedesktop/NetworkManager/ActiveConnection/" + n).c_str(), 7);
        reg(c, ("/org/freedesktop/NetworkManager/Settings/" + n).c_str(), 8);
      }
    }
  }

  // Returns null only when the bus cannot be reached. If just the name is refused, the connection
  // is still returned and its objects get registered, but ok() is false.
  GDBusConnection* connect(const std::string& address, const char* name) {
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    if (!c) {
      owned = false;
      return nullptr;
    }
    // Stored before the name is requested, so the destructor closes and releases the connection
    // whatever the answer is.
    conns.push_back(c);
    // Flag 4 is D-Bus's "do not queue": if another peer holds the name, the request fails at once
    // and does not wait in line.
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 answer = 0;
    if (r) {
      g_variant_get(r, "(u)", &answer);
      g_variant_unref(r);
    }
    // Answer 1 means this connection is now the primary owner. A failed call leaves answer at 0
    // and so counts as a refusal too.
    if (answer != 1) owned = false;
    return c;
  }

  void reg(GDBusConnection* c, const char* path, int iface) {
    // Static because GDBus keeps using the table after this function returns. One table serves
    // every interface, as handle tells them apart by name, and its empty third slot means that no
    // property can be set.
    static const GDBusInterfaceVTable vtable = {&FakeFirewall::onCall, &FakeFirewall::onGet, nullptr, {}};
    g_dbus_connection_register_object(c, path, node->interfaces[iface], &vtable, this, nullptr, nullptr);
  }

  // Gives the tuple "(as)", not a bare array, because a D-Bus reply is a tuple of its out
  // arguments. g_variant_new consumes the builder, so nothing is left to clear.
  static GVariant* strv(const std::vector<std::string>& v) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& s : v) g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_new("(as)", &b);
  }
  static std::vector<std::string> setv(const std::set<std::string>& s) { return {s.begin(), s.end()}; }
  // Copies the text before the child is released, as the pointer from g_variant_get_string belongs
  // to it. The argument must be a string; the integer timeout of addRichRule must not be read this
  // way.
  static std::string arg(GVariant* p, int i) {
    GVariant* c = g_variant_get_child_value(p, i);
    std::string s = g_variant_get_string(c, nullptr);
    g_variant_unref(c);
    return s;
  }
  static void fail(GDBusMethodInvocation* inv, const char* text) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.fedoraproject.FirewallD1.Exception", text);
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* method,
                     GVariant* p, GDBusMethodInvocation* inv, gpointer self) {
    auto* me = static_cast<FakeFirewall*>(self);
    // Held for the whole call, so a test sees a change either completely or not at all. handle and
    // zoneChange rely on it and must not lock mu again.
    std::lock_guard<std::mutex> held(me->mu);
    me->handle(path, iface, method, p, inv);
  }

  // Goes by the method name, so a new changing method must begin with add, remove or change, or be
  // listed here; otherwise Refuse would not stop it.
  static bool isChange(const std::string& m) {
    return m.rfind("add", 0) == 0 || m.rfind("remove", 0) == 0 || m.rfind("change", 0) == 0 || m == "Update";
  }

  void handle(const std::string& path, const std::string& iface, const std::string& m, GVariant* p,
              GDBusMethodInvocation* inv) {
    // Comes before every branch, so a refused call alters no map and leaves no log entry.
    if (isChange(m) && opts.Refuse) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "Not authorized (no authentication agent)");
      return;
    }
    // Gives the first zone in name order that holds the interface or source, or an empty string
    // when none does.
    auto zoneOf = [](std::map<std::string, FakeZone>& zs, bool byIface, const std::string& what) -> std::string {
      for (auto& [n, z] : zs) {
        if ((byIface ? z.Interfaces : z.Sources).count(what)) return n;
      }
      return "";
    };
    auto done = [&](GVariant* v) { g_dbus_method_invocation_return_value(inv, v); };
    if (iface == "org.fedoraproject.FirewallD1") {
      done(g_variant_new("(s)", opts.DefaultZone.c_str()));
    } else if (iface == "org.fedoraproject.FirewallD1.zone") {
      if (m == "getZones") {
        std::vector<std::string> names;
        for (auto& [n, z] : runtime) names.push_back(n);
        done(strv(names));
      } else if (m == "getZoneOfInterface" || m == "getZoneOfSource") {
        done(g_variant_new("(s)", zoneOf(runtime, m == "getZoneOfInterface", arg(p, 0)).c_str()));
      } else {
        std::string zn = arg(p, 0);
        if (m == "changeZoneOfInterface" || m == "changeZoneOfSource") {
          bool byIface = m == "changeZoneOfInterface";
          std::string what = arg(p, 1);
          // Taken out of all runtime zones first, so that the interface or source ends up in just
          // one. The permanent zones stay as they are.
          for (auto& [n, z] : runtime) (byIface ? z.Interfaces : z.Sources).erase(what);
          (byIface ? runtime[zn].Interfaces : runtime[zn].Sources).insert(what);
          log.push_back("runtime " + m + " " + zn + " " + what);
          done(g_variant_new("(s)", zn.c_str()));
          return;
        }
        auto it = runtime.find(zn);
        if (it == runtime.end()) return fail(inv, "INVALID_ZONE");
        if (m == "getRichRules") return done(strv(it->second.RichRules));
        if (m == "getServices") return done(strv(setv(it->second.Services)));
        std::string what = arg(p, 1);
        // On false zoneChange has already sent the error. Going on would log a change that did not
        // happen and answer the same call twice.
        if (!zoneChange(it->second, m, what, inv)) return;
        log.push_back("runtime " + m + " " + zn + " " + what);
        done(g_variant_new("(s)", zn.c_str()));
      }
    } else if (iface == "org.fedoraproject.FirewallD1.config") {
      if (m == "getZoneNames") {
        std::vector<std::string> names;
        for (auto& [n, z] : permanent) names.push_back(n);
        done(strv(names));
      } else if (m == "getZoneByName") {
        for (auto& [zp, n] : zonePaths) {
          if (n == arg(p, 0)) return done(g_variant_new("(o)", zp.c_str()));
        }
        fail(inv, "INVALID_ZONE");
      } else if (m == "getZoneOfInterface" || m == "getZoneOfSource") {
        done(g_variant_new("(s)", zoneOf(permanent, m == "getZoneOfInterface", arg(p, 0)).c_str()));
      } else if (m == "getServiceNames") {
        std::vector<std::string> names;
        for (auto& [n, ports] : services) names.push_back(n);
        done(strv(names));
      } else if (m == "getServiceByName") {
        std::string n = arg(p, 0);
        if (!services.count(n)) return fail(inv, "INVALID_SERVICE");
        done(g_variant_new("(o)", servicePath(n).c_str()));
      } else if (m == "addService") {
        std::string n = arg(p, 0);
        if (services.count(n)) return fail(inv, "NAME_CONFLICT");
        GVariant* settings = g_variant_get_child_value(p, 1);
        // Child 3 of the settings tuple is the a(ss) after the three leading strings: the ports.
        // The other settings are ignored.
        GVariant* ports = g_variant_get_child_value(settings, 3);
        GVariantIter it;
        g_variant_iter_init(&it, ports);
        const gchar* port = nullptr;
        const gchar* proto = nullptr;
        auto& list = services[n];
        std::string text;
        // The "&s" format lends pointers into the variant; emplace_back and the log text copy them
        // before ports is released.
        while (g_variant_iter_next(&it, "(&s&s)", &port, &proto)) {
          list.emplace_back(port, proto);
          text += std::string(" ") + port + "/" + proto;
        }
        g_variant_unref(ports);
        g_variant_unref(settings);
        static const GDBusInterfaceVTable vtable = {&FakeFirewall::onCall, &FakeFirewall::onGet, nullptr, {}};
        // Registered from within a handler, so calls to the new object arrive in the same main
        // context as the others. Index 4 is the config.service interface.
        g_dbus_connection_register_object(fw, servicePath(n).c_str(), node->interfaces[4], &vtable, this, nullptr,
                                          nullptr);
        // The ports follow the name, as in "permanent addService demo 8080/tcp 8081/udp".
        log.push_back("permanent addService " + n + text);
        done(g_variant_new("(o)", servicePath(n).c_str()));
      }
    } else if (iface == "org.fedoraproject.FirewallD1.config.zone") {
      // The object path alone says which zone is meant, so these methods carry no zone argument,
      // unlike the runtime ones.
      auto zp = zonePaths.find(path);
      if (zp == zonePaths.end()) return fail(inv, "INVALID_ZONE");
      FakeZone& z = permanent[zp->second];
      if (m == "getRichRules") return done(strv(z.RichRules));
      if (m == "getServices") return done(strv(setv(z.Services)));
      std::string what = arg(p, 0);
      if (!zoneChange(z, m, what, inv)) return;
      log.push_back("permanent " + m + " " + zp->second + " " + what);
      // Null stands for an empty reply, which fits methods declared without an out argument.
      done(nullptr);
    } else if (iface == "org.fedoraproject.FirewallD1.config.service") {
      std::string n = path.substr(path.rfind('/') + 1);
      auto& ports = services[n];
      if (m == "getPorts") {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ss)"));
        for (auto& [port, proto] : ports) g_variant_builder_add(&b, "(ss)", port.c_str(), proto.c_str());
        return done(g_variant_new("(a(ss))", &b));
      }
      std::pair<std::string, std::string> port{arg(p, 0), arg(p, 1)};
      // Port and protocol are compared together, so 53/tcp and 53/udp are separate entries.
      auto at = std::find(ports.begin(), ports.end(), port);
      if (m == "addPort") {
        if (at != ports.end()) return fail(inv, "ALREADY_ENABLED");
        ports.push_back(port);
      } else {
        if (at == ports.end()) return fail(inv, "NOT_ENABLED");
        ports.erase(at);
      }
      log.push_back("permanent " + m + " " + n + " " + port.first + "/" + port.second);
      done(nullptr);
    } else if (iface == "org.freedesktop.NetworkManager") {
      auto it = devicePaths.find(arg(p, 0));
      if (it == devicePaths.end()) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.NetworkManager.UnknownDevice",
                                                   "No device found for the requested iface.");
        return;
      }
      done(g_variant_new("(o)", it->second.c_str()));
    } else if (iface == "org.freedesktop.NetworkManager.Settings.Connection") {
      // Despite its name the map holds interfaces: it leads from the settings path to the device
      // the connection belongs to.
      std::string dev = nmIDs[path];
      if (m == "GetSettings" || m == "GetSecrets") {
        GVariantBuilder con;
        g_variant_builder_init(&con, G_VARIANT_TYPE("a{sv}"));
        GVariantBuilder wifi;
        g_variant_builder_init(&wifi, G_VARIANT_TYPE("a{sv}"));
        // Secrets are kept out of GetSettings and come only from GetSecrets, as with
        // NetworkManager. A client that writes settings back has to merge both replies, or Update
        // records an empty psk.
        if (m == "GetSettings") {
          g_variant_builder_add(&con, "{sv}", "id", g_variant_new_string(opts.NMDevices[dev].c_str()));
          g_variant_builder_add(&con, "{sv}", "interface-name", g_variant_new_string(dev.c_str()));
          // The key is left out when no zone is set, so a client has to cope with its absence.
          if (!nmZones[dev].empty()) {
            g_variant_builder_add(&con, "{sv}", "zone", g_variant_new_string(nmZones[dev].c_str()));
          }
          g_variant_builder_add(&wifi, "{sv}", "key-mgmt", g_variant_new_string("wpa-psk"));
        } else {
          g_variant_builder_add(&wifi, "{sv}", "psk", g_variant_new_string("secret-psk"));
        }
        GVariantBuilder all;
        g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
        // Adding a builder consumes it. The GetSecrets reply has no "connection" group, so there
        // con has to be cleared by hand to free what it holds.
        if (m == "GetSettings") g_variant_builder_add(&all, "{sa{sv}}", "connection", &con);
        else g_variant_builder_clear(&con);
        g_variant_builder_add(&all, "{sa{sv}}", "802-11-wireless-security", &wifi);
        return done(g_variant_new("(a{sa{sv}})", &all));
      }
      // Update: NetworkManager moves the active device to the new zone in
      // firewalld at once.
      GVariant* all = g_variant_get_child_value(p, 0);
      GVariant* con = g_variant_lookup_value(all, "connection", G_VARIANT_TYPE("a{sv}"));
      GVariant* sec = g_variant_lookup_value(all, "802-11-wireless-security", G_VARIANT_TYPE("a{sv}"));
      // A lookup that finds nothing leaves these as they are, so a missing group or key reads as
      // an empty string.
      const gchar* zn = "";
      const gchar* psk = "";
      if (con) g_variant_lookup(con, "zone", "&s", &zn);
      if (sec) g_variant_lookup(sec, "psk", "&s", &psk);
      // Both strings still point into the variants, so they are copied before the variants are
      // released below.
      std::string zone = zn;
      lastPSK = psk;
      if (con) g_variant_unref(con);
      if (sec) g_variant_unref(sec);
      g_variant_unref(all);
      nmZones[dev] = zone;
      for (auto& [n, z] : runtime) z.Interfaces.erase(dev);
      // An empty zone puts the interface into the default one. Only the runtime changes, so a
      // later reload goes back to where the permanent zones have the interface.
      runtime[zone.empty() ? opts.DefaultZone : zone].Interfaces.insert(dev);
      // Records the psk as well, so a test can see whether the client kept the secret when it
      // changed the zone.
      log.push_back("nm Update " + opts.NMDevices[dev] + " zone=" + zone + " psk=" + lastPSK);
      done(nullptr);
    }
  }

  // Shared by the runtime and permanent branches. Returns false after sending the error itself; on
  // true the caller writes the log entry and replies. Rules and services are strict, with errors
  // for a repeated add or a missing entry, while interfaces and sources accept both silently.
  bool zoneChange(FakeZone& z, const std::string& m, const std::string& what, GDBusMethodInvocation* inv) {
    auto& rules = z.RichRules;
    auto at = std::find(rules.begin(), rules.end(), what);
    if (m == "addRichRule") {
      if (at != rules.end()) return fail(inv, "ALREADY_ENABLED"), false;
      rules.push_back(what);
    } else if (m == "removeRichRule") {
      if (at == rules.end()) return fail(inv, "NOT_ENABLED"), false;
      rules.erase(at);
    } else if (m == "removeService") {
      // erase returns how many entries it removed, so 0 means the service was not enabled in this
      // zone.
      if (!z.Services.erase(what)) return fail(inv, "NOT_ENABLED"), false;
    } else if (m == "addInterface") {
      z.Interfaces.insert(what);
    } else if (m == "removeInterface") {
      z.Interfaces.erase(what);
    } else if (m == "addSource") {
      z.Sources.insert(what);
    } else if (m == "removeSource") {
      z.Sources.erase(what);
    }
    return true;
  }

  std::string servicePath(const std::string& n) {
    std::string s;
    for (char c : n) s += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return std::string(kConfig) + "/service/" + s;
  }

  // Works from the path alone and touches no shared map, so it needs no lock. Devices/0 leads to
  // ActiveConnection/0 and that to Settings/0, the path a client follows from an interface to its
  // connection.
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name, GError**,
                         gpointer) {
    std::string p = path;
    std::string n = p.substr(p.rfind('/') + 1);
    if (std::string(name) == "ActiveConnection") {
      return g_variant_new_object_path(("/org/freedesktop/NetworkManager/ActiveConnection/" + n).c_str());
    }
    return g_variant_new_object_path(("/org/freedesktop/NetworkManager/Settings/" + n).c_str());
  }

  FakeFirewallOptions opts;
  FakeServiceLoop service;
  // Owned references, added by connect and closed and released by the destructor.
  std::vector<GDBusConnection*> conns;
  // Borrowed from conns, so it is not released separately.
  GDBusConnection* fw = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Atomic because ok() reads it without taking mu.
  std::atomic<bool> owned{false};
  // Guards the zones, services, nmZones, log and opts.Refuse between the handlers and the test's
  // own calls.
  std::mutex mu;
  std::map<std::string, FakeZone> runtime;
  std::map<std::string, FakeZone> permanent;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> services;
  // Object path to zone name.
  std::map<std::string, std::string> zonePaths;
  // Interface name to device path.
  std::map<std::string, std::string> devicePaths;
  std::map<std::string, std::string> nmIDs;
  // Interface name to the zone its connection names, empty when it names none.
  std::map<std::string, std::string> nmZones;
  std::string lastPSK;
  // Entries begin with "runtime", "permanent" or "nm", which tells where the change was made.
  std::vector<std::string> log;
};

}  // namespace zelvane::platform::testing
