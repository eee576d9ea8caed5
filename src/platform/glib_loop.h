// Stopping a GLib main loop that runs on another thread.
#pragma once

#include <glib.h>

namespace zelvane::platform {

// Quits the loop once it runs: a quit before g_main_loop_run starts would
// be lost, a source on its context is not.
inline void QuitLoopWhenRunning(GMainContext* context, GMainLoop* loop) {
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(quit, context);
  g_source_unref(quit);
}

}  // namespace zelvane::platform
