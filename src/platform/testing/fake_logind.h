// A private D-Bus daemon with a small stand-in for logind on it, for the
// tests of the session watcher: one session ("2") whose LockedHint the test
// flips, its Lock signal, the manager's PrepareForSleep and an Inhibit that
// hands out the write end of a pipe, so the test can see when every holder
// has let go of it.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/glib_loop.h"

namespace zelvane::platform::testing {

// The session id is the digit 2, written as its hex code: a D-Bus object path escapes a leading
// digit as an underscore and two hex digits, and '2' is 0x32.
inline constexpr const char* kFakeSessionPath = "/org/freedesktop/login1/session/_32";
// GetUser answers with this path whatever uid it is asked for, and the User property pairs it with
// the session's uid.
inline constexpr const char* kFakeUserPath = "/org/freedesktop/login1/user/_1000";

// dbus-daemon with the session bus's configuration on a socket of its own.
class PrivateBus {
public:
  // Each early return leaves address empty, which is how ok() tells the test that no bus came up.
  PrivateBus() {
    // mkdtemp writes the chosen name over the X's in place, so this must be a writable array and
    // not a literal.
    char dir[] = "/tmp/zelvane-bus-XXXXXX";
    if (!::mkdtemp(dir)) return;
    folder = dir;
    // The address given here replaces the one in the session configuration. With --fork the
    // command ends once the daemon is in the background, so the reads below do not wait for the
    // daemon's whole life.
    std::string cmd = "dbus-daemon --session --fork --print-address=1 --print-pid=1 --address=unix:path=" +
                      folder + "/bus 2>/dev/null";
    FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) return;
    char line[512];
    // The address is printed first and the pid second, so the two reads must keep this order.
    if (std::fgets(line, sizeof line, out)) address = trim(line);
    if (std::fgets(line, sizeof line, out)) pid = std::atoi(line);
    ::pclose(out);
    // An address without a pid would be a daemon the destructor cannot stop, so it counts as a
    // failed start.
    if (pid <= 0) address.clear();
  }
  // The daemon forked itself away and is no child of this process, so there is nothing to wait
  // for. The socket has to go before the folder, because rmdir takes empty folders only.
  ~PrivateBus() {
    if (pid > 0) ::kill(pid, SIGTERM);
    if (!folder.empty()) {
      std::remove((folder + "/bus").c_str());
      ::rmdir(folder.c_str());
    }
  }
  bool ok() const { return !address.empty(); }

  std::string address;

private:
  // fgets keeps the line end, which would otherwise become part of the address handed to clients.
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // Stays empty until mkdtemp has succeeded, so the destructor does not remove a folder that was
  // not made here.
  std::string folder;
  int pid = 0;
};

// A GLib main loop on a thread of its own for a fake service: serve runs
// on that thread (registering the fake's objects) before the loop does,
// and start returns once it has.
class FakeServiceLoop {
public:
  // The loop is made on this context, so context must be declared, and thereby built, before loop.
  FakeServiceLoop() : context(g_main_context_new()), loop(g_main_loop_new(context, FALSE)) {}
  // The object owns two raw references and its thread holds this pointer, so a copy would release
  // both twice.
  FakeServiceLoop(const FakeServiceLoop&) = delete;
  FakeServiceLoop& operator=(const FakeServiceLoop&) = delete;
  // The thread has to be joined before the references go, since g_main_loop_run uses both until it
  // returns.
  ~FakeServiceLoop() {
    stop();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  template <typename Serve>
  void start(Serve serve) {
    // The thread refers to this local. That holds because start does not return before the flag is
    // set, and the thread does not touch it afterwards.
    std::atomic<bool> ready{false};
    thread = std::thread([this, serve, &ready] {
      // GDBus delivers calls on an object to the context that was the thread's default when the
      // object was registered. The push must therefore come before serve().
      g_main_context_push_thread_default(context);
      serve();
      // Set before the loop runs, so a stop() may come in between. A plain g_main_loop_quit at
      // that moment would be lost, as g_main_loop_run marks the loop running anew; stop() goes
      // through QuitLoopWhenRunning instead.
      ready = true;
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void stop() {
    // Makes a second call do nothing: ~FakeLogind stops the service itself and the destructor of
    // this class then stops it again.
    if (!thread.joinable()) return;
    QuitLoopWhenRunning(context, loop);
    thread.join();
  }

  GMainContext* const context;
  GMainLoop* const loop;

private:
  std::thread thread;
};

struct FakeLogindOptions {
  bool getSessionFails = false;  // as under systemd --user: the user's Display answers
  // When false the property is left out of the interface's XML, so GDBus refuses a read of it
  // without asking onGet.
  bool hasLockedHint = true;
};

class FakeLogind {
public:
  // When start returns, serve has run to its end, so conn, node and owned are settled before the
  // test can call another method.
  FakeLogind(const std::string& address, FakeLogindOptions o = {}) : opts(o) {
    service.start([this, address] { serve(address); });
  }
  // The loop stops first, so no onCall or onGet can run while the connection, the node and the
  // pipe are released.
  ~FakeLogind() {
    service.stop();
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    if (node) g_dbus_node_info_unref(node);
    if (inhibitorRead >= 0) ::close(inhibitorRead);
  }
  // True when the bus made this connection the owner of logind's name; a failed connection or a
  // name already taken leaves it false.
  bool ok() const { return owned; }

  void setLockedHint(bool locked) {
    // Stored before the signal goes out, so a client that reads the property on hearing the signal
    // gets the new value.
    lockedHint = locked;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    // The empty destination makes it a broadcast. The null for the "as" part stands for an empty
    // list of invalidated properties, and g_variant_new uses up the builder.
    g_dbus_connection_emit_signal(conn, nullptr, kFakeSessionPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr),
                                  nullptr);
    // Emitting merely queues the message; the flush makes sure it has been written out before the
    // test goes on.
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  }
  void emitLock() { emit(kFakeSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr); }

  // Sessions begun later, as a user signs in: registered on the fake's own
  // thread (so their calls are served), then announced with SessionNew.
  static std::string sessionPath(const std::string& id) { return "/org/freedesktop/login1/session/_3" + id; }
  // The work crosses two threads: the uid is recorded here, the object is registered on the
  // service's thread, and this thread waits for that before it sends SessionNew. A client reacting
  // to the signal thus finds the object and its uid in place.
  void addSession(const std::string& id, std::uint32_t uid) {
    {
      std::lock_guard<std::mutex> held(sessionsMu);
      sessionUIDs[sessionPath(id)] = uid;
    }
    // Lives on this stack while the service's thread uses it, so the wait below is what keeps the
    // pointer valid.
    struct job {
      FakeLogind* me;
      std::string path;
      std::atomic<bool> done{false};
    } j{this, sessionPath(id)};
    g_main_context_invoke(
        service.context,
        [](gpointer p) -> gboolean {
          auto* jj = static_cast<job*>(p);
          static const GDBusInterfaceVTable vtable = {&FakeLogind::onCall, &FakeLogind::onGet, nullptr, {}};
          // Index 1 is the Session interface, by its position in the XML of serve().
          g_dbus_connection_register_object(jj->me->conn, jj->path.c_str(), jj->me->node->interfaces[1], &vtable,
                                            jj->me, nullptr, nullptr);
          // Must stay the last use of jj: once it is set, addSession may return and the job is
          // gone.
          jj->done = true;
          return G_SOURCE_REMOVE;
        },
        &j);
    while (!j.done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "SessionNew",
         g_variant_new("(so)", id.c_str(), sessionPath(id).c_str()));
  }
  void removeSession(const std::string& id) {
    emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "SessionRemoved",
         g_variant_new("(so)", id.c_str(), sessionPath(id).c_str()));
  }
  void emitLockOn(const std::string& id) {
    emit(sessionPath(id).c_str(), "org.freedesktop.login1.Session", "Lock", nullptr);
  }
  // The value travels in the signal alone. lockedHint, from which reads of the property are
  // answered, stays as it was.
  void setLockedHintOn(const std::string& id, bool locked) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    emit(sessionPath(id).c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  }
  void emitPrepareForSleep(bool starting) {
    emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
         g_variant_new("(b)", starting));
  }

  int inhibitCalls() const { return inhibits.load(); }
  // True once no process holds the last inhibitor's write end.
  bool inhibitorReleased(std::chrono::milliseconds wait) const {
    // Before the first Inhibit there is no pipe, and that counts as not released. A later Inhibit
    // replaces the descriptor, so the answer concerns the latest one.
    int fd = inhibitorRead.load();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The read end reports POLLHUP once every copy of the write end is closed, including copies
    // handed on to other processes. A timeout makes poll return 0 and the answer false.
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & POLLHUP);
  }

private:
  void emit(const char* path, const char* iface, const char* name, GVariant* params) {
    g_dbus_connection_emit_signal(conn, nullptr, path, iface, name, params, nullptr);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  }

  // Runs on the service's thread before its loop. The objects are registered before the name is
  // requested, so a client that sees the name appear can call them at once.
  void serve(const std::string& address) {
    // The second flag makes GIO greet the bus with Hello, without which the daemon would not route
    // messages for this connection.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    conn = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    if (!conn) return;
    // The order of the interfaces matters: the registrations here and in addSession pick them by
    // index, 0 for Manager, 1 for Session and 2 for User.
    std::string xml =
        "<node>"
        "<interface name='org.freedesktop.login1.Manager'>"
        "<method name='GetSession'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
        "<method name='GetUser'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
        "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
        "<method name='ListSessions'><arg type='a(susso)' direction='out'/></method>"
        "<signal name='PrepareForSleep'><arg type='b'/></signal>"
        "<signal name='SessionNew'><arg type='s'/><arg type='o'/></signal>"
        "<signal name='SessionRemoved'><arg type='s'/><arg type='o'/></signal>"
        "</interface>"
        "<interface name='org.freedesktop.login1.Session'>"
        "<property name='Id' type='s' access='read'/>"
        "<property name='User' type='(uo)' access='read'/>" +
        std::string(opts.hasLockedHint ? "<property name='LockedHint' type='b' access='read'/>" : "") +
        "<signal name='Lock'/>"
        "</interface>"
        "<interface name='org.freedesktop.login1.User'>"
        "<property name='Display' type='(so)' access='read'/>"
        "</interface>"
        "</node>";
    node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::onCall, &FakeLogind::onGet, nullptr, {}};
    g_dbus_connection_register_object(conn, "/org/freedesktop/login1", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_connection_register_object(conn, kFakeSessionPath, node->interfaces[1], &vtable, this, nullptr, nullptr);
    g_dbus_connection_register_object(conn, kFakeUserPath, node->interfaces[2], &vtable, this, nullptr, nullptr);
    // Flag 4 asks the bus not to queue the request when the name is taken, and answer 1 means this
    // connection is now its primary owner.
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      guint32 answer = 0;
      g_variant_get(r, "(u)", &answer);
      owned = answer == 1;
      g_variant_unref(r);
    }
  }

  // Serves the methods of all registered objects by name alone, on the service's thread. GDBus has
  // already checked the arguments against the XML. Each reply function takes over the invocation,
  // so a branch must answer exactly once.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                     GDBusMethodInvocation* inv, gpointer self) {
    auto* me = static_cast<FakeLogind*>(self);
    std::string m = method;
    if (m == "GetSession") {
      if (me->opts.getSessionFails) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.login1.NoSessionForPID",
                                                   "Caller does not belong to any known session");
      } else {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", kFakeSessionPath));
      }
    } else if (m == "ListSessions") {
      // The sessions begun later; the fixed session "2" is the desktop
      // tests' own and is not listed.
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(susso)"));
      std::lock_guard<std::mutex> held(me->sessionsMu);
      for (const auto& [path, uid] : me->sessionUIDs) {
        // Takes the id back out of the path: for id "5" the path ends in "_35" and the text after
        // "_3" is "5".
        g_variant_builder_add(&b, "(susso)", path.substr(path.rfind("_3") + 2).c_str(), uid, "owner", "seat0",
                              path.c_str());
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a(susso))", &b));
    } else if (m == "GetUser") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", kFakeUserPath));
    } else if (m == "Inhibit") {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "pipe");
        return;
      }
      // The new read end goes in and the old one comes out in one step, so inhibitorReleased,
      // called from the test's thread, does not see a gap between them.
      int old = me->inhibitorRead.exchange(p[0]);
      if (old >= 0) ::close(old);
      // Counted before the reply, so a caller that has its answer sees it.
      ++me->inhibits;
      GUnixFDList* fds = g_unix_fd_list_new_from_array(&p[1], 1);  // takes p[1]
      // The "h" value is an index into the descriptor list, not a descriptor, so 0 names its
      // single entry.
      g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), fds);
      // With this reference dropped, the list and the write end in it go away once the reply has
      // been sent. After that the caller's copy alone keeps the pipe from hanging up.
      g_object_unref(fds);
    }
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name, GError**,
                         gpointer self) {
    auto* me = static_cast<FakeLogind*>(self);
    std::string n = name;
    if (n == "User") {
      std::uint32_t uid = 1000;
      std::lock_guard<std::mutex> held(me->sessionsMu);
      // The map holds the sessions added later, so the fixed session is not found there and keeps
      // uid 1000.
      if (auto it = me->sessionUIDs.find(path); it != me->sessionUIDs.end()) uid = it->second;
      return g_variant_new("(uo)", uid, kFakeUserPath);
    }
    if (n == "Id") return g_variant_new_string("2");
    if (n == "LockedHint") return g_variant_new_boolean(me->lockedHint.load());
    if (n == "Display") return g_variant_new("(so)", "2", kFakeSessionPath);
    return nullptr;
  }

  const FakeLogindOptions opts;
  FakeServiceLoop service;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* node = nullptr;
  // A plain bool is enough: it is written in serve(), before start lets the test's thread
  // continue.
  bool owned = false;
  std::atomic<bool> lockedHint{false};
  // The read end for the latest inhibitor, or -1 before the first; owned here and closed by the
  // next Inhibit or the destructor.
  std::atomic<int> inhibitorRead{-1};
  std::atomic<int> inhibits{0};
  std::mutex sessionsMu;
  // Object path to uid, guarded by sessionsMu because the test's thread adds entries while the
  // service's thread reads them.
  std::map<std::string, std::uint32_t> sessionUIDs;
};

}  // namespace zelvane::platform::testing
