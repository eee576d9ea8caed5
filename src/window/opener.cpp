/*
 * Hands a path or URI to the desktop portal over the session bus, and to GIO's default handler
 * when the portal call gives no reply. A target starting with a slash is opened here first, so one
 * that cannot be opened ends in an error without reaching either route. The bus reference is
 * dropped before the fallback runs. The calls are synchronous and hold the calling thread.
 */
#include "window/opener.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "base/format.h"

namespace zelvane::window {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kOpenURI = "org.freedesktop.portal.OpenURI";
constexpr int kPortalTimeoutMs = 5000;

// The array is floating, and the g_variant_new call that embeds it through @a{sv} takes it over,
// so nobody frees it.
GVariant* noOptions() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

bool portalOpenFile(GDBusConnection* bus, int fd) {
  GUnixFDList* fds = g_unix_fd_list_new();
  // The list duplicates the descriptor, so the caller still owns fd and must close it. The message
  // carries the index, not the descriptor's number; a negative index means nothing is sent.
  const int index = g_unix_fd_list_append(fds, fd, nullptr);
  bool ok = false;
  if (index >= 0) {
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, kPortalName, kPortalPath, kOpenURI, "OpenFile", g_variant_new("(sh@a{sv})", "", index, noOptions()),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, fds, nullptr, nullptr, nullptr);
    ok = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
  }
  g_object_unref(fds);
  return ok;
}

bool portalOpenURI(GDBusConnection* bus, const std::string& uri) {
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kOpenURI, "OpenURI",
                                                g_variant_new("(ss@a{sv})", "", uri.c_str(), noOptions()),
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs,
                                                nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

base::Error launchDefault(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return base::Error();
  base::Error err = base::NewError(error != nullptr ? error->message : "no program opens it");
  if (error != nullptr) g_error_free(error);
  return err;
}

}  // namespace

base::Error OpenWithDefaultProgram(std::string_view uriOrPath) {
  const std::string target(uriOrPath);
  if (target.empty()) return base::NewError("nothing to open");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (target[0] == '/') {
    // O_NOFOLLOW fails the open when the last element is a symbolic link; links among the folders
    // before it are still followed.
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
      if (bus != nullptr) g_object_unref(bus);
      return base::PathErr("open", target, errno);
    }
    const bool opened = bus != nullptr && portalOpenFile(bus, fd);
    ::close(fd);
    if (bus != nullptr) g_object_unref(bus);
    if (opened) return base::Error();
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (uri == nullptr) return base::NewError("the path cannot be written as a URI");
    base::Error err = launchDefault(uri);
    g_free(uri);
    return err;
  }
  const bool opened = bus != nullptr && portalOpenURI(bus, target);
  if (bus != nullptr) g_object_unref(bus);
  if (opened) return base::Error();
  return launchDefault(target);
}

}  // namespace zelvane::window
