// Program entry. "--version" prints what the program is and "--help" (or
// "-h") how it is started, both without a display; any other start opens
// the desktop window with the application object behind it, except the
// background service's words, which run their entry point and end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/entry.h"
#include "app/eula.h"
#include "app/folders.h"
#include "app/instance_lock.h"
#include "app/window_placement.h"
#include "app/window_host.h"
#include "base/process.h"
#include "library/service.h"
#include "servermode/build_info.h"
#include "window/host.h"
#include "window/toolkit.h"
#ifdef ZELVANE_TEST_SWITCH
#include "hostservice/test_places_file.h"
#include "library/network_client.h"
#include "remoteclient/endpoint.h"
#include "remoteclient/probe.h"
#include "window/testswitch.h"
#endif

namespace {

using namespace zelvane;

#ifdef ZELVANE_TEST_SWITCH
// DNS-SD as a responder announcing the server at address would answer: the
// server's own description (read by a probe within the phase's budget) as
// an unverified DNS-SD record. The other sources stay the system's own.
library::networkSources dnssdAnswering(const std::string& address) {
  library::networkSources sources;
  sources.Discover = [address](const base::Context& ctx, std::chrono::nanoseconds budget,
                               const std::function<void(const discovery::DiscoveredServer&)>& report) -> base::Status {
    auto [bounded, cancel] = base::WithTimeout(ctx, budget);
    auto e = remoteclient::Probe(bounded, address);
    cancel();
    if (!e.ok()) return base::Ok();
    discovery::DiscoveredServer d;
    d.ServerID = e->ServerID;
    d.FriendlyName = e->FriendlyName;
    std::string host;
    std::uint16_t port = 0;
    if (!remoteclient::splitDialAddress(e->DialAddress, &host, &port)) return base::Ok();
    d.Addresses = {host};
    d.Port = port;
    d.APIMajor = static_cast<int>(e->APIMajor);
    d.LastSeen = std::chrono::system_clock::now();
    d.Methods = {"mdns"};
    report(d);
    return base::Ok();
  };
  return sources;
}
#endif

// The desktop start: one instance per data folder, the placement fitted to
// the monitors, then the window on the App until it closes.
int runDesktop([[maybe_unused]] const std::vector<std::string>& words, const std::string& webViewData) {
  app::DesktopDataFolder dataFolder = app::OpenDesktopDataFolder(window::ShowStartupError);
  if (dataFolder.exitCode != 0) return dataFolder.exitCode;

  // The placement is fitted to the monitors before the window exists; an
  // unknown folder gives the default, unwatched and unsaved.
  app::windowPlacement placement = app::defaultWindowPlacement();
  std::string placementPath;
  if (auto file = app::windowPlacementFile(); file.ok()) {
    placementPath = *file;
    std::vector<app::workArea> areas;
    if (!window::InitToolkit()) {
      for (const window::MonitorArea& m : window::MonitorWorkAreas()) {
        areas.push_back(app::workArea{m.left, m.top, m.right, m.bottom, m.primary});
      }
    }
    placement = app::recoverWindowPlacement(app::loadWindowPlacement(placementPath), areas);
  }

  window::WindowOptions options;
  options.width = static_cast<int>(placement.Width);
  options.height = static_cast<int>(placement.Height);
  options.webViewDataFolder = webViewData;
  options.version = std::string(library::kProductVersion);
#ifdef ZELVANE_TEST_SWITCH
  const window::TestSwitch testSwitch = window::ReadTestSwitch(words);
  if (testSwitch.enabled) {
    options.testHooks = testSwitch.hooks;
    options.content = testSwitch.content;
    // The background host's launcher, systemd bus and folders, as the
    // test names them.
    hostservice::testing::usePlacesFileIfNamed();
  }
#endif
  window::GtkWindowHost host;
  app::WindowPlacementKeeper keeper(host, placement, placementPath);
  app::AppOptions appOptions;
  // The App opens the folder the instance lock covers.
  appOptions.dataDir = dataFolder.path;
  appOptions.service.toolkitVersion = window::GtkVersion();
  appOptions.service.webViewVersion = window::WebKitVersion();
  // A workspace folder is shown through the window's opener, so the
  // library links no toolkit.
  appOptions.service.openFolder = [&host](const std::string& uri) -> base::Status {
    if (base::Error err = host.openExternal(uri)) return err;
    return base::Ok();
  };
  appOptions.eula =
      std::make_shared<app::EULAAcceptance>(std::string(library::kProductVersion), servermode::BuildCommit());
  appOptions.domReady = [&keeper](const base::Context& ctx) { keeper.domReady(ctx); };
  appOptions.saveWindowPlacement = [&keeper] { keeper.saveWindowPlacement(); };
#ifdef ZELVANE_TEST_SWITCH
  // The idle check every second rather than every ten: the lock still
  // waits for the whole idle time, without up to ten seconds more that a
  // test would sit through.
  if (testSwitch.enabled) appOptions.idleTick = std::chrono::seconds(1);
  // A test that waits on one of the program's own timers runs it on a
  // shorter clock; the idle check then ticks at a tenth of the minute.
  if (testSwitch.idleMinute.count() > 0) {
    appOptions.idleMinute = testSwitch.idleMinute;
    appOptions.idleTick = std::min<std::chrono::nanoseconds>(appOptions.idleTick, testSwitch.idleMinute / 10);
  }
  appOptions.service.serverConnectedWindow = testSwitch.connectedWindow;
  appOptions.service.thumbnailCacheFreshFor = testSwitch.thumbnailCacheFreshFor;
  if (testSwitch.enabled && !testSwitch.dnssdServer.empty()) {
    appOptions.serviceMade = [address = testSwitch.dnssdServer](library::Service& s) {
      s.SetNetworkSources(dnssdAnswering(address));
    };
  }
#endif
  app::App application(host, std::move(appOptions));
  if (auto err = host.run(options, application)) {
    // No display, say: the window never opened.
    return app::ReportStartFailure("Zelvane cannot open its window.", err, window::ShowStartupError);
  }
  return 0;
}

// What "--help" prints; the manual page zelvane(1) says the same.
constexpr char kUsage[] =
    "Usage: zelvane [--help | --version]\n"
    "\n"
    "Zelvane keeps a private media library: an encrypted catalogue of your video,\n"
    "audio, pictures and books, protects the files themselves, plays and reads\n"
    "them in its own window, and can serve the library to other devices on the\n"
    "local network.\n"
    "\n"
    "Started with no word (or any word other than those below), it opens its\n"
    "window; everything else is done there.\n"
    "\n"
    "  -h, --help     print this summary and exit\n"
    "  --version      print the program's version and exit\n"
    "\n"
    "The background service's words are not for typing: the window's Background\n"
    "service page runs them, the helpers through pkexec and the service through\n"
    "systemd.\n"
    "  --service                        run as the background service\n"
    "  --service-install                install the service (administrator)\n"
    "  --service-update                 move the service to this release (administrator)\n"
    "  --service-apply-mode             change the service's mode (administrator)\n"
    "  --service-grant-library-access   let the service read library folders (administrator)\n"
    "  --service-remove                 remove the service (administrator)\n";

}  // namespace

int main(int argc, char** argv) {
  base::InitProcess();
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!words.empty() && words[0] == "--version") {
    std::printf("Zelvane %s\n", std::string(library::kProductVersion).c_str());
    return 0;
  }
  if (!words.empty() && (words[0] == "--help" || words[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  app::ServiceEntryPoints serviceEntry;
  return app::RunEntry(
      words, serviceEntry, [&words](const std::string& webViewData) { return runDesktop(words, webViewData); },
      window::ShowStartupError);
}
