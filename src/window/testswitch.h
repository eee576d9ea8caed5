// The test switch: compiled into the test program only, never into the
// program users run. With it the window allows automation (WebKitWebDriver
// drives it), dialogs and openers answer from a queue that the page fills,
// drops are injected through the window's own drop path, and the page may
// come from a built-in test page or a folder.
#pragma once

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

struct TestSwitch {
  bool enabled = false;
  std::shared_ptr<TestHooks> hooks;
  std::shared_ptr<const ContentSource> content;  // none: the built-in frontend
  std::string dnssdServer;                        // empty: the real DNS-SD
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
