// Program entry. "--version" prints what the program is; any other start
// opens the desktop window. The application object is not part of this
// build yet: the window runs with a stand-in that shows the page and
// answers every operation as unknown.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/folders.h"
#include "app/instance_lock.h"
#include "app/window_host.h"
#include "base/fs.h"
#include "base/process.h"
#include "window/host.h"
#include "window/toolkit.h"
#ifdef ZELVANE_TEST_SWITCH
#include "window/testswitch.h"
#endif

namespace {

using namespace zelvane;

class StandInApp final : public app::WindowCallbacks {
public:
  explicit StandInApp(app::WindowHost& host) : host_(host) {}
  void startup(base::Context) override {}
  void domReady(base::Context) override {
    host_.setSize(1240, 820);
    host_.show();
  }
  void shutdown(base::Context) override {}
  void suspend() override {}
  std::string invokeLocalisedAction(std::string&) override {
    return R"({"value":null,"error":{"text":"localised action: unknown operation"}})";
  }

private:
  app::WindowHost& host_;
};

base::Result<std::string> prepareWebViewData() {
  auto local = app::LocalApplicationDataFolder();
  if (!local.ok()) return local.error();
  const std::string folder = *local + "/QUARN1/webview-session";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return base::NewError("clear prior WebView session: " + ec.message());
  if (auto made = base::MakeDirs(folder, 0700); !made.ok()) {
    return base::NewError("create WebView session: " + made.error().Text());
  }
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  base::InitProcess();
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!words.empty() && words[0] == "--version") {
    std::printf("Zelvane %s\n", ZELVANE_VERSION);
    return 0;
  }
  auto webViewData = prepareWebViewData();
  if (!webViewData.ok()) {
    std::fprintf(stderr, "Unable to prepare private WebView session: %s\n", webViewData.error().Text().c_str());
    return 0;
  }
  auto dataFolder = app::ApplicationDataFolder();
  app::InstanceLock instance;
  if (dataFolder.ok()) {
    auto locked = app::LockInstance(*dataFolder);
    if (!locked.ok()) {
      std::fprintf(stderr, "Error: %s\n", locked.error().Text().c_str());
      return 0;
    }
    instance = std::move(*locked);
  }

  window::WindowOptions options;
  options.webViewDataFolder = *webViewData;
  options.version = ZELVANE_VERSION;
#ifdef ZELVANE_TEST_SWITCH
  const window::TestSwitch testSwitch = window::ReadTestSwitch(words);
  if (testSwitch.enabled) {
    options.testHooks = testSwitch.hooks;
    options.content = testSwitch.content;
  }
#endif
  window::GtkWindowHost host;
  StandInApp stand(host);
  if (auto err = host.run(options, stand)) {
    std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  }
  return 0;
}
