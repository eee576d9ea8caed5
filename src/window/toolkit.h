// The toolkit facts the program entry needs before the window exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace zelvane::window {

// Opens the display once (gtk_init) on the calling thread, the one that
// runs the window later, and sets LC_NUMERIC back to "C". An error when
// there is no display.
base::Error InitToolkit();

// Shows a modal error message before any window exists and waits until it
// is closed. False when there is no display to show it on.
bool ShowStartupError(const std::string& title, const std::string& text);

// One monitor's work area in the screen's pixel space; right and bottom
// exclusive.
struct MonitorArea {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;
  bool primary = false;
};

// The attached monitors' work areas (gdk_monitor_get_workarea), in the
// order the display lists them; empty ones are left out. Needs
// InitToolkit; empty without a display.
std::vector<MonitorArea> MonitorWorkAreas();

// True on Wayland, where a window can neither learn nor choose its
// position: only its size and maximised state are kept there.
bool PositionsUnavailable();

// "a.b.c" of the WebKitGTK library and of GTK in use.
std::string WebKitVersion();
std::string GtkVersion();

}  // namespace zelvane::window
