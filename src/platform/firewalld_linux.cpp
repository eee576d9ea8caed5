// firewalld and NetworkManager through GDBus synchronous calls on a private
// connection. GDBus's synchronous calls are thread-safe, and no signal is
// subscribed, so no main loop is needed.
#include <gio/gio.h>

#include <cstring>

#include "base/format.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/firewalld.h"

namespace zelvane::platform {

// failure() wraps this into its error, so callers can test for a refusal with base::Is and still
// find the daemon's own text in the message.
const base::Error ErrAuthorisationRefused = base::NewError("authorisation refused");

namespace {

// Runtime state is reached at kFirewalldPath, with the zone named in the call. Permanent
// configuration lives under kConfigPath, where each zone and service is an object of its own whose
// path must be looked up first.
constexpr const char* kFirewalld = "org.fedoraproject.FirewallD1";
constexpr const char* kFirewalldPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kZoneIface = "org.fedoraproject.FirewallD1.zone";
constexpr const char* kConfigPath = "/org/fedoraproject/FirewallD1/config";
constexpr const char* kConfigIface = "org.fedoraproject.FirewallD1.config";
constexpr const char* kConfigZoneIface = "org.fedoraproject.FirewallD1.config.zone";
constexpr const char* kConfigServiceIface = "org.fedoraproject.FirewallD1.config.service";
constexpr const char* kNM = "org.freedesktop.NetworkManager";
constexpr const char* kNMPath = "/org/freedesktop/NetworkManager";
constexpr const char* kNMSettingsConnection = "org.freedesktop.NetworkManager.Settings.Connection";
// A change may wait for the user's answer at a polkit prompt.
constexpr int kReadTimeoutMS = 10000;
constexpr int kChangeTimeoutMS = 120000;

// Owns one reference to a GVariant and drops it at the end of the scope. The constructor takes
// over the reference it is given and adds none. Null is allowed, since a dictionary lookup that
// finds nothing returns it.
struct Variant {
  GVariant* v = nullptr;
  Variant() = default;
  explicit Variant(GVariant* x) : v(x) {}
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() {
    if (v) g_variant_unref(v);
  }
};

// Tells a refusal from other failures by the D-Bus error name. Errors that did not come from the
// remote side, such as a local timeout, carry no such name and give false. NotAuthorized is
// matched anywhere in the name, the others in full.
bool refused(const GError* e) {
  if (!g_dbus_error_is_remote_error(e)) return false;
  gchar* name = g_dbus_error_get_remote_error(e);
  std::string n = name ? name : "";
  g_free(name);
  return n == "org.freedesktop.DBus.Error.AccessDenied" || n == "org.freedesktop.DBus.Error.AuthFailed" ||
         n == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired" ||
         n.find("NotAuthorized") != std::string::npos ||
         n == "org.freedesktop.NetworkManager.Settings.Connection.PermissionDenied" ||
         n == "org.freedesktop.NetworkManager.PermissionDenied";
}

std::string strings(GVariant* as, std::vector<std::string>& out) {
  GVariantIter it;
  g_variant_iter_init(&it, as);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return {};
}

// The public methods turn into synchronous calls that all pass through call(), which makes the
// connection on first use. Modifications go there by way of change(), and most reads by way of a
// helper that fixes the reply type. Runtime requests pass a zone's name, while permanent ones
// first ask zonePath() for its object. mu_ guards only the fetching, making and closing of the
// connection and is not held during a call.
class GDBusFirewallBus final : public FirewallBus {
public:
  explicit GDBusFirewallBus(std::string address) : address_(std::move(address)) {}
  ~GDBusFirewallBus() override {
    base::MutexLock held(mu_);
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }

  // Asks the bus daemon itself whether the name has an owner, which starts no service. A bus that
  // cannot be reached also counts as not running, because the result is a plain bool.
  bool FirewalldRunning() override {
    auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                  g_variant_new("(s)", kFirewalld), "(b)", false);
    if (!r.ok()) return false;
    gboolean has = FALSE;
    g_variant_get(r->get(), "(b)", &has);
    return has;
  }

  base::Result<std::string> DefaultZone() override {
    return string(kFirewalldPath, kFirewalld, "getDefaultZone", nullptr);
  }
  base::Result<std::string> ZoneOfInterface(const std::string& iface) override {
    return string(kFirewalldPath, kZoneIface, "getZoneOfInterface", g_variant_new("(s)", iface.c_str()));
  }
  base::Result<std::string> ZoneOfSource(const std::string& source) override {
    return string(kFirewalldPath, kZoneIface, "getZoneOfSource", g_variant_new("(s)", source.c_str()));
  }
  base::Result<std::vector<std::string>> Zones() override {
    return list(kFirewalldPath, kZoneIface, "getZones", nullptr);
  }
  base::Result<std::vector<std::string>> PermanentZones() override {
    return list(kConfigPath, kConfigIface, "getZoneNames", nullptr);
  }

  // In the permanent branch the call names no zone, because the object at path is the zone. A zone
  // that exists only at runtime therefore fails in zonePath, before its rules are asked for.
  base::Result<std::vector<std::string>> RichRules(const std::string& zone, bool permanent) override {
    if (!permanent) return list(kFirewalldPath, kZoneIface, "getRichRules", g_variant_new("(s)", zone.c_str()));
    ZV_ASSIGN_OR_RETURN(auto path, zonePath(zone));
    return list(path.c_str(), kConfigZoneIface, "getRichRules", nullptr);
  }
  base::Result<std::vector<std::string>> Services(const std::string& zone, bool permanent) override {
    if (!permanent) return list(kFirewalldPath, kZoneIface, "getServices", g_variant_new("(s)", zone.c_str()));
    ZV_ASSIGN_OR_RETURN(auto path, zonePath(zone));
    return list(path.c_str(), kConfigZoneIface, "getServices", nullptr);
  }
  base::Status AddRichRule(const std::string& zone, const std::string& rule, bool permanent) override {
    if (!permanent) {
      // The last argument is the rule's lifetime in seconds, and 0 means that it does not expire
      // by itself.
      return change(kFirewalldPath, kZoneIface, "addRichRule", g_variant_new("(ssi)", zone.c_str(), rule.c_str(), 0));
    }
    ZV_ASSIGN_OR_RETURN(auto path, zonePath(zone));
    return change(path.c_str(), kConfigZoneIface, "addRichRule", g_variant_new("(s)", rule.c_str()));
  }
  base::Status RemoveRichRule(const std::string& zone, const std::string& rule, bool permanent) override {
    if (!permanent) {
      return change(kFirewalldPath, kZoneIface, "removeRichRule", g_variant_new("(ss)", zone.c_str(), rule.c_str()));
    }
    ZV_ASSIGN_OR_RETURN(auto path, zonePath(zone));
    return change(path.c_str(), kConfigZoneIface, "removeRichRule", g_variant_new("(s)", rule.c_str()));
  }
  base::Status RemoveService(const std::string& zone, const std::string& service, bool permanent) override {
    if (!permanent) {
      return change(kFirewalldPath, kZoneIface, "removeService",
                    g_variant_new("(ss)", zone.c_str(), service.c_str()));
    }
    ZV_ASSIGN_OR_RETURN(auto path, zonePath(zone));
    return change(path.c_str(), kConfigZoneIface, "removeService", g_variant_new("(s)", service.c_str()));
  }

  base::Result<std::optional<std::vector<ServicePort>>> ServicePorts(const std::string& service) override {
    // The names are listed first so that a missing service becomes nullopt; asking
    // getServiceByName straight away would give an error like that of any other failed call.
    ZV_ASSIGN_OR_RETURN(auto names, list(kConfigPath, kConfigIface, "getServiceNames", nullptr));
    bool found = false;
    for (const auto& n : names) found = found || n == service;
    if (!found) return std::optional<std::vector<ServicePort>>();
    ZV_ASSIGN_OR_RETURN(auto path, objectPath(kConfigPath, kConfigIface, "getServiceByName", service));
    ZV_ASSIGN_OR_RETURN(auto r, call(kFirewalld, path.c_str(), kConfigServiceIface, "getPorts", nullptr, "(a(ss))",
                                     false));
    std::vector<ServicePort> ports;
    GVariantIter* it = nullptr;
    // The array comes back as a heap-allocated iterator that must be freed, while the port and
    // protocol strings belong to r and are copied into ports.
    g_variant_get(r.get(), "(a(ss))", &it);
    const gchar* port = nullptr;
    const gchar* proto = nullptr;
    while (g_variant_iter_next(it, "(&s&s)", &port, &proto)) ports.emplace_back(port, proto);
    g_variant_iter_free(it);
    return std::optional<std::vector<ServicePort>>(std::move(ports));
  }
  base::Status AddServiceDefinition(const std::string& service, const std::string& shortName,
                                    const std::string& description, const std::vector<ServicePort>& ports) override {
    GVariantBuilder pb;
    // The builder is ended and consumed when its address is passed for a(ss) below. The null
    // pointers there stand for empty arrays of the types that the format gives.
    g_variant_builder_init(&pb, G_VARIANT_TYPE("a(ss)"));
    for (const auto& [port, proto] : ports) g_variant_builder_add(&pb, "(ss)", port.c_str(), proto.c_str());
    // (version, short, description, ports, module names, destinations,
    // protocols, source ports): firewalld's service settings tuple.
    GVariant* settings = g_variant_new("(sssa(ss)asa{ss}asa(ss))", "", shortName.c_str(), description.c_str(), &pb,
                                       nullptr, nullptr, nullptr, nullptr);
    return change(kConfigPath, kConfigIface, "addService", g_variant_new("(s@(sssa(ss)asa{ss}asa(ss)))",
                                                                           service.c_str(), settings));
  }
  base::Status AddServicePort(const std::string& service, const ServicePort& port) override {
    ZV_ASSIGN_OR_RETURN(auto path, objectPath(kConfigPath, kConfigIface, "getServiceByName", service));
    return change(path.c_str(), kConfigServiceIface, "addPort",
                  g_variant_new("(ss)", port.first.c_str(), port.second.c_str()));
  }
  base::Status RemoveServicePort(const std::string& service, const ServicePort& port) override {
    ZV_ASSIGN_OR_RETURN(auto path, objectPath(kConfigPath, kConfigIface, "getServiceByName", service));
    return change(path.c_str(), kConfigServiceIface, "removePort",
                  g_variant_new("(ss)", port.first.c_str(), port.second.c_str()));
  }

  base::Status MoveInterfaceToZone(const std::string& iface, const std::string& zone) override {
    // firewalld takes the zone before the interface, the reverse of this method's own parameters.
    // The runtime changes first, and an error in a later step does not undo it.
    ZV_TRY(change(kFirewalldPath, kZoneIface, "changeZoneOfInterface",
                  g_variant_new("(ss)", zone.c_str(), iface.c_str())));
    ZV_ASSIGN_OR_RETURN(auto old, string(kConfigPath, kConfigIface, "getZoneOfInterface",
                                         g_variant_new("(s)", iface.c_str())));
    ZV_ASSIGN_OR_RETURN(auto target, zonePath(zone));
    ZV_TRY(change(target.c_str(), kConfigZoneIface, "addInterface", g_variant_new("(s)", iface.c_str())));
    if (!old.empty() && old != zone) {
      ZV_ASSIGN_OR_RETURN(auto from, zonePath(old));
      ZV_TRY(change(from.c_str(), kConfigZoneIface, "removeInterface", g_variant_new("(s)", iface.c_str())));
    }
    return base::Ok();
  }
  base::Status MoveSourceToZone(const std::string& source, const std::string& zone) override {
    ZV_TRY(change(kFirewalldPath, kZoneIface, "changeZoneOfSource",
                  g_variant_new("(ss)", zone.c_str(), source.c_str())));
    ZV_ASSIGN_OR_RETURN(auto old, string(kConfigPath, kConfigIface, "getZoneOfSource",
                                         g_variant_new("(s)", source.c_str())));
    // With the source already in the permanent target zone there is nothing to store, and going on
    // would take it out of the very zone asked for. An empty old means that no permanent zone held
    // it, so only the addition remains.
    if (old == zone) return base::Ok();
    // A source may sit in one permanent zone only: it leaves the old zone
    // before it joins the new one.
    if (!old.empty()) {
      ZV_ASSIGN_OR_RETURN(auto from, zonePath(old));
      ZV_TRY(change(from.c_str(), kConfigZoneIface, "removeSource", g_variant_new("(s)", source.c_str())));
    }
    ZV_ASSIGN_OR_RETURN(auto target, zonePath(zone));
    return change(target.c_str(), kConfigZoneIface, "addSource", g_variant_new("(s)", source.c_str()));
  }

  // Goes from the interface to its device, from there to the active connection, then to the stored
  // connection behind it and its settings. A failure in the first two steps counts as nothing
  // managed and gives nullopt; once an active connection is known, a failed call is returned as an
  // error.
  base::Result<std::optional<ManagedConnection>> ManagedConnectionOf(const std::string& iface) override {
    using Out = std::optional<ManagedConnection>;
    auto dev = call(kNM, kNMPath, kNM, "GetDeviceByIpIface", g_variant_new("(s)", iface.c_str()), "(o)", false);
    if (!dev.ok()) return Out();  // NetworkManager absent, or no such device
    const gchar* devPath = nullptr;
    g_variant_get(dev->get(), "(&o)", &devPath);
    std::string device = devPath;
    auto active = property(device, "org.freedesktop.NetworkManager.Device", "ActiveConnection");
    if (!active.ok()) return Out();
    std::string activePath = g_variant_get_string(active->get(), nullptr);
    if (activePath == "/") return Out();  // unmanaged or disconnected
    ZV_ASSIGN_OR_RETURN(auto settings, property(activePath, "org.freedesktop.NetworkManager.Connection.Active",
                                                "Connection"));
    ManagedConnection mc;
    mc.SettingsPath = g_variant_get_string(settings.get(), nullptr);
    ZV_ASSIGN_OR_RETURN(auto all, call(kNM, mc.SettingsPath.c_str(), kNMSettingsConnection, "GetSettings", nullptr,
                                       "(a{sa{sv}})", false));
    Variant dict(g_variant_get_child_value(all.get(), 0));
    Variant con(g_variant_lookup_value(dict.v, "connection", G_VARIANT_TYPE("a{sv}")));
    if (con.v) {
      const gchar* s = nullptr;
      // g_variant_lookup returns false when the key is absent or has another type, and the field
      // then stays empty; a connection that names no zone thus comes back with an empty Zone.
      if (g_variant_lookup(con.v, "id", "&s", &s)) mc.ID = s;
      if (g_variant_lookup(con.v, "zone", "&s", &s)) mc.Zone = s;
    }
    return Out(std::move(mc));
  }

  // Reads the settings, rebuilds them one by one into out and sends the result in a single Update.
  // If the connection setting holds an id, a uuid and the zone public, a call with home sends the
  // same id and uuid with the zone home.
  base::Status SetConnectionZone(const ManagedConnection& connection, const std::string& zone) override {
    const char* path = connection.SettingsPath.c_str();
    ZV_ASSIGN_OR_RETURN(auto all, call(kNM, path, kNMSettingsConnection, "GetSettings", nullptr, "(a{sa{sv}})",
                                       false));
    // Update replaces the whole connection, so the settings are sent back
    // with their secrets (fetched per setting; a setting without secrets
    // answers with nothing) and only the zone changed.
    Variant dict(g_variant_get_child_value(all.get(), 0));
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a{sa{sv}}"));
    GVariantIter it;
    g_variant_iter_init(&it, dict.v);
    const gchar* setting = nullptr;
    GVariant* values = nullptr;
    bool sawConnection = false;
    // g_variant_iter_next, unlike g_variant_iter_loop, releases nothing between rounds, so holder
    // and vh drop the values they are given. setting and key are only lent by the dictionary and
    // must not be freed.
    while (g_variant_iter_next(&it, "{&s@a{sv}}", &setting, &values)) {
      Variant holder(values);
      GVariantBuilder sb;
      g_variant_builder_init(&sb, G_VARIANT_TYPE("a{sv}"));
      bool isConnection = std::strcmp(setting, "connection") == 0;
      sawConnection = sawConnection || isConnection;
      GVariantIter vi;
      g_variant_iter_init(&vi, values);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&vi, "{&sv}", &key, &value)) {
        Variant vh(value);
        // The old zone is left out here and the new one added after the loop, so the key appears
        // once whether or not the connection had a zone before.
        if (isConnection && std::strcmp(key, "zone") == 0) continue;
        g_variant_builder_add(&sb, "{sv}", key, value);
      }
      if (isConnection) g_variant_builder_add(&sb, "{sv}", "zone", g_variant_new_string(zone.c_str()));
      if (!isConnection) {
        auto secrets = call(kNM, path, kNMSettingsConnection, "GetSecrets", g_variant_new("(s)", setting),
                            "(a{sa{sv}})", false);
        if (secrets.ok()) {
          Variant sd(g_variant_get_child_value(secrets->get(), 0));
          Variant mine(g_variant_lookup_value(sd.v, setting, G_VARIANT_TYPE("a{sv}")));
          if (mine.v) {
            GVariantIter si;
            g_variant_iter_init(&si, mine.v);
            while (g_variant_iter_next(&si, "{&sv}", &key, &value)) {
              Variant svh(value);
              g_variant_builder_add(&sb, "{sv}", key, value);
            }
          }
        }
      }
      g_variant_builder_add(&out, "{s@a{sv}}", setting, g_variant_builder_end(&sb));
    }
    if (!sawConnection) return base::NewError("NetworkManager connection has no connection setting");
    return change(path, kNMSettingsConnection, "Update", g_variant_new("(@a{sa{sv}})",
                                                                            g_variant_builder_end(&out)));
  }

private:
  // The shared_ptr lets a Reply be copied and returned in a Result, and drops the value with the
  // last copy. Strings borrowed from the value are good only while a copy lives.
  struct Reply {
    std::shared_ptr<GVariant> v;
    GVariant* get() const { return v.get(); }
  };

  // Returns a borrowed pointer; the connection stays owned by this object until its destructor.
  // The lock makes threads that arrive together share one connection instead of making two, and a
  // failed attempt leaves conn_ null, so the next call tries again.
  base::Result<GDBusConnection*> connection() {
    base::MutexLock held(mu_);
    if (conn_) return conn_;
    GError* err = nullptr;
    std::string address = address_;
    if (address.empty()) {
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
      if (!a) return failure("connect to the system bus", err);
      address = a;
      g_free(a);
    }
    // A bus reached by its address needs both flags: the first makes this side authenticate as the
    // client, the second sends the Hello message that a message bus expects before other calls.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    conn_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
    if (!conn_) return failure("connect to the system bus", err);
    // With exit-on-close set, GLib would end the whole process when the bus goes away; here a lost
    // connection must only make calls fail.
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    return conn_;
  }

  // Takes ownership of err, which may be null, and frees it. The refusal test has to come before
  // the stripping, which removes the error name that refused() reads. A refused addService gives
  // "addService: authorisation refused" followed by the daemon's text in brackets.
  static base::Error failure(const std::string& what, GError* err) {
    std::string text = "unknown error";
    bool deny = err && refused(err);
    if (err) {
      g_dbus_error_strip_remote_error(err);
      text = err->message;
      g_error_free(err);
    }
    if (deny) return base::Errorf("%s: %w (%s)", what, ErrAuthorisationRefused, text);
    return base::Errorf("%s: %s", what, text);
  }

  // params is null for a method without arguments; otherwise it arrives with a floating reference,
  // which g_dbus_connection_call_sync takes over. A reply of a type other than replyType comes
  // back as an error, so callers can unpack it without a check of their own. A null replyType
  // accepts any reply.
  base::Result<Reply> call(const char* name, const char* path, const char* iface, const char* method,
                           GVariant* params, const char* replyType, bool changes) {
    auto c = connection();
    if (!c.ok()) {
      // Nothing will consume params on this path, so the floating reference is sunk and dropped to
      // free it.
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return c.error();
    }
    GError* err = nullptr;
    // No daemon is started by our asking; a change may ask the user.
    auto flags = static_cast<GDBusCallFlags>(G_DBUS_CALL_FLAGS_NO_AUTO_START |
                                             (changes ? G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION : 0));
    GVariant* r = g_dbus_connection_call_sync(*c, name, path, iface, method, params,
                                              replyType ? G_VARIANT_TYPE(replyType) : nullptr, flags,
                                              changes ? kChangeTimeoutMS : kReadTimeoutMS, nullptr, &err);
    if (!r) return failure(std::string(method), err);
    return Reply{std::shared_ptr<GVariant>(r, g_variant_unref)};
  }

  // Picks the receiver by the object path: /org/freedesktop/NetworkManager/Settings/3 goes to
  // NetworkManager, and a path with another beginning, such as kConfigPath, to firewalld. The
  // final true allows a polkit prompt and selects the longer timeout. The reply's content is
  // dropped, since only success counts.
  base::Status change(const char* path, const char* iface, const char* method, GVariant* params) {
    const char* name = std::strncmp(path, kNMPath, std::strlen(kNMPath)) == 0 ? kNM : kFirewalld;
    ZV_TRY(call(name, path, iface, method, params, nullptr, true));
    return base::Ok();
  }

  base::Result<std::string> string(const char* path, const char* iface, const char* method, GVariant* params) {
    ZV_ASSIGN_OR_RETURN(auto r, call(kFirewalld, path, iface, method, params, "(s)", false));
    const gchar* s = nullptr;
    g_variant_get(r.get(), "(&s)", &s);
    return std::string(s);
  }

  base::Result<std::vector<std::string>> list(const char* path, const char* iface, const char* method,
                                              GVariant* params) {
    ZV_ASSIGN_OR_RETURN(auto r, call(kFirewalld, path, iface, method, params, "(as)", false));
    std::vector<std::string> out;
    Variant as(g_variant_get_child_value(r.get(), 0));
    strings(as.v, out);
    return out;
  }

  base::Result<std::string> objectPath(const char* path, const char* iface, const char* method,
                                       const std::string& arg) {
    ZV_ASSIGN_OR_RETURN(auto r, call(kFirewalld, path, iface, method, g_variant_new("(s)", arg.c_str()), "(o)",
                                     false));
    const gchar* s = nullptr;
    g_variant_get(r.get(), "(&o)", &s);
    return std::string(s);
  }

  base::Result<std::string> zonePath(const std::string& zone) {
    return objectPath(kConfigPath, kConfigIface, "getZoneByName", zone);
  }

  // Properties.Get wraps the value in a variant inside a tuple; unpacking with v removes both
  // layers and yields a new reference, which the Reply then owns. The (v) check says nothing about
  // the inner type, so the caller must know what kind of property it reads.
  base::Result<Reply> property(const std::string& path, const char* iface, const char* name) {
    ZV_ASSIGN_OR_RETURN(auto r, call(kNM, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", iface, name), "(v)", false));
    GVariant* inner = nullptr;
    g_variant_get(r.get(), "(v)", &inner);
    return Reply{std::shared_ptr<GVariant>(inner, g_variant_unref)};
  }

  const std::string address_;
  base::Mutex mu_;
  // Made on first use; GDBus's synchronous calls on it are thread-safe.
  GDBusConnection* conn_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace

// Does not touch the bus yet: an address that leads nowhere shows up only in the first method
// called.
std::unique_ptr<FirewallBus> NewFirewallBus(const std::string& address) {
  return std::make_unique<GDBusFirewallBus>(address);
}

}  // namespace zelvane::platform
