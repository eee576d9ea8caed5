// The desktop window: one GTK 3 window holding one WebKitGTK web view that
// shows the page from zelvane://app/. The host owns the toolkit's loop (the
// thread that calls run), runs every page call on a bounded pool of workers
// and drives the App through WindowCallbacks; the App drives the window
// through WindowHost from any thread. No toolkit type appears here, so the
// App and the program entry include this header without GTK's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window_host.h"
#include "base/error.h"
#include "base/result.h"
#include "window/scheme.h"

namespace zelvane::window {

class GtkWindowHost;

// What only a test build installs: automation, dialog and opener answers,
// and its own bridge calls. A normal start has none.
class TestHooks {
public:
  virtual ~TestHooks() = default;
  // The dialog's answer instead of a real dialog.
  virtual base::Result<std::string> dialogAnswer(const app::FileDialogRequest& request) = 0;
  // Records what would have been opened instead of opening it.
  virtual base::Error openExternal(std::string_view uriOrPath) = 0;
  // A page call with the target "TestSwitch"; gives the reply text.
  virtual std::string call(GtkWindowHost& host, const std::string& body) = 0;
};

struct WindowOptions {
  std::string title = "Zelvane";
  int width = 1240;
  int height = 820;
  int minWidth = 960;
  int minHeight = 680;
  // Red 16, green 20, blue 17; any alpha but 0 is opaque.
  int backgroundRed = 16;
  int backgroundGreen = 20;
  int backgroundBlue = 17;
  double backgroundAlpha = 1;
  // The web view's base data and cache folder (emptied by the entry first).
  std::string webViewDataFolder;
  // The page's files; none means the frontend compiled into the program.
  std::shared_ptr<const ContentSource> content;
  // The application info the automation session reports.
  std::string version;
  // Test builds only: turns on automation and answers dialogs and openers.
  std::shared_ptr<TestHooks> testHooks;
  // Page calls running at once; more wait in a queue of bounded length.
  int workers = 8;
  int queueLimit = 512;
};

class GtkWindowHost final : public app::WindowHost {
public:
  GtkWindowHost();
  ~GtkWindowHost() override;
  GtkWindowHost(const GtkWindowHost&) = delete;
  GtkWindowHost& operator=(const GtkWindowHost&) = delete;

  // Opens the window and runs the loop on the calling thread until the
  // window closed and the shutdown callback returned. Called once.
  base::Error run(const WindowOptions& options, app::WindowCallbacks& callbacks);

  // WindowHost.
  void emit(std::string_view name, std::string payloadJson) override;
  base::Result<std::string> showFileDialog(const app::FileDialogRequest& request) override;
  base::Error openExternal(std::string_view uriOrPath) override;
  base::Result<app::WindowGeometry> geometry() override;
  void setSize(int64_t width, int64_t height) override;
  void setPosition(int64_t x, int64_t y) override;
  void maximise() override;
  void show() override;
  void quit() override;

  // The window's drop path: file URIs as GTK hands them over
  // (text/uri-list). Local absolute UTF-8 paths become one "file-drop"
  // event; anything else is left out. Also the test switch's way in.
  void dropURIs(const std::vector<std::string>& uris);

  // The longest the window has held one of the page's asks for a batch
  // before answering or dropping it (the test switch reports it).
  std::chrono::milliseconds longestAskHold() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

// The local paths of dropped URIs: file: URIs of absolute paths whose text
// is UTF-8, in order; everything else is left out.
std::vector<std::string> DroppedPaths(const std::vector<std::string>& uris);

// The "file-drop" payload, {"paths":[...]}.
std::string FileDropPayload(const std::vector<std::string>& paths);

// The frontend compiled into the program (glib-compile-resources).
std::shared_ptr<const ContentSource> BuiltInFrontend();

}  // namespace zelvane::window
