// The program's command-line words: six service words run the background
// service or one of its helper runs and end the process; any other first
// word opens the desktop window. And the web view's private data folder,
// emptied at every desktop start.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/instance_lock.h"
#include "base/error.h"
#include "base/result.h"

namespace zelvane::app {

// What the service words run: "--service" runs the background service,
// "--service-install", "--service-update", "--service-apply-mode",
// "--service-grant-library-access" and "--service-remove" its helpers.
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

// Shows a start's error where no window exists yet; false when it cannot
// (no display).
using StartupErrorDialog = std::function<bool(const std::string& title, const std::string& text)>;

// Tells the person why the start cannot go on: "Error: <title> <error>" on
// standard error always, and the dialog when one can be shown. The exit
// code to end with: 1.
int ReportStartFailure(const std::string& title, const base::Error& err, const StartupErrorDialog& dialog);

// The desktop start's data folder, made and locked for this process (or
// exitCode 1, and the failure told as ReportStartFailure tells it: a folder
// that cannot be made or written, a name that is a file, another window on
// it). No window opens on a folder that is not there.
struct DesktopDataFolder {
  std::string path;
  InstanceLock lock;
  int exitCode = 0;
};
DesktopDataFolder OpenDesktopDataFolder(const StartupErrorDialog& dialog);

// The process entry's first steps: a handled service word gives its exit
// code (1 on error, its error on standard error; 0 otherwise); otherwise
// the web-view folder is prepared (on failure "Unable to prepare private
// WebView session: …", told as ReportStartFailure tells it, and exit code
// 1) and runDesktop gets its path.
int RunEntry(const std::vector<std::string>& words, ServiceEntryPoints& entry,
             const std::function<int(const std::string& webViewDataFolder)>& runDesktop,
             const StartupErrorDialog& dialog = {});

}  // namespace zelvane::app
