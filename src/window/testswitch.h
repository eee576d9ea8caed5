// The test switch: compiled into the test program only, never into the
// program users run. With it the window allows automation (WebKitWebDriver
// drives it), dialogs and openers answer from a queue that the page fills,
// drops are injected through the window's own drop path, and the page may
// come from a built-in test page or a folder.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "window/host.h"

namespace zelvane::window {

inline constexpr std::string_view kTestSwitchWord = "--zelvane-test-switch";
// Serve the built-in test page instead of the frontend.
inline constexpr std::string_view kTestPageWord = "--zelvane-test-page";
// Serve this folder (the next word) instead of the frontend.
inline constexpr std::string_view kTestFrontendWord = "--zelvane-test-frontend";
// Read interface kinds under this sysfs root (the next word) instead of
// /sys: the LAN namespace fixture's tree, in which its veth is wired
// Ethernet.
inline constexpr std::string_view kTestSysfsRootWord = "--zelvane-test-sysfs-root";
// Finding Network Servers: DNS-SD answers with the server at this address
// (the next word, "host:port"), as a DNS-SD responder on the LAN would.
// Inside one network namespace a querier never hears a responder there.
inline constexpr std::string_view kTestDNSSDServerWord = "--zelvane-test-dnssd-server";
// Shorter clocks for the tests that would otherwise sit through the
// program's own timers, each the next word in milliseconds: one minute of
// the automatic lock's idle time, the time a streaming device's last
// request keeps it connected, and how long the thumbnail cache trusts its
// last look at a chosen folder. The rules stay the same, on a shorter clock.
inline constexpr std::string_view kTestIdleMinuteWord = "--zelvane-test-idle-minute-ms";
inline constexpr std::string_view kTestConnectedWindowWord = "--zelvane-test-connected-window-ms";
inline constexpr std::string_view kTestThumbnailCacheFreshWord = "--zelvane-test-thumbnail-cache-fresh-ms";

struct TestSwitch {
  bool enabled = false;
  std::shared_ptr<TestHooks> hooks;
  std::shared_ptr<const ContentSource> content;  // none: the built-in frontend
  std::string dnssdServer;                        // empty: the real DNS-SD
  // Zero: the program's own value.
  std::chrono::milliseconds idleMinute{0};
  std::chrono::milliseconds connectedWindow{0};
  std::chrono::milliseconds thumbnailCacheFreshFor{0};
};

// The switch as the command-line words (after the program path) give it.
// A sysfs root word takes effect here, process-wide, before anything
// inspects the interfaces.
TestSwitch ReadTestSwitch(const std::vector<std::string>& words);

// The hooks on their own, for tests of the host without a command line.
std::shared_ptr<TestHooks> NewQueueTestHooks();

// The built-in test page: index.html, test.js, test.css, ping.txt.
std::shared_ptr<const ContentSource> TestPage();

}  // namespace zelvane::window
