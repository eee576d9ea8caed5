/*
 * Wraps GTK, GDK and WebKitGTK calls behind plain types, so callers need no toolkit headers.
 * InitToolkit comes first; ShowStartupError calls it itself.
 */
#include "window/toolkit.h"

#include <clocale>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "base/format.h"

namespace zelvane::window {

base::Error InitToolkit() {
  // The static runs gtk_init_check once; later calls report the same result.
  static const bool opened = gtk_init_check(nullptr, nullptr);
  // GTK's start takes the locale from the environment, where a decimal comma would change how C
  // functions read and print numbers.
  std::setlocale(LC_NUMERIC, "C");
  if (!opened) return base::NewError("window: cannot open the display");
  return base::Error();
}

bool ShowStartupError(const std::string& title, const std::string& text) {
  // An Error converts to true when it holds a failure.
  if (InitToolkit()) return false;
  // Passing the title through "%s" keeps a percent sign in it from being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Zelvane");
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Destroying only queues work for the display; the loop below handles it, so the box is gone
  // before the caller goes on.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

std::vector<MonitorArea> MonitorWorkAreas() {
  std::vector<MonitorArea> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return areas;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle r{};
    gdk_monitor_get_workarea(monitor, &r);
    if (r.width <= 0 || r.height <= 0) continue;
    // Widened before adding, so the sum cannot overflow an int: x 1920 and width 2560 give right
    // 4480.
    areas.push_back(MonitorArea{r.x, r.y, static_cast<std::int64_t>(r.x) + r.width,
                                static_cast<std::int64_t>(r.y) + r.height, gdk_monitor_is_primary(monitor) != FALSE});
  }
  return areas;
}

bool PositionsUnavailable() {
  GdkDisplay* display = gdk_display_get_default();
  // Comparing the type's name needs no Wayland header from GDK.
  return display != nullptr && std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0;
}

std::string WebKitVersion() {
  return base::Sprintf("%d.%d.%d", static_cast<int>(webkit_get_major_version()),
                       static_cast<int>(webkit_get_minor_version()), static_cast<int>(webkit_get_micro_version()));
}

std::string GtkVersion() {
  return base::Sprintf("%d.%d.%d", static_cast<int>(gtk_get_major_version()),
                       static_cast<int>(gtk_get_minor_version()), static_cast<int>(gtk_get_micro_version()));
}

}  // namespace zelvane::window
