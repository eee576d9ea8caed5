// What the application object needs of the desktop window. The App never
// touches the toolkit itself: the GTK host implements this for the real
// window, and tests use a recording fake with queued answers. Every method
// may be called from any thread; the host moves work onto its own loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace zelvane::app {

// Outer window bounds in screen pixels (the coordinate space of the work
// areas), and whether the window is maximised, minimised or fullscreen.
struct WindowGeometry {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool maximised = false;
  bool minimised = false;
  bool fullscreen = false;
};

struct FileDialogFilter {
  std::string displayName;
  std::vector<std::string> patterns;  // e.g. "*.zvrecovery"
};

enum class FileDialogKind { OpenFolder, OpenFile, SaveFile };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::OpenFile;
  std::string title;
  std::string defaultFileName;  // save dialogs only
  std::vector<FileDialogFilter> filters;
};

class WindowHost {
public:
  virtual ~WindowHost() = default;

  // Queues one event for the page: `payloadJson` is the JSON text of the
  // event's one payload value ("null" for none). Never blocks; events
  // queued before the window runs, or after it closed, are dropped.
  virtual void emit(std::string_view name, std::string payloadJson) = 0;

  // Shows a native dialog and blocks the calling (non-loop) thread until the
  // user closes it. The chosen absolute path, or "" when cancelled.
  virtual base::Result<std::string> showFileDialog(const FileDialogRequest& request) = 0;

  // Opens a local file or a URI (mailto:, file:) with the user's default
  // program, outside the window.
  virtual base::Error openExternal(std::string_view uriOrPath) = 0;

  // Placement: the current outer geometry, or none before the window exists.
  virtual base::Result<WindowGeometry> geometry() = 0;
  virtual void setSize(int64_t width, int64_t height) = 0;
  virtual void setPosition(int64_t x, int64_t y) = 0;
  virtual void maximise() = 0;
  virtual void show() = 0;

  // Asks the window to close, as if the user closed it (the shutdown
  // callback then runs).
  virtual void quit() = 0;
};

// What the window calls on the application: the callbacks of the window's
// life and the page's calls through the bridge. The App implements it.
class WindowCallbacks {
public:
  virtual ~WindowCallbacks() = default;

  // The window runtime began; `ctx` ends when the window closes. Called on a
  // worker thread, never on the loop, while the window is created.
  virtual void startup(base::Context ctx) = 0;
  // The page finished loading: apply the placement and show the window.
  virtual void domReady(base::Context ctx) = 0;
  // The window is closing: stop the work of the window's life. Runs on a
  // worker while the loop keeps serving; the host quits afterwards.
  virtual void shutdown(base::Context ctx) = 0;
  // The machine is about to sleep.
  virtual void suspend() = 0;

  // One page call to the dispatch: `requestText` is the bridge message's JSON
  // text ({"method", "args", "taskId"}; other keys are ignored). Returns the
  // JSON text of {"value", "error"}. The text may hold a password, so it is
  // read without a JSON tree and wiped before this returns.
  virtual std::string invokeLocalisedAction(std::string& requestText) = 0;

  // The page's two direct calls on the App, outside the dispatch and its
  // gate: write a help guide and open it, and open a mail to the support
  // address. Their errors are plain errors.
  virtual base::Error openHelpGuide(const std::string& name) {
    (void)name;
    return base::NewError("help guides are not available");
  }
  virtual base::Error openSupportEmail() { return base::NewError("support email could not be opened: application is not ready"); }
};

}  // namespace zelvane::app
