// The program's command-line words: six service words run the background
// service or one of its helper runs and end the process; any other first
// word opens the desktop window. And the web view's private data folder,
// emptied at every desktop start.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zelvane::app {

// What the service words run. Until the background service exists every
// entry point refuses, so the process ends with exit code 1.
class ServiceEntryPoints {
public:
  virtual ~ServiceEntryPoints() = default;
  virtual base::Error RunWindowsService(const std::string& dataDir);
  virtual base::Error RunInstallHelper(const std::string& dataDir, const std::string& ownerSID,
                                       const std::string& operationID, const std::vector<std::string>& roots);
  virtual base::Error RunUpdateHelper(const std::string& dataDir, const std::string& operationID, bool restart,
                                      const std::string& mode);
  virtual base::Error RunModeHelper(const std::string& dataDir, const std::string& operationID,
                                    const std::string& mode);
  virtual base::Error RunLibraryAccessHelper(const std::string& dataDir, const std::string& operationID,
                                             const std::vector<std::string>& roots);
  virtual base::Error RunRemoveHelper(const std::string& dataDir);
};

inline const base::Error ErrBackgroundServiceUnavailable =
    base::NewError("background service: not available in this build");

struct PlatformCommand {
  bool handled = false;
  base::Error err;
};

// Runs the service word named by words[0]; not handled for any other word.
PlatformCommand runPlatformCommand(const std::vector<std::string>& words, ServiceEntryPoints& entry);
// The trimmed word after the first occurrence of name, or "".
std::string argumentValue(const std::vector<std::string>& words, std::string_view name);
// Empties and recreates "Zelvane/QUARN1/webview-session" in the local
// application-data folder (0700) and returns its path. A link inside it is
// removed, never followed.
base::Result<std::string> resetTransientWebViewData();

// The process entry's first steps: a handled service word gives its exit
// code (1 on error, 0 otherwise); otherwise the web-view folder is prepared
// (on failure "Unable to prepare private WebView session: …" on standard
// error and exit code 0) and runDesktop gets its path.
int RunEntry(const std::vector<std::string>& words, ServiceEntryPoints& entry,
             const std::function<int(const std::string& webViewDataFolder)>& runDesktop);

}  // namespace zelvane::app
