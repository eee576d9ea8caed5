#include <unistd.h>

#include <array>
#include <string_view>

#include "base/fs.h"
#include "library/service.h"
#include "playback/manager.h"
#include "playback/server.h"
#include "servermode/build_info.h"
#include "servermode/controller.h"

namespace zelvane::library {

namespace {
// The categories the background host and the server side may record.
constexpr std::array<std::string_view, 21> kRemoteCategories = {
    "Range",   "Vault",     "Device",    "Server",       "Stream",          "Pairing",          "Service",
    "Session", "Casting",   "Network",   "Firewall",     "Playback",        "Catalogue",        "Discovery",
    "Thumbnail", "ServerSetup", "Capabilities", "Authentication", "MediaConversion", "CastingLifecycle",
    "MediaCompatibility",
};

std::string executablePath() {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}
}  // namespace

void Service::RecordHostStartup(const HostStartup& s) {
  diagnostic("Service", "ProcessStarted",
             {{"executionMode", s.executionMode},
              {"selectedServerMode", s.selectedServerMode},
              {"configLocation", s.configurationLocation},
              {"authorityStoreLocation", s.authorityStoreLocation},
              {"authorityStoreType", s.authorityStoreType},
              {"processAccount", s.processAccount},
              {"productVersion", std::string(kProductVersion)},
              {"buildCommit", servermode::BuildCommit()},
              {"executablePath", executablePath()},
              {"processId", static_cast<std::int64_t>(::getpid())},
              // The default server port, whatever port the server uses.
              {"listenerPort", static_cast<std::int64_t>(43721)},
              {"libraryLocked", !SessionUnlocked()}});
}

void Service::RecordRemoteDiagnostic(const std::string& category, const std::string& name,
                                     const diagnostics::Fields& fields) {
  for (auto c : kRemoteCategories) {
    if (c == category) {
      diagnostic(category, name, fields);
      return;
    }
  }
}

void Service::SetRuntimeMode(std::string_view mode) {
  if (remote) remote->SetRuntimeMode(mode);
}

bool Service::HasRecentPlaybackActivity(std::chrono::nanoseconds window) {
  if (window <= std::chrono::nanoseconds::zero() || !SessionUnlocked()) return false;
  // One lock at a time, mu (inside SessionUnlocked) before the manager's
  // before the controller's: the controller takes mu under its own lock.
  if (manager && manager->HasRecentActivity(window)) return true;
  // A phone or another library streaming from the LAN server counts too.
  return remote && remote->HasRecentPlaybackActivity(std::chrono::duration_cast<std::chrono::milliseconds>(window));
}

}  // namespace zelvane::library
