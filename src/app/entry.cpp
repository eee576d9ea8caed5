/*
 * Routes a process start either to one service command or to the desktop program. RunEntry hands
 * the words to runPlatformCommand, which looks at the first word and calls the matching
 * ServiceEntryPoints method; these methods forward to hostservice. When no command matches,
 * RunEntry empties and recreates the WebView session folder before it calls the desktop callback
 * with that path. OpenDesktopDataFolder separately finds the data folder and takes the instance
 * lock, and shares ReportStartFailure with RunEntry for start errors.
 */
#include "app/entry.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/folders.h"
#include "hostservice/helpers.h"
#include "hostservice/runtime.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"

namespace zelvane::app {

base::Error ServiceEntryPoints::RunWindowsService(const std::string& dataDir) {
  // The host serves its library's own LAN server, its cast files in the
  // cache folder systemd hands it.
  return hostservice::RunWindowsService(dataDir, hostservice::libraryServiceProcessOptions());
}
base::Error ServiceEntryPoints::RunInstallHelper(const std::string& dataDir, const std::string& ownerSID,
                                                 const std::string& operationID, const std::vector<std::string>& roots) {
  return hostservice::RunInstallHelper(dataDir, ownerSID, operationID, roots);
}
base::Error ServiceEntryPoints::RunUpdateHelper(const std::string& dataDir, const std::string& operationID, bool restart,
                                                const std::string& mode) {
  return hostservice::RunUpdateHelper(dataDir, operationID, restart, mode);
}
base::Error ServiceEntryPoints::RunModeHelper(const std::string& dataDir, const std::string& operationID,
                                              const std::string& mode) {
  return hostservice::RunModeHelper(dataDir, operationID, mode);
}
base::Error ServiceEntryPoints::RunLibraryAccessHelper(const std::string& dataDir, const std::string& operationID,
                                                       const std::vector<std::string>& roots) {
  return hostservice::RunLibraryAccessHelper(dataDir, operationID, roots);
}
base::Error ServiceEntryPoints::RunRemoveHelper(const std::string& dataDir) {
  return hostservice::RunRemoveHelper(dataDir);
}

// Returns the trimmed word after the first match of name. A missing name, a name in last place and
// a blank value all give "", so callers can't tell them apart.
std::string argumentValue(const std::vector<std::string>& words, std::string_view name) {
  // Comparing i + 1 with the size keeps words[i + 1] in range and also copes with an empty list,
  // where size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == name) return std::string(base::TrimSpace(words[i + 1]));
  }
  return "";
}

namespace {
// Every "--service-library-root" value, untrimmed; a value is never read
// as a name.
std::vector<std::string> libraryRoots(const std::vector<std::string>& words) {
  std::vector<std::string> roots;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    // The increment steps over the value just taken. With {"--service-install",
    // "--service-library-root", "A", "--service-library-root", "B"}, i = 1 stores "A" and moves to
    // 2, the loop goes on to 3, and "B" is stored.
    if (words[i] == "--service-library-root") roots.push_back(words[++i]);
  }
  return roots;
}

bool hasWord(const std::vector<std::string>& words, std::string_view word) {
  for (const auto& w : words) {
    if (w == word) return true;
  }
  return false;
}
}  // namespace

// Only the first word selects a command; the options may follow in any order. The result is marked
// handled even when the command fails, with the failure carried in err, while a default result
// tells RunEntry to go on to the desktop.
PlatformCommand runPlatformCommand(const std::vector<std::string>& words, ServiceEntryPoints& entry) {
  // Guards the read of words[0] below.
  if (words.empty()) return {};
  std::string dataDir = argumentValue(words, "--data-dir");
  std::string ownerSID = argumentValue(words, "--owner-sid");
  std::string operationID = argumentValue(words, "--service-operation-id");
  const std::string& word = words[0];
  if (word == "--service") return {true, entry.RunWindowsService(dataDir)};
  if (word == "--service-install") {
    return {true, entry.RunInstallHelper(dataDir, ownerSID, operationID, libraryRoots(words))};
  }
  if (word == "--service-update") {
    return {true, entry.RunUpdateHelper(dataDir, operationID, hasWord(words, "--restart-automatic"),
                                        argumentValue(words, "--service-mode"))};
  }
  if (word == "--service-apply-mode") {
    return {true, entry.RunModeHelper(dataDir, operationID, argumentValue(words, "--service-mode"))};
  }
  if (word == "--service-grant-library-access") {
    return {true, entry.RunLibraryAccessHelper(dataDir, operationID, libraryRoots(words))};
  }
  if (word == "--service-remove") return {true, entry.RunRemoveHelper(dataDir)};
  return {};
}

base::Result<std::string> resetTransientWebViewData() {
  auto local = LocalApplicationDataFolder();
  if (!local.ok()) return local.error();
  namespace fs = std::filesystem;
  const fs::path product = fs::path(*local) / "QUARN1";
  const fs::path folder = product / "webview-session";
  if (folder.lexically_relative(product) != fs::path("webview-session")) {
    return base::NewError("invalid WebView data path");
  }
  // remove_all removes a link itself and never follows one.
  std::error_code ec;
  // A folder that doesn't exist yet is not an error here, so a first start passes. Failures arrive
  // in ec instead of as a filesystem exception.
  fs::remove_all(folder, ec);
  if (ec) return base::Errorf("clear prior WebView session: %w", base::NewError(ec.message()));
  // Mode 0700 asks for access by the owner alone.
  if (auto made = base::MakeDirs(folder.string(), 0700); !made.ok()) {
    return base::Errorf("create WebView session: %w", made.error());
  }
  return folder.string();
}

// Always returns 1, so callers can use the result directly as the exit code.
int ReportStartFailure(const std::string& title, const base::Error& err, const StartupErrorDialog& dialog) {
  const std::string text = err.Text();
  std::fprintf(stderr, "Error: %s %s\n", title.c_str(), text.c_str());
  // Flushed before the dialog, so the message is already out while the dialog waits.
  std::fflush(stderr);
  // The dialog is optional, and its result doesn't change the outcome.
  if (dialog) (void)dialog(title, text);
  return 1;
}

// On failure the error is already reported and only exitCode is set; path and lock are filled in
// together, once both steps have succeeded.
DesktopDataFolder OpenDesktopDataFolder(const StartupErrorDialog& dialog) {
  DesktopDataFolder out;
  const std::string title = "Zelvane cannot open its data folder.";
  auto folder = ApplicationDataFolder();
  if (!folder.ok()) {
    out.exitCode = ReportStartFailure(title, folder.error(), dialog);
    return out;
  }
  auto locked = LockInstance(*folder);
  if (!locked.ok()) {
    out.exitCode = ReportStartFailure(
        base::Is(locked.error(), ErrInstanceRunning) ? std::string("Zelvane is already open.") : title,
        locked.error(), dialog);
    return out;
  }
  out.path = *folder;
  // Moving the lock hands its ownership to the caller along with the path.
  out.lock = std::move(*locked);
  return out;
}

// Service commands report to stderr only and never open the dialog or touch the WebView folder.
// Otherwise the exit code is the desktop callback's own, or 1 if the session folder can't be
// prepared.
int RunEntry(const std::vector<std::string>& words, ServiceEntryPoints& entry,
             const std::function<int(const std::string&)>& runDesktop, const StartupErrorDialog& dialog) {
  auto command = runPlatformCommand(words, entry);
  if (command.handled) {
    if (!command.err) return 0;
    std::fprintf(stderr, "Error: %s\n", command.err.Text().c_str());
    return 1;
  }
  auto folder = resetTransientWebViewData();
  if (!folder.ok()) return ReportStartFailure("Unable to prepare private WebView session:", folder.error(), dialog);
  return runDesktop(*folder);
}

}  // namespace zelvane::app
