// logind over GDBus. The watcher owns a private connection and a GLib main
// context of its own, run on its own thread, so no signal is delivered on a
// thread the rest of the program uses. Calls made from other threads
// (holding and letting go of the inhibitor) use GDBus's thread-safe
// synchronous calls on the same connection.
#include "platform/session_watch_logind.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <string_view>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "platform/glib_loop.h"
#include "base/thread_annotations.h"

namespace zelvane::platform {
namespace {

constexpr const char* kBusName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kUser = "org.freedesktop.login1.User";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// These strings go out unchanged as SessionEvent::Source, and the tests compare them literally.
constexpr const char* kHintSource = "logind LockedHint";
constexpr const char* kLockSignalSource = "logind Lock";
constexpr const char* kRemovedSource = "logind SessionRemoved";
// ErrorCategory takes its values from the fixed list in SessionEvent, so logind's failures are
// mapped onto those names.
constexpr const char* kFailure = "WINDOWS_API_FAILURE";
constexpr const char* kNoProperty = "UNSUPPORTED_INFORMATION_LEVEL";

// Frees the GError a GLib call may leave behind. GLib wants the pointer passed in to be null, so
// one holder may serve several calls only as long as the earlier ones succeeded.
struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
};

// Takes over one reference and drops it at the end of the scope; null, as after a failed call, is
// allowed. It cannot be copied because two holders would drop the same reference twice.
struct VariantHolder {
  GVariant* v = nullptr;
  explicit VariantHolder(GVariant* x = nullptr) : v(x) {}
  VariantHolder(const VariantHolder&) = delete;
  VariantHolder& operator=(const VariantHolder&) = delete;
  ~VariantHolder() {
    if (v) g_variant_unref(v);
  }
};

// Turns a session id into a number, or 0 when it is not wholly a decimal that fits 32 bits: "2"
// gives 2, while "c3", "12a", "" and "4294967296" give 0.
std::uint32_t numericID(std::string_view id) {
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || p != id.data() + id.size() || id.empty()) return 0;
  return n;
}

class LogindWatch final : public SessionWatch {
public:
  // The thread starts in the body, after every member is initialized and the GLib objects exist,
  // because run() uses them at once.
  LogindWatch(const LogindWatchOptions& o, std::function<void(const SessionEvent&)> onEvent,
              std::function<void()> onSleep)
      : opts(o), eventCb(std::move(onEvent)), sleepCb(std::move(onSleep)) {
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    cancellable = g_cancellable_new();
    thread = std::thread([this] { run(); });
  }

  // Must not run on the watcher's thread, so neither callback may destroy the watcher: join()
  // cannot wait for its own thread.
  ~LogindWatch() override {
    // Comes first so that a connect or logind call in progress breaks off instead of running out
    // its timeout, and so that report() passes on nothing more.
    g_cancellable_cancel(cancellable);
    QuitLoopWhenRunning(context, loop);
    thread.join();
    // Follows the join, as run() may itself take the inhibitor. It locks mu on its own and
    // therefore stands outside the block below.
    releaseSleepInhibitor();
    {
      // The connection outlives the thread because run() still unsubscribes on it. Closing it
      // disturbs nobody else, since connect() made it for this watcher alone.
      base::MutexLock held(mu);
      if (conn) {
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
        conn = nullptr;
      }
    }
    g_object_unref(cancellable);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // May be called before the connection is up: the wish is remembered and run() acts on it once
  // connected. Otherwise the call to logind is made here, and the caller waits for it.
  void holdSleepInhibitor() override {
    base::MutexLock held(mu);
    wantInhibitor = true;
    takeInhibitorLocked();
  }

  // Clearing the wish also keeps run() from taking an inhibitor later for a request that was
  // withdrawn before the connection was up.
  void releaseSleepInhibitor() override {
    base::MutexLock held(mu);
    wantInhibitor = false;
    if (inhibitorFd >= 0) ::close(inhibitorFd);
    inhibitorFd = -1;
  }

  bool sleepInhibitorHeld() const override {
    base::MutexLock held(mu);
    return inhibitorFd >= 0;
  }

private:
  void run() {
    // GDBus delivers signals to the context that is the thread's default at the time of
    // subscribing, so this must precede watch().
    g_main_context_push_thread_default(context);
    GDBusConnection* c = connect();
    if (!c) {
      report({kSessionUnknown, kHintSource, false, 0, kFailure});
    } else {
      {
        // Publishes the connection to the other threads and, under the same lock, serves a hold
        // request that came too early. A request is thus seen either here or by
        // holdSleepInhibitor() itself.
        base::MutexLock held(mu);
        conn = c;
        takeInhibitorLocked();
      }
      watch(c);
    }
    // The loop also runs after a failed connect, idle, until the destructor ends it. It is skipped
    // when the destructor cancelled during the setup above.
    if (!g_cancellable_is_cancelled(cancellable)) g_main_loop_run(loop);
    // When the connect failed, c is null, but then the list is empty and nothing is called on it.
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(c, id);
    // Signals already queued on the context are dropped with it.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  // Returns a new connection that the caller owns, or null on failure. It blocks, but cancelling
  // breaks it off.
  GDBusConnection* connect() {
    GErrorHolder err;
    std::string address = opts.busAddress;
    if (address.empty()) {
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable, err.out());
      if (!a) return nullptr;
      address = a;
      g_free(a);
    }
    // The message bus flag makes GDBus register with the bus daemon and get a unique name, without
    // which the bus would not route calls to logind.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, cancellable, err.out());
    // With exit-on-close set, GLib would end the whole process when the bus goes away.
    if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
    return c;
  }

  // Blocks until the reply, the timeout or a cancel. Null with err set means failure, which
  // includes a reply of another type than asked for, so callers can unpack a result without
  // checking its type. A floating args is consumed.
  GVariant* call(GDBusConnection* c, const char* path, const char* iface, const char* method, GVariant* args,
                 const GVariantType* reply, GError** err) {
    return g_dbus_connection_call_sync(c, kBusName, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE,
                                       static_cast<int>(opts.callTimeout.count()), cancellable, err);
  }

  // The property's value, or null with err set.
  GVariant* property(GDBusConnection* c, const char* path, const char* iface, const char* name, GError** err) {
    // Get wraps each value in a variant, so the value's own type is still unknown here and callers
    // check it before unpacking.
    VariantHolder r(call(c, path, kProperties, "Get", g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"), err));
    if (!r.v) return nullptr;
    GVariant* value = nullptr;
    // The unpacked value carries its own reference, which the caller must drop; it stays valid
    // after r is gone.
    g_variant_get(r.v, "(v)", &value);
    return value;
  }

  // Our session's object path: logind's "auto" session, else the display
  // session of our user (a process outside any session, such as one under
  // systemd --user, has no session of its own).
  std::string findSession(GDBusConnection* c) {
    {
      GErrorHolder err;
      VariantHolder r(call(c, kManagerPath, kManager, "GetSession", g_variant_new("(s)", "auto"),
                           G_VARIANT_TYPE("(o)"), err.out()));
      if (r.v) {
        const gchar* p = nullptr;
        g_variant_get(r.v, "(&o)", &p);
        // p points into r.v; the conversion to std::string copies it before r is released.
        return p;
      }
    }
    GErrorHolder err;
    VariantHolder user(call(c, kManagerPath, kManager, "GetUser", g_variant_new("(u)", static_cast<guint32>(opts.uid)),
                            G_VARIANT_TYPE("(o)"), err.out()));
    if (!user.v) return "";
    const gchar* userPath = nullptr;
    g_variant_get(user.v, "(&o)", &userPath);
    // err can be used again because GetUser succeeded and left it null.
    VariantHolder display(property(c, userPath, kUser, "Display", err.out()));
    if (!display.v || !g_variant_is_of_type(display.v, G_VARIANT_TYPE("(so)"))) return "";
    const gchar* id = nullptr;
    const gchar* p = nullptr;
    g_variant_get(display.v, "(&s&o)", &id, &p);
    // The path "/" stands for no display session, so it is turned into the same empty result as a
    // failure.
    if (std::strcmp(p, "/") == 0) return "";
    return p;
  }

  // A session's uid, from its User property; -1 when it cannot be read.
  long long sessionUID(GDBusConnection* c, const char* path) {
    GErrorHolder err;
    VariantHolder user(property(c, path, kSession, "User", err.out()));
    // The signed 64-bit result keeps -1 apart from every uid: even 4294967295 stays a positive
    // number.
    if (!user.v || !g_variant_is_of_type(user.v, G_VARIANT_TYPE("(uo)"))) return -1;
    guint32 uid = 0;
    const gchar* p = nullptr;
    g_variant_get(user.v, "(u&o)", &uid, &p);
    return uid;
  }

  // SessionNew names only the id and path, so the owner has to be asked for. A session that is
  // gone by then gives -1, matches no uid and is not tracked.
  void track(GDBusConnection* c, const std::string& path) {
    if (sessionUID(c, path.c_str()) != static_cast<long long>(opts.uid)) return;
    tracked.insert(path);
  }

  // Every session of the user: those logind lists now, then each one it
  // announces. Lock signals and hint changes of any session reach us and
  // are kept only for a tracked one.
  void watchUser(GDBusConnection* c) {
    // The subscriptions come before ListSessions, so a session that starts in between is not
    // missed: its signal waits on the context until the loop runs. Being both listed and announced
    // does no harm, as tracked is a set.
    subscriptions.push_back(g_dbus_connection_signal_subscribe(c, kBusName, kManager, "SessionNew", kManagerPath,
                                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this,
                                                               nullptr));
    subscriptions.push_back(g_dbus_connection_signal_subscribe(c, kBusName, kManager, "SessionRemoved", kManagerPath,
                                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this,
                                                               nullptr));
    subscriptions.push_back(g_dbus_connection_signal_subscribe(c, kBusName, kSession, "Lock", nullptr, nullptr,
                                                               G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr));
    // The null path matches every object, and kSession as first argument lets through only changes
    // to the session interface.
    subscriptions.push_back(g_dbus_connection_signal_subscribe(c, kBusName, kProperties, "PropertiesChanged", nullptr,
                                                               kSession, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this,
                                                               nullptr));
    subscriptions.push_back(g_dbus_connection_signal_subscribe(c, kBusName, kManager, "PrepareForSleep", kManagerPath,
                                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this,
                                                               nullptr));
    GErrorHolder err;
    VariantHolder list(call(c, kManagerPath, kManager, "ListSessions", nullptr, G_VARIANT_TYPE("(a(susso))"),
                            err.out()));
    if (!list.v) return;
    GVariantIter* it = nullptr;
    g_variant_get(list.v, "(a(susso))", &it);
    const gchar *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
    guint32 uid = 0;
    // The loop borrows the strings from list.v, hence the copy into tracked. The list already
    // gives the uid, which spares the query that track() makes.
    while (g_variant_iter_loop(it, "(&su&s&s&o)", &id, &uid, &user, &seat, &path)) {
      if (uid == opts.uid) tracked.insert(path);
    }
    g_variant_iter_free(it);
  }

  // Runs on the watcher's thread before the loop does, so signals that arrive meanwhile are
  // handled only after the first state is reported.
  void watch(GDBusConnection* c) {
    if (opts.followUserSessions) {
      watchUser(c);
      return;
    }
    sessionPath = findSession(c);
    if (sessionPath.empty()) {
      report({kSessionUnknown, kHintSource, false, 0, kFailure});
    } else {
      GErrorHolder err;
      // The id is read before readHint() so that the first event already carries it. If it cannot
      // be read, sessionID stays 0 and watching goes on.
      VariantHolder id(property(c, sessionPath.c_str(), kSession, "Id", err.out()));
      if (id.v && g_variant_is_of_type(id.v, G_VARIANT_TYPE_STRING)) sessionID = numericID(g_variant_get_string(id.v, nullptr));
      // Subscribing before the first read leaves no gap: a change after the read arrives as a
      // signal, and one already seen by the read is dropped by hint() as a repeat.
      subscriptions.push_back(g_dbus_connection_signal_subscribe(c, kBusName, kProperties, "PropertiesChanged",
                                                                 sessionPath.c_str(), kSession,
                                                                 G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr));
      subscriptions.push_back(g_dbus_connection_signal_subscribe(c, kBusName, kSession, "Lock", sessionPath.c_str(),
                                                                 nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this,
                                                                 nullptr));
      readHint(c);
    }
    // Subscribed even when no session was found, so sleep is still announced then.
    subscriptions.push_back(g_dbus_connection_signal_subscribe(c, kBusName, kManager, "PrepareForSleep", kManagerPath,
                                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this,
                                                               nullptr));
  }

  // Asks logind for the current hint, at start and whenever a signal says the old value is void
  // without giving the new one.
  void readHint(GDBusConnection* c) {
    GErrorHolder err;
    VariantHolder v(property(c, sessionPath.c_str(), kSession, "LockedHint", err.out()));
    if (v.v && g_variant_is_of_type(v.v, G_VARIANT_TYPE_BOOLEAN)) {
      hint(g_variant_get_boolean(v.v));
      return;
    }
    // Tells a logind without this property from a call that failed for another reason, such as a
    // timeout.
    bool missing = err.e && (g_error_matches(err.e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY) ||
                             g_error_matches(err.e, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS));
    if (v.v) missing = true;  // present but not a boolean: nothing we can read
    // Forgets the last state so that the next readable hint is reported even if it equals the one
    // before the failure: UNLOCKED, UNKNOWN, UNLOCKED gives three events.
    lastState.clear();
    report({kSessionUnknown, kHintSource, false, sessionID, missing ? kNoProperty : kFailure});
  }

  // Reports the hint when it changed from what was last reported.
  void hint(bool locked) {
    std::string state = locked ? kSessionLocked : kSessionUnlocked;
    // lastState starts empty, so the first hint is reported whichever it is.
    if (state == lastState) return;
    lastState = state;
    report({state, kHintSource, true, sessionID, ""});
  }

  // GDBus takes a plain function, so the object comes back through the user data. It is still
  // alive here, as the destructor joins this thread first.
  static void onSignal(GDBusConnection* c, const gchar*, const gchar* path, const gchar* iface, const gchar* member,
                       GVariant* params, gpointer self) {
    auto* me = static_cast<LogindWatch*>(self);
    if (me->opts.followUserSessions) {
      me->userSignal(c, path, iface, member, params);
    } else {
      me->signal(c, iface, member, params);
    }
  }

  void userSignal(GDBusConnection* c, std::string_view path, std::string_view iface, std::string_view member,
                  GVariant* params) {
    if (iface == kManager && (member == "SessionNew" || member == "SessionRemoved")) {
      if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(so)"))) return;
      const gchar* id = nullptr;
      const gchar* sp = nullptr;
      g_variant_get(params, "(&s&o)", &id, &sp);
      if (member == "SessionNew") {
        // This queries logind synchronously, which holds up the signals behind it until the answer
        // or the timeout.
        track(c, sp);
      } else if (tracked.erase(sp) > 0) {
        report({kSessionLocked, kRemovedSource, true, numericID(id), ""});
      }
      return;
    }
    // Handled ahead of the path check below, which would drop it: it comes from the manager's
    // path, never a tracked session's.
    if (iface == kManager && member == "PrepareForSleep") {
      signal(c, iface, member, params);
      return;
    }
    const std::string p(path);
    if (tracked.count(p) == 0) return;
    if (iface == kSession && member == "Lock") {
      // The signal gives a path but no id, so the session number is 0.
      report({kSessionLocked, kLockSignalSource, true, 0, ""});
    } else if (iface == kProperties && member == "PropertiesChanged") {
      bool locked = false;
      if (changedHint(params, locked) == hintChange::value) {
        report({locked ? kSessionLocked : kSessionUnlocked, kHintSource, true, 0, ""});
      }
    }
  }

  enum class hintChange { none, value, invalidated };
  // What a PropertiesChanged signal says of LockedHint.
  static hintChange changedHint(GVariant* params, bool& locked) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return hintChange::none;
    const gchar* changedIface = nullptr;
    GVariant* changed = nullptr;
    const gchar** invalidated = nullptr;
    // changed is a new reference, which hold drops. invalidated is a new array of borrowed
    // strings, so only the array is freed.
    g_variant_get(params, "(&s@a{sv}^a&s)", &changedIface, &changed, &invalidated);
    VariantHolder hold(changed);
    hintChange out = hintChange::none;
    gboolean value = FALSE;
    // The lookup also fails when the entry is not a boolean, and locked then stays untouched.
    if (g_variant_lookup(changed, "LockedHint", "b", &value)) {
      locked = value;
      out = hintChange::value;
    } else {
      for (const gchar** n = invalidated; n && *n; ++n) {
        if (std::strcmp(*n, "LockedHint") == 0) out = hintChange::invalidated;
      }
    }
    g_free(invalidated);
    return out;
  }

  void signal(GDBusConnection* c, std::string_view iface, std::string_view member, GVariant* params) {
    if (iface == kManager && member == "PrepareForSleep") {
      // logind sends true before sleep and false after waking. Only true runs the callback, and a
      // signal of another shape counts as false.
      gboolean starting = FALSE;
      if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &starting);
      if (starting && sleepCb) sleepCb();
    } else if (iface == kSession && member == "Lock") {
      // Passes by hint() and lastState, so each Lock signal is reported even when the session
      // already counts as locked.
      report({kSessionLocked, kLockSignalSource, true, sessionID, ""});
    } else if (iface == kProperties && member == "PropertiesChanged") {
      bool locked = false;
      switch (changedHint(params, locked)) {
        case hintChange::value: hint(locked); break;
        case hintChange::invalidated: readHint(c); break;
        case hintChange::none: break;
      }
    }
  }

  // Runs without mu held, so the callback may take or release the inhibitor.
  void report(const SessionEvent& e) {
    if (eventCb && !g_cancellable_is_cancelled(cancellable)) eventCb(e);
  }

  // A "delay" inhibitor: logind waits (up to its own limit) until we close
  // the descriptor, which gives the shell time to lock first. A refusal
  // (polkit, no logind) leaves us without one; the lock then races the sleep.
  void takeInhibitorLocked() REQUIRES(mu) {
    if (!wantInhibitor || inhibitorFd >= 0 || !conn) return;
    GErrorHolder err;
    GUnixFDList* fds = nullptr;
    VariantHolder r(g_dbus_connection_call_with_unix_fd_list_sync(
        conn, kBusName, kManagerPath, kManager, "Inhibit",
        g_variant_new("(ssss)", "sleep", "Zelvane", "Locking the private library before sleep", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(opts.callTimeout.count()), nullptr, &fds,
        cancellable, err.out()));
    if (!fds) return;
    gint n = 0;
    gint* all = g_unix_fd_list_steal_fds(fds, &n);
    g_object_unref(fds);
    // No child started meanwhile or later may carry the descriptor: logind
    // would wait for it too.
    for (gint i = 0; i < n; ++i) ::fcntl(all[i], F_SETFD, FD_CLOEXEC);
    // The reply holds an index into the descriptor list, not a descriptor. With index 0 and one
    // entry, all[0] is kept; without a reply, -1 matches none and all are closed.
    gint32 index = -1;
    if (r.v) g_variant_get(r.v, "(h)", &index);
    for (gint i = 0; i < n; ++i) {
      if (i == index) {
        inhibitorFd = all[i];
      } else {
        ::close(all[i]);
      }
    }
    g_free(all);
  }

  // Never changed after construction, so both threads read it without a lock.
  const LogindWatchOptions opts;
  const std::function<void(const SessionEvent&)> eventCb;
  const std::function<void()> sleepCb;
  // The three GLib objects are created before the thread starts and freed after it is joined.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GCancellable* cancellable = nullptr;
  std::thread thread;

  // The watcher thread's own.
  std::string sessionPath;
  std::uint32_t sessionID = 0;
  std::string lastState;
  std::vector<guint> subscriptions;
  // Object paths of the user's live sessions, filled only with followUserSessions.
  std::set<std::string> tracked;

  mutable base::Mutex mu;
  // Null until run() has connected, and for good if that fails.
  GDBusConnection* conn GUARDED_BY(mu) = nullptr;
  // What the shell last asked for, which can differ from what is held: before connecting, or after
  // a refusal.
  bool wantInhibitor GUARDED_BY(mu) = false;
  int inhibitorFd GUARDED_BY(mu) = -1;
};

}  // namespace

// Returns without waiting for the connection; a failure to connect arrives as an UNKNOWN event.
std::unique_ptr<SessionWatch> StartLogindSessionWatch(const LogindWatchOptions& options,
                                                      std::function<void(const SessionEvent&)> onEvent,
                                                      std::function<void()> onSleep) {
  return std::make_unique<LogindWatch>(options, std::move(onEvent), std::move(onSleep));
}

}  // namespace zelvane::platform
